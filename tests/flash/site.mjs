// The example movie as a visitor of a site plays it: ORIGIN/?movie=highscore.swf (the
// host's start page, perhaps behind a proxy) in headless Chromium, a name and points
// typed into the movie and the Enter button clicked. Prints one JSON line: the status
// of the movie's first command (hs_check) and the status and bytes (hex) of the answer
// to the entry. Exit status 1 if the movie could not be played that far.
//
//   node tests/flash/site.mjs --origin https://localhost:PORT --name NAME --points N
//                             [--spki HASH]
//
// --spki is the base64 SHA-256 of the site certificate's public key: Chromium takes that
// certificate alone without a chain to a known authority. Pages reach only ORIGIN's host.

import { chromium } from 'playwright-core';

import { kChromiumArgs } from './browser.mjs';
import { answerBytes, clickEnter, nextCommand, stageOnPage, typeEntry } from './cases/example.mjs';

// The first command comes once Ruffle's files (about 15 MB on a first visit) are loaded
// and the movie runs: this only catches a page that never gets there.
const kFirstLoadMs = 120000;

function parseArgs(argv) {
  const opts = { origin: null, name: null, points: null, spki: null };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || i + 1 >= argv.length) throw new Error(`unknown argument ${argv[i]}`);
    opts[key] = argv[++i];
  }
  if (!opts.origin || opts.name === null || opts.points === null) {
    throw new Error('usage: site.mjs --origin URL --name NAME --points N [--spki HASH]');
  }
  return opts;
}

async function play(opts) {
  const args = [...kChromiumArgs];
  if (opts.spki) args.push(`--ignore-certificate-errors-spki-list=${opts.spki}`);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
    const site = new URL(opts.origin).hostname;
    const blocked = [];
    // Routed, so that Playwright sees the bodies Ruffle posts.
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === site) return route.continue();
      blocked.push(url.href);
      return route.abort();
    });
    const first = nextCommand(page, 'as the movie started', kFirstLoadMs);
    await page.goto(`${opts.origin}/?movie=highscore.swf`);
    const player = page.locator('ruffle-player');
    await player.waitFor({ timeout: kFirstLoadMs });
    const checked = await first;
    const { at } = await stageOnPage(player);
    await typeEntry(page, at, [opts.name, opts.points]);
    const entered = nextCommand(page, 'after a click on Enter');
    await clickEnter(page, at);
    const answer = await entered;
    return {
      check: checked.status(),
      entry: answer.status(),
      sent: answer.request().postData(),
      body: (await answerBytes(answer)).toString('hex'),
      blocked,
    };
  } finally {
    await browser.close();
  }
}

try {
  console.log(JSON.stringify(await play(parseArgs(process.argv.slice(2)))));
} catch (e) {
  console.error(`site: ${e.stack ?? e}`);
  process.exitCode = 1;
}
