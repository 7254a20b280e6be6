#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace keldane::app {

// A value behind its own lock. A body that fails with an unrecoverable error (throws) while
// holding the lock leaves it poisoned for the rest of the process: every later use answers
// the lock's fixed text, because the value may be half-changed.
template <class T>
class Guarded {
 public:
  explicit Guarded(std::string lock_text) : lock_text_(std::move(lock_text)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // fn(T&) returns a Result; the answer is that Result, or the lock text when poisoned.
  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, T&> {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return fail(lock_text_);
    try {
      return std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  const std::string& lock_text() const { return lock_text_; }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::string lock_text_;
  T value_{};
};

}  // namespace keldane::app
