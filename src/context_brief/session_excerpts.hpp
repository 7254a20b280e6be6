#pragma once

// Reading the turns of many sessions, keeping of each only what the index shows.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "context_brief/context_brief.hpp"

namespace keldane::context_brief {

inline constexpr std::size_t kSessionHead = 2;
inline constexpr std::size_t kSessionTail = 4;

// How many of a session's turns are usable, and the first two and the last four of them, gathered
// as the turns go by so that no transcript is held whole.
struct SessionExcerpts {
  std::size_t usable = 0;
  std::vector<ConversationTurn> head;
  std::vector<ConversationTurn> tail;

  // REQUIRES: has_excerpt(turn.text)
  void add(ConversationTurn turn);
  // The kept turns in order, their texts made into excerpts.
  std::vector<ConversationTurn> kept() &&;
};

// The excerpts of each session whose `wanted` flag is set (absent for the others), in the order
// of `sessions`.
std::vector<std::optional<Result<SessionExcerpts>>> read_session_excerpts(
    const std::vector<const model::Session*>& sessions, const std::vector<bool>& wanted, platform::WallTime cutoff,
    const std::filesystem::path& hermes_database, const TranscriptIndexes& indexes);

}  // namespace keldane::context_brief
