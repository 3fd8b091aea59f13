// The address-list dialog on the registry page, in Chromium, against the
// built console and a scripted tolvane: chart rows, subnet chips, copy as
// CSV, the CSV download, load failures, stale replies and the banner of a
// failed table refresh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { launch } from './lib/browser.mjs';
import { startFakeTolvane } from './lib/fake_tolvane.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';

const COLS = ['Адрес', 'Подсеть', 'Метка подсети', 'Результат', 'Тип проверки', 'Цель', 'Валидатор', 'Задержка, мс', 'Детали'];
// Twelve subnets, 10.0.1.0/24 with 12 rows down to 10.0.12.0/24 with 1.
const SUB_ROWS = [];
for (let i = 1; i <= 12; i++) {
  for (let n = 0; n < 13 - i; n++) {
    SUB_ROWS.push([`10.0.${i}.${n + 1}`, `10.0.${i}.0/24`, '', n % 3 === 0 ? 'провал' : 'успешно', 'https', 'https://a.example/', 'v1', String(10 + n), 'ok']);
  }
}
SUB_ROWS[0][8] = 'a"b';
SUB_ROWS[1][8] = '=1+1';
SUB_ROWS[2][8] = '-3';
const CSV = Buffer.from('\uFEFF"Адрес","Подсеть"\r\n"10.0.1.1","10.0.1.0/24"\r\n', 'utf8');

const LISTS = {
  subs: { body: { kind: 'x', columns: COLS, rows: SUB_ROWS } },
  slow: { delayMs: 500, body: { columns: ['Адрес', 'Подсеть'], rows: [['10.9.9.9', '10.9.9.0/24']] } },
  fast: { body: { columns: ['Адрес', 'Результат'], rows: [['10.1.1.1', 'успешно']] } },
  bad: { status: 500, body: { error: 'boom' } },
};

let tolvane, consoleSrv, browser, page;

before(async () => {
  tolvane = await startFakeTolvane();
  tolvane.script('GET', '/api/v1/admin/analytics/runs', { body: [] });
  tolvane.script('GET', '/api/v1/admin/config/subnets', { body: { subnets: [] } });
  tolvane.script('GET', '/api/v1/admin/registry', { body: { items: [], total: 0 } });
  tolvane.script('GET', '/api/v1/admin/registry/breakdown', {
    body: {
      addresses: 78,
      rows: Object.keys(LISTS).map((k) => ({ key: k, label: k + '.example', total: 10, ok: 5 })),
    },
  });
  tolvane.script('GET', '/api/v1/admin/registry/breakdown/list', (url) => {
    if (url.searchParams.get('format') === 'csv') {
      return { body: CSV, contentType: 'text/csv', headers: { 'Content-Disposition': 'attachment; filename="registry_egress_https_subs.csv"' } };
    }
    return LISTS[url.searchParams.get('key')] || { status: 404, body: { error: 'unknown breakdown key' } };
  });
  consoleSrv = await startQuessel({ tolvaneURL: tolvane.url });
  browser = await launch();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: consoleSrv.base });
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base);
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.close();
});

async function openRegistry() {
  await page.goto(consoleSrv.base + '/registry?direction=egress&protocol=https');
  await page.waitForSelector('#registry-breakdown [data-bd-key="subs"]');
}

// Clicks the chart row of `key` (also behind an open modal) and waits for
// the dialog's note to leave "Загрузка…".
async function openList(key) {
  await page.evaluate((k) => document.querySelector(`[data-bd-key="${k}"]`).click(), key);
  await page.waitForFunction(() => document.getElementById('an-dlg-note').textContent !== 'Загрузка…');
}

const text = (sel) => page.$eval(sel, (el) => el.textContent);

