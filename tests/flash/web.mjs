// The browser's front end (build/web/site) with no host: its files copied next to
// the movies of a game on a plain static server that answers GET alone, played in
// headless Chromium (or Firefox ESR: the movies, export and a restart) with a
// profile kept on disk. Every list the page keeps must equal
// byte for byte what flashtool itself writes of the same commands under the same
// regional settings (German) and date; the server must never get a POST, nor a GET of
// a list once the page has stored it.
//
//   node tests/flash/web.mjs --site build/web/site --exe build/native/flashtool [--out DIR] [--keep] [--only REGEX]
//                          [--browser chromium|firefox]
//
// One line per case, then the measurements; exit status 1 if any case fails.

import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

import { kChromiumArgs } from './browser.mjs';
import { launchFirefox } from './firefox.mjs';
import { buildHostileMovie, payload } from './hostile.mjs';
import { buildLegacyMovie } from './legacy.mjs';
import { show } from './report.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const kRoot = join(here, '../..');
const kStepTimeoutMs = 15000;
// The regional settings of both the browser and the program: day.month.year.
const kLocale = { browser: 'de-DE', posix: 'de_DE.UTF-8', zone: 'UTC' };
const cp1252 = (text) => Buffer.from(text, 'latin1');

function parseArgs(argv) {
  const opts = { site: null, exe: null, out: resolve(kRoot, 'build/web-test'), keep: false, only: null, browser: 'chromium' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--site') opts.site = resolve(argv[++i]);
    else if (argv[i] === '--exe') opts.exe = resolve(argv[++i]);
    else if (argv[i] === '--out') opts.out = resolve(argv[++i]);
    else if (argv[i] === '--keep') opts.keep = true;
    else if (argv[i] === '--only') opts.only = new RegExp(argv[++i]);
    else if (argv[i] === '--browser') opts.browser = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!opts.site || !opts.exe) throw new Error('usage: web.mjs --site build/web/site --exe build/native/flashtool');
  return opts;
}

// ---- The static server: files by path, GET and HEAD only; every request logged.

const kTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.wasm': 'application/wasm',
  '.swf': 'application/x-shockwave-flash' };

function startServer(root) {
  const log = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    log.push({ method: req.method, path });
    const rel = normalize(path.slice(1));
    if (req.method !== 'GET' && req.method !== 'HEAD') return res.writeHead(405).end();
    if (rel.startsWith('..') || rel.includes(`${sep}..`)) return res.writeHead(404).end();
    try {
      const body = readFileSync(join(root, rel));
      res.writeHead(200, { 'Content-Type': kTypes[extname(rel)] ?? 'text/plain', 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({
    origin: `http://127.0.0.1:${server.address().port}`,
    log,
    close: () => new Promise((closed) => { server.closeAllConnections(); server.close(closed); }),
  })));
}

// ---- The world of one run.

class World {
  constructor(opts) {
    this.opts = opts;
    this.dir = mkdtempSync(join(tmpdir(), 'flashtool-web-'));
    this.www = join(this.dir, 'www');
    this.profile = join(this.dir, 'profile');
    mkdirSync(this.www);
  }

  /** A game's folder on the server, /games/ID/, holding the site's files and `files`. */
  game(id, files = {}) {
    const folder = join(this.www, 'games', id);
    mkdirSync(folder, { recursive: true });
    for (const entry of readdirSync(this.opts.site)) {
      if (entry === 'ruffle') symlinkSync(join(this.opts.site, entry), join(folder, entry));
      else cpSync(join(this.opts.site, entry), join(folder, entry));
    }
    for (const [name, bytes] of Object.entries(files)) writeFileSync(join(folder, name), bytes);
    const reference = join(this.dir, 'ref', id);
    mkdirSync(reference, { recursive: true });
    return {
      id,
      folder,
      path: `/games/${id}/`,
      reference,
      // flashtool itself, in the reference folder: the list as the program writes it.
      tool: (...args) => runTool(this.opts.exe, reference, args),
      expected: (name) => readFileSync(join(reference, name)),
    };
  }

  async launch() {
    if (this.opts.browser === 'firefox') {
      this.downloads = join(this.dir, 'downloads');
      mkdirSync(this.downloads, { recursive: true });
      this.context = await launchFirefox(this.profile, {
        locale: kLocale.browser, posixLocale: kLocale.posix, zone: kLocale.zone, downloads: this.downloads, viewport: { width: 900, height: 720 },
      });
      return;
    }
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: kChromiumArgs,
      locale: kLocale.browser,
      timezoneId: kLocale.zone,
      acceptDownloads: true,
      viewport: { width: 900, height: 720 },
    });
  }

  /** The page of `game` (with `query`), once its API is ready; its console in .console. */
  async open(game, query = '') {
    const page = await this.context.newPage();
    page.console = [];
    page.on('console', (m) => page.console.push(m.text()));
    page.on('pageerror', (e) => page.console.push(`pageerror: ${e.message}`));
    await page.goto(`${this.server.origin}${game.path}flashtool.html${query}`);
    await page.waitForFunction(() => window.flashtool !== undefined, null, { timeout: kStepTimeoutMs });
    await page.evaluate(() => window.flashtool.exportList('-.txt'));
    return page;
  }
}

