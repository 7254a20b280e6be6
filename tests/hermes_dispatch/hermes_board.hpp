#pragma once

// The dedicated Hermes board as the tests build it: the real schema's columns in a real SQLite
// file, and a fake `hermes` that keeps its tasks there the way the real one does (one task per
// idempotency key, one worker per dispatch), steered by a scenario file and logging every call.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "hermes_dispatch/hermes_environment.hpp"
#include "support/fixture_home.hpp"

namespace keldane::dispatch::testing {

inline constexpr std::string_view kHermesBoardSchema = R"(
  CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, title TEXT, status TEXT, priority INTEGER,
    created_by TEXT, assignee TEXT, workspace_kind TEXT, workspace_path TEXT, idempotency_key TEXT,
    body TEXT, result TEXT, max_runtime_seconds INTEGER, goal_mode INTEGER NOT NULL DEFAULT 0,
    goal_max_turns INTEGER, max_retries INTEGER, current_run_id INTEGER, worker_pid INTEGER,
    created_at INTEGER, started_at INTEGER, completed_at INTEGER, session_id TEXT);
  CREATE TABLE IF NOT EXISTS task_runs (id INTEGER PRIMARY KEY, task_id TEXT, status TEXT, profile TEXT,
    outcome TEXT, summary TEXT, error TEXT, started_at INTEGER, ended_at INTEGER, worker_pid INTEGER);
  CREATE TABLE IF NOT EXISTS task_events (id INTEGER PRIMARY KEY, task_id TEXT, kind TEXT, run_id INTEGER,
    created_at INTEGER, payload TEXT);
)";

// Scenario keys (all optional), in <home>/hermes-scenario.json:
//   create_reply: text printed by "create" instead of {"id": ...}
//   stored: columns that "create" stores instead of what it was given (e.g. {"goal_mode": 0})
//   dispatch_reply: text printed by "dispatch" instead of the spawned list
//   pad: how many spaces stand for "<pad>" in either reply
//   dispatch_status: the status a dispatched task takes ("running" unless given)
//   dispatch_sleep: seconds "dispatch" waits after starting the worker, before replying
//   dispatch_exit, dispatch_stderr: a failing "dispatch" after it started the worker
//   hold: "ensure_board" (before the board exists) or "dispatch" (after the worker started): the
//     call writes its pid to <home>/hermes-held and stands still there, for its caller to be killed
inline constexpr std::string_view kFakeHermes = R"py(
import json, os, sqlite3, sys, time
home = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
board = os.path.join(home, '.hermes/kanban/boards/keldane-night')
with open(os.path.join(home, 'hermes-calls.log'), 'a') as log:
    log.write(json.dumps(sys.argv[1:]) + '\n')
try:
    scenario = json.load(open(os.path.join(home, 'hermes-scenario.json')))
except FileNotFoundError:
    scenario = {}
args = sys.argv[1:]
def db():
    os.makedirs(board, exist_ok=True)
    connection = sqlite3.connect(os.path.join(board, 'kanban.db'))
    connection.executescript(SCHEMA)
    return connection
def padded(reply):
    return reply.replace('<pad>', ' ' * scenario.get('pad', 0))
def value(flag):
    return args[args.index(flag) + 1]
def hold(step):
    if scenario.get('hold') != step:
        return
    marker = os.path.join(home, 'hermes-held')
    with open(marker + '.tmp', 'w') as out:
        out.write(str(os.getpid()))
    os.rename(marker + '.tmp', marker)
    # Bounded, so a test that fails before killing it leaves nothing behind for long.
    time.sleep(120)
    sys.exit(3)
if args[:3] == ['kanban', 'boards', 'create']:
    hold('ensure_board')
    db().close()
    open(os.path.join(board, 'board.json'), 'w').write('{}')
    sys.exit(0)
if 'create' in args:
    c = db()
    key = value('--idempotency-key')
    row = c.execute('SELECT id FROM tasks WHERE idempotency_key = ?', (key,)).fetchone()
    if row is None:
        task = 't_%d' % (c.execute('SELECT COUNT(*) FROM tasks').fetchone()[0] + 1)
        kind, path = value('--workspace').split(':', 1)
        stored = dict(id=task, title=args[-1], status='ready', priority=0, created_by=value('--created-by'),
                      assignee=value('--assignee'), workspace_kind=kind, workspace_path=path,
                      idempotency_key=key, body=value('--body'),
                      max_runtime_seconds=int(value('--max-runtime').rstrip('m')) * 60, goal_mode=1,
                      goal_max_turns=int(value('--goal-max-turns')), max_retries=int(value('--max-retries')),
                      created_at=int(time.time()))
        stored.update(scenario.get('stored', {}))
        c.execute('INSERT INTO tasks (%s) VALUES (%s)' % (','.join(stored), ','.join('?' * len(stored))),
                  list(stored.values()))
        c.commit()
    else:
        task = row[0]
    print(padded(scenario.get('create_reply', json.dumps({'id': task}))))
    sys.exit(0)
if 'dispatch' in args:
    c = db()
    spawned = []
    row = c.execute("SELECT id FROM tasks WHERE status = 'ready' ORDER BY priority DESC, created_at LIMIT 1").fetchone()
    if row is not None:
        now = int(time.time())
        run = c.execute("INSERT INTO task_runs (task_id, status, profile, started_at, worker_pid) "
                        "VALUES (?, 'running', 'default', ?, 4242)", (row[0], now)).lastrowid
        c.execute('UPDATE tasks SET status = ?, current_run_id = ?, started_at = ?, session_id = ? WHERE id = ?',
                  (scenario.get('dispatch_status', 'running'), run, now, 'hs-' + row[0], row[0]))
        c.execute("INSERT INTO task_events (task_id, kind, run_id, created_at, payload) "
                  "VALUES (?, 'spawned', ?, ?, ?)", (row[0], run, now, json.dumps({'pid': 4242})))
        c.commit()
        spawned.append({'task_id': row[0]})
    with open(os.path.join(home, 'hermes-workers.log'), 'a') as log:
        for item in spawned:
            log.write(item['task_id'] + '\n')
    hold('dispatch')
    time.sleep(scenario.get('dispatch_sleep', 0))
    if 'dispatch_exit' in scenario:
        sys.stderr.write(scenario.get('dispatch_stderr', ''))
        sys.exit(scenario['dispatch_exit'])
    print(padded(scenario.get('dispatch_reply', json.dumps({'spawned': spawned}))))
    sys.exit(0)
sys.exit(2)
)py";

inline std::filesystem::path write_fake_hermes(const test_support::FixtureHome& home) {
  return home.write_script(".local/bin/hermes",
                           "SCHEMA = '''" + std::string(kHermesBoardSchema) + "'''\n" + std::string(kFakeHermes),
                           "/usr/bin/python3");
}

inline std::filesystem::path board_database(const test_support::FixtureHome& home) {
  return hermes_board_dir(home.path()) / "kanban.db";
}

// Creates the board (schema only) and runs the statements on it.
inline void write_board(const test_support::FixtureHome& home, std::string_view sql) {
  std::filesystem::create_directories(board_database(home).parent_path());
  test_support::run_sql(board_database(home), std::string(kHermesBoardSchema) + std::string(sql));
}

inline std::size_t line_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace keldane::dispatch::testing
