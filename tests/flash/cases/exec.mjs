// Old projector games, unmodified, in a browser: each case is a legacy movie
// (legacy.mjs) that starts flashtool with fscommand("exec", ...) and loads the list in
// the same frame, played on flashtool-host's start page. The files the host leaves
// must equal byte for byte what flashtool itself writes when run with the arguments a
// Windows projector would have given it (the exec string split, in code page 1252);
// the movie must see the new list; refused and box-only execs change nothing, start
// nothing and are said in the page's console and the host's log.

import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { buildLegacyMovie } from '../legacy.mjs';
import { show } from '../report.mjs';
import { startHost } from './example.mjs';

export const name = 'exec';

// A case gives up waiting for its movie after this long: a guard against a movie that
// never ends, generous because each case starts a new player on a possibly busy machine.
const kCaseTimeoutMs = 30000;

// The arguments as the Windows program receives them: 8-bit text in code page 1252.
const cp1252 = (text) => Buffer.from(text, 'latin1');

const kSettings = '&musik=an&level=3&name=Gast&ok=1\r\n';

// Each case: the movie (version, execs, what it loads and reports), the commands that
// make the same files with flashtool itself (`before` in both folders first, `after`
// in the reference folder only), the files to compare, what the movie must see, what
// the console must say, and what the host's log must hold.
const kCases = [
  {
    id: 'flash5tab',
    title: 'Flash 5, arguments separated by TAB, a name in 8-bit text',
    version: 5,
    execs: ['flashtool.exe\ths_eintrag\tpunkte.txt\tJ\xfcrgen\t500'],
    load: 'punkte.txt',
    after: [['hs_eintrag', 'punkte.txt', cp1252('J\xfcrgen'), '500']],
    seen: { n1: 'J\xfcrgen', p1: '500', n2: '', ok: '1\r\n' },
    console: [/done: hs_eintrag punkte\.txt/],
  },
  {
    id: 'flash6blanks',
    title: 'Flash 6, blanks and quoted names, two execs in one frame',
    version: 6,
    execs: [
      'fscommand\\flashtool.exe hs_eintrag punkte.txt "Anna Lena" 100',
      'fscommand\\FlashTool hs_eintrag "punkte.txt" "Zo\xeb" 100',
    ],
    load: 'punkte.txt',
    // At equal points the later entry goes above: the order shows in the list.
    after: [
      ['hs_eintrag', 'punkte.txt', 'Anna Lena', '100'],
      ['hs_eintrag', 'punkte.txt', cp1252('Zo\xeb'), '100'],
    ],
    // A Flash 6 movie reads the list as UTF-8, where the one byte for "ë" is no
    // character: what any Flash 6 game saw of such a list from the Windows program.
    seen: { n1: 'Zo\ufffd', p1: '100', n2: 'Anna Lena', p2: '100' },
    console: [/done: hs_eintrag punkte\.txt/],
  },
  {
    id: 'flash6hs2',
    title: 'the second list kind',
    version: 6,
    execs: ['flashtool.exe hs2_eintrag zeit.txt "Kim Lee" 12 345', 'flashtool.exe hs2_eintrag zeit.txt Bo 12 300'],
    load: 'zeit.txt',
    after: [
      ['hs2_eintrag', 'zeit.txt', 'Kim Lee', '12', '345'],
      ['hs2_eintrag', 'zeit.txt', 'Bo', '12', '300'],
    ],
    seen: { name1: 'Bo', zeit1: '300', name2: 'Kim Lee', punkte2: '12', zeit2: '345' },
    console: [/done: hs2_eintrag zeit\.txt/],
  },
  {
    id: 'flash5config',
    title: 'config on a settings file',
    version: 5,
    files: { 'optionen.txt': kSettings },
    execs: ['flashtool.exe\tconfig\toptionen.txt\tname\tR\xe9ne'],
    load: 'optionen.txt',
    after: [['config', 'optionen.txt', 'name', cp1252('R\xe9ne')]],
    seen: { musik: 'an', level: '3', name: 'R\xe9ne' },
    console: [/done: config optionen\.txt/],
  },
  {
    id: 'hostile',
    title: 'another program, paths out of the folder, the movie as FILE',
    version: 6,
    before: [['hs_eintrag', 'punkte.txt', 'Ann', '10']],
    execs: [
      'notepad.exe punkte.txt',
      'notepad.exe punkte.txt',
      'C:\\Windows\\System32\\cmd.exe /c del punkte.txt',
      'flashtool.cmd hs_reset punkte.txt',
      'flashtool.exe hs_reset ..\\hostile.txt',
      'flashtool.exe hs_reset ../hostile.txt',
      'flashtool.exe hs_reset C:\\hostile.txt',
      'flashtool.exe config hostile.swf ok 0',
      'flashtool.exe hs_reset hostile.swf',
      'flashtool.exe hs_reset "sub\\..\\..\\hostile.txt"',
    ],
    load: 'punkte.txt',
    after: [],
    seen: { n1: 'Ann', p1: '10' },
    console: [
      /refused: "notepad\.exe" is not flashtool\.exe/,
      /refused: "C:\\Windows\\System32\\cmd\.exe" is not/,
      /refused: "flashtool\.cmd"/,
      /failed: hs_reset \.\.\\hostile\.txt: error 5: Dateizugriff verweigert/,
      /failed: config hostile\.swf: error 5/,
      /failed: hs_reset hostile\.swf: error 5/,
    ],
    log: [
      [/exec refused, not flashtool\.exe: "notepad\.exe"/, 1],
      [/exec refused, not flashtool\.exe: "C:\\Windows\\System32\\cmd\.exe"/, 1],
    ],
    outside: ['hostile.txt'],
  },
  {
    id: 'noboxes',
    title: 'the information message, an unknown word, no FILE, a missing settings file',
    version: 5,
    before: [['hs_eintrag', 'punkte.txt', 'Ann', '10']],
    execs: [
      'flashtool.exe',
      'flashtool.exe\tHS_RESET\tpunkte.txt',
      'flashtool.exe\ths_eintrag',
      'flashtool.exe\ths_reset',
      'flashtool.exe\tconfig\tfehlt.txt\ta\tb',
    ],
    load: 'punkte.txt',
    after: [],
    seen: { n1: 'Ann', p1: '10' },
    console: [
      /information message \(no box in a browser\): Tool f\u00fcr Flash-Anwendungen/,
      /nothing done: unknown command word "HS_RESET"/,
      /nothing done: hs_eintrag without a file name/,
      // The program fails to write its folder as a file; the host refuses the name.
      /failed: hs_reset : error 5: Dateizugriff verweigert/,
      /failed: config fehlt\.txt: error 2: file not found /,
    ],
    log: [[/exec: information message, not shown/, 1]],
  },
  {
    id: 'renamed',
    title: 'a game that renamed the tool (--exec-name spiel.exe)',
    version: 6,
    hostOptions: ['--exec-name', 'spiel.exe'],
    execs: ['spiel hs_eintrag punkte.txt Eva 7', 'flashtool.exe hs_eintrag punkte.txt Bob 9'],
    load: 'punkte.txt',
    after: [['hs_eintrag', 'punkte.txt', 'Eva', '7']],
    seen: { n1: 'Eva', n2: '' },
    console: [/done: hs_eintrag punkte\.txt/, /refused: "flashtool\.exe" is not spiel\.exe/],
  },
];

