#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/owned_threads.hpp"
#include "platform/line_reader.hpp"
#include "platform/process.hpp"
#include "platform/process_io.hpp"
#include "platform/process_reap.hpp"
#include "platform/process_spawn.hpp"

namespace keldane::platform {

struct DetachedChild::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<FirstLine> first;

  bool published() {
    std::lock_guard lock(mutex);
    return first.has_value();
  }

  void publish(FirstLine line) {
    {
      std::lock_guard lock(mutex);
      if (first) return;
      first = std::move(line);
    }
    ready.notify_all();
  }
};

namespace {

// How often the watcher looks for the child's exit while a pipe is still open.
constexpr int kExitCheckMillis = 1000;

struct WatchJob {
  pid_t pid = -1;
  Ending ending = Ending::KillGroup;
  UniqueFd input_pipe;
  std::string input;
  UniqueFd stdout_pipe;
  std::size_t max_line_bytes = 0;
  bool reaped = false;
  bool input_refused = false;  // the child closed its input early and was killed for it
};

bool reaped_now(pid_t pid) {
  while (true) {
    const auto got = ::waitpid(pid, nullptr, WNOHANG);
    if (got >= 0) return got == pid;
    if (errno != EINTR) return true;  // not ours any more (ECHILD): nothing left to reap
  }
}

// Lives as long as the child: feeds its input, keeps its first line, drains the rest (so it never
// writes into a closed pipe) and reaps it.
void watch(DetachedChild::State& state, WatchJob& job) {
  std::string_view input = job.input;
  if (input.empty()) job.input_pipe.reset();
  LineSplitter splitter(job.max_line_bytes);
  std::string chunk;

  auto take_stdout = [&] {
    const auto outcome = read_chunk(job.stdout_pipe.get(), chunk);
    auto lines = splitter.feed(chunk);
    if (!lines.empty()) state.publish({FirstLineStatus::Line, std::move(lines.front().text)});
    if (outcome == IoOutcome::Closed) job.stdout_pipe.reset();
    return outcome;
  };

  while (job.input_pipe.valid() || job.stdout_pipe.valid()) {
    pollfd fds[2] = {{job.input_pipe.get(), POLLOUT, 0}, {job.stdout_pipe.get(), POLLIN, 0}};
    if (::poll(fds, 2, kExitCheckMillis) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) {
      const auto outcome = write_chunk(job.input_pipe.get(), input);
      if (outcome == IoOutcome::Closed && !state.published()) {
        // Part of its request never reached it: it must not go on with what it has.
        job.input_refused = true;
        end_child(job.pid, job.ending);
      }
      if (outcome == IoOutcome::Closed || input.empty()) job.input_pipe.reset();
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) take_stdout();
    if (reaped_now(job.pid)) {
      job.reaped = true;
      // What the child wrote before it ended is still in the pipe; something it left behind
      // may hold the pipe open, so read only what is there.
      while (job.stdout_pipe.valid() && take_stdout() == IoOutcome::Progress) {
      }
      break;
    }
  }
  job.input_pipe.reset();
  if (job.input_refused) {
    job.stdout_pipe.reset();
    if (!job.reaped) reap_blocking(job.pid);
    job.reaped = true;
    state.publish({FirstLineStatus::InputNotDelivered, {}});
    return;
  }
  if (auto last = splitter.finish()) {
    state.publish({FirstLineStatus::Line, std::move(last->text)});
  }
  state.publish({FirstLineStatus::EndedWithoutLine, {}});
  job.stdout_pipe.reset();
  if (!job.reaped) reap_blocking(job.pid);
  job.reaped = true;
}

}  // namespace

DetachedChild::DetachedChild(int pid, std::shared_ptr<State> state)
    : pid_(pid), state_(std::move(state)) {}

FirstLine DetachedChild::first_line(Duration limit) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->ready.wait_for(lock, limit, [&] { return state_->first.has_value(); })) {
    return {FirstLineStatus::TimedOut, {}};
  }
  return *state_->first;
}

Result<DetachedChild> launch_detached(const ProcessSpec& spec) {
  if (spec.stdin_mode == InputMode::Pipe) {
    return fail("a detached child takes its input as bytes: " + spec.program);
  }
  if (spec.stderr_mode != OutputMode::Null) {
    return fail("nobody reads the error output of a detached child: " + spec.program);
  }
  ProcessSpec piped = spec;
  piped.stdout_mode = OutputMode::Capture;
  auto child = KELDANE_TRY(start_child(piped));

  auto state = std::make_shared<DetachedChild::State>();
  WatchJob job;
  job.pid = child.pid;
  job.ending = child.ending;
  job.input_pipe = std::move(child.stdin_pipe);
  job.input = spec.stdin_bytes;
  job.stdout_pipe = std::move(child.stdout_pipe);
  job.max_line_bytes = spec.max_line_bytes;
  try {
    background_threads().start([state, job = std::move(job)]() mutable {
      try {
        watch(*state, job);
      } catch (...) {
        state->publish({FirstLineStatus::EndedWithoutLine, {}});
        if (!job.reaped) reap_blocking(job.pid);
      }
    });
  } catch (...) {
    end_child(child.pid, child.ending);
    reap(child.pid, std::chrono::seconds(5));
    return fail("cannot start a watcher for " + spec.program);
  }
  return DetachedChild(child.pid, std::move(state));
}

}  // namespace keldane::platform
