#include <unistd.h>

#include <chrono>
#include <limits>
#include <vector>

#include "chat/store_parts.hpp"
#include "platform/process_liveness.hpp"
#include "platform/time_text.hpp"

namespace keldane::chat::operator_chat {

namespace {

using namespace std::chrono_literals;

// A read settles what it finds only if the store is free soon; a stuck writer must not hold up
// the read, and the next read tries again.
constexpr sqlite::WaitLimits kSettleWait{.stalled = 2s, .longest = 5s};

struct RunningTurn {
  std::string id;
  std::optional<std::int64_t> owner_pid;
  std::optional<std::int64_t> owner_start_time;
  std::string updated_at;
  bool older_than_cutoff = false;
};

struct Settlement {
  RunningTurn turn;
  TurnEnd end;
  bool kept_here = false;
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

bool owned_by(const RunningTurn& turn, const OwnerProcess& self) {
  return self.start_time && turn.owner_pid == self.pid && turn.owner_start_time == self.start_time;
}

std::optional<Settlement> settlement_of(const RunningTurn& turn, const OwnerProcess& self) {
  const TurnEnd abandoned{std::string(kStatusFailed), std::string(kStaleTurnError)};
  if (owned_by(turn, self)) {
    if (runs_here(turn.id)) return std::nullopt;
    if (auto end = unwritten_end(turn.id)) return Settlement{turn, std::move(*end), true};
    return Settlement{turn, abandoned};
  }
  // A row naming no owner cannot tell a slow turn from a lost one but by its age.
  if (!turn.owner_pid) {
    if (!turn.older_than_cutoff) return std::nullopt;
    return Settlement{turn, abandoned};
  }
  if (owner_still_runs(turn)) return std::nullopt;
  return Settlement{turn, abandoned};
}

Result<std::vector<RunningTurn>> select_running_turns(const sqlite::Connection& connection,
                                                      const std::string& cutoff) {
  const auto checking = [](std::string error) { return fail("중단된 대화 상태를 확인하지 못했습니다: " + error); };
  auto query = sqlite::Statement::prepare(connection,
                                          "SELECT id, run_owner_pid, run_owner_start_time, updated_at, "
                                          "updated_at < ?1 FROM operator_chat_sessions WHERE status = 'running'");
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
    auto older = query->integer(4);
    if (!id || !pid || !start_time || !updated_at || !older) continue;
    turns.push_back({std::move(*id), *pid, *start_time, std::move(*updated_at), *older != 0});
  }
  return turns;
}

// Conditional on the row being exactly as read, so a turn that moved on meanwhile is left alone.
Status settle(sqlite::Connection& connection, const std::vector<Settlement>& settlements, const std::string& now) {
  auto transaction = KELDANE_TRY(sqlite::WriteTransaction::begin(connection));
  auto update = KELDANE_TRY(sqlite::Statement::prepare(
      connection,
      "UPDATE operator_chat_sessions SET status = ?7, last_error = ?2, updated_at = ?3, "
      "run_owner_pid = NULL, run_owner_start_time = NULL "
      "WHERE id = ?1 AND status = 'running' AND run_owner_pid IS ?4 AND run_owner_start_time IS ?5 "
      "AND updated_at = ?6"));
  for (const Settlement& settled : settlements) {
    const RunningTurn& turn = settled.turn;
    KELDANE_TRY_STATUS(sqlite::bind_all(update, turn.id, settled.end.error, now, turn.owner_pid,
                                        turn.owner_start_time, turn.updated_at, settled.end.status));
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
  const auto turns = KELDANE_TRY(select_running_turns(connection, cutoff));

  const OwnerProcess self = current_owner();
  std::vector<Settlement> settlements;
  for (const RunningTurn& turn : turns) {
    if (auto settled = settlement_of(turn, self)) settlements.push_back(std::move(*settled));
  }
  if (settlements.empty()) return {};

  const sqlite::WaitLimits usual = connection.wait_limits();
  connection.set_wait_limits(kSettleWait);
  const Status settled = settle(connection, settlements, platform::format_rfc3339(now));
  connection.set_wait_limits(usual);
  // Unwritten, the ends stay as they are: this process still shows the ones it kept, and the
  // next read or send writes them.
  if (!settled) return {};
  for (const Settlement& written : settlements) {
    if (written.kept_here) forget_unwritten_end(written.turn.id);
  }
  return {};
}

}  // namespace keldane::chat::operator_chat
