#include "base/owned_threads.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace keldane {

ThreadOwner::~ThreadOwner() { join_all(); }

void ThreadOwner::start(std::move_only_function<void()> body) {
  for (std::thread& ended : take_ended()) ended.join();
  // Held while the thread is created and listed, so its last step always finds itself listed.
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  running_.emplace(id, std::thread([this, id, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
    }
    std::lock_guard done(mutex_);
    auto self = running_.find(id);
    // Empty when a join_all took the handle to join this thread where it runs.
    if (self->second.joinable()) ended_.push_back(std::move(self->second));
    running_.erase(self);
  }));
}

std::vector<std::thread> ThreadOwner::take_ended() {
  std::lock_guard lock(mutex_);
  return std::exchange(ended_, {});
}

void ThreadOwner::join_all() {
  while (true) {
    std::vector<std::thread> threads = take_ended();
    {
      std::lock_guard lock(mutex_);
      if (threads.empty() && running_.empty()) return;
      for (auto& [id, thread] : running_) {
        if (thread.joinable()) threads.push_back(std::move(thread));
      }
    }
    for (std::thread& thread : threads) thread.join();
  }
}

bool ThreadOwner::join_if_idle() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (!running_.empty()) return false;
    threads = std::exchange(ended_, {});
  }
  for (std::thread& thread : threads) thread.join();
  return true;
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
