// What the user does in the morning shows in every view at once, in the real window with the real
// Codex and Claude Code against a loopback model. After a night whose Claude run was refused a
// command (it needs the user) and whose Codex run changed its project (a result to review): marking
// an item reviewed, reopening it and reviewing the other moves the morning, the board, the watch,
// the inbox and the chat's own reading of the workspace together, without the refresh button. The
// nights' poll never sees a review, so only the action itself can bring the other views along.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { buildOvernightPlan, clickShown, invoke, makeFixtureHome, openWindow, reloadWithPreferences, startDisplay, textsIn, waitFor } from './harness.mjs';
import {
  approveWholeNight, holdingProxy, loadMorningBrief, morningItem, nightViews, startApprovedNight, startNight, stopHomeProcesses,
  writeNightHome,
} from './night_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_TIMEOUT_MS = 120_000;
const NIGHT_TIMEOUT_MS = 150_000;
// The window shows a night's runs once the nights' poll (every 20 s) sees them.
const NIGHT_SEEN_MS = 90_000;
// One overview load after the action; the nights' poll would never bring a review at all.
const FOLLOW_MS = 30_000;

let display;
let home;
let night;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  await writeNightHome(home, { claudeCall: ['Bash', { command: 'rm README.md' }] });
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

const script = (text, ...args) => window.driver.executeScript(text, ...args);
const show = (label) => clickShown(window.driver, `button.nav-button[aria-label="${label}"]`, VIEW_TIMEOUT_MS);

// The morning's counts, from the overnight view.
async function morningCounts() {
  await show('Overnight');
  return waitFor('the morning counts', VIEW_TIMEOUT_MS, async () => {
    const values = await textsIn(window.driver, '.morning-brief-counts dd');
    return values.length === 5 ? { needsYou: Number(values[0]), review: Number(values[1]) } : null;
  });
}

// What each view says of the night's two items, read view by view. Each view is read from what the
// window holds; none is refreshed by hand. Without `morning` the overnight view is not opened: its
// own poll of the morning would otherwise bring the other views along in time.
async function views(titles, { morning = true } = {}) {
  const out = {};
  if (morning) out.morning = await morningCounts();
  await show('Control board');
  await waitFor('the board', VIEW_TIMEOUT_MS, async () => (await textsIn(window.driver, '.board-lane')).length === 5);
  out.board = await script(`
    const titles = arguments[0];
    const lane = (state) => [...document.querySelectorAll('.board-lane[data-lane="' + state + '"] .work-card .work-card-title')]
      .map((e) => e.textContent).filter((t) => titles.includes(t)).sort();
    return { needsYou: lane('needs_me'), review: lane('review'),
             tags: [...document.querySelectorAll('.work-card .tag--state')].map((e) => e.textContent) };`, titles);
  await show('Session inbox');
  await waitFor('the inbox', VIEW_TIMEOUT_MS, async () => (await textsIn(window.driver, '.session-section--attention')).length === 1);
  out.inbox = (await textsIn(window.driver, '.session-section--attention .night-need-row .session-title-text')).sort();
  await show('Ask Tamsel');
  out.watch = await waitFor('the watch', VIEW_TIMEOUT_MS, async () => {
    const values = await textsIn(window.driver, '.watch-telemetry dd');
    if (values.length !== 3) return null;
    const [focus] = await textsIn(window.driver, '.watch-focus-line span');
    return { needsYou: Number(values[1]), focus: focus ?? null };
  });
  return out;
}

// The views agree with each other and with what the morning says: the items that need the user and
// those to review. The watch's focus is never an item that is settled.
function assertAgree(seen, { needsYou, review }, titles) {
  assert.equal(seen.morning.needsYou, needsYou.length, JSON.stringify(seen));
  assert.equal(seen.morning.review, review.length, JSON.stringify(seen));
  assert.deepEqual(seen.board.needsYou, [...needsYou].sort(), JSON.stringify(seen));
  assert.deepEqual(seen.board.review, [...review].sort(), JSON.stringify(seen));
  assert.deepEqual(seen.inbox, [...needsYou].sort(), JSON.stringify(seen));
  assert.equal(seen.watch.needsYou, needsYou.length, JSON.stringify(seen));
  if (needsYou.length > 0) assert.ok(needsYou.includes(seen.watch.focus), JSON.stringify(seen));
  const settled = titles.filter((title) => !needsYou.includes(title) && !review.includes(title));
  assert.ok(!settled.includes(seen.watch.focus), JSON.stringify(seen));
}

