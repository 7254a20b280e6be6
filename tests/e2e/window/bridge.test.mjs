// The real window: embedded page, command bridge, stream channels, page policy.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, waitFor } from './harness.mjs';

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

test('the window opens on the embedded page at its configured size', async () => {
  const { driver } = window;
  assert.equal(await driver.getCurrentUrl(), 'app://keldane/');
  assert.equal(await driver.getTitle(), 'Keldane');
  assert.deepEqual(await driver.executeScript('return [innerWidth, innerHeight]'), [1440, 920]);
  // The page's own style sheet and module script were served with their types.
  const styled = await driver.executeScript(
    'return document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0');
  assert.equal(styled, true);
  // A fresh home starts on the first-run guide, its picture drawn.
  await waitFor('the first-run guide', 60_000, () => driver.executeScript(
    "const img = document.querySelector('.onboarding-shell .persona-ring img'); return !!img && img.complete && img.naturalWidth > 0"));
  saveArtifact('window.png', await takeScreenshot(window.driver));
});

test('an unknown command answers with its name in the fixed text', async () => {
  assert.deepEqual(await invoke(window.driver, 'nope', {}), { error: 'Command nope not found' });
});

test("the application's command table answers through the bridge", async () => {
  // A blocking command: answered from a worker thread, on a fresh fixture home.
  assert.deepEqual(await invoke(window.driver, 'load_operator_chat_sessions', {}), { ok: [] });
  assert.deepEqual(await invoke(window.driver, 'load_operator_chat_session', {}), {
    error: 'invalid args `sessionId` for command `load_operator_chat_session`: '
      + 'command load_operator_chat_session missing required key sessionId',
  });
  assert.deepEqual(await invoke(window.driver, 'load_operator_chat_session', { sessionId: 7 }), {
    error: 'invalid args `sessionId` for command `load_operator_chat_session`: '
      + 'invalid type: integer `7`, expected a string',
  });
});

test('arguments and answers cross the bridge unchanged', async () => {
  const cases = [
    { text: '따옴표 "quoted" \\ back\\slash' },
    { text: '</script><script>alert(1)</script>' },
    { text: 'line\u2028separator\u2029paragraph\nnewline\ttab\u0000nul' },
    { text: 'emoji 😀 and a lone surrogate \ud800' },
    { numbers: [0, -1, 7, 0.1, 1e300, -2.5e-7], nested: { empty: {}, list: [null, true, false, []] } },
  ];
  for (const args of cases) {
    assert.deepEqual(await invoke(window.driver, '__test_echo', args), { ok: args });
  }
});

test('an error string reaches the page unchanged', async () => {
  const message = '실패했습니다: "x" \\ </script>\u2028 끝\n';
  assert.deepEqual(await invoke(window.driver, '__test_fail', { message }), { error: message });
});

test('1,000 channel messages arrive in order before the answer', async () => {
  const outcome = await window.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    const channel = window.__KELDANE__.channel((message) => seen.push(message.index));
    window.__KELDANE__.invoke('__test_stream', { count: 1000, onEvent: channel }).then(
      (answer) => { const atAnswer = seen.length; window.__KELDANE__.closeChannel(channel);
                    done({ answer, atAnswer, seen, channel }); },
      (error) => done({ error }));`);
  assert.equal(outcome.error, undefined);
  assert.match(outcome.channel, /^__CHANNEL__:[1-9][0-9]*$/);
  assert.deepEqual(outcome.answer, { sent: 1000 });
  assert.equal(outcome.atAnswer, 1000);
  assert.deepEqual(outcome.seen, Array.from({ length: 1000 }, (_, i) => i));
});

test('a channel the page has not opened, or has closed, is refused', async () => {
  const forged = await invoke(window.driver, '__test_stream', { count: 1, onEvent: '__CHANNEL__:999999' });
  assert.deepEqual(forged, { error: 'invalid channel __CHANNEL__:999999' });

  const closed = await window.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const channel = window.__KELDANE__.channel(() => {});
    window.__KELDANE__.closeChannel(channel);
    window.__KELDANE__.invoke('__test_stream', { count: 1, onEvent: channel })
      .then((ok) => done({ ok }), (error) => done({ error, channel }));`);
  assert.deepEqual(closed, { error: `invalid channel ${closed.channel}`, channel: closed.channel });
});

test('concurrent calls each get their own answer', async () => {
  const outcome = await window.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const calls = [];
    for (let i = 0; i < 40; i++) {
      calls.push(i % 2 === 0
        ? window.__KELDANE__.invoke('__test_echo', { i })
        : window.__KELDANE__.invoke('__test_fail', { message: 'call ' + i }).catch((e) => e));
    }
    Promise.all(calls).then(done);`);
  assert.deepEqual(outcome, Array.from({ length: 40 }, (_, i) => (i % 2 === 0 ? { i } : `call ${i}`)));
});

test('the page may write to the clipboard', async () => {
  const outcome = await window.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    navigator.clipboard.writeText('keldane clipboard').then(() => done('written'), (e) => done(String(e)));`);
  assert.equal(outcome, 'written');
});

test('the page runs under a strict content security policy', async () => {
  const outcome = await window.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const result = {};
    try { eval('1'); result.eval = 'ran'; } catch (e) { result.eval = e.name; }
    window.__inlineRan = false;
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true';
    document.head.appendChild(script);
    result.inline = window.__inlineRan;
    fetch('app://keldane/index.html').then(() => 'fetched', (e) => e.name)
      .then((fetched) => { result.fetch = fetched; done(result); });`);
  assert.deepEqual(outcome, { eval: 'EvalError', inline: false, fetch: 'TypeError' });
});

test('navigation away from the app and new windows are refused', async () => {
  const { driver } = window;
  const opened = await driver.executeScript("return window.open('app://keldane/') === null");
  assert.equal(opened, true);
  // Not a port WebKit blocks by itself, so the shell's own refusal is what is tested.
  const away = 'http://127.0.0.1:4/elsewhere';
  await driver.executeScript(`
    window.leaving = false;
    window.addEventListener('beforeunload', () => { window.leaving = true; });
    location.href = arguments[0];`, away);
  // Listed once the shell has decided; a page let go would have begun to unload by then.
  await waitFor('the shell to decide on the navigation', 20_000,
    async () => (await invoke(driver, '__test_navigations', {})).ok?.includes(away));
  assert.equal(await driver.executeScript('return window.leaving'), false);
  assert.equal(await driver.getCurrentUrl(), 'app://keldane/');
  assert.equal(await driver.executeScript('return !!window.__KELDANE__'), true);
  assert.deepEqual((await driver.getAllWindowHandles()).length, 1);
});
