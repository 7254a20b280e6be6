// What the window says of a night is true in every view, in the real window with the real Codex and
// Claude Code against a loopback model: a card retry that fails again still needs the user; a
// Codex night turn that ended or was killed runs nowhere and its work is offered again at once; a
// Codex reached through a chain of links, or through a wrapper whose target its box cannot see,
// starts or is blocked by its preflight with the program's own words.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { appProcesses, buildOvernightPlan, clickShown, invoke, makeFixtureHome, openWindow, startDisplay, textsIn, waitFor } from './harness.mjs';
import { approveOneRun, approveWholeNight, loadMorningBrief, killCodexRun, startNight, stopHomeProcesses, writeNightHome } from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const NIGHT_TIMEOUT_MS = 150_000;
// The window shows a night's change once the nights' poll (every 20 s) has seen it, and one
// overview load later.
const FOLLOW_MS = 60_000;
const TIMEOUTS = { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS, nightTimeoutMs: NIGHT_TIMEOUT_MS };
const CHANNEL_CLOSED = 'Codex app-server 응답 통로가 닫혔습니다.';

let display;
before(async () => { display = await startDisplay(); });
after(async () => { await display?.stop(); });

// A fresh home with its night and window for one test; everything it started is ended after.
async function withNight(options, body) {
  const home = makeFixtureHome();
  let night;
  let window;
  try {
    const projects = await writeNightHome(home, options);
    if (options.prepare) options.prepare(home);
    night = await startNight(home);
    window = await openWindow({ display: display.display, home, env: night.env });
    await body({ home, window, driver: window.driver, projects });
  } finally {
    await window?.close();
    stopHomeProcesses(home);
    night?.server.stop();
    home.remove();
  }
}

// What the board, the watch and the inbox show, read view by view from what the window holds.
async function views(driver) {
  const show = (label) => clickShown(driver, `button.nav-button[aria-label="${label}"]`, VIEW_TIMEOUT_MS);
  await show('Control board');
  await waitFor('the board', VIEW_TIMEOUT_MS, async () => (await textsIn(driver, '.board-lane')).length === 5);
  const board = await driver.executeScript(`
    const lane = (state) => [...document.querySelectorAll('.board-lane[data-lane="' + state + '"] .work-card')]
      .map((card) => ({ project: card.querySelector('.work-card-project').textContent,
                        night: card.textContent.includes('밤 작업 · '),
                        tag: card.querySelector('.tag--state').textContent }));
    return { needs_me: lane('needs_me'), ready: lane('ready'), waiting: lane('waiting'), running: lane('running'), review: lane('review'),
             pulse: [...document.querySelectorAll('.board-pulse-count')].map((e) => Number(e.textContent)) };`);
  await show('Session inbox');
  await waitFor('the inbox', VIEW_TIMEOUT_MS, async () => (await textsIn(driver, '.session-section--attention')).length === 1);
  const inbox = await driver.executeScript(`return {
    night: [...document.querySelectorAll('.session-section--attention .night-need-row .session-repo')].map((e) => e.textContent),
    running: [...document.querySelectorAll('.session-section--live .session-row')].map((row) => row.getAttribute('aria-label') + ' ' + row.querySelector('.session-path').title),
  }`);
  await show('Ask Tamsel');
  const watch = await waitFor('the watch', VIEW_TIMEOUT_MS, async () => {
    const values = (await textsIn(driver, '.watch-telemetry dd')).map(Number);
    return values.length === 3 ? { running: values[0], needsYou: values[1] } : null;
  });
  return { board, inbox, watch };
}

// What a plan built now makes of `project`: drafted, or left out with its reason.
async function planFor(driver, project) {
  const plan = await invoke(driver, 'generate_overnight_plan', { sleepHours: 8 });
  assert.ok(plan.ok, plan.error);
  if (plan.ok.candidates.some((c) => c.project === project)) return { drafted: true, plan: plan.ok };
  return { drafted: false, reason: plan.ok.exclusions.find((e) => e.project === project)?.reason ?? '', plan: plan.ok };
}

