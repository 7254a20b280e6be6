// A Codex night turn goes into the user's own thread; through keldane-invoke, as the window reads
// them, what that turn wrote never makes the thread the user's session at work: not in the
// snapshot, the board's running lane, the watch, or the plan's "already running" exclusion, once
// the turn ended or its worker was killed. The user's own Codex in the thread afterwards still is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "codex_dispatch/ledger/worker_record.hpp"
#include "model/board.hpp"
#include "model/json/json.hpp"
#include "model/plan.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"
#include "support/process_state.hpp"
#include "support/fixture_home.hpp"
#include "support/invoke.hpp"

namespace keldane {
namespace {

using test_support::ended_pid;

using namespace std::chrono_literals;
using test_support::FixtureHome;
using test_support::run_sql;

constexpr std::string_view kThread = "019b0000-0000-7000-8000-00000000051c";
constexpr std::string_view kKey = "kdl-codex-00000000000000000000051c";
constexpr std::string_view kRunning = "이미 실행 중인 세션이 있어 중복 작업과 충돌 위험이 큽니다.";

struct NightTurnHome {
  FixtureHome home;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  std::string unix(std::chrono::seconds ago) const {
    return std::to_string(std::chrono::floor<std::chrono::seconds>((now - ago).time_since_epoch()).count());
  }
  std::string text(std::chrono::seconds ago) const { return platform::format_rfc3339(now - ago); }

  NightTurnHome() {
    home.make_dir("svc");
    home.make_dir(".codex");
    run_sql(home / ".codex/state_5.sqlite",
            "CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT, cwd TEXT, "
            "title TEXT, archived INTEGER, model TEXT, cli_version TEXT);"
            "INSERT INTO threads VALUES ('" + std::string(kThread) + "', " + unix(3h) + ", " + unix(125s) +
                ", 'vscode', '" + (home / "svc").string() + "', 'Finish the parser tests', 0, 'gpt-5', '0.172.0');");
    // The night turn's app-server wrote the thread's log from its start ten minutes ago until just
    // before its worker recorded the end.
    run_sql(home / ".codex/logs_2.sqlite",
            "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, ts_nanos INTEGER NOT NULL "
            "DEFAULT 0, level TEXT NOT NULL DEFAULT 'INFO', target TEXT NOT NULL DEFAULT 'codex', thread_id TEXT, "
            "process_uuid TEXT);"
            "INSERT INTO logs (ts, thread_id, process_uuid) VALUES (" + unix(590s) + ", '" + std::string(kThread) +
                "', 'pid:2:night'), (" + unix(125s) + ", '" + std::string(kThread) + "', 'pid:2:night');");
  }

  void record(std::optional<std::string> ended_at, std::uint32_t pid) const {
    codex_dispatch::ledger::CodexTurnWorker worker{"turn-1", pid, 12345, pid, 12345, text(600s), std::move(ended_at)};
    ASSERT_TRUE(codex_dispatch::ledger::record_worker_at(home / ".local/share/keldane/night-runs/codex", kKey,
                                                         kThread, worker));
  }

  void user_writes_now() const {
    run_sql(home / ".codex/logs_2.sqlite", "INSERT INTO logs (ts, thread_id, process_uuid) VALUES (" + unix(5s) +
                                               ", '" + std::string(kThread) + "', 'pid:4242:user');");
  }

  template <class Record>
  Record call(const std::string& command, const std::string& args = "{}") const {
    const auto result = testing::invoke_command(home.path(), command, args);
    EXPECT_EQ(result.status.code, 0) << result.err;
    auto record = json::read_text<Record>(result.out);
    EXPECT_TRUE(record) << record.error() << "\n" << result.out.substr(0, 2000);
    return record.value_or(Record{});
  }

  // What every view says of the thread: its status in the snapshot and the overview, whether the
  // board's running lane holds its project, the watch's running count, and whether the plan keeps
  // its project out as already running.
  struct Views {
    model::SessionStatus snapshot = model::SessionStatus::unknown;
    model::SessionStatus overview = model::SessionStatus::unknown;
    bool board_running = false;
    std::uint64_t watch_running = 0;
    bool plan_running = false;
  };
  Views views() const {
    Views seen;
    const auto id = "codex:" + std::string(kThread);
    for (const auto& session : call<model::Snapshot>("load_snapshot").sessions) {
      if (session.id == id) seen.snapshot = session.status;
    }
    const auto overview = call<model::WorkspaceOverview>("load_workspace_overview");
    for (const auto& session : overview.snapshot.sessions) {
      if (session.id == id) seen.overview = session.status;
    }
    for (const auto& item : overview.control_board.items) {
      if (item.state == model::WorkItemState::running) seen.board_running = true;
    }
    seen.watch_running = overview.tamsel_watch.running_sessions;
    for (const auto& excluded : call<model::OvernightPlan>("generate_overnight_plan", R"({"sleepHours":8})").exclusions) {
      if (excluded.reason == kRunning) seen.plan_running = true;
    }
    return seen;
  }
};

void expect_running_nowhere(const NightTurnHome::Views& seen) {
  EXPECT_EQ(seen.snapshot, model::SessionStatus::idle);
  EXPECT_EQ(seen.overview, model::SessionStatus::idle);
  EXPECT_FALSE(seen.board_running);
  EXPECT_EQ(seen.watch_running, 0u);
  EXPECT_FALSE(seen.plan_running);
}

void expect_running_everywhere(const NightTurnHome::Views& seen) {
  EXPECT_EQ(seen.snapshot, model::SessionStatus::running);
  EXPECT_EQ(seen.overview, model::SessionStatus::running);
  EXPECT_TRUE(seen.board_running);
  EXPECT_EQ(seen.watch_running, 1u);
  EXPECT_TRUE(seen.plan_running);
}

TEST(NightTurnInvokeTest, AnEndedNightTurnRunsNowhere) {
  NightTurnHome f;
  f.record(f.text(120s), ended_pid());
  expect_running_nowhere(f.views());
  f.user_writes_now();
  expect_running_everywhere(f.views());
}

TEST(NightTurnInvokeTest, AKilledNightTurnRunsNowhere) {
  NightTurnHome f;
  f.record(std::nullopt, ended_pid());
  expect_running_nowhere(f.views());
  f.user_writes_now();
  expect_running_everywhere(f.views());
}

// Without a record of the app's night turn, the same log rows are the user's Codex at work.
TEST(NightTurnInvokeTest, WithoutARecordTheRowsAreTheUsers) {
  NightTurnHome f;
  expect_running_everywhere(f.views());
}

}  // namespace
}  // namespace keldane
