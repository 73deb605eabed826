// How the flash and web tiers start Chromium.

// Playwright adds --headless and a fresh --user-data-dir of its own. Without a GPU,
// Chromium draws WebGL in software at the cost of a whole core, which slows every key
// press sent to a player by an order of magnitude: with the 3D APIs off, Ruffle falls back to its canvas
// renderer, which the tiers' own pages ask for anyway.
export const kChromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-3d-apis',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
