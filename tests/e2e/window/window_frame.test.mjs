// The window as the desktop shows it, read from the X server's own screen: no white frame before
// the page draws, the minimize, maximize and close buttons where the desktop's GTK layout setting
// puts them (GTK's default, or a settings daemon's), and the page's drag strip across the top.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { drawnBox, luma, readFramebuffer, savePng } from './framebuffer.mjs';
import { artifactDir, invoke, makeFixtureHome, openWindow, startDisplay, waitFor } from './harness.mjs';
import { watchRootMessages } from './root_messages.mjs';
import { startXSettings } from './xsettings.mjs';

const DRAG_STRIP = 38;  // the page's drag strip height
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let display;
let rootMessages;
const homes = [];

before(async () => {
  display = await startDisplay({ framebuffer: true });
  rootMessages = await watchRootMessages(display.display);
});

after(async () => {
  rootMessages?.close();
  await display?.stop();
  for (const home of homes) home.remove();
});

function fixtureHome() {
  const home = makeFixtureHome();
  homes.push(home);
  return home;
}

// The window on screen: the frame and the window's box in it (the window is the only thing drawn).
function screen() {
  const frame = readFramebuffer(display.framebuffer);
  return { frame, box: drawnBox(frame) };
}

// Share of the window's pixels that are light; the page is dark, with light text here and there.
function lightShare({ frame, box }) {
  let light = 0, all = 0;
  for (let y = box.y; y < box.y + box.height; y += 6) {
    for (let x = box.x; x < box.x + box.width; x += 6) {
      all += 1;
      if (luma(frame.rgb(x, y)) > 160) light += 1;
    }
  }
  return light / all;
}

// The things drawn over the page's drag strip, left to right, as { x, y } centres in window
// coordinates: runs of columns holding pixels far from the page's dark background.
function stripMarks({ frame, box }) {
  const inset = 12;  // past the window's own border (the box is found to within a few pixels)
  const columns = [];
  for (let x = box.x + inset; x < box.x + box.width - inset; x++) {
    const rows = [];
    for (let y = box.y + inset; y < box.y + DRAG_STRIP; y++) {
      if (Math.max(...frame.rgb(x, y)) > 80) rows.push(y);
    }
    if (rows.length > 0) columns.push({ x, rows });
  }
  const marks = [];
  for (const column of columns) {
    const last = marks.at(-1);
    if (last && column.x - last.right <= 4) {
      last.right = column.x;
      last.rows.push(...column.rows);
    } else {
      marks.push({ left: column.x, right: column.x, rows: [...column.rows] });
    }
  }
  return marks.map((mark) => ({
    x: Math.round((mark.left + mark.right) / 2) - box.x,
    y: Math.round((Math.min(...mark.rows) + Math.max(...mark.rows)) / 2) - box.y,
  }));
}

async function click(driver, { x, y }) {
  // A real move first, so the button under the pointer knows it is there.
  for (const args of [{ x, y }, { x, y, button: 'press' }, { x, y, button: 'release' }]) {
    assert.deepEqual(await invoke(driver, '__test_pointer', args), { ok: null });
  }
}

// The release closes the window, so the page can no longer answer for it.
async function clickClose(window, at) {
  await invoke(window.driver, '__test_pointer', at);
  await invoke(window.driver, '__test_pointer', { ...at, button: 'press' });
  await invoke(window.driver, '__test_pointer', { ...at, button: 'release' }).catch(() => null);
  await window.applicationEnded();
}

// Xvfb draws the pointer into its screen: it waits below the strip while the strip is read.
async function stripMarksSeen(driver) {
  assert.deepEqual(await invoke(driver, '__test_pointer', { x: 700, y: 400 }), { ok: null });
  await sleep(300);
  const shown = screen();
  return { shown, marks: stripMarks(shown) };
}

const requestsSince = (count) => rootMessages.requests.slice(count);

async function expectRequest(what, count) {
  await waitFor(`a ${what.kind} request`, 20_000,
    async () => requestsSince(count).some((r) => JSON.stringify(r) === JSON.stringify(what)));
}

