// The morning records in the real window: a plan ledger holding one truncated plan file. The
// core's warning reaches the night-plan panel, and the inbox stays away without a latest plan.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, makeFixtureHome, openWindow, saveArtifact, startDisplay, takeScreenshot, waitFor, clickShown, textsIn } from './harness.mjs';

const VIEW_TIMEOUT_MS = 60_000;
const PLAN_FILE = 'kdl-portfolio-0123456789abcdef0123.json';

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  const ledger = join(home.env.XDG_DATA_HOME, 'keldane', 'night-plans');
  mkdirSync(ledger, { recursive: true, mode: 0o700 });
  writeFileSync(join(ledger, PLAN_FILE), '{"schema_version":1,"idempotency_key":"kdl-portfolio-01', { mode: 0o600 });
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

const clickWhenShown = (css) => clickShown(window.driver, css, VIEW_TIMEOUT_MS);
const textsOf = (css) => textsIn(window.driver, css);

test('a truncated plan file is a warning of the night-plan panel, and no inbox is drawn without a plan', async () => {
  await clickWhenShown('.onboarding-language button:first-child');
  await clickWhenShown('.onboarding-skip');
  await clickWhenShown('button.nav-button[aria-label="Overnight"]');

  const warnings = await waitFor('the plan ledger warning', VIEW_TIMEOUT_MS, async () => {
    const shown = await textsOf('.night-plan-history .night-history-warning');
    return shown.length > 0 ? shown : null;
  });
  assert.equal(warnings.length, 1);
  assert.ok(warnings[0].endsWith(`(${PLAN_FILE})`), warnings[0]);
  assert.equal((await textsOf('.night-plan-lane')).length, 0);
  assert.equal((await textsOf('.morning-brief-section')).length, 0);
  await waitFor('the guide to give way to the shell', VIEW_TIMEOUT_MS,
    async () => (await textsOf('.onboarding-shell')).length === 0 && (await textsOf('.app-shell')).length === 1);
  await window.driver.executeScript('document.querySelector(".night-plan-history").scrollIntoView()');
  await window.driver.sleep(500);
  saveArtifact('window-morning-ledger-warning.png', await takeScreenshot(window.driver));

  const brief = await invoke(window.driver, 'load_morning_brief', {});
  assert.equal(brief.ok.plan_id, null);
  assert.deepEqual(brief.ok.items, []);
});
