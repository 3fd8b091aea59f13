// The analytics page in Chromium against the built console and a scripted
// tolvane with fixed reports: every block drawn from a sparse report, the
// subnet table's show-all with the matrix, heat classes, focus, the sites
// column, list addresses with the subnet, the error-class chart and escaping.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { startFakeTolvane } from './lib/fake_tolvane.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';

const RUNS = [
  { id: 7, kind: 'manual', state: 'finalized', started_at: '2026-11-04T11:00:00Z', finalized_at: '2026-11-04T11:30:00Z', addresses: 40, pass: 20, total: 40 },
  { id: 4, kind: 'manual', state: 'finalized', started_at: '2026-11-01T11:00:00Z', finalized_at: '2026-11-01T11:10:00Z', addresses: 3, pass: 1, total: 3 },
];

const subnet = (i) => ({ cidr: `10.0.${i}.0/24`, label: i === 0 ? '<img src=x onerror=window.pwned=1>' : '', addresses: 10 + i, pass: i, egress_ok: i, ingress_ok: i });

// A full report: 11 subnets, a matrix with heat edges, two egress types, tls
// and ssh on the sites, error classes and validators.
const FULL = {
  run: { id: 7, rechecked: 0 },
  summary: { addresses: 40, pass: 20, partial: 15, fail: 5, egress_ok: 30, ingress_ok: 25, egress_https_any_failed: 4, ingress_ssh_any_failed: 3,
    egress_https_all_failed: 2, egress_https_all_targets_failed: 1, ingress_ssh_all_failed: 1, addresses_per_minute: 0.4 },
  quality: { late_failed_checks_at_pass: 2, late_failed_addresses_at_pass: 1, ingress_failed_checks: 6, ingress_failed_late: 1, incomplete_addresses: 0, pass_with_failed_addresses: 1, pass_by_facts: 19 },
  reasons: [{ name: 'egress', count: 10 }, { name: 'ingress', count: 5 }],
  subnets: Array.from({ length: 11 }, (_, i) => subnet(i)),
  targets: { types: ['icmp', 'https'], targets: ['a.example.com', 'b.example.org'], failed: { https: [3, 1], icmp: [0, 0] } },
  matrix: { https: Array.from({ length: 11 }, (_, i) => ({ cidr: `10.0.${i}.0/24`, partial: 11 - i, percent: [90, 89 - i * 0] })).map((r, i) => (i === 1 ? { ...r, percent: [14, 15] } : r)) },
  sites: { types: ['ssh', 'tls'], rows: [{ site: 'site-a', stats: [{ ok: 9, total: 10 }, { ok: 5, total: 10 }] }] },
  errors: [{ name: 'timeout', count: 4 }, { name: 'refused', count: 2 }],
  validators: [{ validator: 'val-3', ok: 8, total: 10 }, { validator: 'val-5', ok: 10, total: 10 }],
};

// A run without partial addresses, ingress failures or https checks: every
// list null.
const SPARSE = {
  run: { id: 4, rechecked: 0 },
  summary: { addresses: 3, pass: 3, partial: 0, fail: 0 },
  quality: {},
  reasons: null, subnets: null, errors: null, validators: null,
  targets: { types: null, targets: null, failed: null },
  matrix: null,
  sites: { types: null, rows: null },
};

const ERRLIST = {
  columns: ['Адрес', 'Подсеть', 'Метка подсети', 'Площадка', 'Валидатор', 'Вердикт адреса', 'Статус'],
  rows: [
    ['10.0.0.1', '10.0.0.0/24', '', 's', 'v3', 'pass', 'после вердикта'],
    ['10.0.0.2', '10.0.0.0/24', '', 's', 'v9', 'partial', 'в вердикте'],
    ['10.0.0.3', '10.0.0.0/24', '', 's', 'v9', 'partial', 'в вердикте'],
  ],
};

let tolvane, consoleSrv, browser, page;

before(async () => {
  tolvane = await startFakeTolvane();
  tolvane.script('GET', '/api/v1/admin/analytics/runs', { body: RUNS });
  tolvane.script('GET', '/api/v1/admin/config/subnets', { body: { subnets: [{ cidr: '10.0.0.0/8', label: '' }] } });
  tolvane.script('GET', '/api/v1/admin/analytics/runs/7', (url) => (url.searchParams.get('subnet')
    ? { body: { ...FULL, scope: { subnet: url.searchParams.get('subnet'), run_addresses: 40 } } }
    : { body: FULL }));
  tolvane.script('GET', '/api/v1/admin/analytics/runs/4', { body: SPARSE });
  tolvane.script('GET', '/api/v1/admin/analytics/runs/7/lists/verdict_pass', { body: { columns: ['Адрес'], rows: [['10.0.0.1']] } });
  tolvane.script('GET', '/api/v1/admin/analytics/runs/7/lists/error', { body: ERRLIST });
  consoleSrv = await startQuessel({ tolvaneURL: tolvane.url });
  browser = await launch();
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base, '/analytics');
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.close();
});

