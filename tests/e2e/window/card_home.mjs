// A fixture home of two runs started from board cards and a night approved after them, written as
// the routes and the coordinator leave them: Codex turns in the users' own threads (rollouts and the
// thread index), and the night's plan file. Every time is relative to now.

import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { runSql } from './agent_stores.mjs';

const HOUR = 3_600_000;
export const CARD_ERROR = 'The loopback model refused this request.';

function writeFile(path, text, mode = 0o600) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(path, text, { mode });
  chmodSync(path, mode);
}

// The ledger's own form of an instant: RFC 3339 in UTC, to the second.
const stamp = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

function gitFolder(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const git = spawnSync('/usr/bin/git', ['init', '-q', dir], { timeout: 30_000 });
  if (git.status !== 0) throw new Error(`git init ${dir} failed: ${git.stderr}`);
}

// A Codex turn started from a card: its night prompt under the card's contract key in the user's
// thread, and a model that refused the turn.
function codexCardTurn(home, { thread, cwd, turn, key, goal, submittedMs }) {
  const at = stamp(submittedMs);
  const ended = stamp(submittedMs + 60_000);
  const event = (timestamp, payload) => ({ timestamp, type: 'event_msg', payload });
  const lines = [
    { timestamp: at, type: 'session_meta', payload: { id: thread, cwd, cli_version: '0.172.0' } },
    event(at, { type: 'task_started', turn_id: turn }),
    event(at, { type: 'user_message', client_id: key, message: `Overnight goal\n${goal}\n\nVerification\nretry` }),
    event(ended, { type: 'task_complete', turn_id: turn, error: { message: CARD_ERROR } }),
  ];
  const day = at.slice(0, 10).split('-');
  const rollout = join(home, '.codex/sessions', ...day, `rollout-${turn}.jsonl`);
  writeFile(rollout, lines.map((line) => JSON.stringify(line)).join('\n') + '\n');
  return [thread, rollout, Math.floor(submittedMs / 1000), Math.floor((submittedMs + 60_000) / 1000), 'vscode', cwd, goal,
    submittedMs, submittedMs + 60_000, 'main', 1200, 0, 'gpt-5-codex', '0.172.0'];
}

// A night of one Claude item in `workspace`, approved after the cards' runs and over: its item was
// never started within the night and was skipped.
function nightPlan({ id, workspace, approvedMs, deadlineMs }) {
  const draftId = 'draft-docs';
  const draft = {
    id: draftId, candidate_rank: 1, project: 'docs', route_id: 'route-docs', format: 'structured_prompt',
    run_mode: 'new_session', native_session_id: null, workspace, time_budget_hours: 2, continuation_turn_budget: null,
    goal: 'Tidy the docs index',
    contract: { outcome: 'The index lists every page', verification: 'ls docs', constraints: 'Only docs/',
      boundaries: 'No pushes', stop_when: 'The index is tidy' },
    prompt: 'Overnight goal\nTidy the docs index', permission_profile: 'workspace_write',
    external_side_effects_allowed: false, approval_required: true, dispatch_supported: true,
  };
  const preflight = {
    draft_id: draftId, state: 'ready_for_approval', surface: 'claude', adapter: 'claude', scope_label: '',
    scope_value: '', executor_label: '', executor_value: '', transport: '', idempotency_key: 'kdl-claude-00000000000000000d0c',
    checks: [], commands: [], protocol_requests: [], expected_receipt: '', read_only: true, execution_enabled: false,
  };
  const item = {
    approved: { dispatch: { draft, preflight }, starts_after_hours: 0, time_budget_hours: 2, wait_reasons: [] },
    state: 'skipped_deadline', started_at: null, completed_at: stamp(deadlineMs), receipt: null, error: null,
    waiting_reason: null, waiting_kind: null, waiting_retry_at: null, workspace_baseline: null, workspace_final: null,
  };
  return {
    version: 1, idempotency_key: id, approved_at: stamp(approvedMs), deadline_at: stamp(deadlineMs), state: 'completed',
    worker_pid: null, updated_at: stamp(deadlineMs), lanes: [{ capacity_pool: 'claude_subscription', items: [item] }],
    error: null,
  };
}

// Writes the home: api's and web's card runs (both refused by the model, so both need the user),
// then the night of docs approved after them. Returns the night's plan id.
export function writeCardHome(home, now = Date.now()) {
  const HOME = home.env.HOME;
  const folder = (name) => join(HOME, 'work', name);
  for (const name of ['api', 'web', 'docs']) gitFolder(folder(name));

  const rows = [
    codexCardTurn(HOME, { thread: '019b0000-0000-7000-8000-00000000c0a1', cwd: folder('api'), turn: 'turn-api',
      key: 'kdl-codex-00000000000000000000a0a1', goal: 'Fix the api tests', submittedMs: now - 8 * HOUR }),
    codexCardTurn(HOME, { thread: '019b0000-0000-7000-8000-00000000c0b1', cwd: folder('web'), turn: 'turn-web',
      key: 'kdl-codex-00000000000000000000b0b1', goal: 'Fix the web form', submittedMs: now - 7 * HOUR }),
  ];
  runSql(join(HOME, '.codex/state_5.sqlite'), [
    [`CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, source TEXT,
      cwd TEXT, title TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, git_branch TEXT, tokens_used INTEGER,
      archived INTEGER, model TEXT, cli_version TEXT)`, []],
    ...rows.map((row) => ['INSERT INTO threads VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', row]),
  ]);

  const id = 'kdl-portfolio-00000000000000000c2d';
  const plan = nightPlan({ id, workspace: folder('docs'), approvedMs: now - 6 * HOUR, deadlineMs: now - HOUR });
  writeFile(join(home.env.XDG_DATA_HOME, 'keldane/night-plans', `${id}.json`), JSON.stringify(plan, null, 2));
  return id;
}
