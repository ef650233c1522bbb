// End-to-end test of the helper page in a real browser: companion client, host simulator with
// the plug-in and the browser overlay from a dev install folder, Debian's chromium driven by
// playwright-core. The host simulator reads its steps from standard input, so the test can
// send it live steps once the page is open. Every port, folder and ticket is this run's own.
//
//   node run_e2e.mjs --build BUILD_DIR [--screenshot FILE]
//
// Exit code 0 when every check passed, 1 when one failed, 77 when chromium or playwright-core
// is missing (skipped).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const build = path.resolve(option('--build', path.join(root, 'build', 'default')));
const screenshotFile = path.resolve(option('--screenshot', path.join(build, 'e2e-screenshot.png')));

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* next */ }
  }
  return null;
}

const chromiumPath = findOnPath('chromium');
if (!chromiumPath) {
  console.log('e2e: skipped: no chromium on PATH (apt-get install chromium)');
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('e2e: skipped: playwright-core is not installed (npm ci in tests/e2e)');
  process.exit(77);
}

let passed = 0;
let failed = 0;
function check(what, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`e2e: ok    ${what}`);
  } else {
    failed++;
    console.log(`e2e: FAIL  ${what}${detail ? ': ' + detail : ''}`);
  }
  return ok;
}

// ---- a dev install folder and a private runtime folder ---------------------------------------
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-e2e-'));
const runtime = path.join(work, 'run');
fs.mkdirSync(runtime, { mode: 0o700 });
const ticket = randomBytes(24).toString('base64url');
fs.writeFileSync(path.join(work, 'ticket'), ticket, { mode: 0o600 });
const install = path.join(work, 'install');
fs.mkdirSync(install);
for (const file of ['libQelHelper.so', 'libqelsys.so', 'MorvikOverlay.dll']) {
  fs.copyFileSync(path.join(build, 'lib', file), path.join(install, file));
}
fs.writeFileSync(path.join(install, 'MorvikOverlayHost.exe'), '');
fs.writeFileSync(path.join(install, 'WebView2Loader.dll'), '');
fs.cpSync(path.join(root, 'examples', 'qel_helper_btn'), path.join(install, 'qel_helper_btn'), { recursive: true });
fs.cpSync(path.join(root, 'web'), path.join(install, 'web'), { recursive: true });
fs.writeFileSync(path.join(work, 'mvdebug.txt'), '[Quiren]\nWebMode=2\n');

const env = {
  ...process.env,
  XDG_RUNTIME_DIR: runtime,
  QEL_SETTINGS_FILE: path.join(work, 'mvdebug.txt'),
  QEL_BROWSER_OVERLAY_PORT: '0',
};
delete env.QEL_COMPANION_TICKET;

// ---- processes ---------------------------------------------------------------------------------
const output = [];  // every line of every process, to check that the ticket never shows
function start(name, file, argv, stdin = 'ignore') {
  const child = spawn(file, argv, { env, stdio: [stdin, 'pipe', 'pipe'] });
  child.lines = [];
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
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
        output.push(line);
        console.log(`${name}| ${line}`);
      }
    });
  }
  return child;
}

