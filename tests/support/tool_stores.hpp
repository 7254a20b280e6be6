#pragma once

// Header-only: the tools' SQLite stores as their sources read them, for tests of whole reads.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/codex.hpp"
#include "connectors/connectors.hpp"
#include "connectors/cursor.hpp"
#include "connectors/hermes.hpp"
#include "connectors/store_access.hpp"
#include "support/fixture_home.hpp"
#include "support/scoped_env.hpp"

namespace keldane::test_support {

// A fixture home with the application's data folder and the temporary folder inside it: a read
// that wrote anything anywhere shows in the home's tree.
struct ToolHome {
  FixtureHome home;
  std::filesystem::path data = home / "data";
  std::filesystem::path temporary = home.make_dir("tmp");
  ScopedEnv data_home{"XDG_DATA_HOME", data.c_str()};
  ScopedEnv temporary_home{"TMPDIR", temporary.c_str()};

  std::filesystem::path tool(std::string_view folder) const { return home.make_dir(folder); }
};

// A tool's store as a source reads it: where it lies, its tables with five seed rows (numbered 0
// to 4), the SQL that makes its rows number `total` (adding the last seven), the SQL that rewrites
// ten older rows, and the source that reads it.
struct ToolStore {
  std::string_view name;
  std::string_view path;
  std::string schema;
  std::function<std::string(int total)> grow;
  std::string rewrite;
  std::function<model::ConnectorOutput(const connectors::SourceContext&)> load;
  // The native id of row `number`, and the parent the source gives it.
  std::function<std::string(int number)> id;
  std::function<std::optional<std::string>(int number)> parent = [](int) { return std::nullopt; };
  // Rewrites every row in place: values of the size the last one wrote.
  std::string rewrite_all;
  // One statement whose rows are the native ids of the store's rows.
  std::string ids;
  // What else the source needs, laid before the store, and which of its sessions stand for the
  // store's rows (empty: all).
  std::function<void(const std::filesystem::path& home)> lay_beside = {};
  std::function<bool(const model::Session&)> stands_for_a_row = {};
};

// Rows first to total - 1 as a recursive list n(i).
inline std::string numbers(int first, int total) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(total - 1) + ") ";
}

inline const std::vector<ToolStore>& tool_stores() {
  static const std::vector<ToolStore> stores = {
      {"Codex", ".codex/state_5.sqlite",
       "CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT, cwd TEXT,"
       " title TEXT);"
       "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT NOT NULL, child_thread_id TEXT NOT NULL);",
       [](int total) {
         // Every thread past the first is spawned by thread 0: its parent comes from the edges alone.
         return numbers(std::max(0, total - 7), total) +
                "INSERT INTO threads SELECT 't' || i, 1700000000 + i, 1700000000 + i, 'cli', '/work', 'thread' FROM n;" +
                numbers(std::max(1, total - 7), total) +
                "INSERT INTO thread_spawn_edges SELECT 't0', 't' || i FROM n;";
       },
       "UPDATE threads SET title = hex(randomblob(40)) WHERE rowid IN (SELECT rowid FROM threads ORDER BY random() "
       "LIMIT 10);",
       [](const connectors::SourceContext& context) { return connectors::codex::load(context); },
       [](int number) { return "t" + std::to_string(number); },
       [](int number) { return number > 0 ? std::optional<std::string>("t0") : std::nullopt; },
       "UPDATE threads SET title = hex(randomblob(40));", "SELECT id FROM threads"},
      {"Hermes", ".hermes/state.db",
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT NOT NULL, model TEXT, parent_session_id TEXT,"
       " started_at REAL NOT NULL, ended_at REAL, end_reason TEXT, message_count INTEGER DEFAULT 0,"
       " input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0, title TEXT, display_name TEXT, cwd TEXT,"
       " git_branch TEXT, git_repo_root TEXT, archived INTEGER DEFAULT 0);"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, role TEXT NOT NULL,"
       " content TEXT, timestamp REAL NOT NULL, active INTEGER DEFAULT 1);",
       [](int total) {
         // Every session past the seeds is a child of seed 0: its child count moves with the rows.
         return numbers(std::max(0, total - 7), total) +
                "INSERT INTO sessions (id, source, started_at, parent_session_id) SELECT 's' || i, 'cli', "
                "1700000000 + i, CASE WHEN i >= 5 THEN 's0' END FROM n;";
       },
       "UPDATE sessions SET title = hex(randomblob(40)) WHERE rowid IN (SELECT rowid FROM sessions ORDER BY random() "
       "LIMIT 10);",
       [](const connectors::SourceContext& context) { return connectors::hermes::load(context); },
       [](int number) { return "s" + std::to_string(number); },
       [](int number) { return number >= 5 ? std::optional<std::string>("s0") : std::nullopt; },
       "UPDATE sessions SET title = hex(randomblob(40));", "SELECT id FROM sessions"},
      {"Cursor", ".config/Cursor/User/globalStorage/state.vscdb",
       "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
       "INSERT INTO ItemTable SELECT 'pad' || i, randomblob(3000) FROM n;",
       [](int total) {
         return "INSERT INTO ItemTable VALUES ('composer.composerHeaders', (" + numbers(0, total) +
                "SELECT json_object('allComposers', json_group_array(json_object('composerId', 'c' || i))) FROM n));";
       },
       "UPDATE ItemTable SET value = randomblob(3000) WHERE key LIKE 'pad%';",
       [](const connectors::SourceContext& context) {
         return connectors::cursor::load_from_installs(context, std::span<const std::filesystem::path>{});
       },
       [](int number) { return "c" + std::to_string(number); },
       [](int) { return std::nullopt; },
       "UPDATE ItemTable SET value = randomblob(3000) WHERE key LIKE 'pad%';",
       "SELECT json_extract(composer.value, '$.composerId') FROM ItemTable, json_each(ItemTable.value, "
       "'$.allComposers') AS composer WHERE ItemTable.key = 'composer.composerHeaders'"},
  };
  return stores;
}

