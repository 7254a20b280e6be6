// The night-run history in the real window: a Hermes board written by the test holds one finished
// run of ours and one task of someone else's; the window lists ours and opens its evidence.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, waitFor, clickShown, textsIn } from './harness.mjs';

const VIEW_TIMEOUT_MS = 60_000;

let display;
let home;
let window;

function writeBoard(homeDir) {
  const board = join(homeDir, '.hermes/kanban/boards/keldane-night');
  mkdirSync(board, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  execFileSync('/usr/bin/sqlite3', [join(board, 'kanban.db'), `
    CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT, status TEXT, priority INTEGER, created_by TEXT, assignee TEXT,
      workspace_kind TEXT, workspace_path TEXT, idempotency_key TEXT, body TEXT, result TEXT, max_runtime_seconds INTEGER,
      goal_mode INTEGER, goal_max_turns INTEGER, max_retries INTEGER, current_run_id INTEGER, worker_pid INTEGER,
      created_at INTEGER, started_at INTEGER, completed_at INTEGER, session_id TEXT);
    CREATE TABLE task_runs (id INTEGER PRIMARY KEY, task_id TEXT, status TEXT, profile TEXT, outcome TEXT, summary TEXT,
      error TEXT, started_at INTEGER, ended_at INTEGER, worker_pid INTEGER);
    CREATE TABLE task_events (id INTEGER PRIMARY KEY, task_id TEXT, kind TEXT, run_id INTEGER, created_at INTEGER,
      payload TEXT);
    INSERT INTO tasks VALUES ('t_1', 'Finish the parser tests', 'done', 0, 'keldane', 'default', 'dir',
      '/work/parser', 'kdl-night-0123456789abcdef0123', 'Outcome: parser tests pass', NULL, 9000, 1, 20, 1, 1, 4242,
      ${now - 7200}, ${now - 7000}, ${now - 600}, 'hs-1');
    INSERT INTO task_runs VALUES (1, 't_1', 'done', 'default', 'completed', 'All parser tests pass.', NULL,
      ${now - 7000}, ${now - 600}, 4242);
    INSERT INTO task_events VALUES (1, 't_1', 'spawned', 1, ${now - 7000}, '{"pid": 4242}'),
      (2, 't_1', 'completed', 1, ${now - 600}, '{"outcome": "completed"}');
    INSERT INTO tasks (id, title, status, created_by, idempotency_key, goal_mode, created_at)
      VALUES ('t_2', 'Not ours', 'done', 'someone', 'kdl-night-ffffffffffffffffffff', 1, ${now});
  `]);
}

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  writeBoard(home.env.HOME);
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const clickWhenShown = (css) => clickShown(window.driver, css, VIEW_TIMEOUT_MS);
const textsOf = (css) => textsIn(window.driver, css);

test('the runs read back from the board are listed and open their evidence', async () => {
  await clickWhenShown('.onboarding-language button:first-child');
  await clickWhenShown('.onboarding-skip');
  await clickWhenShown('button.nav-button[aria-label="Overnight"]');

  const titles = await waitFor('the run cards', VIEW_TIMEOUT_MS, async () => {
    const shown = await textsOf('.night-run-card .night-run-title');
    return shown.length > 0 ? shown : null;
  });
  assert.deepEqual(titles, ['Finish the parser tests']);
  assert.deepEqual(await textsOf('.night-run-card .night-run-state'), ['Completed']);
  assert.deepEqual(await textsOf('.night-history-count'), ['No active runs']);

  await clickWhenShown('.night-run-card');
  const verdict = await waitFor('the evidence', VIEW_TIMEOUT_MS, async () => {
    const shown = await textsOf('.night-evidence-panel .night-verdict');
    return shown.length === 1 ? shown[0] : null;
  });
  assert.equal(verdict, 'Ready to review');
  assert.deepEqual(await textsOf('.night-evidence-caption'), ['goal loop · 2h 30m']);
  assert.deepEqual(await textsOf('.night-event-timeline li strong'), ['Worker started', 'Run completed']);
  // The window's snapshot trails the document by a few frames under Xvfb.
  await new Promise((done) => setTimeout(done, 1500));
  saveArtifact('window-night-run-evidence.png', await takeScreenshot(window.driver));

  assert.deepEqual(await invoke(window.driver, 'load_night_run_detail', { taskId: 't_2', surface: 'hermes', threadId: null }),
    { error: 'Keldane가 만든 야간 작업이 아닙니다.' });
});
