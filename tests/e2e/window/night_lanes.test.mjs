// A night with ten items in flight reads the same in every view of the real window: the approved
// items that wait on their lane read waiting on the board, never as work that is safe tonight; a
// project whose night item is done stands in no ready lane; the morning, the board and the watch
// count the same. The two done items are a real night's (real Claude Code and Codex against a
// loopback model); the eight waiting ones join that night's plan as a coordinator would hold them,
// its lease held, since only their place in the lanes matters here.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buildOvernightPlan, clickShown, invoke, makeFixtureHome, openWindow, startDisplay, textsIn, waitFor } from './harness.mjs';
import { approveWholeNight, morningItem, startNight, stopHomeProcesses, writeNightHome } from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const NIGHT_TIMEOUT_MS = 150_000;
// The window shows a night's change once the nights' poll (every 20 s) has seen it, and one
// overview load later.
const FOLLOW_MS = 90_000;
const TIMEOUTS = { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS, nightTimeoutMs: NIGHT_TIMEOUT_MS };
const WAITING_PER_LANE = 4;

let display;
before(async () => { display = await startDisplay(); });
after(async () => { await display?.stop(); });

// The night's plan file, with `per_lane` more items at the end of each lane, approved and not yet
// started (as a coordinator holds them while the lane's first item runs), and the night running.
// Each has a project and workspace of its own. Gives the added projects.
function addWaitingItems(home, per_lane) {
  const folder = join(home.env.XDG_DATA_HOME, 'keldane', 'night-plans');
  const [file] = readdirSync(folder).filter((name) => name.endsWith('.json'));
  const plan = JSON.parse(readFileSync(join(folder, file), 'utf8'));
  const added = [];
  for (const lane of plan.lanes) {
    const first = lane.items[0];
    for (let n = 1; n <= per_lane; n += 1) {
      const item = structuredClone(first);
      const { draft, preflight } = item.approved.dispatch;
      draft.id = `${draft.id}-wait-${n}`;
      draft.project = `${draft.project}-wait-${n}`;
      draft.workspace = join(home.env.HOME, 'work', draft.project);
      draft.time_budget_hours = 0.5;
      preflight.draft_id = draft.id;
      preflight.idempotency_key = `${preflight.idempotency_key.slice(0, -1)}${n}`;
      item.approved.time_budget_hours = 0.5;
      Object.assign(item, {
        state: 'pending', started_at: null, completed_at: null, receipt: null, error: null, waiting_reason: null,
        waiting_kind: null, waiting_retry_at: null, workspace_baseline: null, workspace_final: null,
      });
      lane.items.push(item);
      added.push(draft.project);
    }
  }
  plan.state = 'running';
  plan.error = null;
  const next = join(folder, `${file}.next`);
  writeFileSync(next, JSON.stringify(plan, null, 2), { mode: 0o600 });
  renameSync(next, join(folder, file));
  return { added, lease: join(folder, file.replace(/\.json$/, '.lock')) };
}

