#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace keldane {

// Threads that outlive the call starting them (command bodies, reapers, drains, disposals) have
// an owner that joins them: only a join waits for a thread's exit destructors (OpenSSL's
// per-thread cleanup among them), and those must never run after the process's exit handlers.
class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  // Joins every thread, waiting for the running ones.
  ~ThreadOwner();

  // Runs `body` on a thread of its own; whatever it throws is swallowed, so a body that reports
  // failures catches them itself. Throws std::system_error when no thread can be started.
  void start(std::move_only_function<void()> body);

  // Waits for every thread, the ones started meanwhile included, and joins them. Returns only
  // once every thread has ended, those another caller is joining included.
  void join_all();

  // Joins every thread when no body is running and answers true; otherwise joins those whose
  // bodies have returned and answers false.
  // A true answer, like join_all, waits for the threads another caller is joining.
  bool join_if_idle();

 private:
  // Joins `threads` with the lock released, counted in `joining_` meanwhile.
  // REQUIRES: `lock` holds mutex_.
  void join_counted(std::unique_lock<std::mutex>& lock, std::vector<std::thread> threads);

  std::mutex mutex_;
  std::condition_variable changed_;  // a body returned, or a caller finished its joins
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> running_;  // a handle taken by a joiner is left empty
  std::vector<std::thread> ended_;  // bodies returned; the threads may still be exiting
  std::size_t joining_ = 0;         // threads some caller is joining, its lock released
};

// The process's own background threads: reapers, drains of detached children, disposals.
// Never destroyed; `finish_process` joins it.
ThreadOwner& background_threads();

// Flushes the standard streams and ends the process at once, without exit handlers: for when
// a thread the process cannot wait for (an abandoned command, a drain of a child that runs on)
// is still running, since exit handlers would free what it may still touch.
[[noreturn]] void end_process_now(int status);

// The last step of every entry point: answers `status` for `main` to return when every
// background thread has ended and is joined; ends the process at once otherwise.
int finish_process(int status);

}  // namespace keldane
