// The real window with the core's overview of a fixture home, at the widest usual size and at
// the smallest one, in both languages: the board and the inbox are kept as screenshots, and the
// layout faults that make them hard to read are checked.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { writeAgentStores } from './agent_stores.mjs';
import { makeFixtureHome, openWindow, reloadWithPreferences, saveArtifact, startDisplay, takeScreenshot, waitFor } from './harness.mjs';

const VIEW_TIMEOUT_MS = 60_000;

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  writeAgentStores(home.env.HOME);
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

async function showLanguage(language) {
  await reloadWithPreferences(window.driver, { language, onboarding_complete: true });
  await waitFor('the app shell', VIEW_TIMEOUT_MS, async () =>
    (await window.driver.findElements(By.css(`.app-shell[lang="${language}"] .sidebar`))).length === 1);
}

async function resize(width, height) {
  await window.driver.manage().window().setRect({ width, height });
  await waitFor(`the window at ${width}x${height}`, 20_000, async () =>
    JSON.stringify(await window.driver.executeScript('return [innerWidth, innerHeight]')) === `[${width},${height}]`);
}

async function openView(css, ready) {
  const [button] = await window.driver.findElements(By.css(css));
  await button.click();
  await waitFor(ready, VIEW_TIMEOUT_MS, async () => (await window.driver.findElements(By.css(ready))).length > 0);
}

// How many lines each element of `css` takes.
const lineCounts = (css) => window.driver.executeScript(
  `return [...document.querySelectorAll(arguments[0])].map((e) =>
     Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)))`, css);

for (const [width, height] of [[1440, 900], [1040, 680]]) {
  for (const language of ['ko', 'en']) {
    test(`board and inbox in ${language} at ${width}x${height}`, async () => {
      await resize(width, height);
      await showLanguage(language);

      await openView('.nav-button:nth-child(2)', '.board-lane .work-card');
      saveArtifact(`window-readability-board-${language}-${width}.png`, await takeScreenshot(window.driver));
      for (const css of ['.rail-origin', '.rail-lane', '.board-pulse-label']) {
        const counts = await lineCounts(css);
        assert.ok(counts.length > 0 && counts.every((n) => n === 1), `${css}: ${counts}`);
      }
      const memory = await lineCounts('.project-memory-count');
      assert.ok(memory.every((n) => n <= 2), `.project-memory-count: ${memory}`);

      await openView('.nav-button:nth-child(4)', '.session-row');
      saveArtifact(`window-readability-inbox-${language}-${width}.png`, await takeScreenshot(window.driver));
      assert.equal(await window.driver.executeScript(
        "return document.querySelector('.search-hint').textContent.trim()"), 'Ctrl K');
      const sidebar = await window.driver.executeScript(`
        const aside = document.querySelector('.sidebar');
        return { overflow: aside.scrollHeight - aside.clientHeight,
                 footerBottom: document.querySelector('.privacy-lock').getBoundingClientRect().bottom };`);
      assert.ok(sidebar.overflow <= 0 && sidebar.footerBottom <= height, JSON.stringify(sidebar));
    });
  }
}
