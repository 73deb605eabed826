// Builds the movies of old projector games as they started flashtool: frame 1 sends
// fscommand("exec", ...) strings and, in the same frame, loads a list the way those
// games did (loadVariablesNum into level 0 in Flash 5, loadVariables into _root from
// Flash 6 on). Once a chosen variable has arrived, the movie reports what it sees.
// The actions are assembled with avm1.mjs.
//
// What the movie sends besides its execs:
//   fscommand("execs", "")              right after them, before it loads the list
//   fscommand("seen", name TAB value)   for each variable it was told to report
//   fscommand("timeout", "")            when the variable did not arrive in 2 seconds
//   fscommand("end", "")                last

import { A, Asm, kLoadTarget, kLoadVariables, swfFile } from './avm1.mjs';

// Frames the movie waits for the list (60 a second).
const kWaitFrames = 120;

/**
 * version: 5 (the movie's strings are 8-bit Windows text, here ISO 8859-1) or 6 and up
 * (UTF-8); execs: the exec strings, in order; load: the URL to load; until: the
 * variable whose arrival means it has loaded; report: the variables to report then.
 */
export function buildLegacyMovie({ version, execs, load, until, report }) {
  const encoding = version <= 5 ? 'latin1' : 'utf8';
  const first = new Asm(encoding);
  for (const exec of execs) first.fscommand('exec', (b) => b.push(exec));
  first.fscommand('execs', (b) => b.push(''));
  if (version <= 5) {
    first.push(load, '_level0').op(A.getUrl2, Buffer.from([kLoadVariables])); // loadVariablesNum(load, 0)
  } else {
    first.push(load, '_root').op(A.getUrl2, Buffer.from([kLoadVariables | kLoadTarget])); // loadVariables(load, _root)
  }
  first.push('ft_wait', 0).op(A.setVariable);

  const third = new Asm(encoding);
  third.getVar(until).op(A.typeOf).push('undefined').op(A.equals2).ifFalse('report');
  third.push('ft_wait').getVar('ft_wait').op(A.increment).op(A.setVariable);
  third.getVar('ft_wait').push(kWaitFrames).op(A.less2).ifFalse('timeout');
  third.op(A.gotoFrame, Buffer.from([1, 0])).op(A.play).jump('out');
  third.label('timeout').fscommand('timeout', (b) => b.push(''));
  third.label('report');
  for (const name of report) {
    third.fscommand('seen', (b) => b.push(`${name}\t`).getVar(name).op(A.stringAdd));
  }
  third.fscommand('end', (b) => b.push(''));
  third.op(A.stop).label('out');
  return swfFile(version, [first.bytes(), Buffer.alloc(0), third.bytes()]);
}
