// Every page of the console in Chromium against the real tolvane on a busy
// store (fixture/seed_busy.cpp), at 1440×900 and 420×800: every text, the
// stacked tables' captions included, reads at 4.5:1 in both themes (and in the
// system's dark scheme), dialogs included.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { BANNER_CLASS, NARROW, PAGES, busyPage, WIDE } from './lib/busy_console.mjs';
import { setTheme, textContrast } from './lib/look.mjs';

let page;
const { visit } = busyPage((p) => { page = p; });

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
