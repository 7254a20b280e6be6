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

// What a scan keeps of one rollout: the newest night turns, each with its newest events. A thread
// takes one night turn a night, each with a few dozen events; a rollout of hundreds of thousands
// of short lines would otherwise be kept nearly whole.
inline constexpr std::size_t kMaxRolloutMarkers = 50;
inline constexpr std::size_t kMaxMarkerEvents = 50;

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
  // The time of the turn's newest line: where a killed turn stopped writing.
  std::optional<std::string> last_written_at;
  std::optional<std::string> contract;
  std::optional<std::string> final_message;
  std::optional<std::string> error;
  std::vector<MarkerEvent> events;  // the newest kMaxMarkerEvents
  std::size_t left_out_events = 0;  // older events not kept

  bool operator==(const RunMarker&) const = default;
};

struct RolloutScan {
  std::vector<RunMarker> markers;  // in the rollout's order, the newest kMaxRolloutMarkers
  std::size_t left_out = 0;        // older markers not kept
};

// Every night turn of the rollout, as far as the limits above keep them. With `wanted`, a turn of
// that key is left out only when more than the limit of them are there.
Result<RolloutScan> scan_rollout(const std::filesystem::path& rollout, const std::filesystem::path& root,
                                 std::optional<std::string> wanted = std::nullopt);

Result<std::vector<RunMarker>> scan_with_root(const std::filesystem::path& rollout, const std::filesystem::path& root);
// The root is ~/.codex/sessions.
Result<std::vector<RunMarker>> scan(const std::filesystem::path& rollout);

// The file holds the bytes "kdl-codex-" somewhere; read in 64 KiB chunks, nothing parsed.
Result<bool> contains_marker_prefix(const std::filesystem::path& rollout);

// The first marker, in file order, whose client id is the key (of those kept; see scan_rollout).
Result<std::optional<RunMarker>> find_marker(const std::filesystem::path& rollout, std::string_view key);
Result<std::optional<RunMarker>> find_marker_with_root(const std::filesystem::path& rollout,
                                                       const std::filesystem::path& root, std::string_view key);

// What a source says of what it left out.
std::string left_out_events_note(const RunMarker& marker);
std::string left_out_markers_note(std::size_t left_out);

// White-space runs become one space, ends trimmed, cut to 1,200 characters; empty gives none.
std::optional<std::string> bounded_text(const std::optional<std::string>& text);
// Ends trimmed, cut to 12,000 characters, inside unchanged; empty gives none.
std::optional<std::string> bounded_verbatim(std::string_view text);
// The first non-empty line, or the one after an "Overnight goal" heading; at most 240 characters.
std::optional<std::string> night_goal_title(std::string_view text);

}  // namespace keldane::codex_dispatch::ledger