async function open(query) {
  await page.goto(consoleSrv.base + '/analytics' + query);
  await page.waitForSelector('#an-kpis .an-tile, #an-empty:not([hidden])');
}

const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

test('a report with null lists renders every block', async () => {
  await open('?run=4');
  assert.equal((await texts('#an-kpis .an-tile')).length, 12);
  const fail = await page.locator('#an-kpis .an-tile', { hasText: 'ни одной полностью проваленной' });
  assert.equal(await fail.evaluate((t) => t.tagName), 'DIV');
  assert.match(await fail.textContent(), /нет/);
  assert.equal(await page.locator('#an-reasons .an-bar-row').count(), 0);
  assert.equal(await page.textContent('#an-errs'), 'Проваленных ingress-проверок нет.');
  assert.equal(await page.textContent('#an-vavg'), 'нет данных');
  assert.equal(await page.isHidden('#an-matrixwrap'), true);
  assert.equal((await texts('#an-dq .an-dq-row')).length, 5);
});

test('an empty report says so in words, and a tile of nothing opens no list', async () => {
  await open('?run=4');
  const shown = async (sel) => page.$eval(sel, (el) => (el.getClientRects().length ? el.innerText.trim() : ''));
  assert.equal(await shown('#an-reasons'), 'Адресов с вердиктом partial в запуске нет.');
  assert.equal(await shown('#an-targets'), 'Egress-проверок в запуске нет.');
  assert.equal(await page.isHidden('#an-matrixnote'), true);
  assert.equal(await page.isHidden('#an-sites'), true);
  assert.equal(await shown('#an-sec-in .panel .empty'), 'Ingress-проверок с площадок в запуске нет.');
  assert.equal(await shown('#an-vals'), 'Egress-проверок https в запуске нет: долю провалов по валидаторам не посчитать.');
  // Every sentence of the page is whole: no two blanks where a word is missing.
  assert.doesNotMatch(await page.$eval('#an-body', (b) => b.innerText), / {2}/);
  // A tile of 0 is no button and promises no list.
  const tiles = await page.$$eval('#an-kpis .an-tile', (ts) => ts.map((t) => ({
    value: t.querySelector('.an-tile-value').textContent, button: t.tagName === 'BUTTON', more: t.textContent.includes('список →'),
  })));
  for (const t of tiles.filter((x) => x.value === '0')) assert.deepEqual([t.button, t.more], [false, false], JSON.stringify(t));
  assert.ok(tiles.some((t) => t.button), 'the pass tile of 3 still opens its list');
});

test('every validator column is labelled, and ids that shorten alike keep their whole names', async () => {
  tolvane.script('GET', '/api/v1/admin/analytics/runs/4', { body: { ...SPARSE,
    validators: [{ validator: 'val-1', ok: 5, total: 10 }, { validator: 'vm-1', ok: 10, total: 10 }, { validator: 'validator-07', ok: 2, total: 10 },
      { validator: 'vortex', ok: 1, total: 10 }] } });
  try {
    await open('?run=4');
    assert.deepEqual(await texts('#an-vals .an-col-axis'), ['val-1', 'vm-1', '7', 'vortex']);
    // Each label stands under its own column.
    const boxes = await page.$$eval('#an-vals .an-col', (cs) => cs.map((c) => {
      const col = c.getBoundingClientRect();
      const axis = c.querySelector('.an-col-axis').getBoundingClientRect();
      return { inside: axis.left >= col.left - 0.5 && axis.right <= col.right + 0.5, below: axis.top >= col.bottom - 0.5 };
    }));
    for (const b of boxes) assert.deepEqual(b, { inside: true, below: true });
    assert.equal(await page.textContent('#an-vfirst'), 'валидатор val-1');
    assert.equal(await page.textContent('#an-vlast'), 'валидатор vortex');
  } finally {
    tolvane.script('GET', '/api/v1/admin/analytics/runs/4', { body: SPARSE });
  }
});

