// The Hermes messages of one session, read from its state database.
#include <chrono>
#include <cmath>

#include "connectors/connectors.hpp"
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

Status read_hermes_turns(const std::filesystem::path& database, std::string_view native_id,
                         platform::WallTime cutoff, const TurnSink& sink) {
  auto db = KELDANE_TRY(connectors::open_read_only_sqlite(database));
  auto query = KELDANE_TRY(connectors::SqliteStatement::prepare(db.get(), kMessagesQuery));
  const auto cutoff_seconds =
      std::chrono::floor<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  KELDANE_TRY_STATUS(query.bind_text(1, native_id));
  KELDANE_TRY_STATUS(query.bind_int64(2, cutoff_seconds));
  while (true) {
    auto row = query.step();
    if (!row || !*row) break;  // a failing step ends the list with what was read
    auto role = query.text(0);
    std::optional<std::string> content = query.is_null(1) ? std::optional<std::string>("") : query.text(1);
    if (!role || !content) continue;
    std::string text(platform::trim_white_space(*content));
    if (text.empty()) continue;
    sink(ConversationTurn{*role == "user" ? model::ContextRole::user : model::ContextRole::assistant,
                          std::move(text), message_time(query, 2)});
  }
  return {};
}

}  // namespace keldane::context_brief
