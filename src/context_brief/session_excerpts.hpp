#pragma once

// Reading the turns of many sessions side by side, keeping of each only what the index shows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "context_brief/context_brief.hpp"

namespace keldane::context_brief {

inline constexpr std::size_t kSessionHead = 2;
inline constexpr std::size_t kSessionTail = 4;

// Small enough to spread one long transcript over every core, large enough that cutting costs
// nothing worth counting.
inline constexpr std::uint64_t kPieceBytes = 8 << 20;

// How many of a session's turns are usable, and the first two and the last four of them, gathered
// as the turns go by so that no transcript is held whole.
struct SessionExcerpts {
  std::size_t usable = 0;
  std::vector<ConversationTurn> head;
  std::vector<ConversationTurn> tail;

  // REQUIRES: has_excerpt(turn.text)
  void add(ConversationTurn turn);
  // The turns of a later stretch of the same session.
  void append(SessionExcerpts later);
  // The kept turns in order, their texts made into excerpts.
  std::vector<ConversationTurn> kept() &&;
};

// The excerpts of each session whose `wanted` flag is set (absent for the others), in the order
// of `sessions`. Transcripts of at least two pieces' bytes are cut into pieces at line breaks, so
// that one long conversation is spread over the cores too.
std::vector<std::optional<Result<SessionExcerpts>>> read_session_excerpts(
    const std::vector<const model::Session*>& sessions, const std::vector<bool>& wanted, platform::WallTime cutoff,
    const std::filesystem::path& hermes_database, const TranscriptIndexes& indexes,
    std::uint64_t piece_bytes = kPieceBytes);

}  // namespace keldane::context_brief
