// A Codex night turn goes into the user's own thread. While it runs, the thread reads busy with it in
// the inbox and the watch, as the board and the morning say: in the real window, with the real Codex
// against a loopback model that holds the turn's answer back.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { buildOvernightPlan, invoke, makeFixtureHome, openWindow, startDisplay, waitFor } from './harness.mjs';
import {
  holdingProxy, loadMorningBrief, nightViews, routeCodexThrough, startApprovedNight, startNight, stopHomeProcesses, writeNightHome,
} from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const TIMEOUTS = { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS };
// Long enough for the nights' poll (every 20 s) and an overview load to follow the turn, well
// inside Codex's idle limit on a stream (5 minutes).
const HOLD_MS = 150_000;
const FOLLOW_MS = 90_000;

let display;
before(async () => { display = await startDisplay(); });
after(async () => { await display?.stop(); });



test('a Codex thread with a night turn running reads busy with it in the inbox and the watch, as the board and morning say', async () => {
  const home = makeFixtureHome();
  let night;
  let proxy;
  let window;
  try {
    const projects = await writeNightHome(home);
    night = await startNight(home);
    proxy = await holdingProxy(night.server.url, HOLD_MS);
    routeCodexThrough(home, night.server.url, proxy.url);
    window = await openWindow({ display: display.display, home, env: night.env });
    const { driver } = window;

    await buildOvernightPlan(driver, 2, TIMEOUTS);
    await startApprovedNight(driver, 2, TIMEOUTS);
    const morning = await waitFor('the Codex turn to run', PLAN_TIMEOUT_MS, async () => {
      const brief = await loadMorningBrief(driver);
      const api = brief.items.find((item) => item.project === 'api');
      return api?.verdict === 'in_progress' && api.thread_id ? brief : null;
    });
    const thread = morning.items.find((item) => item.project === 'api').thread_id;

    let seen;
    await waitFor('every view to show the turn at work', FOLLOW_MS, async () => {
      seen = await nightViews(driver, VIEW_TIMEOUT_MS);
      return seen.board.includes('api') && seen.inbox.running.some((row) => row.path === projects.api);
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });

    // Still running as the morning says, and the thread reads busy, not idle, wherever it is shown.
    const now = await loadMorningBrief(driver);
    const api = now.items.find((item) => item.project === 'api');
    assert.equal(api.verdict, 'in_progress', api.verdict_reason);
    const row = seen.inbox.running.find((each) => each.path === projects.api);
    assert.match(row.label, /, Running$/, JSON.stringify(seen));
    assert.equal(row.signals[0], 'Night work running', JSON.stringify(seen));
    assert.ok(!seen.inbox.recent.some((each) => each.path === projects.api && each.provider === 'CX'), JSON.stringify(seen));
    assert.ok(seen.watch.running >= 1, JSON.stringify(seen));
    assert.equal(seen.watch.running, seen.inbox.count, JSON.stringify(seen));

    const overview = await invoke(driver, 'load_workspace_overview', {});
    const session = overview.ok.snapshot.sessions.find((each) => each.id === `codex:${thread}`);
    assert.equal(session?.status, 'running', JSON.stringify(session));
  } finally {
    await window?.close();
    proxy?.stop();
    stopHomeProcesses(home);
    night?.server.stop();
    home.remove();
  }
});
