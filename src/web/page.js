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
//   games). Of the tabs showing one folder, one at a time owns the lists (a Web Lock)
//   and runs the commands on its copy in memory; another tab asks for the lock
//   (BroadcastChannel) and reloads the lists when it gets it, so no entry is lost.
//
// window.flashtool: run(args), exportList(name), importList(name, bytes).
(function () {
  'use strict';

  const script = document.currentScript;
  const scriptUrl = script && script.src ? script.src : new URL('flashtool-web.js', location.href).href;
  const folderUrl = new URL('.', location.href);
  const folder = folderUrl.pathname;
  const lockName = 'flashtool ' + folder;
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
  let database = null;
  let owner = false; // this tab holds the lock: its copy of the lists is the stored one
  let releaseLock = null;
  let handoverWanted = false;
  let busy = 0; // commands waiting or running
  let chain = Promise.resolve(); // the commands that wait for the lists, in order
  let writes = Promise.resolve(); // the last write to IndexedDB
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

  // ---- IndexedDB: one database per folder, one record per list (its bytes).

  function openDatabase() {
    return new Promise((resolve, reject) => {
      const open = indexedDB.open('flashtool ' + folder, 1);
      open.onupgradeneeded = () => open.result.createObjectStore('lists');
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
  }
  function transactionDone(tx) {
    return new Promise((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = tx.onabort = () => reject(tx.error || new Error('IndexedDB transaction aborted'));
    });
  }
  // Lists are written once the movie's script has gone on (a microtask later), all
  // that a frame saved in one transaction; this tab lets go of the lock only after
  // they are stored, and the tab that takes it next reads after them.
  let toStore = null;
  let storing = null;
  function storeLists(entries) {
    if (toStore === null) {
      toStore = new Map();
      storing = new Promise((resolve) => {
        queueMicrotask(() => {
          const batch = [...toStore];
          toStore = null;
          resolve(writeLists(batch));
        });
      });
      const done = storing;
      writes = writes.then(() => done).catch((e) => console.error('flashtool: the lists were not stored: ' + e));
    }
    for (const [key, bytes] of entries) toStore.set(key, bytes);
    return storing;
  }
  function writeLists(entries) {
    const tx = database.transaction('lists', 'readwrite');
    for (const [key, bytes] of entries) tx.objectStore('lists').put(bytes, key);
    if (tx.commit) tx.commit();
    channel?.postMessage({ type: 'saved', entries });
    refreshNames();
    return transactionDone(tx);
  }
  async function storedLists() {
    const tx = database.transaction('lists', 'readonly');
    const keys = tx.objectStore('lists').getAllKeys();
    const values = tx.objectStore('lists').getAll();
    await transactionDone(tx);
    return keys.result.map((key, i) => [key, new Uint8Array(values.result[i])]);
  }
  async function storedList(key) {
    const tx = database.transaction('lists', 'readonly');
    const request = tx.objectStore('lists').get(key);
    await transactionDone(tx);
    return request.result === undefined ? null : new Uint8Array(request.result);
  }

  // ---- Who owns the lists.

  function takeLock(ifAvailable) {
    return new Promise((resolve, reject) => {
      navigator.locks
        .request(lockName, { ifAvailable }, (lock) => {
          if (!lock) {
            resolve(false);
            return null;
          }
          return new Promise((release) => {
            releaseLock = release;
            resolve(true);
          });
        })
        .catch(reject);
    });
  }
  async function reload() {
    for (const [key, bytes] of await storedLists()) put(key, bytes);
  }
  // Makes this tab the owner: the lists as the last owner stored them.
  async function own() {
    if (owner) return;
    if (!navigator.locks) {
      // No Web Locks (a page not served over HTTPS or from this machine).
      await reload();
      owner = true;
      return;
    }
    if (!(await takeLock(true))) {
      // The owner lets go when it is idle; it may be busy, or may have become owner
      // after the first request, so the request is repeated until the lock comes.
      const ask = () => channel.postMessage({ type: 'handover' });
      ask();
      const timer = setInterval(ask, 50);
      try {
        await takeLock(false);
      } finally {
        clearInterval(timer);
      }
    }
    await reload();
    owner = true;
  }
  function handOver() {
    handoverWanted = false;
    owner = false;
    const release = releaseLock;
    releaseLock = null;
    // Released once this tab's writes are stored.
    if (release) writes.then(release, release);
  }
  function onMessage({ data }) {
    if (data.type === 'handover' && owner && releaseLock) {
      if (busy) handoverWanted = true;
      else handOver();
    } else if (data.type === 'saved') {
      for (const [key, bytes] of data.entries) put(key, bytes);
      refreshNames();
    }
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
  // Runs `job` (the module's work) now; what it saved is stored right after.
  function runNow(job) {
    const started = performance.now();
    call(core._ft_set_date, [dateText(new Date())]);
    const result = job();
    const count = core._ft_take_saved();
    if (count) {
      const keys = resultText().split('\0');
      storeLists(keys.map((key) => [key, cached(key)]));
      for (const key of keys) checked.add(key);
    }
    lastRunMs = performance.now() - started;
    return result;
  }
  // Runs `job` on the list `name` (null: none): at once when this tab owns the lists
  // and nothing waits before it, otherwise after what waits, once it owns them.
  // Returns {now: result} or {later: promise of the result}.
  function schedule(name, job) {
    const key = name === null ? null : keyOf(name);
    if (owner && busy === 0 && known(key)) return { now: runNow(job) };
    busy++;
    const later = chain.then(async () => {
      await started;
      for (;;) {
        await own();
        if (name !== null) await lookOnServer(name);
        if (owner) return runNow(job);
      }
    });
    later.finally(() => {
      busy--;
      if (busy === 0 && handoverWanted) handOver();
    }).catch(() => {});
    chain = later.catch(() => {});
    return { later };
  }
  const result = (scheduled) => ('now' in scheduled ? Promise.resolve(scheduled.now) : scheduled.later);
  // Resolves once every command asked for so far has run.
  const settled = () => chain;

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
    const scheduled = schedule(name, () => {
      call(core._ft_exec_run, [String(args)]);
      return resultText();
    });
    if ('now' in scheduled) say(args, scheduled.now);
    else scheduled.later.then((line) => say(args, line), (e) => say(args, 'failed: ' + e));
  }

  const textResponse = (body, status) =>
    new Response(body, { status, headers: { 'Content-Type': 'text/plain; charset=iso-8859-1' } });

  async function answerPost(request) {
    const form = new Uint8Array(await request.arrayBuffer());
    await started;
    const name = call(core._ft_form_key, [form]) ? resultText() : null;
    const { status, body } = await result(
      schedule(name, () => {
        const code = call(core._ft_form, [form]);
        return { status: code, body: resultBytes() };
      }),
    );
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
    const bytes = owner ? cached(key) : (await storedList(key)) || cached(key);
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
      const outcome = await result(
        schedule(name, () => {
          const code = call(core._ft_args, [joined]);
          return code < 0 ? { ok: true, error: 0, message: '' } : { ok: false, error: code, message: resultText() };
        }),
      );
      await writes;
      if (!outcome.ok) console.error('flashtool: ' + outcome.message);
      return outcome;
    },
    /** The stored bytes of the list `name`, or null. */
    async exportList(name) {
      await started;
      const list = listName(String(name));
      if (list === null) return null;
      await settled();
      await writes;
      return storedList(keyOf(list));
    },
    /** Stores `bytes` as the list `name`, replacing what was stored. */
    async importList(name, bytes) {
      await started;
      const list = listName(String(name));
      if (list === null) throw new TypeError('flashtool.importList: not a .txt list in this folder: ' + name);
      const content = asBytes(bytes);
      const key = keyOf(list);
      await result(
        schedule(list, () => {
          put(key, content);
          storeLists([[key, content]]);
          checked.add(key);
        }),
      );
      await writes;
    },
    /** How long the last command took in the page (its list's write not included), in milliseconds. */
    get lastRunMs() {
      return lastRunMs;
    },
  };

  // ---- The page: the movie, and export and import for people.

  let namesShown = null;
  function refreshNames() {
    if (namesShown === null) namesShown = new Promise((done) => setTimeout(done, 200)).then(showNames);
  }
  async function showNames() {
    namesShown = null;
    const select = document.getElementById('flashtool-lists');
    if (!select || !database) return;
    const tx = database.transaction('lists', 'readonly');
    const request = tx.objectStore('lists').getAllKeys();
    await transactionDone(tx);
    const keys = request.result;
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
      link.download = key.split('/').pop();
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
      tell('Exported ' + key + '.');
    });
    const file = document.getElementById('flashtool-import-file');
    document.getElementById('flashtool-import')?.addEventListener('click', () => file.click());
    file?.addEventListener('change', async () => {
      for (const chosen of file.files) {
        try {
          await window.flashtool.importList(chosen.name, await chosen.arrayBuffer());
          tell('Imported ' + chosen.name + '.');
        } catch (e) {
          console.error('flashtool: ' + e.message);
          tell(e.message);
        }
      }
      file.value = '';
    });
    refreshNames();

    const movie = new URLSearchParams(location.search).get('movie');
    const intro = document.getElementById('flashtool-intro');
    if (!movie) {
      if (intro) intro.hidden = false;
      return;
    }
    // Only a movie in this folder: it may call the page's scripts.
    const url = new URL(movie, folderUrl);
    if (url.origin !== location.origin || !url.pathname.startsWith(folder) || /^[a-z][a-z0-9+.-]*:/i.test(movie)) {
      console.error('flashtool: ' + movie + ' is not a movie in this folder');
      tell('Not a movie in this folder: ' + movie);
      return;
    }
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
    document.getElementById('flashtool-stage').appendChild(player);
    player.ruffle().load({ url: url.href, allowScriptAccess: true });
  }

  const started = (async () => {
    core = await flashtoolCore({ locateFile: (file) => new URL(file, scriptUrl).href });
    call(core._ft_set_work_dir, [folderUrl.href]);
    // A game that renamed the program (flashtool-host's --exec-name).
    const execName = new URLSearchParams(location.search).get('exec-name');
    if (execName) call(core._ft_set_exec_name, [execName]);
    database = await openDatabase();
    if (typeof BroadcastChannel === 'function') {
      channel = new BroadcastChannel(lockName);
      channel.onmessage = onMessage;
    }
    await reload();
    owner = navigator.locks ? await takeLock(true) : true;
    // Best effort: a browser may still clear the lists (export is the backup).
    if (navigator.storage && navigator.storage.persist) navigator.storage.persist().catch(() => {});
  })();
  started.catch((e) => console.error('flashtool: the page could not start: ' + e));

  const ready = () => started.then(showPage, () => {});
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
