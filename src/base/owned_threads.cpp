#include "base/owned_threads.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace keldane {

ThreadOwner::~ThreadOwner() { join_all(); }

void ThreadOwner::start(std::move_only_function<void()> body) {
  std::unique_lock lock(mutex_);
  join_counted(lock, std::exchange(ended_, {}));
  // Listed before the thread exists and held while it is created, so its last step always
  // finds itself listed; a thread that cannot be created leaves nothing listed.
  const std::uint64_t id = next_id_++;
  const auto slot = running_.emplace(id, std::thread()).first;
  try {
    slot->second = std::thread([this, id, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
      std::lock_guard done(mutex_);
      auto self = running_.find(id);
      // Empty when a joiner took the handle to join this thread where it runs.
      if (self->second.joinable()) ended_.push_back(std::move(self->second));
      running_.erase(self);
      changed_.notify_all();
    });
  } catch (...) {
    running_.erase(slot);
    throw;
  }
}

void ThreadOwner::join_counted(std::unique_lock<std::mutex>& lock, std::vector<std::thread> threads) {
  if (threads.empty()) return;
  joining_ += threads.size();
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
  lock.lock();
  joining_ -= threads.size();
  changed_.notify_all();
}

void ThreadOwner::join_all() {
  std::unique_lock lock(mutex_);
  while (true) {
    // What has ended and what still runs are taken in one hold: a body that ends in between
    // would otherwise be in neither.
    std::vector<std::thread> threads = std::exchange(ended_, {});
    for (auto& [id, thread] : running_) {
      if (thread.joinable()) threads.push_back(std::move(thread));
    }
    if (!threads.empty()) {
      join_counted(lock, std::move(threads));
      continue;
    }
    if (running_.empty() && joining_ == 0) return;
    // The rest is with other callers: their bodies still run, or their joins are not done yet.
    changed_.wait(lock);
  }
}

bool ThreadOwner::join_if_idle() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Threads whose bodies returned are joined either way: only their exit is left to wait for.
    if (!ended_.empty()) {
      join_counted(lock, std::exchange(ended_, {}));
      continue;
    }
    if (!running_.empty()) return false;
    if (joining_ == 0) return true;
    // Every body has returned; another caller's threads are only exiting, which ends soon.
    changed_.wait(lock);
  }
}

ThreadOwner& background_threads() {
  // Never destroyed: its threads may outlive the static destructors when the process ends at once.
  static ThreadOwner* owner = new ThreadOwner;
  return *owner;
}

void end_process_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

int finish_process(int status) {
  if (!background_threads().join_if_idle()) end_process_now(status);
  return status;
}

}  // namespace keldane
