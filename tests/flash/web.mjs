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
  async open(game, query = '', prepare = null) {
    const page = await this.context.newPage();
    await prepare?.(page);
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
  // A browser names a second download "liste (1).txt": it goes into the list chosen.
  await page.setInputFiles('#flashtool-import-file', { name: 'liste (1).txt', mimeType: 'text/plain', buffer: second });
  await page.waitForFunction(() => /Imported/.test(document.getElementById('flashtool-status').textContent), null, { timeout: kStepTimeoutMs });
  sameBytes(diffs, 'the Import button into the chosen liste.txt', await exportList(page, 'liste.txt'), second);
  if ((await exportList(page, 'liste (1).txt')) !== null) diffs.push('the Import button stored "liste (1).txt"');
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

// A list in a subfolder leaves as one file named after it, folders included, and an
// import of that file into a browser that has no list yet brings it back under its
// name. Neither an import nor hs_reset asks the server for the list they replace.
async function transferNamesCase(world) {
  const diffs = [];
  const game = world.game('folders', { 'ersetzt.txt': cp1252('&n1=Server&p1=1\r\n'), 'geleert.txt': cp1252('&n1=Server&p1=1\r\n') });
  mkdirSync(join(game.reference, 'daten'));
  game.tool('hs2_eintrag', 'daten/zeit.txt', 'Kim', '12', '345');
  const list = game.expected('daten/zeit.txt');
  const page = await world.open(game);
  await importList(page, 'daten/zeit.txt', list);
  await page.waitForFunction(() => [...document.querySelectorAll('#flashtool-lists option')].some((o) => o.value === 'daten/zeit.txt'),
    null, { timeout: kStepTimeoutMs });
  await page.selectOption('#flashtool-lists', 'daten/zeit.txt');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#flashtool-export')]);
  const exported = readFileSync(await download.path());
  sameBytes(diffs, 'the Export button on daten/zeit.txt', exported, list);
  const fileName = download.suggestedFilename();
  if (fileName !== 'daten%2Fzeit.txt') diffs.push(`Export names daten/zeit.txt ${show(fileName)}`);

  const before = world.server.log.length;
  const outcome = await run(page, ['hs_reset', 'geleert.txt']);
  game.tool('hs_reset', 'geleert.txt');
  if (!outcome.ok) diffs.push(`hs_reset: ${JSON.stringify(outcome)}`);
  sameBytes(diffs, 'geleert.txt after hs_reset', await exportList(page, 'geleert.txt'), game.expected('geleert.txt'));
  await importList(page, 'ersetzt.txt', list);
  const asked = world.server.log.slice(before).filter((r) => /(ersetzt|geleert)\.txt$/.test(r.path)).map((r) => r.path);
  if (asked.length) diffs.push(`the server was asked for ${asked.join(', ')}`);
  await page.close();

  // The exported file into a game folder where nothing is stored yet.
  const other = world.game('folders2');
  const fresh = await world.open(other);
  await fresh.setInputFiles('#flashtool-import-file', { name: fileName, mimeType: 'text/plain', buffer: exported });
  await fresh.waitForFunction(() => /Imported/.test(document.getElementById('flashtool-status').textContent), null, { timeout: kStepTimeoutMs });
  sameBytes(diffs, 'the exported file imported back', await exportList(fresh, 'daten/zeit.txt'), list);
  await fresh.close();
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

// ---- A full disk: nothing reported as stored that is not; stored once there is room.

const noticeText = (page) => page.locator('#flashtool-notice').evaluate((e) => (e.hidden ? '' : e.textContent));

// The browser's storage for the site runs out. Chromium fails a write over the origin's
// quota by aborting its transaction with QuotaExceededError; the test makes IndexedDB do
// that while `window.diskFull` is true (Chromium's quota override, tried first, did not
// refuse small writes), then gives the room back.
function fullDiskHook(full) {
  window.diskFull = full;
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (...args) {
    if (!window.diskFull) return put.apply(this, args);
    const tx = this.transaction;
    if (!tx.full) {
      tx.full = true;
      Object.defineProperty(tx, 'error', { value: new DOMException('The quota has been exceeded.', 'QuotaExceededError') });
      tx.abort();
    }
    return {};
  };
}

async function fullDiskCase(world) {
  const game = world.game('full');
  const diffs = [];
  const page = await world.open(game, '', (p) => p.addInitScript(fullDiskHook, false));
  // Stored before the disk is full; the list after it takes room the browser has not.
  await run(page, ['hs_eintrag', 'vorher.txt', 'Anna', '10']);
  await page.evaluate(() => (window.diskFull = true));
  await fullDisk(world, game, page, diffs);
  return diffs;
}

async function fullDisk(world, game, page, diffs) {

  const refused = { ok: false, error: 112, message: 'E/A-Fehler 112.' };
  const args = ['hs_eintrag', 'voll.txt', 'Bert', '20'];
  game.tool(...args);
  const outcome = await run(page, args);
  if (JSON.stringify(outcome) !== JSON.stringify(refused)) diffs.push(`run() on a full disk: ${JSON.stringify(outcome)}, expected ${JSON.stringify(refused)}`);
  game.tool('hs_eintrag', 'voll.txt', 'Post', '30');
  const answer = await page.evaluate(async () => {
    const r = await fetch('flashtool', { method: 'POST', body: 'command=hs_eintrag&file=voll.txt&name=Post&points=30' });
    return String.fromCharCode(...new Uint8Array(await r.arrayBuffer()));
  });
  if (answer !== '&ok=0&error=112&message=E%2FA-Fehler%20112.') diffs.push(`POST flashtool on a full disk answered ${show(answer)}`);
  if (!/Scores are not being saved: the browser's storage for this site is full/.test(await noticeText(page))) {
    diffs.push(`the page says ${show(await noticeText(page))}`);
  }
  // A movie's exec string in another tab: it runs, the movie sees its entry, the page says it is not saved.
  const movie = 'voll.swf';
  writeFileSync(join(game.folder, movie), buildLegacyMovie({
    version: 6, execs: ['flashtool.exe hs_eintrag voll.txt Exec 40'], load: 'voll.txt', until: 'n1', report: ['n1'],
  }));
  game.tool('hs_eintrag', 'voll.txt', 'Exec', '40');
  const player = await world.open(game, `?movie=${movie}`, (p) => p.addInitScript(fullDiskHook, true));
  const deadline = Date.now() + kStepTimeoutMs;
  while (!player.console.some((line) => /^fscommand (end|seen)/.test(line)) && Date.now() < deadline) await player.waitForTimeout(50);
  await player.waitForFunction(() => !document.getElementById('flashtool-notice').hidden, null, { timeout: kStepTimeoutMs }).catch(() => {});
  if (!/Scores are not being saved/.test(await noticeText(player))) diffs.push(`the movie's page says ${show(await noticeText(player))}`);
  if (!player.console.some((line) => line === 'fscommand seen n1\tExec')) diffs.push('the movie did not see its entry');
  if (!player.console.some((line) => /not stored: error 112: E\/A-Fehler 112\./.test(line))) diffs.push('the exec\'s console line says nothing of the failed store');

  // Room again: both tabs store what they kept, without another command.
  for (const tab of [page, player]) await tab.evaluate(() => (window.diskFull = false));
  for (const tab of [page, player]) await tab.waitForFunction(() => document.getElementById('flashtool-notice').hidden, null, { timeout: kStepTimeoutMs });
  await page.close();
  await player.close();
  const after = await world.open(game);
  sameBytes(diffs, 'voll.txt stored once there was room', await exportList(after, 'voll.txt'), game.expected('voll.txt'));
  await after.close();
  if (diffs.length) diffs.push(`console of the movie's tab:\n      ${player.console.join('\n      ')}`);
}

// ---- Tabs of one game entering in turns, on an origin with Web Locks (127.0.0.1)
// and on a plain-http host name without them.

async function tabsInTurnCase(world, context, origin, secure) {
  const diffs = [];
  for (const count of [2, 3]) {
    const game = world.game(`turns${secure ? 's' : 'p'}${count}`);
    const tabs = [];
    for (let i = 0; i < count; i++) {
      const page = await context.newPage();
      await page.goto(`${origin}${game.path}flashtool.html`);
      await page.waitForFunction(() => window.flashtool !== undefined, null, { timeout: kStepTimeoutMs });
      tabs.push(page);
    }
    const context0 = await tabs[0].evaluate(() => ({ secure: window.isSecureContext, locks: 'locks' in navigator }));
    if (context0.secure !== secure || context0.locks !== secure) diffs.push(`${origin}: secure ${context0.secure}, Web Locks ${context0.locks}`);
    const rounds = Math.floor(96 / count);
    // Round r: every tab enters one score at the same time; the next round when all are answered.
    let failed = 0;
    for (let r = 0; r < rounds; r++) {
      const round = tabs.map((_, t) => ['hs_eintrag', 'turns.txt', `T${t}-${r}`, String(1000 + r * count + t)]);
      for (const args of round) game.tool(...args);
      const outcomes = await Promise.all(tabs.map((page, t) => run(page, round[t])));
      failed += outcomes.filter((o) => !o.ok).length;
    }
    if (failed) diffs.push(`${count} tabs: ${failed} entries not ok`);
    sameBytes(diffs, `${count} tabs, ${rounds * count} entries: turns.txt`, await exportList(tabs[count - 1], 'turns.txt'), game.expected('turns.txt'));
    for (const page of tabs) await page.close();
  }
  return diffs;
}

// A host name that is not this machine's makes the page an insecure origin: no Web Locks.
async function plainHttpTabsCase(world) {
  const port = new URL(world.server.origin).port;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...kChromiumArgs, '--host-resolver-rules=MAP games.example 127.0.0.1'],
  });
  try {
    const context = await browser.newContext({ locale: kLocale.browser, timezoneId: kLocale.zone });
    return await tabsInTurnCase(world, context, `http://games.example:${port}`, false);
  } finally {
    await browser.close();
  }
}

