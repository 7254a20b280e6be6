#pragma once

// The child's side of a start, shared by the ways a child is started: what the new process is
// given, and the steps a forked child takes up to exec. Inside the platform layer only.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace keldane::platform {

// What the new process is given. `sources[n]` becomes its fd n: a pipe end, or the null device
// when it is -1.
struct Launch {
  const ProcessSpec& spec;
  std::array<int, 3> sources{-1, -1, -1};
  std::vector<char*> argv{};
  std::vector<char*> envp{};
};

// What a forked child writes on its report pipe: why it gave up (errno), or, from a keeper, the
// pid of the program it started. Each record is written whole (far below PIPE_BUF).
struct StartReport {
  enum class Kind : int { GaveUp = 1, ProgramStarted = 2 };
  Kind kind = Kind::GaveUp;
  int value = 0;
};

std::string start_failure(const ProcessSpec& spec, int error);

// The next record on a report pipe, or nothing once every write end is closed (closed on exec:
// the program runs). A short or failed read counts as a child that gave up.
std::optional<StartReport> read_report(int report);

// In a forked child: only async-signal-safe calls from here on.

// Tells the starter why the child cannot go on (errno), and ends it.
[[noreturn]] void give_up(int report);

// Sleeps the whole of `nanos`, going on after a signal handler ran.
void sleep_nanos(std::int64_t nanos);

// Has `signal` sent to this child when its parent dies, then leaves for a process group of its
// own. Gives up when a call fails, and ends when `parent` is gone already: the signal would never
// come then.
void tie_to_parent(pid_t parent, int signal, int report);

// Every signal back to its default action, as a freshly started program expects.
void restore_default_signal_handling();

// Makes fds 0-2 those of `sources` (a pipe end, or the null device where -1) and closes every other
// fd but `report`.
void attach_stdio(const std::array<int, 3>& sources, int report);

// Default signal handling and an empty mask, the working folder, then exec. REQUIRES: fds 0-2 are
// attached and `report` is closed on exec.
[[noreturn]] void exec_attached(const Launch& launch, int report);

// attach_stdio, then exec_attached.
[[noreturn]] void exec_launch(const Launch& launch, int report);

// Tests only: a tied child waits this long between its fork and its parent-death signal, which
// widens the window in which its parent can die first.
void set_tie_pause_for_testing(Duration pause);
// In the forked child, where that pause falls.
void pause_before_tie();

// A child forked by hand in a process group of its own, killed by the kernel when the calling
// thread ends. (A keeper, which keeps the program's whole tree, is started by launch_kept in
// process_tree.hpp.)
Result<pid_t> launch_tied_to_this_thread(const Launch& launch);

}  // namespace keldane::platform