// Clicks the button of the morning item of `project` that reads `label`, once it is offered.
async function pressOnItem(project, label) {
  const button = await waitFor(`${label} on ${project}`, VIEW_TIMEOUT_MS, async () => {
    const item = await morningItem(window.driver, project);
    for (const candidate of item ? await item.findElements(By.css('button')) : []) {
      if ((await candidate.getText()) === label && (await candidate.isEnabled())) return candidate;
    }
    return null;
  });
  await script('arguments[0].scrollIntoView({ block: "center" })', button);
  await button.click();
}

// After an action in the morning: the morning answers at once; the board then follows within one
// overview load, and the inbox and the watch, built from the same overview, say the same. The
// overnight view is left at once, so nothing but the action itself can move the others.
async function afterAction(project, status, titles, expected) {
  await waitFor(`${project} to read ${status}`, VIEW_TIMEOUT_MS, async () => {
    const [failure] = await textsIn(window.driver, '.morning-brief-section [role="alert"]');
    if (failure) throw new Error(`the action failed: ${failure}`);
    return (await (await morningItem(window.driver, project))?.findElement(By.css('.morning-item-status')).getText()) === status;
  });
  const started = Date.now();
  let seen;
  await waitFor('every view to follow the action', FOLLOW_MS, async () => {
    seen = await views(titles, { morning: false });
    return seen.board.needsYou.length === expected.needsYou.length && seen.board.review.length === expected.review.length;
  }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });
  seen.morning = await morningCounts();
  assertAgree(seen, expected, titles);
  return Date.now() - started;
}

test('a review, a reopen and a second review make every view the same at once', async () => {
  const shown = await buildOvernightPlan(window.driver, 2, { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS });
  assert.deepEqual([...shown].sort(), ['api', 'web']);
  const brief = await approveWholeNight(window.driver, 2,
    { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS, nightTimeoutMs: NIGHT_TIMEOUT_MS });
  const byProject = Object.fromEntries(brief.items.map((item) => [item.project, item]));
  assert.equal(byProject.web.verdict, 'needs_attention', byProject.web.verdict_reason);
  assert.equal(byProject.api.verdict, 'ready_to_review', byProject.api.verdict_reason);
  const web = byProject.web.title;
  const api = byProject.api.title;
  const titles = [web, api];

  // The night as the window first shows it, once the nights' poll has seen it: the inbox too holds
  // the item that needs the user, and every card reads a word, not the core's tag.
  let before;
  await waitFor('the window to show the night', NIGHT_SEEN_MS, async () => {
    before = await views(titles);
    return before.board.needsYou.length === 1 && before.board.review.length === 1;
  }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(before)}`); });
  assertAgree(before, { needsYou: [web], review: [api] }, titles);
  for (const tag of before.board.tags) assert.doesNotMatch(tag, /_/, `a raw tag on a card: ${before.board.tags}`);

  // Reviewed: nothing needs the user any more, in any view.
  await show('Overnight');
  await pressOnItem('web', 'Mark reviewed');
  const reviewedIn = await afterAction('web', 'Reviewed', titles, { needsYou: [], review: [api] });

  // Reopened: it needs the user again, in every view.
  await show('Overnight');
  await pressOnItem('web', 'Reopen');
  await afterAction('web', 'Needs you first', titles, { needsYou: [web], review: [api] });

  // The Codex result, reviewed from its evidence: the board's review lane empties too.
  await show('Overnight');
  await pressOnItem('api', 'Inspect evidence');
  await clickShown(window.driver, '.morning-review-action button', VIEW_TIMEOUT_MS);
  await afterAction('api', 'Reviewed', titles, { needsYou: [web], review: [] });

  assert.ok(reviewedIn < FOLLOW_MS, `the views followed the review in ${reviewedIn} ms`);
});

// The chat reads the workspace afresh on every turn; the watch above it must say what that reading
// says. The Claude route's turn inspects the workspace and names the items that need a person.
test('the chat\'s reading of the workspace and the watch above it say the same', async () => {
  await reloadWithPreferences(window.driver, {
    language: 'en', default_chat_provider: 'claude_subscription', default_chat_models: {}, default_chat_efforts: {},
    default_overnight_hours: 7, onboarding_complete: true,
  });
  await show('Ask Tamsel');
  await waitFor('the Claude route ready', VIEW_TIMEOUT_MS, async () =>
    script("return !!document.querySelector('.chat-send') && !document.querySelector('.chat-provider-needed')"));
  const composer = await window.driver.findElement(By.css('.chat-composer textarea'));
  await composer.sendKeys('What needs me this morning?');
  await waitFor('the send button', VIEW_TIMEOUT_MS, async () => script("return !document.querySelector('.chat-send').disabled"));
  await composer.sendKeys(Key.ENTER);
  const summary = await waitFor('the chat\'s workspace reading', 120_000, async () => {
    const [failure] = await textsIn(window.driver, '.chat-turn--operator.is-error, .chat-send-refused');
    if (failure) throw new Error(`the chat turn failed: ${failure}`);
    const [line] = await textsIn(window.driver, '.chat-tools .chat-tool-summary');
    return /사람 판단 \d+개/.test(line ?? '') ? line : null;
  });
  const gated = Number(summary.match(/사람 판단 (\d+)개/)?.[1]);
  assert.equal(gated, 1, summary);
  const [needsYou] = (await textsIn(window.driver, '.watch-telemetry dd')).slice(1, 2).map(Number);
  assert.equal(needsYou, gated, `the watch says ${needsYou}, the chat's reading ${summary}`);
});

