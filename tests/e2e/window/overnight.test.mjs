// The overnight view in the real window: a fixture home with one Claude, one Codex and one Hermes
// candidate, the plan built and registered by the core, and the approval commands answering for it.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, waitFor } from './harness.mjs';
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

async function clickWhenShown(css) {
  const element = await waitFor(`${css} to be shown`, VIEW_TIMEOUT_MS, async () => {
    const [found] = await window.driver.findElements(By.css(css));
    return found && (await found.isDisplayed()) && (await found.isEnabled()) ? found : null;
  });
  await element.click();
}

function textsOf(css) {
  return window.driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', css);
}

test('the plan is built by the core, drawn in the window and registered for approval', async () => {
  await clickWhenShown('.onboarding-language button:first-child');
  await clickWhenShown('.onboarding-skip');
  await clickWhenShown('button.nav-button[aria-label="Overnight"]');
  await waitFor('the empty overnight view', VIEW_TIMEOUT_MS, async () => (await textsOf('.overnight-empty h2')).length === 1);
  await clickWhenShown('.sleep-chip:nth-child(4)');
  await clickWhenShown('.generate-plan-button');

  const projects = await waitFor('the plan cards', PLAN_TIMEOUT_MS, async () => {
    const errors = await textsOf('.plan-error p');
    if (errors.length > 0) throw new Error(`the plan failed: ${errors[0]}`);
    const shown = await textsOf('.candidate-card .candidate-project');
    return shown.length === 3 ? shown : null;
  });
  assert.deepEqual([...projects].sort(), ['api', 'site', 'web']);
  assert.equal((await textsOf('.schedule-lane')).length, 3);
  assert.equal((await textsOf('.budget-card')).length, 3);
  assert.equal((await textsOf('.route-card')).length, 6);
  assert.match((await textsOf('.plan-index span'))[1], /^8h max · 24h evidence window$/);
  saveArtifact('window-overnight-plan.png', await takeScreenshot(window.driver));

  // The plan the window shows is the one registered: its runs have no preflight in this build, so
  // no run is approvable and the whole night has nothing to start.
  assert.equal((await textsOf('.request-approval-button')).length, 0);
  assert.equal((await textsOf('.portfolio-handoff')).length, 0);
  assert.deepEqual(await invoke(window.driver, 'prepare_portfolio_approval', {}),
    { error: '한 번에 시작할 수 있는 야간 작업이 없습니다.' });
  assert.deepEqual(await invoke(window.driver, 'prepare_dispatch_approval', { draftId: 'night:1:web:claude:native', idempotencyKey: 'k' }),
    { error: '이 야간 계획은 더 이상 유효하지 않습니다. 추천을 다시 만들어 주세요.' });
  assert.deepEqual(await invoke(window.driver, 'cancel_dispatch_approval', { approvalId: 'approval-1-1-k' }), { ok: null });
  // The dispatch step of this build answers its own text, shown as any error would be.
  assert.deepEqual(await invoke(window.driver, 'dispatch_approved_codex', { approvalId: 'a', idempotencyKey: 'k', confirmationPhrase: 'p' }),
    { error: '이 기능은 아직 이 빌드에 없습니다: dispatch_approved_codex' });
});
