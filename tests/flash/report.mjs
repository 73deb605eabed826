// What the test movies report through fscommand, and how it is compared with a case's
// expectations. Both movies send the same calls (see avm1.mjs and Main.hx).

/** A string as code would spell it: \r \n \t and everything beyond ASCII escaped. */
export function show(s) {
  if (typeof s !== 'string') return String(s);
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (ch === '\r') out += '\\r';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\t') out += '\\t';
    else if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (c < 0x20 || c > 0x7e) out += c > 0xffff ? `\\u{${c.toString(16)}}` : `\\u${c.toString(16).padStart(4, '0')}`;
    else out += ch;
  }
  return out + '"';
}

/**
 * What a movie sent: begin {how, decoded, count}, vars (name -> {type, length, value}),
 * checks (expression -> result text), errors, end (whether "end" came), timedOut.
 */
export function parseReport({ calls, timedOut }) {
  const r = { begin: null, vars: new Map(), checks: new Map(), errors: [], end: false, other: [], timedOut };
  for (const [command, args] of calls) {
    const fields = args.split('\t');
    if (command === 'begin') r.begin = { how: fields[0], decoded: fields[1], count: Number(fields[2]) };
    else if (command === 'var') {
      r.vars.set(fields[0], { type: fields[1], length: Number(fields[2]), value: fields.slice(3).join('\t') });
    } else if (command === 'check') r.checks.set(fields[0], fields.slice(1).join('\t'));
    else if (command === 'error') r.errors.push(args);
    else if (command === 'end') r.end = true;
    else r.other.push(`${command}(${show(args)})`);
  }
  return r;
}

/**
 * Differences between a report and expect = {decoded, vars: {name: value}, checks:
 * {expression: result}, errors: [RegExp]}. Every loaded variable must be a string of the
 * expected value; its length as the player counted it must match (so nothing was lost on
 * the way to the page); no variable may be missing or extra.
 */
export function compare(report, expect) {
  const diffs = [];
  if (report.timedOut) diffs.push('no "end" before the time ran out');
  if (!report.begin) return [...diffs, 'no report'];
  if (report.begin.decoded !== expect.decoded) diffs.push(`decoded ${report.begin.decoded}, expected ${expect.decoded}`);
  const want = new Map(Object.entries(expect.vars));
  if (report.begin.count !== want.size) diffs.push(`${report.begin.count} variables, expected ${want.size}`);
  for (const [name, value] of want) {
    const got = report.vars.get(name);
    if (!got) diffs.push(`${name} missing`);
    else if (got.type !== 'string') diffs.push(`${name} is a ${got.type}`);
    else if (got.value !== value) diffs.push(`${name} = ${show(got.value)}, expected ${show(value)}`);
    else if (got.length !== value.length) diffs.push(`${name}: player counts ${got.length} characters, page got ${value.length}`);
  }
  for (const [name, got] of report.vars) if (!want.has(name)) diffs.push(`unexpected ${name} = ${show(got.value)}`);
  const checks = new Map(Object.entries(expect.checks ?? {}));
  for (const [expr, result] of checks) {
    const got = report.checks.get(expr);
    if (got !== result) diffs.push(`${expr}: ${got === undefined ? 'not reported' : show(got)}, expected ${show(result)}`);
  }
  for (const expr of report.checks.keys()) if (!checks.has(expr)) diffs.push(`unexpected check ${expr}`);
  const errors = expect.errors ?? [];
  if (report.errors.length !== errors.length || !errors.every((re, i) => re.test(report.errors[i]))) {
    diffs.push(`errors ${JSON.stringify(report.errors)}, expected ${errors.map(String).join(', ') || 'none'}`);
  }
  for (const o of report.other) diffs.push(`unexpected fscommand ${o}`);
  return diffs;
}

