// The real window's first screen, at the widest usual size and at a small one, in both languages:
// the document speaks the interface's language, and the guide's connections panel says it is
// checking while a slow Claude Code answers its sign-in question.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { makeFixtureHome, openWindow, reloadWithPreferences, saveArtifact, startDisplay, takeScreenshot, waitFor } from './harness.mjs';

const VIEW_TIMEOUT_MS = 60_000;
// Long enough to be seen, well inside the sign-in check's time limit.
const SIGN_IN_ANSWER_S = 4;

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  const bin = join(home.env.HOME, '.local/bin');
  mkdirSync(bin, { recursive: true, mode: 0o700 });
  const claude = join(bin, 'claude');
  writeFileSync(claude, [
    '#!/bin/sh',
    'if [ "$1" = auth ] && [ "$2" = status ]; then',
    `  sleep ${SIGN_IN_ANSWER_S}`,
    `  echo '{"loggedIn":false}'`,
    'fi',
    '',
  ].join('\n'));
  chmodSync(claude, 0o700);
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const count = async (css) => (await window.driver.findElements(By.css(css))).length;

async function resize(width, height) {
  await window.driver.manage().window().setRect({ width, height });
  await waitFor(`the window at ${width}x${height}`, 20_000, async () =>
    JSON.stringify(await window.driver.executeScript('return [innerWidth, innerHeight]')) === `[${width},${height}]`);
}

for (const [width, height] of [[1440, 900], [1040, 720]]) {
  for (const language of ['ko', 'en']) {
    test(`the guide speaks ${language} and shows its connections loading at ${width}x${height}`, async () => {
      await resize(width, height);
      await reloadWithPreferences(window.driver, { language, onboarding_complete: false });
      await waitFor('the guide', VIEW_TIMEOUT_MS, async () => (await count('.onboarding-shell .onboarding-footer')) === 1);
      assert.equal(await window.driver.executeScript('return document.documentElement.lang'), language);

      await (await window.driver.findElement(By.css('.onboarding-footer .primary-button'))).click();
      const loading = await waitFor('the connections to say they are loading', 10_000, async () => {
        const [line] = await window.driver.findElements(By.css('.provider-connections [role="status"].connections-loading'));
        return line ? line.getText() : null;
      });
      assert.equal(loading, language === 'en' ? 'Checking your subscription connections…' : '구독 연결 상태를 확인하는 중입니다…');
      assert.equal(await count('.provider-connections[aria-busy="true"]'), 1);
      saveArtifact(`window-first-screen-loading-${language}-${width}.png`, await takeScreenshot(window.driver));

      await waitFor('both connections', VIEW_TIMEOUT_MS, async () => (await count('.provider-connection')) === 2);
      assert.equal(await count('.connections-loading'), 0);
      assert.equal(await count('.provider-connections[aria-busy="false"]'), 1);
    });
  }
}
