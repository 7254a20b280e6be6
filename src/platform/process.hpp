#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace keldane::platform {

using Duration = std::chrono::steady_clock::duration;

enum class EnvMode {
  Inherit,    // our whole environment, then `env_set` on top
  Clear,      // only `env_set`
  AllowList,  // only the names in `env_allow` that we have, then `env_set` on top
};

enum class InputMode {
  Null,   // the null device
  Bytes,  // `stdin_bytes` written, then closed
  Pipe,   // kept open for ChildProcess::write_stdin (spawn only)
};

enum class OutputMode {
  Null,     // the null device
  Capture,  // kept up to a byte cap; the rest is read and dropped
  Lines,    // split into lines for ChildProcess::poll_line (spawn, stdout only)
  Pieces,   // as read, for ChildProcess::poll_piece: no cost per line (spawn, stdout only)
};

enum class ParentDeath {
  Ignore,  // the child lives on when we die
  // The kernel kills the child (SIGKILL) when the thread that started it ends, a SIGKILL of this
  // process included. REQUIRES: started from a thread that lives as long as the process does
  // (the main thread), or the child dies with that thread.
  KillChild,
  // As KillChild, and everything the program starts ends with it, whatever session or group it
  // moves to. The child is a keeper (see process_tree.hpp) that starts the program, in our own
  // PID and user namespaces with our whole identity, and ends with the program's status.
  EndTree,
};

struct ProcessSpec {
  std::string program{};            // absolute path; there is no search here (see find_executable)
  std::vector<std::string> args{};  // argv[1..]; argv[0] is `program`
  std::optional<std::string> working_dir{};

  EnvMode env_mode = EnvMode::Inherit;
  std::vector<std::string> env_allow{};
  std::vector<std::pair<std::string, std::string>> env_set{};

  InputMode stdin_mode = InputMode::Null;
  std::string stdin_bytes{};

  OutputMode stdout_mode = OutputMode::Capture;
  std::size_t stdout_cap = 16 * 1024 * 1024;
  OutputMode stderr_mode = OutputMode::Null;
  std::size_t stderr_cap = 1024 * 1024;

  ParentDeath on_parent_death = ParentDeath::Ignore;

  // Longer lines are cut here and delivered marked as truncated; the rest of the line is dropped.
  std::size_t max_line_bytes = 16 * 1024 * 1024;
};

// How a child ended: one of the two is set (neither only for a killed child the kernel has not
// let go of within seconds).
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};

  bool success() const { return code == 0; }
};

struct RunResult {
  ExitStatus status{};
  // The deadline passed before the child ended and closed its outputs; its group was killed.
  bool timed_out = false;
  std::string out{};
  std::string err{};
  bool out_truncated = false;
  bool err_truncated = false;
  bool input_incomplete = false;  // the child closed stdin (or timed out) before taking all bytes

  bool success() const { return !timed_out && status.success(); }
};

// Runs a child to completion in its own process group. Stdin is written while the outputs are
// drained, so neither side can stall the other. Past `timeout` the whole group is killed. The
// child is always reaped. Fails only when the child cannot be started, or when its pipes can no
// longer be watched: that failure's text begins with kWatchFailed.
Result<RunResult> run(const ProcessSpec& spec, Duration timeout);

inline constexpr std::string_view kWatchFailed = "cannot watch ";

enum class PollStatus { Line, TimedOut, Ended };

struct PolledLine {
  PollStatus status = PollStatus::TimedOut;
  std::string line{};  // without "\n" and a "\r" before it
  bool truncated = false;
};

// A running child with streamed output. Destroying it kills the child's process group and reaps
// the child (a child exits by itself once its stdin is closed, if it is written that way: close,
// wait, then destroy). Until then an ended child stays unreaped, so kill_group() stays safe.
class ChildProcess {
 public:
  struct State;

  explicit ChildProcess(std::unique_ptr<State> state);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The child waited for. Under a keeper (ParentDeath::EndTree) that is the keeper, and
  // program_pid() the program itself; otherwise both are the program.
  int pid() const;
  int program_pid() const;

  // REQUIRES: stdin_mode == InputMode::Pipe. Fails when the child has closed its stdin or does
  // not take the bytes within `limit`.
  Status write_stdin(std::string_view bytes, Duration limit = std::chrono::seconds(10));
  Status write_line(std::string_view line, Duration limit = std::chrono::seconds(10));
  void close_stdin();

  // Waits up to `slice` for the next stdout line. Ended once the stream is closed and every
  // line has been taken (at once unless stdout_mode is Lines or Pieces).
  PolledLine poll_line(Duration slice);
  // The same in OutputMode::Pieces: the next bytes of stdout as they were read, lines and parts
  // of lines alike, never truncated (the pieces queued are bounded as lines are).
  PolledLine poll_piece(Duration slice);

  std::optional<ExitStatus> try_wait();
  std::optional<ExitStatus> wait(Duration limit);
  // Ends the child's process group at once (SIGKILL). A kept child is stopped through its keeper
  // instead: the program gets SIGTERM and a short grace, then everything it started is killed.
  void kill_group();

  // What the Capture modes have collected so far.
  std::string captured_stdout() const;
  std::string captured_stderr() const;
  bool stdout_truncated() const;
  bool stderr_truncated() const;

 private:
  std::unique_ptr<State> state_;
};

Result<ChildProcess> spawn(const ProcessSpec& spec);

enum class FirstLineStatus {
  Line,
  TimedOut,
  EndedWithoutLine,
  InputNotDelivered,  // the child stopped taking its input before it had it all; it was killed
};

struct FirstLine {
  FirstLineStatus status = FirstLineStatus::TimedOut;
  std::string line{};
};

// A child that outlives its launch: a background thread writes its stdin, keeps its first stdout
// line, drains the rest and reaps it whenever it exits. It is killed (its whole group) only when
// it will not take its whole input before saying anything: it cannot have its request then.
class DetachedChild {
 public:
  struct State;

  DetachedChild(int pid, std::shared_ptr<State> state);

  int pid() const { return pid_; }

  // Waits up to `limit` for the first stdout line (a final line without "\n" counts).
  FirstLine first_line(Duration limit) const;

 private:
  int pid_;
  std::shared_ptr<State> state_;
};

// stdout is always a pipe here (for the reply line); stdin_mode Pipe is refused.
Result<DetachedChild> launch_detached(const ProcessSpec& spec);

// The fixed install folders tried before the search path.
std::vector<std::string> standard_program_dirs(std::string_view home);

// The first executable regular file named `name` in `candidate_dirs`, then in the absolute entries
// of `search_path` (a PATH value; relative entries are skipped).
std::optional<std::string> find_executable(std::string_view name,
                                           std::span<const std::string> candidate_dirs,
                                           std::optional<std::string_view> search_path);

}  // namespace keldane::platform