export async function cases() {
  return kCases.map((c) => ({ name: `${c.id}: ${c.title}`, drive: (session) => drive(session, c) }));
}

async function drive(session, c) {
  const { ctx } = session;
  if (!existsSync(ctx.host)) return { diffs: [`no ${ctx.host}`] };
  const folder = join(ctx.dir, `exec-${c.id}`);
  const reference = `${folder}-ref`;
  for (const dir of [folder, reference]) {
    mkdirSync(dir);
    for (const [file, text] of Object.entries(c.files ?? {})) writeFileSync(join(dir, file), text, 'latin1');
  }
  // flashtool runs in ctx.dir: FILE leads into the folder.
  const run = (dir, [command, file, ...args]) => ctx.tool(command, `${dir}/${file}`, ...args);
  for (const command of c.before ?? []) {
    run(`exec-${c.id}`, command);
    run(`exec-${c.id}-ref`, command);
  }
  for (const command of c.after) run(`exec-${c.id}-ref`, command);
  const movie = `${c.id}.swf`;
  const movieBytes = buildLegacyMovie({
    version: c.version,
    execs: c.execs,
    load: c.load,
    until: Object.keys(c.seen).at(-1),
    report: Object.keys(c.seen),
  });
  writeFileSync(join(folder, movie), movieBytes);

  const diffs = [];
  const seen = new Map();
  const consoleLines = [];
  // How many console lines there were when the movie's script went on after its
  // execs: each exec's outcome must be among them.
  let execsDoneAt = -1;
  const host = await startHost(ctx, folder, c.hostOptions);
  let page;
  try {
    page = await session.newPage();
    // The page logs every fscommand but exec with console.debug: the movie's report.
    let ended;
    const end = new Promise((resolve) => (ended = resolve));
    const calls = [];
    page.on('console', (m) => {
      if (m.type() !== 'debug') {
        consoleLines.push(m.text());
        return;
      }
      if (m.text().startsWith('fscommand execs')) execsDoneAt = consoleLines.length;
      const slot = calls.length;
      calls.push(null);
      Promise.all(m.args().map((a) => a.jsonValue())).then((values) => {
        calls[slot] = values;
        if (values[0] === 'fscommand' && values[1] === 'end') ended();
      });
    });
    await page.goto(`${host.origin}/?movie=${encodeURIComponent(movie)}`);
    const timer = new Promise((resolve) => setTimeout(() => resolve('timeout'), kCaseTimeoutMs));
    if ((await Promise.race([end, timer])) === 'timeout') diffs.push('the movie sent no "end" in time');
    for (const [tag, command, args] of calls.filter(Boolean)) {
      if (tag !== 'fscommand') continue;
      if (command === 'seen') {
        const [key, ...value] = args.split('\t');
        seen.set(key, value.join('\t'));
      } else if (command !== 'end' && command !== 'execs') {
        diffs.push(`the movie sent fscommand ${command} ${show(args)}`);
      }
    }
  } catch (e) {
    diffs.push(`stopped: ${e.message}`);
  } finally {
    await page?.close();
    const status = await host.stop();
    if (status !== 0) diffs.push(`flashtool-host: exit ${status} after SIGTERM`);
  }

  for (const [key, value] of Object.entries(c.seen)) {
    if (seen.get(key) !== value) diffs.push(`the movie saw ${key} = ${show(seen.get(key))}, expected ${show(value)}`);
  }
  // The folder holds what flashtool's own folder holds, byte for byte, and the movie.
  const listed = (dir) => readdirSync(dir).sort();
  const expectedFiles = [...listed(reference), movie].sort();
  if (listed(folder).join() !== expectedFiles.join()) {
    diffs.push(`the folder holds ${listed(folder).join(', ')}; expected ${expectedFiles.join(', ')}`);
  }
  for (const file of listed(reference)) {
    const got = existsSync(join(folder, file)) ? readFileSync(join(folder, file)) : null;
    if (got && !got.equals(readFileSync(join(reference, file)))) {
      diffs.push(`${file} differs from flashtool's: ${show(got.toString('latin1').slice(0, 120))}`);
    }
  }
  if (!readFileSync(join(folder, movie)).equals(movieBytes)) diffs.push(`${movie} was changed`);
  for (const file of c.outside ?? []) {
    if (existsSync(join(ctx.dir, file))) diffs.push(`${file} was made outside the folder`);
  }
  const saidBefore = consoleLines.slice(0, Math.max(execsDoneAt, 0)).filter((l) => l.startsWith('flashtool exec '));
  if (saidBefore.length !== c.execs.length) {
    diffs.push(`${saidBefore.length} of ${c.execs.length} execs had finished when the movie's script went on`);
  }
  for (const re of c.console) {
    if (!consoleLines.some((line) => re.test(line))) diffs.push(`the console does not say ${re}`);
  }
  const log = host.log();
  // Each exec reaches the host once; the movie's other fscommands never do.
  const posts = log.split('\n').filter((line) => / POST \/flashtool\/exec 200( |$)/.test(line)).length;
  if (posts !== c.execs.length) diffs.push(`${posts} requests to /flashtool/exec, expected ${c.execs.length}`);
  for (const [re, times] of c.log ?? []) {
    const count = log.split('\n').filter((line) => re.test(line)).length;
    if (count !== times) diffs.push(`the host logged ${re} ${count} times, expected ${times}`);
  }
  if (diffs.length) {
    diffs.push(`console:\n      ${consoleLines.join('\n      ')}`);
    diffs.push(`flashtool-host's log:\n      ${log.trimEnd().replace(/\n/g, '\n      ')}`);
  }
  const saw = [...seen].map(([k, v]) => `${k}=${show(v)}`).join(' ');
  return { diffs, note: `${c.execs.length} exec, saw ${saw}` };
}
