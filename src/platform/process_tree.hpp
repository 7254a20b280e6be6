#pragma once

// A program kept whole (ParentDeath::EndTree): a small keeper process stands between the starter
// and the program, and everything the program starts, in whatever session or group, ends with it.
// The program runs in our own PID and user namespaces with our whole identity (groups, working
// setuid programs): no namespace, no privilege. launch_kept is for the platform layer only (spawn
// calls it); a worker that starts kept programs calls the two orphan functions at its start and
// end. One backend per system (process_tree_linux.cpp).
//
// The keeper:
// - is the reaper of every orphan of the program's tree, and reaps each at once;
// - at the starter thread's death, or at its first SIGTERM, SIGINT or SIGHUP, passes that signal
//   on to every one of its descendants, in whatever group or session, gives the program a second
//   to end (a later stop does not lengthen it), then kills every descendant until none is left;
// - passes every other signal on to every descendant as it is, but ignores SIGPIPE: that one is
//   its own, from a starter that stopped reading;
// - once the program has ended, kills every descendant left and ends as the program did (the
//   same exit code, or killed by the same signal).
// Only a SIGKILL of the keeper itself escapes it: the program goes with it (its parent-death
// signal), and what the program started is orphaned to the nearest child subreaper. A starter
// that called adopt_orphans() is that reaper, and ends them with end_adopted_orphans(); only
// when the starter is killed too is anything left. (A process that took another user's identity,
// through sudo say, cannot be ended by any process of ours.)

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

// Makes this process the reaper of what its kept programs leave behind when their keeper is
// killed. Called once, by a process whose children are all its own to end.
Status adopt_orphans();

// Ends every descendant of this process as a keeper would: SIGTERM to all of them, a second's
// grace, then SIGKILL until none is left, each reaped. `spared`, a child that its owner has yet
// to reap (an ended keeper), is neither signalled nor reaped.
// REQUIRES: no other child of this process is still wanted; no other thread starts or waits for one.
void end_adopted_orphans(pid_t spared = -1);

}  // namespace keldane::platform
