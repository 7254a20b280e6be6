#pragma once

// Today's conversation excerpts: user and final-answer text of the last day's top-level sessions,
// read read-only from the tools' transcripts, masked, cut short and grouped by project. Nothing is
// stored; what cannot be read becomes a warning.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/board.hpp"
#include "model/json/node.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"

namespace keldane::context_brief {

inline constexpr std::uint32_t kWindowHours = 24;
inline constexpr std::size_t kExcerptLimit = 420;
inline constexpr std::string_view kMask = "[민감값 숨김]";

// One turn read from a transcript.
struct ConversationTurn {
  model::ContextRole role = model::ContextRole::user;
  std::string text;
  std::optional<std::string> timestamp;  // the store's own text, or converted from epoch seconds

  bool operator==(const ConversationTurn&) const = default;
};

// Where each tool keeps its conversations, below the home folder.
struct ContextSources {
  std::filesystem::path codex_sessions;   // .codex/sessions
  std::filesystem::path claude_projects;  // .claude/projects
  std::filesystem::path grok_sessions;    // .grok/sessions
  std::filesystem::path hermes_state;     // .hermes/state.db
  std::filesystem::path openclaw_agents;  // .openclaw/agents

  static ContextSources under(const std::filesystem::path& home);
};

enum class TranscriptLayout { codex, claude_code, grok, openclaw };

// Native session id to the transcript file that holds it.
using TranscriptIndex = std::map<std::string, std::filesystem::path, std::less<>>;

struct TranscriptIndexes {
  TranscriptIndex codex;
  TranscriptIndex claude;
  TranscriptIndex grok;
  TranscriptIndex openclaw;
};

// Where a source's reader already found its sessions' transcripts; a source left empty is walked.
struct FoundTranscripts {
  std::optional<TranscriptIndex> codex;
  std::optional<TranscriptIndex> claude;
  std::optional<TranscriptIndex> grok;
  std::optional<TranscriptIndex> openclaw;
};

// The index of the sessions updated in the 24 hours before `now`. Never fails.
model::ContextIndex build_context_index(const std::vector<model::Session>& sessions, platform::WallTime now,
                                        const std::optional<std::filesystem::path>& home,
                                        const FoundTranscripts& found = {});

// The same, with the home folder of the process's environment.
model::ContextIndex build_context_index(const std::vector<model::Session>& sessions, platform::WallTime now);

// The user's turns of one session and the answers to them, not older than the cutoff, in
// transcript order: the application's own turns and what answered them are left out
// (users_conversation.hpp).
Result<std::vector<ConversationTurn>> read_session_turns(const model::Session& session, platform::WallTime cutoff,
                                                         const std::filesystem::path& hermes_database,
                                                         const TranscriptIndexes& indexes);

// Walks one tool's folder for the transcripts of the wanted sessions; the first file in path
// order wins. Empty when nothing is wanted or the root is no folder.
TranscriptIndex index_transcripts(const std::filesystem::path& root, const std::set<std::string, std::less<>>& wanted,
                                  TranscriptLayout layout);

// White space collapsed, credentials masked, cut at 420 characters with "…"; absent when
// nothing but white space is left.
std::optional<std::string> safe_excerpt(std::string_view text);

// Whether `safe_excerpt` gives an excerpt for the text, without building it.
bool has_excerpt(std::string_view text);

// Replaces every word or private-key block that looks like a credential by the mask.
// REQUIRES: white space already collapsed to single spaces
std::string mask_credentials(std::string_view collapsed);

// All of 0..count-1 when they fit in head + tail, else the first `head` and the last `tail`.
std::vector<std::size_t> bookend_indices(std::size_t count, std::size_t head, std::size_t tail);

// The event's `timestamp`: text unchanged, a number as Unix seconds in the application's form.
std::optional<std::string> event_timestamp(const json::Node& event);

// Whether a Codex user-role text is a block that Codex injects itself (environment context,
// instructions and similar tagged blocks) rather than the user's own words.
bool is_codex_injected_text(std::string_view text);

}  // namespace keldane::context_brief
