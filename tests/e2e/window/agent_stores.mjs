// Agent-tool stores written into a fixture home, in the shapes the tools themselves write,
// with every time relative to now so the sessions count as recent.

import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const MINUTE = 60_000;

// Statements with bound parameters, run in one transaction by python3's sqlite3 module.
const SQL_RUNNER = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
with db:
    for sql, params in json.load(sys.stdin):
        db.execute(sql, params)
db.close()
`;

export function runSql(database, statements) {
  const ran = spawnSync('python3', ['-c', SQL_RUNNER, database], {
    input: JSON.stringify(statements),
    encoding: 'utf8',
    // A loaded machine can take long to start Python; the window is not waiting on it.
    timeout: 120_000,
  });
  if (ran.error) throw ran.error;
  if (ran.status !== 0) throw new Error(`python3 sqlite3 failed on ${database}: ${ran.stderr}`);
}

function writeFile(path, text, mode = 0o600) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(path, text, { mode });
  chmodSync(path, mode);
}

const jsonLines = (events) => events.map((event) => JSON.stringify(event)).join('\n') + '\n';

// Claude Code keeps a project's transcripts in a folder named after its cwd, every character
// other than a letter or digit turned into '-'.
function claudeProjectFolder(cwd) {
  return cwd.replace(/[^A-Za-z0-9]/g, '-');
}

function writeClaudeTranscript(home, session) {
  const base = { isSidechain: false, userType: 'external', cwd: session.cwd, sessionId: session.id,
    version: '2.1.0', gitBranch: session.branch };
  const events = [];
  for (const [index, turn] of session.turns.entries()) {
    const content = turn.role === 'user' ? turn.text : [{ type: 'text', text: turn.text }];
    events.push({ parentUuid: index === 0 ? null : `${session.id}-${index - 1}`, ...base, type: turn.role,
      message: { role: turn.role, content }, uuid: `${session.id}-${index}`, timestamp: turn.at });
    // Interactive sessions get their title line after the first exchange, without time or cwd.
    if (index === 0) events.push({ type: 'ai-title', sessionId: session.id, aiTitle: session.title });
  }
  writeFile(join(home, '.claude/projects', claudeProjectFolder(session.cwd), `${session.id}.jsonl`),
            jsonLines(events));
}

// Claude Code's agent list answers `claude agents --json --all`.
function writeFakeClaude(home, agents) {
  const list = join(home, '.fake/claude-agents.json');
  writeFile(list, JSON.stringify(agents));
  writeFile(join(home, '.local/bin/claude'), [
    '#!/bin/sh',
    `if [ "$1 $2 $3" = 'agents --json --all' ]; then cat '${list}'; exit 0; fi`,
    "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi",
    'exit 2',
    '',
  ].join('\n'), 0o700);
}

function writeCodex(home, threads, now) {
  const state = join(home, '.codex/state_5.sqlite');
  mkdirSync(dirname(state), { recursive: true, mode: 0o700 });
  const statements = [[`CREATE TABLE threads (
    id TEXT PRIMARY KEY, created_at INTEGER, updated_at INTEGER, source TEXT, cwd TEXT, title TEXT,
    created_at_ms INTEGER, updated_at_ms INTEGER, git_branch TEXT, tokens_used INTEGER,
    archived INTEGER, model TEXT, cli_version TEXT)`, []]];
  for (const thread of threads) {
    statements.push(['INSERT INTO threads VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', [
      thread.id, Math.floor(thread.createdMs / 1000), Math.floor(thread.updatedMs / 1000), 'vscode', thread.cwd,
      thread.title, thread.createdMs, thread.updatedMs, thread.branch, thread.tokens, thread.archived ? 1 : 0,
      thread.model, '0.172.0']]);
  }
  runSql(state, statements);

  // A log line in the last five minutes is how Codex shows a thread at work.
  const logStatements = [['CREATE TABLE logs (id INTEGER PRIMARY KEY, ts INTEGER, thread_id TEXT)', []]];
  for (const thread of threads.filter((t) => t.working)) {
    logStatements.push(['INSERT INTO logs (ts, thread_id) VALUES (?, ?)', [Math.floor((now - MINUTE / 2) / 1000), thread.id]]);
  }
  runSql(join(home, '.codex/logs_2.sqlite'), logStatements);

  for (const thread of threads.filter((t) => t.turns)) {
    const day = new Date(thread.createdMs).toISOString().slice(0, 10).split('-');
    const stamp = new Date(thread.createdMs).toISOString().slice(0, 19).replaceAll(':', '-');
    const events = [{ timestamp: new Date(thread.createdMs).toISOString(), type: 'session_meta',
      payload: { id: thread.id, cwd: thread.cwd, cli_version: '0.172.0' } }];
    for (const turn of thread.turns) {
      const type = turn.role === 'user' ? 'input_text' : 'output_text';
      events.push({ timestamp: turn.at, type: 'response_item',
        payload: { type: 'message', role: turn.role, content: [{ type, text: turn.text }] } });
    }
    writeFile(join(home, '.codex/sessions', ...day, `rollout-${stamp}-${thread.id}.jsonl`), jsonLines(events));
  }
}

function writeGrok(home, session) {
  const folder = join(home, '.grok/sessions', claudeProjectFolder(session.cwd), session.id);
  writeFile(join(folder, 'summary.json'), JSON.stringify({
    generated_title: session.title, agent_name: 'grok', created_at: session.createdAt,
    updated_at: session.updatedAt, last_active_at: session.updatedAt, current_model_id: session.model,
    info: { cwd: session.cwd, branch: session.branch },
  }));
  writeFile(join(folder, 'updates.jsonl'), jsonLines(session.turns.map((turn) => ({
    jsonrpc: '2.0', method: 'session/update', timestamp: turn.at,
    params: { sessionId: session.id, update: {
      sessionUpdate: turn.role === 'user' ? 'user_message_chunk' : 'agent_message_chunk',
      content: { type: 'text', text: turn.text } } },
  }))));
}

// Writes Claude Code, Codex and Grok sessions into `home` (the fixture's HOME) and returns
// what the window should show for them.
export function writeAgentStores(home, now = Date.now()) {
  const ago = (minutes) => new Date(now - minutes * MINUTE).toISOString();
  const work = (name) => join(home, 'work', name);

  const kestrel = {
    id: '7f3c2a10-5b8e-4c1d-9a2f-0e6b1d4c8a01', cwd: work('kestrel-ledger'), branch: 'fix/rounding',
    title: 'Kestrel ledger: reconcile rounding drift',
    turns: [
      { role: 'user', at: ago(52), text: 'Reconcile the rounding drift in the monthly ledger export.' },
      { role: 'assistant', at: ago(47), text: 'Rounding now happens once, at the export boundary.' },
      { role: 'user', at: ago(41), text: 'Run the sandbox import with STRIPE_API_KEY=sk_live_kestrel0123456789abcdef next.' },
    ],
  };
  const osprey = {
    id: '2b9d4e61-0c7a-4f3e-8d15-6a2c9e7b3f02', cwd: work('osprey-docs'), branch: 'main',
    title: 'Osprey docs: split the install guide',
    turns: [
      { role: 'user', at: ago(190), text: 'Split the install guide into Linux and macOS pages.' },
      { role: 'assistant', at: ago(180), text: 'The guide is split; both pages link the shared troubleshooting list.' },
    ],
  };
  for (const session of [kestrel, osprey]) writeClaudeTranscript(home, session);
  writeFakeClaude(home, [
    { sessionId: kestrel.id, name: 'kestrel', cwd: kestrel.cwd, kind: 'interactive', status: 'waiting', waitingFor: 'permission prompt' },
    { sessionId: osprey.id, name: 'osprey', cwd: osprey.cwd, kind: 'background', state: 'stopped' },
  ]);

  const heron = {
    id: '019a7c3e-4d21-7b80-9e5f-2c6d8a1b0f03', cwd: work('heron-api'), branch: 'feat/audit-pages',
    title: 'Heron API: paginate the audit log endpoint', model: 'gpt-5.1-codex', tokens: 48213,
    createdMs: now - 35 * MINUTE, updatedMs: now - 2 * MINUTE, working: true,
    turns: [
      // Codex files its own context block under the user's role.
      { role: 'user', at: ago(35), text: '<environment_context>\n  <cwd>/srv/heron</cwd>\n</environment_context>' },
      { role: 'user', at: ago(34), text: 'Paginate the audit log endpoint with an opaque cursor.' },
      { role: 'assistant', at: ago(3), text: 'Cursor pagination is in; the audit log returns 50 rows a page.' },
    ],
  };
  const heronSpike = {
    id: '019a7c3e-4d21-7b80-9e5f-2c6d8a1b0f04', cwd: work('heron-api'), branch: 'spike/graphql',
    title: 'Heron API: abandoned GraphQL spike', model: 'gpt-5.1-codex', tokens: 1200,
    createdMs: now - 300 * MINUTE, updatedMs: now - 290 * MINUTE, archived: true,
  };
  writeCodex(home, [heron, heronSpike], now);

  const grebe = {
    id: '0198a2f4-grebe-session', cwd: work('grebe-cli'), branch: 'main', model: 'grok-code-fast-1',
    title: 'Grebe CLI: tidy the flag parser', createdAt: ago(70), updatedAt: ago(25),
    turns: [
      { role: 'user', at: ago(70), text: 'Tidy the flag parser so --help lists flags in order.' },
      { role: 'assistant', at: ago(26), text: 'Flags are now declared in one table and listed in order.' },
    ],
  };
  writeGrok(home, grebe);

  return {
    needsMe: kestrel.title,
    running: heron.title,
    recent: [grebe.title, osprey.title],
    archived: heronSpike.title,
    secret: 'sk_live_kestrel0123456789abcdef',
    codexInjected: '<environment_context>',
    // Osprey ran as a background session (the only kind Claude Code lists once stopped), and
    // excerpts come from interactive sessions only.
    excerpts: [kestrel.turns[0].text, heron.turns[1].text, grebe.turns[0].text],
    board: { needs_me: kestrel.title, running: heron.title, ready: grebe.title, review: osprey.title },
  };
}
