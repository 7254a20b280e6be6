#include "usage/transport.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/unicode.hpp"
#include "usage/find_json.hpp"

namespace keldane::usage::transport {
namespace {

constexpr const char* kStartFailed = "로컬 사용량 조회 프로세스를 시작하지 못했습니다.";
constexpr const char* kRequestNotDelivered = "로컬 사용량 요청을 전달하지 못했습니다.";
constexpr const char* kTimedOut = "사용량 조회가 30초 안에 끝나지 않았습니다.";
constexpr const char* kNoReply = "로컬 도구가 사용량 응답을 반환하지 않았습니다.";
constexpr const char* kWaitFailed = "로컬 사용량 조회 상태를 확인하지 못했습니다.";
constexpr const char* kOutputUnread = "로컬 사용량 응답을 읽지 못했습니다.";

// A usage report or reply is a few kilobytes; output far beyond that is no report of ours. Both
// exchanges stop taking output here, so a tool that prints without end costs no more than this.
constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;

// A killed tool is gone at once unless the kernel holds it; the child's owner reaps it later anyway.
constexpr auto kExitWait = std::chrono::seconds(5);

bool blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

// The streaming exchange's output as it comes: whole lines go to the text and to the finder; a
// tool's pieces cost what their bytes cost, however many lines (empty ones too) they hold.
class StreamedLines {
 public:
  StreamedLines() : finder_(has_usage_reply_id) {}

  // Takes a piece of stdout. False once the output is no longer read: the reply was found, a line
  // was not UTF-8, or the output passed the cap.
  bool take(std::string_view piece) {
    received_ += piece.size();
    // Looked at first: output cut at the cap may end inside a character.
    if (received_ > kMaxOutput) {
      overflowed_ = true;
      return false;
    }
    pending_.append(piece);
    std::size_t from = 0;
    while (from < pending_.size()) {
      // Empty lines are taken a run at a time: they cost their bytes, not a line each.
      if (pending_[from] == '\n') {
        const std::size_t end = std::min(pending_.find_first_not_of('\n', from), pending_.size());
        text_.append(end - from, '\n');
        from = end;
        continue;
      }
      const std::size_t newline = pending_.find('\n', std::max(from, scanned_));
      if (newline == std::string::npos) break;
      if (!add_line(std::string_view(pending_).substr(from, newline - from))) return false;
      from = newline + 1;
    }
    pending_.erase(0, from);
    // A long line that comes in many pieces is searched once.
    scanned_ = pending_.size();
    return true;
  }

  // The output ended: its last line, when it had no line feed, counts as a line.
  void finish() {
    if (!stopped_ && !pending_.empty()) add_line(pending_);
  }

  bool answered() const { return finder_.found(); }
  bool overflowed() const { return overflowed_; }

  StreamingOutput result() && {
    // The object that answered may sit in a value the last line left open: ending it gives the reply.
    if (answered()) finder_.finish(text_);
    return StreamingOutput{std::move(text_), finder_.answer()};
  }

  const std::string& text() const { return text_; }

 private:
  // False when the reading ends at this line.
  bool add_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      text_.push_back('\n');
      return true;
    }
    // A line that is not UTF-8 ends the reading, as the end of the output would.
    if (!platform::is_valid_utf8(line)) {
      stopped_ = true;
      return false;
    }
    text_.append(line);
    text_.push_back('\n');
    // White space adds nothing to a value: the finder reads it along with the next line.
    if (blank(line)) return true;
    finder_.read(text_);
    stopped_ = finder_.found();
    return !stopped_;
  }

  JsonValueFinder finder_;
  std::string text_;
  std::string pending_;  // the part of a line that has no line feed yet
  std::size_t scanned_ = 0;  // how much of it holds no line feed
  std::size_t received_ = 0;
  bool overflowed_ = false;
  bool stopped_ = false;
};

}  // namespace

Result<platform::ChildProcess> spawn_usage_command(const std::string& program,
                                                   const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_mode = platform::InputMode::Pipe;
  spec.stdout_mode = platform::OutputMode::Pieces;
  spec.stderr_mode = platform::OutputMode::Null;
  auto child = platform::spawn(spec);
  if (!child) return fail(kStartFailed);
  return std::move(*child);
}

Result<std::string> run_one_shot(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, platform::Duration limit) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_mode = platform::InputMode::Bytes;
  spec.stdin_bytes = std::string(input);
  spec.stdout_mode = platform::OutputMode::Capture;
  spec.stdout_cap = kMaxOutput;
  spec.stderr_mode = platform::OutputMode::Null;
  auto ran = platform::run(spec, limit);
  if (!ran) return fail(ran.error().starts_with(platform::kWatchFailed) ? kWaitFailed : kStartFailed);
  if (ran->timed_out) return fail(kTimedOut);
  if (ran->input_incomplete) return fail(kRequestNotDelivered);
  // Output past the capture cap was dropped: the reply was not taken whole.
  if (ran->out_truncated) return fail(kOutputUnread);
  std::string output = platform::clean_utf8(ran->out);
  if (blank(output)) return fail(kNoReply);
  return output;
}

Result<StreamingOutput> run_streaming_protocol(const std::string& program, const std::vector<std::string>& args,
                                               std::string_view request, platform::Duration limit) {
  auto child = KELDANE_TRY(spawn_usage_command(program, args));
  if (!child.write_stdin(request, limit)) {
    terminate(child);
    return fail(kRequestNotDelivered);
  }

  const auto written_at = std::chrono::steady_clock::now();
  // Each line is read once, however many notifications come before the reply.
  StreamedLines output;
  while (std::chrono::steady_clock::now() - written_at < limit) {
    auto polled = child.poll_piece(kPollSlice);
    if (polled.status == platform::PollStatus::TimedOut) continue;
    if (polled.status == platform::PollStatus::Ended) {
      output.finish();
      break;
    }
    if (!output.take(polled.line)) break;
  }

  terminate(child);
  child.close_stdin();
  // Output past the cap was not taken: whatever reply came after it was not seen.
  if (output.overflowed()) return fail(kOutputUnread);
  if (!output.answered() && blank(output.text())) return fail(kNoReply);
  return std::move(output).result();
}

std::optional<json::Value> reply_passing(const StreamingOutput& output, const ValueTest& test) {
  if (output.reply && test(*output.reply)) return output.reply;
  return find_json_value(output.text, test);
}

void terminate(platform::ChildProcess& child) {
  child.kill_group();
  child.wait(kExitWait);
}

std::optional<std::string> first_existing(std::span<const std::string> paths) {
  for (const auto& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return std::nullopt;
}

}  // namespace keldane::usage::transport
