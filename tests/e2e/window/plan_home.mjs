// A fixture home whose sessions make one overnight candidate per route the plan proposes runs on
// (Claude, Codex, Hermes), with fake tools that report usage with room left and sign-ins present.

import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { runSql } from './agent_stores.mjs';

const MINUTE = 60_000;
const CLAUDE_ID = '5c1a0000-0000-4000-8000-0000000000aa';
const CODEX_ID = '019a0000-aaaa-7bbb-8ccc-0000000000aa';

function writeFile(path, text, mode = 0o600) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(path, text, { mode });
  chmodSync(path, mode);
}

const script = (path, interpreter, body) => writeFile(path, `#!${interpreter}\n${body}`, 0o700);

// A version probe gets a version at once and never waits on its input.
const PY_HEAD = "import sys, json\nif '--version' in sys.argv:\n    print('1.0.0')\n    sys.exit(0)\n";

function writeTools(home) {
  // The app-server answers the usage read, and initialize and model/list for the night preflight.
  script(join(home, '.local/bin/codex'), '/usr/bin/python3', PY_HEAD +
    "for line in sys.stdin:\n" +
    "    request = json.loads(line)\n" +
    "    method, ident = request.get('method'), request.get('id')\n" +
    "    if method == 'initialize':\n" +
    "        print(json.dumps({'id': ident, 'result': {'userAgent': 'codex_cli_rs/0.172.0'}}), flush=True)\n" +
    "    elif method == 'model/list':\n" +
    "        print(json.dumps({'id': ident, 'result': {'data': [{'id': 'gpt-5-codex'}]}}), flush=True)\n" +
    "    elif ident == 2:\n" +
    "        print(json.dumps({'id': 2, 'result': {'rateLimits': {'primary': {'usedPercent': 10, 'windowDurationMins': 300}}}}), flush=True)\n");
  script(join(home, '.local/bin/openclaw'), '/usr/bin/python3', PY_HEAD +
    "print('{\"runtimeVersion\":\"1\",\"usage\":{\"providers\":[{\"provider\":\"anthropic\",\"windows\":[{\"label\":\"5h\",\"usedPercent\":20}]}]}}')\n");
  script(join(home, '.grok/bin/grok'), '/usr/bin/python3', PY_HEAD +
    "for line in sys.stdin:\n" +
    "    if json.loads(line).get('id') == 2:\n" +
    "        print('{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"config\":{\"creditUsagePercent\":30}}}', flush=True)\n");
  script(join(home, '.local/bin/claude'), '/bin/sh',
    "case \"$1\" in\n" +
    "  --version) echo '2.1.346 (Claude Code)' ;;\n" +
    "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"apiProvider\":\"firstParty\",\"subscriptionType\":\"max\"}' ;;\n" +
    "  agents) printf '[]' ;;\n" +
    "  *) exit 2 ;;\n" +
    "esac\n");
  writeFile(join(home, '.codex/auth.json'), '{}');
  script(join(home, '.local/bin/hermes'), '/bin/sh', 'exit 0\n');
  writeFile(join(home, '.hermes/config.yaml'), 'model:\n  default: grok-4\n  provider: xai-oauth\n');
  writeFile(join(home, '.hermes/auth.json'), '{"providers":{"xai-oauth":{}}}');
}

// Three unfinished projects of the last hour: Claude in work/web, Codex in work/api, Grok in work/site.
function writeSessions(home, now) {
  const ago = (minutes) => new Date(now - minutes * MINUTE).toISOString();
  const seconds = (minutes) => Math.floor((now - minutes * MINUTE) / 1000);
  const web = join(home, 'work/web');
  const api = join(home, 'work/api');
  const site = join(home, 'work/site');
  // Git working copies, as the night runs require.
  for (const dir of [web, api, site]) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const git = spawnSync('/usr/bin/git', ['init', '-q', dir], { timeout: 30_000 });
    if (git.status !== 0) throw new Error(`git init ${dir} failed`);
  }

  const meta = { cwd: web, sessionId: CLAUDE_ID };
  writeFile(join(home, '.claude/projects/-work-web', `${CLAUDE_ID}.jsonl`), [
    { type: 'user', ...meta, timestamp: ago(12), message: { role: 'user', content: 'Make the signup form check the password length' } },
    { type: 'assistant', ...meta, timestamp: ago(11), message: { role: 'assistant', content: [{ type: 'text', text: 'Started on it.' }] } },
  ].map((line) => JSON.stringify(line)).join('\n') + '\n');

  mkdirSync(join(home, '.codex'), { recursive: true, mode: 0o700 });
  const rollout = join(home, '.codex/sessions/rollout-plan.jsonl');
  writeFile(rollout, '{}\n');
  runSql(join(home, '.codex/state_5.sqlite'), [
    ['CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, source TEXT, cwd TEXT, title TEXT, archived INTEGER, model TEXT, cli_version TEXT)', []],
    ['INSERT INTO threads VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
      [CODEX_ID, rollout, seconds(40), seconds(20), 'vscode', api, 'Fix the flaky rate limit test', 0, 'gpt-5', '0.172.0']],
  ]);

  writeFile(join(home, '.grok/sessions/-work-site/grok-plan/summary.json'), JSON.stringify({
    generated_title: 'Tighten the landing page copy', created_at: ago(50), updated_at: ago(30), info: { cwd: site },
  }));
}

export function writePlanHome(home, now = Date.now()) {
  writeTools(home);
  writeSessions(home, now);
}