// Codex's log store, from which the Codex source reads which threads run: its rows are log lines of
// threads 0, 1, ..., and the threads they name are the sessions the source shows as running.
inline const ToolStore& codex_log_store() {
  static const ToolStore store = {
      "Codex log store", ".codex/logs_2.sqlite",
      "CREATE TABLE logs (id INTEGER PRIMARY KEY, ts INTEGER, thread_id TEXT, body TEXT);",
      [](int total) {
        return numbers(std::max(0, total - 7), total) +
               "INSERT INTO logs (ts, thread_id, body) SELECT 1699999990, 't' || i, 'line' FROM n;";
      },
      "UPDATE logs SET body = hex(randomblob(40)) WHERE rowid IN (SELECT rowid FROM logs ORDER BY random() LIMIT 10);",
      [](const connectors::SourceContext& context) { return connectors::codex::load(context); },
      [](int number) { return "t" + std::to_string(number); },
      [](int) { return std::nullopt; },
      "UPDATE logs SET body = hex(randomblob(40));",
      "SELECT DISTINCT thread_id FROM logs",
      [](const std::filesystem::path& home) {
        std::filesystem::create_directories(home / ".codex");
        run_sql(home / ".codex/state_5.sqlite",
                "CREATE TABLE threads (id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT,"
                " cwd TEXT, title TEXT);" +
                    numbers(0, 200) +
                    "INSERT INTO threads SELECT 't' || i, 1700000000 + i, 1700000000 + i, 'cli', '/work', 'thread' "
                    "FROM n;");
      },
      [](const model::Session& session) { return session.status == model::SessionStatus::running; }};
  return store;
}

// A fixture home holding the store with its five seed rows, as its tool leaves it.
inline std::filesystem::path seeded_store(const ToolHome& home, const ToolStore& store) {
  const std::filesystem::path path = home.home / store.path;
  std::filesystem::create_directories(path.parent_path());
  if (store.lay_beside) store.lay_beside(home.home.path());
  run_sql(path, store.schema + store.grow(5));
  return path;
}

// What a read answered: the store's rows with the parents given them, or that it kept changing or
// its tool holds it locked; anything else is no answer.
struct Answer {
  bool refused = false;
  std::vector<std::string> ids;
  std::map<std::string, std::optional<std::string>> parents;
  std::string problem;
};

inline Answer answer_of(const ToolStore& store, const model::ConnectorOutput& output) {
  Answer answer;
  const std::string message = output.message.value_or("");
  if (message.find(connectors::kStoreChangedWhileRead) != std::string::npos ||
      message.find(connectors::kStoreHeldLocked) != std::string::npos) {
    answer.refused = true;
    // Codex's log given up leaves the index's threads listed, none of them read running or idle.
    const bool index_kept = store.path == codex_log_store().path &&
                            std::ranges::all_of(output.sessions, [](const model::Session& session) {
                              return session.status == model::SessionStatus::unknown;
                            });
    if (!output.sessions.empty() && !index_kept) answer.problem = "refused, yet with sessions";
    return answer;
  }
  if (!output.installed) answer.problem = "not installed";
  if (!message.empty() && message.find("실험적") == std::string::npos) answer.problem = "message: " + message;
  for (const auto& session : output.sessions) {
    if (store.stands_for_a_row && !store.stands_for_a_row(session)) continue;
    answer.ids.push_back(session.native_id);
    answer.parents[session.native_id] = session.parent_native_id;
  }
  return answer;
}

// Whether the answer holds rows 0 to count - 1 of the store, each with its parent.
inline bool every_row_of(const ToolStore& store, const Answer& answer) {
  const std::set<std::string> seen(answer.ids.begin(), answer.ids.end());
  if (seen.size() != answer.ids.size()) return false;
  for (int number = 0; number < static_cast<int>(answer.ids.size()); ++number) {
    const auto parent = answer.parents.find(store.id(number));
    if (parent == answer.parents.end() || parent->second != store.parent(number)) return false;
  }
  return true;
}

}  // namespace keldane::test_support
