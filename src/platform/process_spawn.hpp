#pragma once

#include <sys/types.h>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "platform/process_fd.hpp"
#include "platform/process_reap.hpp"

namespace keldane::platform {

// A started child and our ends of its pipes (non-blocking, close-on-exec). A pipe exists for
// stdin in the Bytes and Pipe modes and for an output in the Capture and Lines modes.
struct StartedChild {
  pid_t pid = -1;          // the child to wait for and to end
  pid_t program_pid = -1;  // the program itself: the keeper's child under a keeper, else `pid`
  Ending ending = Ending::KillGroup;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts `spec.program` in a new process group with default signal handling, only fds 0-2 open,
// and the environment the ProcessSpec asks for.
Result<StartedChild> start_child(const ProcessSpec& spec);

}  // namespace keldane::platform
