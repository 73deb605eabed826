// Every kind of file flashtool writes, made by the real program and loaded by both test
// movies in every way the README and doc/movies.md show or warn about.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const name = 'lists';

// The names entered into highscore.txt, in this order (each below the one before), and
// what a movie shows for each. `shown` per engine where the engines differ.
const kEntries = [
  { name: 'Anna', points: 1200, shown: 'Anna' },
  { name: 'Tom&Jerry', points: 1100, shown: 'Tom&Jerry' }, // stored Tom%26Jerry
  { name: 'Zwei\r\nZeilen', points: 1000, shown: 'Zwei\r\nZeilen' }, // stored Zwei%0D%0AZeilen
  // One byte for ü, as a Windows program gets it in the ANSI code page.
  { name: Buffer.from('J\xfcrgen', 'latin1'), points: 900, shown: { avm1: 'J\ufffdrgen', avm2: 'J\xfcrgen' } },
  { name: 'J\xfcrgen', points: 800, shown: 'J\xfcrgen' }, // UTF-8, as on POSIX
  { name: 'J%C3%BCrgen', points: 700, shown: 'J\xfcrgen' }, // AS2 escape("Jürgen"), AS3 encodeURIComponent
  { name: 'J%FCrgen', points: 600, shown: { avm1: 'J\ufffdrgen', avm2: 'J\xfcrgen' } }, // AS3 escape("Jürgen")
  { name: 'Max+Moritz', points: 500, shown: 'Max Moritz' },
];

// hs2_eintrag zeitliste.txt NAME POINTS [TIME], in this order, listed as ranked.
const kZeitEntries = [
  { name: 'Anna', points: 10, time: 80 },
  { name: 'Bo&Co', points: 12, time: 100 },
  { name: 'Dana', points: 12, time: 95 },
  { name: 'Emil', points: 20 }, // no TIME: 0
];
const kZeitRanked = ['Anna', 'Dana', 'Bo&Co', 'Emil']
  .map((n) => kZeitEntries.find((z) => z.name === n))
  .map((z) => ({ shown: z.name, points: z.points, time: z.time ?? 0 }));

function shownBy(entry, engine) {
  return typeof entry.shown === 'string' ? entry.shown : entry.shown[engine];
}

/** The variables of a high-score list with `places` filled from the top. */
function highscoreVars(places, date) {
  const vars = { ok: '1\r\n' };
  for (let i = 1; i <= 100; i++) {
    const p = places[i - 1];
    vars[`n${i}`] = p ? p.shown : '';
    vars[`p${i}`] = p ? String(p.points) : '0';
    vars[`d${i}`] = p ? `${date}\r\n` : '\r\n';
  }
  return vars;
}

function zeitlisteVars(places, date) {
  const vars = { ok: '1\r\n' };
  for (let i = 1; i <= 100; i++) {
    const p = places[i - 1];
    vars[`name${i}`] = p ? p.shown : '';
    vars[`punkte${i}`] = p ? String(p.points) : '0';
    vars[`zeit${i}`] = p ? String(p.time) : '0';
    vars[`datum${i}`] = p ? `${date}\r\n` : '\r\n';
  }
  return vars;
}

// The README's tests on `ok` (value "1\r\n"), as each engine evaluates them.
const kOkChecks = {
  avm1: { 'parseInt(ok) == 1': 'true', 'ok == "1"': 'false', 'Number(ok)': 'NaN' },
  avm2: { 'parseInt(ok) == 1': 'true', 'ok == "1"': 'false', 'Number(ok)': '1' },
};
const kNoOkChecks = { 'parseInt(ok) == 1': 'false', 'ok == "1"': 'false', 'Number(ok)': 'NaN' };

// What the movies' encoding functions make of a name beyond ASCII.
const kEscapeChecks = {
  avm1: { 'escape("J\xfcrgen+1")': 'J%C3%BCrgen%2B1' },
  avm2: { 'escape("J\xfcrgen+1")': 'J%FCrgen+1', 'encodeURIComponent("J\xfcrgen+1")': 'J%C3%BCrgen%2B1' },
};

// The README's removal of the date's line end, on d1 where the file has one.
const dateCheck = (f) => (f.d1 === undefined ? {} : { 'd1 without line end': f.d1 });

