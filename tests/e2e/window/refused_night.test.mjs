// A night whose Claude run asks for a command the night's own rules refuse, in the real window with
// the real Codex and Claude Code against a loopback model: the morning names the refused command
// and counts the run as needing the user, not as done, and so does the run history; the next plan
// offers the work again, until the user marks the item reviewed, and then both say it was
// reviewed, never that it was completed.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buildOvernightPlan, invoke, makeFixtureHome, openWindow, startDisplay, textsIn, waitFor } from './harness.mjs';
import { approveWholeNight, morningItem, startNight, stopHomeProcesses, writeNightHome } from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const NIGHT_TIMEOUT_MS = 150_000;

let display;
let home;
let night;
let window;
let projects;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  projects = await writeNightHome(home, { claudeCall: ['Bash', { command: 'rm README.md' }] });
  night = await startNight(home);
  window = await openWindow({ display: display.display, home, env: night.env });
});

after(async () => {
  await window?.close();
  if (home) stopHomeProcesses(home);
  night?.server.stop();
  await display?.stop();
  home?.remove();
});

// What the plan, built again through the app, makes of each project: drafted with its lines, or
// left out with its reason.
async function planAgain() {
  const plan = await invoke(window.driver, 'generate_overnight_plan', { sleepHours: 8 });
  assert.ok(plan.ok, plan.error);
  const drafted = Object.fromEntries(plan.ok.candidates.map((c) => [c.project, c.verification.join('\n')]));
  const left = Object.fromEntries(plan.ok.exclusions.map((e) => [e.project, e.reason]));
  return { drafted, left };
}

const webItem = () => morningItem(window.driver, 'web');

test('a run the night\'s rules refused is named in the morning and offered again until reviewed', async () => {
  const shown = await buildOvernightPlan(window.driver, 2, { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS });
  assert.deepEqual([...shown].sort(), ['api', 'web']);
  const brief = await approveWholeNight(window.driver, 2,
    { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS, nightTimeoutMs: NIGHT_TIMEOUT_MS });

  const bySurface = Object.fromEntries(brief.items.map((item) => [item.surface, item]));
  const web = bySurface.claude;
  assert.equal(web.project, 'web');
  assert.equal(web.coordinator_state, 'completed', web.error ?? web.verdict_reason);
  assert.equal(web.verdict, 'needs_attention', web.verdict_reason);
  assert.equal(web.refused_count, 1);
  assert.deepEqual(web.refused_calls, ['Bash(rm README.md)']);
  assert.equal(web.workspace_evidence.state, 'unchanged');
  assert.ok(existsSync(join(projects.web, 'README.md')), 'the refused command removed nothing');
  assert.equal(bySurface.codex.verdict, 'ready_to_review', bySurface.codex.verdict_reason);
  assert.equal(bySurface.codex.refused_count, 0);
  assert.equal(brief.attention_count, 1);

  // The window (which polls) names what was refused, on the item that needs the user, beside its
  // final workspace observation.
  await waitFor('the refusal in the morning inbox', VIEW_TIMEOUT_MS, async () => {
    const item = await webItem();
    if (!item || (await item.findElements(By.css('.morning-item-refused'))).length !== 1) return false;
    return (await item.findElement(By.css('.workspace-evidence-head strong')).getText()) === 'No changes';
  });
  assert.deepEqual(await textsIn(window.driver, '.morning-brief-item .morning-item-refused'),
    ['Refused by the night\'s rules: 1 · Bash(rm README.md)']);
  // The run history reads each run as the morning does: the refused one needs the user, the one
  // that changed its workspace waits for review.
  const historyStates = () => window.driver.executeScript(`return Object.fromEntries([...document.querySelectorAll('.night-run-card')]
    .map((card) => [card.querySelector('.night-run-project').textContent.split(' · ')[0],
                    card.querySelector('.night-run-state').textContent]))`);
  const states = await waitFor('the run history of both runs', VIEW_TIMEOUT_MS, async () => {
    const cards = await historyStates();
    return cards.web && cards.api ? cards : null;
  });
  assert.deepEqual(states, { web: 'Needs you first', api: 'Review result' });

  // The refused run's work is not done: offered again, with a line naming the run it follows. The
  // Codex run changed its workspace and is done.
  const first = await planAgain();
  assert.match(first.drafted.web ?? '', /밤 실행 규칙이 도구 호출 1개를 거부했으므로/, JSON.stringify(first));
  assert.match(first.left.api ?? '', /완료된 작업/, JSON.stringify(first));

  // The user looks into it and marks it reviewed: from then on its work is not offered again, and
  // the plan says it was reviewed, not completed.
  const item = await waitFor('the web item', VIEW_TIMEOUT_MS, webItem);
  const mark = await waitFor('its mark-reviewed button', VIEW_TIMEOUT_MS, async () => {
    for (const button of await item.findElements(By.css('.morning-item-actions button'))) {
      if ((await button.getText()) === 'Mark reviewed') return button;
    }
    return null;
  });
  await window.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', mark);
  await mark.click();
  await waitFor('the item reviewed', VIEW_TIMEOUT_MS, async () => {
    const [failure] = await textsIn(window.driver, '.morning-brief-section [role="alert"]');
    if (failure) throw new Error(`marking it reviewed failed: ${failure}`);
    return (await (await webItem())?.findElement(By.css('.morning-item-status')).getText()) === 'Reviewed';
  });
  // The history follows the review as the morning does.
  const reviewed = await waitFor('the reviewed run in the history', VIEW_TIMEOUT_MS, async () => {
    const cards = await historyStates();
    return cards.web === 'Reviewed' ? cards : null;
  });
  assert.deepEqual(reviewed, { web: 'Reviewed', api: 'Review result' });
  const second = await planAgain();
  assert.equal(second.drafted.web, undefined, JSON.stringify(second));
  assert.match(second.left.web ?? '', /도구 호출 1개를 거부했고 사용자가 그 결과를 검토한 작업이라/, JSON.stringify(second));
  assert.doesNotMatch(second.left.web ?? '', /완료/, JSON.stringify(second));
});