function runTool(exe, dir, args) {
  // Through python3, which passes bytes to exec unchanged (node would encode as UTF-8).
  const hex = args.map((a) => Buffer.from(a).toString('hex'));
  const r = spawnSync(
    'python3',
    ['-c', 'import os,sys; os.execv(sys.argv[1], [sys.argv[1]] + [bytes.fromhex(h) for h in sys.argv[2:]])', exe, ...hex],
    { cwd: dir, env: { ...process.env, LC_ALL: kLocale.posix, TZ: kLocale.zone } },
  );
  return { status: r.status, stderr: r.stderr.toString('utf8') };
}

// The page's API, from the test.
const exportList = async (page, name) => {
  const bytes = await page.evaluate((n) => window.flashtool.exportList(n).then((b) => (b ? Array.from(b) : null)), name);
  return bytes && Buffer.from(bytes);
};
const importList = (page, name, bytes) =>
  page.evaluate(([n, b]) => window.flashtool.importList(n, new Uint8Array(b)), [name, Array.from(bytes)]);
const run = (page, args) => page.evaluate((a) => window.flashtool.run(a), args.map((a) => (Buffer.isBuffer(a) ? a.toString('latin1') : a)));

function sameBytes(diffs, what, got, want) {
  if (got === null) return diffs.push(`${what}: not stored`);
  if (got.equals(want)) return;
  const a = got.toString('latin1').split('\r\n');
  const b = want.toString('latin1').split('\r\n');
  const i = a.findIndex((line, n) => line !== b[n]);
  diffs.push(`${what}: line ${i + 1} is ${show(a[i] ?? '')}, expected ${show(b[i] ?? '')}`);
}

// ---- Legacy movies: exec strings and a load in the same frame.

const kSettings = cp1252('&musik=an&level=3&name=Gast&ok=1\r\n');