export async function cases(ctx) {
  const { tool, today } = ctx;
  tool('hs_reset', 'leer.txt');
  tool('hs_reset', 'highscore.txt');
  for (const e of kEntries) tool('hs_eintrag', 'highscore.txt', e.name, String(e.points));
  tool('hs2_reset', 'zeitliste-leer.txt');
  tool('hs2_reset', 'zeitliste.txt');
  for (const z of kZeitEntries) tool('hs2_eintrag', 'zeitliste.txt', z.name, String(z.points), ...(z.time ? [String(z.time)] : []));
  writeFileSync(join(ctx.dir, 'settings.txt'), '&music=1\r\n&volume=5\r\n&name=Spieler\r\n');
  tool('config', 'settings.txt', 'volume', '8');
  tool('config', 'settings.txt', 'name', 'Tom & Jerry');
  // A settings file as written by hand, which config has not touched yet.
  writeFileSync(join(ctx.dir, 'eigene.txt'), '&music=1\r\n&volume=5\r\n');

  const files = (engine) => [
    { file: 'leer.txt', vars: highscoreVars([], today), list: true, d1: '' },
    {
      file: 'highscore.txt',
      vars: highscoreVars(kEntries.map((e) => ({ shown: shownBy(e, engine), points: e.points })), today),
      list: true,
      d1: today,
    },
    { file: 'zeitliste-leer.txt', vars: zeitlisteVars([], today), list: true },
    { file: 'zeitliste.txt', vars: zeitlisteVars(kZeitRanked, today), list: true },
    // config writes one line without a line end: the last value comes through clean.
    { file: 'settings.txt', vars: { music: '1', volume: '8', name: 'Tom & Jerry' }, list: false },
    { file: 'eigene.txt', vars: { music: '1\r\n', volume: '5\r\n' }, list: false },
  ];

  const out = [];
  const avm1 = (how, f, cp) => ({
    name: `as2 ${how}${cp ? ' useCodepage' : ''} ${f.file}`,
    movie: ctx.movies.avm1,
    params: { ft_file: f.file, ft_how: how, ...(cp ? { ft_cp: '1' } : {}) },
    expect: {
      decoded: how === 'loadvars' ? 'true' : 'undefined',
      vars: f.vars,
      checks: { ...(f.list ? kOkChecks.avm1 : kNoOkChecks), ...dateCheck(f), ...kEscapeChecks.avm1 },
    },
  });
  const avm2 = (how, f, cp) => {
    const readme = how === 'readme';
    const checks = { ...(f.list ? kOkChecks.avm2 : kNoOkChecks), ...dateCheck(f), ...kEscapeChecks.avm2 };
    return {
      name: `as3 ${how}${cp ? ' useCodePage' : ''} ${f.file}`,
      movie: ctx.movies.avm2,
      params: { ft_file: f.file, ft_how: how, ...(cp ? { ft_cp: '1' } : {}) },
      // Only the documented form decodes a list; without the "&" removed URLVariables
      // throws, and VARIABLES leaves loader.data undefined without any error.
      expect: readme
        ? { decoded: 'true', vars: f.vars, checks }
        : {
            decoded: 'false',
            vars: {},
            checks: kEscapeChecks.avm2,
            errors: how === 'unstripped' ? [/^Error #2101: /] : [],
          },
    };
  };
  for (const how of ['loadvars', 'clip', 'level']) for (const f of files('avm1')) out.push(avm1(how, f, false));
  const highscore = (engine) => files(engine).find((f) => f.file === 'highscore.txt');
  out.push(avm1('loadvars', highscore('avm1'), true));
  for (const how of ['readme', 'unstripped', 'variables']) for (const f of files('avm2')) out.push(avm2(how, f, false));
  out.push(avm2('readme', highscore('avm2'), true));

  // No list yet: the AS2 onLoad gets success false, the AS3 loader an IO error.
  out.push({
    name: 'as2 loadvars missing.txt',
    movie: ctx.movies.avm1,
    params: { ft_file: 'missing.txt', ft_how: 'loadvars' },
    expect: { decoded: 'false', vars: {}, checks: { ...kNoOkChecks, ...kEscapeChecks.avm1 } },
  });
  out.push({
    name: 'as3 readme missing.txt',
    movie: ctx.movies.avm2,
    params: { ft_file: 'missing.txt', ft_how: 'readme' },
    expect: { decoded: 'false', vars: {}, checks: kEscapeChecks.avm2, errors: [/^Error #2032: /] },
  });
  return out;
}