test('with GTK\'s default layout', async (t) => {
  const home = fixtureHome();
  // Every frame from before the window maps until the page has drawn.
  const frames = [];
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      try {
        const shown = screen();
        if (shown.box && shown.box.width >= 1040 && shown.box.height >= 680) {
          frames.push({ shown, share: lightShare(shown) });
        }
      } catch {}
      await sleep(15);
    }
  })();
  const window = await openWindow({ display: display.display, home });
  const { driver } = window;
  try {
    await waitFor('the page to draw', 60_000, async () => {
      const last = frames.at(-1);
      return last && last.share < 0.2 && lightShare(screen()) < 0.2;
    });
    watching = false;
    await watcher;

    await t.test('no frame before the page draws is white', () => {
      const worst = frames.reduce((a, b) => (b.share > a.share ? b : a));
      savePng(artifactDir, 'window-start-worst-frame.png', worst.shown.frame);
      assert.ok(frames.length >= 2, `only ${frames.length} frames were seen`);
      assert.ok(worst.share < 0.2,
        `a frame ${Math.round(worst.share * 100)}% light was shown (of ${frames.length} frames)`);
    });

    let marks;
    await t.test('minimize, maximize and close sit at the right edge of the drag strip', async () => {
      await sleep(1000);  // the page's fonts and fade-ins settle
      let shown;
      ({ shown, marks } = await stripMarksSeen(driver));
      savePng(artifactDir, 'window-buttons-default-layout.png', shown.frame);
      assert.equal(marks.length, 3, `drawn over the strip: ${JSON.stringify(marks)}`);
      for (const mark of marks) {
        assert.ok(mark.x > shown.box.width - 120, `a button at ${mark.x} of ${shown.box.width} is not at the right`);
        assert.ok(mark.y > 4 && mark.y < DRAG_STRIP - 4, `a button at height ${mark.y} is outside the strip`);
      }
    });

    await t.test('the strip reaches the top-left corner and a double click on it asks to maximize', async () => {
      const rect = () => driver.manage().window().getRect();
      const start = await rect();
      // Where macOS-style buttons would sit: the page's strip, so pressing and moving drags the window.
      assert.deepEqual(await invoke(driver, '__test_pointer', { x: 52, y: 30, button: 'press' }), { ok: null });
      let step = 0;
      await waitFor('the window to move', 30_000, async () => {
        step += 1;
        assert.deepEqual(await invoke(driver, '__test_pointer', { x: 52 + 20 * step, y: 30 + 10 * step }), { ok: null });
        await sleep(250);
        const now = await rect();
        return now.x > start.x && now.y > start.y;
      });
      assert.deepEqual(await invoke(driver, '__test_pointer', { x: 52, y: 30, button: 'release' }), { ok: null });

      const count = rootMessages.requests.length;
      for (const button of ['press', 'release', 'press', 'release']) {
        assert.deepEqual(await invoke(driver, '__test_pointer', { x: 600, y: 18, button }), { ok: null });
      }
      await expectRequest({ kind: 'maximize', add: true }, count);
    });

    await t.test('each button does what it shows, close last', async () => {
      ({ marks } = await stripMarksSeen(driver));  // the window has moved
      assert.equal(marks.length, 3, `drawn over the strip: ${JSON.stringify(marks)}`);
      let count = rootMessages.requests.length;
      await click(driver, marks[0]);
      await expectRequest({ kind: 'minimize' }, count);
      count = rootMessages.requests.length;
      await click(driver, marks[1]);
      await expectRequest({ kind: 'maximize', add: true }, count);
      await clickClose(window, marks[2]);
    });
  } finally {
    watching = false;
    await watcher;
    await window.close();
  }
});

test('the desktop\'s button layout places the buttons, and a change of it moves them at once', async () => {
  const settings = await startXSettings(display.display, { 'Gtk/DecorationLayout': 'close,maximize:minimize' });
  const home = fixtureHome();
  const window = await openWindow({ display: display.display, home });
  try {
    await waitFor('the page to draw', 60_000, async () => lightShare(screen()) < 0.2);
    await sleep(1000);
    let { shown, marks } = await stripMarksSeen(window.driver);
    savePng(artifactDir, 'window-buttons-desktop-layout.png', shown.frame);
    assert.equal(marks.length, 3, `drawn over the strip: ${JSON.stringify(marks)}`);
    assert.ok(marks[0].x < 80 && marks[1].x < 80, `close and maximize are not at the left: ${JSON.stringify(marks)}`);
    assert.ok(marks[2].x > shown.box.width - 80, `minimize is not at the right: ${JSON.stringify(marks)}`);
    const count = rootMessages.requests.length;
    await click(window.driver, marks[2]);
    await expectRequest({ kind: 'minimize' }, count);

    await settings.set('Gtk/DecorationLayout', 'appmenu:close');
    marks = await waitFor('the buttons to follow the new layout', 20_000, async () => {
      ({ shown, marks } = await stripMarksSeen(window.driver));
      return marks.length === 1 && marks[0].x > shown.box.width - 80 ? marks : null;
    });
    savePng(artifactDir, 'window-buttons-desktop-layout-changed.png', shown.frame);
    await clickClose(window, marks[0]);
  } finally {
    settings.close();
    await window.close();
  }
});
