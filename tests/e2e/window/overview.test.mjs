// The real window fed by the core: a fixture home with Claude Code, Codex and Grok sessions
// shows them in the inbox and as work on the control board.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { writeAgentStores } from './agent_stores.mjs';
import { invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, waitFor, clickShown, textsIn } from './harness.mjs';

const VIEW_TIMEOUT_MS = 60_000;

let display;
let home;
let window;
let expected;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  expected = writeAgentStores(home.env.HOME);
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const clickWhenShown = (css) => clickShown(window.driver, css, VIEW_TIMEOUT_MS);
const textsOf = (css) => textsIn(window.driver, css);

const pageText = () => window.driver.executeScript('return document.body.textContent');

async function waitForTexts(what, css, count) {
  return waitFor(what, VIEW_TIMEOUT_MS, async () => {
    const texts = await textsOf(css);
    return texts.length >= count ? texts : null;
  });
}

test('the page is hosted and the first start leads through onboarding to the app', async () => {
  assert.equal(await window.driver.executeScript(
    "return typeof window.__KELDANE__ === 'object' && typeof window.__KELDANE__.invoke === 'function'"), true);
  // Onboarding comes after the overview has loaded; English makes the texts below fixed.
  await clickWhenShown('.onboarding-language button:first-child');
  assert.equal(await window.driver.executeScript("return document.documentElement.lang"), 'en');
  await clickWhenShown('.onboarding-skip');
  await waitFor('the app shell', VIEW_TIMEOUT_MS, async () =>
    (await window.driver.findElements(By.css('.app-shell .sidebar'))).length === 1);
});

test('the inbox lists the fixture sessions from the core, grouped by what they need', async () => {
  await clickWhenShown('button.nav-button[aria-label="Session inbox"]');
  await waitForTexts('the inbox rows', '.session-row .session-title-text', 4);

  assert.deepEqual(await textsOf('.session-section--attention .session-title-text'), [expected.needsMe]);
  assert.deepEqual(await textsOf('.session-section--live .session-title-text'), [expected.running]);
  assert.deepEqual(await textsOf('.session-section--recent .session-title-text'), expected.recent);
  // Archived threads stay out of the inbox.
  assert.equal((await pageText()).includes(expected.archived), false);

  // One row's record fields as the core wrote them.
  const heron = await window.driver.executeScript(`
    const row = [...document.querySelectorAll('.session-row')]
      .find((r) => r.querySelector('.session-title-text').textContent === arguments[0]);
    return {
      repo: row.querySelector('.session-repo').textContent,
      chips: [...row.querySelectorAll('.context-chip-text')].map((e) => e.textContent),
      status: row.querySelector('.session-status').textContent,
      meta: row.querySelector('.session-meta').textContent,
      badges: [...row.querySelectorAll('.capability-badge')].map((e) => e.textContent),
    };`, expected.running);
  assert.deepEqual(heron.chips, ['feat/audit-pages', 'gpt-5.1-codex']);
  assert.equal(heron.repo, 'heron-api');
  assert.deepEqual(heron.badges, ['LIVE', 'NATIVE', 'FORK']);
  assert.match(heron.meta, /^\d+m ago · /);

  // Every row has a readable time, whatever form its store wrote it in.
  for (const meta of await textsOf('.session-row .session-meta')) {
    assert.doesNotMatch(meta, /Time unavailable|NaN|Invalid/);
  }

  const sources = await window.driver.executeScript(
    "return [...document.querySelectorAll('.provider-filter')].map((b) => b.getAttribute('aria-label'))");
  assert.ok(sources.includes('Claude sessions 2'), sources.join(', '));
  assert.ok(sources.includes('Grok sessions 1'), sources.join(', '));

  saveArtifact('window-inbox.png', await takeScreenshot(window.driver));
});

test('the control board shows one card per project in the lane its newest session decides', async () => {
  await clickWhenShown('button.nav-button[aria-label="Control board"]');
  await waitForTexts('the board cards', '.work-card .work-card-title', 4);

  for (const [lane, title] of Object.entries(expected.board)) {
    assert.deepEqual(await textsOf(`.board-lane--${lane} .work-card-title`), [title], lane);
  }
  assert.deepEqual(await textsOf('.board-lane--waiting .work-card-title'), []);
  assert.deepEqual(await textsOf('.board-pulse-count'), ['1', '1', '0', '1', '1']);

  // Today's excerpts: the user's and the agents' words, never Codex's own context block and
  // never a credential.
  const excerpts = await textsOf('.memory-text');
  for (const text of expected.excerpts) assert.ok(excerpts.includes(text), `missing excerpt: ${text}`);
  const page = await window.driver.executeScript('return document.documentElement.outerHTML');
  assert.equal(page.includes(expected.secret), false);
  assert.equal(excerpts.some((text) => text.includes('environment_context')), false);

  // Open the blocked project's memory so the screenshot shows excerpts too.
  await clickWhenShown('.board-lane--needs_me .work-card .project-memory summary');
  const opened = '.board-lane--needs_me .project-memory[open] .memory-text';
  await waitFor('the open memory to show', VIEW_TIMEOUT_MS, async () =>
    (await window.driver.findElement(By.css(opened))).isDisplayed());
  assert.equal((await textsOf(opened))[0], expected.excerpts[0]);
  saveArtifact('window-board.png', await takeScreenshot(window.driver));
});

// Codex's log store is a FIFO: no Codex thread can be told running or idle. The inbox reads each
// "Unknown", and the watch counts them apart, never as quiet.
test('threads whose live state cannot be read are counted unknown in the watch, as the inbox reads them', async () => {
  const logs = join(home.env.HOME, '.codex/logs_2.sqlite');
  rmSync(logs, { force: true });
  assert.equal(spawnSync('mkfifo', [logs]).status, 0, 'mkfifo');

  await clickWhenShown('button.nav-button[aria-label="Session inbox"]');
  await clickWhenShown('.refresh-button');
  const unknownRows = await waitFor('the Codex rows to read unknown', VIEW_TIMEOUT_MS, async () => {
    const rows = await window.driver.executeScript(`
      return [...document.querySelectorAll('.session-row')]
        .filter((row) => row.querySelector('.provider-mark')?.textContent === 'CX')
        .map((row) => row.querySelector('.session-status').textContent);`);
    return rows.length > 0 && rows.every((status) => status === 'Unknown') ? rows : null;
  });

  const overview = (await invoke(window.driver, 'load_workspace_overview', {})).ok;
  const unknown = overview.snapshot.sessions.filter((session) => !session.archived && session.status === 'unknown');
  assert.ok(unknown.length >= unknownRows.length, JSON.stringify(unknown.map((session) => session.id)));
  assert.equal(overview.tamsel_watch.unknown_sessions, unknown.length);

  await clickWhenShown('button.nav-button[aria-label="Ask Tamsel"]');
  const watch = await waitFor('the watch to count them', VIEW_TIMEOUT_MS, async () => {
    const cells = await window.driver.executeScript(`
      return Object.fromEntries([...document.querySelectorAll('.watch-telemetry div')]
        .map((cell) => [cell.querySelector('dt').textContent, Number(cell.querySelector('dd').textContent)]));`);
    return cells['STATE UNKNOWN'] === unknown.length ? cells : null;
  });
  const counted = overview.snapshot.sessions.filter((session) => !session.archived
    && ['completed', 'idle'].includes(session.status)).length;
  assert.equal(watch['QUIET SESSIONS'], counted, JSON.stringify(watch));
  saveArtifact('window-watch-unknown.png', await takeScreenshot(window.driver));
});