test('a card retry that fails again still needs the user, and is an item of the morning in every view', async () => {
  await withNight({ codexWords: 'KELDANE_MODEL_ERROR 400' }, async ({ driver }) => {
    assert.deepEqual([...await buildOvernightPlan(driver, 2, TIMEOUTS)].sort(), ['api', 'web']);
    const first = await approveWholeNight(driver, 2, TIMEOUTS);
    const failed = first.items.find((item) => item.project === 'api');
    assert.equal(failed.verdict, 'needs_attention', failed.verdict_reason);

    // The work is offered again; the user retries it from its card, and the model refuses again.
    await clickShown(driver, '.generate-plan-button', VIEW_TIMEOUT_MS);
    await waitFor('api offered again', PLAN_TIMEOUT_MS, async () =>
      (await textsIn(driver, '.candidate-card .candidate-project')).includes('api'));
    await approveOneRun(driver, 'api', TIMEOUTS);
    const after = await waitFor('the card run to settle', NIGHT_TIMEOUT_MS, async () => {
      const now = await loadMorningBrief(driver);
      const api = now.items.filter((item) => item.project === 'api');
      return api.length === 2 && api.every((item) => item.verdict !== 'in_progress' && item.verdict !== 'not_started') ? now : null;
    });
    const api = after.items.filter((item) => item.project === 'api');
    assert.ok(api.some((item) => item.verdict === 'needs_attention' && item.superseded_by === null && item.review_state !== 'reviewed'),
      JSON.stringify(api));
    assert.ok(after.attention_count >= 1, JSON.stringify(after));

    let seen;
    await waitFor('every view to hold the failed retry', FOLLOW_MS, async () => {
      seen = await views(driver);
      return seen.board.needs_me.filter((card) => card.night).length === after.attention_count;
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
    assert.ok(seen.board.needs_me.some((card) => card.project === 'api'), JSON.stringify(seen));
    assert.equal(seen.watch.needsYou, seen.board.needs_me.length, JSON.stringify(seen));
    assert.ok(seen.inbox.night.includes('api'), JSON.stringify(seen));
  });
});

test('a Codex night turn that ended runs nowhere: not in the inbox, the board, the watch or the plan', async () => {
  await withNight({}, async ({ driver, projects }) => {
    await buildOvernightPlan(driver, 2, TIMEOUTS);
    const settled = await approveWholeNight(driver, 2, TIMEOUTS);
    assert.ok(settled.items.every((item) => item.verdict === 'ready_to_review'), JSON.stringify(settled.items));
    let seen;
    await waitFor('the window to show the night settled', FOLLOW_MS, async () => {
      seen = await views(driver);
      return seen.board.review.filter((card) => card.night).length === 2;
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
    assert.deepEqual(seen.board.running, [], JSON.stringify(seen));
    assert.equal(seen.watch.running, 0, JSON.stringify(seen));
    assert.ok(!seen.inbox.running.some((row) => row.includes(projects.api) || row.includes(projects.web)), JSON.stringify(seen));
    const api = await planFor(driver, 'api');
    assert.doesNotMatch(api.reason ?? '', /이미 실행 중/, JSON.stringify(api.reason));
  });
});

// The night's Codex item as its plan file holds it now.
function codexItemOnFile(home) {
  const folder = join(home.env.XDG_DATA_HOME, 'keldane', 'night-plans');
  for (const name of readdirSync(folder).filter((entry) => entry.endsWith('.json'))) {
    let plan;
    try { plan = JSON.parse(readFileSync(join(folder, name), 'utf8')); } catch { continue; }
    for (const lane of plan.lanes ?? []) {
      const item = lane.items.find((each) => each.approved.dispatch.draft.project === 'api');
      if (item) return item;
    }
  }
  return null;
}

const workerAndServerRun = (home) => {
  const commands = appProcesses(home, -1).map((pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'latin1'); } catch { return ''; }
  });
  return commands.some((c) => c.includes('--codex-night-worker')) && commands.some((c) => c.includes('app-server'));
};

// Killed in its worker's handshake, or once Codex has confirmed the turn and the coordinator wrote
// it running (whether or not Codex had written the turn down yet): either way the item settles as
// soon as nothing of it is at work, and no view holds it running.
const KILL_MOMENTS = [
  { name: 'in its handshake', ready: (home) => workerAndServerRun(home), wait: 2000 },
  { name: 'after Codex confirmed its turn', ready: (home) => codexItemOnFile(home)?.receipt?.turn_id, wait: 0 },
];

for (const moment of KILL_MOMENTS) {
  test(`a Codex night turn that was killed ${moment.name} runs nowhere, and its work is offered again at once`, async () => {
    const slow = ['exec_command', { cmd: "sleep 8; echo 'Rate limit test fixed.' > NIGHT_NOTES.md" }];
    await withNight({ codexCall: slow }, async ({ home, driver, projects }) => {
      await buildOvernightPlan(driver, 2, TIMEOUTS);
      // Found from the processes and the plan file alone, so the window's driver stays free for
      // the approval.
      const killer = waitFor(`the Codex night turn ${moment.name}`, NIGHT_TIMEOUT_MS, async () => moment.ready(home))
        .then(async () => {
          await new Promise((done) => setTimeout(done, moment.wait));
          assert.ok(killCodexRun(home) > 0, 'the worker was still running');
        });
      const settled = approveWholeNight(driver, 2, TIMEOUTS);
      await killer;
      const killedAt = Date.now();
      const after = await settled;
      const api = after.items.find((item) => item.project === 'api');
      assert.equal(api.verdict, 'needs_attention', api.verdict_reason);

      let seen;
      await waitFor('every view to show the killed run ended', FOLLOW_MS, async () => {
        seen = await views(driver);
        return seen.board.needs_me.some((card) => card.project === 'api');
      }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
      assert.ok(!seen.board.running.some((card) => card.project === 'api'), JSON.stringify(seen));
      assert.ok(!seen.inbox.running.some((row) => row.includes(projects.api)), JSON.stringify(seen));
      const again = await planFor(driver, 'api');
      const since = Math.round((Date.now() - killedAt) / 1000);
      assert.ok(again.drafted, `offered again ${since} s after the kill: ${again.reason}`);
      // The coordinator itself settled it well within the grace it gives a record to appear.
      const onFile = codexItemOnFile(home);
      assert.ok(!['starting', 'running', 'uncertain'].includes(onFile.state), `${since} s after the kill: ${JSON.stringify(onFile.state)} ${onFile.error}`);
    });
  });
}

// `~/.local/bin/codex` -> `~/tools/current` -> `~/tools/releases/codex`, the test's wrapper.
function linkChain(home) {
  const bin = join(home.env.HOME, '.local/bin');
  const tools = join(home.env.HOME, 'tools');
  mkdirSync(join(tools, 'releases'), { recursive: true, mode: 0o700 });
  renameSync(join(bin, 'codex'), join(tools, 'releases/codex'));
  symlinkSync(join(tools, 'releases/codex'), join(tools, 'current'));
  symlinkSync(join(tools, 'current'), join(bin, 'codex'));
}

test('a Codex reached through a chain of links runs the night', async () => {
  await withNight({ prepare: linkChain }, async ({ driver }) => {
    await buildOvernightPlan(driver, 2, TIMEOUTS);
    const settled = await approveWholeNight(driver, 2, TIMEOUTS);
    const api = settled.items.find((item) => item.project === 'api');
    assert.equal(api.verdict, 'ready_to_review', `${api.verdict_reason} ${api.error ?? ''}`);
  });
});

test('a Codex wrapper whose target the box cannot see is blocked by its preflight, in the program\'s own words', async () => {
  // The target lies in the machine's /tmp, which the run's box replaces with its own.
  const hidden = mkdtempSync('/tmp/keldane-hidden-codex-');
  try {
    const prepare = (home) => {
      const bin = join(home.env.HOME, '.local/bin');
      renameSync(join(bin, 'codex'), join(hidden, 'codex'));
      writeFileSync(join(bin, 'codex'), `#!/bin/sh\nexec '${join(hidden, 'codex')}' "$@"\n`);
      chmodSync(join(bin, 'codex'), 0o700);
    };
    await withNight({ prepare }, async ({ driver }) => {
      const plan = await invoke(driver, 'generate_overnight_plan', { sleepHours: 8 });
      assert.ok(plan.ok, plan.error);
      const codex = plan.ok.dispatch_preflights.find((p) => p.surface === 'codex');
      assert.ok(codex, JSON.stringify(plan.ok.exclusions));
      if (codex.state === 'ready_for_approval') return;
      const words = JSON.stringify(codex);
      assert.ok(!words.includes(CHANNEL_CLOSED) || words.includes(hidden), `the preflight names why: ${words}`);
      assert.match(words, /not found|No such file|cannot|없/, words);
    });
  } finally {
    rmSync(hidden, { recursive: true, force: true });
  }
});
