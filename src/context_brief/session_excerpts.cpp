#include "context_brief/session_excerpts.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/parallel.hpp"
#include "context_brief/turn_readers.hpp"

namespace keldane::context_brief {

namespace fs = std::filesystem;

namespace {

struct Piece {
  std::size_t session;
  LineRange range;
};

std::uint64_t transcript_size(const model::Session& session, const TranscriptIndexes& indexes) {
  const fs::path* path = transcript_path(session, indexes);
  if (path == nullptr) return 0;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(*path, error);
  return error ? 0 : size;
}

// Every wanted session in order, in one piece or, for a large transcript, in several that meet.
std::vector<Piece> plan_pieces(const std::vector<const model::Session*>& sessions, const std::vector<bool>& wanted,
                               const TranscriptIndexes& indexes, std::uint64_t piece_bytes) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!wanted[i]) continue;
    const std::uint64_t size = transcript_size(*sessions[i], indexes);
    const std::uint64_t count = std::max<std::uint64_t>(1, size / piece_bytes);
    for (std::uint64_t k = 0; k < count; ++k) {
      LineRange range;
      range.begin = size * k / count;
      // The last piece reads on to the end, however far the file has grown since.
      if (k + 1 < count) range.end = size * (k + 1) / count;
      pieces.push_back({i, range});
    }
  }
  return pieces;
}

Result<SessionExcerpts> piece_excerpts(const model::Session& session, LineRange range, platform::WallTime cutoff,
                                       const fs::path& hermes_database, const TranscriptIndexes& indexes) {
  SessionExcerpts excerpts;
  KELDANE_TRY_STATUS(visit_session_turns(
      session, cutoff, hermes_database, indexes,
      [&](ConversationTurn turn) {
        if (has_excerpt(turn.text)) excerpts.add(std::move(turn));
      },
      range));
  return excerpts;
}

}  // namespace

void SessionExcerpts::add(ConversationTurn turn) {
  ++usable;
  if (head.size() < kSessionHead) {
    head.push_back(std::move(turn));
    return;
  }
  if (tail.size() == kSessionTail) tail.erase(tail.begin());
  tail.push_back(std::move(turn));
}

void SessionExcerpts::append(SessionExcerpts later) {
  const std::size_t skipped = later.usable - later.head.size() - later.tail.size();
  for (ConversationTurn& turn : later.head) add(std::move(turn));
  // The turns between the later head and tail are only counted; its tail pushes out any kept
  // turn they would have pushed out.
  usable += skipped;
  for (ConversationTurn& turn : later.tail) add(std::move(turn));
}

std::vector<ConversationTurn> SessionExcerpts::kept() && {
  std::vector<ConversationTurn> turns = std::move(head);
  for (ConversationTurn& turn : tail) turns.push_back(std::move(turn));
  for (ConversationTurn& turn : turns) turn.text = safe_excerpt(turn.text).value_or(std::string());
  return turns;
}

std::vector<std::optional<Result<SessionExcerpts>>> read_session_excerpts(
    const std::vector<const model::Session*>& sessions, const std::vector<bool>& wanted, platform::WallTime cutoff,
    const fs::path& hermes_database, const TranscriptIndexes& indexes, std::uint64_t piece_bytes) {
  const std::vector<Piece> pieces = plan_pieces(sessions, wanted, indexes, piece_bytes);
  std::vector<std::optional<Result<SessionExcerpts>>> read(pieces.size());
  for_each_index(pieces.size(), reader_thread_count(), [&](std::size_t i) {
    read[i] = piece_excerpts(*sessions[pieces[i].session], pieces[i].range, cutoff, hermes_database, indexes);
  });

  // Pieces come in session order; a session fails when any of its pieces does.
  std::vector<std::optional<Result<SessionExcerpts>>> excerpts(sessions.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::optional<Result<SessionExcerpts>>& session = excerpts[pieces[i].session];
    Result<SessionExcerpts>& piece = *read[i];
    if (!session || !piece) {
      if (!session || *session) session = std::move(piece);
    } else if (*session) {
      (*session)->append(std::move(*piece));
    }
  }
  return excerpts;
}

}  // namespace keldane::context_brief