// ---- No storage: the game plays with its lists in memory and the page says so.

async function noStorageCase(world) {
  const game = world.game('nostore');
  const diffs = [];
  const movie = 'spiel.swf';
  writeFileSync(join(game.folder, movie), buildLegacyMovie({
    version: 6, execs: ['flashtool.exe hs_eintrag punkte.txt Mia 70'], load: 'punkte.txt', until: 'n1', report: ['n1'],
  }));
  // IndexedDB refuses the page as a sandboxed frame, or a browser set to keep no site data, refuses it.
  const page = await world.context.newPage();
  page.console = [];
  page.on('console', (m) => page.console.push(m.text()));
  await page.addInitScript(() => {
    IDBFactory.prototype.open = () => {
      throw new DOMException('access to the Indexed Database API is denied in this context.', 'SecurityError');
    };
  });
  await page.goto(`${world.server.origin}${game.path}flashtool.html?movie=${movie}`);
  const deadline = Date.now() + kStepTimeoutMs;
  while (!page.console.some((line) => /^fscommand (end|seen)/.test(line)) && Date.now() < deadline) await page.waitForTimeout(50);
  if (!page.console.some((line) => line === 'fscommand seen n1\tMia')) diffs.push('the movie did not play with its entry in memory');
  const said = await noticeText(page);
  if (!/Scores will not be kept after this page is closed: this browser does not let the page keep data here/.test(said)) diffs.push(`the page says ${show(said)}`);
  const outcome = await run(page, ['hs_eintrag', 'punkte.txt', 'Jo', '5']);
  if (outcome.ok || outcome.error !== 5) diffs.push(`run() without storage: ${JSON.stringify(outcome)}`);
  await page.close();

  // Opened as a file: the page tells how to serve the folder.
  const file = await world.context.newPage();
  await file.goto(`file://${game.folder}/flashtool.html?movie=${movie}`);
  await file.waitForFunction(() => /python3 -m http\.server/.test(document.getElementById('flashtool-notice')?.textContent ?? '')
    && !document.getElementById('flashtool-notice').hidden, null, { timeout: kStepTimeoutMs }).catch(() => diffs.push('from file:// the page does not say to serve it over http'));
  await file.close();
  return diffs;
}

