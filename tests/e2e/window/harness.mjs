// Drives keldane-automation-host (the real window, automation allowed) through
// WebKitWebDriver on a private Xvfb display, with HOME and XDG_* in a fixture folder.

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = resolve(process.env.KELDANE_BUILD_DIR ?? join(repoRoot, 'build/ci'));
export const hostBinary = join(buildDir, 'keldane-automation-host');
export const artifactDir = join(repoRoot, 'test-artifacts/shell');

// Generous: a loaded 2-core machine starts WebKit slowly.
const START_TIMEOUT_MS = 90_000;
export const SCRIPT_TIMEOUT_MS = 120_000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function waitFor(what, timeoutMs, probe) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(250);
  }
  throw new Error(`${what} did not happen within ${timeoutMs / 1000} s${last ? `: ${last.message}` : ''}`);
}

// Stores the interface's preferences and reloads the page. Waits until the old document is gone,
// so a probe that follows cannot pass on the page that was about to unload.
export async function reloadWithPreferences(driver, preferences) {
  await driver.executeScript("window.__keldaneBeforeReload = true; localStorage.setItem('tamsel.preferences.v1', arguments[0])",
    JSON.stringify(preferences));
  await driver.navigate().refresh();
  await waitFor('the reloaded page', 60_000, async () =>
    await driver.executeScript("return document.readyState !== 'loading' && window.__keldaneBeforeReload === undefined"));
}

function stopProcess(child, timeoutMs = 20_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
    }, timeoutMs);
    child.once('exit', () => { clearTimeout(timer); done(); });
    try { process.kill(-child.pid, 'SIGTERM'); } catch { clearTimeout(timer); done(); }
  });
}

// Xvfb picks a free display itself and reports it on fd 3: no race between parallel runs.
// With `framebuffer`, the screen is also kept in a file (see framebuffer.mjs), whose path is given.
export async function startDisplay({ framebuffer = false, screen = '1920x1200' } = {}) {
  const fbdir = framebuffer ? mkdtempSync(join(tmpdir(), 'keldane-fb-')) : null;
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp',
                                ...(fbdir ? ['-fbdir', fbdir] : [])], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let text = '';
  const number = await new Promise((done, failed) => {
    const timer = setTimeout(() => failed(new Error('Xvfb did not report its display')), 30_000);
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) { clearTimeout(timer); done(text.trim()); }
    });
    server.once('exit', (code) => { clearTimeout(timer); failed(new Error(`Xvfb exited (${code})`)); });
  });
  return {
    display: `:${number}`,
    framebuffer: fbdir ? join(fbdir, 'Xvfb_screen0') : null,
    async stop() {
      await stopProcess(server);
      if (fbdir) rmSync(fbdir, { recursive: true, force: true });
    },
  };
}

// A fixture home; the same one can serve several sessions (storage across restarts).
export function makeFixtureHome() {
  const root = mkdtempSync(join(tmpdir(), 'keldane-e2e-'));
  const env = { HOME: join(root, 'home') };
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'],
                              ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    env[name] = join(root, sub);
  }
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }) };
}

