// A send the core refuses keeps the user's text in sight: in a conversation holding a message the
// store cannot read, the refused text goes back into its composer, and after a visit to another
// view the chat comes back to that conversation with the text still there.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { runSql } from './agent_stores.mjs';
import { clickShown, makeFixtureHome, openWindow, reloadWithPreferences, startDisplay, waitFor } from './harness.mjs';
import { conversation, storeTime } from './chat_rows.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const DAMAGED = 'chat-1765000000000000-4242-2';

// A signed-in Codex app-server that offers one model; the refused send never reaches a turn.
const FAKE_CODEX = String.raw`#!/usr/bin/env python3
import json, sys
if sys.argv[1:2] != ["app-server"]:
    sys.exit(0)
for line in sys.stdin:
    try:
        message = json.loads(line)
    except ValueError:
        continue
    ident = message.get("id")
    if ident is None:
        continue
    method = message.get("method")
    if method == "account/read":
        result = {"account": {"type": "chatgpt", "email": "dev@example.com", "planType": "plus"}, "requiresOpenaiAuth": True}
    elif method == "model/list":
        result = {"data": [{"id": "gpt-5.2-codex", "model": "gpt-5.2-codex", "displayName": "GPT-5.2 Codex",
            "description": "Fake default", "isDefault": True, "defaultReasoningEffort": "medium",
            "supportedReasoningEfforts": [{"reasoningEffort": "medium"}]}]}
    elif method == "initialize":
        result = {"userAgent": "fake-codex/0.0"}
    else:
        result = {}
    sys.stdout.write(json.dumps({"id": ident, "result": result}) + "\n")
    sys.stdout.flush()
`;

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  const bin = join(home.env.HOME, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'codex'), FAKE_CODEX);
  chmodSync(join(bin, 'codex'), 0o755);
  window = await openWindow({ display: display.display, home });
  // The newer conversation reads whole; the older one holds an answer whose text is not UTF-8.
  runSql(join(home.env.XDG_DATA_HOME, 'keldane', 'operator-chat.sqlite3'), [
    ...conversation('chat-1765000000000000-4242-1', 'Morning plan', 1, 'What first tomorrow?'),
    ...conversation(DAMAGED, 'Release notes', 30, 'Which notes are missing?'),
    ['INSERT INTO operator_chat_messages (id, session_id, role, content, route_label, tools_json, suggested_view, '
      + "created_at, sequence) VALUES (?, ?, 'assistant', CAST(X'fffe' AS TEXT), NULL, '[]', NULL, ?, 2)",
    [`${DAMAGED}-2`, DAMAGED, storeTime(29)]],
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
const composerValue = () => script("return document.querySelector('.chat-composer textarea')?.value ?? null");
const openTitle = () => script("return document.querySelector('.chat-history-item.is-active .chat-history-title')?.textContent ?? null");

test('a refused send\'s text is still in its conversation\'s composer after a visit to the board', async () => {
  await waitFor('the newest readable conversation open', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-log')?.textContent.includes('What first tomorrow?')"));
  await waitFor('the damaged conversation listed and open', VIEW_TIMEOUT_MS, async () => script(
    "const item = [...document.querySelectorAll('.chat-history-item')].find((e) => e.textContent.includes('Release notes'));"
    + " if (!item || item.disabled) return false; if (!item.classList.contains('is-active')) item.click();"
    + " return document.querySelector('.chat-log')?.textContent.includes('Which notes are missing?') ?? false"));
  await waitFor('the route ready to send', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-select select')?.value === 'gpt-5.2-codex'"));

  const text = 'Which notes are still missing?';
  const composer = await window.driver.findElement(By.css('.chat-composer textarea'));
  await composer.click();
  await composer.sendKeys(text);
  await waitFor('the send button', VIEW_TIMEOUT_MS, async () => script("return !document.querySelector('.chat-send').disabled"));
  await composer.sendKeys(Key.ENTER);

  const refused = await waitFor('the refusal', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-send-refused')?.textContent ?? null"));
  assert.match(refused, /Message not sent/);
  assert.match(refused, /읽지 못한 메시지가 있는 대화에는 보낼 수 없습니다/);
  await waitFor('the text back in the composer', VIEW_TIMEOUT_MS, async () => (await composerValue()) === text);

  for (const [view, shown] of [['Control board', '.control-board-workspace'], ['Overnight', '.overnight-workspace']]) {
    await clickShown(window.driver, `button.nav-button[aria-label="${view}"]`, VIEW_TIMEOUT_MS);
    await waitFor(`the ${view} view`, VIEW_TIMEOUT_MS, async () =>
      script("return !document.querySelector('.chat-view') && !!document.querySelector(arguments[0])", shown));
    await clickShown(window.driver, 'button.nav-button[aria-label="Ask Tamsel"]', VIEW_TIMEOUT_MS);
    const back = await waitFor('the chat view back on a conversation', VIEW_TIMEOUT_MS, async () => {
      const title = await openTitle();
      const log = await script("return document.querySelector('.chat-log')?.textContent ?? ''");
      return title !== null && log !== '' ? { title, log } : null;
    });
    assert.equal(back.title, 'Release notes', `after the ${view} view the open conversation was ${back.title}`);
    assert.match(back.log, /Which notes are missing\?/);
    assert.equal(await composerValue(), text, `after the ${view} view`);
  }
});
