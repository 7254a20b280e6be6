// Peak memory and time of the commands that read outside stores and programs, run through
// keldane-invoke as the window runs them, on homes that each hold one store value or one program
// shaped to cost far more than its bytes: millions of small items in one transcript line, one Cursor
// header, one Grok summary, one OpenClaw registry or its entries, one Hermes event payload or a
// Codex rollout's lines; a Codex app-server that prints without end or many notifications before
// its reply; an OpenClaw usage report of deeply opened objects; a Codex thread index or a Kanban
// board of a million rows, fifty boards, a hundred thousand Grok sessions or Claude transcripts, a
// million Cursor headers. Memory must follow what is kept,
// not the shape, and time must follow the input's length.
//
//   keldane_shaped_values_bench [--invoke PATH] [--only NAME] [--root DIR] [--limit SECONDS]
//
// --invoke measures another build's keldane-invoke on the same homes (the one before a change, say).
// --only runs the homes whose names contain NAME ("baseline" is always run too). --root keeps the
// homes in DIR. --limit stops a command after that many seconds (600 unless given). Every command
// runs under a 4 GiB address-space limit, so a reader that grows without end fails instead of
// taking the machine. Not a test: ctest never runs it.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "heavy_home/child_run.hpp"
#include "model/board.hpp"
#include "model/json/json.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"

namespace keldane::shaped_values {
namespace {

namespace fs = std::filesystem;
using heavy_home::ChildRun;

constexpr double kGoalMib = 200.0;
constexpr rlim_t kAddressSpaceLimit = rlim_t{4} << 30;
// The longest transcript line the excerpt reader reads.
constexpr std::size_t kLineCap = 16u << 20;
constexpr std::string_view kProject = "shaped-project";

struct Command {
  std::string name;
  std::string args;
};

const std::vector<Command> kSourceCommands = {
    {"load_snapshot", "{}"},
    {"load_workspace_overview", "{}"},
    {"generate_overnight_plan", R"({"sleepHours":8})"},
};

// One home: what it holds beside an ordinary Claude session and an ordinary Cursor header, and the
// commands that read it.
struct Home {
  std::string name;
  std::string holds;
  std::function<void(const fs::path& home, const fs::path& project)> write_heavy;
  std::vector<Command> commands = kSourceCommands;
};

std::string iso_minutes_ago(int minutes) {
  return platform::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now() - std::chrono::minutes(minutes)),
                                  platform::UtcMark::LetterZ);
}

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// `head` + "0,0,...,0" + `tail`, exactly `bytes` long (give or take one).
std::string zeros_between(std::string_view head, std::string_view tail, std::size_t bytes) {
  std::string text(head);
  text.reserve(bytes + 2);
  text += '0';
  while (text.size() + 2 + tail.size() <= bytes) text += ",0";
  text += tail;
  return text;
}

std::string dashed(const fs::path& folder) {
  std::string text = folder.string();
  for (char& c : text) {
    if (c == '/' || c == '.') c = '-';
  }
  return text;
}

fs::path claude_transcript(const fs::path& home, const fs::path& project) {
  return home / ".claude/projects" / dashed(project) / "5e1b7a52-7f3c-4d7e-9d5a-2c9f0b6a1e11.jsonl";
}

std::string claude_line(std::string_view type, const fs::path& project, std::string_view content) {
  return R"({"type":")" + std::string(type) + R"(","cwd":")" + project.string() +
         R"(","sessionId":"5e1b7a52-7f3c-4d7e-9d5a-2c9f0b6a1e11","timestamp":")" + iso_minutes_ago(5) +
         R"(","message":{"role":")" + std::string(type) + R"(","content":)" + std::string(content) + "}}\n";
}

