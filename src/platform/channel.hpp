#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace keldane::platform {

// A queue between one producer thread and its consumers. After close(), the items already pushed
// are still taken; then pop_for answers Closed.
template <class T>
class Channel {
 public:
  enum class Pop { Item, TimedOut, Closed };

  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  template <class Rep, class Period>
  Pop pop_for(std::chrono::duration<Rep, Period> limit, T& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; })) {
      return Pop::TimedOut;
    }
    if (items_.empty()) return Pop::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Pop::Item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace keldane::platform
