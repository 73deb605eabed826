// Builds the ActionScript 2 test movie: an uncompressed SWF 8 whose frames load a file
// the way a movie author would (LoadVars, loadVariables into a clip, loadVariablesNum
// into level 0), wait for it and report every variable that arrived through fscommand.
// There is no AS2 compiler to be had, so the actions are assembled here by hand.
//
// The movie reads its flashvars from _root (all prefixed ft_, which the report skips):
//   ft_file  the URL to load
//   ft_how   "loadvars", "clip" or "level"
//   ft_cp    "1" sets System.useCodepage before loading
//
// It calls fscommand("begin", how TAB success TAB count), then for every loaded variable
// fscommand("var", name TAB typeof TAB length TAB value), then the README's tests on `ok`
// and `d1` and what escape() makes of a name, each as fscommand("check", expression TAB
// result), and last fscommand("end", "").
//
//   node avm1.mjs out.swf

import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

export const A = {
  play: 0x06,
  stop: 0x07,
  not: 0x12,
  pop: 0x17,
  stringAdd: 0x21,
  getVariable: 0x1c,
  setVariable: 0x1d,
  callFunction: 0x3d,
  newObject: 0x40,
  typeOf: 0x44,
  less2: 0x48,
  equals2: 0x49,
  getMember: 0x4e,
  setMember: 0x4f,
  increment: 0x50,
  callMethod: 0x52,
  enumerate2: 0x55,
  gotoFrame: 0x81,
  storeRegister: 0x87,
  push: 0x96,
  jump: 0x99,
  getUrl2: 0x9a,
  defineFunction: 0x9b,
  if: 0x9d,
};

// GetURL2 flags as players read them (the published bit layout is the wrong way round).
export const kLoadVariables = 0x80;
export const kLoadTarget = 0x40;

/**
 * An action list with forward and backward labels; bytes() resolves the branches.
 * Strings are written in `encoding`: UTF-8 from SWF 6 on, the 8-bit Windows text
 * ('latin1' here) in SWF 5 and earlier.
 */
export class Asm {
  constructor(encoding = 'utf8') {
    this.items = []; // Buffer | {label} | {branch, target}
    this.encoding = encoding;
  }
  op(code, payload) {
    if (code < 0x80) {
      this.items.push(Buffer.from([code]));
    } else {
      const body = payload ?? Buffer.alloc(0);
      const head = Buffer.alloc(3);
      head[0] = code;
      head.writeUInt16LE(body.length, 1);
      this.items.push(Buffer.concat([head, body]));
    }
    return this;
  }
  /** Pushes strings, numbers (as integers when whole), booleans, null and {reg: n}. */
  push(...values) {
    const parts = values.map((v) => {
      if (typeof v === 'string') return Buffer.concat([Buffer.from([0]), Buffer.from(v + '\0', this.encoding)]);
      if (v === null) return Buffer.from([2]);
      if (v === undefined) return Buffer.from([3]);
      if (typeof v === 'boolean') return Buffer.from([5, v ? 1 : 0]);
      if (typeof v === 'object' && 'reg' in v) return Buffer.from([4, v.reg]);
      if (Number.isInteger(v)) {
        const b = Buffer.alloc(5);
        b[0] = 7;
        b.writeInt32LE(v, 1);
        return b;
      }
      throw new Error(`cannot push ${v}`);
    });
    return this.op(A.push, Buffer.concat(parts));
  }
  label(name) {
    this.items.push({ label: name });
    return this;
  }
  branch(code, label) {
    this.items.push({ branch: code, target: label });
    return this;
  }
  jump(label) {
    return this.branch(A.jump, label);
  }
  ifTrue(label) {
    return this.branch(A.if, label);
  }
  ifFalse(label) {
    return this.op(A.not).ifTrue(label);
  }
  getVar(name) {
    return this.push(name).op(A.getVariable);
  }
  /** fscommand(command, args) as compiled: GetURL2 of "FSCommand:command" with args as target. */
  fscommand(command, pushArgs) {
    this.push(`FSCommand:${command}`);
    pushArgs(this);
    return this.op(A.getUrl2, Buffer.from([0]));
  }
  bytes() {
    let offset = 0;
    const at = new Map();
    for (const it of this.items) {
      if (Buffer.isBuffer(it)) offset += it.length;
      else if ('label' in it) at.set(it.label, offset);
      else offset += 5;
    }
    const out = [];
    offset = 0;
    for (const it of this.items) {
      if (Buffer.isBuffer(it)) {
        out.push(it);
        offset += it.length;
      } else if ('branch' in it) {
        if (!at.has(it.target)) throw new Error(`no label ${it.target}`);
        const b = Buffer.alloc(5);
        b[0] = it.branch;
        b.writeUInt16LE(2, 1);
        b.writeInt16LE(at.get(it.target) - (offset + 5), 3);
        out.push(b);
        offset += 5;
      }
    }
    out.push(Buffer.from([0])); // ActionEndFlag
    return Buffer.concat(out);
  }
}

