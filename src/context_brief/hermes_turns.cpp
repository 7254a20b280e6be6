// The Hermes messages of one session, read from its state database.
#include <chrono>
#include <cmath>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/store_access.hpp"
#include "context_brief/turn_readers.hpp"
#include "platform/time_utils.hpp"
#include "platform/unicode.hpp"

namespace keldane::context_brief {

namespace {

constexpr std::string_view kMessagesQuery =
    "SELECT role, content, timestamp FROM messages "
    "WHERE session_id = ?1 AND active = 1 AND role IN ('user', 'assistant') AND timestamp >= ?2 "
    "ORDER BY timestamp ASC, id ASC";

// Hermes writes floating-point Unix seconds; whole numbers are taken too.
std::optional<std::string> message_time(const connectors::SqliteStatement& row, int column) {
  std::optional<double> seconds = row.real(column);
  if (!seconds) {
    if (auto whole = row.integer(column)) seconds = static_cast<double>(*whole);
  }
  if (!seconds) return std::nullopt;
  const double millis = std::trunc(*seconds * 1000.0);
  if (!std::isfinite(millis) || std::fabs(millis) >= 9.0e18) return std::nullopt;
  return time_utils::unix_millis_to_rfc3339(static_cast<std::int64_t>(millis));
}

}  // namespace

// The turns are held until the whole read is done: a read that meets a change starts again, and
// what it handed on could not be taken back. Only the turns since the cutoff are held.
Status read_hermes_turns(const std::filesystem::path& database, std::string_view native_id,
                         platform::WallTime cutoff, const TurnSink& sink) {
  const auto cutoff_seconds =
      std::chrono::floor<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  auto turns = connectors::read_store(database, [&](sqlite3* db) -> Result<std::vector<ConversationTurn>> {
    auto query = KELDANE_TRY(connectors::SqliteStatement::prepare(db, kMessagesQuery));
    KELDANE_TRY_STATUS(query.bind_text(1, native_id));
    KELDANE_TRY_STATUS(query.bind_int64(2, cutoff_seconds));
    std::vector<ConversationTurn> read;
    while (KELDANE_TRY(query.step())) {
      auto role = query.text(0);
      std::optional<std::string> content = query.is_null(1) ? std::optional<std::string>("") : query.text(1);
      if (!role || !content) continue;
      std::string text(platform::trim_white_space(*content));
      if (text.empty()) continue;
      read.push_back(ConversationTurn{*role == "user" ? model::ContextRole::user : model::ContextRole::assistant,
                                      std::move(text), message_time(query, 2)});
    }
    return read;
  });
  if (!turns) return fail(std::move(turns).error());
  for (ConversationTurn& turn : *turns) sink(std::move(turn));
  return {};
}

}  // namespace keldane::context_brief
