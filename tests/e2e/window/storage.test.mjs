// The page's local storage survives a restart of the application.

import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeFixtureHome, openWindow, startDisplay } from './harness.mjs';

let display;
let home;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
});

after(async () => {
  await display?.stop();
  home?.remove();
});

test('local storage written in one run is read in the next', async () => {
  const preferences = JSON.stringify({ language: 'en', onboarding_complete: true });

  const first = await openWindow({ display: display.display, home });
  try {
    await first.driver.executeScript(
      "localStorage.setItem('tamsel.preferences.v1', arguments[0])", preferences);
    // The driver would kill the application at once; a person closes the window.
    await first.quitApplication();
  } finally {
    await first.close();
  }

  const second = await openWindow({ display: display.display, home });
  try {
    const stored = await second.driver.executeScript(
      "return localStorage.getItem('tamsel.preferences.v1')");
    assert.equal(stored, preferences);
  } finally {
    await second.close();
  }

  // The web data folder is private to the user.
  const folder = join(home.env.XDG_DATA_HOME, 'keldane', 'webview');
  assert.equal(statSync(folder).mode & 0o777, 0o700);
});