// ---- The first screen: a loading line until the movie runs; the help and the
// buttons in one 1280x800 window; a missing movie told at once.

async function firstScreenCase(world) {
  const game = world.game('first');
  writeFileSync(join(game.folder, 'spiel.swf'), buildLegacyMovie({ version: 6, execs: [], load: 'x.txt', until: 'n1', report: ['n1'] }));
  const diffs = [];
  const page = await world.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  // The movie held back by the test: the page shows its loading line meanwhile.
  let release;
  const held = new Promise((done) => (release = done));
  await page.route('**/spiel.swf', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${world.server.origin}${game.path}flashtool.html?movie=spiel.swf`, { waitUntil: 'commit' });
  await page.locator('#flashtool-loading').waitFor({ state: 'visible', timeout: kStepTimeoutMs })
    .catch(() => diffs.push('no loading line while the movie loads'));
  release();
  await page.locator('#flashtool-loading').waitFor({ state: 'hidden', timeout: kStepTimeoutMs })
    .catch(() => diffs.push('the loading line stays once the movie runs'));

  // No ?movie=: what to do, and every button, in the window.
  await page.goto(`${world.server.origin}${game.path}flashtool.html`);
  for (const what of ['#flashtool-intro', '#flashtool-lists', '#flashtool-export', '#flashtool-import']) {
    const box = await page.locator(what).boundingBox();
    if (!box || box.y + box.height > 800 || box.x + box.width > 1280) diffs.push(`without ?movie= ${what} is not in the 1280x800 window: ${JSON.stringify(box)}`);
  }
  if (!/\?movie=/.test(await page.locator('#flashtool-intro').innerText())) diffs.push('the help does not say to add ?movie=');

  // A movie that is not there: told once the server's 404 is in.
  await page.goto(`${world.server.origin}${game.path}flashtool.html?movie=fehlt.swf`);
  await page.waitForFunction(() => /fehlt\.swf is not on this server \(404/.test(document.getElementById('flashtool-notice').textContent)
    && !document.getElementById('flashtool-notice').hidden, null, { timeout: kStepTimeoutMs })
    .catch(() => diffs.push('a missing movie is not reported in the page'));
  if (await page.locator('#flashtool-loading').isVisible()) diffs.push('the loading line stays for a missing movie');
  await page.close();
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

// Entries alternating between two tabs of a folder that also holds a 10 MB list: each
// entry follows the other tab's, so its tab takes the list up at the newer version.
async function measureTabSwitch(world) {
  const game = world.game('switch');
  const tabs = [await world.open(game), await world.open(game)];
  await tabs[0].evaluate(() => window.flashtool.importList('gross.txt', new Uint8Array(10 << 20).fill(65)));
  const times = [];
  for (let i = 0; i < 60; i++) {
    times.push(await tabs[i % 2].evaluate(async (n) => {
      const t = performance.now();
      const outcome = await window.flashtool.run(['hs_eintrag', 'wechsel.txt', 'W' + n, String(1000 + n)]);
      if (!outcome.ok) throw new Error(JSON.stringify(outcome));
      return performance.now() - t;
    }, i));
  }
  for (const page of tabs) await page.close();
  return times.slice(10).sort((x, y) => x - y)[25];
}

function siteSize(site) {
  const files = ['flashtool.html', 'flashtool-web.js', 'flashtool-web.wasm'];
  return files.reduce((sum, f) => sum + gzipSync(readFileSync(join(site, f)), { level: 9 }).length, 0);
}

// What a visitor's first load of Ruffle costs: its loader, the larger of its scripts
// and the larger of its two WebAssembly builds (the browser fetches one of each).
function ruffleFirstLoad(site) {
  const dir = join(site, 'ruffle');
  const sizes = (pattern) => readdirSync(dir).filter((f) => pattern.test(f)).map((f) => {
    const bytes = readFileSync(join(dir, f));
    return { raw: bytes.length, gzipped: gzipSync(bytes).length };
  });
  const largest = (list) => list.reduce((a, b) => (b.raw > a.raw ? b : a), { raw: 0, gzipped: 0 });
  const parts = [sizes(/^ruffle\.js$/)[0], largest(sizes(/^core\..*\.js$/)), largest(sizes(/\.wasm$/))];
  return { raw: parts.reduce((s, p) => s + p.raw, 0), gzipped: parts.reduce((s, p) => s + p.gzipped, 0) };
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
      await attempt('a list\'s name with its folders out and back in; import and hs_reset ask the server nothing', () => transferNamesCase(world));
      await attempt('a full disk: run(), POST and exec say so, the page says so, stored once there is room', () => fullDiskCase(world));
      await attempt('2 and 3 tabs entering in turns on 127.0.0.1 (a secure origin) keep every entry', () =>
        tabsInTurnCase(world, world.context, world.server.origin, true));
      await attempt('2 and 3 tabs entering in turns on plain http (no Web Locks) keep every entry', () => plainHttpTabsCase(world));
      await attempt('no storage: the game plays, the page says scores are not kept; file:// says to serve it', () => noStorageCase(world));
      await attempt('the first screen: loading line, help in 1280x800, a missing movie told', () => firstScreenCase(world));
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
        // The README tells site owners: about 15 MB, about 5 MB compressed.
        const ruffle = ruffleFirstLoad(opts.site);
        const mb = (n) => (n / 1e6).toFixed(1);
        console.log(`Ruffle's first load: ${mb(ruffle.raw)} MB, ${mb(ruffle.gzipped)} MB gzipped`);
        if (ruffle.raw < 12e6 || ruffle.raw > 17e6 || ruffle.gzipped < 4e6 || ruffle.gzipped > 6e6) {
          report('Ruffle\'s first load is about 15 MB, about 5 MB gzipped, as the README says', [`${ruffle.raw} and ${ruffle.gzipped} bytes`]);
        }
      }
      console.log(`one entry on a full list in ${opts.browser}, median of 100: ${figures.inPage.toFixed(3)} ms in the page, ` +
        `${figures.awaited.toFixed(3)} ms for await run() (stored in IndexedDB)`);
      if (!firefox) {
        console.log(`one entry in the other of two tabs, the folder holding a 10 MB list, median of 50: ${(await measureTabSwitch(world)).toFixed(3)} ms for await run()`);
      }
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
