// The tier's loopback web server: Ruffle cannot fetch its WASM from file://, and a movie
// loads its files from where it was served, as it would from a web host.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.wasm': 'application/wasm',
  '.swf': 'application/x-shockwave-flash',
  '.map': 'application/json',
};

/**
 * Serves files from folders by URL prefix ({'/ruffle/': dir, '/': dir}) on 127.0.0.1 at
 * a free port. Other files go out as bytes (application/octet-stream), exactly as stored.
 * Resolves to {origin, requests, close()}; requests lists every path asked for.
 */
export function startServer(mounts) {
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    requests.push(path);
    const prefix = prefixes.find((p) => path.startsWith(p));
    const rel = prefix === undefined ? null : normalize(path.slice(prefix.length) || 'index.html');
    if (rel === null || rel.startsWith('..') || rel.includes(`${sep}..`)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(mounts[prefix], rel));
      res.writeHead(200, {
        'Content-Type': kTypes[extname(rel)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        requests,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}
