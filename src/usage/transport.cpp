#include "usage/transport.hpp"

#include <sys/stat.h>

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

}  // namespace

Result<platform::ChildProcess> spawn_usage_command(const std::string& program,
                                                   const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdin_mode = platform::InputMode::Pipe;
  spec.stdout_mode = platform::OutputMode::Lines;
  spec.stderr_mode = platform::OutputMode::Null;
  // A longer line cannot be part of an output that is kept whole.
  spec.max_line_bytes = kMaxOutput;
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
  std::string output;
  // Each line is read once, however many notifications come before the reply.
  JsonValueFinder finder(has_usage_reply_id);
  bool answered = false;
  bool overflowed = false;
  while (!answered && std::chrono::steady_clock::now() - written_at < limit) {
    auto polled = child.poll_line(kPollSlice);
    if (polled.status == platform::PollStatus::TimedOut) continue;
    if (polled.status == platform::PollStatus::Ended) break;
    // Looked at first: a line cut at the cap may end inside a character.
    if (polled.truncated || output.size() + polled.line.size() + 1 > kMaxOutput) {
      overflowed = true;
      break;
    }
    // A line that is not UTF-8 ends the reading, as the end of the output would.
    if (!platform::is_valid_utf8(polled.line)) break;
    output += polled.line;
    output += '\n';
    finder.read(output);
    answered = finder.found();
  }

  terminate(child);
  child.close_stdin();
  // Output past the cap was not taken: whatever reply came after it was not seen.
  if (overflowed) return fail(kOutputUnread);
  if (!answered && blank(output)) return fail(kNoReply);
  // The object that answered may sit in a value the last line left open: ending it gives the reply.
  if (answered) finder.finish(output);
  return StreamingOutput{std::move(output), finder.answer()};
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
