// What is typed into the chat's composer stays there while the user looks at the other views: each
// conversation keeps its own draft until it is sent.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { runSql } from './agent_stores.mjs';
import { clickShown, makeFixtureHome, openWindow, reloadWithPreferences, startDisplay, waitFor } from './harness.mjs';
import { conversation } from './chat_rows.mjs';

const VIEW_TIMEOUT_MS = 60_000;

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  window = await openWindow({ display: display.display, home });
  // The first start made the store; two conversations are put into it before the page reads it again.
  runSql(join(home.env.XDG_DATA_HOME, 'keldane', 'operator-chat.sqlite3'), [
    ...conversation('chat-1765000000000000-4242-1', 'Morning plan', 1, 'What first tomorrow?'),
    ...conversation('chat-1765000000000000-4242-2', 'Release notes', 30, 'Which notes are missing?'),
  ]);
  await reloadWithPreferences(window.driver, {
    language: 'en', default_chat_provider: 'codex_subscription', default_chat_models: {}, default_chat_efforts: {},
    default_overnight_hours: 7, onboarding_complete: true,
  });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const script = (text, ...args) => window.driver.executeScript(text, ...args);
const show = (label) => clickShown(window.driver, `button.nav-button[aria-label="${label}"]`, VIEW_TIMEOUT_MS);
const composerValue = () => script("return document.querySelector('.chat-composer textarea')?.value ?? null");

async function openConversation(title, question) {
  await waitFor(`${title} listed`, VIEW_TIMEOUT_MS, async () => script(
    "const item = [...document.querySelectorAll('.chat-history-item')].find((e) => e.textContent.includes(arguments[0]));"
    + ' if (!item || item.disabled) return false; item.click(); return true;', title));
  await waitFor(`${title} open`, VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-log')?.textContent.includes(arguments[0])", question));
}

async function typeInto(text) {
  const composer = await waitFor('the composer', VIEW_TIMEOUT_MS, async () => {
    const [found] = await window.driver.findElements(By.css('.chat-composer textarea'));
    return found && (await found.isEnabled()) ? found : null;
  });
  await composer.click();
  await composer.sendKeys(text);
  await waitFor(`the composer to hold ${JSON.stringify(text)}`, VIEW_TIMEOUT_MS, async () => (await composerValue()) === text);
}

test('a draft survives a visit to the board, the overnight view and the inbox, each conversation its own', async () => {
  await waitFor('the newest conversation open', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-log')?.textContent.includes('What first tomorrow?')"));
  const first = '내일 아침 svc 먼저 볼 것';
  await typeInto(first);

  for (const [view, shown] of [['Control board', '.control-board-workspace'], ['Overnight', '.overnight-workspace'],
    ['Session inbox', '.inbox-workspace']]) {
    await show(view);
    await waitFor(`the ${view} view`, VIEW_TIMEOUT_MS, async () =>
      script("return !document.querySelector('.chat-view') && !!document.querySelector(arguments[0])", shown));
    await show('Ask Tamsel');
    await waitFor('the chat view again', VIEW_TIMEOUT_MS, async () =>
      script("return document.querySelector('.chat-log')?.textContent.includes('What first tomorrow?')"));
    assert.equal(await composerValue(), first, `after the ${view} view`);
  }

  // The other conversation has a draft of its own; each comes back to its own after a visit.
  await openConversation('Release notes', 'Which notes are missing?');
  assert.equal(await composerValue(), '');
  const second = 'check the changelog';
  await typeInto(second);
  await show('Session inbox');
  await waitFor('the inbox', VIEW_TIMEOUT_MS, async () => script("return !document.querySelector('.chat-view')"));
  await show('Ask Tamsel');
  await waitFor('the second conversation again', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-log')?.textContent.includes('Which notes are missing?')"));
  assert.equal(await composerValue(), second);
  await openConversation('Morning plan', 'What first tomorrow?');
  assert.equal(await composerValue(), first);
});
