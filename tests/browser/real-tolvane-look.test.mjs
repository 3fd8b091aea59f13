// How the console looks in Chromium against the real tolvane, on a store
// holding two finished runs (see fixture/seed_runs.cpp): the charts draw their
// bars, hidden blocks have no box and every style token resolves on every
// page, narrow windows keep the tables' column names, and the report view is
// kept as screenshots in both themes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { bars, hiddenWithBox, horizontalOverflow, keepScreenshot, lowContrast, setTheme, undefinedTokens, unlabelledCells } from './lib/look.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';
import { startSeededTolvane } from './lib/tolvane.mjs';

const TOKEN = 'browser-admin-token';
let tolvane, consoleSrv, browser, page;

before(async () => {
  tolvane = await startSeededTolvane(TOKEN);
  consoleSrv = await startQuessel({ tolvaneURL: tolvane.url, token: TOKEN });
  browser = await launch();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await logIn(page, consoleSrv.base);
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.stop();
});

const PAGES = [
  '/overview', '/ips', '/registry', '/registry?direction=egress&protocol=https', '/analytics?run=2',
  '/analytics?run=2&direction=egress', '/analytics?run=2&direction=ingress', '/analytics/compare', '/diagnostics',
  '/validators', '/sites', '/targets', '/check-types', '/settings',
];

async function visit(path) {
  await page.goto(consoleSrv.base + path);
  if (path.startsWith('/analytics?')) await page.waitForSelector('#an-kpis .an-tile');
  if (path.startsWith('/analytics/compare')) await page.waitForSelector('#cmp-ind tbody tr');
  assert.equal(await page.textContent('#error-banner'), '', `${path} shows a banner`);
}

test('the charts of a finished run draw their bars as wide as their values', async () => {
  // One https target, with the most successful checks: the whole track.
  await visit('/registry?direction=egress&protocol=https');
  const chart = await bars(page, '#registry-breakdown');
  assert.deepEqual(chart.bad, []);
  assert.equal(chart.fills.length, 1);
  assert.ok(chart.fills[0].track > 50 && Math.abs(chart.fills[0].width - chart.fills[0].track) <= 1, JSON.stringify(chart.fills));

  await visit('/analytics?run=2');
  const report = await bars(page);
  assert.deepEqual(report.bad, []);
  // One partial address (egress) and one failed https target: each its chart's whole track.
  for (const scope of ['#an-reasons', '#an-targets']) {
    const { fills } = await bars(page, scope);
    assert.equal(fills.length, 1, scope);
    assert.ok(fills[0].track > 50 && Math.abs(fills[0].width - fills[0].track) <= 1, `${scope}: ${JSON.stringify(fills)}`);
  }
  const shots = [];
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    shots.push(await keepScreenshot(page, `analytics-report-${theme}.png`));
  }
  await setTheme(page, 'light');
  assert.equal(shots.length, 2);
});

test('on every page hidden elements have no box and every style token resolves in both themes', async () => {
  for (const path of PAGES) {
    await visit(path);
    assert.deepEqual(await hiddenWithBox(page), [], path);
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      assert.deepEqual((await undefinedTokens(page)).bad, [], `${path} in the ${theme} theme`);
    }
    await setTheme(page, 'light');
  }
  await visit('/analytics?run=2&direction=egress');
  assert.equal(await page.$eval('#an-sec-in', (el) => el.getClientRects().length), 0, 'ingress panels drawn under direction egress');
  assert.equal(await page.$eval('#an-allsub', (el) => el.getClientRects().length), 0, 'show-all drawn with one subnet');
});

test('the report notes read at 4.5:1 in the dark theme', async () => {
  await visit('/analytics?run=2');
  await setTheme(page, 'dark');
  try {
    const got = await lowContrast(page, '.an-note, #an-runnote, .an-tile-desc, .an-vlabels span');
    assert.ok(got.checked >= 6, `only ${got.checked} notes found`);
    assert.deepEqual(got.bad, []);
  } finally {
    await setTheme(page, 'light');
  }
});

test('at 420 px the table cells keep their column names and nothing leaves the window on any page', async () => {
  await page.setViewportSize({ width: 420, height: 800 });
  try {
    // Action and check box columns have no name, so cells are checked where every column has one.
    const named = ['/analytics?run=2', '/analytics/compare', '/registry', '/registry?direction=egress&protocol=https'];
    for (const path of [...PAGES.filter((p) => !named.includes(p)), ...named]) {
      await visit(path);
      if (named.includes(path)) assert.deepEqual(await unlabelledCells(page), [], path);
      assert.deepEqual(await horizontalOverflow(page), [], path);
    }
    // The list behind the registry chart, in the dialog.
    await page.click('#registry-breakdown [data-bd-key]');
    await page.waitForSelector('#an-dlg-tbl tbody tr');
    const box = await page.$eval('#an-dlg', (d) => d.getBoundingClientRect().toJSON());
    assert.ok(box.left >= 0 && box.right <= 420, JSON.stringify(box));
    assert.deepEqual(await unlabelledCells(page), []);
    assert.deepEqual(await horizontalOverflow(page), []);
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
});
