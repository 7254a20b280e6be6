// A fixture home for a whole night with the real Codex and Claude Code, offline: two Git projects,
// a Claude session and a Codex thread written by the real tools against a loopback model server,
// and the real tools on the route lookup path behind thin wrappers that stand in only for what a
// subscription sign-in answers (which cannot be had offline).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { dirname, join } from 'node:path';
import { By } from 'selenium-webdriver';
import { appProcesses, clickShown, invoke, repoRoot, textsIn, waitFor } from './harness.mjs';

const peers = join(repoRoot, 'tests/peers');
const realCodex = join(peers, 'node_modules/.bin/codex');
const realClaude = join(peers, 'node_modules/.bin/claude');
const TOOL_TIMEOUT_MS = 90_000;

// The file each night run writes into its project, through the tool call its goal asks for.
export const NOTES_FILE = 'NIGHT_NOTES.md';

function writeFile(path, text, mode = 0o600) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(path, text, { mode });
  chmodSync(path, mode);
}

function run(program, args, options) {
  const ran = spawnSync(program, args, { encoding: 'utf8', timeout: TOOL_TIMEOUT_MS, ...options });
  if (ran.error) throw ran.error;
  if (ran.status !== 0) throw new Error(`${program} ${args.join(' ')} failed (${ran.status}): ${ran.stderr}${ran.stdout}`);
  return ran.stdout;
}

// The loopback model server, in its own process group under the fixture's HOME (so the sweep of
// the home's processes finds it too). `toolCalls: false` ignores the tool-call markers.
async function startModelServer({ home, log, toolCalls = true }) {
  const args = [join(peers, 'model_server.py'), '--log', log, '--reply', 'The night run is done.'];
  if (!toolCalls) args.push('--no-tool-calls');
  const server = spawn('/usr/bin/python3', args, {
    env: { ...process.env, ...home.env },
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
  });
  let text = '';
  server.stdout.on('data', (chunk) => { text += chunk; });
  const port = await waitFor('the model server port', 10_000, async () => text.match(/^PORT (\d+)$/m)?.[1]);
  return {
    url: `http://127.0.0.1:${port}`,
    stop() {
      try { process.kill(-server.pid, 'SIGKILL'); } catch {}
    },
  };
}

// The variables a run of the real tools needs against the loopback model. Claude Code takes the
// endpoint from its environment; Codex takes it from its configuration and the key from LOOPBACK_KEY.
function loopbackEnv(home, modelUrl) {
  return {
    CODEX_HOME: join(home.env.HOME, '.codex'),
    TMPDIR: join(home.root, 'tmp'),
    LOOPBACK_KEY: 'loopback',
    ANTHROPIC_BASE_URL: modelUrl,
    ANTHROPIC_API_KEY: 'loopback',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_ERROR_REPORTING: '1',
  };
}

function writeCodexConfig(home, modelUrl) {
  writeFile(join(home.env.HOME, '.codex/config.toml'), [
    'model = "loopback-model"',
    'model_provider = "mock"',
    'approval_policy = "never"',
    '',
    '[model_providers.mock]',
    'name = "mock"',
    `base_url = "${modelUrl}/v1"`,
    'wire_api = "responses"',
    'env_key = "LOOPBACK_KEY"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
    '[analytics]',
    'enabled = false',
    '',
  ].join('\n'));
}

// Codex: the real program, except that the app-server's usage read is answered as a ChatGPT
// sign-in answers it (with an API-key provider the real one refuses it). Every other message of
// the app-server session is relayed to the real program line by line, and its answers back.
// The program the wrapper runs, where the Codex box shows it: the box gives the run a private /tmp,
// so a clone under /tmp is not there. The fixture home is held read-only in the box: the package
// is linked into it (hard links, free on one file system).
function codexTheBoxSees(home) {
  const real = realpathSync(realCodex);
  if (!real.startsWith('/tmp/')) return real;
  const packages = join(home.env.HOME, '.local/lib/codex/node_modules');
  mkdirSync(packages, { recursive: true, mode: 0o700 });
  const from = join(peers, 'node_modules/@openai');
  if (spawnSync('/bin/cp', ['-al', from, packages]).status !== 0) run('/bin/cp', ['-a', from, packages]);
  return join(packages, '@openai/codex/bin/codex.js');
}