test('a chart row opens its list with the filter and key, and 12 subnets give 8 chips', async () => {
  await openRegistry();
  const requested = [];
  page.on('request', (r) => { if (r.url().includes('/registry/breakdown/list')) requested.push(new URL(r.url()).search); });
  await openList('subs');
  assert.deepEqual(requested, ['?direction=egress&protocol=https&key=subs']);
  assert.equal(await page.$eval('#an-dlg', (d) => d.open), true);
  assert.equal(await text('#an-dlg-title'), 'Egress https · subs.example · 78');
  assert.equal(await text('#an-dlg-note'), 'Срез: последний цикл адреса. Проверки этого типа в цикле адреса среза, у адресов под текущим фильтром. Провалы сверху.');
  assert.equal(await text('#an-dlg-dist'), 'успешно 48провал 30');
  assert.equal(await page.$$eval('#an-dlg-tbl tbody tr', (r) => r.length), 78);
  assert.equal(await page.$$eval('#an-dlg-subs .an-sub', (b) => b.length), 8);
  assert.equal(await text('#an-dlg-subs .an-sub'), '10.0.1.0/24 — 12');
  assert.equal(await text('#an-dlg-subs .an-subs-more'), 'ещё 4');
  assert.equal(await page.$eval('#an-dlg-tbl tbody td:nth-child(9)', (td) => td.style.minWidth), '280px');
  const subnetTip = await page.$eval('#an-dlg-tbl th:nth-child(2)', (th) => th.dataset.tip);
  assert.equal(subnetTip, 'Подсеть из списка в настройках, в которую входит адрес. «вне списка подсетей» — ни в одну не входит.');
  assert.equal(await page.$eval('#an-dlg-close', (b) => document.activeElement === b), true);

  // A head tooltip shows inside the open dialog (the modal layer would hide it
  // anywhere else), next to the pointer and clamped to the window.
  await page.hover('#an-dlg-tbl th:nth-child(2)');
  const tip = await page.$eval('#an-tip', (t) => ({
    text: t.textContent, on: t.classList.contains('on'), inDialog: t.parentElement.id === 'an-dlg',
    left: parseFloat(t.style.left), max: window.innerWidth - 376,
  }));
  assert.deepEqual([tip.text, tip.on, tip.inDialog], [subnetTip, true, true]);
  assert.ok(tip.left >= 8 && tip.left <= tip.max, JSON.stringify(tip));

  await page.click('#an-dlg-subs [data-sub="10.0.3.0/24"]');
  assert.equal(await page.$$eval('#an-dlg-tbl tbody tr', (r) => r.length), 10);
  assert.equal(await page.$$eval('#an-dlg-subs .an-sub', (b) => b.length), 8);
  assert.equal(await text('#an-dlg-subs .an-subs-shown'), 'показано 10 из 78');
  assert.equal(await page.$eval('#an-dlg-subs [data-sub="10.0.3.0/24"]', (b) => b.getAttribute('aria-pressed')), 'true');

  // Copy holds every row whatever chip is chosen, quotes doubled, formulas guarded.
  await page.click('#an-dlg-copy');
  await page.waitForFunction(() => document.getElementById('an-dlg-msg').textContent !== '');
  assert.equal(await text('#an-dlg-msg'), 'CSV скопирован в буфер обмена.');
  const csv = await page.evaluate(() => navigator.clipboard.readText());
  const lines = csv.split('\r\n');
  assert.equal(lines.length, 80);
  assert.equal(lines[79], '');
  assert.equal(lines[0], COLS.map((c) => `"${c}"`).join(','));
  assert.ok(lines[1].endsWith(',"a""b"'), lines[1]);
  assert.ok(lines[2].endsWith(`,"'=1+1"`), lines[2]);
  assert.ok(lines[3].endsWith(',"-3"'), lines[3]);

  // Choosing the chosen chip again shows all rows.
  await page.click('#an-dlg-subs [data-sub="10.0.3.0/24"]');
  assert.equal(await page.$$eval('#an-dlg-tbl tbody tr', (r) => r.length), 78);
  assert.equal(await page.$$eval('#an-dlg-subs .an-subs-shown', (s) => s.length), 0);
});

test('download gives tolvane file name and bytes, and the page stays', async () => {
  await openRegistry();
  await openList('subs');
  const before = page.url();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#an-dlg-csv')]);
  assert.equal(download.suggestedFilename(), 'registry_egress_https_subs.csv');
  const bytes = readFileSync(await download.path());
  assert.deepEqual(bytes, CSV);
  assert.equal(page.url(), before);
});

test('a list without a subnet column has no chips; a failed list leaves copy and download idle', async () => {
  await openRegistry();
  await openList('fast');
  assert.equal(await page.$eval('#an-dlg-subs', (s) => s.hidden), true);

  await openList('bad');
  assert.equal(await text('#an-dlg-note'), 'Не удалось загрузить список: HTTP 502');
  assert.equal(await page.$$eval('#an-dlg-tbl tr', (r) => r.length), 0);
  await page.click('#an-dlg-copy');
  let downloaded = false;
  page.once('download', () => { downloaded = true; });
  await page.click('#an-dlg-csv');
  await page.waitForTimeout(300);
  assert.equal(downloaded, false);
  assert.equal(await text('#an-dlg-msg'), '');
});

