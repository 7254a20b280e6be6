// A night whose coordinator was killed while a run was at work is recovered from the real window on a
// machine busy on every core: the recovery's dialog comes (or its refusal beside the button), its
// phrase counts only what is left to start or watch, and the resumed coordinator takes the run over
// without starting it a second time. Real Claude Code and Codex against a loopback model that holds
// Codex's answer back.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buildOvernightPlan, clickShown, invoke, makeFixtureHome, openWindow, startDisplay, textsIn, waitFor } from './harness.mjs';
import {
  codexHoldingProxy, loadMorningBrief, routeCodexThrough, startApprovedNight, startNight, stopHomeProcesses, writeNightHome,
} from './night_home.mjs';
import { busyEveryCore, holdLease, itemsByProject, liveInHome, nightPlan } from './recovery_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const TIMEOUTS = { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS };
// Generous: the preparation reads the routes' records on a machine busy on every core.
const DIALOG_TIMEOUT_MS = 45_000;
// A recovery button that is ready again with neither a dialog nor a word for this long has lost its answer.
const SILENT_MS = 3_000;
// The Overnight view reads its plans every 15 s; a coordinator looks at its runs as often.
const FOLLOW_MS = 60_000;

let display;
before(async () => { display = await startDisplay(); });
after(async () => { await display?.stop(); });

// What the recovery's click has brought so far: the dialog's phrase and items, the refusal beside
// the button, and whether the button is ready again.
async function recoveryShown(driver) {
  return driver.executeScript(`
    const dialog = document.querySelector('.recovery-approval-dialog');
    const button = document.querySelector('.night-plan-recover-button');
    return {
      phrase: dialog?.querySelector('.approval-phrase code')?.textContent.trim() ?? null,
      items: [...(dialog?.querySelectorAll('.recovery-approval-list li') ?? [])]
        .map((li) => [li.querySelector('strong').textContent, li.querySelector('.plan-tag').textContent]),
      errors: [...document.querySelectorAll('.night-plan-recovery-error, .approval-inline-error')].map((e) => e.textContent.trim()),
      ready: !!button && !button.disabled && !dialog,
    };`);
}

// Clicks the recovery of the plan shown once it is offered. Views above it that load late move it
// between the scroll and the click, so a click that did not reach it is made again: that is the
// driver's miss, not the recovery's answer.
async function clickRecovery(driver) {
  await waitFor('a click to reach the offered recovery', FOLLOW_MS, async () => {
    if (!(await recoveryShown(driver)).ready) return false;
    const button = await driver.findElement(By.css('.night-plan-recover-button'));
    await driver.executeScript(`
      const button = arguments[0];
      window.__keldaneRecoveryClicked = false;
      button.addEventListener('click', () => { window.__keldaneRecoveryClicked = true; }, { once: true, capture: true });
      button.scrollIntoView({ block: 'center' });`, button);
    await button.click();
    return driver.executeScript('return window.__keldaneRecoveryClicked');
  });
}

// Waits for the recovery's answer: its dialog or its refusal. A button ready again with neither for
// SILENT_MS fails at once, as does no answer within DIALOG_TIMEOUT_MS; each names what was shown.
async function recoveryAnswer(driver, what) {
  const deadline = Date.now() + DIALOG_TIMEOUT_MS;
  let silentSince = null;
  let now = null;
  while (Date.now() < deadline) {
    now = await recoveryShown(driver);
    if (now.phrase !== null || now.errors.length > 0) return now;
    silentSince = now.ready ? silentSince ?? Date.now() : null;
    if (silentSince !== null && Date.now() - silentSince > SILENT_MS) {
      throw new Error(`${what}: the button is ready again with neither a dialog nor a word\n${JSON.stringify(now)}`);
    }
    await new Promise((done) => setTimeout(done, 250));
  }
  throw new Error(`${what} did not come within ${DIALOG_TIMEOUT_MS / 1000} s\n${JSON.stringify(now)}`);
}

