// The console in front of the real tolvane on a busy store (see
// fixture/seed_busy.cpp), with a browser: what the busy-* tests start with.
import { after, before } from 'node:test';

import { launch } from './browser.mjs';
import { logIn, startQuessel } from './programs.mjs';
import { startSeededTolvane } from './tolvane.mjs';

export const TOKEN = 'browser-admin-token';
export const WIDE = [1440, 900];
export const NARROW = [420, 800];
// The ingress error class with the most validators behind it.
export const BANNER_CLASS = 'TCP-443: баннер «Not allowed»';

// Every page of the console, with the busy store's addresses and runs.
export const PAGES = [
  '/overview', '/ips', '/ips?state=queued', '/registry', '/registry?direction=egress&protocol=https', '/registry/198.51.100.6',
  '/ips/198.51.100.6', '/analytics?run=2', '/analytics?run=1&direction=ingress', '/analytics/compare', '/diagnostics',
  '/validators', '/sites', '/targets', '/check-types', '/settings',
];

export async function startBusyConsole() {
  const tolvane = await startSeededTolvane(TOKEN, 'browser_seed_busy');
  // The busy store's lists take tolvane a while on a loaded machine.
  const quessel = await startQuessel({ tolvaneURL: tolvane.url, token: TOKEN, poll: 30, timeout: 20 });
  const browser = await launch();
  return {
    tolvane,
    quessel,
    browser,
    // Resizes `page`, loads `path` (which must show no banner) and waits for
    // the views its scripts draw.
    async visit(page, path, [width, height] = WIDE) {
      await page.setViewportSize({ width, height });
      await page.goto(quessel.base + path);
      const banner = await page.textContent('#error-banner');
      if (banner) throw new Error(`${path} shows the banner: ${banner}`);
      if (path.startsWith('/analytics?')) await page.waitForSelector('#an-kpis .an-tile');
      if (path.startsWith('/analytics/compare')) await page.waitForSelector('#cmp-ind tbody tr');
    },
    async stop() {
      await browser.close();
      await quessel.stop();
      await tolvane.stop();
    },
  };
}

// For a test file: starts the busy console before its tests with one logged-in
// page (motion off), handed to `ready`, and stops it after them. Returns
// `visit(path, size)` on that page.
export function busyPage(ready) {
  let env, page;
  before(async () => {
    env = await startBusyConsole();
    page = await env.browser.context.newPage();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await logIn(page, env.quessel.base);
    ready(page);
  });
  after(async () => {
    await env?.stop();
  });
  return { visit: (path, size) => env.visit(page, path, size) };
}