// A Claude session of the last hour, with `middle` (whole lines) between its question and answer.
void write_claude(const fs::path& home, const fs::path& project, std::string_view middle) {
  std::string text = claude_line("user", project, R"("first question here")");
  text += middle;
  text += claude_line("assistant", project, R"([{"type":"text","text":"final answer here"}])");
  write_file(claude_transcript(home, project), text);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void write_cursor(const fs::path& home, std::string_view headers) {
  const fs::path file = home / ".config/Cursor/User/globalStorage/state.vscdb";
  fs::create_directories(file.parent_path());
  fs::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES ('composer.composerHeaders', ?1)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, headers.data(), static_cast<int>(headers.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

std::string ordinary_header() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return R"({"composerId":"ordinary","name":"Ordinary composer","lastUpdatedAt":)" + std::to_string(now) + "}";
}

void write_ordinary(const fs::path& home, const fs::path& project) {
  write_claude(home, project, "");
  write_cursor(home, R"({"allComposers":[)" + ordinary_header() + "]}");
}

// {"k0":{},"k1":{},...}: an OpenClaw registry of tiny entries, `bytes` long.
std::string tiny_entries(std::size_t bytes) {
  std::string text = "{";
  text.reserve(bytes + 32);
  for (std::size_t i = 0; text.size() + 24 < bytes; ++i) {
    if (i != 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":{}";
  }
  text += "}";
  return text;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

sqlite3* open_db(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
  return db;
}

void bind_and_step(sqlite3* db, const char* sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].data(), static_cast<int>(texts[i].size()),
                      SQLITE_TRANSIENT);
  }
  if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
  sqlite3_finalize(statement);
}

constexpr std::string_view kHermesTask = "t_shaped";

// The dedicated Hermes board with one night task of this application, and one event whose payload
// is 16 MiB of small items.
void write_hermes_board(const fs::path& home, const fs::path& project) {
  sqlite3* db = open_db(home / ".hermes/kanban/boards/keldane-night/kanban.db");
  exec(db, R"(
    CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT, status TEXT, priority INTEGER, created_by TEXT,
      assignee TEXT, workspace_kind TEXT, workspace_path TEXT, idempotency_key TEXT, body TEXT, result TEXT,
      max_runtime_seconds INTEGER, goal_mode INTEGER NOT NULL DEFAULT 0, goal_max_turns INTEGER,
      max_retries INTEGER, current_run_id INTEGER, worker_pid INTEGER, created_at INTEGER, started_at INTEGER,
      completed_at INTEGER, session_id TEXT);
    CREATE TABLE task_runs (id INTEGER PRIMARY KEY, task_id TEXT, status TEXT, profile TEXT, outcome TEXT,
      summary TEXT, error TEXT, started_at INTEGER, ended_at INTEGER, worker_pid INTEGER);
    CREATE TABLE task_events (id INTEGER PRIMARY KEY, task_id TEXT, kind TEXT, run_id INTEGER,
      created_at INTEGER, payload TEXT);)");
  const std::string now = std::to_string(unix_now());
  bind_and_step(db,
                "INSERT INTO tasks (id, title, status, created_by, workspace_kind, workspace_path, idempotency_key, "
                "body, goal_mode, created_at) VALUES (?1, 'shaped', 'running', 'keldane', 'dir', ?2, "
                "'kdl-night-shaped', 'Overnight goal', 0, ?3)",
                {std::string(kHermesTask), project.string(), now});
  bind_and_step(db, "INSERT INTO task_events (task_id, kind, created_at, payload) VALUES (?1, 'note', ?2, ?3)",
                {std::string(kHermesTask), now, zeros_between("[", "]", 16u << 20)});
  sqlite3_close(db);
}

constexpr std::string_view kCodexThread = "019b0000-0000-7000-8000-000000000001";

