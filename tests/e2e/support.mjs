// What the end-to-end scripts of this folder share: checks that count, waits that are
// deadlines on a condition, and child processes whose output lines are kept and shown.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const args = process.argv.slice(2);
export function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* next */ }
  }
  return null;
}

const tally = { passed: 0, failed: 0 };
export function check(what, ok, detail = '') {
  if (ok) {
    tally.passed++;
    console.log(`e2e: ok    ${what}`);
  } else {
    tally.failed++;
    console.log(`e2e: FAIL  ${what}${detail ? ': ' + detail : ''}`);
  }
  return ok;
}

// Prints the closing line and ends the process: 0 when every check passed and the run went to
// its end, else 1.
export function finish(ranAll) {
  console.log(`e2e: ${tally.passed} passed, ${tally.failed} failed`);
  process.exit(tally.failed === 0 && ranAll ? 0 : 1);
}

// Polls `probe` until it returns a truthy value or the deadline passes; returns the last value.
export async function until(probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value || Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts a program whose output lines are kept in `child.lines` (both streams, in arrival
// order), added to `sink` when given, and shown with the name in front. `child.exited`
// resolves to {code, signal} once the program ended and every line of it was read, also those
// of children that kept its output streams.
export function start(name, file, argv, { env = process.env, stdin = 'ignore', sink = null, detached = false } = {}) {
  const child = spawn(file, argv, { env, stdio: [stdin, 'pipe', 'pipe'], detached });
  child.lines = [];
  child.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  for (const stream of [child.stdout, child.stderr]) {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, nl);
        rest = rest.slice(nl + 1);
        child.lines.push(line);
        if (sink) sink.push(line);
        console.log(`${name}| ${line}`);
      }
    });
  }
  return child;
}

// The first line at index `from` or later that matches, or null once the deadline passed.
export function waitForLine(child, pattern, timeoutMs = 10000, from = 0) {
  return until(() => child.lines.slice(from).find((l) => pattern.test(l)) || null, timeoutMs);
}

// Waits for the child to end; kills it with SIGKILL (its whole group when it leads one) once
// the deadline passed. Returns {code, signal, timedOut}.
export async function ended(child, timeoutMs, group = false) {
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    try { process.kill(group ? -child.pid : child.pid, 'SIGKILL'); } catch { /* gone */ }
  }, timeoutMs);
  const result = await child.exited;
  clearTimeout(timer);
  return { ...result, timedOut };
}