test('a killed coordinator\'s night with a run at work is recovered on a busy machine, and the run is not started again', async () => {
  const home = makeFixtureHome();
  let night;
  let proxy;
  let window;
  let load;
  let releaseLease;
  try {
    await writeNightHome(home);
    night = await startNight(home);
    proxy = await codexHoldingProxy(night.server.url);
    routeCodexThrough(home, night.server.url, proxy.url);
    window = await openWindow({ display: display.display, home, env: night.env });
    const { driver } = window;

    await buildOvernightPlan(driver, 2, TIMEOUTS);
    await startApprovedNight(driver, 2, TIMEOUTS);
    // The Claude run ends; the Codex run is at work, its model answer held.
    await waitFor('the Claude run to end and the Codex run to be at work', PLAN_TIMEOUT_MS, async () => {
      const items = Object.fromEntries((await loadMorningBrief(driver)).items.map((item) => [item.project, item]));
      return items.web && items.web.verdict !== 'in_progress' && items.web.verdict !== 'not_started'
        && items.api?.verdict === 'in_progress' && proxy.codexAsks() >= 1;
    });
    assert.equal(proxy.codexAsks(), 1, 'Codex asked once for its turn');
    const before = nightPlan(home);
    const codexBefore = itemsByProject(before).api;
    assert.equal(codexBefore.state, 'running', JSON.stringify(codexBefore));
    const coordinator = before.worker_pid;
    assert.ok(liveInHome(home, coordinator), `coordinator ${coordinator} alive`);
    process.kill(coordinator, 'SIGKILL');
    await waitFor('the coordinator to end', 10_000, async () => !liveInHome(home, coordinator));
    const codexWorker = codexBefore.receipt?.worker_pid;
    assert.ok(codexWorker && liveInHome(home, codexWorker), `the Codex run's worker ${codexWorker} outlives its coordinator`);

    await waitFor('the recovery to be offered', FOLLOW_MS, async () => (await recoveryShown(driver)).ready);
    load = busyEveryCore();
    const busy = `with ${load.count} cores busy`;

    // A coordinator that holds the night again by the click: the refusal stands beside the button.
    releaseLease = await holdLease(home, before);
    await clickRecovery(driver);
    const refused = await recoveryAnswer(driver, `the refused recovery ${busy}`);
    releaseLease();
    assert.equal(refused.phrase, null, JSON.stringify(refused));
    assert.deepEqual(refused.errors, ['현재 coordinator가 이 밤 계획을 이미 관제하고 있습니다.'], JSON.stringify(refused));
    // The view read again (as a switch back to it does) offers the recovery once the lease is free.
    await clickShown(driver, 'button.nav-button[aria-label="Control board"]', VIEW_TIMEOUT_MS);
    await clickShown(driver, 'button.nav-button[aria-label="Overnight"]', VIEW_TIMEOUT_MS);

    await clickRecovery(driver);
    const shown = await recoveryAnswer(driver, `the recovery dialog or its refusal ${busy}`);
    assert.deepEqual(shown.errors, [], 'this night can be recovered');

    // Only the Codex run is left to watch; the Claude run, ended while no coordinator watched, is not
    // counted (and is gone from the dialog if its coordinator settled it before the kill).
    assert.equal(shown.phrase, '밤 계획 1개 복구 승인', JSON.stringify(shown));
    const tags = Object.fromEntries(shown.items);
    assert.equal(tags.api, '실행 중', JSON.stringify(shown));
    assert.ok(tags.web === undefined || tags.web === '완료', JSON.stringify(shown));

    // The view's poll goes on under the open dialog: the morning's read writes the ended Claude run's
    // final Git snapshot into the plan, since no coordinator holds it. The recovery stays as confirmed.
    await loadMorningBrief(driver);
    assert.ok(itemsByProject(nightPlan(home)).web.workspace_final, 'the Claude run\'s final snapshot is in the plan');

    await (await driver.findElement(By.css('.recovery-approval-dialog .approval-phrase input'))).sendKeys(shown.phrase);
    const confirm = await driver.findElement(By.css('.recovery-approval-dialog .approval-confirm'));
    await waitFor('confirm to be enabled by the exact phrase', VIEW_TIMEOUT_MS, () => confirm.isEnabled());
    await confirm.click();
    const resumed = await waitFor('the resumed answer', PLAN_TIMEOUT_MS, async () => {
      const errors = [...await textsIn(driver, '.approval-dialog .approval-error'), ...await textsIn(driver, '.approval-inline-error')];
      return errors.length > 0 ? { errors } : (await textsIn(driver, '.portfolio-inline-result'))[0];
    });
    assert.equal(typeof resumed, 'string', `the night did not resume: ${JSON.stringify(resumed)}`);
    load.stop();
    assert.match(resumed, /^밤 coordinator가 실행 중인 작업 1개를 다시 맡았습니다\./);

    // The plan reads running again under its new coordinator, which has looked at its runs since.
    const taken = nightPlan(home);
    assert.notEqual(taken.worker_pid, coordinator);
    assert.equal(taken.state, 'running', taken.error);
    await waitFor('the window to show the new coordinator at work', FOLLOW_MS, async () => {
      const meta = await textsIn(driver, '.night-plan-meta');
      const running = await driver.executeScript(
        "return !!document.querySelector('.night-plan-head .night-plan-state.night-plan-state--running')");
      return running && meta.some((text) => text.includes(`coordinator pid ${taken.worker_pid}`))
        && (await textsIn(driver, '.night-plan-recover-button')).length === 0;
    });
    const ticked = await waitFor('a tick of the resumed coordinator', FOLLOW_MS, async () => {
      const plan = nightPlan(home);
      return Date.parse(plan.updated_at) > Date.parse(taken.updated_at) ? plan : null;
    });

    // The Codex item keeps its run: the same start and worker, one turn asked of the model, one run on its route.
    assert.equal(ticked.state, 'running', ticked.error);
    assert.ok(liveInHome(home, ticked.worker_pid), `coordinator ${ticked.worker_pid} alive`);
    const codexAfter = itemsByProject(ticked).api;
    assert.equal(codexAfter.state, 'running', JSON.stringify(codexAfter));
    assert.equal(codexAfter.started_at, codexBefore.started_at);
    assert.deepEqual(codexAfter.receipt, codexBefore.receipt);
    assert.equal(proxy.codexAsks(), 1, 'Codex was asked for one turn');
    const runs = await invoke(driver, 'load_night_run_history', {});
    assert.ok(runs.ok, runs.error);
    const key = codexBefore.approved.dispatch.preflight.idempotency_key;
    const codexRuns = runs.ok.runs.filter((run) => run.idempotency_key === key);
    assert.equal(codexRuns.length, 1, JSON.stringify(codexRuns));
    assert.equal(codexRuns[0].status, 'running', JSON.stringify(codexRuns[0]));
  } finally {
    load?.stop();
    releaseLease?.();
    await window?.close();
    proxy?.stop();
    stopHomeProcesses(home);
    night?.server.stop();
    home.remove();
  }
});
