// The overnight view in the real window: a fixture home whose fake tools make one Claude, one Codex
// and one Hermes run ready; the plan built and registered by the core, one run approved in two steps.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buildOvernightPlan, invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, waitFor, textsIn } from './harness.mjs';
import { writePlanHome } from './plan_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
// The plan reads every store and asks each fake tool for its usage.
const PLAN_TIMEOUT_MS = 120_000;

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  writePlanHome(home.env.HOME);
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const textsOf = (css) => textsIn(window.driver, css);

test('a run of the core\'s plan is approved in two steps in the window', async () => {
  const projects = await buildOvernightPlan(window.driver, 3, { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS });
  assert.deepEqual([...projects].sort(), ['api', 'site', 'web']);
  assert.equal((await textsOf('.schedule-lane')).length, 3);
  assert.equal((await textsOf('.budget-card')).length, 3);
  assert.equal((await textsOf('.route-card')).length, 6);
  assert.match((await textsOf('.plan-index span'))[1], /^8h max · 24h evidence window$/);
  saveArtifact('window-overnight-plan.png', await takeScreenshot(window.driver));

  // Every run of the fixture is ready: one approval per card, and the whole night is offered.
  assert.equal((await textsOf('.dispatch-preflight .plan-tag')).filter((t) => t === 'Ready for approval').length, 3);
  assert.equal((await textsOf('.portfolio-handoff')).length, 1);

  // Approve the Codex run: open its preflight, prepare, type the phrase the core asked for, confirm.
  const card = await waitFor('the Codex card', VIEW_TIMEOUT_MS, async () => {
    for (const candidate of await window.driver.findElements(By.css('.candidate-card'))) {
      const [project] = await candidate.findElements(By.css('.candidate-project'));
      if (project && (await project.getText()) === 'api') return candidate;
    }
    return null;
  });
  await (await card.findElement(By.css('.dispatch-preflight > summary'))).click();
  const button = await card.findElement(By.css('.request-approval-button'));
  await window.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', button);
  await waitFor('the approval button', VIEW_TIMEOUT_MS, () => button.isEnabled());
  await button.click();
  const phrase = await waitFor('the approval dialog', VIEW_TIMEOUT_MS, async () => (await textsOf('.approval-dialog .approval-phrase code'))[0]);
  assert.equal(phrase, 'api 시작 승인');
  assert.deepEqual(await textsOf('.approval-dialog h2'), ['Start this one run?']);
  const confirm = await window.driver.findElement(By.css('.approval-confirm'));
  assert.equal(await confirm.isEnabled(), false);
  const input = await window.driver.findElement(By.css('.approval-phrase input'));
  await input.sendKeys(phrase);
  await waitFor('confirm to be enabled by the exact phrase', VIEW_TIMEOUT_MS, () => confirm.isEnabled());
  await confirm.click();

  // The core consumes the approval and starts the run: the dialog closes and the card shows the
  // receipt the Codex route answered.
  const outcome = await waitFor('the dispatch answer', PLAN_TIMEOUT_MS, async () => {
    const errors = await textsOf('.approval-dialog .approval-error');
    if (errors.length > 0) return { error: errors[0] };
    const [state] = await card.findElements(By.css('.dispatch-receipt .receipt-state'));
    return state ? { receipt: await state.getText(), classes: await (await card.findElement(By.css('.dispatch-receipt'))).getAttribute('class') } : null;
  });
  // The fixture's fake Codex answers the probe but not the thread resume (it answers that request
  // with its usage reading), so the night worker refuses to start a turn on a thread that is not the
  // approved one, and the dialog says why instead of claiming a started run.
  assert.deepEqual(outcome, { error: 'Codex가 반환한 thread id, cwd, 승인 정책 또는 sandbox가 계약과 다릅니다.' });
  // Two frames and a moment, so the snapshot shows the answer that was just drawn.
  await window.driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
  saveArtifact('window-overnight-approval.png', await takeScreenshot(window.driver));

  // The dialog stays open with the reason. The plan's approval was spent on this run, so the
  // whole night of that plan can no longer be approved.
  assert.equal((await textsOf('.approval-dialog')).length, 1);
  assert.deepEqual(await invoke(window.driver, 'prepare_portfolio_approval', {}),
    { error: '이 야간 계획은 더 이상 유효하지 않습니다. 추천을 다시 만들어 주세요.' });
});
