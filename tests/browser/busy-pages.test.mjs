// Every page of the console in Chromium against the real tolvane on a busy
// store (fixture/seed_busy.cpp), at 1440×900, 1024×768 (the sidebar still
// open beside a narrower column), 420×800 and 390×844: no page leaves a
// script error or a failed request, scrolls sideways, draws a control past
// its panel or draws an element marked hidden. Their contrast:
// busy-contrast.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { NARROW, PAGES, busyPage, WIDE } from './lib/busy_console.mjs';
import { escapesPanels, hiddenWithBox, horizontalOverflow } from './lib/look.mjs';

let page;
const { visit } = busyPage((p) => { page = p; });

test('no page errs, fails a request, scrolls sideways, leaves its panels or draws a hidden element, wide to narrow', async () => {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()} (${page.url()})`); });
  page.on('pageerror', (e) => problems.push(`script: ${e.message} (${page.url()})`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  try {
    for (const size of [WIDE, [1024, 768], NARROW, [390, 844]]) {
      for (const path of PAGES) {
        await visit(path, size);
        assert.deepEqual(await horizontalOverflow(page), [], `${path} at ${size[0]} px`);
        assert.deepEqual(await escapesPanels(page), [], `${path} at ${size[0]} px`);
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