function writeCodexWrapper(bin, program) {
  writeFile(join(bin, 'codex'), `#!/usr/bin/python3
import json, os, subprocess, sys, threading, time
REAL = ${JSON.stringify(program)}
if sys.argv[1:2] != ['app-server']:
    os.execv(REAL, [REAL] + sys.argv[1:])
child = subprocess.Popen([REAL] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
lock = threading.Lock()
def emit(line):
    with lock:
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
def relay():
    for line in child.stdout:
        emit(line)
relayed = threading.Thread(target=relay)
relayed.start()
resets = int(time.time()) + 3 * 3600
limits = {'primary': {'usedPercent': 12, 'windowDurationMins': 300, 'resetsAt': resets},
          'secondary': {'usedPercent': 30, 'windowDurationMins': 10080, 'resetsAt': resets + 86400},
          'planType': 'pro'}
for line in sys.stdin.buffer:
    try:
        message = json.loads(line)
    except ValueError:
        message = None
    if isinstance(message, dict) and message.get('method') == 'account/rateLimits/read':
        emit((json.dumps({'id': message.get('id'), 'result': {'rateLimits': limits}}) + '\\n').encode())
        continue
    try:
        child.stdin.write(line)
        child.stdin.flush()
    except BrokenPipeError:
        break
try:
    child.stdin.close()
except BrokenPipeError:
    pass
relayed.join()
sys.exit(child.wait())
`, 0o700);
}

// Claude Code: the real program, except that \`auth status\` reports a Claude-account sign-in.
// The night worker hands Claude Code only a short list of variables, so the endpoint travels here.
function writeClaudeWrapper(bin, env) {
  const exports = ['ANTHROPIC_BASE_URL', 'ANTHROPIC_API_KEY', 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC',
    'DISABLE_TELEMETRY', 'DISABLE_AUTOUPDATER', 'DISABLE_ERROR_REPORTING'].map((name) => `export ${name}='${env[name]}'`);
  writeFile(join(bin, 'claude'), [
    '#!/bin/sh',
    'if [ "$1" = auth ] && [ "$2" = status ]; then',
    `  echo '{"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty","subscriptionType":"max"}'`,
    '  exit 0',
    'fi',
    ...exports,
    'unset CLAUDE_CONFIG_DIR',
    `exec '${realClaude}' "$@"`,
    '',
  ].join('\n'), 0o700);
}

// Both lanes of the night run on subscriptions, and the coordinator starts a subscription run only
// once that subscription's usage reads with room left. The Claude subscription's usage is read
// through OpenClaw's status report; this one reports room left.
function writeUsageReporter(bin) {
  writeFile(join(bin, 'openclaw'), [
    '#!/bin/sh',
    "if [ \"$1\" = --version ]; then echo '2026.4.0'; exit 0; fi",
    `echo '{"runtimeVersion":"2026.4.0","usage":{"providers":[{"provider":"anthropic","windows":[{"label":"5h","usedPercent":20},{"label":"7d","usedPercent":35}]}]}}'`,
    '',
  ].join('\n'), 0o700);
}

function gitProject(dir, env) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const git = (...args) => run('/usr/bin/git', ['-c', 'user.name=Night Fixture', '-c', 'user.email=night@fixture.test', ...args],
    { cwd: dir, env });
  git('init', '-q');
  writeFile(join(dir, 'README.md'), `# ${dir.split('/').pop()}\n`);
  git('add', 'README.md');
  git('commit', '-q', '-m', 'Start the project');
}

