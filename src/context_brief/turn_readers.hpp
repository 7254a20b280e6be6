#pragma once

// The per-store turn readers behind read_session_turns.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context_brief/context_brief.hpp"

namespace keldane::context_brief {

// Codex, Claude Code, Grok and OpenClaw: the session's file from its tool's index.
Result<std::vector<ConversationTurn>> read_transcript_turns(const model::Session& session, platform::WallTime cutoff,
                                                            const TranscriptIndexes& indexes);

// Hermes keeps its messages in its state database.
Result<std::vector<ConversationTurn>> read_hermes_turns(const std::filesystem::path& database,
                                                        std::string_view native_id, platform::WallTime cutoff);

}  // namespace keldane::context_brief
