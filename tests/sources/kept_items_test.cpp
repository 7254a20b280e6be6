// Outside stores shaped as many small items: every reader keeps a bounded number of them (or a
// bounded size), the newest, and its source says how many it left out and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "codex_dispatch/ledger/rollout_evidence.hpp"
#include "codex_dispatch/ledger/run_records.hpp"
#include "connectors/claude.hpp"
#include "connectors/codex.hpp"
#include "connectors/connectors.hpp"
#include "connectors/cursor.hpp"
#include "connectors/grok.hpp"
#include "connectors/hermes.hpp"
#include "control_board/control_board.hpp"
#include "control_board/kanban_fixture.hpp"
#include "hermes_dispatch/hermes_board.hpp"
#include "hermes_dispatch/hermes_runs.hpp"
#include "platform/clock.hpp"
#include "platform/time_text.hpp"
#include "sources/snapshot.hpp"
#include "support/fixture_home.hpp"
#include "support/scoped_env.hpp"

namespace keldane {
namespace {

namespace fs = std::filesystem;
using test_support::FixtureHome;
using test_support::fixture_now;
using test_support::run_sql;

struct Kept {
  std::size_t kept = 0;   // items, or bytes where the row says so
  std::size_t bound = 0;  // what `kept` may reach
  std::optional<std::string> message;
  bool newest = false;  // the items kept are the newest ones
};

struct Row {
  const char* name;
  std::function<Kept(const FixtureHome&)> read;
  std::optional<std::string> message;
};

constexpr std::int64_t kMillis = 1'700'000'000'000;
constexpr std::int64_t kCodexNow = 1'797'300'000;
const std::string kCodexKey = "kdl-codex-0123456789abcdef01234567";

// The fixtures name each session by its update time, after one letter.
std::int64_t named_update(const model::Session& session) { return std::stoll(session.native_id.substr(1)); }

// The update time of the oldest session kept.
std::int64_t oldest_kept(const model::ConnectorOutput& output) {
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (const auto& session : output.sessions) oldest = std::min(oldest, named_update(session));
  return oldest;
}

Kept openclaw_tiny_entries(const FixtureHome& home) {
  // Entries named by their update time; the oldest 500 are the ones to go.
  std::string registry = "{";
  for (int i = 0; i < 10'500; ++i) {
    if (i != 0) registry += ',';
    registry += "\"k" + std::to_string(i) + "\":{\"sessionId\":\"s" + std::to_string(kMillis + (i * 7919) % 10'500) +
                "\",\"updatedAt\":" + std::to_string(kMillis + (i * 7919) % 10'500) + "}";
  }
  registry += "}";
  home.write(".openclaw/agents/main/sessions/sessions.json", registry);
  const auto output = connectors::openclaw::load(home.context(fixture_now()));
  return {output.sessions.size(), 10'000, output.message, oldest_kept(output) == kMillis + 500};
}

Kept openclaw_large_entries(const FixtureHome& home) {
  // Two registries of entries holding 60 KiB paths: more than the kept size together.
  const std::string cwd = "/" + std::string(60 * 1024, 'p');
  for (const char* agent : {"a", "b"}) {
    std::string registry = "{";
    for (int i = 0; i < 200; ++i) {
      const std::int64_t at = kMillis + i * 2 + (agent[0] == 'b');
      if (i != 0) registry += ',';
      registry += "\"k" + std::to_string(i) + "\":{\"sessionId\":\"s" + std::to_string(at) + "\",\"updatedAt\":" +
                  std::to_string(at) + ",\"cwd\":\"" + cwd + "\"}";
    }
    home.write(".openclaw/agents/" + std::string(agent) + "/sessions/sessions.json", registry + "}");
  }
  const auto output = connectors::openclaw::load(home.context(fixture_now()));
  std::size_t bytes = 0;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (const auto& session : output.sessions) {
    bytes += session.cwd.value_or("").size();
    oldest = std::min(oldest, named_update(session));
  }
  // The kept ones are the newest: every one left out is older than every one kept.
  const std::size_t left_out = 400 - output.sessions.size();
  return {bytes, 16u << 20, output.message, oldest == kMillis + static_cast<std::int64_t>(left_out)};
}

// 10,300 rows n(i), and the second each was updated at: every second from 1700000000 once, in a
// shuffled order, so that the 300 oldest are the ones to go.
const std::string kShuffledRows =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10299) ";
const std::string kShuffledSecond = "(1700000000 + (i * 7919) % 10300)";

// What a source of the shuffled rows kept, each session named by its update second.
Kept newest_of_shuffled(const model::ConnectorOutput& output) {
  return {output.sessions.size(), 10'000, output.message, oldest_kept(output) == 1'700'000'300};
}

Kept hermes_sessions(const FixtureHome& home) {
  const fs::path database = home / ".hermes/state.db";
  fs::create_directories(database.parent_path());
  run_sql(database,
          "CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT NOT NULL, model TEXT, parent_session_id TEXT, "
          "started_at REAL NOT NULL, ended_at REAL, end_reason TEXT, message_count INTEGER, input_tokens INTEGER, "
          "output_tokens INTEGER, title TEXT, display_name TEXT, cwd TEXT, git_branch TEXT, git_repo_root TEXT, "
          "archived INTEGER);"
          "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, timestamp REAL, "
          "active INTEGER);" +
              kShuffledRows + "INSERT INTO sessions (id, source, started_at) SELECT 's' || " + kShuffledSecond +
              ", 'cli', " + kShuffledSecond + " FROM n;");
  return newest_of_shuffled(connectors::hermes::load(home.context(fixture_now())));
}

Kept codex_threads(const FixtureHome& home) {
  run_sql(home.make_dir(".codex") / "state_5.sqlite",
          "CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT, cwd TEXT, "
          "title TEXT);" +
              kShuffledRows + "INSERT INTO threads SELECT 't' || " + kShuffledSecond + ", 0, " + kShuffledSecond +
              ", 'cli', '/work', 'title' FROM n;");
  return newest_of_shuffled(connectors::codex::load(home.context(fixture_now())));
}

Kept kanban_tasks(const FixtureHome& home) {
  run_sql(home.make_dir(".hermes") / "kanban.db",
          "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT, status TEXT NOT NULL, "
          "priority INTEGER, assignee TEXT, workspace_path TEXT, model_override TEXT, session_id TEXT, "
          "block_kind TEXT, created_at INTEGER, started_at INTEGER, completed_at INTEGER);" +
              kShuffledRows + "INSERT INTO tasks (id, title, status, priority, created_at) SELECT 't' || " +
              kShuffledSecond + ", 'task', 'todo', 1, " + kShuffledSecond + " FROM n;"
              "INSERT INTO tasks (id, title, status, created_at) VALUES ('archived', 'gone', 'archived', 1800000000);");
  const auto load = control_board::load_hermes_tasks(home.path());
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (const auto& task : load.tasks) oldest = std::min<std::int64_t>(oldest, std::stoll(task.id.substr(1)));
  std::optional<std::string> message;
  if (!load.notes.empty()) message = load.notes.back();
  return {load.tasks.size(), 10'000, message, oldest == 1'700'000'300};
}

// Four boards of 3,000 tasks, 12,000 together. Every task's creation second is its own over all
// boards, shuffled across them, and the 100 oldest rank higher: one bound over the boards keeps
// those and the 9,900 newest of the rest, whichever boards hold them.
Kept kanban_tasks_over_boards(const FixtureHome& home) {
  const std::vector<std::string> boards = {"", "b1", "b2", "b3"};
  for (std::size_t b = 0; b < boards.size(); ++b) {
    control_board::testing::write_board(
        home, boards[b],
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
        "INSERT INTO tasks (id, title, status, priority, created_at) "
        "SELECT 't' || s, 'task', 'todo', CASE WHEN s < 1700000100 THEN 2 ELSE 1 END, s "
        "FROM (SELECT 1700000000 + ((" + std::to_string(b * 3000) + " + i) * 7919) % 12000 AS s FROM n);");
  }
  const auto load = control_board::load_hermes_tasks(home.path());
  std::size_t higher = 0;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (const auto& task : load.tasks) {
    if (task.priority == 2) {
      ++higher;
    } else {
      oldest = std::min<std::int64_t>(oldest, std::stoll(task.id.substr(1)));
    }
  }
  std::optional<std::string> message;
  if (!load.notes.empty()) message = load.notes.back();
  return {load.tasks.size(), 10'000, message, higher == 100 && oldest == 1'700'002'100};
}

// What a source of 130 sessions an hour apart, named by their hour, kept to the newest 100.
Kept newest_100_of_130(const model::ConnectorOutput& output) {
  return {output.sessions.size(), 100, output.message, oldest_kept(output) == 30};
}

// 130 Grok sessions an hour apart, in shuffled folders, each summary last written when its session
// was last active, kept to the newest 100: the 30 oldest go, the oldest of them past where the read
// stops. (Grok keeps 10,000; ten thousand session folders take a minute to remove from a busy disk.)
Kept grok_sessions(const FixtureHome& home) {
  const platform::WallTime base{std::chrono::seconds(1'700'000'000)};
  for (int i = 0; i < 130; ++i) {
    const int hours = (i * 79) % 130;
    const platform::WallTime at = base + std::chrono::hours(hours);
    const auto summary = home.write(".grok/sessions/s" + std::to_string(hours) + "/summary.json",
                                    R"({"last_active_at":")" +
                                        platform::format_rfc3339(at, platform::UtcMark::LetterZ) + "\"}");
    fs::last_write_time(summary, std::chrono::file_clock::from_sys(at));
  }
  return newest_100_of_130(connectors::grok::load_newest(home.context(fixture_now()), 100));
}

// A Claude Code command line whose agent list is empty.
void write_claude_program(const FixtureHome& home) {
  home.write_script(".local/bin/claude", "if [ \"$1\" = agents ]; then echo '[]'; exit 0; fi\necho '2.1.0'\n");
}

// A Claude transcript of session `id` whose lines carry these times, last written at the last one.
void write_claude_transcript(const FixtureHome& home, const std::string& folder, const std::string& id,
                             const std::vector<platform::WallTime>& times) {
  std::string text;
  for (const auto at : times) {
    text += R"({"sessionId":")" + id + R"(","cwd":"/work/app","timestamp":")" +
            platform::format_rfc3339(at, platform::UtcMark::LetterZ) + "\"}\n";
  }
  const auto file = home.write(".claude/projects/" + folder + "/" + id + ".jsonl", text);
  fs::last_write_time(file, std::chrono::file_clock::from_sys(times.back()));
}

// 130 Claude transcripts an hour apart in shuffled files and folders, kept to the newest 100: the
// 30 oldest go. (Claude keeps 10,000, as Grok does, for the same reason.)
Kept claude_transcripts(const FixtureHome& home) {
  write_claude_program(home);
  const platform::WallTime base{std::chrono::seconds(1'700'000'000)};
  for (int i = 0; i < 130; ++i) {
    const int hours = (i * 79) % 130;
    write_claude_transcript(home, "p" + std::to_string(i % 3), "s" + std::to_string(hours),
                            {base + std::chrono::hours(hours)});
  }
  return newest_100_of_130(connectors::claude::load_newest(home.context(fixture_now()), 100));
}

// 10,300 Cursor composers in one headers value, each updated at a second of its own, shuffled: the
// headers are bounded in bytes, and tiny ones would otherwise be millions of sessions.
Kept cursor_composers(const FixtureHome& home) {
  std::string list;
  for (int i = 0; i < 10'300; ++i) {
    const std::string second = std::to_string(1'700'000'000 + (i * 7919) % 10'300);
    list += std::string(i == 0 ? "" : ",") + R"({"composerId":"c)" + second + R"(","lastUpdatedAt":)" + second + "}";
  }
  const fs::path database = home.make_dir(".config/Cursor/User/globalStorage") / "state.vscdb";
  run_sql(database, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                    "INSERT INTO ItemTable VALUES ('composer.composerHeaders', '{\"allComposers\":[" + list + "]}');");
  return newest_of_shuffled(connectors::cursor::load_from_installs(home.context(fixture_now()), {}));
}

// A payload's note shows its first few hundred characters, however many items the payload holds.
Kept hermes_event_payloads(const FixtureHome& home) {
  std::string items = "0";
  for (int i = 0; i < 1'000'000; ++i) items += ",0";
  const std::string sql = "INSERT INTO tasks (id, title, status, created_by, idempotency_key, created_at) VALUES "
                          "('t1', 'T', 'running', 'keldane', 'kdl-night-00000000000000000001', 1);"
                          "INSERT INTO task_events (task_id, kind, payload, created_at) VALUES "
                          "('t1', 'a', '{\"reason\":\"r\",\"x\":[" + items + "]}', 2), "
                          "('t1', 'b', '{\"reason\":[" + items + "]}', 3);";
  dispatch::testing::write_board(home, sql);
  const platform::ManualClock clock(fixture_now());
  const auto detail = dispatch::load_night_run_detail(dispatch::testing::board_database(home), "t1", clock);
  if (!detail || detail->events.size() != 2) return {};
  const auto& first = detail->events[0].note;
  const auto& second = detail->events[1].note;
  const bool shown = first == "reason: r" && second && second->starts_with("reason: [0,0,0");
  return {second ? second->size() : 0, 400, std::nullopt, shown};
}

struct CodexThread {
  test_support::ScopedEnv home_env;
  fs::path codex;

  CodexThread(const FixtureHome& home, const std::string& rollout_text)
      : home_env("HOME", home.path().c_str()), codex(home / ".codex") {
    const auto rollout = home.write(".codex/sessions/2026/12/15/rollout-th.jsonl", rollout_text);
    run_sql(codex / "state_5.sqlite",
            "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, archived INTEGER, "
            "updated_at INTEGER); INSERT INTO threads VALUES ('th', '" + rollout.string() +
                "', '/work/alpha', 'title', 0, " + std::to_string(kCodexNow) + ");");
  }
};

std::string codex_event(int second, std::string_view payload) {
  return R"({"timestamp":"2026-12-15T01:00:)" + std::string(second % 60 < 10 ? "0" : "") + std::to_string(second % 60) +
         R"(Z","type":"event_msg","payload":)" + std::string(payload) + "}\n";
}

std::string night_turn(int n, const std::string& key) {
  return codex_event(n, R"({"type":"task_started","turn_id":"turn-)" + std::to_string(n) + "\"}") +
         codex_event(n, R"({"type":"user_message","message":"Overnight goal\nGoal )" + std::to_string(n) +
                            R"(","client_id":")" + key + "\"}");
}

Kept codex_night_turns(const FixtureHome& home) {
  std::string rollout;
  for (int n = 0; n < 60; ++n) rollout += night_turn(n, kCodexKey);
  CodexThread thread(home, rollout);
  const auto records = codex_dispatch::ledger::load_records("th", kCodexKey);
  if (!records) return {};
  const auto history = codex_dispatch::ledger::load_history_in(thread.codex, kCodexNow);
  std::optional<std::string> warning;
  if (!history.warnings.empty()) warning = history.warnings.front();
  const bool newest = !records->empty() && records->front().turn_id == "turn-10" && records->back().turn_id == "turn-59";
  return {records->size(), 50, warning, newest};
}

Kept codex_turn_events(const FixtureHome& home) {
  std::string rollout = night_turn(0, kCodexKey);
  for (int n = 0; n < 80; ++n) {
    rollout += codex_event(n, R"({"type":"agent_message","message":"m)" + std::to_string(n) + "\"}");
  }
  // A line of a million small items still ends the turn: only what the scan reads of it is built.
  std::string items = "0";
  for (int i = 0; i < 1'000'000; ++i) items += ",0";
  rollout += codex_event(59, R"({"type":"task_complete","turn_id":"turn-0","x":[)" + items + "]}");
  CodexThread thread(home, rollout);
  const auto detail = codex_dispatch::ledger::load_detail("turn-0", "th");
  if (!detail) return {};
  std::optional<std::string> warning;
  if (!detail->warnings.empty()) warning = detail->warnings.back();
  const bool newest = detail->task_status == "completed" && detail->events.back().kind == "completed" &&
                      detail->events.front().note == "m31";
  return {detail->events.size(), 50, warning, newest};
}