// The home: the wrappers, two projects with one commit each, and one unfinished session per tool,
// written by the real tools against a server that ignores the tool-call markers their goals hold.
// Returns the two projects' folders. `claudeCall` and `codexCall`, when given, are the tool calls the
// Claude and Codex sessions' goals ask for in place of writing the notes, as [tool, arguments];
// `codexWords` are added to the Codex goal (a model-error marker: the fixture's own turn is then
// refused too, and the thread stands with its goal all the same).
export async function writeNightHome(home, { claudeCall = null, codexCall = null, codexWords = '' } = {}) {
  const HOME = home.env.HOME;
  const bin = join(HOME, '.local/bin');
  const web = join(HOME, 'work/web');
  const api = join(HOME, 'work/api');
  mkdirSync(join(home.root, 'tmp'), { recursive: true, mode: 0o700 });
  for (const tool of [realCodex, realClaude]) {
    if (!existsSync(tool)) throw new Error(`${tool} is missing: run scripts/setup.sh`);
  }

  const writer = await startModelServer({ home, log: join(home.root, 'fixture-requests.jsonl'), toolCalls: false });
  try {
    const env = { ...process.env, ...home.env, ...loopbackEnv(home, writer.url) };
    delete env.CLAUDE_CONFIG_DIR;
    for (const dir of [web, api]) gitProject(dir, env);
    writeCodexConfig(home, writer.url);
    writeFile(join(HOME, '.codex/auth.json'), '{}');

    const [tool, args] = claudeCall
      ?? ['Write', { file_path: join(web, NOTES_FILE), content: 'Signup checks the password length.\n' }];
    const claudeGoal = `Make the signup form check the password length and note it. KELDANE_TOOL_CALL ${tool} ` +
      JSON.stringify(args);
    run(realClaude, ['-p', '--output-format', 'json', '--', claudeGoal],
      { cwd: web, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const [codexTool, codexArgs] = codexCall ?? ['exec_command', { cmd: `echo 'Rate limit test fixed.' > ${NOTES_FILE}` }];
    const codexGoal = `Fix the flaky rate limit test and note it. KELDANE_TOOL_CALL ${codexTool} ${JSON.stringify(codexArgs)}` +
      (codexWords ? ` ${codexWords}` : '');
    const options = { cwd: api, env, stdio: ['ignore', 'pipe', 'pipe'] };
    if (codexWords) spawnSync(realCodex, ['exec', '--json', '--skip-git-repo-check', codexGoal], { timeout: TOOL_TIMEOUT_MS, ...options });
    else run(realCodex, ['exec', '--json', '--skip-git-repo-check', codexGoal], options);
  } finally {
    writer.stop();
  }

  writeCodexWrapper(bin, codexTheBoxSees(home));
  writeUsageReporter(bin);
  return { web, api };
}

// The night's own model server, and the environment the window (and so the coordinator and the
// run workers it starts) carries for it.
export async function startNight(home) {
  const server = await startModelServer({ home, log: join(home.root, 'night-requests.jsonl') });
  const env = loopbackEnv(home, server.url);
  writeCodexConfig(home, server.url);
  writeClaudeWrapper(join(home.env.HOME, '.local/bin'), env);
  return { server, env, log: join(home.root, 'night-requests.jsonl') };
}

// Every process still running under the fixture's HOME: the detached coordinator and run workers,
// the real tools they started, the model servers.
// A process may start another as it is killed: the sweep goes on until none is left (a few seconds
// at most), so nothing writes into the home while it is removed.
export function stopHomeProcesses(home) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let sweep = 0; sweep < 50; ++sweep) {
    const left = appProcesses(home, -1);
    if (left.length === 0) return;
    for (const pid of left) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch {}
    }
    Atomics.wait(pause, 0, 0, 100);
  }
}

// Approves the night shown in two steps (the frozen plan, then its exact phrase) and returns once
// the coordinator has taken its `count` runs.
// The morning brief as the window's command answers it; its error fails the caller.
export async function loadMorningBrief(driver) {
  const answer = await invoke(driver, 'load_morning_brief', {});
  if (answer.error) throw new Error(answer.error);
  return answer.ok;
}

