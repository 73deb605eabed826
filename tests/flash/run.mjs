// The flash tier: files written by the real flashtool, loaded by ActionScript 2 and 3
// movies in an open-source Flash runtime (Ruffle, in headless Chromium), and every
// variable the movies see compared with what a movie author expects.
//
//   node tests/flash/run.mjs --exe build/native/flashtool [--host PATH] [--ruffle DIR]
//                            [--out DIR] [--keep]
//
// One line per case; exit status 1 if any case differs. --keep leaves the work folder
// (the files, the movies) in place. --host names flashtool-host (default: beside --exe),
// which finds its own Ruffle; --ruffle the Ruffle the other cases play with (default:
// the build's, fetched from packaging/ruffle into ruffle/ beside --exe); --out is where
// what a run leaves for people to look at goes, such as screenshots (default: build/flash).
//
// Case groups live in cases/*.mjs and are listed in kGroups. A group exports
//   name                 a short word for the output
//   async cases(ctx)     the group's cases, after making whatever files it needs
// ctx gives: dir (the work folder, served at ctx.base), base ('/files/'),
// movies.avm1 / movies.avm2 (URLs of the two test movies), today (the date as flashtool
// writes it in the C locale), tool(...args) (runs flashtool in dir under LC_ALL=C;
// an argument may be a Buffer for exact bytes), host (the path of flashtool-host, which
// may not exist), ruffle (the folder of Ruffle's web files) and out (the --out folder).
// A case is {name, movie (URL), params (flashvars), expect}: the runner plays the movie
// on page/index.html and compares what it sends with expect (see compare() and
// parseReport() in report.mjs). Instead of expect a case may bring check(report), returning a list of
// differences; instead of movie and params, run(session), which plays whatever it likes
// and returns what window.runMovie returns ({calls: [[command, args]], timedOut}).
// session = {page (Playwright), origin (the server), ctx, play(movie, params, base),
// newPage(options)}; newPage opens a page of its own (Playwright's newPage options) that
// reaches only 127.0.0.1 like the runner's, with its console shown for a failed case.
// A case that checks everything itself brings drive(session) instead, resolving to
// {diffs, note}: no differences and a note for its output line. A case that throws fails
// with the error and the next case is played.
// A new group (say, a host program's example movie) is a new file in cases/ and a new
// entry in kGroups.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { buildAvm1Movie } from './avm1.mjs';
import { kChromiumArgs } from './browser.mjs';
import { compare, parseReport, show } from './report.mjs';
import { startServer } from './server.mjs';

const kGroups = ['lists.mjs', 'example.mjs', 'exec.mjs'];
// A case takes well under a second, but the first one also starts Ruffle's player,
// which on a loaded machine can take many seconds: the limit only catches a movie
// that never ends, so it is generous. After kTimeoutsToGiveUp timeouts in a row the
// player is taken to be stuck and the remaining cases fail unplayed, so that a
// broken runtime costs a minute, not an hour.
const kCaseTimeoutMs = 30000;
const kTimeoutsToGiveUp = 2;

// What Ruffle and Chromium log for every case; left out of a failed case's output.
const kRoutineLog =
  /New Ruffle instance created|Loading SWF file|Ruffle instance destroyed|GL Driver Message|AudioBufferSourceNode|context has been closed|Error creating (?:wgpu webgl|wgpu webgpu|WebGL) renderer|WASM module has been initialized|No available adapters/;

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const opts = { exe: null, host: null, ruffle: null, out: resolve(here, '../../build/flash'), keep: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--exe') opts.exe = resolve(argv[++i]);
    else if (argv[i] === '--host') opts.host = resolve(argv[++i]);
    else if (argv[i] === '--ruffle') opts.ruffle = resolve(argv[++i]);
    else if (argv[i] === '--out') opts.out = resolve(argv[++i]);
    else if (argv[i] === '--keep') opts.keep = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!opts.exe) {
    throw new Error('usage: run.mjs --exe path/to/flashtool [--host PATH] [--ruffle DIR] [--out DIR] [--keep]');
  }
  opts.host ??= join(dirname(opts.exe), 'flashtool-host');
  opts.ruffle ??= join(dirname(opts.exe), 'ruffle');
  if (!existsSync(join(opts.ruffle, 'ruffle.js'))) {
    throw new Error(`no ruffle.js in ${opts.ruffle}: the build fetches Ruffle with npm (packaging/ruffle)`);
  }
  return opts;
}

function today() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function runTool(exe, dir, args) {
  // Through python3, which passes bytes to exec unchanged (node would encode as UTF-8).
  const hex = args.map((a) => Buffer.from(a).toString('hex'));
  const r = spawnSync(
    'python3',
    ['-c', 'import os,sys; os.execv(sys.argv[1], [sys.argv[1]] + [bytes.fromhex(h) for h in sys.argv[2:]])', exe, ...hex],
    { cwd: dir, env: { ...process.env, LC_ALL: 'C' }, encoding: 'utf8' },
  );
  if (r.status !== 0) {
    throw new Error(`flashtool ${args.map((a) => show(String(a))).join(' ')}: exit ${r.status} ${r.stderr}`);
  }
}

