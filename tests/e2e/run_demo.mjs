// End-to-end test of scripts/demo.sh as a person runs it from a terminal: wrong options are
// refused before anything starts, a busy port ends the demo with the overlay's reason, and
// Ctrl+C (SIGINT to the demo's whole process group, as a terminal sends it) unloads the
// plug-in before the companion client stops, so the report of the unload still arrives.
// Each run gets its own temporary folder; nothing of a run may be left behind.
//
//   node run_demo.mjs --build BUILD_DIR
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, ended, finish, option, start, waitForLine } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const build = path.resolve(option('--build', path.join(root, 'build', 'default')));
const demo = path.join(root, 'scripts', 'demo.sh');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-demo-test-'));

// Runs the demo in a session of its own with a private TMPDIR; `child.tmp` is that folder.
let runs = 0;
function runDemo(argv) {
  const tmp = path.join(scratch, `run${++runs}`);
  fs.mkdirSync(tmp);
  const env = { ...process.env, TMPDIR: tmp };
  delete env.QEL_DEMO_SCRIPT;
  delete env.QEL_BROWSER_OVERLAY_PORT;
  const child = start('demo', demo, argv, { env, detached: true });
  child.tmp = tmp;
  return child;
}

// Processes still running whose command line names the folder.
function processesUsing(folder) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ');
      if (cmdline.includes(folder)) found.push(`${pid}: ${cmdline}`);
    } catch { /* gone */ }
  }
  return found;
}

function leftBehind(child) {
  return [...fs.readdirSync(child.tmp), ...processesUsing(child.tmp)];
}

// One GET; `cookies` are those a browser would have from the answers before.
function get(address, cookies = []) {
  return new Promise((resolve) => {
    const headers = cookies.length ? { cookie: cookies.map((c) => c.split(';')[0]).join('; ') } : {};
    http.get(address, { headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({
        status: res.statusCode, location: res.headers.location, cookies: res.headers['set-cookie'] || [], body,
      }));
    }).on('error', (error) => resolve({ status: 0, cookies: [], body: String(error) }));
  });
}

const badScript = path.join(scratch, 'bad.jsonl');
fs.writeFileSync(badScript, '{"step":"print","text":"first"}\n{"step":"no such step"}\n');
const shortScript = path.join(scratch, 'short.jsonl');
fs.writeFileSync(shortScript, '{"step":"print","text":"hi"}\n');
const timedOutScript = path.join(scratch, 'timed_out.jsonl');
fs.writeFileSync(timedOutScript, '{"step":"expectTeam","name":"Nobody","timeoutMs":0}\n');

