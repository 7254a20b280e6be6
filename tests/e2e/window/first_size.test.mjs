// The window's first size on screens of different sizes: on a 1440x900 screen the whole window,
// frame included, lies within the screen and the guide's Continue button can be reached; on a
// large screen the window keeps its usual size.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { makeFixtureHome, openWindow, reloadWithPreferences, saveArtifact, startDisplay, takeScreenshot, waitFor } from './harness.mjs';
import { connectX11 } from './x11.mjs';

const VIEW_TIMEOUT_MS = 60_000;

// The application's one top-level window as the X server shows it, once it is mapped.
async function shownWindow(x11) {
  return waitFor('the window on screen', VIEW_TIMEOUT_MS, async () => {
    const shown = (await x11.shownTopLevels()).filter((box) => box.width > 200 && box.height > 200);
    return shown.length === 1 ? shown[0] : null;
  });
}

// Opens a fresh window on a screen of this size; `body` gets the window and its X connection.
async function onScreen(screen, body) {
  const display = await startDisplay({ screen });
  const home = makeFixtureHome();
  let window;
  let x11;
  try {
    x11 = await connectX11(display.display);
    window = await openWindow({ display: display.display, home });
    await body(window, x11);
  } finally {
    x11?.close();
    await window?.close();
    await display.stop();
    home.remove();
  }
}

describe('the first size', { concurrency: 1 }, () => {
  test('fits a 1440x900 screen, frame included, with the guide\'s Continue button in view in both languages', async () => {
    await onScreen('1440x900', async (window, x11) => {
      const box = await shownWindow(x11);
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 1440 && box.y + box.height <= 900,
        `the window ${box.width}x${box.height}+${box.x}+${box.y} leaves the 1440x900 screen`);
      // Fitted, not shrunk past need: the screen's height is used.
      assert.equal(box.height, 900);

      for (const language of ['en', 'ko']) {
        await reloadWithPreferences(window.driver, { language, onboarding_complete: false });
        const button = await waitFor('the guide', VIEW_TIMEOUT_MS, async () => {
          const [found] = await window.driver.findElements(By.css('.onboarding-shell .onboarding-footer .primary-button'));
          return found ?? null;
        });
        assert.equal(await button.getText(), language === 'en' ? 'Continue' : '계속');
        const [inner, rect] = await window.driver.executeScript(
          'const r = arguments[0].getBoundingClientRect(); return [[innerWidth, innerHeight], [r.left, r.top, r.right, r.bottom]]',
          button);
        const [width, height] = inner;
        const [left, top, right, bottom] = rect;
        assert.ok(left >= 0 && top >= 0 && right <= width && bottom <= height,
          `Continue at ${rect} is outside the ${width}x${height} page`);
        // The page lies inside the window, and the window inside the screen.
        assert.ok(width <= box.width && height <= box.height, `the page ${width}x${height} is larger than its window`);
        saveArtifact(`window-first-size-1440x900-${language}.png`, await takeScreenshot(window.driver));
      }
    });
  });

  test('keeps the usual 1440x920 page on a large screen', async () => {
    await onScreen('1920x1200', async (window, x11) => {
      const box = await shownWindow(x11);
      assert.ok(box.x + box.width <= 1920 && box.y + box.height <= 1200);
      const inner = await window.driver.executeScript('return [innerWidth, innerHeight]');
      assert.deepEqual(inner, [1440, 920]);
    });
  });
});