function buildMovies(dir) {
  writeFileSync(join(dir, 'avm1.swf'), buildAvm1Movie());
  const r = spawnSync(
    'haxe',
    ['-cp', here, '-swf', join(dir, 'avm2.swf'), '-swf-version', '10', '-swf-header', '20:20:60:ffffff', '-main', 'Main'],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`haxe failed:\n${r.stdout}${r.stderr}`);
}

/** Makes the files and movies in dir, plays every case; resolves to the number failed. */
async function runCases(opts, dir) {
  const started = Date.now();
  const ctx = {
    dir,
    base: '/files/',
    movies: { avm1: '/files/avm1.swf', avm2: '/files/avm2.swf' },
    today: today(),
    tool: (...args) => runTool(opts.exe, dir, args),
    host: opts.host,
    ruffle: opts.ruffle,
    out: opts.out,
  };
  mkdirSync(opts.out, { recursive: true });
  buildMovies(dir);
  const groups = [];
  for (const file of kGroups) {
    const group = await import(`./cases/${file}`);
    groups.push({ name: group.name, cases: await group.cases(ctx) });
  }

  const server = await startServer({
    '/ruffle/': ctx.ruffle,
    '/files/': dir,
    '/': join(here, 'page'),
  });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: kChromiumArgs,
  });
  let failed = 0;
  let total = 0;
  const blocked = [];
  let log = [];
  // Every page reaches only this machine's loopback address. Ruffle logs uncaught
  // ActionScript errors as console.log text; they are shown with a failed case (the
  // styling of its %c placeholders left out).
  const newPage = async (options) => {
    const page = await browser.newPage(options);
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      blocked.push(url.href);
      return route.abort();
    });
    page.on('console', (m) => log.push(`${m.type()}: ${m.text().replace(/%c| (?:color|background|font-style):.*$/g, '')}`));
    page.on('pageerror', (e) => log.push(`page error: ${e.message}`));
    return page;
  };
  try {
    const page = await newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => window.ftReady === true);
    const ready = Date.now();
    const session = {
      page,
      origin: server.origin,
      ctx,
      play: (movie, params, base = ctx.base) =>
        page.evaluate(([url, b, p, ms]) => window.runMovie(url, b, p, ms), [movie, base, params, kCaseTimeoutMs]),
      newPage,
    };
    console.log(`flash: Ruffle ${await page.evaluate(() => window.RufflePlayer.newest().version)} in ${
      (await browser.version())}, ready after ${((ready - started) / 1000).toFixed(1)} s`);

    let timeoutsInARow = 0;
    for (const group of groups) {
      for (const c of group.cases) {
        total++;
        if (timeoutsInARow >= kTimeoutsToGiveUp) {
          failed++;
          console.log(`flash ${group.name} ${c.name}: FAILED, not played (the player is stuck)`);
          continue;
        }
        log = [];
        const t0 = Date.now();
        let diffs;
        let note;
        try {
          if (c.drive) {
            ({ diffs, note } = await c.drive(session));
          } else {
            const raw = c.run ? await c.run(session) : await session.play(c.movie, c.params, c.base);
            const report = parseReport(raw);
            timeoutsInARow = report.timedOut ? timeoutsInARow + 1 : 0;
            diffs = c.check ? c.check(report) : compare(report, c.expect);
            note = `${report.vars.size} variables`;
          }
        } catch (e) {
          diffs = [`stopped: ${String(e.stack ?? e).replace(/\n/g, '\n    ')}`];
        }
        const secs = ((Date.now() - t0) / 1000).toFixed(2);
        if (diffs.length === 0) {
          console.log(`flash ${group.name} ${c.name}: ok, ${note} (${secs} s)`);
        } else {
          failed++;
          console.log(`flash ${group.name} ${c.name}: FAILED (${secs} s)`);
          for (const d of diffs.slice(0, 20)) console.log(`    ${d}`);
          if (diffs.length > 20) console.log(`    ... ${diffs.length - 20} more`);
          for (const l of log.filter((l) => !kRoutineLog.test(l))) console.log(`    console ${l.slice(0, 300)}`);
        }
      }
    }
    if (blocked.length) {
      failed++;
      total++;
      console.log(`flash: FAILED, requests to other hosts (aborted): ${[...new Set(blocked)].join(' ')}`);
    }
    console.log(`flash: ${total - failed} of ${total} cases passed in ${((Date.now() - started) / 1000).toFixed(1)} s` +
      ` (${((Date.now() - ready) / 1000).toFixed(1)} s after start)`);
  } finally {
    await browser.close();
    await server.close();
  }
  return failed;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const dir = mkdtempSync(join(tmpdir(), 'flashtool-flash-'));
  let failed = 1;
  try {
    failed = await runCases(opts, dir);
  } finally {
    if (opts.keep || failed) console.log(`flash: files and movies kept in ${dir}`);
    else rmSync(dir, { recursive: true, force: true });
  }
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(`flash: ${e.stack ?? e}`);
  process.exitCode = 1;
});
