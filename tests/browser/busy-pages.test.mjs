// Every page of the console in Chromium against the real tolvane on a busy
// store (fixture/seed_busy.cpp), at 1440×900 and 420×800: every text, the
// stacked tables' captions included, reads at 4.5:1 in both themes (and in the
// system's dark scheme), dialogs included; and no page leaves a script error
// or a failed request, scrolls sideways or draws an element marked hidden.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { hiddenWithBox, horizontalOverflow, setTheme, textContrast } from './lib/look.mjs';
import { logIn } from './lib/programs.mjs';
import { BANNER_CLASS, NARROW, startBusyConsole, WIDE } from './lib/busy_console.mjs';

let env, page;

before(async () => {
  env = await startBusyConsole();
  page = await env.browser.context.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await logIn(page, env.quessel.base);
});

after(async () => {
  await env?.stop();
});

const visit = (path, size) => env.visit(page, path, size);

const PAGES = [
  '/overview', '/ips', '/ips?state=queued', '/registry', '/registry?direction=egress&protocol=https', '/registry/198.51.100.6',
  '/ips/198.51.100.6', '/analytics?run=2', '/analytics?run=1&direction=ingress', '/analytics/compare', '/diagnostics',
  '/validators', '/sites', '/targets', '/check-types', '/settings',
];

test('every text reads at 4.5:1 in both themes, wide and narrow, dialogs included', async () => {
  const themes = ['light', 'dark'];
  const check = async (where) => {
    for (const theme of themes) {
      await setTheme(page, theme);
      const got = await textContrast(page);
      assert.ok(got.checked > 5, `${where}: only ${got.checked} texts found`);
      assert.deepEqual(got.bad, [], `${where} in the ${theme} theme`);
    }
    await setTheme(page, 'light');
  };
  for (const size of [WIDE, NARROW]) {
    for (const path of PAGES) {
      await visit(path, size);
      await check(`${path} at ${size[0]} px`);
    }
    await visit('/analytics?run=2', size);
    await page.click(`#an-errs [data-cls="${BANNER_CLASS}"]`);
    await page.waitForSelector('#an-dlg-subs [data-sub]');
    await page.click('#an-dlg-subs [data-sub]');
    await check(`the error-class dialog at ${size[0]} px`);
  }
  // The system's dark scheme without a chosen theme draws the same palette.
  await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
  try {
    for (const path of ['/ips', '/analytics?run=2']) {
      await visit(path);
      await page.evaluate(() => { delete document.documentElement.dataset.theme; });
      const got = await textContrast(page);
      assert.deepEqual(got.bad, [], `${path} in the system's dark scheme`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce' });
  }
});

test('no page errs, fails a request, scrolls sideways or draws a hidden element, wide and narrow', async () => {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()} (${page.url()})`); });
  page.on('pageerror', (e) => problems.push(`script: ${e.message} (${page.url()})`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  try {
    for (const size of [WIDE, NARROW]) {
      for (const path of PAGES) {
        await visit(path, size);
        await page.waitForLoadState('networkidle');
        assert.deepEqual(await horizontalOverflow(page), [], `${path} at ${size[0]} px`);
        assert.deepEqual(await hiddenWithBox(page), [], `${path} at ${size[0]} px`);
      }
    }
    assert.deepEqual(problems, []);
  } finally {
    page.removeAllListeners('console');
    page.removeAllListeners('pageerror');
    page.removeAllListeners('response');
  }
});
