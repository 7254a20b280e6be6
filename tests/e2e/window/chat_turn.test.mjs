// One chat turn in the real window, from typing to the stored answer: fake `codex` and
// `claude` programs in the fixture home's ~/.local/bin report a signed-in user, and the fake
// Codex app-server streams a short answer with one read-only tool call.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invoke, makeFixtureHome, openWindow, reloadWithPreferences, saveArtifact, startDisplay, takeScreenshot, waitFor } from './harness.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const ANSWER = ['The board ', 'shows **heron-api** ', 'waiting on ', 'your review.\n\n', '- approve the schema\n', '- then rerun the tests'];

// The Codex app-server as the chat uses it: newline-delimited JSON requests on stdin.
const FAKE_CODEX = String.raw`#!/usr/bin/env python3
import json, sys, time
ANSWER = json.loads(${JSON.stringify(JSON.stringify(ANSWER))})

def send(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()

def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    try:
        return json.loads(line)
    except ValueError:
        return {}

if sys.argv[1:2] != ["app-server"]:
    sys.exit(0)
thread = "thread-e2e"
while True:
    message = read()
    method = message.get("method")
    ident = message.get("id")
    if ident is None:
        continue
    if method == "initialize":
        send({"id": ident, "result": {"userAgent": "fake-codex/0.0"}})
    elif method == "account/read":
        send({"id": ident, "result": {"account": {"type": "chatgpt", "email": "dev@example.com", "planType": "plus"}, "requiresOpenaiAuth": True}})
    elif method == "model/list":
        send({"id": ident, "result": {"data": [{"id": "gpt-5.2-codex", "model": "gpt-5.2-codex", "displayName": "GPT-5.2 Codex",
            "description": "Fake default", "isDefault": True, "defaultReasoningEffort": "medium",
            "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "medium"}]}]}})
    elif method in ("thread/start", "thread/resume"):
        send({"id": ident, "result": {"thread": {"id": thread}}})
    elif method == "turn/start":
        turn = "turn-e2e"
        send({"id": ident, "result": {"turn": {"id": turn, "status": "inProgress"}}})
        send({"id": 9001, "method": "item/tool/call", "params": {"threadId": thread, "turnId": turn, "callId": "call-1", "tool": "inspect_workspace", "arguments": {}}})
        while read().get("id") != 9001:
            pass
        for piece in ANSWER:
            time.sleep(0.15)
            send({"method": "item/agentMessage/delta", "params": {"threadId": thread, "turnId": turn, "itemId": "item-1", "delta": piece}})
        send({"method": "item/completed", "params": {"threadId": thread, "turnId": turn, "item": {"type": "agentMessage", "id": "item-1", "text": "".join(ANSWER)}}})
        send({"method": "turn/completed", "params": {"threadId": thread, "turn": {"id": turn, "status": "completed"}}})
    else:
        send({"id": ident, "result": {}})
`;

const FAKE_CLAUDE = String.raw`#!/usr/bin/env python3
import json, sys
if sys.argv[1:3] == ["auth", "status"]:
    print(json.dumps({"loggedIn": True, "authMethod": "claude.ai", "apiProvider": "firstParty", "subscriptionType": "max"}))
    sys.exit(0)
sys.exit(0)
`;

let display;
let home;
let window;

function writeProgram(name, text) {
  const bin = join(home.env.HOME, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  const path = join(bin, name);
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  writeProgram('codex', FAKE_CODEX);
  writeProgram('claude', FAKE_CLAUDE);
  window = await openWindow({ display: display.display, home });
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

test('a typed question streams its answer into the window and is stored', async () => {
  await waitFor('the chat view with both subscriptions ready', VIEW_TIMEOUT_MS, async () =>
    script("const send = document.querySelector('.chat-send'); return !!send && !document.querySelector('.chat-provider-needed')"
      + " && document.querySelector('.chat-select select')?.value === 'gpt-5.2-codex'"));

  const composer = await window.driver.findElement(By.css('.chat-composer textarea'));
  await composer.sendKeys('What needs me on heron-api?');
  await waitFor('the send button', VIEW_TIMEOUT_MS, async () => script("return !document.querySelector('.chat-send').disabled"));
  await composer.sendKeys(Key.ENTER);

  // While the answer streams, its pieces appear one after another.
  await waitFor('the streamed beginning', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelector('.chat-log')?.textContent.includes('The board')"));
  await waitFor('the finished answer', VIEW_TIMEOUT_MS, async () =>
    script("return document.querySelectorAll('.chat-turn--operator .chat-markdown li').length === 2"
      + " && !document.querySelector('.chat-composer textarea').disabled"));

  const shown = await script(`return {
    user: document.querySelector('.chat-turn--user .chat-markdown').textContent,
    answer: document.querySelector('.chat-turn--operator .chat-markdown').textContent,
    bold: document.querySelector('.chat-turn--operator .chat-markdown strong')?.textContent,
    tools: [...document.querySelectorAll('.chat-tools li')].length,
    title: document.querySelector('.chat-topbar h1').textContent,
    listed: [...document.querySelectorAll('.chat-history-item .chat-history-title')].map((e) => e.textContent),
    remembered: localStorage.getItem('tamsel.active-chat.v1'),
  }`);
  assert.equal(shown.user, 'What needs me on heron-api?');
  assert.equal(shown.answer, 'The board shows heron-api waiting on your review.approve the schemathen rerun the tests');
  assert.equal(shown.bold, 'heron-api');
  assert.equal(shown.tools, 1);
  assert.equal(shown.title, 'What needs me on heron-api?');
  assert.deepEqual(shown.listed, ['What needs me on heron-api?']);
  saveArtifact('window-chat-turn.png', await takeScreenshot(window.driver));

  // What the store kept, read back through the same bridge.
  const sessions = await invoke(window.driver, 'load_operator_chat_sessions', {});
  assert.equal(sessions.ok.length, 1);
  assert.equal(sessions.ok[0].id, shown.remembered);
  assert.equal(sessions.ok[0].status, 'idle');
  assert.equal(sessions.ok[0].model, 'gpt-5.2-codex');
  const conversation = await invoke(window.driver, 'load_operator_chat_session', { sessionId: shown.remembered });
  assert.deepEqual(conversation.ok.messages.map((message) => [message.role, message.content]), [
    ['user', 'What needs me on heron-api?'],
    ['assistant', ANSWER.join('')],
  ]);
  assert.equal(conversation.ok.messages[1].tools.length, 1);
});
