#pragma once

// The child's side of a start, shared by the ways a child is started: what the new process is
// given, and the steps a forked child takes up to exec. Inside the platform layer only.

#include <sys/types.h>

#include <array>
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

// Where a forked child gave up. Only a namespace step lets the starter fall back to another way.
enum class StartStage : int { Namespace = 1, Program = 2 };

// What a child that gave up writes on its report pipe before it exits.
struct StartReport {
  StartStage stage = StartStage::Program;
  int error = 0;
};

std::string start_failure(const ProcessSpec& spec, int error);

// The outcome read from a report pipe whose write ends are all closed or written: nothing (the
// program was executed) or what the child reported.
std::optional<StartReport> read_report(int report);

// In a forked child: only async-signal-safe calls from here on.

// Tells the starter why the child cannot go on (errno), and ends it.
[[noreturn]] void give_up(int report, StartStage stage = StartStage::Program);

// Every signal back to its default action, as a freshly started program expects.
void restore_default_signal_handling();

// Default signal handling and an empty mask, fds 0-2 from `launch.sources` and nothing else open
// but `report` (closed on exec), the working folder, then exec.
[[noreturn]] void exec_launch(const Launch& launch, int report);

// Tests only: a tied child waits this long between its fork and its parent-death signal, which
// widens the window in which its parent can die first.
void set_tie_pause_for_testing(Duration pause);
// In the forked child, where that pause falls.
void pause_before_tie();

// A child forked by hand in a process group of its own, killed by the kernel when the calling
// thread ends.
Result<pid_t> launch_tied_to_this_thread(const Launch& launch);

// The same child as the first process of a PID namespace of its own (see ParentDeath::KillTree);
// tied as above where the system refuses namespaces. Defined with the process tree facility.
Result<pid_t> launch_in_own_tree(const Launch& launch);

}  // namespace keldane::platform
