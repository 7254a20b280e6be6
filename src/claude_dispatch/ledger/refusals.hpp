#pragma once

// The tool calls that a night run's own permission rules refused, as the fork's transcript records
// them. Claude Code 2.1 marks each refused result's line with a "permissionDecision" whose decision
// is "reject" (a deny rule, a path rule of a file tool, dontAsk refusing what no rule allows), and
// words the result in several ways: "Permission to use Bash with command … has been denied.",
// "Permission to use Read has been denied because Claude Code is running in don't ask mode. …",
// "Permission to read <path> has been denied.", "<tool_use_error>File is in a directory that is
// denied by your permission settings.</tool_use_error>", "<tool_use_error>File is covered by a Read
// deny rule in your permission settings and cannot be edited.</tool_use_error>". Either tells.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::claude_dispatch::ledger {

inline constexpr std::size_t kShownRefusals = 3;
inline constexpr std::size_t kRefusalChars = 160;

// Said when a line of the run could not be read: its refusals were not counted.
inline constexpr std::string_view kLineTooLong =
    "실행 기록에 읽을 수 없을 만큼 긴 줄이 있어 거부된 도구 호출을 모두 세지 못했습니다.";
inline constexpr std::string_view kTranscriptUnread =
    "실행 기록을 끝까지 읽지 못해 거부된 도구 호출을 모두 세지 못했습니다.";

struct Refusals {
  // Those found; with `uncounted`, there may be more.
  std::uint64_t count = 0;
  // The first few, each as the rule would name it ("Bash(rm notes.txt)"), white space collapsed
  // and cut to 160 characters.
  std::vector<std::string> first;
  // Why some of the run's lines could not be counted: never 0 for a run that could not be read.
  std::optional<std::string> uncounted;
};

// The refusals in the lines from the first that holds `key` (the night prompt) on: the lines the
// fork copied from its parent came before it and are not this run's. Nothing when the key is not
// there and every line could be read; `uncounted` when a line was too long to read (it may have
// been the run's own) or the file could not be read to its end.
Refusals refused_calls(const std::filesystem::path& transcript, std::string_view key);

}  // namespace keldane::claude_dispatch::ledger