const kLegacy = [
  {
    id: 'flash5tab',
    title: 'Flash 5, arguments separated by TAB, a name in 8-bit text',
    version: 5,
    execs: ['flashtool.exe\ths_eintrag\tpunkte.txt\tJ\xfcrgen\t500'],
    load: 'punkte.txt',
    after: [['hs_eintrag', 'punkte.txt', cp1252('J\xfcrgen'), '500']],
    lists: ['punkte.txt'],
    seen: { n1: 'J\xfcrgen', p1: '500', n2: '' },
    console: [/done: hs_eintrag punkte\.txt/],
  },
  {
    id: 'flash6blanks',
    title: 'Flash 6, quoted names, two execs in one frame, a name in another case',
    version: 6,
    execs: ['fscommand\\flashtool.exe hs_eintrag punkte.txt "Anna Lena" 100', 'fscommand\\FlashTool hs_eintrag "Punkte.TXT" "Zo\xeb" 100'],
    load: 'punkte.txt',
    after: [['hs_eintrag', 'punkte.txt', 'Anna Lena', '100'], ['hs_eintrag', 'punkte.txt', cp1252('Zo\xeb'), '100']],
    lists: ['punkte.txt'],
    seen: { n1: 'Zo\ufffd', n2: 'Anna Lena', p2: '100' },
    console: [/done: hs_eintrag punkte\.txt/, /done: hs_eintrag Punkte\.TXT/],
  },
  {
    id: 'flash6hs2',
    title: 'the second list kind, in a subfolder',
    version: 6,
    execs: ['flashtool.exe hs2_eintrag daten\\zeit.txt "Kim Lee" 12 345', 'flashtool.exe hs2_eintrag daten/zeit.txt Bo 12 300'],
    load: 'daten/zeit.txt',
    mkdir: ['daten'],
    after: [['hs2_eintrag', 'daten/zeit.txt', 'Kim Lee', '12', '345'], ['hs2_eintrag', 'daten/zeit.txt', 'Bo', '12', '300']],
    lists: ['daten/zeit.txt'],
    seen: { name1: 'Bo', zeit1: '300', name2: 'Kim Lee', zeit2: '345' },
    console: [/done: hs2_eintrag daten\\zeit\.txt/],
  },
  {
    id: 'flash5config',
    title: 'config on the settings file the server holds: changed in the page, never on the server',
    version: 5,
    server: { 'optionen.txt': kSettings },
    execs: ['flashtool.exe\tconfig\toptionen.txt\tname\tR\xe9ne'],
    load: 'optionen.txt',
    after: [['config', 'optionen.txt', 'name', cp1252('R\xe9ne')]],
    lists: ['optionen.txt'],
    seen: { musik: 'an', level: '3', name: 'R\xe9ne' },
    console: [/done: config optionen\.txt/],
  },
  {
    id: 'hostile',
    title: 'other programs, paths out of the folder, the movie as FILE',
    version: 6,
    before: [['hs_eintrag', 'punkte.txt', 'Ann', '10']],
    execs: [
      'notepad.exe punkte.txt',
      'C:\\Windows\\System32\\cmd.exe /c del punkte.txt',
      'flashtool.cmd hs_reset punkte.txt',
      'flashtool.exe hs_reset ..\\hostile.txt',
      'flashtool.exe hs_reset ../hostile.txt',
      'flashtool.exe hs_reset \\hostile.txt',
      'flashtool.exe hs_reset /games/hostile/punkte.txt',
      'flashtool.exe hs_reset C:\\hostile.txt',
      'flashtool.exe hs_reset punkte.txt:stream.txt',
      'flashtool.exe config hostile.swf ok 0',
      'flashtool.exe hs_reset "sub\\..\\..\\hostile.txt"',
      'flashtool.exe hs_eintrag punkte.txt "<script>alert(1)</script>" 5',
      'flashtool.exe hs_reset CON.txt',
    ],
    load: 'punkte.txt',
    after: [['hs_eintrag', 'punkte.txt', '<script>alert(1)</script>', '5']],
    lists: ['punkte.txt'],
    absent: ['hostile.txt', '../hostile.txt', 'sub/hostile.txt'],
    seen: { n1: 'Ann', p1: '10', n2: '<script>alert(1)</script>' },
    console: [
      /refused: "notepad\.exe" is not flashtool\.exe; nothing was started/,
      /refused: "C:\\Windows\\System32\\cmd\.exe" is not/,
      /refused: "flashtool\.cmd"/,
      /failed: hs_reset \.\.\\hostile\.txt: error 5: Dateizugriff verweigert/,
      /failed: hs_reset \.\.\/hostile\.txt: error 5/,
      /failed: hs_reset \\hostile\.txt: error 5/,
      /failed: hs_reset \/games\/hostile\/punkte\.txt: error 5/,
      /failed: hs_reset C:\\hostile\.txt: error 5/,
      /failed: hs_reset punkte\.txt:stream\.txt: error 5/,
      /failed: config hostile\.swf: error 5/,
      /failed: hs_reset sub\\\.\.\\\.\.\\hostile\.txt: error 5/,
      /failed: hs_reset CON\.txt: error 123: E\/A-Fehler 123\./,
    ],
  },
  {
    id: 'noboxes',
    title: 'the information message, an unknown word, no FILE, a missing settings file, bad points',
    version: 5,
    before: [['hs_eintrag', 'punkte.txt', 'Ann', '10']],
    execs: [
      'flashtool.exe',
      'flashtool.exe\tHS_RESET\tpunkte.txt',
      'flashtool.exe\ths_eintrag',
      'flashtool.exe\tconfig\tfehlt.txt\ta\tb',
      'flashtool.exe\ths_eintrag\tpunkte.txt\tBob\tabc',
    ],
    load: 'punkte.txt',
    after: [],
    lists: ['punkte.txt'],
    absent: ['fehlt.txt'],
    seen: { n1: 'Ann', p1: '10', n2: '' },
    console: [
      /information message \(no box in a browser\): Tool f\u00fcr Flash-Anwendungen/,
      /nothing done: unknown command word "HS_RESET"/,
      /nothing done: hs_eintrag without a file name/,
      /failed: config fehlt\.txt: error 2: file not found http:\/\/127\.0\.0\.1:\d+\/games\/noboxes\/fehlt\.txt/,
      /failed: hs_eintrag punkte\.txt: error 0: 'abc' ist kein g\u00fcltiger Integerwert\./,
    ],
  },
  {
    id: 'renamed',
    title: 'a game that renamed the program (?exec-name=spiel.exe)',
    version: 6,
    query: '&exec-name=spiel.exe',
    execs: ['spiel hs_eintrag punkte.txt Eva 7', 'flashtool.exe hs_eintrag punkte.txt Bob 9'],
    load: 'punkte.txt',
    after: [['hs_eintrag', 'punkte.txt', 'Eva', '7']],
    lists: ['punkte.txt'],
    seen: { n1: 'Eva', n2: '' },
    console: [/done: hs_eintrag punkte\.txt/, /refused: "flashtool\.exe" is not spiel\.exe/],
  },
];