test('a slow earlier list never replaces a newer one', async () => {
  await openRegistry();
  await page.evaluate(() => document.querySelector('[data-bd-key="slow"]').click());
  await openList('fast');
  assert.equal(await text('#an-dlg-title'), 'Egress https · fast.example · 1');
  await page.waitForTimeout(700);  // the slow reply has arrived by now
  assert.equal(await text('#an-dlg-title'), 'Egress https · fast.example · 1');
  assert.equal(await page.$$eval('#an-dlg-tbl tbody tr', (r) => r.length), 1);
});

test('the close button and the backdrop close the dialog', async () => {
  await openRegistry();
  await openList('fast');
  await page.click('#an-dlg-close');
  assert.equal(await page.$eval('#an-dlg', (d) => d.open), false);
  // The dialog's close event, which brings the tooltip back, is dispatched as a task after close().
  await page.waitForFunction(() => document.getElementById('an-tip').parentElement === document.body,
    null, { timeout: 5000 }).catch(() => assert.fail('the tooltip did not move back to the page body'));
  await openList('fast');
  await page.mouse.click(3, 3);
  assert.equal(await page.$eval('#an-dlg', (d) => d.open), false);
  // Closed and opened again before the close event has come: the tooltip stays in the open
  // dialog, where a hover can show it above the backdrop.
  await page.evaluate(() => {
    document.getElementById('an-dlg').showModal();
    document.getElementById('an-dlg-close').click();
    document.querySelector('[data-bd-key="fast"]').click();
  });
  await page.waitForFunction(() => document.getElementById('an-dlg-note').textContent !== 'Загрузка…');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.$eval('#an-tip', (t) => t.parentElement.id), 'an-dlg');
});

test('a failed table refresh shows its banner', async () => {
  await openRegistry();
  tolvane.script('GET', '/api/v1/admin/registry', { status: 503, body: { error: 'busy' } });
  try {
    await page.selectOption('select[name=protocol]', 'tcp');
    await page.waitForFunction(() => document.getElementById('error-banner').textContent.includes('tolvane: 503 busy'));
    assert.ok(page.url().includes('protocol=tcp'), page.url());
  } finally {
    tolvane.script('GET', '/api/v1/admin/registry', { body: { items: [], total: 0 } });
  }
  await page.selectOption('select[name=protocol]', 'https');
  await page.waitForFunction(() => document.getElementById('error-banner').textContent === '');
});

test('quick filter changes while a refresh is in flight: the last one is shown', async () => {
  await openRegistry();
  tolvane.script('GET', '/api/v1/admin/registry', { delayMs: 300, body: { items: [], total: 0 } });
  try {
    for (const p of ['icmp', 'tcp', 'ssh']) await page.selectOption('select[name=protocol]', p);
    await page.waitForFunction(() => document.querySelector('#registry-breakdown')?.dataset.scope === 'Egress ssh');
    await page.waitForTimeout(700);  // nothing queued behind it replaces it
    assert.equal(await page.$eval('#registry-breakdown', (p) => p.dataset.scope), 'Egress ssh');
    const last = tolvane.requests.filter((r) => r.path === '/api/v1/admin/registry').pop();
    assert.match(last.query, /protocol=ssh/);
  } finally {
    tolvane.script('GET', '/api/v1/admin/registry', { body: { items: [], total: 0 } });
  }
});

test('a pager link pushes its page, and going back restores the whole page', async () => {
  const item = { ip_address: '10.0.0.1', total_cycles: 1, last_result: 'pass' };
  tolvane.script('GET', '/api/v1/admin/registry', { body: { items: [item], total: 120 } });
  try {
    await openRegistry();
    await page.click('a[aria-label="Следующая страница"]');
    await page.waitForFunction(() => location.search.includes('page=2'));
    await page.waitForSelector('.pager-pos:text("2 / 3")');
    const runsBefore = tolvane.requests.filter((r) => r.path === '/api/v1/admin/analytics/runs').length;
    await page.goBack();
    await page.waitForFunction(() => !location.search.includes('page=2'));
    await page.waitForSelector('.pager-pos:text("1 / 3")');
    const runsAfter = tolvane.requests.filter((r) => r.path === '/api/v1/admin/analytics/runs').length;
    assert.equal(runsAfter, runsBefore + 1);  // the restore asked for the whole page
    assert.equal(await page.$$eval('#registry-filter', (f) => f.length), 1);
  } finally {
    tolvane.script('GET', '/api/v1/admin/registry', { body: { items: [], total: 0 } });
  }
});