// A Codex thread changed now whose rollout holds a night turn of this application and, after it,
// eight lines of 2 MiB of small items.
void write_codex_rollout(const fs::path& home, const fs::path& project) {
  const fs::path rollout = home / ".codex/sessions/2026/12/15/rollout-shaped.jsonl";
  const std::string ts = iso_minutes_ago(5);
  std::string text = R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"task_started","turn_id":"turn-1"}})" "\n";
  text += R"({"timestamp":")" + ts +
          R"(","type":"event_msg","payload":{"type":"user_message","message":"Overnight goal\nShaped","client_id":"kdl-codex-0123456789abcdef01234567"}})" "\n";
  for (int i = 0; i < 8; ++i) {
    text += zeros_between(R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"agent_message","turn_id":"turn-1","message":"m","x":[)",
                          "]}}\n", (2u << 20) - 1);
  }
  write_file(rollout, text);
  sqlite3* db = open_db(home / ".codex/state_5.sqlite");
  exec(db, "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, title TEXT, updated_at INTEGER)");
  bind_and_step(db, "INSERT INTO threads VALUES (?1, ?2, ?3, 'shaped', ?4)",
                {std::string(kCodexThread), rollout.string(), project.string(), std::to_string(unix_now())});
  sqlite3_close(db);
}

// A program in ~/.local/bin, where the usage readers look first. It answers "--version" at once.
void write_program(const fs::path& home, std::string_view name, std::string_view body) {
  const fs::path file = home / ".local/bin" / std::string(name);
  write_file(file, "#!/usr/bin/python3\nimport sys, time\nif sys.argv[1:] == ['--version']:\n    print('1.0')\n"
                   "    sys.exit(0)\n" + std::string(body));
  fs::permissions(file, fs::perms::owner_all);
}

constexpr std::string_view kRateLimitsReply =
    R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300}}}})";

const std::vector<Command> kUsageCommand = {{"prewarm_overnight_evidence", "{}"}};

const std::vector<Command> kStoreCommands = {{"load_snapshot", "{}"}, {"load_workspace_overview", "{}"}};
constexpr int kManyRows = 1'000'000;

// A Codex thread index of a million threads, each with a title and a working folder.
void write_codex_threads(const fs::path& home, const fs::path& project) {
  sqlite3* db = open_db(home / ".codex/state_5.sqlite");
  exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, "
           "updated_at INTEGER, source TEXT, cwd TEXT, title TEXT, git_branch TEXT, model TEXT, cli_version TEXT);");
  const std::string now = std::to_string(unix_now());
  bind_and_step(db,
                ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kManyRows) +
                 ") INSERT INTO threads SELECT printf('019b0000-0000-7000-8000-%012d', i), ?1 - i, ?1 - i, 'cli', ?2, "
                 "'A thread about the work number ' || i, 'main', 'gpt-5', '0.100.0' FROM n")
                    .c_str(),
                {now, project.string()});
  sqlite3_close(db);
}

// A Hermes Kanban board at `database` of `rows` open tasks, task i created `i * spacing + offset`
// seconds before `now`.
void write_kanban_board(const fs::path& database, const fs::path& project, const std::string& now, int rows,
                        int spacing, int offset) {
  sqlite3* db = open_db(database);
  exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT, body TEXT, status TEXT, "
           "priority INTEGER, assignee TEXT, workspace_path TEXT, model_override TEXT, session_id TEXT, "
           "block_kind TEXT, created_at INTEGER, started_at INTEGER, completed_at INTEGER);");
  bind_and_step(db,
                ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO tasks SELECT 't_' || i, 'Task number ' || i, 'Do the work of task ' || i, "
                 "CASE i % 3 WHEN 0 THEN 'todo' WHEN 1 THEN 'ready' ELSE 'blocked' END, i % 5, 'default', ?2, NULL, "
                 "NULL, NULL, ?1 - i * " + std::to_string(spacing) + " - " + std::to_string(offset) + ", NULL, NULL "
                 "FROM n")
                    .c_str(),
                {now, project.string()});
  sqlite3_close(db);
}

// The default Hermes Kanban board with a million open tasks.
void write_kanban_tasks(const fs::path& home, const fs::path& project) {
  write_kanban_board(home / ".hermes/kanban.db", project, std::to_string(unix_now()), kManyRows, 1, 0);
}

