// The comparison page in Chromium against the built console and a scripted
// tolvane: Δ colours, number links, zero tiles, the transition lists and the
// run swap.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { startFakeTolvane } from './lib/fake_tolvane.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';

const RUNS = [
  { id: 9, kind: 'auto', state: 'finalized', started_at: '2026-11-05T11:03:00Z', finalized_at: '2026-11-05T12:40:00Z', addresses: 10, pass: 5, total: 10 },
  { id: 7, kind: 'manual', state: 'finalized', started_at: '2026-11-04T11:00:00Z', finalized_at: '2026-11-04T11:30:00Z', addresses: 8, pass: 8, total: 8 },
];
const REPORT = {
  runs: { base: { id: 7, addresses: 8, rechecked: 0 }, target: { id: 9, addresses: 10, rechecked: 2 } },
  cancelled: { base: 0, target: 1 },
  groups: { new: 2, left: 0, common: 0, changed: 0, same: 0 },
  indicators: [
    { key: 'verdict_pass', name: 'pass', base: 5, target: 2, delta: -3, new: 1, left: 0, entered: 0, exited: 4 },
    { key: 'verdict_fail', name: 'fail <b>', base: 5, target: 2, delta: -3, new: 0, left: 0, entered: 0, exited: 0 },
    { key: 'egress_https_any', name: 'https', base: 1, target: 1, delta: 0, new: 0, left: 0, entered: 0, exited: 0 },
  ],
  transitions: { verdicts: ['pass', 'partial', 'fail'], matrix: [[0, 3, 0], [0, 0, 0], [0, 0, 0]], new: [1, 0, 1], left: [0, 0, 0] },
};
const LIST = { columns: ['Адрес', 'Подсеть', 'Метка подсети', 'Вердикт (A → B)'], rows: [['10.0.0.1', '10.0.0.0/24', '', 'pass → partial']] };

let tolvane, consoleSrv, browser, page;

before(async () => {
  tolvane = await startFakeTolvane();
  tolvane.script('GET', '/api/v1/admin/analytics/runs', { body: RUNS });
  tolvane.script('GET', '/api/v1/admin/analytics/compare', { body: REPORT });
  for (const g of ['common', 'new', 'exited']) tolvane.script('GET', '/api/v1/admin/analytics/compare/lists/' + g, { body: LIST });
  consoleSrv = await startQuessel({ tolvaneURL: tolvane.url });
  browser = await launch();
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base);
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.close();
});

async function openCompare(query = '') {
  await page.goto(consoleSrv.base + '/analytics/compare' + query);
  await page.waitForSelector('#cmp-ind tbody tr');
}

test('indicator changes: colour by direction, zero plain, links only for non-zero numbers', async () => {
  await openCompare();
  const rows = await page.$$eval('#cmp-ind tbody tr', (trs) => trs.map((tr) => {
    const d = tr.children[3];
    return { name: tr.children[0].textContent, delta: d.textContent, cls: d.className, links: tr.querySelectorAll('button.an-num').length, zeros: tr.querySelectorAll('.an-zero').length };
  }));
  assert.deepEqual(rows, [
    { name: 'pass', delta: '−3', cls: 'an-num-cell an-bad', links: 2, zeros: 2 },
    { name: 'fail <b>', delta: '−3', cls: 'an-num-cell an-good', links: 0, zeros: 4 },
    { name: 'https', delta: '0', cls: 'an-num-cell', links: 0, zeros: 4 },
  ]);
  const note = await page.$eval('#cmp-runnote', (n) => n.textContent);
  assert.match(note, /^A: запуск 7, ручной, начало 04\.11\.2026 \d\d:00, завершён 04\.11\.2026 \d\d:30, длительность 30 мин, 8 адр\.\.B: запуск 9, авто, .* 10 адр\., перепроверено внутри запуска: 2, отменено \(не участвуют в сравнении\): 1\.$/);
});

test('tiles: zero common gives 0% and plain boxes; a non-zero tile opens its group', async () => {
  await openCompare();
  const tiles = await page.$$eval('#cmp-tiles .an-tile', (ts) => ts.map((t) => ({ tag: t.tagName, text: t.textContent })));
  assert.equal(tiles.length, 5);
  assert.equal(tiles[0].tag, 'BUTTON');
  assert.match(tiles[0].text, /^Новые2есть в B, не было в A список →$/);
  assert.deepEqual(tiles.slice(3).map((t) => t.tag), ['DIV', 'DIV']);
  assert.match(tiles[3].text, /^Изменились00% общих адресов$/);
  assert.match(tiles[4].text, /^Без изменений00% общих адресов$/);
});

test('a transition cell opens the common list of that verdict pair', async () => {
  await openCompare();
  const before = tolvane.requests.length;
  await page.click('#cmp-trans tbody tr:first-child td:nth-child(3) button');
  await page.waitForFunction(() => document.getElementById('an-dlg-note').textContent !== 'Загрузка…');
  const sent = tolvane.requests.slice(before).map((r) => r.target);
  assert.deepEqual(sent, ['/api/v1/admin/analytics/compare/lists/common?base=7&from=pass&target=9&to=partial']);
  assert.equal(await page.$eval('#an-dlg-title', (t) => t.textContent), 'Общие адреса · вердикт pass → partial · 1');
  const note = await page.$eval('#an-dlg-note', (n) => n.textContent);
  assert.ok(note.startsWith('Запуски: A — '), note);
  assert.ok(note.endsWith('Есть в обоих запусках. Столбцы показывают состояние в A → B. Только адреса с вердиктом pass в A и partial в B.'), note);
  assert.equal(await page.$eval('#an-dlg-tbl th:nth-child(4)', (th) => th.dataset.tip), 'Вердикт адреса в запуске A и в запуске B.');
  await page.click('#an-dlg-close');

  // A "new" count sends its verdict indicator, never from/to.
  const mark = tolvane.requests.length;
  await page.click('#cmp-trans tbody tr:last-child td:nth-child(2) button');
  await page.waitForFunction(() => document.getElementById('an-dlg-note').textContent !== 'Загрузка…');
  assert.deepEqual(tolvane.requests.slice(mark).map((r) => r.target),
    ['/api/v1/admin/analytics/compare/lists/new?base=7&indicator=verdict_pass&target=9']);
  assert.equal(await page.$eval('#an-dlg-tbl th:nth-child(4)', (th) => th.dataset.tip),
    'Вердикт адреса, который система выставила при агрегации, а не итог всех проверок.');
});

test('the swap button exchanges the runs, with or without a comparison', async () => {
  await openCompare();
  await Promise.all([page.waitForNavigation(), page.click('[data-swap-runs]')]);
  assert.match(page.url(), /\/analytics\/compare\?base=9&target=7$/);

  await page.goto(consoleSrv.base + '/analytics/compare?base=7&target=7');
  assert.equal(await page.$eval('#error-banner', (b) => b.textContent), 'Выберите два разных запуска.');
  await page.selectOption('select[name=target]', '9');
  await Promise.all([page.waitForNavigation(), page.click('[data-swap-runs]')]);
  assert.match(page.url(), /\/analytics\/compare\?base=9&target=7$/);
  await page.waitForSelector('#cmp-ind tbody tr');
});
