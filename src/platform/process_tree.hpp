#pragma once

// A program kept whole (ParentDeath::EndTree): a small keeper process stands between the starter
// and the program, and everything the program starts, in whatever session or group, ends with it.
// The program runs in our own PID and user namespaces with our whole identity (groups, working
// setuid programs): no namespace, no privilege. Inside the platform layer only; one backend per
// system (process_tree_linux.cpp).
//
// The keeper:
// - is the reaper of every orphan of the program's tree, and reaps each at once;
// - at the starter thread's death, or at its own SIGTERM, SIGINT or SIGHUP, passes that signal on
//   to the program's group, gives the program a second to end, then kills every descendant until
//   none is left;
// - passes every other signal on as it is;
// - once the program has ended, kills every descendant left and ends as the program did (the
//   same exit code, or killed by the same signal).
// Only a SIGKILL of the keeper itself can leave something behind: the program goes with it (its
// parent-death signal), but what the program started outside its group lives on. (A process that
// took another user's identity, through sudo say, cannot be ended by any process of ours.)

#include <sys/types.h>

#include "base/result.hpp"
#include "platform/process_launch.hpp"

namespace keldane::platform {

struct KeptProgram {
  pid_t keeper = -1;   // our child, in a process group of its own: the one to wait for and stop
  pid_t program = -1;  // the keeper's child, in a process group of its own
};

// Returns once the program has been executed, or fails with nothing left running. The keeper
// ends (as a stop) when the calling thread ends.
Result<KeptProgram> launch_kept(const Launch& launch);

}  // namespace keldane::platform