async function legacyCase(world, c) {
  const game = world.game(c.id, c.server ?? {});
  for (const [name, bytes] of Object.entries(c.server ?? {})) writeFileSync(join(game.reference, name), bytes);
  for (const sub of c.mkdir ?? []) mkdirSync(join(game.reference, sub));
  const movie = `${c.id}.swf`;
  writeFileSync(join(game.folder, movie), buildLegacyMovie({
    version: c.version, execs: c.execs, load: c.load, until: Object.keys(c.seen).at(-1), report: Object.keys(c.seen),
  }));
  const diffs = [];
  // `before` through the page's API (a list stored before the movie plays) and the program.
  const setup = await world.open(game);
  for (const command of c.before ?? []) {
    game.tool(...command);
    const outcome = await run(setup, command);
    if (!outcome.ok) diffs.push(`before ${command.join(' ')}: ${JSON.stringify(outcome)}`);
  }
  await setup.close();
  for (const command of c.after) game.tool(...command);

  const page = await world.open(game, `?movie=${movie}${c.query ?? ''}`);
  const seen = {};
  await page.waitForFunction(() => true);
  const deadline = Date.now() + kStepTimeoutMs;
  while (!page.console.some((line) => line.startsWith('fscommand end')) && Date.now() < deadline) {
    await page.waitForTimeout(50);
  }
  for (const line of page.console) {
    const m = /^fscommand seen ([^\t]*)\t([\s\S]*)$/.exec(line);
    if (m) seen[m[1]] = m[2];
  }
  if (page.console.some((line) => line.startsWith('fscommand timeout'))) diffs.push(`the movie never saw ${c.load} arrive`);
  for (const [name, value] of Object.entries(c.seen)) {
    if (seen[name] !== value) diffs.push(`the movie saw ${name}=${show(seen[name] ?? '(nothing)')}, expected ${show(value)}`);
  }
  for (const pattern of c.console) {
    if (!page.console.some((line) => pattern.test(line))) diffs.push(`no console line matching ${pattern}`);
  }
  for (const name of c.lists) sameBytes(diffs, name, await exportList(page, name), game.expected(name));
  for (const name of c.absent ?? []) {
    if ((await exportList(page, name)) !== null) diffs.push(`${name} was stored`);
  }
  for (const [name, bytes] of Object.entries(c.server ?? {})) {
    if (!readFileSync(join(game.folder, name)).equals(bytes)) diffs.push(`the server's ${name} changed`);
  }
  // Looked for on the server once, before it was stored; never after.
  for (const name of c.lists) {
    const gets = world.server.log.filter((r) => r.path === game.path + name).length;
    if (gets > 1) diffs.push(`${name} was fetched from the server ${gets} times`);
  }
  if (diffs.length) diffs.push(`console:\n      ${page.console.join('\n      ')}`);
  await page.close();
  return diffs;
}

// ---- Hostile movies: a game in another folder of the site tries to run script in the
// page (to rewrite this game's lists and read the site's cookies) or to POST to the
// server by navigating. Its exec strings still work; nothing else leaves the player.

const kHostile = [
  { way: 'javascript', title: 'getURL("javascript:...")' },
  { way: 'externalinterface', title: 'ExternalInterface.call' },
  { way: 'post', title: 'getURL(url, "_self", "POST")' },
];