// The key a worker looks for outlives the other night turns of its thread.
Kept codex_wanted_key(const FixtureHome& home) {
  std::string rollout = night_turn(0, kCodexKey);
  for (int n = 1; n < 80; ++n) rollout += night_turn(n, "kdl-codex-other" + std::to_string(n));
  CodexThread thread(home, rollout);
  const auto path = home / ".codex/sessions/2026/12/15/rollout-th.jsonl";
  const auto marker = codex_dispatch::ledger::find_marker(path, kCodexKey);
  const auto scan = codex_dispatch::ledger::scan_rollout(path, home / ".codex/sessions");
  if (!marker || !scan) return {};
  const bool found = *marker && (*marker)->turn_id == "turn-0";
  return {scan->markers.size(), 50, codex_dispatch::ledger::left_out_markers_note(scan->left_out), found};
}

TEST(KeptItems, ManySmallItemsAreBoundedAndTheLeftOutCounted) {
  const std::vector<Row> rows = {
      {"OpenClaw registry of tiny entries", openclaw_tiny_entries,
       "세션이 너무 많아 최근 세션만 남기고 오래된 OpenClaw 세션 500개를 제외했습니다."},
      {"OpenClaw entries larger than the kept size (bytes)", openclaw_large_entries, std::nullopt},
      {"Hermes sessions", hermes_sessions, "세션이 너무 많아 최근 세션만 남기고 오래된 Hermes 세션 300개를 제외했습니다."},
      {"Codex threads", codex_threads, "세션이 너무 많아 최근 세션만 남기고 오래된 Codex 세션 300개를 제외했습니다."},
      {"Hermes Kanban tasks", kanban_tasks,
       "Hermes Kanban: 작업이 너무 많아 모든 보드를 통틀어 우선순위가 높고 최근인 작업만 남기고 작업 300개를 제외했습니다."},
      {"Hermes Kanban tasks of four boards, more than the bound together", kanban_tasks_over_boards,
       "Hermes Kanban: 작업이 너무 많아 모든 보드를 통틀어 우선순위가 높고 최근인 작업만 남기고 작업 2000개를 제외했습니다."},
      {"Grok sessions", grok_sessions, "세션이 너무 많아 최근 세션만 남기고 오래된 Grok 세션 30개를 제외했습니다."},
      {"Claude transcripts", claude_transcripts,
       "세션이 너무 많아 최근 세션만 남기고 오래된 Claude 세션 30개를 제외했습니다."},
      {"Cursor composer headers", cursor_composers,
       "Cursor 내부 Composer 헤더 형식은 실험적으로 지원됩니다. "
       "세션이 너무 많아 최근 세션만 남기고 오래된 Cursor 세션 300개를 제외했습니다."},
      {"Hermes event payloads of a million items (note bytes)", hermes_event_payloads, std::nullopt},
      {"Codex rollout night turns", codex_night_turns,
       "Codex thread th: 야간 turn이 많아 최근 50개만 남기고 오래된 turn 10개를 제외했습니다."},
      {"Codex rollout events of one turn", codex_turn_events,
       "이벤트가 많아 최근 50개만 남기고 오래된 이벤트 32개를 제외했습니다."},
      {"Codex rollout turns beside the wanted key", codex_wanted_key,
       "야간 turn이 많아 최근 50개만 남기고 오래된 turn 30개를 제외했습니다."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureHome home;
    const Kept kept = row.read(home);
    EXPECT_GT(kept.kept, 0u);
    EXPECT_LE(kept.kept, kept.bound);
    EXPECT_TRUE(kept.newest);
    if (row.message) {
      EXPECT_EQ(kept.message, row.message);
    }
  }
}

// The size-bound row's message counts what it left out, whatever the entry sizes make that.
TEST(KeptItems, LargeOpenClawEntriesAreCountedWhenLeftOut) {
  FixtureHome home;
  const Kept kept = openclaw_large_entries(home);
  const auto output = connectors::openclaw::load(home.context(fixture_now()));
  ASSERT_LT(output.sessions.size(), 400u);
  EXPECT_EQ(output.message, "세션이 너무 많아 최근 세션만 남기고 오래된 OpenClaw 세션 " +
                                std::to_string(400 - output.sessions.size()) + "개를 제외했습니다.");
  EXPECT_TRUE(kept.newest);
}

// What the night control needs of the Claude sessions outlives the bound: the sessions of the last
// day, where the plan looks for work, and a night run's fork, which copies its parent's old lines
// but is as new as its own last line, marked as its parent's child.
TEST(KeptItems, TheLastDaysClaudeSessionsAndANightForkOutliveTheBound) {
  FixtureHome home;
  write_claude_program(home);
  const platform::WallTime now{std::chrono::seconds(1'700'000'000)};
  using std::chrono::hours;
  for (int i = 0; i < 150; ++i) {
    write_claude_transcript(home, "old", "old" + std::to_string(i), {now - hours(48 + i * 5)});
  }
  const std::vector<platform::WallTime> parent = {now - hours(24 * 40), now - hours(3)};
  write_claude_transcript(home, "app", "user", parent);
  write_claude_transcript(home, "app", "fork", {parent[0], parent[1], now - hours(1)});
  for (int i = 0; i < 20; ++i) write_claude_transcript(home, "app", "day" + std::to_string(i), {now - hours(i + 1)});

  auto context = home.context(now);
  context.night_forks = {{"claude:fork", "user"}};
  SourceReaders readers;
  readers.claude = [](const connectors::SourceContext& c) { return connectors::claude::load_newest(c, 100); };
  const auto snapshot = build_snapshot(context, readers);
  ASSERT_TRUE(snapshot) << snapshot.error();
  std::map<std::string, model::Session> by_id;
  for (const auto& session : snapshot->sessions) by_id[session.id] = session;
  const auto claude = std::ranges::count(snapshot->sessions, model::Provider::claude, &model::Session::provider);
  EXPECT_EQ(claude, 100);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(by_id.contains("claude:day" + std::to_string(i))) << i;
  ASSERT_TRUE(by_id.contains("claude:fork"));
  ASSERT_TRUE(by_id.contains("claude:user"));
  EXPECT_EQ(by_id["claude:fork"].native_kind, model::NativeKind::background);
  EXPECT_EQ(by_id["claude:fork"].parent_native_id, "user");
  EXPECT_EQ(by_id["claude:user"].child_count, 1u);
}

}  // namespace
}  // namespace keldane