/** for (name in target) if (!own) body — name in register 0. */
function forEachLoaded(a, target, id, body) {
  a.getVar(target).op(A.enumerate2);
  a.label(`${id}_next`).op(A.storeRegister, Buffer.from([0])).push(null).op(A.equals2).ifTrue(`${id}_done`);
  // skip the movie's own variables: ft_*
  a.push(3, 0, 2, { reg: 0 }, 'substr').op(A.callMethod).push('ft_').op(A.equals2).ifTrue(`${id}_next`);
  // and the player's own level-0 variables ($version)
  a.push(1, 0, 2, { reg: 0 }, 'substr').op(A.callMethod).push('$').op(A.equals2).ifTrue(`${id}_next`);
  // skip functions (a LoadVars' onLoad handler)
  a.getVar(target).push({ reg: 0 }).op(A.getMember).op(A.typeOf).push('function').op(A.equals2).ifTrue(`${id}_next`);
  body(a);
  a.jump(`${id}_next`).label(`${id}_done`);
}

function frame1() {
  const a = new Asm();
  // if (ft_cp == "1") System.useCodepage = true;
  a.getVar('ft_cp').push('1').op(A.equals2).ifFalse('cp_done');
  a.getVar('System').push('useCodepage', true).op(A.setMember);
  a.label('cp_done');

  a.getVar('ft_how').push('loadvars').op(A.equals2).ifFalse('not_loadvars');
  // ft_lv = new LoadVars();
  a.push('ft_lv', 0, 'LoadVars').op(A.newObject).op(A.setVariable);
  // ft_lv.onLoad = function (success) { _root.ft_ok = success; _root.ft_done = true; };
  const fn = new Asm();
  fn.getVar('_root').push('ft_ok').getVar('success').op(A.setMember);
  fn.getVar('_root').push('ft_done', true).op(A.setMember);
  const body = fn.bytes().subarray(0, -1); // a function body has no end flag
  const def = Buffer.concat([
    Buffer.from('\0', 'utf8'), // anonymous
    Buffer.from([1, 0]),
    Buffer.from('success\0', 'utf8'),
    Buffer.from([body.length & 0xff, body.length >> 8]),
  ]);
  a.getVar('ft_lv').push('onLoad').op(A.defineFunction, def);
  a.items.push(body);
  a.op(A.setMember);
  // ft_lv.load(ft_file); ft_target = "ft_lv";
  a.getVar('ft_file').push(1).getVar('ft_lv').push('load').op(A.callMethod).op(A.pop);
  a.push('ft_target').getVar('ft_lv').op(A.setVariable).jump('started');

  a.label('not_loadvars').getVar('ft_how').push('clip').op(A.equals2).ifFalse('not_clip');
  // createEmptyMovieClip("ft_clip", 1); loadVariables(ft_file, "ft_clip");
  a.push(1, 'ft_clip', 2).getVar('_root').push('createEmptyMovieClip').op(A.callMethod).op(A.pop);
  a.getVar('ft_file').push('ft_clip').op(A.getUrl2, Buffer.from([kLoadVariables | kLoadTarget]));
  a.push('ft_target').getVar('ft_clip').op(A.setVariable).jump('started');

  // loadVariablesNum(ft_file, 0);
  a.label('not_clip').getVar('ft_file').push('_level0').op(A.getUrl2, Buffer.from([kLoadVariables]));
  a.push('ft_target').getVar('_level0').op(A.setVariable);
  a.label('started');
  return a.bytes();
}

