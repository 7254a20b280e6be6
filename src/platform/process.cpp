#include "platform/process.hpp"

#include <poll.h>

#include <cerrno>

#include "platform/process_io.hpp"
#include "platform/process_reap.hpp"
#include "platform/process_spawn.hpp"

namespace keldane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A killed child is gone at once unless the kernel holds it in an uninterruptible wait; past this
// it is reaped in the background.
constexpr auto kReapLimit = std::chrono::seconds(5);

constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLHUP | POLLERR;

void drain(UniqueFd& pipe, CaptureBuffer& into, std::string& chunk) {
  if (read_chunk(pipe.get(), chunk) == IoOutcome::Closed) {
    pipe.reset();
    return;
  }
  into.add(chunk);
}

}  // namespace

Result<RunResult> run(const ProcessSpec& spec, Duration timeout) {
  if (spec.stdin_mode == InputMode::Pipe || spec.stdout_mode == OutputMode::Lines ||
      spec.stdout_mode == OutputMode::Pieces) {
    return fail("streamed input or output needs spawn(): " + spec.program);
  }
  const auto deadline = Clock::now() + timeout;
  auto child = KELDANE_TRY(start_child(spec));

  RunResult result;
  CaptureBuffer out{spec.stdout_cap};
  CaptureBuffer err{spec.stderr_cap};
  std::string_view input = spec.stdin_bytes;
  if (input.empty()) child.stdin_pipe.reset();
  std::string chunk;
  std::string io_error;

  while (child.stdin_pipe.valid() || child.stdout_pipe.valid() || child.stderr_pipe.valid()) {
    const auto rest = deadline - Clock::now();
    if (rest <= Duration::zero()) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3] = {{child.stdin_pipe.get(), POLLOUT, 0},
                     {child.stdout_pipe.get(), POLLIN, 0},
                     {child.stderr_pipe.get(), POLLIN, 0}};
    // poll() skips negative descriptors, so closed pipes may stay in the table.
    if (::poll(fds, 3, poll_millis(rest)) < 0) {
      if (errno == EINTR) continue;
      io_error = std::string(kWatchFailed) + spec.program + ": " + errno_text(errno);
      break;
    }
    if (fds[0].revents & kWritable) {
      if (write_chunk(child.stdin_pipe.get(), input) == IoOutcome::Closed || input.empty()) {
        child.stdin_pipe.reset();
      }
    }
    if (fds[1].revents & kReadable) drain(child.stdout_pipe, out, chunk);
    if (fds[2].revents & kReadable) drain(child.stderr_pipe, err, chunk);
  }
  result.input_incomplete = !input.empty();

  std::optional<ExitStatus> status;
  if (!result.timed_out && io_error.empty()) {
    status = wait_for_exit(child.pid, deadline - Clock::now());
    result.timed_out = !status;
  }
  if (result.timed_out || !io_error.empty()) end_child(child.pid, child.ending);
  // The child may have ended on its own while something else in its group kept the pipes open.
  if (auto reaped = reap(child.pid, kReapLimit); !status) status = reaped;
  if (!io_error.empty()) return fail(io_error);

  result.status = status.value_or(ExitStatus{});
  result.out = std::move(out.bytes);
  result.out_truncated = out.truncated;
  result.err = std::move(err.bytes);
  result.err_truncated = err.truncated;
  return result;
}

}  // namespace keldane::platform
