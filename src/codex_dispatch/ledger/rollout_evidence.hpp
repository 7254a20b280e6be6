#pragma once

// The night turns of this application that a Codex rollout holds, found by the client message id
// that every night turn carries, and how far each got. Only read; rollouts outside the Codex
// sessions folder are refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldane::codex_dispatch::ledger {

inline constexpr std::string_view kNightKeyPrefix = "kdl-codex-";

struct MarkerEvent {
  std::string kind;  // submitted, agent_message, completed, task_failed, turn_aborted
  std::optional<std::string> timestamp;
  std::optional<std::string> note;

  bool operator==(const MarkerEvent&) const = default;
};

// One night turn found in a rollout.
struct RunMarker {
  std::string client_id;
  std::optional<std::string> turn_id;
  std::string status;  // inProgress, completed, failed
  std::optional<std::string> submitted_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> contract;
  std::optional<std::string> final_message;
  std::optional<std::string> error;
  std::vector<MarkerEvent> events;

  bool operator==(const RunMarker&) const = default;
};

Result<std::vector<RunMarker>> scan_with_root(const std::filesystem::path& rollout, const std::filesystem::path& root);
// The root is ~/.codex/sessions.
Result<std::vector<RunMarker>> scan(const std::filesystem::path& rollout);

// The file holds the bytes "kdl-codex-" somewhere; read in 64 KiB chunks, nothing parsed.
Result<bool> contains_marker_prefix(const std::filesystem::path& rollout);

// The first marker, in file order, whose client id is the key.
Result<std::optional<RunMarker>> find_marker(const std::filesystem::path& rollout, std::string_view key);
Result<std::optional<RunMarker>> find_marker_with_root(const std::filesystem::path& rollout,
                                                       const std::filesystem::path& root, std::string_view key);

// White-space runs become one space, ends trimmed, cut to 1,200 characters; empty gives none.
std::optional<std::string> bounded_text(const std::optional<std::string>& text);
// Ends trimmed, cut to 12,000 characters, inside unchanged; empty gives none.
std::optional<std::string> bounded_verbatim(std::string_view text);
// The first non-empty line, or the one after an "Overnight goal" heading; at most 240 characters.
std::optional<std::string> night_goal_title(std::string_view text);

}  // namespace keldane::codex_dispatch::ledger