export async function startApprovedNight(driver, count, { viewTimeoutMs, planTimeoutMs, beforeConfirm = null }) {
  const [handoff] = await textsIn(driver, '.portfolio-handoff strong');
  assert.equal(handoff, count === 1 ? 'Schedule 1 night run with one approval' : `Schedule ${count} night runs with one approval`);
  await clickShown(driver, '.portfolio-approve-button', viewTimeoutMs);
  const phrase = await waitFor('the night approval dialog', viewTimeoutMs,
    async () => (await textsIn(driver, '.portfolio-approval-dialog .approval-phrase code'))[0]);
  if (beforeConfirm) await beforeConfirm();
  const confirm = await driver.findElement(By.css('.portfolio-approval-dialog .approval-confirm'));
  assert.equal(await confirm.isEnabled(), false);
  await (await driver.findElement(By.css('.portfolio-approval-dialog .approval-phrase input'))).sendKeys(phrase);
  await waitFor('confirm to be enabled by the exact phrase', viewTimeoutMs, () => confirm.isEnabled());
  await confirm.click();
  const started = await waitFor('the started answer', planTimeoutMs, async () => {
    const errors = [...await textsIn(driver, '.approval-dialog .approval-error'), ...await textsIn(driver, '.approval-inline-error')];
    if (errors.length > 0) throw new Error(`the night did not start: ${errors[0]}`);
    return (await textsIn(driver, '.portfolio-inline-result'))[0];
  });
  assert.match(started, new RegExp(`^밤 coordinator가 승인된 ${count}개 작업을 맡았습니다\\.`));
  assert.equal((await textsIn(driver, '.approval-dialog')).length, 0);
}

// Approves the whole night shown and waits until the coordinator has settled every run: the
// morning brief then.
export async function approveWholeNight(driver, count, { viewTimeoutMs, planTimeoutMs, nightTimeoutMs, beforeConfirm = null }) {
  await startApprovedNight(driver, count, { viewTimeoutMs, planTimeoutMs, beforeConfirm });
  return waitFor('every run to settle', nightTimeoutMs, async () => {
    const brief = await loadMorningBrief(driver);
    const items = brief.items;
    const settled = items.length === count && items.every((item) => item.verdict !== 'in_progress'
      && item.verdict !== 'not_started' && item.workspace_evidence?.finalized);
    return settled ? brief : null;
  });
}

// The morning inbox's item of `project`, as the window shows it; null until it is shown.
export async function morningItem(driver, project) {
  for (const item of await driver.findElements(By.css('.morning-brief-item'))) {
    const [name] = await item.findElements(By.css('.morning-item-project'));
    if (name && (await name.getText()) === project) return item;
  }
  return null;
}

// Approves one run from its project's card in the plan shown, in two steps, and waits for its receipt.
export async function approveOneRun(driver, project, { viewTimeoutMs, planTimeoutMs }) {
  const card = await waitFor(`the ${project} card`, viewTimeoutMs, async () => {
    for (const candidate of await driver.findElements(By.css('.candidate-card'))) {
      const [name] = await candidate.findElements(By.css('.candidate-project'));
      if (name && (await name.getText()) === project) return candidate;
    }
    return null;
  });
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', card);
  const [preflight] = await card.findElements(By.css('.dispatch-preflight > summary'));
  if (preflight) await preflight.click();
  const button = await waitFor('its start button', viewTimeoutMs, async () => {
    const [found] = await card.findElements(By.css('.request-approval-button'));
    return found && (await found.isEnabled()) ? found : null;
  });
  await button.click();
  const phrase = await waitFor('the run approval dialog', viewTimeoutMs,
    async () => (await textsIn(driver, '.approval-dialog .approval-phrase code'))[0]);
  await (await driver.findElement(By.css('.approval-dialog .approval-phrase input'))).sendKeys(phrase);
  const confirm = await driver.findElement(By.css('.approval-dialog .approval-confirm'));
  await waitFor('confirm to be enabled by the exact phrase', viewTimeoutMs, () => confirm.isEnabled());
  await confirm.click();
  await waitFor('the run to start', planTimeoutMs, async () => {
    const errors = await textsIn(driver, '.approval-dialog .approval-error');
    if (errors.length > 0) throw new Error(`the run did not start: ${errors[0]}`);
    return (await textsIn(driver, '.approval-dialog')).length === 0;
  });
}

