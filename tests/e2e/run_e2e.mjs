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

// The floor every text of the page is held to, at every view size and in every state.
const MIN_TEXT_PX = 12;
const MIN_CONTRAST = 4.5;

// Every text the page shows, its own text nodes, its inputs' values and placeholders and the
// content of its ::before and ::after, measured as drawn: the computed font size, and the
// contrast of the computed colour against what lies behind it, through every layer's background
// and opacity up to the page's. A filter or a background image behind a text cannot be measured
// this way and counts as a fault. Returns the faults and how many texts were measured.
function textFaults([minPx, minRatio]) {
  const parse = (css) => {
    const m = /^rgba?\(([^)]*)\)$/.exec(css.trim());
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return p.length >= 3 && p.every((v) => Number.isFinite(v)) ? [p[0], p[1], p[2], p.length > 3 ? p[3] : 1] : null;
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const mix = (a, b, o) => [0, 1, 2].map((i) => a[i] * o + b[i] * (1 - o)).concat(1);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const describe = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +
      (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '');
  const faults = [];
  let measured = 0;
  // The text's colour and the colour behind it as the screen shows them: each layer from the
  // root down paints its background, and its opacity mixes all it holds with what lies below.
  function seen(node, style, what, pseudo) {
    const chain = [];
    for (let n = node; n; n = n.parentElement) chain.unshift(n);
    const layers = chain.map((n) => getComputedStyle(n));
    if (pseudo) layers.push(style);  // a pseudo-element paints a layer of its own
    for (const layer of layers) {
      if (layer.filter !== 'none' || layer.backgroundImage !== 'none') {
        faults.push(`${what}: a filter or background image behind the text (${layer.filter}, ${layer.backgroundImage})`);
        return null;
      }
    }
    const text = parse(style.color);
    const backgrounds = layers.map((l) => parse(l.backgroundColor));
    if (!text || backgrounds.includes(null)) {
      faults.push(`${what}: colour not readable (${style.color})`);
      return null;
    }
    const paint = (i, below, withText) => {
      if (i === layers.length) return withText ? over(text, below) : below;
      const inside = paint(i + 1, over(backgrounds[i], below), withText);
      return mix(inside, below, Number(layers[i].opacity));
    };
    const canvas = [255, 255, 255, 1];
    return [paint(0, canvas, true), paint(0, canvas, false)];
  }
  function measure(node, style, what, pseudo = false) {
    measured++;
    const size = parseFloat(style.fontSize);
    if (!(size >= minPx - 0.01)) faults.push(`${what}: ${size.toFixed(1)} px`);
    const colours = seen(node, style, what, pseudo);
    if (!colours) return;
    const ratio = contrast(colours[0], colours[1]);
    if (ratio < minRatio) {
      faults.push(`${what}: ${ratio.toFixed(2)} : 1 (${colours.map((c) => `rgb(${c.slice(0, 3).map(Math.round)})`).join(' on ')})`);
    }
  }
  for (const node of document.body.querySelectorAll('*')) {
    if (node.getClientRects().length === 0) continue;  // not drawn
    const style = getComputedStyle(node);
    if (style.visibility !== 'visible') continue;
    const own = [...node.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE).map((c) => c.textContent).join('').trim();
    if (own) measure(node, style, `${describe(node)} "${own.slice(0, 24)}"`);
    if (node.tagName === 'INPUT' && node.value) measure(node, style, `${describe(node)} value`);
    if (node.tagName === 'INPUT' && node.placeholder && !node.value) {
      measure(node, getComputedStyle(node, '::placeholder'), `${describe(node)} placeholder`, true);
    }
    for (const pseudo of ['::before', '::after']) {
      const p = getComputedStyle(node, pseudo);
      if (p.content && !['none', 'normal', '""', "''"].includes(p.content) && p.display !== 'none') {
        measure(node, p, `${describe(node)}${pseudo} ${p.content}`, true);
      }
    }
  }
  return { faults, measured };
}

