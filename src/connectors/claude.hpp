#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/connectors.hpp"
#include "model/json/json.hpp"
#include "model/json/loose_ranges.hpp"
#include "model/session.hpp"

// Claude Code sessions from its transcripts (~/.claude/projects/**/*.jsonl), live state from the
// agent list its command line prints.
namespace keldane::connectors::claude {

// What one transcript line may say about its session; every key optional, values text only.
// Keys: sessionId, cwd, gitBranch, timestamp, aiTitle.
struct ClaudeEventMetadata {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> git_branch;
  std::optional<std::string> timestamp;
  std::optional<std::string> ai_title;
};

// One element of `claude agents --json --all`.
// Keys: sessionId (required), name, cwd, kind, status, state; startedAt is read when it is a number.
struct ClaudeAgent {
  std::string session_id;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> state;       // background sessions: "working", or "stopped" with no status
  std::optional<double> started_at = {};  // milliseconds since the epoch
};

// Of a longer agent list only the agents started most recently are kept.
inline constexpr std::size_t kMaxKeptAgents = 4096;

struct AgentList {
  std::vector<ClaudeAgent> agents;  // in the order printed
  std::size_t left_out = 0;         // older agents past the bound
};

// What the head and tail of one transcript give, folded line by line.
struct TranscriptMetadata {
  std::optional<std::string> session_id;  // the first one met
  std::optional<std::string> cwd;         // the first one met
  std::optional<std::string> git_branch;  // the first one met
  std::optional<std::string> ai_title;    // the last one met
  std::optional<std::string> earliest;    // rewritten RFC 3339
  std::optional<std::string> latest;      // rewritten RFC 3339
};

// Only this much of a transcript's start and of its end is read.
inline constexpr std::uint64_t kTranscriptWindowBytes = 256 * 1024;

model::ConnectorOutput load(const SourceContext& context);

// What `load` answers, keeping the newest `bound` transcript sessions where `load` keeps
// kMaxKeptSessions: a test shows the selection on a hundred transcripts instead of ten thousand.
model::ConnectorOutput load_newest(const SourceContext& context, std::size_t bound);

// ~/.local/bin/claude when it is an existing regular file.
std::optional<std::filesystem::path> claude_binary(const SourceContext& context);

model::NativeKind agent_kind(const ClaudeAgent& agent);
// The words Claude Code 2.1.346 prints: "busy" in the middle of a turn (running), "idle",
// "waiting" for the user's answer to a permission prompt (needs input), and for a stopped
// background session no status but the state "stopped" (completed). An ended session is not
// listed. The older words keep their meaning.
model::SessionStatus status_of_words(const std::optional<std::string>& status, const std::optional<std::string>& state);
model::SessionStatus agent_status(const ClaudeAgent& agent);
model::SessionSignal agent_signal(const ClaudeAgent& agent);

// Offers a time text to a slot: unparsable candidates are ignored; an empty or unparsable slot
// takes the candidate; otherwise the strictly later (keep_later) or earlier instant wins. The
// slot holds the candidate rewritten in its own offset ("Z" as "+00:00").
void replace_timestamp(std::optional<std::string>& slot, std::string_view candidate, bool keep_later);

// One line as metadata, broken UTF-8 read as U+FFFD; absent when the line is not exactly one usable
// JSON object.
std::optional<ClaudeEventMetadata> parse_event_metadata(std::string_view line);

// The agent list, at most `keep` agents: the newest by start time (an agent without one counts as
// oldest, a later one in the list as newer). Read in one pass; an element that cannot be read is
// passed over. Absent when the text is not one JSON array.
std::optional<AgentList> parse_agent_list(std::string_view text, std::size_t keep = kMaxKeptAgents);

// Reads the head and tail windows of a transcript; fails when the file cannot be opened or read.
Result<TranscriptMetadata> read_transcript_metadata(const std::filesystem::path& path);

// Whether one printed entry names the session: any `sessionId` of the object, read the loose way
// (an entry that says it twice says so with either). For an entry its reader passed over.
bool entry_names_session(std::string_view entry, std::string_view session_id);

// Whether an object's members repeat a key; a plain JSON reader would keep only the last.
bool has_repeated_key(const json::Node& node);

// Walks a printed agent list once, entry by entry: each element that reads strictly as `T` is
// handed to `use` with its parsed form; one that does not (no `sessionId`, a value of the wrong
// type, a key said twice, broken UTF-8, nesting or values past the bounds) is passed over, its
// text handed to `passed_over`. False when the text is not one JSON array by the grammar: then
// nothing of it may be trusted.
template <class T, class Use, class PassedOver>
bool for_each_listed_agent(std::string_view text, Use&& use, PassedOver&& passed_over) {
  return json::for_each_array_item_loosely(text, [&](json::ValueRange item) {
    const std::string_view entry = item.of(text);
    auto node = json::parse(entry, json::kMaxRecordValues);
    if (node && !has_repeated_key(*node)) {
      if (auto agent = json::read_node<T>(*node)) return use(*std::move(agent), *node);
    }
    passed_over(entry);
  });
}

template <class T, class Use>
bool for_each_listed_agent(std::string_view text, Use&& use) {
  return for_each_listed_agent<T>(text, std::forward<Use>(use), [](std::string_view) {});
}

}  // namespace keldane::connectors::claude