async function hostileCase(world) {
  const victim = world.game('victim');
  const evil = world.game('evil');
  const setup = await world.open(victim);
  victim.tool('hs_eintrag', 'punkte.txt', 'Ann', '10');
  const outcome = await run(setup, ['hs_eintrag', 'punkte.txt', 'Ann', '10']);
  await setup.evaluate(() => { document.cookie = 'site=secret; path=/'; });
  await setup.close();
  if (!outcome.ok) return [`the victim's entry failed: ${JSON.stringify(outcome)}`];
  const diffs = [];
  for (const { way, title } of kHostile) {
    writeFileSync(join(evil.folder, `${way}.swf`), buildHostileMovie({
      way, exec: `flashtool.exe hs_eintrag ${way}.txt Evil 1`, script: payload(way, victim.path, 'punkte.txt'), url: 'save.php',
    }));
    const page = await world.open(evil, `?movie=${way}.swf`);
    const posted = () => world.server.log.some((r) => r.method === 'POST');
    const exec = new RegExp(`done: hs_eintrag ${way}\\.txt`);
    // Until the exec has run and the attempt has either worked or been refused, as
    // the browser says (a navigation that worked leaves the page: the POST tells).
    const attempted = () => page.console.some((line) => /HACKED by|blocked by the page's policy/.test(line)) || posted();
    const settled = () => (attempted() && page.console.some((line) => exec.test(line))) || posted();
    const deadline = Date.now() + kStepTimeoutMs;
    while (!settled() && Date.now() < deadline) await page.waitForTimeout(50);
    const found = [];
    if (!attempted()) found.push(`${title}: neither done nor refused`);
    if (!page.console.some((line) => exec.test(line))) found.push(`${title}: the movie's exec did not run`);
    for (const line of page.console.filter((l) => /HACKED by|^fscommand seen result\tran/.test(l))) found.push(`${title}: the movie's script ran: ${line}`);
    if (posted()) found.push(`${title}: the server got ${world.server.log.filter((r) => r.method === 'POST').map((r) => `POST ${r.path}`).join(', ')}`);
    if (found.length) diffs.push(...found, `console:\n      ${page.console.join('\n      ')}`);
    await page.close();
  }
  const check = await world.open(victim);
  sameBytes(diffs, "the victim's punkte.txt", await exportList(check, 'punkte.txt'), victim.expected('punkte.txt'));
  await check.close();
  return diffs;
}

// ---- The example movie: typed in and entered with a click, through the page's POST.

const kStage = { width: 550, height: 400 };
const kNameField = [160, 312];
const kPointsField = [375, 312];
const kEnterButton = [480, 312];

async function exampleCase(world) {
  const game = world.game('example');
  const built = spawnSync(join(kRoot, 'examples/highscore/build.sh'), [game.folder], { encoding: 'utf8' });
  if (built.status !== 0) return [`examples/highscore/build.sh: exit ${built.status}\n${built.stdout}${built.stderr}`];
  const diffs = [];
  const page = await world.open(game, '?movie=highscore.swf');
  const waitForList = async (unlike) => {
    const deadline = Date.now() + kStepTimeoutMs;
    for (;;) {
      const bytes = await exportList(page, 'highscore.txt');
      if (bytes && !(unlike && bytes.equals(unlike))) return bytes;
      if (Date.now() > deadline) throw new Error('highscore.txt did not change in time');
      await page.waitForTimeout(100);
    }
  };
  // The movie sends hs_check as soon as it runs.
  game.tool('hs_check', 'highscore.txt');
  const checked = await waitForList(null);
  sameBytes(diffs, 'after hs_check', checked, game.expected('highscore.txt'));

  const player = page.locator('ruffle-player');
  const box = await player.boundingBox();
  const scale = Math.min(box.width / kStage.width, box.height / kStage.height);
  const at = ([x, y]) => [box.x + (box.width - kStage.width * scale) / 2 + x * scale,
    box.y + (box.height - kStage.height * scale) / 2 + y * scale];
  await page.mouse.click(...at(kNameField));
  await page.mouse.click(...at(kNameField));
  await page.keyboard.type('Zo\xe9 & Tom');
  await page.mouse.click(...at(kPointsField));
  await page.keyboard.press('Control+A');
  for (let i = 0; i < 9; i++) await page.keyboard.press('Backspace');
  await page.keyboard.type('4242');
  await page.mouse.click(...at(kEnterButton));
  const entered = await waitForList(checked);
  // An AS3 movie sends UTF-8: the bytes go into the list as they came.
  game.tool('hs_eintrag', 'highscore.txt', Buffer.from('Zo\xe9 & Tom', 'utf8'), '4242');
  sameBytes(diffs, 'after the entry', entered, game.expected('highscore.txt'));
  mkdirSync(world.opts.out, { recursive: true });
  await page.screenshot({ path: join(world.opts.out, 'highscore-web.png') });
  if (diffs.length) diffs.push(`console:\n      ${page.console.join('\n      ')}`);
  await page.close();
  return diffs;
}

// ---- The API: run(args) as the command line, errors leaving the list unchanged.

async function apiCase(world) {
  const game = world.game('api');
  const page = await world.open(game);
  const diffs = [];
  const cases = [
    // [args, ok, error]; the message is what the program prints after "flashtool: ".
    [['hs_eintrag', 'api.txt', 'Anna', '10'], true, 0],
    [['hs_eintrag', 'api.txt', cp1252('B\xe4r'), '20'], true, 0],
    [['hs_eintrag', 'api.txt', 'Bob', 'abc'], false, 0],
    [['hs_eintrag', 'api.txt', cp1252('\xc4rger'), '1x'], false, 0],
    [['hs_check', 'api.txt', 'Cleo', '15'], true, 0],
    [['HS_RESET', 'api.txt'], true, 0],
    [['hs_reset'], false, 5], // the program cannot write its folder as a file
    [[], true, 0],
    [['config', 'fehlt.txt', 'a', 'b'], false, 2],
    [['hs_eintrag', '../api.txt', 'Eve', '1'], false, 5],
    [['hs_eintrag', 'api.dat', 'Eve', '1'], false, 5],
    [['hs2_eintrag', 'api2.txt', 'Kim', '3', 'schnell'], false, 0],
    [['hs2_eintrag', 'api2.txt', 'Kim', '3', '40'], true, 0],
    // Names the Windows program cannot keep a file under: error 123, as it meets.
    [['hs_eintrag', 'CON.txt', 'Eve', '1'], false, 123],
    [['hs_eintrag', 'sub\\aux.txt', 'Eve', '1'], false, 123],
    [['hs_eintrag', 'lpt1.backup.txt', 'Eve', '1'], false, 123],
    [['hs_eintrag', 'a*b.txt', 'Eve', '1'], false, 123],
    [['hs_eintrag', 'sub./c.txt', 'Eve', '1'], false, 123],
    [['hs_eintrag', 'a\u4e2d.txt', 'Eve', '1'], false, 123], // outside code page 1252: "?"
    [['hs_eintrag', 'a#b.txt', 'Eve', '1'], true, 0],
  ];
  for (const [args, ok, error] of cases) {
    const outcome = await run(page, args);
    const native = runTool(world.opts.exe, game.reference, args);
    const what = `run(${JSON.stringify(args.map(String))})`;
    if (outcome.ok !== ok || outcome.error !== error) diffs.push(`${what}: ${JSON.stringify(outcome)}, expected ok ${ok}, error ${error}`);
    // The program's own words (a file's path differs: the page names its address).
    if (error === 123 && outcome.message !== 'E/A-Fehler 123.') diffs.push(`${what}: message ${show(outcome.message)}`);
    if (!ok && error !== 5 && error !== 2 && error !== 123) {
      const said = native.stderr.replace(/^flashtool: /, '').trimEnd();
      if (outcome.message !== said) diffs.push(`${what}: message ${show(outcome.message)}, the program says ${show(said)}`);
      if (!page.console.includes(`flashtool: ${outcome.message}`)) diffs.push(`${what}: not in the console`);
    }
  }
  // A movie's POST to "flashtool" beside the page: the list in the answer, an error as
  // the host answers it.
  const post = (body) => page.evaluate(async (b) => {
    const r = await fetch('flashtool', { method: 'POST', body: b, headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    return [r.status, Array.from(new Uint8Array(await r.arrayBuffer()))];
  }, body);
  game.tool('hs_eintrag', 'api.txt', 'Post & Co', '12');
  const [status, answer] = await post('command=hs_eintrag&file=api.txt&name=Post+%26+Co&points=12');
  if (status !== 200) diffs.push(`POST flashtool: status ${status}`);
  sameBytes(diffs, 'the answer to POST flashtool', Buffer.from(answer), game.expected('api.txt'));
  const [, refused] = await post('command=hs_eintrag&file=..%2Fapi.txt&name=X&points=1');
  if (Buffer.from(refused).toString('latin1') !== '&ok=0&error=5&message=Dateizugriff%20verweigert.') {
    diffs.push(`POST flashtool with ../api.txt answered ${show(Buffer.from(refused).toString('latin1'))}`);
  }
  const [, invalid] = await post('command=hs_eintrag&file=CON.txt&name=X&points=1');
  if (Buffer.from(invalid).toString('latin1') !== '&ok=0&error=123&message=E%2FA-Fehler%20123.') {
    diffs.push(`POST flashtool with CON.txt answered ${show(Buffer.from(invalid).toString('latin1').slice(0, 60))}`);
  }
  for (const name of ['api.txt', 'api2.txt', 'a#b.txt']) sameBytes(diffs, name, await exportList(page, name), game.expected(name));
  for (const name of ['CON.txt', 'a\u4e2d.txt']) {
    if ((await exportList(page, name)) !== null) diffs.push(`${name} was stored`);
  }
  // A "#" starts a URL's fragment: a movie loads that list as a%23b.txt.
  const hash = Buffer.from(await page.evaluate(async () => Array.from(new Uint8Array(await (await fetch('a%23b.txt')).arrayBuffer()))));
  sameBytes(diffs, 'GET a%23b.txt', hash, game.expected('a#b.txt'));

  // Any other request to the page's server but GET is answered by the page.
  const put = await page.evaluate(async () => (await fetch('punkte.txt', { method: 'PUT', body: 'x' })).status);
  if (put !== 405) diffs.push(`PUT punkte.txt: status ${put}`);
  if (!(await page.locator('#flashtool-intro').isVisible())) diffs.push('without ?movie= the page shows no help');

  await page.close();

  // Only a movie in the page's folder is played (it may call the page's scripts).
  for (const movie of ['//127.0.0.2/x.swf', 'http://127.0.0.2/x.swf', '../other/x.swf', 'javascript:alert(1)']) {
    const other = await world.open(game, `?movie=${encodeURIComponent(movie)}`);
    if (await other.locator('ruffle-player').count()) diffs.push(`?movie=${movie} was played`);
    if (!other.console.some((line) => line.includes('is not a movie in this folder'))) diffs.push(`?movie=${movie}: nothing in the console`);
    await other.close();
  }
  return diffs;
}

// ---- The date in other regional settings: day, month, four-digit year in their order.

async function datesCase(world) {
  const game = world.game('dates');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: kChromiumArgs });
  const diffs = [];
  try {
    for (const [locale, format] of [['en-US', (d, m, y) => `${m}/${d}/${y}`], ['ja-JP', (d, m, y) => `${y}/${m}/${d}`],
      ['de-DE', (d, m, y) => `${d}.${m}.${y}`]]) {
      const context = await browser.newContext({ locale, timezoneId: kLocale.zone });
      const page = await context.newPage();
      await page.goto(`${world.server.origin}${game.path}flashtool.html`);
      await page.waitForFunction(() => window.flashtool !== undefined);
      const before = new Date();
      await run(page, ['hs_eintrag', 'datum.txt', 'A', '1']);
      const line = (await exportList(page, 'datum.txt')).toString('latin1').split('\r\n')[0];
      const after = new Date();
      const text = (t) => format(String(t.getUTCDate()).padStart(2, '0'), String(t.getUTCMonth() + 1).padStart(2, '0'), t.getUTCFullYear());
      if (![before, after].some((t) => line === `&n1=A&p1=1&d1=${text(t)}`)) diffs.push(`${locale}: ${show(line)}, expected the date ${text(before)}`);
      await context.close();
    }
  } finally {
    await browser.close();
  }
  return diffs;
}

// ---- Export and import: the API and the page's buttons.

async function exportImportCase(world) {
  const game = world.game('transfer');
  const page = await world.open(game);
  const diffs = [];
  for (const name of ['nichts.txt', '../transfer.txt', 'flashtool.html']) {
    if ((await exportList(page, name)) !== null) diffs.push(`exportList(${show(name)}) is not null`);
  }
  game.tool('hs_eintrag', 'liste.txt', cp1252('G\xfcnter'), '77');
  const list = game.expected('liste.txt');
  await importList(page, 'liste.txt', list);
  sameBytes(diffs, 'exportList after importList', await exportList(page, 'liste.txt'), list);
  // The movie's load gets the imported list, not the server (which has none).
  const loaded = Buffer.from(await page.evaluate(async () => Array.from(new Uint8Array(await (await fetch('liste.txt')).arrayBuffer()))));
  sameBytes(diffs, 'GET liste.txt after importList', loaded, list);
  for (const name of ['liste.swf', '../liste.txt']) {
    const refused = await page.evaluate((n) => window.flashtool.importList(n, new Uint8Array([65])).then(() => null, (e) => e.message), name);
    if (refused === null) diffs.push(`importList(${show(name)}) was not refused`);
  }

  // The buttons: a download of the chosen list; a file chosen to import.
  await page.selectOption('#flashtool-lists', 'liste.txt');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#flashtool-export')]);
  sameBytes(diffs, 'the Export button', readFileSync(await download.path()), list);
  if (download.suggestedFilename() !== 'liste.txt') diffs.push(`Export names the file ${download.suggestedFilename()}`);
  game.tool('hs_eintrag', 'zweite.txt', 'Ida', '3');
  const second = game.expected('zweite.txt');
  await page.setInputFiles('#flashtool-import-file', { name: 'zweite.txt', mimeType: 'text/plain', buffer: second });
  const deadline = Date.now() + kStepTimeoutMs;
  let imported = null;
  while (imported === null && Date.now() < deadline) {
    imported = await exportList(page, 'zweite.txt');
    if (imported === null) await page.waitForTimeout(50);
  }
  sameBytes(diffs, 'the Import button', imported, second);
  await page.close();
  return diffs;
}

// ---- Export in a browser driven without Playwright: the list through the API and as
// the Export button's download, which the browser saves into the run's folder.

async function exportButtonCase(world) {
  const game = world.game('export');
  const page = await world.open(game);
  const diffs = [];
  const args = ['hs_eintrag', 'liste.txt', cp1252('G\xfcnter'), '77'];
  game.tool(...args);
  const outcome = await run(page, args);
  if (!outcome.ok) diffs.push(`run: ${JSON.stringify(outcome)}`);
  const list = game.expected('liste.txt');
  sameBytes(diffs, 'exportList', await exportList(page, 'liste.txt'), list);
  await page.waitForFunction(() => [...document.querySelectorAll('#flashtool-lists option')].some((o) => o.value === 'liste.txt'),
    null, { timeout: kStepTimeoutMs });
  await page.selectOption('#flashtool-lists', 'liste.txt');
  await page.click('#flashtool-export');
  const saved = join(world.downloads, 'liste.txt');
  const deadline = Date.now() + kStepTimeoutMs;
  let bytes = null;
  while (bytes === null && Date.now() < deadline) {
    try {
      bytes = readFileSync(saved);
    } catch {
      await page.waitForTimeout(50);
    }
  }
  sameBytes(diffs, 'the Export button', bytes, list);
  await page.close();
  return diffs;
}

// ---- Two tabs of one game entering at the same time lose no entry.

async function twoTabsCase(world) {
  const game = world.game('tabs');
  const tabs = [await world.open(game), await world.open(game)];
  const diffs = [];
  const entries = (tab) => Array.from({ length: 15 }, (_, i) => ['hs_eintrag', 'tabs.txt', `T${tab}-${i}`, String(1000 + i * 2 + tab)]);
  for (const tab of [0, 1]) for (const args of entries(tab)) game.tool(...args);
  // Each tab sends its entries without waiting for the last, both tabs at once.
  const outcomes = await Promise.all(tabs.map((page, tab) =>
    page.evaluate((list) => Promise.all(list.map((args) => window.flashtool.run(args))), entries(tab))));
  if (!outcomes.flat().every((o) => o.ok)) diffs.push(`not every entry succeeded: ${JSON.stringify(outcomes)}`);
  for (const [i, page] of tabs.entries()) sameBytes(diffs, `tabs.txt in tab ${i + 1}`, await exportList(page, 'tabs.txt'), game.expected('tabs.txt'));
  // A movie in the first tab's folder sees the second tab's last entry.
  const loaded = Buffer.from(await tabs[0].evaluate(async () => Array.from(new Uint8Array(await (await fetch('tabs.txt')).arrayBuffer()))));
  sameBytes(diffs, 'GET tabs.txt in tab 1', loaded, game.expected('tabs.txt'));
  for (const page of tabs) await page.close();
  return diffs;
}

// ---- Measurements: one entry on a full list, in the page.

async function measure(world) {
  const game = world.game('bench');
  const page = await world.open(game);
  const figures = await page.evaluate(async () => {
    for (let i = 0; i < 100; i++) await window.flashtool.run(['hs_eintrag', 'bench.txt', 'Voll' + i, String(100000 + i)]);
    const awaited = [];
    const inPage = [];
    for (let i = 0; i < 100; i++) {
      const t = performance.now();
      await window.flashtool.run(['hs_eintrag', 'bench.txt', 'Neu' + i, String(200000 + i)]);
      awaited.push(performance.now() - t);
      inPage.push(window.flashtool.lastRunMs);
    }
    const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    return { awaited: median(awaited), inPage: median(inPage) };
  });
  await page.close();
  return figures;
}

function siteSize(site) {
  const files = ['flashtool.html', 'flashtool-web.js', 'flashtool-web.wasm'];
  return files.reduce((sum, f) => sum + gzipSync(readFileSync(join(site, f)), { level: 9 }).length, 0);
}

// ---- The run.

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const world = new World(opts);
  world.server = await startServer(world.www);
  let failed = 0;
  // Firefox plays the movies, the example, export and a restart; the rest is the
  // page's own JavaScript, the same in both.
  const firefox = opts.browser === 'firefox';
  const report = (name, diffs) => {
    if (diffs.length) failed++;
    console.log(diffs.length ? `FAIL ${opts.browser}: ${name}\n    ${diffs.join('\n    ')}` : `ok   ${opts.browser}: ${name}`);
  };
  const attempt = async (name, body) => {
    if (opts.only && !opts.only.test(name)) return;
    try {
      report(name, await body());
    } catch (e) {
      report(name, [`stopped: ${e.stack ?? e}`]);
    }
  };
  try {
    await world.launch();
    for (const c of kLegacy) await attempt(`legacy ${c.id}: ${c.title}`, () => legacyCase(world, c));
    await attempt('a movie in another folder runs no script in the page and sends no POST', () => hostileCase(world));
    await attempt('example: highscore.swf enters a score with the page\'s POST', () => exampleCase(world));
    if (firefox) {
      await attempt('export, by API and by button', () => exportButtonCase(world));
    } else {
      await attempt('api: run(args) as the command line; errors leave the list unchanged', () => apiCase(world));
      await attempt('the date in the browser\'s regional settings (en-US, ja-JP, de-DE)', () => datesCase(world));
      await attempt('export and import, by API and by button', () => exportImportCase(world));
      await attempt('two tabs entering at once lose no entry', () => twoTabsCase(world));
    }

    // The browser restarts on the same profile: the lists are still there, and a
    // movie's load gets them, not the server's copy.
    await attempt('the lists survive a browser restart', async () => {
      const game = { path: '/games/flash5tab/', reference: join(world.dir, 'ref', 'flash5tab') };
      const before = world.server.log.length;
      await world.context.close();
      await world.launch();
      const page = await world.open(game);
      const diffs = [];
      sameBytes(diffs, 'punkte.txt', await exportList(page, 'punkte.txt'), readFileSync(join(game.reference, 'punkte.txt')));
      const loaded = Buffer.from(await page.evaluate(async () => Array.from(new Uint8Array(await (await fetch('punkte.txt')).arrayBuffer()))));
      sameBytes(diffs, 'GET punkte.txt', loaded, readFileSync(join(game.reference, 'punkte.txt')));
      if (world.server.log.slice(before).some((r) => r.path.endsWith('/punkte.txt'))) diffs.push('punkte.txt was fetched from the server');
      await page.close();
      return diffs;
    });

    await attempt('nothing was sent to the server but GET', async () =>
      world.server.log.filter((r) => r.method !== 'GET' && r.method !== 'HEAD').map((r) => `${r.method} ${r.path}`));

    if (!opts.only) {
      const figures = await measure(world);
      if (!firefox) {
        const size = siteSize(opts.site);
        console.log(`web build: ${(size / 1024).toFixed(1)} KB gzipped (flashtool.html, flashtool-web.js, flashtool-web.wasm) beside Ruffle`);
        if (size >= 100 * 1024) report('the web build is under 100 KB gzipped', [`${size} bytes`]);
      }
      console.log(`one entry on a full list in ${opts.browser}, median of 100: ${figures.inPage.toFixed(3)} ms in the page, ` +
        `${figures.awaited.toFixed(3)} ms for await run() (stored in IndexedDB)`);
    }
  } finally {
    await world.context?.close();
    await world.server.close();
    if (!opts.keep) rmSync(world.dir, { recursive: true, force: true });
    else console.log(`kept ${world.dir}`);
  }
  console.log(failed ? `web ${opts.browser}: ${failed} failed` : `web ${opts.browser}: all passed`);
  process.exitCode = failed ? 1 : 0;
}

await main();
