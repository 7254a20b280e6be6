#pragma once

// Every process a worker starts ends with the worker. A tool started with ParentDeath::KillTree
// takes everything it started along when it ends, in whatever session or group those processes
// put themselves. Where the system refuses namespaces that start falls back to a tied child, and
// a guard of the worker's own ends what the tool leaves behind.

namespace keldane::platform {

// While it lives, this process is the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER):
// none of them moves away to init. When it goes, every descendant still running is killed.
// A SIGKILL of this process skips that end: its tied children still go (their parent-death
// signal) and a KillTree child's namespace with them, but what a tied child started outside a
// namespace lives on under the next reaper up.
class ProcessTreeGuard {
 public:
  ProcessTreeGuard();
  ~ProcessTreeGuard();
  ProcessTreeGuard(const ProcessTreeGuard&) = delete;
  ProcessTreeGuard& operator=(const ProcessTreeGuard&) = delete;

 private:
  int was_reaper_ = 0;
};

// SIGKILL to every descendant of this process, again until none is left running.
void end_descendants();

// Tests only: namespaces count as refused, as on a system that forbids them.
void refuse_namespaces_for_testing(bool refused);

}  // namespace keldane::platform