// Kills the night's Codex run as a crash would: its worker and the app-server it talks to.
export function killCodexRun(home) {
  let killed = 0;
  for (const pid of appProcesses(home, -1)) {
    let command = '';
    try { command = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').join(' '); } catch { continue; }
    if (!command.includes('--codex-night-worker') && !command.includes('app-server')) continue;
    try { process.kill(Number(pid), 'SIGKILL'); killed += 1; } catch {}
  }
  return killed;
}

// Whether `incoming` asks the model for an answer at one of `paths` (Codex's `/responses`, Claude
// Code's `/messages`).
function asksModel(incoming, paths) {
  const path = incoming.url.split('?')[0];
  return incoming.method === 'POST' && paths.some((end) => path.endsWith(end));
}

// Relays everything to the model server; `holdFor(incoming)` says how long a request waits first:
// 0 relays it at once, Infinity holds it until the proxy stops.
export function modelProxy(target, holdFor) {
  const upstream = new URL(target);
  const timers = new Set();
  const held = new Set();
  const server = createServer((incoming, outgoing) => {
    const forward = () => {
      const relay = request({ host: upstream.hostname, port: upstream.port, path: incoming.url, method: incoming.method,
        headers: incoming.headers }, (answer) => {
        outgoing.writeHead(answer.statusCode, answer.headers);
        answer.pipe(outgoing);
      });
      relay.on('error', () => outgoing.destroy());
      incoming.pipe(relay);
    };
    const wait = holdFor(incoming);
    if (wait === Infinity) {
      incoming.resume();
      held.add(outgoing);
      outgoing.on('close', () => held.delete(outgoing));
    } else if (wait > 0) {
      incoming.pause();
      const timer = setTimeout(() => { timers.delete(timer); incoming.resume(); forward(); }, wait);
      timers.add(timer);
    } else {
      forward();
    }
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({
    url: `http://127.0.0.1:${server.address().port}`,
    stop() {
      for (const timer of timers) clearTimeout(timer);
      for (const outgoing of held) outgoing.destroy();
      server.closeAllConnections();
      server.close();
    },
  })));
}

// Relays everything to the model server; the tools' requests for a model answer wait `holdMs` first.
export function holdingProxy(target, holdMs) {
  return modelProxy(target, (incoming) => (asksModel(incoming, ['/responses', '/messages']) ? holdMs : 0));
}

// Relays everything to the model server, except Codex's requests for a model answer: those are held
// until the proxy stops, so a Codex turn stays at work as long as a test needs. Counts what it holds:
// a run started twice asks twice.
export async function codexHoldingProxy(target) {
  let codexAsks = 0;
  const proxy = await modelProxy(target, (incoming) => {
    if (!asksModel(incoming, ['/responses'])) return 0;
    codexAsks += 1;
    return Infinity;
  });
  return { ...proxy, codexAsks: () => codexAsks };
}

// Points the home's Codex at `to` in place of the model server at `from`.
export function routeCodexThrough(home, from, to) {
  const config = join(home.env.HOME, '.codex/config.toml');
  writeFileSync(config, readFileSync(config, 'utf8').replace(`${from}/v1`, `${to}/v1`));
}

// What the board, the inbox and the watch show, view by view.
export async function nightViews(driver, viewTimeoutMs) {
  const show = (label) => clickShown(driver, `button.nav-button[aria-label="${label}"]`, viewTimeoutMs);
  await show('Control board');
  await waitFor('the board', viewTimeoutMs, async () => (await textsIn(driver, '.board-lane')).length === 5);
  const board = await driver.executeScript(`
    return [...document.querySelectorAll('.board-lane[data-lane="running"] .work-card')]
      .map((card) => card.querySelector('.work-card-project').textContent);`);
  await show('Session inbox');
  await waitFor('the inbox', viewTimeoutMs, async () => (await textsIn(driver, '.session-section--live')).length === 1);
  const inbox = await driver.executeScript(`
    const rows = (section) => [...document.querySelectorAll('.session-section--' + section + ' .session-row')]
      .map((row) => ({ label: row.getAttribute('aria-label'), path: row.querySelector('.session-path').title,
                       provider: row.querySelector('.provider-mark')?.textContent ?? '',
                       signals: [...row.querySelectorAll('.chip--signal')].map((chip) => chip.textContent) }));
    return { running: rows('live'), recent: rows('recent'),
             count: Number(document.querySelector('.session-section--live .section-count').textContent) };`);
  await show('Ask Tamsel');
  const watch = await waitFor('the watch', viewTimeoutMs, async () => {
    const values = (await textsIn(driver, '.watch-telemetry dd')).map(Number);
    return values.length >= 3 ? { running: values[0] } : null;
  });
  return { board, inbox, watch };
}