test('11 subnets: 10 rows and show-all, the matrix follows; heat classes at the edges', async () => {
  await open('?run=7');
  assert.equal(await page.locator('#an-subtbl tbody tr').count(), 10);
  assert.equal(await page.textContent('#an-allsub'), 'показать все 11');
  assert.equal(await page.locator('#an-matrix tbody tr').count(), 10);
  await page.click('#an-allsub');
  assert.equal(await page.locator('#an-subtbl tbody tr').count(), 11);
  assert.equal(await page.textContent('#an-allsub'), 'свернуть до 10');
  assert.equal(await page.locator('#an-matrix tbody tr').count(), 11);
  const heads = await texts('#an-matrix thead th');
  assert.deepEqual(heads, ['Подсеть', 'partial', 'a.example', 'b.example']);
  const first = await page.$$eval('#an-matrix tbody tr:nth-child(1) td', (tds) => tds.slice(2).map((td) => td.className));
  assert.deepEqual(first, ['an-h7', 'an-h6']);
  const second = await page.$$eval('#an-matrix tbody tr:nth-child(2) td', (tds) => tds.slice(2).map((td) => td.className));
  assert.deepEqual(second, ['an-h1', 'an-h2']);
  // Worst first: pass share 0 of 10 leads.
  assert.match(await page.textContent('#an-subtbl tbody tr:first-child td:first-child'), /^10\.0\.0\.0\/24 · <img/);
  const link = await page.getAttribute('#an-subtbl tbody tr:first-child a', 'href');
  assert.equal(link, '/registry?run=7&subnet=10.0.0.0%2F24');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // The egress tab starts at https.
  assert.equal(await page.getAttribute('#an-types [aria-pressed="true"]', 'data-type'), 'https');
});

test('direction ingress hides the egress and validator panels; protocol tls keeps only its sites column', async () => {
  await open('?run=7&direction=ingress&protocol=tls');
  assert.equal(await page.isHidden('#an-sec-eg'), true);
  assert.equal(await page.isHidden('#an-sec-val'), true);
  assert.equal(await page.isVisible('#an-sec-in'), true);
  assert.equal(await page.isVisible('#an-kpis'), true);
  assert.deepEqual(await texts('#an-sites thead th'), ['Площадка', 'tls']);
  assert.deepEqual(await texts('#an-sites tbody td:nth-child(2)'), ['50% провал']);
  assert.equal(await page.getAttribute('#an-types [aria-pressed="true"]', 'data-type'), 'https');
});

test('a tile opens its list with the subnet; an error class draws the validator columns', async () => {
  await open('?run=7&subnet=10.0.0.0/8');
  assert.match(await page.textContent('#an-runnote'), /Подсеть 10\.0\.0\.0\/8: 40 адр\. из 40 в запуске\.$/);
  const before = tolvane.requests.length;
  await page.click('#an-kpis [data-list="verdict_pass"]');
  await page.waitForSelector('#an-dlg-tbl tbody tr');
  const req = tolvane.requests.slice(before).find((r) => r.path.endsWith('/lists/verdict_pass'));
  assert.equal(req.query, 'subnet=10.0.0.0%2F8');
  await page.keyboard.press('Escape');

  await page.click('#an-errs [data-cls="timeout"]');
  await page.waitForSelector('#an-dlg-dist .an-col');
  assert.deepEqual(await texts('#an-dlg-dist .an-col-axis'), ['3', '5', '9']);
  const chips = await texts('#an-dlg-dist .an-chip');
  assert.deepEqual(chips, ['всего 3', 'вердикт pass: 1', 'вердикт partial: 2', 'после вердикта: 1', 'в вердикте: 2']);
  assert.match(await page.textContent('#an-dlg-title'), /^Ingress: timeout/);
});

test('a subnet without addresses in the run shows only its note', async () => {
  tolvane.script('GET', '/api/v1/admin/analytics/runs/4', (url) => (url.searchParams.get('subnet')
    ? { body: { ...SPARSE, summary: { addresses: 0 }, scope: { subnet: '10.9.0.0/16', run_addresses: 3 } } }
    : { body: SPARSE }));
  await open('?run=4&subnet=10.9.0.0/16');
  assert.equal(await page.textContent('#an-empty'), 'В запуске нет адресов этой подсети.');
  assert.equal(await page.isHidden('#an-body'), true);
});

test('the run select navigates without an embedded report', async () => {
  await page.goto(consoleSrv.base + '/analytics?run=99');
  assert.equal(await page.locator('#analytics-data').count(), 0);
  await Promise.all([page.waitForURL(/\/analytics\?run=4$/), page.selectOption('select[name=run]', '4')]);
});