constexpr int kBoards = 50;
constexpr int kTasksPerBoard = 10'000;

// Fifty named Kanban boards of 10,000 open tasks each, their creation times interleaved, so that
// the newest of every priority lie on every board.
void write_kanban_boards(const fs::path& home, const fs::path& project) {
  const std::string now = std::to_string(unix_now());
  for (int b = 0; b < kBoards; ++b) {
    char name[16];
    std::snprintf(name, sizeof name, "b%02d", b);
    write_kanban_board(home / ".hermes/kanban/boards" / name / "kanban.db", project, now, kTasksPerBoard, kBoards, b);
  }
}

constexpr int kGrokSessions = 100'000;

// 100,000 Grok session folders, one every five minutes back from now, each with a summary last
// written when its session was last active and an update log beside it, as the agent leaves them.
void write_grok_sessions(const fs::path& home, const fs::path& project) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < kGrokSessions; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "0198a%03x-%04x-7000-8000-%012d", i % 4096, i % 65536, i);
    const fs::path folder = home / ".grok/sessions" / dashed(project) / id;
    const auto at = now - std::chrono::minutes(5 * i);
    const std::string stamp = platform::format_rfc3339(at, platform::UtcMark::LetterZ);
    write_file(folder / "summary.json",
               R"({"generated_title":"Grok session number )" + std::to_string(i) +
                   R"(","agent_name":"grok","created_at":")" + stamp + R"(","updated_at":")" + stamp +
                   R"(","last_active_at":")" + stamp + R"(","current_model_id":"grok-code-fast-1","info":{"cwd":")" +
                   project.string() + R"(","branch":"main","worktree":null}})");
    write_file(folder / "updates.jsonl", R"({"type":"update"})" "\n");
    fs::last_write_time(folder / "summary.json", std::chrono::file_clock::from_sys(at));
    fs::last_write_time(folder / "updates.jsonl", std::chrono::file_clock::from_sys(at));
  }
}

constexpr int kClaudeTranscripts = 100'000;

// 100,000 Claude transcripts, one every five minutes back from now, a hundred project folders of
// them, each with a question, an answer and a title, last written at its answer, as Claude Code
// leaves them.
void write_claude_transcripts(const fs::path& home, const fs::path& project) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < kClaudeTranscripts; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0198b%03x-%04x-4000-8000-%012d", i % 4096, i % 65536, i);
    const auto at = now - std::chrono::minutes(5 * i) - std::chrono::minutes(10);
    const auto line = [&](std::string_view type, std::chrono::system_clock::time_point when, std::string_view body) {
      return R"({"parentUuid":null,"isSidechain":false,"type":")" + std::string(type) + R"(","cwd":")" +
             project.string() + R"(","sessionId":")" + id + R"(","version":"2.1.346","gitBranch":"main","timestamp":")" +
             platform::format_rfc3339(when, platform::UtcMark::LetterZ) + R"(","message":)" + std::string(body) + "}\n";
    };
    const fs::path file = home / ".claude/projects" / (dashed(project) + "-" + std::to_string(i % 100)) /
                          (std::string(id) + ".jsonl");
    write_file(file, line("user", at - std::chrono::minutes(1),
                          R"({"role":"user","content":"Question number )" + std::to_string(i) + R"("})") +
                         line("assistant", at, R"({"role":"assistant","content":[{"type":"text","text":"Answer"}]})") +
                         R"({"type":"ai-title","sessionId":")" + id + R"(","aiTitle":"Claude session number )" +
                         std::to_string(i) + "\"}\n");
    fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
  }
}

constexpr int kCursorComposers = 1'000'000;

