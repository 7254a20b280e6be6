#pragma once

// The tool calls that a night run's own permission rules refused, as the fork's transcript records
// them: Claude Code answers each with an error result "Permission to use <tool> … has been denied".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::claude_dispatch::ledger {

inline constexpr std::size_t kShownRefusals = 3;
inline constexpr std::size_t kRefusalChars = 160;

struct Refusals {
  std::uint64_t count = 0;
  // The first few, each as the rule would name it ("Bash(rm notes.txt)"), white space collapsed
  // and cut to 160 characters.
  std::vector<std::string> first;
};

// The refusals in the lines from the first that holds `key` (the night prompt) on: the lines the
// fork copied from its parent came before it and are not this run's. Nothing when the key is not
// there or the file cannot be read.
Refusals refused_calls(const std::filesystem::path& transcript, std::string_view key);

}  // namespace keldane::claude_dispatch::ledger
