#include <unistd.h>

#include <chrono>
#include <limits>
#include <vector>

#include "chat/store_parts.hpp"
#include "platform/process_liveness.hpp"
#include "platform/time_text.hpp"

namespace keldane::chat::operator_chat {

namespace {

struct RunningTurn {
  std::string id;
  std::optional<std::int64_t> owner_pid;
  std::optional<std::int64_t> owner_start_time;
  std::string updated_at;
};

// The owner still runs when its id names a live process that started when the owner did.
// Rows written before start times were kept fall back to the liveness of the id alone.
bool owner_still_runs(const RunningTurn& turn) {
  if (!turn.owner_pid || *turn.owner_pid < 1 || *turn.owner_pid > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  const int pid = static_cast<int>(*turn.owner_pid);
  if (!turn.owner_start_time) return platform::is_alive(pid);
  return platform::is_same_process(pid, static_cast<std::uint64_t>(*turn.owner_start_time));
}

Result<std::vector<RunningTurn>> select_old_running_turns(const sqlite::Connection& connection,
                                                          const std::string& cutoff) {
  const auto checking = [](std::string error) { return fail("중단된 대화 상태를 확인하지 못했습니다: " + error); };
  auto query = sqlite::Statement::prepare(connection,
                                          "SELECT id, run_owner_pid, run_owner_start_time, updated_at "
                                          "FROM operator_chat_sessions WHERE status = 'running' AND updated_at < ?1");
  if (!query) return checking(query.error());
  if (auto bound = query->bind(1, cutoff); !bound) return checking(bound.error());

  std::vector<RunningTurn> turns;
  while (true) {
    auto row = query->step();
    if (!row) return checking(row.error());
    if (!*row) break;
    // A row with a damaged cell cannot be matched exactly by the conditional update; it is left
    // as it is, so one damaged conversation never stops the others from being read.
    auto id = query->text(0);
    auto pid = query->optional_integer(1);
    auto start_time = query->optional_integer(2);
    auto updated_at = query->text(3);
    if (!id || !pid || !start_time || !updated_at) continue;
    turns.push_back({std::move(*id), *pid, *start_time, std::move(*updated_at)});
  }
  return turns;
}

// Conditional on the row being exactly as read, so a turn that moved on meanwhile is left alone.
Status mark_abandoned(sqlite::Connection& connection, const std::vector<RunningTurn>& turns,
                      const std::string& now) {
  auto transaction = KELDANE_TRY(sqlite::WriteTransaction::begin(connection));
  auto update = KELDANE_TRY(sqlite::Statement::prepare(
      connection,
      "UPDATE operator_chat_sessions SET status = 'failed', last_error = ?2, updated_at = ?3, "
      "run_owner_pid = NULL, run_owner_start_time = NULL "
      "WHERE id = ?1 AND status = 'running' AND run_owner_pid IS ?4 AND run_owner_start_time IS ?5 "
      "AND updated_at = ?6"));
  for (const RunningTurn& turn : turns) {
    KELDANE_TRY_STATUS(update.bind(1, turn.id));
    KELDANE_TRY_STATUS(update.bind(2, std::string_view(kStaleTurnError)));
    KELDANE_TRY_STATUS(update.bind(3, now));
    KELDANE_TRY_STATUS(update.bind(4, turn.owner_pid));
    KELDANE_TRY_STATUS(update.bind(5, turn.owner_start_time));
    KELDANE_TRY_STATUS(update.bind(6, turn.updated_at));
    KELDANE_TRY(update.step());
    update.reset();
  }
  return transaction.commit();
}

}  // namespace

OwnerProcess current_owner() {
  const int pid = ::getpid();
  OwnerProcess owner{pid, std::nullopt};
  if (auto start_time = platform::process_start_time(pid)) owner.start_time = static_cast<std::int64_t>(*start_time);
  return owner;
}

Status recover_stale_turns(sqlite::Connection& connection, const platform::Clock& clock) {
  const platform::WallTime now = clock.now_wall();
  const std::string cutoff = platform::format_rfc3339(now - std::chrono::seconds(kStaleTurnSeconds));
  const auto turns = KELDANE_TRY(select_old_running_turns(connection, cutoff));

  std::vector<RunningTurn> abandoned;
  for (const RunningTurn& turn : turns) {
    if (!owner_still_runs(turn)) abandoned.push_back(turn);
  }
  if (abandoned.empty()) return {};
  if (auto marked = mark_abandoned(connection, abandoned, platform::format_rfc3339(now)); !marked) {
    return fail("중단된 대화 상태를 복구하지 못했습니다: " + marked.error());
  }
  return {};
}

}  // namespace keldane::chat::operator_chat
