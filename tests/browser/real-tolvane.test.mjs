// The registry chart, the list dialog and the comparison page in Chromium
// against the real tolvane, on a store holding two finished runs (see
// fixture/seed_runs.cpp): the record keys and list forms are tolvane's own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { launch } from './lib/browser.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';
import { startSeededTolvane } from './lib/tolvane.mjs';

const TOKEN = 'browser-admin-token';
let tolvane, consoleSrv, browser, page;

before(async () => {
  tolvane = await startSeededTolvane(TOKEN);
  consoleSrv = await startQuessel({ tolvaneURL: tolvane.url, token: TOKEN });
  browser = await launch();
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base);
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.stop();
});

const text = (sel) => page.$eval(sel, (el) => el.textContent);
const loaded = () => page.waitForFunction(() => document.getElementById('an-dlg-note').textContent !== 'Загрузка…');

test('registry chart of the last cycles opens the checks, and the CSV is tolvane file', async () => {
  await page.goto(consoleSrv.base + '/registry?direction=egress&protocol=https');
  assert.equal(await text('#error-banner'), '');
  const rows = await page.$$eval('#registry-breakdown [data-bd-key]', (bs) => bs.map((b) => b.querySelector('.an-bar-text').textContent));
  assert.deepEqual(rows, ['3 из 4 · 75%']);
  assert.equal(await page.$$eval('.reg-table tbody tr', (r) => r.length), 4);

  await page.click('#registry-breakdown [data-bd-key]');
  await loaded();
  assert.match(await text('#an-dlg-title'), /^Egress https · .+ · 4$/);
  assert.equal(await text('#an-dlg-dist'), 'успешно 3провал 1');
  const cells = await page.$$eval('#an-dlg-tbl tbody tr', (trs) => trs.map((tr) => tr.children[0].textContent));
  assert.equal(cells[0], '203.0.113.11');  // failures first
  assert.equal(await page.$$eval('#an-dlg-subs .an-sub', (b) => b.length), 1);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#an-dlg-csv')]);
  assert.match(download.suggestedFilename(), /^registry_egress_https_.*\.csv$/);
  const bytes = readFileSync(await download.path());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(bytes.toString('utf8').split('\r\n').length, 6);  // head, 4 rows, final CRLF
});

test('the comparison of the two runs: groups, transitions and a list', async () => {
  await page.goto(consoleSrv.base + '/analytics/compare');
  await page.waitForSelector('#cmp-ind tbody tr');
  assert.equal(await text('#error-banner'), '');
  const tiles = await page.$$eval('#cmp-tiles .an-tile .an-tile-value', (vs) => vs.map((v) => v.textContent));
  assert.deepEqual(tiles, ['1', '1', '2', '1', '1']);
  assert.match(await text('#cmp-runnote'), /^A: запуск 1, ручной, .*3 адр\.\.B: запуск 2, ручной, .*3 адр\.\.$/);

  const cell = await page.$$eval('#cmp-trans tbody tr', (trs) => {
    const head = [...trs[0].closest('table').querySelectorAll('thead th')].map((th) => th.textContent);
    return { head, pass: [...trs[0].children].map((td) => td.textContent) };
  });
  const partial = cell.head.indexOf('B: partial');
  assert.ok(partial > 0, cell.head.join('|'));
  assert.equal(cell.pass[partial], '1');
  await page.click(`#cmp-trans tbody tr:first-child td:nth-child(${partial + 1}) button`);
  await loaded();
  assert.equal(await text('#an-dlg-title'), 'Общие адреса · вердикт pass → partial · 1');
  assert.equal(await page.$eval('#an-dlg-tbl tbody td', (td) => td.textContent), '203.0.113.11');
});
