// The highscore example movie (examples/highscore/) as a player meets it: built as the
// README says, served by flashtool-host with Ruffle and played in the tier's browser. A
// name and a score typed into the movie are entered through the host, with the Enter
// button and with the Enter key; each answer must be the list flashtool itself makes of
// the same commands, and the movie must draw the new list. A screenshot of the page
// after the first entry goes to the --out folder, and so does the README's picture
// (screenshot.png): the movie alone, with the second score typed in.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

import { show } from '../report.mjs';

export const name = 'example';

const kRoot = join(dirname(fileURLToPath(import.meta.url)), '../../..');
// Each wait of the case (the host's start, an answer, a redraw, the host's stop) gives
// up after this long, so a broken movie or host costs seconds.
const kStepTimeoutMs = 10000;
// The movie's stage, and where its controls lie on it (examples/highscore/src/Main.hx).
const kStage = { width: 550, height: 400 };
const kNameField = [160, 312];
const kPointsField = [375, 312];
const kEnterButton = [480, 312];
// Place n of the list is drawn in the row from y = 28 + 20 n, across the stage.
const placeRow = (n) => ({ x: 20, y: 28 + 20 * n, width: 510, height: 20 });
// The points field holds at most this many digits.
const kPointsMaxChars = 9;
// The README shows the picture at the top, so it stays small.
const kPictureMaxBytes = 100 * 1024;

export async function cases() {
  return [{ name: 'highscore.swf enters scores through flashtool-host', drive }];
}

async function drive(session) {
  const { ctx } = session;
  if (!existsSync(ctx.host)) {
    return {
      diffs: [`no ${ctx.host}: flashtool-host is built only where the Boost headers are installed (Debian: libboost1.81-dev)`],
    };
  }
  const folder = join(ctx.dir, 'highscore');
  mkdirSync(folder);
  const built = spawnSync(join(kRoot, 'examples/highscore/build.sh'), [folder], { encoding: 'utf8' });
  if (built.status !== 0) {
    return { diffs: [`examples/highscore/build.sh: exit ${built.status}\n${built.stdout}${built.stderr}`] };
  }

  // What the answers must be: the lists flashtool makes of the same commands.
  const expected = (...commands) => {
    const file = `example-${commands.length}.txt`;
    for (const [command, ...args] of commands) ctx.tool(command, file, ...args);
    return readFileSync(join(ctx.dir, file));
  };
  const button = ['Zo\xe9 & Tom', '4242'];
  const key = ['Ann', '100'];
  const checked = [['hs_check']];
  const enteredByButton = [...checked, ['hs_eintrag', ...button]];
  const enteredByKey = [...enteredByButton, ['hs_eintrag', ...key]];

  const diffs = [];
  const host = await startHost(ctx, folder);
  let page;
  let screenshot;
  let picture;
  try {
    page = await session.newPage({ viewport: { width: 900, height: 720 } });
    // The movie sends hs_check as soon as it runs.
    const first = nextCommand(page, 'as the movie started');
    await page.goto(`${host.origin}/?movie=highscore.swf`);
    const player = page.locator('ruffle-player');
    await player.waitFor({ timeout: kStepTimeoutMs });
    const listed = await first;
    const checkForm = { command: 'hs_check', file: 'highscore.txt' };
    diffs.push(...(await checkAnswer(listed, checkForm, expected(...checked), folder)));
    if (!(await answerBytes(listed)).toString('latin1').endsWith('&ok=1\r\n')) {
      diffs.push('hs_check: the answer does not end "&ok=1\\r\\n"');
    }

    const { at, onPage } = await stageOnPage(player);
    await typeEntry(page, at, button);
    const firstRow = onPage(placeRow(1));
    const before = await settled(page, firstRow);
    const byButton = nextCommand(page, 'after a click on Enter');
    await clickEnter(page, at);
    const answer = await byButton;
    diffs.push(...(await checkAnswer(answer, entryForm(button), expected(...enteredByButton), folder)));
    // Spelled out as well, in case flashtool and the host go wrong alike; checkAnswer
    // has found highscore.txt the same as the answer.
    const line1 = Buffer.from(`&n1=Zo\xc3\xa9 %26 Tom&p1=4242&d1=${ctx.today}\r\n`, 'latin1');
    const entered = (await answerBytes(answer)).subarray(0, line1.length);
    if (!entered.equals(line1)) {
      diffs.push(`the answer starts ${show(entered.toString('latin1'))}, expected ${show(line1.toString('latin1'))}`);
    }
    if ((await settled(page, firstRow, before)) === null) diffs.push('the movie did not redraw place 1 after the entry');
    screenshot = join(ctx.out, 'highscore.png');
    await page.screenshot({ path: screenshot });

    // The Enter key in a field enters as the button does.
    const secondRow = onPage(placeRow(2));
    await page.mouse.click(...at(kNameField));
    await clearField(page, button[0].length);
    await page.keyboard.type(key[0]);
    await typePoints(page, at, key[1]);
    const beforeKey = await settled(page, secondRow);
    // The README's picture: the movie alone, a score typed in below the list that holds
    // the first entry.
    picture = join(ctx.out, 'screenshot.png');
    const shot = await page.screenshot({ path: picture, clip: onPage({ x: 0, y: 0, ...kStage }) });
    if (shot.length > kPictureMaxBytes) {
      diffs.push(`${relative(process.cwd(), picture)} has ${shot.length} bytes, more than ${kPictureMaxBytes}`);
    }
    const byKey = nextCommand(page, 'after the Enter key');
    await page.keyboard.press('Enter');
    diffs.push(...(await checkAnswer(await byKey, entryForm(key), expected(...enteredByKey), folder)));
    if ((await settled(page, secondRow, beforeKey)) === null) diffs.push('the movie did not redraw place 2 after the entry');
  } catch (e) {
    diffs.push(`stopped: ${indent(e.message)}`);
  } finally {
    await page?.close();
    const status = await host.stop();
    if (status !== 0) diffs.push(`flashtool-host: exit ${status} after SIGTERM`);
  }
  const shown = screenshot && relative(process.cwd(), screenshot);
  if (diffs.length) {
    if (shown) diffs.push(`screenshot after the first entry: ${shown}`);
    diffs.push(`flashtool-host's log:\n      ${indent(host.log().trimEnd())}`);
  }
  return { diffs, note: `2 entries, screenshots ${shown} and ${picture && relative(process.cwd(), picture)}` };
}

