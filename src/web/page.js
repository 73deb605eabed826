// flashtool in a web page, with no program and no host behind it: the command layer
// (flashtool-web.wasm) runs in the page, and the page answers what a movie asks of
// flashtool.
//
// - fscommand("exec", ...) strings run by the host's rules (its exec parser, in the
//   module), synchronously, so a list loaded in the same frame already holds the entry.
// - A POST to "flashtool" (beside the page, or "/flashtool" as flashtool-host takes
//   it) runs the command form as the host does and answers with the list; no request but GET and HEAD ever leaves the page
//   for its own server.
// - A GET of a .txt list in the page's folder gets the stored list; a list not yet
//   stored comes from the server.
// - The lists live in IndexedDB, one database per folder (one origin may serve several
//   games), stored by the protocol below. A store that fails is told to the movie
//   (ok 0), to run()'s caller and in the page, and is tried again; where the browser
//   keeps no data at all the game plays with its lists in memory and the page says so.
//
// window.flashtool: run(args), exportList(name), importList(name, bytes).
//
// The store protocol. Every tab of a folder holds all its lists in the module's memory
// and runs commands there at once (an exec string must change the list before the
// movie's load in the same frame). The database holds two stores: 'lists' (key →
// bytes) and 'versions' (key → how many times the list was stored, 1 on). IndexedDB
// runs read-write transactions on the same stores one after another, across tabs and
// windows, on any origin: that is all the exclusion the protocol needs (no Web Lock,
// which plain-http pages do not get, and no tab that owns the lists).
//
//   state      what this tab holds of a list                    next
//   CLEAN      the bytes of stored version v                    a command ran: CHANGED
//   CHANGED    v's bytes changed by commands waiting in         a microtask later: STORING
//              `pending` (all that one frame did)
//   STORING    one read-write transaction reads stored s:
//              (the commands that ran meanwhile join it)
//                s == v: writes the bytes as v+1               committed: CLEAN at v+1,
//                                                                answers sent, 'saved' to
//                                                                the other tabs
//                s != v: reads s's bytes, runs the waiting     committed: CLEAN at s+1;
//                  commands again on them, writes them as s+1   answers from the new run
//              the transaction fails (full disk, storage       UNSAVED
//              gone)
//   UNSAVED    CHANGED bytes that could not be stored; the      the next command or
//              commands were answered with the error, the       kRetryMs later: STORING
//              page says so
//   STALE      another tab stored a newer version               'saved' message, a load
//                                                                of the list, or the next
//                                                                STORING: CLEAN at the
//                                                                newer version (only that
//                                                                list is read)
//
// A transaction commits whole or not at all, so a tab closed or crashed in any state
// leaves every list at a stored version; what it had not stored yet was not reported
// as stored.
(function () {
  'use strict';

  const script = document.currentScript;
  const scriptUrl = script && script.src ? script.src : new URL('flashtool-web.js', location.href).href;
  const folderUrl = new URL('.', location.href);
  const folder = folderUrl.pathname;
  const channelName = 'flashtool ' + folder;
  const kRetryMs = 2000; // an unsaved list is tried again this long after a failure
  const nativeFetch = window.fetch.bind(window);
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  // What the page's policy (flashtool.html) refused: a movie's script or form.
  document.addEventListener('securitypolicyviolation', (e) => {
    console.warn("flashtool: blocked by the page's policy (" + e.effectiveDirective + '): ' + (e.blockedURI || 'inline'));
  });

  // Ruffle, from beside this script; the movie's fscommands reach the page (Ruffle
  // hands them over only with script access; the policy keeps the movie's scripts out).
  window.RufflePlayer = window.RufflePlayer || {};
  window.RufflePlayer.config = Object.assign(
    {
      publicPath: new URL('ruffle/', scriptUrl).href,
      autoplay: 'on',
      unmuteOverlay: 'hidden',
      splashScreen: false,
      letterbox: 'on',
      polyfills: false,
    },
    window.RufflePlayer.config || {},
    { allowScriptAccess: true },
  );

  let core = null; // the module
  let database = null; // null: the lists live in memory alone (`unavailable` says why)
  let unavailable = null; // {code, message, why} when the browser keeps no data here
  const versions = new Map(); // key → the stored version this tab's copy was read or stored as
  let pending = []; // commands whose lists are not stored yet, in order
  let inFlight = []; // the commands of the transaction that runs
  let storing = null; // that transaction's promise
  let storeQueued = false;
  let storeAgain = false;
  let retryTimer = null;
  let busy = 0; // commands waiting for their turn
  let chain = Promise.resolve(); // the commands that wait for a list, in order
  const checked = new Set(); // lists whose copy on the server has been looked for
  let channel = null;
  let lastRunMs = NaN;

  // ---- The module: texts in and out of its memory.

  function call(fn, texts, ...rest) {
    const pointers = [];
    const args = [];
    try {
      for (const text of texts) {
        const bytes = typeof text === 'string' ? encoder.encode(text) : text;
        const pointer = core._malloc(bytes.length || 1);
        pointers.push(pointer);
        core.HEAPU8.set(bytes, pointer);
        args.push(pointer, bytes.length);
      }
      return fn(...args, ...rest);
    } finally {
      for (const pointer of pointers) core._free(pointer);
    }
  }
  function resultBytes() {
    const at = core._ft_result();
    return core.HEAPU8.slice(at, at + core._ft_result_size());
  }
  const resultText = () => decoder.decode(resultBytes());
  // A list's key: its name with ASCII letters in lower case, as the module keeps it.
  const keyOf = (name) => name.replace(/[A-Z]+/g, (s) => s.toLowerCase());
  // The name of the list `name` names (relative, "/" separated), or null.
  const listName = (name) => (call(core._ft_key, [name]) ? resultText() : null);
  function cached(key) {
    return call(core._ft_get, [key]) ? resultBytes() : null;
  }
  const put = (key, bytes) => call(core._ft_put, [key, bytes]);

  // ---- The date: day, month and four-digit year in the order and with the separator
  // of the browser's regional settings.

  let dateFormat = null;
  function dateText(now) {
    dateFormat = dateFormat || new Intl.DateTimeFormat(undefined, { day: '2-digit', month: '2-digit', year: 'numeric' });
    const parts = dateFormat.formatToParts(now);
    let order = parts.filter((p) => p.type === 'day' || p.type === 'month' || p.type === 'year').map((p) => p.type);
    if (order.length !== 3) order = ['day', 'month', 'year'];
    const literal = parts.find((p, i) => p.type === 'literal' && i > 0);
    const separator = (literal ? literal.value : '').replace(/[\s\u200e\u200f\u061c]/g, '') || '.';
    const pad = (n, width) => String(n).padStart(width, '0');
    const value = { day: pad(now.getDate(), 2), month: pad(now.getMonth() + 1, 2), year: pad(now.getFullYear(), 4) };
    return order.map((type) => value[type]).join(separator);
  }

  // ---- IndexedDB: one database per folder; 'lists' and 'versions' by key.

  function openDatabase() {
    return new Promise((resolve, reject) => {
      const open = indexedDB.open('flashtool ' + folder, 2);
      open.onupgradeneeded = (event) => {
        const db = open.result;
        if (event.oldVersion < 1) db.createObjectStore('lists');
        // Lists stored before versions were kept count as stored once.
        const numbers = db.createObjectStore('versions');
        open.transaction.objectStore('lists').getAllKeys().onsuccess = (e) => {
          for (const key of e.target.result) numbers.put(1, key);
        };
      };
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
      // A tab with the page before versions holds the database open.
      open.onblocked = () =>
        reject(new DOMException('a tab with an older page of this game holds its lists: close it and reload this page', 'InvalidStateError'));
    });
  }
  function transactionDone(tx) {
    return new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = tx.onabort = () => reject(tx.error || new DOMException('the transaction was aborted', 'AbortError'));
    });
  }
  async function storedList(key) {
    const tx = database.transaction('lists', 'readonly');
    const request = tx.objectStore('lists').get(key);
    await transactionDone(tx);
    return request.result === undefined ? null : new Uint8Array(request.result);
  }
  // Every stored list into memory, at its version.
  async function reload() {
    const tx = database.transaction(['lists', 'versions'], 'readonly');
    const keys = tx.objectStore('lists').getAllKeys();
    const values = tx.objectStore('lists').getAll();
    const numbered = tx.objectStore('versions').getAllKeys();
    const numbers = tx.objectStore('versions').getAll();
    await transactionDone(tx);
    keys.result.forEach((key, i) => put(key, new Uint8Array(values.result[i])));
    numbered.result.forEach((key, i) => versions.set(key, numbers.result[i]));
  }

  // ---- The store protocol (states at the top of this file).

  const dirty = (key) => inFlight.some((e) => e.keys.includes(key)) || pending.some((e) => e.keys.includes(key));

  // STALE → CLEAN for one list: its stored version is read, its bytes only when newer.
  // Resolves to whether the list is stored.
  function refresh(key) {
    if (database === null) return Promise.resolve(false);
    return new Promise((resolve, reject) => {
      const tx = database.transaction(['lists', 'versions'], 'readonly');
      let stored = false;
      tx.objectStore('versions').get(key).onsuccess = (event) => {
        const version = event.target.result;
        if (version === undefined) return;
        stored = true;
        if (version <= (versions.get(key) ?? 0)) return;
        tx.objectStore('lists').get(key).onsuccess = (e) => {
          // A command of this tab may have run on the list meanwhile: STORING settles it.
          if (dirty(key) || version <= (versions.get(key) ?? 0)) return;
          put(key, new Uint8Array(e.target.result));
          versions.set(key, version);
        };
      };
      tx.oncomplete = () => resolve(stored);
      tx.onerror = tx.onabort = () => reject(tx.error);
    });
  }

  // The commands of `entries` on the lists `stale` again, in order (their memory now
  // holds the stored bytes); each keeps its new answer.
  function runAgain(entries, stale) {
    for (const entry of entries) {
      if (!entry.keys.some((key) => stale.includes(key))) continue;
      call(core._ft_set_date, [dateText(new Date())]);
      entry.value = entry.job();
    }
    core._ft_take_saved();
  }

  // STORING: one read-write transaction for the lists of `batch`. Resolves to what it
  // wrote, [key, bytes, version] each. The bytes in memory hold every command run so
  // far, those still in `pending` included: when the transaction writes, they join
  // `batch` (the array store() settles), so no command is stored before it is
  // counted as stored, and none is run again over a version that already holds it.
  function commit(batch) {
    const keysOf = (entries) => [...new Set(entries.flatMap((entry) => entry.keys))];
    return new Promise((resolve, reject) => {
      const tx = database.transaction(['lists', 'versions'], 'readwrite');
      const lists = tx.objectStore('lists');
      const numbers = tx.objectStore('versions');
      const stored = new Map(); // key → the version this transaction found stored
      const written = [];
      tx.oncomplete = () => {
        for (const [key, , version] of written) versions.set(key, version);
        resolve(written);
      };
      tx.onerror = tx.onabort = () => reject(tx.error || new DOMException('the transaction was aborted', 'AbortError'));
      const write = () => {
        batch.push(...pending.splice(0));
        for (const key of keysOf(batch)) {
          const bytes = cached(key);
          const version = stored.get(key) + 1;
          lists.put(bytes, key);
          numbers.put(version, key);
          written.push([key, bytes, version]);
        }
        // Aborted already (a full disk refuses a put): onabort says why.
        if (tx.commit && !tx.error) tx.commit();
      };
      // Commands may run while the transaction waits for the database: each round
      // reads the versions of lists not looked at yet, and brings stale ones up to date
      // (their commands run again on the stored bytes), until nothing is left to read.
      const catchUp = () => {
        const unread = keysOf([...batch, ...pending]).filter((key) => !stored.has(key));
        if (unread.length) return readVersions(unread);
        const stale = [...stored.keys()].filter((key) => stored.get(key) !== (versions.get(key) ?? 0));
        if (stale.length === 0) return write();
        let left = stale.length;
        for (const key of stale) {
          lists.get(key).onsuccess = (event) => {
            if (event.target.result !== undefined) put(key, new Uint8Array(event.target.result));
            versions.set(key, stored.get(key));
            if (--left > 0) return;
            runAgain([...batch, ...pending], stale);
            catchUp();
          };
        }
      };
      const readVersions = (keys) => {
        let asked = keys.length;
        for (const key of keys) {
          numbers.get(key).onsuccess = (event) => {
            stored.set(key, event.target.result ?? 0);
            if (--asked === 0) catchUp();
          };
        }
      };
      readVersions(keysOf(batch));
    });
  }

  // A failed store as the program tells a failed write, by the browser's reason.
  function storeProblem(error) {
    const name = (error && error.name) || 'Error';
    const code = name === 'QuotaExceededError' ? 112 : name === 'SecurityError' ? 5 : 1117;
    const plain = {
      QuotaExceededError: "the browser's storage for this site is full",
      SecurityError: 'this browser does not let the page keep data here',
    }[name] || 'the browser could not store them';
    call(core._ft_store_failed, [], code, 0);
    return { code, message: resultText(), why: plain + ' (' + name + ': ' + ((error && error.message) || error) + ')' };
  }

  function queueStore() {
    if (storeQueued) return;
    storeQueued = true;
    // All that the movie's script did in one go, in one transaction.
    queueMicrotask(() => {
      storeQueued = false;
      store();
    });
  }
  function store() {
    if (storing) {
      storeAgain = true;
      return;
    }
    if (pending.length === 0 || database === null) return;
    const batch = pending;
    pending = [];
    inFlight = batch;
    storing = commit(batch)
      .then(
        (written) => {
          for (const entry of batch) entry.settle(null);
          showProblem('store', null);
          channel?.postMessage({ type: 'saved', entries: written });
          refreshNames();
        },
        (error) => {
          const problem = storeProblem(error);
          console.error('flashtool: the lists were not stored: ' + problem.why);
          pending = batch.concat(pending);
          for (const entry of batch) entry.settle(problem);
          showProblem('store', 'Scores are not being saved: ' + problem.why + '. They are kept while this page stays open and saved as soon as the browser allows it.');
          if (retryTimer === null) {
            retryTimer = setTimeout(() => {
              retryTimer = null;
              store();
            }, kRetryMs);
          }
        },
      )
      .finally(() => {
        inFlight = [];
        storing = null;
        if (storeAgain) {
          storeAgain = false;
          store();
        }
      });
  }
  // Resolves once no store is waiting or running (a failed one stays UNSAVED).
  async function stored() {
    for (;;) {
      if (storing) await storing;
      else if (storeQueued) await null;
      else return;
    }
  }

  function onMessage({ data }) {
    if (data.type !== 'saved') return;
    for (const [key, bytes, version] of data.entries) {
      if (typeof version !== 'number' || dirty(key) || version <= (versions.get(key) ?? 0)) continue;
      put(key, bytes);
      versions.set(key, version);
    }
    refreshNames();
  }

  // ---- Running commands.

  function known(key) {
    return key === null || checked.has(key) || cached(key) !== null;
  }
  // A list not stored yet starts from the copy on the server, if there is one.
  async function lookOnServer(name) {
    const key = keyOf(name);
    if (known(key)) return;
    try {
      // Stored by another tab since this one started.
      if (await refresh(key)) return;
      const url = new URL(name.split('/').map(encodeURIComponent).join('/'), folderUrl);
      const response = await nativeFetch(url, { cache: 'no-store' });
      if (response.ok) {
        const bytes = new Uint8Array(await response.arrayBuffer());
        if (cached(key) === null) put(key, bytes);
      }
      checked.add(key);
    } catch (e) {
      console.warn('flashtool: no copy of ' + name + ' from the server: ' + e);
    }
  }
  // Runs `job` (the module's work) now. Returns {value, stored}: `stored` resolves to
  // null once the lists it changed are stored, or to why they are not. `value` is
  // the job's answer, renewed if it has to run again on a newer list.
  function runNow(job, alsoStores = []) {
    const started = performance.now();
    call(core._ft_set_date, [dateText(new Date())]);
    const entry = { job, value: job(), keys: [...alsoStores] };
    if (core._ft_take_saved()) entry.keys.push(...resultText().split('\0'));
    for (const key of entry.keys) checked.add(key);
    lastRunMs = performance.now() - started;
    if (entry.keys.length === 0) entry.stored = Promise.resolve(null);
    else if (database === null) entry.stored = Promise.resolve(unavailable);
    else {
      entry.stored = new Promise((settle) => (entry.settle = settle));
      pending.push(entry);
      queueStore();
    }
    return entry;
  }
  // Runs `job` on the list `name` (null: none): at once when the list is at hand and
  // nothing waits before it, otherwise after what waits, once the list is looked for
  // on the server (not for a command that sets the whole list: `replaces`). Returns
  // runNow's entry, or a promise of it.
  function schedule(name, job, replaces = false, alsoStores = []) {
    const key = name === null ? null : keyOf(name);
    if (busy === 0 && (replaces || known(key))) return runNow(job, alsoStores);
    busy++;
    const later = chain.then(async () => {
      await started;
      if (name !== null && !replaces) await lookOnServer(name);
      return runNow(job, alsoStores);
    });
    later.finally(() => busy--).catch(() => {});
    chain = later.catch(() => {});
    return later;
  }
  // Resolves once every command asked for so far has run and is stored (or UNSAVED).
  const settled = () => chain.then(stored);

  // ---- The movie: exec strings, its POSTs to flashtool and its loads of lists.

  function say(args, line) {
    const text = 'flashtool exec ' + JSON.stringify(args) + ': ' + line;
    if (line.startsWith('done:')) console.info(text);
    else console.warn(text);
  }
  function exec(args) {
    if (!call(core._ft_exec, [String(args)])) {
      say(args, resultText());
      return;
    }
    const name = resultText() || null;
    const scheduled = schedule(
      name,
      () => {
        call(core._ft_exec_run, [String(args)]);
        return resultText();
      },
      core._ft_replaces() === 1,
    );
    const told = (entry) => {
      say(args, entry.value);
      entry.stored.then((problem) => problem && say(args, 'not stored: error ' + problem.code + ': ' + problem.message));
    };
    if (scheduled instanceof Promise) scheduled.then(told, (e) => say(args, 'failed: ' + e));
    else told(scheduled);
  }

  const textResponse = (body, status) =>
    new Response(body, { status, headers: { 'Content-Type': 'text/plain; charset=iso-8859-1' } });

  async function answerPost(request) {
    const form = new Uint8Array(await request.arrayBuffer());
    await started;
    const name = call(core._ft_form_key, [form]) ? resultText() : null;
    const entry = await schedule(
      name,
      () => {
        const code = call(core._ft_form, [form]);
        return { status: code, body: resultBytes() };
      },
      core._ft_replaces() === 1,
    );
    const problem = await entry.stored;
    let { status, body } = entry.value;
    if (problem) {
      call(core._ft_store_failed, [], problem.code, 1);
      [status, body] = [200, resultBytes()];
    }
    const text = decoder.decode(body);
    if (status !== 200 || text.startsWith('&ok=0&')) {
      const message = new URLSearchParams(text).get('message');
      console.warn('flashtool: ' + (message !== null ? message : text.trim()));
    }
    return textResponse(body, status);
  }

  async function answerGet(name, request) {
    const key = keyOf(name);
    await started;
    await settled();
    await refresh(key).catch(() => false);
    const bytes = cached(key);
    if (bytes !== null) return textResponse(bytes, 200);
    return nativeFetch(request); // not stored yet: the server's copy
  }

  window.fetch = function (input, init) {
    let request;
    try {
      request = new Request(input, init);
    } catch (e) {
      return nativeFetch(input, init);
    }
    const url = new URL(request.url);
    if (url.origin !== location.origin) return nativeFetch(request);
    if (movieUrl !== null && url.href === movieUrl.href) return nativeFetch(request).then(movieArrived);
    const inFolder = url.pathname.startsWith(folder);
    const rest = inFolder ? url.pathname.slice(folder.length) : null;
    // Beside the page, or where flashtool-host takes commands (movies made for it).
    if (request.method === 'POST' && (rest === 'flashtool' || url.pathname === '/flashtool')) {
      return answerPost(request);
    }
    if (request.method === 'GET' && rest !== null && /\.txt$/i.test(rest)) {
      let name = null;
      try {
        name = decodeURIComponent(rest);
      } catch (e) {
        name = null;
      }
      if (name !== null) {
        return started.then(() => {
          const list = listName(name);
          return list !== null ? answerGet(list, request) : nativeFetch(request);
        });
      }
    }
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      console.warn('flashtool: ' + request.method + ' ' + url.pathname + ' not sent: nothing goes to the server');
      return Promise.resolve(textResponse('not sent\n', 405));
    }
    return nativeFetch(request);
  };

  // ---- The API for game pages and tests.

  function asBytes(bytes) {
    if (bytes instanceof Uint8Array) return bytes.slice();
    if (bytes instanceof ArrayBuffer || ArrayBuffer.isView(bytes)) {
      return new Uint8Array(bytes instanceof ArrayBuffer ? bytes.slice(0) : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    }
    throw new TypeError('flashtool.importList: the list must be a Uint8Array or an ArrayBuffer');
  }

  window.flashtool = {
    /** Runs one command like the program's command line (args without the program). */
    async run(args) {
      if (!Array.isArray(args)) throw new TypeError('flashtool.run: args must be an array of strings');
      await started;
      // A command line ends an argument at a NUL.
      const joined = args.map((a) => String(a).split('\0')[0]).join('\0');
      const kind = call(core._ft_args_key, [joined]);
      const name = kind === 2 && resultText() !== '' ? resultText() : null;
      const entry = await schedule(
        name,
        () => {
          const code = call(core._ft_args, [joined]);
          return code < 0 ? { ok: true, error: 0, message: '' } : { ok: false, error: code, message: resultText() };
        },
        core._ft_replaces() === 1,
      );
      const problem = await entry.stored;
      const outcome = problem ? { ok: false, error: problem.code, message: problem.message } : entry.value;
      if (!outcome.ok) console.error('flashtool: ' + outcome.message);
      return outcome;
    },
    /** The stored bytes of the list `name`, or null. */
    async exportList(name) {
      await started;
      const list = listName(String(name));
      if (list === null) return null;
      const key = keyOf(list);
      await settled();
      // Lists not stored (yet) are the player's only copy: export gives them too.
      if (database === null || dirty(key)) return cached(key);
      return storedList(key);
    },
    /** Stores `bytes` as the list `name`, replacing what was stored. */
    async importList(name, bytes) {
      await started;
      const list = listName(String(name));
      if (list === null) throw new TypeError('flashtool.importList: not a .txt list in this folder: ' + name);
      const content = asBytes(bytes);
      const key = keyOf(list);
      const entry = await schedule(list, () => put(key, content), true, [key]);
      const problem = await entry.stored;
      if (problem) throw new Error('flashtool.importList: ' + list + ' is not stored: error ' + problem.code + ': ' + problem.message);
    },
    /** How long the last command took in the page (its list's write not included), in milliseconds. */
    get lastRunMs() {
      return lastRunMs;
    },
  };

  // ---- The page: the movie, and export and import for people.

  // What the player must know, one line per concern, above the game.
  const problems = new Map();
  function showProblem(concern, text) {
    if (text === null) problems.delete(concern);
    else problems.set(concern, text);
    const notice = document.getElementById('flashtool-notice');
    if (!notice) return;
    notice.replaceChildren(...[...problems.values()].map((line) => Object.assign(document.createElement('p'), { textContent: line })));
    notice.hidden = problems.size === 0;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => showProblem('', null));

  // The movie's address (?movie=), once it is played.
  let movieUrl = null;
  const movieRunning = () => document.getElementById('flashtool-stage')?.classList.add('flashtool-running');
  function movieArrived(response) {
    if (!response.ok) {
      const name = movieUrl.pathname.slice(folder.length);
      showProblem('movie', 'The game ' + name + ' is not on this server (' + response.status + ' ' + response.statusText + ').');
      movieRunning();
    }
    return response;
  }
  // A list's name as a download's file name, which cannot hold "/": "%" and "/" as
  // "%25" and "%2F", the rest as it is; fromFileName reads it back.
  const toFileName = (key) => key.replace(/%/g, '%25').replace(/\//g, '%2F');
  const fromFileName = (file) => file.replace(/%2F/gi, '/').replace(/%25/g, '%');

  let namesShown = null;
  function refreshNames() {
    if (namesShown === null) namesShown = new Promise((done) => setTimeout(done, 200)).then(showNames);
  }
  async function showNames() {
    namesShown = null;
    const select = document.getElementById('flashtool-lists');
    if (!select || !core) return;
    let keys = [...checked].filter((key) => cached(key) !== null).sort();
    if (database) {
      const tx = database.transaction('lists', 'readonly');
      const request = tx.objectStore('lists').getAllKeys();
      await transactionDone(tx);
      keys = request.result;
    }
    const chosen = select.value;
    select.replaceChildren(...keys.map((key) => new Option(key, key)));
    if (keys.includes(chosen)) select.value = chosen;
    document.getElementById('flashtool-export').disabled = keys.length === 0;
  }

  function showPage() {
    const status = document.getElementById('flashtool-status');
    const tell = (text) => {
      if (status) status.textContent = text;
    };
    document.getElementById('flashtool-export')?.addEventListener('click', async () => {
      const key = document.getElementById('flashtool-lists').value;
      const bytes = key ? await window.flashtool.exportList(key) : null;
      if (bytes === null) return;
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([bytes], { type: 'text/plain' }));
      link.download = toFileName(key);
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
      tell('Exported ' + key + '.');
    });
    const file = document.getElementById('flashtool-import-file');
    document.getElementById('flashtool-import')?.addEventListener('click', () => file.click());
    file?.addEventListener('change', async () => {
      // Into the list chosen in Lists, whatever the browser named its download; with
      // none stored yet, into the list the file is named after.
      const into = document.getElementById('flashtool-lists')?.value || null;
      for (const chosen of file.files) {
        try {
          const list = into || fromFileName(chosen.name);
          await window.flashtool.importList(list, await chosen.arrayBuffer());
          tell('Imported ' + chosen.name + ' as ' + list + '.');
          refreshNames();
        } catch (e) {
          console.error('flashtool: ' + e.message);
          tell(e.message);
        }
      }
      file.value = '';
    });
    refreshNames();

    const movie = new URLSearchParams(location.search).get('movie');
    if (!movie) return;
    // Only a movie in this folder: it may call the page's scripts.
    const url = new URL(movie, folderUrl);
    if (url.origin !== location.origin || !url.pathname.startsWith(folder) || /^[a-z][a-z0-9+.-]*:/i.test(movie)) {
      console.error('flashtool: ' + movie + ' is not a movie in this folder');
      tell('Not a movie in this folder: ' + movie);
      showProblem('movie', 'Not a movie in this folder: ' + movie);
      movieRunning();
      return;
    }
    movieUrl = url;
    document.title = url.pathname.slice(folder.length) + ' - flashtool';
    const player = window.RufflePlayer.newest().createPlayer();
    player.id = 'flashtool-player';
    player.ruffle().addFSCommandHandler((command, args) => {
      if (command !== 'exec') {
        console.debug('fscommand', command, args);
        return false;
      }
      exec(args);
      return true;
    });
    // Ruffle's own loading screen is off: the page's line shows until the movie runs.
    player.addEventListener('loadedmetadata', movieRunning);
    player.addEventListener('loadeddata', movieRunning);
    document.getElementById('flashtool-stage').appendChild(player);
    player.ruffle().load({ url: url.href, allowScriptAccess: true });
  }

  const started = (async () => {
    core = await flashtoolCore({ locateFile: (file) => new URL(file, scriptUrl).href });
    call(core._ft_set_work_dir, [folderUrl.href]);
    // A game that renamed the program (flashtool-host's --exec-name).
    const execName = new URLSearchParams(location.search).get('exec-name');
    if (execName) call(core._ft_set_exec_name, [execName]);
    try {
      database = await openDatabase();
      if (typeof BroadcastChannel === 'function') {
        channel = new BroadcastChannel(channelName);
        channel.onmessage = onMessage;
      }
      await reload();
      // A newer page of this game in another tab upgrades the database.
      database.onversionchange = () => {
        database.close();
        lostStorage(new DOMException('a newer page of this game was opened in another tab: reload this page', 'InvalidStateError'));
      };
    } catch (e) {
      lostStorage(e);
    }
    // Best effort: a browser may still clear the lists (export is the backup).
    if (database && navigator.storage && navigator.storage.persist) navigator.storage.persist().catch(() => {});
  })();
  // Without storage (site data blocked, a sandboxed or third-party frame) the game
  // plays with its lists in memory, and the player is told.
  function lostStorage(error) {
    database = null;
    channel?.close();
    channel = null;
    unavailable = storeProblem(error);
    console.error('flashtool: scores will not be kept: ' + unavailable.why);
    for (const entry of pending.splice(0)) entry.settle(unavailable);
    showProblem('store', 'Scores will not be kept after this page is closed: ' + unavailable.why + '.');
  }
  started.catch((e) => {
    console.error('flashtool: the page could not start: ' + e);
    showProblem('start', 'The page could not start: ' + e);
  });
  if (location.protocol === 'file:') {
    showProblem(
      'file',
      'This page must be served over http, not opened as a file. In this folder run: python3 -m http.server 8000 ' +
        'and open http://localhost:8000/flashtool.html?movie=NAME.swf',
    );
  }
  // The loading line (or the help without ?movie=) from the first paint on.
  if (new URLSearchParams(location.search).get('movie')) document.documentElement.classList.add('flashtool-movie');

  const ready = () => started.then(showPage, () => document.getElementById('flashtool-stage')?.classList.add('flashtool-running'));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
