// Firefox ESR (Debian's firefox-esr) for the web tier: driven by puppeteer-core over
// WebDriver BiDi, as Playwright drives only its own builds of Firefox. Its pages get
// the few Playwright page methods the tier's cases use, so one case runs in both.

import puppeteer from 'puppeteer-core';

const kExecutable = '/usr/bin/firefox-esr';

/**
 * A browser on the profile `profile` (kept on disk), in the regional settings `locale`
 * ("de-DE", on POSIX `posixLocale`) and time zone `zone`; downloads land in `downloads` without a question.
 * Returns { newPage(), close() } like a Playwright persistent context.
 */
export async function launchFirefox(profile, { locale, posixLocale, zone, downloads, viewport }) {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: kExecutable,
    headless: true,
    userDataDir: profile,
    // Its dates follow the system's regional settings once told to.
    env: { ...process.env, TZ: zone, LC_ALL: posixLocale, LANG: posixLocale },
    extraPrefsFirefox: {
      'intl.regional_prefs.use_os_locales': true,
      'intl.locale.requested': locale,
      'intl.accept_languages': locale,
      'browser.download.dir': downloads,
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      'browser.helperApps.neverAsk.saveToDisk': 'text/plain',
      // The tier's figures: performance.now() to the microsecond, not rounded to 1 ms.
      'privacy.reduceTimerPrecision': false,
    },
  });
  return {
    async newPage() {
      const page = await browser.newPage();
      await page.setViewport(viewport);
      return asPlaywrightPage(page);
    },
    close: () => browser.close(),
  };
}

// Playwright's spelling of what differs: waitForFunction's argument order, a fixed
// wait, key chords ("Control+A"), locators and <select>.
function asPlaywrightPage(page) {
  const element = (selector) => page.$(selector);
  const extra = {
    waitForFunction: (fn, arg, options = {}) => page.waitForFunction(fn, { timeout: options.timeout ?? 30000 }, arg),
    waitForTimeout: (ms) => new Promise((done) => setTimeout(done, ms)),
    keyboard: {
      type: (text) => page.keyboard.type(text),
      async press(chord) {
        const keys = chord.split('+').map((k) => (k.length === 1 ? k.toLowerCase() : k));
        for (const key of keys.slice(0, -1)) await page.keyboard.down(key);
        await page.keyboard.press(keys.at(-1));
        for (const key of keys.slice(0, -1).reverse()) await page.keyboard.up(key);
      },
    },
    locator: (selector) => ({
      boundingBox: async () => (await element(selector))?.boundingBox() ?? null,
      count: async () => (await page.$$(selector)).length,
      isVisible: async () => (await (await element(selector))?.isVisible()) ?? false,
      click: async () => (await element(selector)).click(),
    }),
    click: (selector) => page.click(selector),
    selectOption: (selector, value) => page.select(selector, value),
  };
  return new Proxy(page, {
    get(target, prop) {
      if (Object.hasOwn(extra, prop)) return extra[prop];
      const value = target[prop];
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}
