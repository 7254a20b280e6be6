// A whole night in the real window with the real Codex and Claude Code against a loopback model:
// the plan built from sessions the real tools wrote, the whole night approved in two steps, the
// detached coordinator running both runs, and the morning inbox showing each with its Git evidence.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { buildOvernightPlan, clickShown, invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, textsIn, waitFor } from './harness.mjs';
import { NOTES_FILE, approveWholeNight, morningItem, startNight, stopHomeProcesses, writeNightHome } from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
// The plan reads every store and asks the real Codex app-server for its usage.
const PLAN_TIMEOUT_MS = 120_000;
// The coordinator looks at its runs every 15 seconds; each run is one short turn of a real tool.
const NIGHT_TIMEOUT_MS = 150_000;

let display;
let home;
let night;
let window;
let projects;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  projects = await writeNightHome(home);
  night = await startNight(home);
  window = await openWindow({ display: display.display, home, env: night.env });
});

after(async () => {
  await window?.close();
  // The coordinator and the run workers are detached from the window and outlive it.
  if (home) stopHomeProcesses(home);
  night?.server.stop();
  await display?.stop();
  home?.remove();
});

const clickWhenShown = (css) => clickShown(window.driver, css, VIEW_TIMEOUT_MS);
const textsOf = (css) => textsIn(window.driver, css);
const settle = () => window.driver.executeAsyncScript(
  'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');


