// Two runs started from board cards both need the user, and a night of other work was approved
// after them. In the real window, "Mark reviewed" on one card item settles that item alone: the
// other card item and the night's own item still need the user, in the morning, on the board, in
// the inbox and the watch; the reviewed one offers its Reopen, which brings it back and leaves the
// other's review standing. A reload reads the same from what is stored. The routes' records and
// the plan are written as they are left.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { clickShown, makeFixtureHome, openWindow, startDisplay, textsIn, waitFor } from './harness.mjs';
import { CARD_ERROR, writeCardHome } from './card_home.mjs';

const VIEW_TIMEOUT_MS = 60_000;
// The morning answers an action at once; the other views follow within one overview load.
const FOLLOW_MS = 30_000;
const PROJECTS = ['api', 'docs', 'web'];

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  writeCardHome(home);
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const script = (text, ...args) => window.driver.executeScript(text, ...args);
const show = (label) => clickShown(window.driver, `button.nav-button[aria-label="${label}"]`, VIEW_TIMEOUT_MS);

// The morning as the overnight view shows it: its needs-you count, and each item's status and
// action buttons by project.
async function morning() {
  await show('Overnight');
  return waitFor('the morning inbox', VIEW_TIMEOUT_MS, async () => {
    const seen = await script(`
      const counts = [...document.querySelectorAll('.morning-brief-counts dd')].map((e) => Number(e.textContent));
      const items = Object.fromEntries([...document.querySelectorAll('.morning-brief-item')].map((item) => [
        item.querySelector('.morning-item-project').textContent,
        { status: item.querySelector('.morning-item-status').textContent,
          main: item.querySelector('.morning-item-main')?.textContent ?? null,
          buttons: [...item.querySelectorAll('.morning-item-actions button')].map((b) => b.textContent.trim()) }]));
      return { needsYou: counts[0], reviewed: counts[4], items };`);
    return Number.isInteger(seen.reviewed) ? seen : null;
  });
}

// The projects each other view counts as needing the user: the board's night cards in its
// needs-me lane, the inbox's night rows, and the watch's number.
async function otherViews() {
  await show('Control board');
  await waitFor('the board', VIEW_TIMEOUT_MS, async () => (await textsIn(window.driver, '.board-lane')).length === 5);
  const board = await script(`
    return [...document.querySelectorAll('.board-lane[data-lane="needs_me"] .work-card')]
      .filter((card) => card.textContent.includes('밤 작업 · '))
      .map((card) => card.querySelector('.work-card-project').textContent).sort();`);
  await show('Session inbox');
  await waitFor('the inbox', VIEW_TIMEOUT_MS, async () => (await textsIn(window.driver, '.session-section--attention')).length === 1);
  const inbox = (await textsIn(window.driver, '.session-section--attention .night-need-row .session-repo')).sort();
  await show('Ask Tamsel');
  const watch = await waitFor('the watch', VIEW_TIMEOUT_MS, async () => {
    const values = (await textsIn(window.driver, '.watch-telemetry dd')).map(Number);
    return values.length === 3 ? values[1] : null;
  });
  return { board, inbox, watch };
}

// Every view says that `reviewed` is settled and every other item still needs the user; the other
// views are read before the morning is opened again.
async function expectEveryView(reviewed, when) {
  const needsYou = PROJECTS.filter((project) => !reviewed.includes(project));
  let others;
  await waitFor(`the board, inbox and watch ${when}`, FOLLOW_MS, async () => {
    others = await otherViews();
    return others.board.length === needsYou.length && others.inbox.length === needsYou.length;
  }).catch((error) => { throw new Error(`${error.message}\n${JSON.stringify(others)}`); });
  const shown = await morning();
  const seen = JSON.stringify({ when, ...others, morning: shown });
  assert.deepEqual(others.board, needsYou, seen);
  assert.deepEqual(others.inbox, needsYou, seen);
  assert.equal(others.watch, needsYou.length, seen);
  assert.equal(shown.needsYou, needsYou.length, seen);
  assert.equal(shown.reviewed, reviewed.length, seen);
  assert.deepEqual(Object.keys(shown.items).sort(), PROJECTS, seen);
  for (const project of PROJECTS) {
    const item = shown.items[project];
    if (reviewed.includes(project)) {
      assert.equal(item.status, 'Reviewed', `${project}: ${seen}`);
      assert.ok(item.buttons.includes('Reopen') && !item.buttons.includes('Mark reviewed'), `${project}: ${seen}`);
    } else {
      assert.equal(item.status, 'Needs you first', `${project}: ${seen}`);
      assert.ok(item.buttons.includes('Mark reviewed') && !item.buttons.includes('Reopen'), `${project}: ${seen}`);
    }
  }
  return shown;
}

