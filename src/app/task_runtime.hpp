#pragma once

#include <functional>
#include <string>

#include "base/owned_threads.hpp"

namespace keldane::app {

// Runs command bodies off the receiving thread, one thread per running body, so reading
// stores or waiting on a tool never blocks the window. A body that throws ends its task
// with the task-failure text handed to on_failure; the process goes on. The runtime owns its
// threads: destroying it waits for every body.
class TaskRuntime {
 public:
  using Body = std::function<void()>;
  using Failure = std::function<void(std::string task_failure_text)>;

  void spawn(Body body, Failure on_failure);

  // Waits for every body and its thread's end.
  void join_all() { threads_.join_all(); }

  // Joins every thread when no body is running; answers whether it did.
  bool join_if_idle() { return threads_.join_if_idle(); }

 private:
  ThreadOwner threads_;
};

// The text for a task that ended without a result.
std::string task_failure_text(unsigned long task_number, const std::string* message);

}  // namespace keldane::app
