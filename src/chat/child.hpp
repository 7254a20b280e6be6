#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace keldane::chat {

// A tool's output line longer than this is cut by the reader and then dropped: it cannot parse.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

struct NextLine {
  enum class Kind { Line, Quiet, Ended };
  Kind kind = Kind::Quiet;
  std::string text{};  // for Line; empty for a line that was cut
};

// A chat back-end's child process (the Codex app-server or Claude Code) with its stdout read line
// by line on a reader thread. Destroying it ends the child (see ChildProcess::kill_group) and reaps
// it, so every way out of an operation ends the tool.
class ChatChild {
 public:
  explicit ChatChild(platform::ChildProcess process) : process_(std::move(process)) {}

  // Waits up to `slice` for the next line. Once the child has exited, the lines still in its pipe
  // are read before Ended, so a final event written just before the exit is never lost. A line
  // that is not UTF-8 ends the output, as a read error would.
  NextLine next_line(platform::Duration slice);

  // One whole line followed by a line feed.
  bool write_line(std::string_view line);
  bool write_all(std::string_view bytes);
  void close_input() { process_.close_stdin(); }

  // Whether the child has ended, waiting up to `limit` (without reaping it).
  std::optional<platform::ExitStatus> exit_status(platform::Duration limit = platform::Duration::zero());

  void kill() { process_.kill_group(); }
  int pid() const { return process_.pid(); }
  // What the child wrote to stderr so far, when it was started with OutputMode::Capture there.
  std::string captured_stderr() const { return process_.captured_stderr(); }

 private:
  platform::ChildProcess process_;
  bool ended_ = false;
  // Set once the child was seen to have exited: from then on the rest of the pipe is drained
  // until this instant at the latest (a grandchild may keep the pipe open).
  std::optional<std::chrono::steady_clock::time_point> drain_until_;
};

// Starts `program` with piped stdin and stdout (split into lines) and stderr on the null device,
// in our environment and working folder.
std::optional<ChatChild> spawn_chat_child(const std::string& program, const std::vector<std::string>& args,
                                          platform::ParentDeath on_parent_death = platform::ParentDeath::Ignore);

}  // namespace keldane::chat
