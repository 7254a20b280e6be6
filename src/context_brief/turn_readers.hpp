#pragma once

// The per-store turn readers behind read_session_turns. Each hands its turns, in transcript order,
// to a sink, so a caller that keeps only a few of them never holds a whole transcript's worth.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "context_brief/context_brief.hpp"
#include "context_brief/transcript_lines.hpp"

namespace keldane::context_brief {

using TurnSink = std::function<void(ConversationTurn)>;

// Any provider: the turns of one session not older than the cutoff.
Status visit_session_turns(const model::Session& session, platform::WallTime cutoff,
                           const std::filesystem::path& hermes_database, const TranscriptIndexes& indexes,
                           LineReader& lines, const TurnSink& sink);

// Codex, Claude Code, Grok and OpenClaw: the session's file from its tool's index.
Status read_transcript_turns(const model::Session& session, platform::WallTime cutoff,
                             const TranscriptIndexes& indexes, LineReader& lines, const TurnSink& sink);

// The session's transcript file, when its provider keeps one and the index has it.
const std::filesystem::path* transcript_path(const model::Session& session, const TranscriptIndexes& indexes);

// Hermes keeps its messages in its state database.
Status read_hermes_turns(const std::filesystem::path& database, std::string_view native_id,
                         platform::WallTime cutoff, const TurnSink& sink);

}  // namespace keldane::context_brief