async function waitForLine(child, pattern, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const line = child.lines.find((l) => pattern.test(l));
    if (line) return line;
    if (Date.now() > deadline) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const companion = start('companion', path.join(build, 'bin', 'qel_companion_client'),
  ['--ticket-file', path.join(work, 'ticket')]);
await waitForLine(companion, /serving/, 10000);
// The host simulator reads its steps from standard input: first the demo match without its
// pauses (those are for a person watching), later the live steps of this test.
const host = start('host', path.join(build, 'bin', 'qel_host_simulator'),
  ['--install', install, '--script', '-', '--swapchain-delay', '300'], 'pipe');
const step = (object) => host.stdin.write(JSON.stringify(object) + '\n');
const demo = fs.readFileSync(path.join(root, 'examples', 'demo_match.jsonl'), 'utf8');
host.stdin.write(demo.split('\n').filter((line) => !/"step":"wait"/.test(line)).join('\n') + '\n');

let context = null;
let exitCode = 1;
try {
  // The address carries this run's access token; without it the overlay answers 403.
  const listening = await waitForLine(host, /overlay: listening on http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+ /);
  if (!check('the plug-in loaded the browser overlay', listening)) throw new Error('no overlay');
  const [, address, port] = /(http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]+)/.exec(listening);

  const asRoot = process.getuid?.() === 0;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: !asRoot,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...(asRoot ? ['--no-sandbox'] : [])],
    viewport: { width: 480, height: 1100 },
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => console.log(`page| ${m.text()}`));
  check('the demo match was replayed', await waitForLine(host, /host: demo match: stage 3 reached/, 30000));
  const refused = await page.goto(`http://127.0.0.1:${port}/`);
  check('the page is refused without the token', refused.status() === 403, String(refused.status()));
  await page.goto(address);
  check('the page address is the one the plug-in asked for',
    /\/helper\/mox\/cross-qel-helper-v6\.html#\/ingame-qel\/lineup\?game_mode=1090$/.test(page.url()), page.url());

  const rows = page.locator('#army tbody tr');
  await rows.nth(9).waitFor({ timeout: 20000 }).catch(() => {});
  check('the page shows the ten units', await rows.count() === 10, `${await rows.count()} rows`);
  check('a unit name in Chinese shows as sent', (await page.locator('#army').innerText()).includes('龙骑士·艾琳'));
  check('each unit shows its equips', (await rows.nth(9).locator('.equips').innerText()).includes('Item_Windblade'));
  check('the bench shows nine items', await page.locator('#bench li').count() === 9);
  check('eight traits are shown', await page.locator('#traits li').count() === 8);
  check('stage and round are shown', (await page.locator('#stage').innerText()) === '3' &&
    (await page.locator('#round').innerText()) === '5');

  // The page said "ready", so the plug-in shows the button; a click opens the view.
  const button = page.locator('#overlay-button');
  await button.waitFor({ state: 'visible', timeout: 15000 }).catch(() => {});
  check('the overlay button is shown once the page is ready', await button.isVisible());
  await button.click();
  await page.locator('#view-state', { hasText: 'view shown' }).waitFor({ timeout: 10000 }).catch(() => {});
  check('a click on the button opens the view', (await page.locator('#view-state').innerText()) === 'view shown');

  await page.fill('#team-name', 'Night Owls');
  await page.fill('#team-code', 'NO-7');
  await page.click('#add-team-button');
  await page.locator('#team-result', { hasText: 'added as #' }).waitFor({ timeout: 10000 }).catch(() => {});
  check('the page shows the team was added', (await page.locator('#team-result').innerText()).includes('added as #'),
    await page.locator('#team-result').innerText());
  check('the host simulator was asked to add it', await waitForLine(host, /AddTeam name="Night Owls" code="NO-7" -> id \d+/, 10000));
  step({ step: 'teams' });
  const listed = await waitForLine(host, /^host: {3}team \d+ name="Night Owls" code="NO-7"$/, 10000);
  if (check('the host simulator\'s team list has it', listed)) console.log(`e2e: ${listed}`);
  const report = await waitForLine(companion, /"report":10043.*"ints":\[0,\d+,1,3,5\],"texts":\["NO-7"\]/, 10000);
  check('the companion client received report 10043 for it', report);

  await page.click('#get-ticket');
  await page.locator('#ticket-status', { hasText: 'received' }).waitFor({ timeout: 10000 }).catch(() => {});
  check('the page shows that a login ticket came', (await page.locator('#ticket-status').innerText()) === 'Login ticket received');
  check('the page never shows the ticket', !(await page.content()).includes(ticket));

  await page.screenshot({ path: screenshotFile, fullPage: true });
  console.log(`e2e: screenshot ${screenshotFile}`);

  // The page deletes the team it added.
  await page.click('#teams li .delete');
  await page.locator('#team-result', { hasText: 'deleted' }).waitFor({ timeout: 10000 }).catch(() => {});
  check('the page shows the team was deleted', (await page.locator('#team-result').innerText()).includes('deleted') &&
    await page.locator('#teams li').count() === 0, await page.locator('#team-result').innerText());
  check('the host simulator deleted it', await waitForLine(host, /DeleteTeam id="\d+" -> deleted/, 10000));
  check('the companion client received report 10043 for the deletion',
    await waitForLine(companion, /"report":10043.*"ints":\[2,\d+,2,3,5\],"texts":\[""\]/, 10000));

  // Steps sent now reach the open page as update messages.
  step({ step: 'stage', stageNumber: 4, roundNumber: 7, roundIndex: 6, state: 1, phase: 0 });
  step({ step: 'bench', items: ['Unit_Lastcall'] });
  await page.locator('#stage', { hasText: '4' }).waitFor({ timeout: 10000 }).catch(() => {});
  await page.locator('#bench-count', { hasText: /^1$/ }).waitFor({ timeout: 10000 }).catch(() => {});
  check('live stage and bench updates show on the page', (await page.locator('#stage').innerText()) === '4' &&
    (await page.locator('#round').innerText()) === '7' && (await page.locator('#bench').innerText()) === 'Unit_Lastcall');

  await page.click('#close');
  await page.locator('#view-state', { hasText: 'button shown' }).waitFor({ timeout: 10000 }).catch(() => {});
  check('the page closes itself and the button is back', (await page.locator('#view-state').innerText()) === 'button shown' &&
    await button.isVisible());
  exitCode = 0;
} catch (error) {
  check('the run went through', false, String(error && error.stack || error));
} finally {
  if (context) await context.close().catch(() => {});
  // The end of standard input ends the replay; the simulator unloads the plug-in and exits.
  host.stdin.end();
  const timer = setTimeout(() => host.kill('SIGTERM'), 15000);
  const hostExit = await host.exited;
  clearTimeout(timer);
  check('the host simulator unloaded the plug-in and ended cleanly',
    hostExit.code === 0 && host.lines.includes('host: script done') &&
    host.lines.includes('host: plug-in unloaded'), JSON.stringify(hostExit));
  companion.kill('SIGTERM');
  const companionExit = await companion.exited;
  check('the companion client ended cleanly', companionExit.code === 0, JSON.stringify(companionExit));
  check('no process printed the ticket', !output.some((l) => l.includes(ticket)));
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && exitCode === 0 ? 0 : 1);
