#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/process.hpp"

namespace keldane::platform {

// Whether the child has ended, without reaping it: while it is unreaped its pid cannot be reused,
// so signalling its process group stays safe.
std::optional<ExitStatus> observe_exit(pid_t pid);

// Waits up to `limit` for the child to end (still without reaping).
std::optional<ExitStatus> wait_for_exit(pid_t pid, Duration limit);

// REQUIRES: the child is not reaped yet.
void kill_process_group(pid_t pid);

// How a started child is ended before its time: its process group killed, or a keeper asked to
// stop (it ends the program's whole tree, then itself).
enum class Ending { KillGroup, StopKeeper };

// REQUIRES: the child is not reaped yet.
void end_child(pid_t pid, Ending ending);

// Waits for the child to end, however long that takes, and reaps it.
void reap_blocking(pid_t pid);

// Reaps the child if it ends within `limit`; otherwise a background thread reaps it later.
// Answers the status when it was reaped here.
std::optional<ExitStatus> reap(pid_t pid, Duration limit);

}  // namespace keldane::platform