test('a whole night of one Codex and one Claude run is approved, run and reviewed in the morning', async () => {
  const shown = await buildOvernightPlan(window.driver, 2, { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS });
  assert.deepEqual([...shown].sort(), ['api', 'web']);
  assert.equal((await textsOf('.dispatch-preflight .plan-tag')).filter((t) => t === 'Ready for approval').length, 2);

  // The whole night in two steps; each run in its own lane, each lane on its own subscription, so
  // both can start at once. The coordinator takes the night over and settles both.
  const brief = await approveWholeNight(window.driver, 2, {
    viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS, nightTimeoutMs: NIGHT_TIMEOUT_MS,
    beforeConfirm: async () => {
      assert.deepEqual(await textsOf('.portfolio-approval-dialog h2'), ['Start this exact night plan?']);
      const lines = await textsOf('.portfolio-approval-list li');
      assert.equal(lines.length, 2);
      for (const lane of [/api.*Codex subscription · \S+ max · Start now/, /web.*Claude subscription · \S+ max · Start now/]) {
        assert.ok(lines.some((line) => lane.test(line)), `${lane} in\n${lines.join('\n')}`);
      }
    },
  });
  const bySurface = Object.fromEntries(brief.items.map((item) => [item.surface, item]));
  for (const [surface, project] of [['codex', 'api'], ['claude', 'web']]) {
    const item = bySurface[surface];
    assert.ok(item, `${surface} item in the brief`);
    assert.equal(item.project, project);
    assert.equal(item.coordinator_state, 'completed', `${surface}: ${item.error ?? item.verdict_reason}`);
    assert.equal(item.verdict, 'ready_to_review', `${surface}: ${item.verdict_reason}`);
    assert.equal(item.provenance_verified, true);
    assert.equal(item.workspace_evidence.state, 'changed');
    assert.equal(item.workspace_evidence.head_changed, false);
    assert.deepEqual(item.workspace_evidence.changed_files.map((file) => [file.path, file.change]), [[NOTES_FILE, 'added']]);
  }
  assert.equal(brief.plan_state, 'completed');
  // The files are the tools' own doing, through the tool calls their goals asked for.
  assert.equal(readFileSync(join(projects.web, NOTES_FILE), 'utf8'), 'Signup checks the password length.\n');
  assert.equal(readFileSync(join(projects.api, NOTES_FILE), 'utf8'), 'Rate limit test fixed.\n');

  // The window's inbox (which polls) shows both, each with its verdict and its final workspace change.
  await waitFor('the morning inbox with both runs settled', VIEW_TIMEOUT_MS, async () => {
    const statuses = await textsOf('.morning-brief-item .morning-item-status');
    const evidence = await textsOf('.morning-brief-item .workspace-evidence-head strong');
    return statuses.length === 2 && statuses.every((text) => text === 'Review result')
      && evidence.length === 2 && evidence.every((text) => text === 'Changes found');
  });
  assert.deepEqual([...await textsOf('.morning-item-project')].sort(), ['api', 'web']);
  assert.deepEqual(await textsOf('.morning-brief-item .workspace-evidence-files code'), [NOTES_FILE, NOTES_FILE]);

  // Each item's evidence: the provider's own ledger, and the Git comparison with its baseline.
  for (const project of ['api', 'web']) {
    const item = await waitFor(`the ${project} item`, VIEW_TIMEOUT_MS, () => morningItem(window.driver, project));
    const open = await item.findElement(By.css('.morning-item-actions button'));
    await window.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', open);
    await open.click();
    const verdict = await waitFor(`the ${project} evidence`, VIEW_TIMEOUT_MS, async () => {
      const errors = await textsOf('.morning-evidence .night-evidence-error');
      if (errors.length > 0) throw new Error(`${project} evidence failed: ${errors[0]}`);
      return (await textsOf('.morning-evidence .night-evidence-panel .night-verdict'))[0];
    });
    assert.equal(verdict, 'Ready to review');
    assert.ok((await textsOf('.morning-evidence .night-attempt blockquote')).includes('The night run is done.'));
    assert.deepEqual(await textsOf('.morning-evidence .workspace-evidence.is-expanded .workspace-evidence-files code'), [NOTES_FILE]);
    assert.deepEqual(await textsOf('.morning-evidence .workspace-evidence.is-expanded .workspace-evidence-final'), ['Final observation']);
    if (project === 'web') {
      await window.driver.executeScript('document.querySelector(".morning-brief-section").scrollIntoView()');
      await settle();
      saveArtifact('window-whole-night-morning.png', await takeScreenshot(window.driver));
    } else {
      await open.click();
    }
  }

  // Both runs spoke to the loopback model: the requests carry the prompts Keldane built.
  const requests = readFileSync(night.log, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  const prompts = (path) => requests.filter((r) => r.path.split('?')[0].endsWith(path)).map((r) => JSON.stringify(r.body));
  assert.ok(prompts('/v1/responses').some((body) => body.includes('Overnight goal')), 'Codex carried the night contract');
  assert.ok(prompts('/v1/messages').some((body) => body.includes('Overnight goal')), 'Claude Code carried the night contract');
});

// After the night the Claude fork and the Codex turn are the app's own work, not the user's: the
// inbox, the sidebar, the watch and the board count the user's two sessions, as the plan does, and
// the board's night lanes are the morning's counts. The window follows the night without its
// refresh button.
test('after the night every view counts only the user\'s sessions and agrees with the plan and the morning', async () => {
  const brief = (await invoke(window.driver, 'load_morning_brief', {})).ok;
  assert.ok(brief, 'the morning brief');
  await clickWhenShown('button.nav-button[aria-label="Control board"]');
  const pulse = async () => Object.fromEntries(await window.driver.executeScript(
    'return [...document.querySelectorAll(".board-lane")].map((lane) => [lane.dataset.lane, lane.querySelectorAll(".work-card").length])'));
  // The overview read when the window opened predates the runs; the nights' poll brings the new one.
  const nightCards = () => window.driver.executeScript(
    'return [...document.querySelectorAll(".work-card")].filter((card) => card.textContent.includes("밤 작업 · ")).length');
  const lanes = await waitFor('the board to show the night\'s work', 90_000, async () =>
    (await nightCards()) === brief.items.length ? pulse() : null);
  assert.equal(lanes.review ?? 0, brief.review_count);
  assert.equal(lanes.running ?? 0, brief.in_progress_count);
  assert.equal(lanes.needs_me ?? 0, brief.attention_count);
  const sessionsOnCards = await window.driver.executeScript(
    'return [...document.querySelectorAll(".work-card")].map((card) => card.textContent.match(/(\\d+) sessions?/)?.[1] ?? "0").map(Number)');
  assert.equal(sessionsOnCards.reduce((a, b) => a + b, 0), 2, `sessions on the cards: ${sessionsOnCards}`);

  const filters = await window.driver.executeScript(
    'return [...document.querySelectorAll(".provider-filter")].map((button) => button.getAttribute("aria-label"))');
  assert.ok(filters.includes('All sessions 2'), filters.join(', '));
  assert.ok(filters.includes('Claude sessions 1'), filters.join(', '));
  assert.ok(filters.includes('Codex sessions 1'), filters.join(', '));

  await clickWhenShown('button.nav-button[aria-label="Session inbox"]');
  await waitFor('the inbox rows', VIEW_TIMEOUT_MS, async () => (await textsOf('.session-row')).length > 0);
  assert.equal((await textsOf('.session-row')).length, 2);

  await clickWhenShown('button.nav-button[aria-label="Ask Tamsel"]');
  const [running, needsYou, quiet] = (await waitFor('the watch', VIEW_TIMEOUT_MS, async () => {
    const values = await textsOf('.watch-telemetry dd');
    return values.length === 3 ? values : null;
  })).map(Number);
  assert.equal(needsYou, brief.attention_count);
  assert.equal(running + quiet, 2);

  // The plan, built again, considered the same two sessions.
  const plan = await invoke(window.driver, 'generate_overnight_plan', { sleepHours: 8 });
  assert.ok(plan.ok, plan.error);
  assert.equal(plan.ok.sessions_considered, 2);
});
