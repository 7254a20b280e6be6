// What a recovery test needs beside a night home: the night's plan file as its coordinator writes
// it, its lease, and a busy loop on every core.

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';

// The one night plan of the home, as its coordinator last wrote it, and the file's path.
export function nightPlan(home) {
  const folder = join(home.env.XDG_DATA_HOME, 'keldane', 'night-plans');
  const files = readdirSync(folder).filter((name) => name.endsWith('.json'));
  if (files.length !== 1) throw new Error(`one night plan expected in ${folder}, found ${files.join(', ') || 'none'}`);
  return JSON.parse(readFileSync(join(folder, files[0]), 'utf8'));
}

// The plan's items, by project.
export function itemsByProject(plan) {
  return Object.fromEntries(plan.lanes.flatMap((lane) => lane.items).map((item) => [item.approved.dispatch.draft.project, item]));
}

// Holds the plan's lease as a coordinator would, until the returned stop is called: a recovery
// asked for meanwhile is refused.
export async function holdLease(home, plan) {
  const lease = join(home.env.XDG_DATA_HOME, 'keldane', 'night-plans', `${plan.idempotency_key}.lock`);
  const holder = spawn('/usr/bin/flock', ['-x', lease, '-c', 'echo held; exec sleep 600'],
    { env: { ...process.env, ...home.env }, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  // The command keeps the lock's descriptor too: the whole group ends with the hold.
  const release = () => {
    try { process.kill(-holder.pid, 'SIGKILL'); } catch {}
  };
  await new Promise((done, failed) => {
    holder.once('error', failed);
    holder.once('exit', (code) => failed(new Error(`flock ${lease} ended (${code})`)));
    holder.stdout.once('data', () => done());
  }).catch((error) => { release(); throw error; });
  return release;
}

// Whether `pid` is a live (not zombie) process of the fixture home.
export function liveInHome(home, pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) return false;
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home.env.HOME}`);
  } catch {
    return false;
  }
}

// Longest a busy loop spins: it ends by itself should the test be killed before its finally.
const BUSY_LIMIT_S = 180;

// One spinning process per core this process may run on, each in its own group; `stop` ends them
// all and may be called more than once.
export function busyEveryCore() {
  const spin = `import time\nend = time.monotonic() + ${BUSY_LIMIT_S}\nwhile time.monotonic() < end:\n    pass\n`;
  const loops = [];
  for (let n = 0; n < availableParallelism(); n += 1) {
    loops.push(spawn('/usr/bin/python3', ['-c', spin], { stdio: 'ignore', detached: true }));
  }
  return {
    count: loops.length,
    stop() {
      for (const loop of loops) {
        try { process.kill(-loop.pid, 'SIGKILL'); } catch {}
      }
    },
  };
}