const cases = [
  ['wrong options are refused before anything starts', async () => {
    const table = [
      { argv: ['--port', 'abc'], says: /--port: "abc" is not a port number/ },
      { argv: ['--port', '65536'], says: /--port: "65536" is not a port number/ },
      { argv: ['--port'], says: /--port needs a value/ },
      { argv: ['--port', '--stay'], says: /--port needs a value/ },
      { argv: ['--script', path.join(scratch, 'missing.jsonl')], says: /--script: the match script ".*missing\.jsonl" is not a readable file/ },
      { argv: ['--script', scratch], says: /--script: the match script ".*" is not a readable file/ },
      { argv: ['--colour'], says: /unknown option --colour/ },
      { argv: ['--script', badScript, '--script', badScript], says: /--script is given twice/ },
      { argv: ['--port', '0', '--stay', '--port', '1'], says: /--port is given twice/ },
    ];
    for (const { argv, says } of table) {
      const child = runDemo(argv);
      const exit = await ended(child, 30000, true);
      check(`demo.sh ${argv.join(' ')} ends with code 2 and names the option`,
        exit.code === 2 && child.lines.some((l) => says.test(l)) && !child.lines.some((l) => /^demo: building/.test(l)),
        `${JSON.stringify(exit)} ${child.lines.join(' | ')}`);
    }
  }],

  ['a match script with a bad line stops the demo before it starts anything', async () => {
    const child = runDemo(['--build-dir', build, '--no-build', '--script', badScript, '--port', '0']);
    const exit = await ended(child, 30000, true);
    check('the demo fails with the checker\'s code and reason', exit.code === 2 &&
      child.lines.some((l) => /bad\.jsonl:2: /.test(l)) &&
      child.lines.some((l) => /^demo: checking the match script .* failed \(exit code 2\)$/.test(l)),
      child.lines.join(' | '));
    check('no program was started', !child.lines.some((l) => /^(companion: serving|host: plug-in|demo: install folder)/.test(l)));
  }],

  ['a script that ends before the page is served ends the demo with the simulator\'s code', async () => {
    // Both end before the overlay starts (the host's swap chain comes 1 s into the run).
    const table = [
      { script: shortScript, code: 0, says: /^demo: the match script ended before the page was served/ },
      { script: timedOutScript, code: 2, says: /^demo: the host simulator ended with exit code 2 before the page was served/ },
    ];
    for (const { script, code, says } of table) {
      const child = runDemo(['--build-dir', build, '--no-build', '--script', script, '--port', '0']);
      const exit = await ended(child, 60000, true);
      check(`${path.basename(script)} ends the demo with code ${code} and says so`,
        exit.code === code && child.lines.some((l) => says.test(l)) &&
        child.lines.includes(`demo: done (host simulator exit code ${code})`),
        `${JSON.stringify(exit)} ${child.lines.join(' | ')}`);
      check(`${path.basename(script)}: the plug-in was unloaded and nothing is left behind`,
        child.lines.includes('host: plug-in unloaded') && leftBehind(child).length === 0,
        leftBehind(child).join('; '));
    }
  }],

  ['a busy port ends the demo with the overlay\'s reason', async () => {
    const busy = net.createServer();
    await new Promise((resolve) => busy.listen(0, '127.0.0.1', resolve));
    const port = busy.address().port;
    try {
      const child = runDemo(['--build-dir', build, '--no-build', '--port', String(port)]);
      const exit = await ended(child, 60000, true);
      check('the demo fails and says why', exit.code === 1 &&
        child.lines.some((l) => l.startsWith(`demo: the browser overlay cannot serve the page: cannot listen on 127.0.0.1:${port}`)),
        child.lines.join(' | '));
      check('it never says the page is live', !child.lines.some((l) => /page is live/.test(l)));
      check('nothing of the run is left behind', leftBehind(child).length === 0, leftBehind(child).join('; '));
    } finally {
      busy.close();
    }
  }],

  ['Ctrl+C unloads the plug-in before the companion client stops', async () => {
    const child = runDemo(['--build-dir', build, '--no-build', '--stay', '--port', '0']);
    const live = await waitForLine(child, /^demo: the helper page is live at (http:\S+)$/, 60000);
    if (!check('the demo says the page is live', live)) throw new Error('no page');
    const address = /(http:\S+)$/.exec(live)[1];
    let page = await get(address);
    if (page.status === 302) page = await get(new URL(page.location, address).href, page.cookies);
    check('the page is served at that address', page.status === 200 && page.body.includes('<title>Qel helper</title>'),
      `${page.status} ${page.body.slice(0, 80)}`);
    await waitForLine(child, /^host: staying/, 60000);
    process.kill(-child.pid, 'SIGINT');
    const exit = await ended(child, 30000, true);
    check('the demo ends with code 130', exit.code === 130 && !exit.timedOut, JSON.stringify(exit));
    const at = (pattern) => child.lines.findIndex((l) => pattern.test(l));
    check('the plug-in was unloaded before the companion client stopped',
      at(/^host: plug-in unloaded$/) >= 0 && at(/^host: plug-in unloaded$/) < at(/^companion: stopped after \d+ reports$/),
      child.lines.slice(-8).join(' | '));
    // One status report goes out when the game is known and one at the unload.
    const reports = child.lines.filter((l) => l.startsWith('report: '));
    const status = reports.filter((l) => /"report":10047/.test(l));
    const stopped = child.lines.find((l) => /^companion: stopped after \d+ reports$/.test(l));
    check('the status report of the unload arrived', status.length === 2, status.join(' | '));
    check('the companion client printed every report it took', stopped === `companion: stopped after ${reports.length} reports`,
      `${stopped} with ${reports.length} printed`);
    check('nothing of the run is left behind', leftBehind(child).length === 0, leftBehind(child).join('; '));
  }],
];

let ranAll = false;
try {
  for (const [name, run] of cases) {
    console.log(`e2e: --- ${name}`);
    await run();
  }
  ranAll = true;
} catch (error) {
  check('the run went through', false, String(error && error.stack || error));
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
finish(ranAll);
