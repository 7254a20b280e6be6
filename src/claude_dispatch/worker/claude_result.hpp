#pragma once

// What Claude Code's final JSON result says about a finished fork.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keldane::claude_dispatch::worker {

inline constexpr std::size_t kResultTextChars = 12'000;

struct ClaudeResult {
  bool found = false;                          // some result object was in the output
  std::optional<std::string> fork_session_id;  // only a valid session id
  std::optional<std::string> result;           // its "result" text, first 12,000 characters
  bool is_error = false;                       // "is_error" is exactly true
};

// The whole output as one JSON value; else the first object that begins at a "{" and has a
// "session_id" key, whatever text surrounds it.
ClaudeResult read_claude_result(std::string_view output);

}  // namespace keldane::claude_dispatch::worker