// Long enough for the nights' poll (every 20 s) and an overview load to follow the runs, well inside
// the tools' idle limits on a stream.
const HOLD_MS = 150_000;


// A Claude night run works in a fork of the user's session, which the window leaves out; a Codex
// night turn in the user's own thread. While both run, each session they continue reads busy with
// the night's work in the inbox, and the inbox, the watch and the board count the same two.
test('a Claude night run reads running in the inbox and the watch, as the board and the morning say', async () => {
  const own = { home: makeFixtureHome() };
  try {
    const projects = await writeNightHome(own.home);
    own.night = await startNight(own.home);
    own.proxy = await holdingProxy(own.night.server.url, HOLD_MS);
    const HOME = own.home.env.HOME;
    for (const file of [join(HOME, '.codex/config.toml'), join(HOME, '.local/bin/claude')]) {
      writeFileSync(file, readFileSync(file, 'utf8').replaceAll(own.night.server.url, own.proxy.url));
    }
    own.window = await openWindow({ display: display.display, home: own.home, env: { ...own.night.env, ANTHROPIC_BASE_URL: own.proxy.url } });
    const { driver } = own.window;
    const timeouts = { viewTimeoutMs: VIEW_TIMEOUT_MS, planTimeoutMs: PLAN_TIMEOUT_MS };
    await buildOvernightPlan(driver, 2, timeouts);
    await startApprovedNight(driver, 2, timeouts);
    await waitFor('both runs to be at work', PLAN_TIMEOUT_MS, async () => {
      const brief = await loadMorningBrief(driver);
      const at = (project) => brief.items.find((item) => item.project === project);
      return at('web')?.verdict === 'in_progress' && at('web').task_id && at('api')?.verdict === 'in_progress' ? brief : null;
    });

    let seen;
    await waitFor('every view to show both runs at work', NIGHT_SEEN_MS, async () => {
      seen = await nightViews(driver, VIEW_TIMEOUT_MS);
      const web = seen.inbox.running.find((row) => row.path === projects.web && row.provider === 'CL');
      return seen.board.length === 2 && web !== undefined && seen.watch.running === seen.inbox.count;
    }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(seen)}`); });

    const now = await loadMorningBrief(driver);
    assert.equal(now.items.find((item) => item.project === 'web').verdict, 'in_progress');
    const web = seen.inbox.running.find((row) => row.path === projects.web && row.provider === 'CL');
    assert.match(web.label, /, Running$/, JSON.stringify(seen));
    assert.equal(web.signals[0], 'Night work running', JSON.stringify(seen));
    assert.ok(!seen.inbox.recent.some((row) => row.path === projects.web && row.provider === 'CL'), JSON.stringify(seen));
    assert.ok(seen.inbox.running.some((row) => row.path === projects.api && row.provider === 'CX'), JSON.stringify(seen));
    assert.equal(seen.watch.running, seen.inbox.count, JSON.stringify(seen));

    const overview = (await invoke(driver, 'load_workspace_overview', {})).ok;
    const session = overview.snapshot.sessions.find((each) => each.provider === 'claude' && each.cwd === projects.web);
    assert.equal(session?.status, 'running', JSON.stringify(session));
    assert.ok(session.signals.includes('night_work'), JSON.stringify(session));
  } finally {
    await own.window?.close();
    own.proxy?.stop();
    stopHomeProcesses(own.home);
    own.night?.server.stop();
    own.home.remove();
  }
});