// Presses the button of `project`'s morning item that reads `label`, which reads `from` until the
// morning's answer comes; then it reads `status`, and no item has left the morning with it.
async function press(project, label, from, status) {
  await show('Overnight');
  const button = await waitFor(`${label} on ${project}`, VIEW_TIMEOUT_MS, async () => script(`
    const item = [...document.querySelectorAll('.morning-brief-item')]
      .find((each) => each.querySelector('.morning-item-project')?.textContent === arguments[0]);
    return [...(item?.querySelectorAll('.morning-item-actions button') ?? [])]
      .find((b) => b.textContent.trim() === arguments[1] && !b.disabled) ?? null;`, project, label));
  await script('arguments[0].scrollIntoView({ block: "center" })', button);
  await button.click();
  const answer = await waitFor(`the answer to ${label} on ${project}`, VIEW_TIMEOUT_MS, async () => {
    const [failure] = await textsIn(window.driver, '.morning-brief-section [role="alert"]');
    const shown = await script(`
      return Object.fromEntries([...document.querySelectorAll('.morning-brief-item')].map((item) => [
        item.querySelector('.morning-item-project').textContent, item.querySelector('.morning-item-status').textContent]));`);
    return failure || shown[project] !== from ? { failure, shown } : null;
  });
  const seen = JSON.stringify(answer);
  assert.equal(answer.failure, undefined, `${label} on ${project} was refused: ${seen}`);
  assert.deepEqual(Object.keys(answer.shown).sort(), PROJECTS, `an item left the morning: ${seen}`);
  assert.equal(answer.shown[project], status, seen);
}

// Reloads the page; the old document is gone before anything is read again.
async function reload() {
  await script('window.__keldaneBeforeReload = true');
  await window.driver.navigate().refresh();
  await waitFor('the reloaded page', VIEW_TIMEOUT_MS, () =>
    script("return document.readyState === 'complete' && window.__keldaneBeforeReload === undefined && !!window.__KELDANE__"));
}

test('each card item of a night approved after the card runs is reviewed and reopened on its own', async () => {
  for (const css of ['.onboarding-language button:first-child', '.onboarding-skip']) {
    await clickShown(window.driver, css, VIEW_TIMEOUT_MS);
  }
  const first = await expectEveryView([], 'before any review');
  assert.equal(first.items.api.main, CARD_ERROR);
  assert.equal(first.items.web.main, CARD_ERROR);

  // Each review and each reopening moves its own item only, whatever the other's review says.
  await press('api', 'Mark reviewed', 'Needs you first', 'Reviewed');
  await expectEveryView(['api'], 'once api is marked reviewed');
  await reload();
  await expectEveryView(['api'], 'after a reload with api reviewed');
  await press('web', 'Mark reviewed', 'Needs you first', 'Reviewed');
  await expectEveryView(['api', 'web'], 'once web is marked reviewed too');
  await press('api', 'Reopen', 'Reviewed', 'Needs you first');
  await expectEveryView(['web'], 'once api is reopened');
  await reload();
  await expectEveryView(['web'], 'after a reload with web alone reviewed');
  await press('web', 'Reopen', 'Reviewed', 'Needs you first');
  await expectEveryView([], 'once web is reopened');
});