/**
 * Where the movie's stage lies on the page: at([x, y]) maps a stage point, onPage(rect)
 * a stage rectangle. The movie is letterboxed into the player: scaled to fit, centred.
 */
export async function stageOnPage(player) {
  const box = await player.boundingBox();
  const scale = Math.min(box.width / kStage.width, box.height / kStage.height);
  const left = box.x + (box.width - kStage.width * scale) / 2;
  const top = box.y + (box.height - kStage.height * scale) / 2;
  const at = ([x, y]) => [left + x * scale, top + y * scale];
  const onPage = (r) => ({ x: left + r.x * scale, y: top + r.y * scale, width: r.width * scale,
    height: r.height * scale });
  return { at, onPage };
}

/** Types [name, points] into the movie's fields, the player not yet focused. */
export async function typeEntry(page, at, [name, points]) {
  // The first click only gives the player the keyboard.
  await page.mouse.click(...at(kNameField));
  await page.mouse.click(...at(kNameField));
  await page.keyboard.type(name);
  await typePoints(page, at, points);
}

/** Clicks the movie's Enter button. */
export async function clickEnter(page, at) {
  await page.mouse.click(...at(kEnterButton));
}

const indent = (text) => text.replace(/\n/g, '\n      ');
const entryForm = ([name, points]) => ({ command: 'hs_eintrag', file: 'highscore.txt', name, points });

/** The next answer from the host's command address (wait before the action). */
export function nextCommand(page, what, timeout = kStepTimeoutMs) {
  const answer = page
    .waitForResponse((r) => new URL(r.url()).pathname === '/flashtool', { timeout })
    .catch((e) => {
      throw new Error(`no answer from /flashtool ${what}: ${e.message}`);
    });
  answer.catch(() => {}); // awaited later, unless the case stopped before
  return answer;
}

