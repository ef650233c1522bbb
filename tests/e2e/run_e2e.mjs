// End-to-end test of the helper page in a real browser: companion client, host simulator with
// the plug-in and the browser overlay from a dev install folder, Debian's chromium driven by
// playwright-core. The host simulator reads its steps from standard input, so each case can
// send it live steps while the page is open. Every port, folder and ticket is this run's own.
//
//   node run_e2e.mjs --build BUILD_DIR [--screenshots DIR]
//
// The cases below run in order on one page; each is a name and an async function that gets
// the shared run `t` (page, step, host and companion output). A case fails by throwing or by
// a failed t.check; a throw ends the run. Exit code 0 when every check passed, 1 when one
// failed, 77 when chromium or playwright-core is missing (skipped).
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, findOnPath, finish, option, start as startProcess, until, waitForLine } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const build = path.resolve(option('--build', path.join(root, 'build', 'default')));
const screenshots = path.resolve(option('--screenshots', build));

// The views the plug-in creates for the common window sizes: 350 × 700 scaled by the window's
// height / 1080, each side truncated, placed at 65 % of the width less 33 scaled pixels.
const VIEWS = [
  { window: { width: 1280, height: 720 }, view: { x: 810, width: 233, height: 466 } },
  { window: { width: 1920, height: 1080 }, view: { x: 1215, width: 350, height: 700 } },
  { window: { width: 2560, height: 1440 }, view: { x: 1620, width: 466, height: 933 } },
  { window: { width: 3840, height: 2160 }, view: { x: 2430, width: 700, height: 1400 } },
];