// The application's processes (host, web and network processes, and the detached workers it
// starts) of one fixture home, found by the HOME they inherited; the driver itself is left out.
export function appProcesses(home, driverPid) {
  return readdirSync('/proc').filter((pid) => {
    if (!/^[0-9]+$/.test(pid) || Number(pid) === driverPid) return false;
    try {
      return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home.env.HOME}`);
    } catch {
      return false;
    }
  });
}

function freePort() {
  return new Promise((done, failed) => {
    const server = net.createServer();
    server.once('error', failed);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// One WebKitWebDriver and one session on the app's window. The host inherits the
// driver's environment, so HOME and XDG_* point into the fixture; `env` adds variables of the test's own.
export async function openWindow({ display, home, env: extra = {} }) {
  const port = await freePort();
  const env = {
    ...process.env,
    ...home.env,
    ...extra,
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    // Nothing may autolaunch a session bus that would outlive the test.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home.root, 'no-session-bus')}`,
    // Keys and clicks that the tests send through the X server (__test_key, __test_pointer)
    // arrive as core events; GDK ignores sent core events while it listens for XInput2.
    GDK_CORE_DEVICE_EVENTS: '1',
  };
  delete env.WAYLAND_DISPLAY;
  const driverProcess = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let log = '';
  driverProcess.stdout.on('data', (chunk) => { log += chunk; });
  driverProcess.stderr.on('data', (chunk) => { log += chunk; });

  const url = `http://127.0.0.1:${port}`;
  try {
    await waitFor('WebKitWebDriver start', START_TIMEOUT_MS, async () => {
      const response = await fetch(`${url}/status`);
      return response.ok && (await response.json()).value?.ready;
    });
    const capabilities = { 'webkitgtk:browserOptions': { binary: hostBinary, args: [] } };
    const driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
    await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
    await waitFor('the page with its bridge', START_TIMEOUT_MS, () =>
      driver.executeScript("return document.readyState === 'complete' && !!window.__KELDANE__"));
    return {
      driver,
      log: () => log,
      // Ends the session; the driver kills the application if it is still running.
      async close() {
        try { await driver.quit(); } catch {} finally { await stopProcess(driverProcess); }
      },
      // Quits the way a person does, by closing the window, and waits until every process
      // of the application has ended on its own.
      async quitApplication() {
        await driver.executeScript('setTimeout(() => window.close(), 0)');
        await this.applicationEnded();
      },
      // Waits until every process of the application has ended on its own, and ends the session.
      async applicationEnded() {
        await waitFor('the application to end', START_TIMEOUT_MS,
          async () => appProcesses(home, driverProcess.pid).length === 0);
        await this.close();
      },
    };
  } catch (error) {
    await stopProcess(driverProcess);
    error.message += `\n--- WebKitWebDriver and host output ---\n${log}`;
    throw error;
  }
}

// Calls a command through the page's own bridge; answers {ok: value} or {error: string}.
export function invoke(driver, name, args) {
  return driver.executeAsyncScript(
    `const [name, args, done] = arguments;
     window.__KELDANE__.invoke(name, args).then((ok) => done({ ok }), (error) => done({ error }));`,
    name, args);
}

export function saveArtifact(name, base64Png) {
  mkdirSync(artifactDir, { recursive: true });
  writeFileSync(join(artifactDir, name), Buffer.from(base64Png, 'base64'));
}

// Drawing without the GPU, WebKit answers a screenshot only after the page's next paint, which an
// idle page never makes. A change nobody can see brings one, but it must still be coming when the
// request arrives, however late a loaded machine delivers it: a change made once, a few
// milliseconds on, is often painted before then and the screenshot is never answered. So the page
// keeps changing until the answer is in (or, should none come, until the wait for it is over).
export async function takeScreenshot(driver) {
  await driver.executeScript(`
    const unseen = document.createElement('div');
    unseen.style.cssText = 'position:fixed;left:0;top:0;opacity:0;pointer-events:none';
    document.body.append(unseen);
    let flip = false;
    const timer = setInterval(() => { flip = !flip; unseen.textContent = flip ? ':' : '.'; }, 40);
    const stop = () => { clearInterval(timer); unseen.remove(); delete window.__keldaneStopRepaint; };
    window.__keldaneStopRepaint = stop;
    setTimeout(stop, arguments[0]);`, SCRIPT_TIMEOUT_MS);
  const shot = await bounded('the screenshot', SCRIPT_TIMEOUT_MS, driver.takeScreenshot());
  await driver.executeScript('window.__keldaneStopRepaint?.()');
  return shot;
}

// A driver call with no timeout of its own, failed with its name once `timeoutMs` has passed.
function bounded(what, timeoutMs, call) {
  let timer;
  const expired = new Promise((_, failed) => {
    timer = setTimeout(() => failed(new Error(`${what} did not come within ${timeoutMs / 1000} s`)), timeoutMs);
  });
  return Promise.race([call, expired]).finally(() => clearTimeout(timer));
}

// Clicks the first element matching `css` once it is shown and enabled.
export async function clickShown(driver, css, timeoutMs) {
  const element = await waitFor(`${css} to be shown`, timeoutMs, async () => {
    const [found] = await driver.findElements(By.css(css));
    return found && (await found.isDisplayed()) && (await found.isEnabled()) ? found : null;
  });
  await element.click();
}

// Texts of every element matching `css`, in document order.
export function textsIn(driver, css) {
  return driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', css);
}

// From a fresh window: past onboarding in English, to the Overnight view, and a plan built for the
// fourth sleep length; the projects of its cards once `count` of them show.
export async function buildOvernightPlan(driver, count, { viewTimeoutMs, planTimeoutMs }) {
  for (const css of ['.onboarding-language button:first-child', '.onboarding-skip', 'button.nav-button[aria-label="Overnight"]']) {
    await clickShown(driver, css, viewTimeoutMs);
  }
  await waitFor('the empty overnight view', viewTimeoutMs, async () => (await textsIn(driver, '.overnight-empty h2')).length === 1);
  await clickShown(driver, '.sleep-chip:nth-child(4)', viewTimeoutMs);
  await clickShown(driver, '.generate-plan-button', viewTimeoutMs);
  return waitFor('the plan cards', planTimeoutMs, async () => {
    const errors = await textsIn(driver, '.plan-error p');
    if (errors.length > 0) throw new Error(`the plan failed: ${errors[0]}`);
    const shown = await textsIn(driver, '.candidate-card .candidate-project');
    return shown.length === count ? shown : null;
  });
}