function frame3() {
  const a = new Asm();
  // Count what has arrived; a LoadVars is ready when onLoad ran, the others when
  // anything arrived (a player sets all variables of a load at once).
  a.push('ft_n', 0).op(A.setVariable);
  forEachLoaded(a, 'ft_target', 'count', (b) => b.push('ft_n').getVar('ft_n').op(A.increment).op(A.setVariable));
  a.getVar('ft_how').push('loadvars').op(A.equals2).ifFalse('by_count');
  a.getVar('ft_done').ifTrue('report');
  a.jump('wait');
  a.label('by_count').push(0).getVar('ft_n').op(A.less2).ifTrue('report');
  a.label('wait').op(A.gotoFrame, Buffer.from([1, 0])).op(A.play).jump('out');

  a.label('report');
  a.fscommand('begin', (b) =>
    b.getVar('ft_how').push('\t').op(A.stringAdd).getVar('ft_ok').op(A.stringAdd).push('\t').op(A.stringAdd)
      .getVar('ft_n').op(A.stringAdd),
  );
  forEachLoaded(a, 'ft_target', 'report', (b) => {
    b.push('ft_v').getVar('ft_target').push({ reg: 0 }).op(A.getMember).op(A.setVariable);
    b.fscommand('var', (c) =>
      c.push({ reg: 0 }).push('\t').op(A.stringAdd).getVar('ft_v').op(A.typeOf).op(A.stringAdd)
        .push('\t').op(A.stringAdd).getVar('ft_v').push('length').op(A.getMember).op(A.stringAdd)
        .push('\t').op(A.stringAdd).getVar('ft_v').op(A.stringAdd),
    );
  });
  // The README's advice on `ok`, evaluated by the player itself.
  const ok = (b) => b.getVar('ft_target').push('ok').op(A.getMember);
  const check = (text, pushResult) =>
    a.fscommand('check', (b) => {
      b.push(`${text}\t`);
      pushResult(b);
      b.op(A.stringAdd);
    });
  check('parseInt(ok) == 1', (b) => {
    ok(b);
    b.push(1, 'parseInt').op(A.callFunction).push(1).op(A.equals2);
  });
  check('ok == "1"', (b) => {
    ok(b);
    b.push('1').op(A.equals2);
  });
  check('Number(ok)', (b) => {
    ok(b);
    b.push(1, 'Number').op(A.callFunction);
  });
  // The README's ohneZeilenende(d1): d1.split("\r").join("").split("\n").join("")
  a.getVar('ft_target').push('d1').op(A.getMember).op(A.typeOf).push('undefined').op(A.equals2).ifTrue('no_d1');
  check('d1 without line end', (b) => {
    b.getVar('ft_target').push('d1').op(A.getMember);
    for (const [method, arg] of [['split', '\r'], ['join', ''], ['split', '\n'], ['join', '']]) {
      b.op(A.storeRegister, Buffer.from([1])).op(A.pop).push(arg, 1, { reg: 1 }, method).op(A.callMethod);
    }
  });
  a.label('no_d1');
  // What escape() makes of a name beyond ASCII, for names passed to flashtool.
  check('escape("J\u00fcrgen+1")', (b) => b.push('J\u00fcrgen+1', 1, 'escape').op(A.callFunction));
  a.fscommand('end', (b) => b.push(''));
  a.op(A.stop);
  a.label('out');
  return a.bytes();
}

export function tag(code, body) {
  const head = Buffer.alloc(6);
  head.writeUInt16LE((code << 6) | 0x3f, 0); // always the long form
  head.writeUInt32LE(body.length, 2);
  return Buffer.concat([head, body]);
}

export function buildAvm1Movie() {
  const frames = [frame1(), Buffer.alloc(0), frame3()];
  return swfFile(8, frames, [tag(69, Buffer.from([0x01, 0, 0, 0]))]); // FileAttributes: network access
}

/**
 * An uncompressed SWF of `version`, 20 by 20 pixels at 60 frames a second: the `head`
 * tags, a white background, then one DoAction (when not empty) and ShowFrame per frame.
 */
export function swfFile(version, frames, head = []) {
  // RECT 0,0 - 20x20 px in twips, 15 bits per field: 5 + 4*15 = 65 bits -> 9 bytes.
  const bits = [];
  const put = (n, width) => {
    for (let i = width - 1; i >= 0; i--) bits.push((n >> i) & 1);
  };
  put(15, 5);
  for (const n of [0, 400, 0, 400]) put(n, 15);
  while (bits.length % 8) bits.push(0);
  const rect = Buffer.alloc(bits.length / 8);
  bits.forEach((b, i) => (rect[i >> 3] |= b << (7 - (i & 7))));
  const tags = [...head, tag(9, Buffer.from([0xff, 0xff, 0xff]))]; // SetBackgroundColor
  for (const f of frames) {
    if (f.length) tags.push(tag(12, f)); // DoAction
    tags.push(tag(1, Buffer.alloc(0))); // ShowFrame
  }
  tags.push(Buffer.from([0, 0])); // End
  const rest = Buffer.concat([rect, Buffer.from([0, 60, frames.length, 0]), ...tags]); // 60 fps
  const header = Buffer.alloc(8);
  header.write('FWS', 0, 'latin1');
  header[3] = version;
  header.writeUInt32LE(8 + rest.length, 4);
  return Buffer.concat([header, rest]);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  writeFileSync(process.argv[2] ?? 'avm1.swf', buildAvm1Movie());
}
