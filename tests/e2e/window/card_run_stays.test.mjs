// A run started from a card stays in the window until it is answered: with the real Codex against
// a loopback model that refuses the turn, the card's failed run is still the user's to decide after
// a night of other work is approved, in the morning, on the board, in the watch and the inbox.

import assert from 'node:assert/strict';
import { renameSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { buildOvernightPlan, clickShown, invoke, makeFixtureHome, openWindow, startDisplay, textsIn, waitFor } from './harness.mjs';
import { approveOneRun, loadMorningBrief, startApprovedNight, startNight, stopHomeProcesses, writeNightHome } from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const NIGHT_TIMEOUT_MS = 150_000;
// The window shows a night's change once the nights' poll (every 20 s) has seen it, and one
// overview load later.
const FOLLOW_MS = 60_000;
const TIMEOUTS = { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS, nightTimeoutMs: NIGHT_TIMEOUT_MS };

let display;
before(async () => { display = await startDisplay(); });
after(async () => { await display?.stop(); });

// What the morning, the board, the watch and the inbox show, read view by view from the window.
async function views(driver) {
  const show = (label) => clickShown(driver, `button.nav-button[aria-label="${label}"]`, VIEW_TIMEOUT_MS);
  await show('Overnight');
  const morning = await waitFor('the morning counts', VIEW_TIMEOUT_MS, async () => {
    const values = await textsIn(driver, '.morning-brief-counts dd');
    return values.length === 5 ? { needsYou: Number(values[0]) } : null;
  });
  await show('Control board');
  await waitFor('the board', VIEW_TIMEOUT_MS, async () => (await textsIn(driver, '.board-lane')).length === 5);
  const board = await driver.executeScript(`
    const lane = (state) => [...document.querySelectorAll('.board-lane[data-lane="' + state + '"] .work-card')]
      .map((card) => ({ project: card.querySelector('.work-card-project').textContent,
                        night: card.textContent.includes('밤 작업 · ') }));
    return { needs_me: lane('needs_me'), ready: lane('ready') };`);
  await show('Session inbox');
  await waitFor('the inbox', VIEW_TIMEOUT_MS, async () => (await textsIn(driver, '.session-section--attention')).length === 1);
  const inbox = await textsIn(driver, '.session-section--attention .night-need-row .session-repo');
  await show('Ask Tamsel');
  const watch = await waitFor('the watch', VIEW_TIMEOUT_MS, async () => {
    const values = (await textsIn(driver, '.watch-telemetry dd')).map(Number);
    return values.length === 3 ? { needsYou: values[1] } : null;
  });
  return { morning, board, inbox, watch };
}

test("a card's failed run still needs the user after a night of other work is approved, in every view", async () => {
  const home = makeFixtureHome();
  let night;
  let window;
  try {
    const projects = await writeNightHome(home, { codexWords: 'KELDANE_MODEL_ERROR 400' });
    night = await startNight(home);
    window = await openWindow({ display: display.display, home, env: night.env });
    const { driver } = window;
    assert.deepEqual([...await buildOvernightPlan(driver, 2, TIMEOUTS)].sort(), ['api', 'web']);

    // api is started from its card, and the model refuses its turn.
    await approveOneRun(driver, 'api', TIMEOUTS);
    await waitFor('the card run to fail', NIGHT_TIMEOUT_MS, async () => {
      const answer = await invoke(driver, 'load_night_run_history', {});
      return answer.ok?.runs.some((run) => run.surface === 'codex' && run.error);
    });

    // A night of other work: api's folder is away while the plan is made, so only web is offered.
    const away = `${projects.api}.away`;
    renameSync(projects.api, away);
    await clickShown(driver, '.generate-plan-button', VIEW_TIMEOUT_MS);
    await waitFor('a plan of web alone', PLAN_TIMEOUT_MS, async () => {
      const shown = await textsIn(driver, '.candidate-card .candidate-project');
      return shown.length === 1 && shown[0] === 'web';
    });
    await startApprovedNight(driver, 1, TIMEOUTS);
    renameSync(away, projects.api);

    const settled = await waitFor('the night of web to settle beside the card run', NIGHT_TIMEOUT_MS, async () => {
      const now = await loadMorningBrief(driver);
      const web = now.items.find((item) => item.project === 'web');
      return web && web.verdict !== 'in_progress' && web.verdict !== 'not_started' ? now : null;
    });
    const api = settled.items.filter((item) => item.project === 'api');
    assert.equal(api.length, 1, JSON.stringify(settled.items));
    assert.equal(api[0].verdict, 'needs_attention', JSON.stringify(api[0]));
    assert.equal(api[0].superseded_by, null);
    assert.notEqual(api[0].review_state, 'reviewed');
    // The model's own words for its refusal.
    assert.match(api[0].error ?? '', /The loopback model refused this request/);
    assert.ok(settled.attention_count >= 1, JSON.stringify(settled));

    let seen;
    await waitFor('every view to hold the card run', FOLLOW_MS, async () => {
      seen = await views(driver);
      return seen.morning.needsYou === settled.attention_count
        && seen.board.needs_me.filter((card) => card.night).length === settled.attention_count;
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
    assert.ok(seen.board.needs_me.some((card) => card.project === 'api' && card.night), JSON.stringify(seen));
    assert.ok(!seen.board.ready.some((card) => card.project === 'api'), `api stands ready: ${JSON.stringify(seen)}`);
    assert.equal(seen.watch.needsYou, seen.board.needs_me.length, JSON.stringify(seen));
    assert.ok(seen.inbox.includes('api'), JSON.stringify(seen));
  } finally {
    await window?.close();
    stopHomeProcesses(home);
    night?.server.stop();
    home.remove();
  }
});
