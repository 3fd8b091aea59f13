// Measures how long each console page takes from navigation to its load event
// in Chromium, against the real tolvane on the busy store (fixture/seed_busy.cpp):
// the median of several visits per page, after one visit that warms the
// browser's cache as an operator's earlier pages would. Not a test: it prints
// a Markdown table for the README.
//
//   node measure-page-load.mjs [runs]           (default 7 runs a page)
//   node measure-page-load.mjs --delay=MS [runs] (the overview only, with
//        every answer of tolvane held back MS milliseconds by a relay)
//
// The programs come from HALVORN_BIN_QUESSEL, HALVORN_BIN_TOLVANE and
// HALVORN_BIN_BROWSER_SEED_BUSY, else from ../../build/test.
import { fileURLToPath } from 'node:url';

import { launch } from './lib/browser.mjs';
import { PAGES, TOKEN, startBusyConsole } from './lib/busy_console.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';
import { startRelay } from './lib/relay.mjs';

const build = fileURLToPath(new URL('../../build/test/', import.meta.url));
const defaults = {
  QUESSEL: `${build}cmd/quessel/quessel`,
  TOLVANE: `${build}cmd/tolvane/tolvane`,
  BROWSER_SEED_BUSY: `${build}tests/browser/browser_seed_busy`,
};
for (const [name, path] of Object.entries(defaults)) process.env[`HALVORN_BIN_${name}`] ??= path;

const args = process.argv.slice(2);
const delayArg = args.find((a) => a.startsWith('--delay='));
const delay = delayArg ? Number(delayArg.slice('--delay='.length)) : 0;
const runs = Number(args.find((a) => !a.startsWith('--')) ?? 7);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const env = await startBusyConsole();
// With a delay: a second console in front of a relay that holds back tolvane.
let relay, slow, slowBrowser;
if (delay > 0) {
  relay = await startRelay(env.tolvane.url);
  relay.slow(delay);
  slow = await startQuessel({ tolvaneURL: relay.url, token: TOKEN, poll: 600, timeout: 60 });
  slowBrowser = await launch();
}
try {
  const page = await (slowBrowser ?? env.browser).context.newPage();
  const base = slow ? slow.base : env.quessel.base;
  page.setDefaultNavigationTimeout(300_000);
  page.setDefaultTimeout(300_000);
  await page.setViewportSize({ width: 1440, height: 900 });
  await logIn(page, base);
  const rows = [];
  for (const path of slow ? ['/overview'] : PAGES) {
    const times = [];
    for (let i = 0; i <= runs; i++) {
      await page.goto(base + path, { waitUntil: 'load' });
      const ms = await page.evaluate(() => {
        const [nav] = performance.getEntriesByType('navigation');
        return nav.loadEventEnd - nav.startTime;
      });
      if (i > 0) times.push(ms);  // the first visit only warms the cache
    }
    rows.push([path, median(times), Math.min(...times), Math.max(...times)]);
  }
  console.log(`| page | median (ms) | min–max (ms) |\n|---|---:|---:|`);
  for (const [path, m, lo, hi] of rows) console.log(`| \`${path}\` | ${m.toFixed(0)} | ${lo.toFixed(0)}–${hi.toFixed(0)} |`);
} finally {
  await slowBrowser?.close();
  await slow?.stop();
  await relay?.stop();
  await env.stop();
}
