// Keys and pointer sent through the X server reach the window as a person's would.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invoke, makeFixtureHome, openWindow, startDisplay, waitFor } from './harness.mjs';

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

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function press(key, { control = true, shift = false } = {}) {
  assert.deepEqual(await invoke(window.driver, '__test_key', { key, control, shift }), { ok: null });
}

async function pointer(args) {
  assert.deepEqual(await invoke(window.driver, '__test_pointer', args), { ok: null });
}

const editValue = () => window.driver.executeScript("return document.getElementById('edit').value");

async function expectValue(expected) {
  await waitFor(`the text to become ${JSON.stringify(expected)}`, 20_000,
    async () => (await editValue()) === expected);
}

test('the edit shortcuts reach the page and act on its text', async () => {
  await window.driver.executeScript(`
    const edit = document.createElement('textarea');
    edit.id = 'edit';
    edit.value = 'hello';
    document.body.appendChild(edit);
    edit.focus();
    edit.select();
    window.seenKeys = [];
    window.addEventListener('keydown', (e) => seenKeys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key));`);

  await press('x');
  await expectValue('');
  await press('v');
  await expectValue('hello');
  await press('v');
  await expectValue('hellohello');
  await press('z');
  await expectValue('hello');
  await press('z', { shift: true });
  await expectValue('hellohello');
  await press('a');
  await press('c');
  await press('End', { control: false });
  await press('v');
  await expectValue('hellohellohellohello');

  const seen = await window.driver.executeScript('return seenKeys');
  assert.deepEqual(seen.map((k) => k.toLowerCase()),
    ['ctrl+x', 'ctrl+v', 'ctrl+v', 'ctrl+z', 'ctrl+z', 'ctrl+a', 'ctrl+c', 'end', 'ctrl+v']);
});

test('a shortcut the page handles itself is left to the page', async () => {
  await window.driver.executeScript(`
    const edit = document.getElementById('edit');
    edit.value = 'kept';
    edit.focus();
    window.pageUndos = 0;
    window.laterKeys = [];
    window.addEventListener('keydown', (e) => {
      if (e.ctrlKey && e.key === 'z') { e.preventDefault(); window.pageUndos += 1; }
      else window.laterKeys.push(e.key);
    });`);
  await press('z');
  await waitFor('the page to see its key', 20_000,
    () => window.driver.executeScript('return window.pageUndos === 1'));
  // WebKit hands keys to the page one at a time and returns a key the page left alone to the
  // window before it sends the next: once the next key has arrived, the window has had its turn.
  await press('End', { control: false });
  await waitFor('the page to see the next key', 20_000,
    () => window.driver.executeScript("return window.laterKeys.includes('End')"));
  assert.equal(await editValue(), 'kept');
});

test('dragging the page strip moves the window; the rest of the page does not', async () => {
  const { driver } = window;
  const rect = () => driver.manage().window().getRect();
  const start = await rect();
  // The page notes every button it sees; a window drag would take the release from it.
  await driver.executeScript(`
    window.buttons = [];
    for (const kind of ['mousedown', 'mouseup']) {
      window.addEventListener(kind, (e) =>
        buttons.push(kind + (e.target.closest('[data-drag-region]') ? ' on the strip' : ' below it')));
    }`);
  const pageSaw = (what) => waitFor(`the page to see ${what}`, 20_000,
    () => driver.executeScript('return window.buttons.includes(arguments[0])', what));

  // Below the strip: the page gets a text-selection drag, the window stays put.
  await pointer({ x: 700, y: 300, button: 'press' });
  for (let step = 1; step <= 4; step++) {
    await sleep(250);
    await pointer({ x: 700 + 20 * step, y: 300 + 10 * step });
  }
  await pointer({ x: 780, y: 340, button: 'release' });
  await pageSaw('mouseup below it');
  assert.deepEqual(await rect(), start);

  // A click on the strip without moving is only a click. (Sent presses carry no time, so
  // presses near each other would count as a double click: each case has its own spot.)
  // The release waits until the page has seen the press and armed the strip's drag.
  await pointer({ x: 400, y: 15, button: 'press' });
  await pageSaw('mousedown on the strip');
  await pointer({ x: 400, y: 15, button: 'release' });
  await pageSaw('mouseup on the strip');
  assert.deepEqual(await rect(), start);

  // Pressing the strip and moving drags the window along.
  await pointer({ x: 1000, y: 15, button: 'press' });
  // Window coordinates: the pointer stays ahead of the window however far it has moved.
  let step = 0;
  await waitFor('the window to move', 30_000, async () => {
    step += 1;
    await pointer({ x: 1000 + 20 * step, y: 15 + 10 * step });
    await sleep(250);
    const now = await rect();
    return now.x > start.x && now.y > start.y;
  });
  await pointer({ x: 1000, y: 15, button: 'release' });
  const moved = await rect();
  assert.equal(moved.width, start.width);
  assert.equal(moved.height, start.height);
});

test('the window cannot be made smaller than 1040 by 680 and has no upper limit', async () => {
  const { driver } = window;
  const size = async () => [await driver.manage().window().getRect(),
                            await driver.executeScript('return [innerWidth, innerHeight]')];
  await driver.manage().window().setRect({ width: 800, height: 500 });
  await waitFor('the window to settle at its minimum', 20_000,
    async () => JSON.stringify((await size())[1]) === '[1040,680]');
  await driver.manage().window().setRect({ width: 1900, height: 1150 });
  await waitFor('the window to grow', 20_000,
    async () => JSON.stringify((await size())[1]) === '[1900,1150]');
});