/** Differences between an answer and what it must be: the form sent and the list. */
async function checkAnswer(res, form, list, folder) {
  const what = form.command;
  const diffs = [];
  // Playwright sees the body of a request Ruffle sends only when the page routes its
  // requests, as the runner's pages do.
  const sent = Object.fromEntries(new URLSearchParams(res.request().postData() ?? ''));
  if (JSON.stringify(sent, Object.keys(sent).sort()) !== JSON.stringify(form, Object.keys(form).sort())) {
    diffs.push(`${what}: the movie sent ${JSON.stringify(sent)}, expected ${JSON.stringify(form)}`);
  }
  if (res.status() !== 200) diffs.push(`${what}: HTTP ${res.status()}`);
  const type = res.headers()['content-type'];
  if (type !== 'text/plain') diffs.push(`${what}: Content-Type ${show(type)}, expected "text/plain"`);
  const body = await answerBytes(res);
  if (!body.equals(list)) diffs.push(`${what}: the answer differs from flashtool's list: ${firstDifference(body, list)}`);
  const saved = readFileSync(join(folder, 'highscore.txt'));
  if (!saved.equals(list)) diffs.push(`${what}: highscore.txt differs from flashtool's list: ${firstDifference(saved, list)}`);
  return diffs;
}

/**
 * The bytes of an answer as the host sent them. Chromium hands a text body that names no
 * charset to Playwright decoded as ISO-8859-1, and Playwright gives it back as UTF-8;
 * encoding it as ISO-8859-1 again restores every byte.
 */
export async function answerBytes(res) {
  return Buffer.from((await res.body()).toString('utf8'), 'latin1');
}

function firstDifference(got, want) {
  const a = got.toString('latin1').split('\r\n');
  const b = want.toString('latin1').split('\r\n');
  const i = a.findIndex((line, n) => line !== b[n]);
  const n = i < 0 ? a.length : i;
  return `line ${n + 1} is ${show(a[n])}, expected ${show(b[n])}`;
}

/** Replaces what the points field holds (a random score at the start) with points. */
async function typePoints(page, at, points) {
  await page.mouse.click(...at(kPointsField));
  await clearField(page, kPointsMaxChars);
  await page.keyboard.type(points);
}

async function clearField(page, length) {
  await page.keyboard.press('Control+A');
  for (let i = 0; i < length; i++) await page.keyboard.press('Backspace');
}

/**
 * A screenshot of clip once two taken in a row agree and differ from unlike; null if that
 * does not happen in time. The movie draws what it was sent on its next frame.
 */
async function settled(page, clip, unlike = null) {
  const deadline = Date.now() + kStepTimeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    const shot = await page.screenshot({ clip });
    if (last && shot.equals(last) && !(unlike && shot.equals(unlike))) return shot;
    last = shot;
    await page.waitForTimeout(100);
  }
  return null;
}

/**
 * flashtool-host on a free loopback port, with the Ruffle it finds itself and the
 * `options` given, serving folder. Resolves to {origin, stop() (resolving to the exit
 * status), log() (stderr)}.
 */
export function startHost(ctx, folder, options = []) {
  const child = spawn(ctx.host, ['--listen', '127.0.0.1:0', ...options, folder], {
    env: { ...process.env, LC_ALL: 'C' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((done) => {
    child.on('exit', (code, signal) => done(signal ?? code));
    child.on('error', (e) => done(e.message)); // never started
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), kStepTimeoutMs);
    const status = await exited;
    clearTimeout(timer);
    return status;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail('no address in time'), kStepTimeoutMs);
    let decided = false;
    async function fail(why) {
      if (decided) return;
      decided = true;
      clearTimeout(timer);
      await stop();
      reject(new Error(`flashtool-host did not start (${why}): ${show(out)} ${show(err)}`));
    }
    const ended = () => fail('it ended');
    child.on('error', (e) => fail(e.message));
    child.on('exit', ended);
    child.stdout.on('data', (d) => {
      out += d;
      if (decided || !out.includes('\n')) return;
      clearTimeout(timer);
      const found = /^flashtool-host: serving (.*) on http:\/\/127\.0\.0\.1:(\d+)\/\n/.exec(out);
      if (!found) return fail('an unexpected first line');
      decided = true; // started: from here on the case stops the host
      child.removeListener('exit', ended);
      resolve({ origin: `http://127.0.0.1:${found[2]}`, stop, log: () => err });
    });
  });
}