// A Cursor composer list of 1,000,000 tiny headers, one updated every minute back from now: about
// 50 MiB, under the headers' size cap.
void write_cursor_composers(const fs::path& home, const fs::path&) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = R"({"allComposers":[)" + ordinary_header();
  text.reserve(std::size_t{52} * kCursorComposers);
  for (int i = 1; i <= kCursorComposers; ++i) {
    char header[80];
    std::snprintf(header, sizeof header, R"(,{"composerId":"c%07d","lastUpdatedAt":%lld})", i,
                  static_cast<long long>(now - std::int64_t{60'000} * i));
    text += header;
  }
  write_cursor(home, text + "]}");
}

std::vector<Home> homes() {
  const std::size_t line = kLineCap - 64;
  return {
      {"baseline", "nothing heavy", [](const fs::path&, const fs::path&) {}},
      {"claude-16mib-line", "a Claude line of 16 MiB: content of 8 million small items",
       [line](const fs::path& home, const fs::path& project) {
         write_claude(home, project,
                      zeros_between(R"({"type":"user","message":{"role":"user","content":[)", "]}}\n", line + 1));
       }},
      {"claude-4mib-line", "a Claude line of 4 MiB: content of 2 million small items",
       [](const fs::path& home, const fs::path& project) {
         write_claude(home, project,
                      zeros_between(R"({"type":"user","message":{"role":"user","content":[)", "]}}\n", 4u << 20));
       }},
      {"cursor-header-array", "a Cursor header holding a 16 MiB array",
       [](const fs::path& home, const fs::path&) {
         write_cursor(home, zeros_between(R"({"allComposers":[)" + ordinary_header() +
                                              R"(,{"composerId":"large","x":[)",
                                          "]}]}", 16u << 20));
       }},
      {"cursor-array-element", "a 16 MiB array as an element of the Cursor composer list",
       [](const fs::path& home, const fs::path&) {
         write_cursor(home, zeros_between(R"({"allComposers":[)" + ordinary_header() + ",[", "]]}", 16u << 20));
       }},
      {"cursor-list-form", "the Cursor list form with 8 million small elements",
       [](const fs::path& home, const fs::path&) {
         write_cursor(home, zeros_between("[[" + ordinary_header() + ",", "]]", 16u << 20));
       }},
      {"grok-summary", "a Grok summary.json of 16 MiB: a member of 8 million small items",
       [](const fs::path& home, const fs::path&) {
         write_file(home / ".grok/sessions/large/summary.json",
                    zeros_between(R"({"generated_title":"large","other":[)", "]}", (16u << 20) - 1));
       }},
      {"openclaw-entry", "an OpenClaw registry entry with a 16 MiB snapshot of small items",
       [](const fs::path& home, const fs::path&) {
         write_file(home / ".openclaw/agents/main/sessions/sessions.json",
                    zeros_between(R"({"main":{"sessionId":"large","skillsSnapshot":[)", "]}}", 16u << 20));
       }},
      {"openclaw-tiny-16mib", "an OpenClaw registry of 16 MiB of tiny entries ({\"k0\":{},...})",
       [](const fs::path& home, const fs::path&) {
         write_file(home / ".openclaw/agents/main/sessions/sessions.json", tiny_entries(16u << 20));
       }},
      {"openclaw-tiny-cap", "an OpenClaw registry of tiny entries at the 128 MiB registry cap",
       [](const fs::path& home, const fs::path&) {
         write_file(home / ".openclaw/agents/main/sessions/sessions.json", tiny_entries(128u << 20));
       }},
      {"hermes-event-payload", "a Hermes night task event whose payload is 16 MiB of small items",
       write_hermes_board,
       {{"load_night_run_detail", R"({"surface":"hermes","taskId":")" + std::string(kHermesTask) + R"("})"}}},
      {"codex-rollout-lines", "a Codex night turn followed by 8 rollout lines of 2 MiB of small items",
       write_codex_rollout, {{"load_night_run_history", "{}"}}},
      {"codex-usage-endless", "a Codex app-server that prints notification lines without end",
       [](const fs::path& home, const fs::path&) {
         write_program(home, "codex",
                       "line = b'{\"method\":\"thread/started\",\"params\":{\"x\":[0,0,0,0,0,0,0,0]}}\\n' * 64\n"
                       "while True:\n    sys.stdout.buffer.write(line)\n");
       },
       kUsageCommand},
      {"codex-usage-4000-notes", "a Codex app-server that prints 4,000 notification lines before its reply",
       [](const fs::path& home, const fs::path&) {
         write_program(home, "codex",
                       "sys.stdin.readline(); sys.stdin.readline(); sys.stdin.readline()\n"
                       "note = '{\"method\":\"n\",\"params\":{\"items\":[' + ','.join(['{\"a\":1}'] * 20) + ']}}\\n'\n"
                       "sys.stdout.write(note * 4000)\n"
                       "sys.stdout.write('" + std::string(kRateLimitsReply) + "\\n')\nsys.stdout.flush()\ntime.sleep(60)\n");
       },
       kUsageCommand},
      {"codex-million-threads", "a Codex thread index of 1,000,000 threads", write_codex_threads, kStoreCommands},
      {"kanban-million-tasks", "a Hermes Kanban board of 1,000,000 open tasks", write_kanban_tasks, kStoreCommands},
      {"kanban-fifty-boards", "50 Hermes Kanban boards of 10,000 open tasks each", write_kanban_boards,
       kStoreCommands},
      {"grok-100k-sessions", "100,000 Grok session folders", write_grok_sessions, kStoreCommands},
      {"claude-100k-transcripts", "100,000 Claude transcripts in 100 project folders", write_claude_transcripts},
      {"cursor-million-headers", "a Cursor composer list of 1,000,000 tiny headers", write_cursor_composers,
       kStoreCommands},
      {"openclaw-usage-open-objects", "an OpenClaw usage report of 4 MiB of {\"a\": repeated",
       [](const fs::path& home, const fs::path&) {
         write_program(home, "openclaw", "sys.stdout.write('{\"a\":' * (4 * 1024 * 1024 // 5))\n");
       },
       {{"generate_overnight_plan", R"({"sleepHours":8})"}}},
  };
}

std::vector<std::string> environment(const fs::path& home) {
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_STATE_HOME=" + (home / ".local/state").string(),
          "PATH=/usr/local/bin:/usr/bin:/bin",
          "LANG=C.UTF-8"};
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the answers hold, so that a low peak is not bought by reading nothing.
int print_source_answers(const fs::path& out) {
  auto snapshot = json::read_text<model::Snapshot>(read_text(out / "load_snapshot.out"));
  auto overview = json::read_text<model::WorkspaceOverview>(read_text(out / "load_workspace_overview.out"));
  if (!snapshot || !overview) {
    std::printf("      unreadable answer\n");
    return 1;
  }
  std::string sessions;
  for (const auto& provider : snapshot->providers) {
    if (provider.session_count == 0 && !provider.message) continue;
    sessions += " " + std::string(model::tag(provider.provider)) + "=" + std::to_string(provider.session_count);
    if (provider.message) sessions += " (" + *provider.message + ")";
  }
  std::string excerpts;
  for (const auto& project : overview->context_index.projects) {
    for (const auto& excerpt : project.excerpts) excerpts += " \"" + excerpt.text + "\"";
  }
  std::string warnings;
  for (const auto& warning : overview->control_board.warnings) warnings += " (" + warning + ")";
  std::printf("      sessions:%s; board items: %zu%s; excerpts:%s; answers: %zu and %zu bytes\n", sessions.c_str(),
              overview->control_board.items.size(), warnings.c_str(), excerpts.c_str(),
              static_cast<std::size_t>(fs::file_size(out / "load_snapshot.out")),
              static_cast<std::size_t>(fs::file_size(out / "load_workspace_overview.out")));
  return 0;
}

// The first few hundred bytes of another command's answer, or of its error.
void print_other_answer(const fs::path& out, const Command& command) {
  std::string text = read_text(out / (command.name + ".out"));
  if (text.empty()) text = "error: " + read_text(out / (command.name + ".err"));
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  std::printf("      %s: %s\n", command.name.c_str(), text.c_str());
}

struct Options {
  std::string invoke = KELDANE_INVOKE_PATH;
  std::optional<std::string> only;
  std::optional<fs::path> root;
  int limit_seconds = 600;
};

int run(const Options& options) {
  fs::path root;
  if (options.root) {
    root = *options.root;
    fs::create_directories(root);
  } else {
    std::string pattern = (fs::temp_directory_path() / "keldane-shaped-values-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    root = pattern;
  }
  std::printf("keldane-invoke: %s\nhomes in: %s\n", options.invoke.c_str(), root.c_str());
  std::printf("peak RSS = the child's max RSS from wait4 (MiB), and its wall time (s); goal: every command under "
              "%.0f MiB\n\n",
              kGoalMib);
  std::printf("%-28s %-26s %22s\n", "home", "command", "peak MiB / seconds");
  bool all_met = true;
  for (const Home& home_case : homes()) {
    if (options.only && home_case.name.find(*options.only) == std::string::npos && home_case.name != "baseline") {
      continue;
    }
    const fs::path home = root / home_case.name / "home";
    const fs::path project = root / home_case.name / std::string(kProject);
    const fs::path out = root / home_case.name / "out";
    fs::remove_all(root / home_case.name);
    fs::create_directories(project);
    fs::create_directories(out);
    // Written in a child, so that this process stays small: the kernel counts its peak for every
    // child it starts.
    const bool written = heavy_home::in_forked_child([&] {
      write_ordinary(home, project);
      home_case.write_heavy(home, project);
      return 0;
    });
    if (!written) {
      std::fprintf(stderr, "writing %s failed\n", home_case.name.c_str());
      return 1;
    }
    std::printf("%s: %s\n", home_case.name.c_str(), home_case.holds.c_str());
    for (const Command& command : home_case.commands) {
      const ChildRun child =
          heavy_home::run_child({options.invoke, command.name, command.args}, environment(home),
                                out / (command.name + ".out"), out / (command.name + ".err"), options.limit_seconds);
      const double mib = double(child.max_rss_kib) / 1024.0;
      const bool met = child.exit_code == 0 && mib < kGoalMib;
      all_met = all_met && met;
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.1f / %.1f%s", mib, child.wall_ms / 1000.0,
                    child.exit_code != 0 ? " FAILED" : met ? "" : " OVER");
      std::printf("%-28s %-26s %22s\n", "", command.name.c_str(), cell);
      std::fflush(stdout);
    }
    if (home_case.commands.size() >= 2 && home_case.commands[0].name == "load_snapshot" &&
        home_case.commands[1].name == "load_workspace_overview") {
      heavy_home::in_forked_child([&] { return print_source_answers(out); });
    } else {
      for (const Command& command : home_case.commands) print_other_answer(out, command);
    }
  }
  std::printf("\n%s\n", all_met ? "goal met on every home" : "goal MISSED on some home");
  if (!options.root) fs::remove_all(root);
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: keldane_shaped_values_bench [--invoke PATH] [--only NAME] [--root DIR] [--limit SECONDS]\n");
  std::exit(2);
}

}  // namespace
}  // namespace keldane::shaped_values

int main(int argc, char** argv) {
  using namespace keldane::shaped_values;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (flag == "--invoke") {
      options.invoke = value();
    } else if (flag == "--only") {
      options.only = value();
    } else if (flag == "--root") {
      options.root = fs::absolute(value());
    } else if (flag == "--limit") {
      options.limit_seconds = std::stoi(value());
    } else {
      usage();
    }
  }
  // Inherited by every command run: a reader that grows without end is stopped, not the machine.
  const rlimit address_space{kAddressSpaceLimit, kAddressSpaceLimit};
  setrlimit(RLIMIT_AS, &address_space);
  return run(options);
}