const chromiumPath = findOnPath('chromium');
if (!chromiumPath) {
  console.log('e2e: skipped: no chromium on PATH (apt-get install chromium)');
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  console.log(`e2e: skipped: playwright-core cannot be loaded (npm ci in tests/e2e): ${error.message}`);
  process.exit(77);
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
const start = (name, file, argv, stdin = 'ignore') => startProcess(name, file, argv, { env, stdin, sink: output });

// The page messages the overlay carried from the page to the plug-in, parsed.
function pageRequests(host) {
  return host.lines.filter((l) => l.startsWith('page-> ')).map((l) => {
    try { return JSON.parse(l.slice(7)); } catch { return { unreadable: l }; }
  });
}

// Every box on the page lies within the view's width and no element cuts its content off at
// the side; returns what does not.
function horizontalOverflow() {
  const width = document.documentElement.clientWidth;
  const found = [];
  const describe = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +
      (n.className && typeof n.className === 'string' ? '.' + n.className.split(' ').join('.') : '');
  if (document.documentElement.scrollWidth > width) {
    found.push(`the document is ${document.documentElement.scrollWidth} px wide`);
  }
  for (const node of document.body.querySelectorAll('*')) {
    const box = node.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    if (box.left < -0.5 || box.right > width + 0.5) {
      found.push(`${describe(node)} spans ${Math.round(box.left)}..${Math.round(box.right)}`);
    }
    if (node.tagName !== 'INPUT' && node.scrollWidth > node.clientWidth + 1 &&
        getComputedStyle(node).overflowX !== 'visible') {
      found.push(`${describe(node)} cuts off ${node.scrollWidth - node.clientWidth} px`);
    }
  }
  return found;
}

const companion = start('companion', path.join(build, 'bin', 'qel_companion_client'),
  ['--ticket-file', path.join(work, 'ticket')]);
await waitForLine(companion, /serving/, 10000);
const host = start('host', path.join(build, 'bin', 'qel_host_simulator'),
  ['--install', install, '--script', '-', '--swapchain-delay', '300', '--size', '1920x1080'], 'pipe');
const step = (object) => host.stdin.write(JSON.stringify(object) + '\n');
// The demo match without its pauses, which are for a person watching.
const demoSteps = fs.readFileSync(path.join(root, 'examples', 'demo_match.jsonl'), 'utf8').split('\n')
  .filter((line) => line.trim() && !line.startsWith('#') && !/"step":"wait"/.test(line))
  .map((line) => JSON.parse(line));

// The page's link to the overlay runs through a route that a case can cut and restore; while
// cut, the page's attempts to reconnect are refused.
const link = { cut: false, open: new Set() };
function routeLink(ws) {
  if (link.cut) {
    ws.close();
    return;
  }
  const server = ws.connectToServer();
  const pair = { ws, server };
  link.open.add(pair);
  ws.onClose(() => { link.open.delete(pair); server.close(); });
  server.onClose(() => { link.open.delete(pair); ws.close(); });
}
function cutLink() {
  link.cut = true;
  for (const pair of [...link.open]) {
    pair.ws.close();
    pair.server.close();
  }
}

const teamResult = (t) => t.page.locator('#team-result').innerText();

// ---- the cases ---------------------------------------------------------------------------------
const cases = [
  ['before the match the page says it is waiting', async (t) => {
    t.check('the page address is the one the plug-in asked for',
      /\/helper\/mox\/cross-qel-helper-v6\.html#\/ingame-qel\/lineup\?game_mode=1090$/.test(t.page.url()), t.page.url());
    await t.page.locator('#connection', { hasText: 'connected' }).waitFor({ timeout: 10000 });
    await until(() => pageRequests(host).some((m) => m.type === 'ready'));
    await until(() => host.lines.some((l) => /^page<- \{"armyUnits":\[\],"benchItems":\[\],"traits":\[\],"type":"init"\}$/.test(l)));
    t.check('the page shows the waiting state', await t.page.locator('#waiting').isVisible() &&
      (await t.page.locator('#waiting').innerText()).includes('Waiting for the match'));
    t.check('no empty match sections are shown', !(await t.page.locator('#match').isVisible()));
    t.check('the waiting page fits the view', (await t.page.evaluate(horizontalOverflow)).length === 0);
    await t.screenshot('waiting');
  }],

  ['the demo match shows as a player reads it', async (t) => {
    demoSteps.forEach(step);
    check('the demo match was replayed', await waitForLine(host, /host: demo match: stage 3 reached/, 30000));
    const units = t.page.locator('#army li');
    await until(async () => (await units.count()) === 10 &&
      (await t.page.locator('#stage-round').innerText()).startsWith('3-5'));
    t.check('stage and round read "3-5"', (await t.page.locator('#stage-round').innerText()) === '3-5');
    t.check('state and phase are named', (await t.page.locator('#stage-detail').innerText()).startsWith('In progress · Round over'),
      await t.page.locator('#stage-detail').innerText());
    t.check('the page shows the ten units', await units.count() === 10, `${await units.count()} units`);
    t.check('a unit name in Chinese shows as sent', (await t.page.locator('#army').innerText()).includes('龙骑士·艾琳'));
    t.check('unit ids read as names', (await units.nth(0).locator('.name').innerText()) === 'Ironhide');
    t.check('units on the board and on the bench are told apart',
      await t.page.locator('#army .place', { hasText: /^Board$/ }).count() === 8 &&
      await t.page.locator('#army .place', { hasText: /^Bench$/ }).count() === 2);
    t.check('each unit shows its level and items', (await units.nth(9).innerText()).includes('Level 3') &&
      (await units.nth(9).locator('.equips').innerText()) === 'Windblade, Quickstring, Focus');
    t.check('the bench shows nine items', await t.page.locator('#bench li').count() === 9);
    const active = t.page.locator('#traits li');
    t.check('seven traits are active, the highest tier first', await active.count() === 7 &&
      (await active.nth(0).innerText()).replace(/\s+/g, ' ') === 'Vanguard 6 units Tier 3');
    t.check('the trait without a tier is listed apart as not active',
      await t.page.locator('#inactive-traits li').count() === 1 &&
      (await t.page.locator('#inactive-traits').innerText()).includes('Runesmith') &&
      !(await t.page.locator('#traits').innerText()).includes('Runesmith'));
  }],

  ['the page fits each view the plug-in creates', async (t) => {
    for (const { window: size, view } of VIEWS) {
      const from = host.lines.length;
      step({ step: 'resize', width: size.width, height: size.height, mode: 0 });
      const rect = `(${view.x},0 ${view.width}x${view.height})`;
      const moved = await waitForLine(host, new RegExp(`^overlay: ${t.viewId} moved to \\(`), 10000, from);
      const name = `${size.width}x${size.height}`;
      t.check(`the plug-in makes the view ${view.width}x${view.height} for a ${name} window`,
        moved !== null && moved.endsWith(rect), String(moved));
      await t.page.setViewportSize({ width: view.width, height: view.height });
      const overflow = await t.page.evaluate(horizontalOverflow);
      t.check(`nothing overflows the ${view.width}x${view.height} view`, overflow.length === 0, overflow.slice(0, 5).join('; '));
      await t.screenshot(`${view.width}x${view.height}`);
    }
    await t.page.setViewportSize(VIEWS[1].view);
  }],

  ['the button opens the view', async (t) => {
    const button = t.page.locator('#overlay-button');
    await button.waitFor({ state: 'visible', timeout: 15000 }).catch(() => {});
    t.check('the overlay button is shown once the page is ready', await button.isVisible());
    await button.click();
    await t.page.locator('#view-state', { hasText: 'helper open' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('a click on the button opens the view', (await t.page.locator('#view-state').innerText()) === 'helper open');
  }],

  ['a team is added', async (t) => {
    t.check('Add team waits for a name', await t.page.locator('#add-team-button').isDisabled());
    await t.page.getByLabel('Team name').fill('Night Owls');
    await t.page.getByLabel('Team code').fill('NO-7');
    await t.page.click('#add-team-button');
    await t.page.locator('#team-result', { hasText: 'added as #' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page shows the team was added', (await teamResult(t)).includes('added as #'), await teamResult(t));
    t.check('the inputs are cleared', (await t.page.inputValue('#team-name')) === '' &&
      (await t.page.inputValue('#team-code')) === '');
    t.check('the host simulator was asked to add it', await waitForLine(host, /AddTeam name="Night Owls" code="NO-7" -> id \d+/));
    step({ step: 'teams' });
    t.check('the host simulator\'s team list has it', await waitForLine(host, /^host: {3}team \d+ name="Night Owls" code="NO-7"$/));
    t.check('the companion client received report 10043 for it',
      await waitForLine(companion, /"report":10043.*"ints":\[0,\d+,1,3,5\],"texts":\["NO-7"\]/));
  }],

  ['a failed add is shown and keeps the inputs', async (t) => {
    step({ step: 'host', failAddTeam: true });
    await t.page.getByLabel('Team name').fill('Larks');
    await t.page.click('#add-team-button');
    await t.page.locator('#team-result', { hasText: 'could not add' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page says the game could not add it', (await teamResult(t)) === 'The game could not add team "Larks"',
      await teamResult(t));
    t.check('the name stays for another try', (await t.page.inputValue('#team-name')) === 'Larks');
    t.check('no team is listed for it', !(await t.page.locator('#teams').innerText()).includes('Larks'));
    t.check('the companion client received report 10043 with result 1',
      await waitForLine(companion, /"report":10043.*"ints":\[1,\d+,2,3,5\],"texts":\[""\]/));
    step({ step: 'host', failAddTeam: false });
    await t.page.getByLabel('Team name').fill('');
  }],

  ['a login ticket is fetched', async (t) => {
    await t.page.click('#get-ticket');
    await t.page.locator('#ticket-status', { hasText: 'received' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page shows that a login ticket came', (await t.page.locator('#ticket-status').innerText()) === 'Login ticket received');
    t.check('the page never shows the ticket', !(await t.page.content()).includes(ticket));
  }],

  ['a failed delete is shown and keeps the team', async (t) => {
    step({ step: 'host', failDeleteTeam: true });
    await t.page.click('#teams li .delete');
    await t.page.locator('#team-result', { hasText: 'could not delete' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page says the game could not delete it', /^The game could not delete team #\d+$/.test(await teamResult(t)),
      await teamResult(t));
    t.check('the team stays listed and can be deleted again', await t.page.locator('#teams li').count() === 1 &&
      await t.page.locator('#teams li .delete').isEnabled());
    t.check('the companion client received report 10043 with result 3',
      await waitForLine(companion, /"report":10043.*"ints":\[3,\d+,3,3,5\],"texts":\[""\]/));
    step({ step: 'host', failDeleteTeam: false });
  }],

  ['a team is deleted', async (t) => {
    await t.page.click('#teams li .delete');
    await t.page.locator('#team-result', { hasText: 'deleted' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page shows the team was deleted', (await teamResult(t)).includes('deleted') &&
      await t.page.locator('#teams li').count() === 0, await teamResult(t));
    t.check('the host simulator deleted it', await waitForLine(host, /DeleteTeam id="\d+" -> deleted/));
    t.check('the companion client received report 10043 for the deletion',
      await waitForLine(companion, /"report":10043.*"ints":\[2,\d+,4,3,5\],"texts":\[""\]/));
    t.check('Delete team waits for an id', await t.page.locator('#delete-team-button').isDisabled());
    await t.page.getByLabel('Team id').fill('   ');
    await t.page.getByLabel('Team id').press('Enter');
    t.check('a blank id is no id', await t.page.locator('#delete-team-button').isDisabled());
    // Submitted anyway, the form still sends nothing (checked with every request at the end).
    await t.page.$eval('#delete-team', (form) => form.requestSubmit());
    await t.page.getByLabel('Team id').fill('');
  }],

  ['live updates reach the open page', async (t) => {
    step({ step: 'stage', stageNumber: 4, roundNumber: 7, roundIndex: 6, state: 1, phase: 0 });
    step({ step: 'bench', items: ['Unit_Lastcall'] });
    await t.page.locator('#stage-round', { hasText: '4-7' }).waitFor({ timeout: 10000 }).catch(() => {});
    await t.page.locator('#bench-count', { hasText: /^1$/ }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('live stage and bench updates show on the page', (await t.page.locator('#stage-round').innerText()) === '4-7' &&
      (await t.page.locator('#bench').innerText()) === 'Lastcall');
  }],

  ['a name beyond the BMP shows as its character', async (t) => {
    // The plug-in writes each surrogate half as its own three bytes; a browser fails a WebSocket
    // whose text is not well-formed UTF-8, so the overlay joins the halves first.
    step({ step: 'army', units: [{ nameId: 'Drake \u{1F409}', slot: 0 }] });
    await t.page.locator('#army', { hasText: '\u{1F409}' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('an emoji unit name shows as the emoji', (await t.page.locator('#army').innerText()).includes('Drake \u{1F409}'),
      await t.page.locator('#army').innerText());
    t.check('the link stayed up', (await t.page.locator('#connection').innerText()) !== 'disconnected');
  }],

  ['a lost link marks the data stale until the page is back', async (t) => {
    cutLink();
    await t.page.locator('#notice').waitFor({ state: 'visible', timeout: 10000 }).catch(() => {});
    t.check('the page says the link is lost and its data is old',
      (await t.page.locator('#notice').innerText()).includes('last known state') &&
      await t.page.evaluate(() => document.body.classList.contains('stale')));
    await t.screenshot('disconnected');
    t.check('requests cannot be made meanwhile', await t.page.locator('#get-ticket').isDisabled() &&
      await t.page.locator('#close').isDisabled());
    step({ step: 'stage', stageNumber: 5, roundNumber: 1, roundIndex: 7, state: 2, phase: 1 });
    await waitForLine(host, /^page<- \{"phase":1,"roundIndex":7,"roundNumber":1,"stageNumber":5,"state":2,"type":"updateStage"\}$/);
    t.check('what is sent meanwhile does not reach the page', (await t.page.locator('#stage-round').innerText()).startsWith('4-7'));
    link.cut = false;
    await t.page.locator('#notice').waitFor({ state: 'hidden', timeout: 15000 }).catch(() => {});
    t.check('the page reconnects and shows the current state',
      (await t.page.locator('#stage-round').innerText()) === '5-1' &&
      (await t.page.locator('#stage-detail').innerText()).startsWith('In progress · Combat') &&
      !(await t.page.evaluate(() => document.body.classList.contains('stale'))),
      await t.page.locator('#stage-round').innerText());
    t.check('requests work again', await t.page.locator('#get-ticket').isEnabled());
  }],

  ['the page closes itself', async (t) => {
    await t.page.click('#close');
    await t.page.locator('#view-state', { hasText: 'button shown' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page closes itself and the button is back', (await t.page.locator('#view-state').innerText()) === 'button shown' &&
      await t.page.locator('#overlay-button').isVisible());
  }],

  ['the page marks its data stale when the plug-in goes away', async (t) => {
    // The end of standard input ends the replay; the simulator unloads the plug-in and exits.
    host.stdin.end();
    await t.page.locator('#notice').waitFor({ state: 'visible', timeout: 15000 }).catch(() => {});
    t.check('the page says the link is lost', (await t.page.locator('#notice').innerText()).includes('Connection to the game lost') &&
      (await t.page.locator('#connection').innerText()) === 'disconnected');
  }],
];

// ---- the run -----------------------------------------------------------------------------------
let context = null;
let ranAll = false;
try {
  // The address carries this run's access token; without it the overlay answers 403.
  const listening = await waitForLine(host, /overlay: listening on http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+ /, 30000);
  if (!check('the plug-in loaded the browser overlay', listening)) throw new Error('no overlay');
  const [, address, port] = /(http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]+)/.exec(listening);
  // The view exists from the game information on; in the game the page loads then.
  step({ step: 'gameInfo', gameId: 1, gameMode: 1090 });
  const created = await waitForLine(host, /^overlay: view (\d+) /);
  if (!check('the plug-in created the view', created)) throw new Error('no view');
  const viewId = /view (\d+)/.exec(created)[1];

  const asRoot = process.getuid?.() === 0;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: !asRoot,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...(asRoot ? ['--no-sandbox'] : [])],
    viewport: VIEWS[1].view,
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => console.log(`page| ${m.text()}`));
  await page.routeWebSocket(/\/ws$/, routeLink);
  const refused = await page.goto(`http://127.0.0.1:${port}/`);
  check('the page is refused without the token', refused.status() === 403, String(refused.status()));
  await page.goto(address);

  const t = {
    page, host, companion, step, check, viewId,
    screenshot: async (name) => {
      const file = path.join(screenshots, `e2e-${name}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`e2e: screenshot ${file}`);
    },
  };
  for (const [name, run] of cases) {
    console.log(`e2e: --- ${name}`);
    await run(t);
  }
  ranAll = true;
} catch (error) {
  check('the run went through', false, String(error && error.stack || error));
} finally {
  if (context) await context.close().catch(() => {});
  host.stdin.end();
  const timer = setTimeout(() => host.kill('SIGTERM'), 15000);
  const hostExit = await host.exited;
  clearTimeout(timer);
  check('the host simulator unloaded the plug-in and ended cleanly',
    hostExit.code === 0 && host.lines.includes('host: plug-in unloaded'), JSON.stringify(hostExit));
  const requests = pageRequests(host);
  const empty = requests.filter((m) => (m.type === 'deleteTeam' && !m.teamId) || (m.type === 'addTeam' && !m.teamName));
  check('the page sent no request without its id or name', requests.length > 0 && empty.length === 0,
    JSON.stringify(empty));
  companion.kill('SIGTERM');
  const companionExit = await companion.exited;
  check('the companion client ended cleanly', companionExit.code === 0, JSON.stringify(companionExit));
  check('no process printed the ticket', !output.some((l) => l.includes(ticket)));
  fs.rmSync(work, { recursive: true, force: true });
}
finish(ranAll);