// Holds the plan's lease as its coordinator would, until the returned stop is called.
async function holdLease(home, lease) {
  const holder = spawn('/usr/bin/flock', ['-x', lease, '-c', 'echo held; exec sleep 600'],
    { env: { ...process.env, ...home.env }, stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((done, failed) => {
    holder.once('error', failed);
    holder.stdout.once('data', () => done());
  });
  return () => holder.kill('SIGKILL');
}

// What the board, the watch and the morning show, view by view, from what the window holds.
async function views(driver) {
  const show = (label) => clickShown(driver, `button.nav-button[aria-label="${label}"]`, VIEW_TIMEOUT_MS);
  await show('Overnight');
  const morning = await waitFor('the morning counts', VIEW_TIMEOUT_MS, async () => {
    const values = await textsIn(driver, '.morning-brief-counts dd');
    return values.length === 5 ? { needsYou: Number(values[0]), review: Number(values[1]) } : null;
  });
  await show('Control board');
  await waitFor('the board', VIEW_TIMEOUT_MS, async () => (await textsIn(driver, '.board-lane')).length === 5);
  const board = await driver.executeScript(`
    const lane = (state) => [...document.querySelectorAll('.board-lane[data-lane="' + state + '"] .work-card')]
      .map((card) => ({ project: card.querySelector('.work-card-project').textContent,
                        night: card.textContent.includes('밤 작업 · ') }));
    return { needs_me: lane('needs_me'), ready: lane('ready'), waiting: lane('waiting'), running: lane('running'),
             review: lane('review') };`);
  await show('Ask Tamsel');
  const watch = await waitFor('the watch', VIEW_TIMEOUT_MS, async () => {
    const values = (await textsIn(driver, '.watch-telemetry dd')).map(Number);
    return values.length === 3 ? { running: values[0], needsYou: values[1] } : null;
  });
  return { morning, board, watch };
}

const projectsIn = (cards) => cards.map((card) => card.project).sort();

test('ten night items in flight: the waiting ones read waiting, done work stands in no ready lane, every view counts the same', async () => {
  const home = makeFixtureHome();
  let night;
  let window;
  let release;
  try {
    await writeNightHome(home);
    night = await startNight(home);
    window = await openWindow({ display: display.display, home, env: night.env });
    const { driver } = window;
    await buildOvernightPlan(driver, 2, TIMEOUTS);
    const settled = await approveWholeNight(driver, 2, TIMEOUTS);
    assert.ok(settled.items.every((item) => item.verdict === 'ready_to_review'), JSON.stringify(settled.items));

    const { added, lease } = addWaitingItems(home, WAITING_PER_LANE);
    release = await holdLease(home, lease);
    const brief = await invoke(driver, 'load_morning_brief', {});
    assert.ok(brief.ok, brief.error);
    assert.equal(brief.ok.items.length, 10);
    assert.deepEqual(brief.ok.items.filter((item) => item.verdict === 'not_started').map((item) => item.project).sort(),
      [...added].sort(), JSON.stringify(brief.ok.items.map((item) => [item.project, item.verdict, item.verdict_reason])));

    let seen;
    await waitFor('the board to show the waiting items', FOLLOW_MS, async () => {
      seen = await views(driver);
      return seen.board.waiting.filter((card) => card.night).length === added.length;
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
    const { board } = seen;
    assert.deepEqual(projectsIn(board.waiting.filter((card) => card.night)), [...added].sort(), JSON.stringify(seen));
    const night_projects = new Set([...added, 'api', 'web']);
    assert.deepEqual(board.ready.filter((card) => night_projects.has(card.project)), [], JSON.stringify(seen));
    assert.deepEqual(projectsIn(board.review), ['api', 'web'], JSON.stringify(seen));
    assert.deepEqual(board.running, [], JSON.stringify(seen));
    assert.equal(seen.watch.running, board.running.length, JSON.stringify(seen));
    assert.equal(seen.watch.needsYou, board.needs_me.length, JSON.stringify(seen));
    assert.equal(seen.morning.needsYou, board.needs_me.length, JSON.stringify(seen));
    assert.equal(seen.morning.review, board.review.length, JSON.stringify(seen));

    // Done and reviewed: the project stands in no lane that offers it for tonight.
    await clickShown(driver, 'button.nav-button[aria-label="Overnight"]', VIEW_TIMEOUT_MS);
    // A result is reviewed from its evidence.
    const inspect = await waitFor('Inspect evidence on web', VIEW_TIMEOUT_MS, async () => {
      const item = await morningItem(driver, 'web');
      for (const candidate of item ? await item.findElements(By.css('button')) : []) {
        if ((await candidate.getText()) === 'Inspect evidence' && (await candidate.isEnabled())) return candidate;
      }
      return null;
    });
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', inspect);
    await inspect.click();
    await clickShown(driver, '.morning-review-action button', VIEW_TIMEOUT_MS);
    await waitFor('web to read Reviewed', VIEW_TIMEOUT_MS, async () =>
      (await (await morningItem(driver, 'web'))?.findElement(By.css('.morning-item-status')).getText()) === 'Reviewed');
    await waitFor('every view to follow the review', FOLLOW_MS, async () => {
      seen = await views(driver);
      return projectsIn(seen.board.review).join() === 'api';
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
    assert.ok(!seen.board.ready.some((card) => night_projects.has(card.project)), JSON.stringify(seen));
    assert.equal(seen.board.waiting.filter((card) => card.night).length, added.length, JSON.stringify(seen));
    assert.equal(seen.morning.review, 1, JSON.stringify(seen));
    assert.equal(seen.watch.needsYou, seen.board.needs_me.length, JSON.stringify(seen));
  } finally {
    release?.();
    await window?.close();
    stopHomeProcesses(home);
    night?.server.stop();
    home.remove();
  }
});