// Where the tabs and each section's first control lie, in view heights from the top of the page.
function reach() {
  const screens = (el) => el.getBoundingClientRect().bottom / window.innerHeight;
  return {
    tabs: Math.max(screens(document.getElementById('tab-teams')), screens(document.getElementById('tab-login'))),
    height: document.documentElement.scrollHeight / window.innerHeight,
  };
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
const tab = (page, name) => page.click(`#tab-${name}`);

// Holds every text of `page` to the floor at each view size, in each of the three sections: one
// check per view size, naming the first faults. Leaves the page at 350 × 700 on its Match tab.
async function checkTextFloor(page, state) {
  for (const { view } of VIEWS) {
    await page.setViewportSize({ width: view.width, height: view.height });
    const faults = [];
    let measured = 0;
    for (const name of ['match', 'teams', 'login']) {
      await tab(page, name);
      const found = await page.evaluate(textFaults, [MIN_TEXT_PX, MIN_CONTRAST]);
      measured += found.measured;
      faults.push(...found.faults.map((f) => `${name}: ${f}`));
    }
    check(`${state} at ${view.width}x${view.height}: all ${measured} texts are ${MIN_TEXT_PX} px or more and ${MIN_CONTRAST} : 1`,
      measured > 0 && faults.length === 0, faults.slice(0, 6).join('; '));
  }
  await tab(page, 'match');
  await page.setViewportSize(VIEWS[1].view);
}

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
    await checkTextFloor(t.page, 'the waiting page');
  }],

  ['before the link is up, and when it never comes, the page says so readably', async (t) => {
    // A page of its own whose WebSocket never opens: the state a player sees first.
    const early = await t.page.context().newPage();
    try {
      await early.addInitScript(() => {
        window.__sockets = [];
        window.WebSocket = function () { this.readyState = 0; window.__sockets.push(this); };
        window.WebSocket.prototype.send = function () {};
        window.WebSocket.prototype.close = function () {};
        window.WebSocket.OPEN = 1;
      });
      await early.goto(t.page.url());
      t.check('the badge says the page is connecting', (await early.locator('#connection').innerText()) === 'connecting…',
        await early.locator('#connection').innerText());
      await checkTextFloor(early, 'the connecting page');
      await early.evaluate(() => window.__sockets[0].onclose());
      t.check('a link that never came is named', (await early.locator('#notice').innerText()).includes('Cannot reach the game') &&
        (await early.locator('#connection').innerText()) === 'disconnected');
      await checkTextFloor(early, 'the page that cannot reach the game');
    } finally {
      await early.close();
    }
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
      // Teams and login are one tap away from the top, however long the match is; once chosen,
      // their controls are on the first screen.
      const where = await t.page.evaluate(reach);
      t.check(`at ${view.width}x${view.height} the Teams and Login tabs are on the first screen (the match is ${where.height.toFixed(1)} screens)`,
        where.tabs <= 1, JSON.stringify(where));
      for (const [name, control] of [['teams', '#add-team-button'], ['login', '#get-ticket']]) {
        await tab(t.page, name);
        const box = await t.page.locator(control).boundingBox();
        t.check(`at ${view.width}x${view.height} the ${name} tab shows ${control} on the first screen`,
          box !== null && box.y + box.height <= view.height, JSON.stringify(box));
        const overflowHere = await t.page.evaluate(horizontalOverflow);
        t.check(`the ${name} tab fits the ${view.width}x${view.height} view`, overflowHere.length === 0, overflowHere.slice(0, 5).join('; '));
        if (name === 'teams' && view.width === 233) await t.screenshot('teams-233x466');
      }
      await tab(t.page, 'match');
    }
    await t.page.setViewportSize(VIEWS[1].view);
  }],

  ['the button opens the view', async (t) => {
    const button = t.page.locator('#overlay-button');
    await button.waitFor({ state: 'visible', timeout: 15000 }).catch(() => {});
    t.check('the overlay button is shown once the page is ready', await button.isVisible());
    t.check('the strip says that the game shows only the button, and Close is left out',
      (await t.page.locator('#view-state').innerText()).startsWith('The game shows only the helper\'s button now') &&
      !(await t.page.locator('#close').isVisible()), await t.page.locator('#view-state').innerText());
    const image = await button.evaluate((b) => getComputedStyle(b).backgroundImage);
    t.check('the button is drawn with the game\'s button image', /\/__button\/normal\.png/.test(image), image);
    await button.click();
    await t.page.locator('#view-state', { hasText: 'shows the helper now' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('a click on the button opens the view, and Close is there to close it',
      (await t.page.locator('#view-state').innerText()).startsWith('The game shows the helper now') &&
      await t.page.locator('#close').isEnabled() && await t.page.locator('#close').isVisible());
  }],

  ['a team is added', async (t) => {
    await tab(t.page, 'teams');
    t.check('Add team waits for a name', await t.page.locator('#add-team-button').isDisabled());
    t.check('the team code is explained beside its field',
      (await t.page.getByLabel('Team code').getAttribute('aria-describedby')) === 'team-code-hint' &&
      (await t.page.locator('#team-code-hint').innerText()).startsWith('Optional: a team\'s code'));
    t.check('the list says which teams can be deleted here', await t.page.locator('#teams-empty').isVisible());
    await t.page.getByLabel('Team name').fill('Night Owls');
    await t.page.getByLabel('Team code').fill('NO-7');
    await t.page.click('#add-team-button');
    await t.page.locator('#team-result', { hasText: 'added' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page shows the team was added', (await teamResult(t)) === 'Team "Night Owls" added', await teamResult(t));
    t.check('the team is listed by its name, to be deleted again',
      (await t.page.locator('#teams li .name').allInnerTexts()).join('|') === 'Night Owls' &&
      await t.page.getByRole('button', { name: 'Delete team Night Owls' }).isEnabled());
    t.check('the inputs are cleared', (await t.page.inputValue('#team-name')) === '' &&
      (await t.page.inputValue('#team-code')) === '');
    t.check('the host simulator was asked to add it', await waitForLine(host, /AddTeam name="Night Owls" code="NO-7" -> id \d+/));
    step({ step: 'teams' });
    t.check('the host simulator\'s team list has it', await waitForLine(host, /^host: {3}team \d+ name="Night Owls" code="NO-7"$/));
    t.check('the companion client received report 10043 for it',
      await waitForLine(companion, /"report":10043.*"ints":\[0,\d+,1,3,5\],"texts":\["NO-7"\]/));
  }],

  ['a failed add is shown and keeps the inputs', async (t) => {
    await tab(t.page, 'teams');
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
    await tab(t.page, 'login');
    await t.page.click('#get-ticket');
    await t.page.locator('#ticket-status', { hasText: 'received' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page shows that a login ticket came', (await t.page.locator('#ticket-status').innerText()) === 'Login ticket received');
    t.check('the page never shows the ticket', !(await t.page.content()).includes(ticket));
  }],

  ['a failed delete is shown and keeps the team', async (t) => {
    step({ step: 'host', failDeleteTeam: true });
    await tab(t.page, 'teams');
    await t.page.click('#teams li .delete');
    await t.page.locator('#team-result', { hasText: 'could not delete' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page says the game could not delete it, by its name',
      (await teamResult(t)) === 'The game could not delete team "Night Owls"', await teamResult(t));
    t.check('the team stays listed and can be deleted again, or taken off the list',
      await t.page.locator('#teams li').count() === 1 && await t.page.locator('#teams li .delete').isEnabled() &&
      await t.page.getByRole('button', { name: 'Remove team Night Owls from the list' }).isVisible());
    t.check('the companion client received report 10043 with result 3',
      await waitForLine(companion, /"report":10043.*"ints":\[3,\d+,3,3,5\],"texts":\[""\]/));
    step({ step: 'host', failDeleteTeam: false });
    await tab(t.page, 'match');
  }],

  ['every text of the live page holds the floor, with a team listed and the results shown', async (t) => {
    await checkTextFloor(t.page, 'the live page');
  }],

  ['the teams added here outlast a reload of the page', async (t) => {
    await t.page.reload();
    await t.page.locator('#connection', { hasText: 'connected' }).waitFor({ timeout: 10000 });
    await tab(t.page, 'teams');
    t.check('the team is listed again and can be deleted',
      (await t.page.locator('#teams li .name').allInnerTexts()).join('|') === 'Night Owls' &&
      await t.page.locator('#teams li .delete').isEnabled());
    await tab(t.page, 'match');
  }],

  ['a team is deleted', async (t) => {
    await tab(t.page, 'teams');
    await t.page.click('#teams li .delete');
    await t.page.locator('#team-result', { hasText: 'deleted' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page shows the team was deleted', (await teamResult(t)) === 'Team "Night Owls" deleted' &&
      await t.page.locator('#teams li').count() === 0, await teamResult(t));
    t.check('the host simulator deleted it', await waitForLine(host, /DeleteTeam id="\d+" -> deleted/));
    t.check('the companion client received report 10043 for the deletion',
      await waitForLine(companion, /"report":10043.*"ints":\[2,\d+,4,3,5\],"texts":\[""\]/));
    t.check('the list is empty again and says so', await t.page.locator('#teams-empty').isVisible());
    // A blank name submitted anyway sends nothing (checked with every request at the end).
    await t.page.getByLabel('Team name').fill('   ');
    await t.page.$eval('#add-team', (form) => form.requestSubmit());
    await t.page.getByLabel('Team name').fill('');
    await tab(t.page, 'match');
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
    t.check('the old state is marked old beside the stage', await t.page.locator('#stale-mark').isVisible() &&
      (await t.page.locator('#connection').innerText()) === 'disconnected');
    t.check('requests cannot be made meanwhile', await t.page.locator('#get-ticket').isDisabled() &&
      await t.page.locator('#close').isDisabled());
    await checkTextFloor(t.page, 'the old state after a lost link');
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
    await t.page.locator('#view-state', { hasText: 'only the helper\'s button' }).waitFor({ timeout: 10000 }).catch(() => {});
    t.check('the page closes itself and the button is back',
      (await t.page.locator('#view-state').innerText()).includes('only the helper\'s button') &&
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
