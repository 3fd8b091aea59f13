// The queue and configuration pages in Chromium against a fake tolvane: the filter bar
// under quick changes, the delayed search, the row selection and its filter scope, the
// confirmation texts, the scan panel's polling, row buttons and the targets page script.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/browser.mjs';
import { startFakeTolvane } from './lib/fake_tolvane.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';

let tolvane;
let quessel;
let browser;

const admin = (path) => `/api/v1/admin${path}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(cond, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await sleep(50);
  }
}

// The list queries tolvane received since `from` (an index into its request log).
function listQueries(from = 0) {
  return tolvane.requests.slice(from).filter((r) => r.method === 'GET' && r.path === admin('/ips')).map((r) => r.query);
}

// A queue of `total` rows; each page names the filter it was asked for in its first
// address, so the table shows which request it came from.
function scriptQueue({ total = 120, delayMs = 0 } = {}) {
  tolvane.script('GET', admin('/ips'), (url) => {
    const q = url.searchParams;
    const limit = Number(q.get('limit'));
    const offset = Number(q.get('offset') || 0);
    const items = [];
    for (let i = offset; i < Math.min(total, offset + Math.min(limit, 3)); i++) {
      items.push({ ID: i + 1, IPAddress: i === offset ? `state-${q.get('state') || 'all'}-q-${q.get('q') || ''}` : `203.0.113.${i}`,
                   State: i % 2 ? 'checking' : 'done', OverallResult: 'pass', AttemptNumber: 1 });
    }
    return { body: { items, total, limit, offset }, delayMs };
  });
}

before(async () => {
  tolvane = await startFakeTolvane();
  scriptQueue();
  tolvane.script('GET', admin('/config/orchestrator'), { body: { fip_settle_seconds: 0 } });
  tolvane.script('GET', admin('/status'), { body: { total_ips: 500 } });
  tolvane.script('GET', admin('/ips/scan'), { body: { state: 'idle' } });
  tolvane.script('POST', admin('/ips'), { body: {} });
  quessel = await startQuessel({ tolvaneURL: tolvane.url });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  const status = await quessel?.stop();
  await tolvane?.close();
  assert.deepEqual(status, { code: 0, signal: null }, quessel?.output());
});

test('filter: of three quick changes the table and the address end on the last', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/ips');
  // Long enough that both later changes come while the first list is on its way, however slowly
  // the browser is driven.
  scriptQueue({ delayMs: 3000 });
  const from = tolvane.requests.length;
  await page.selectOption('select[name=state]', 'queued');
  await waitFor(() => listQueries(from).length === 1);
  await page.selectOption('select[name=state]', 'done');
  await page.selectOption('select[name=state]', 'failed');
  await waitFor(async () => (await page.textContent('#ips-table-wrap')).includes('state-failed'), 30_000);
  await sleep(900);
  const sent = listQueries(from).map((q) => new URLSearchParams(q).get('state'));
  assert.deepEqual(sent, ['queued', 'failed']);
  assert.match(page.url(), /\/ips\?.*state=failed/);
  assert.ok(!(await page.textContent('#ips-table-wrap')).includes('state-queued'));
  scriptQueue();
  await page.close();
});

test('search fires once, 300 ms after the last keystroke', async () => {
  // A browser of its own whose page clock the test moves, so that how fast a busy machine
  // types or answers does not count; the other tests' pages keep the real clock.
  const own = await launch();
  try {
    const page = await own.context.newPage();
    await page.clock.install();
    await logIn(page, quessel.base, '/ips');
    await page.clock.pauseAt(Date.now() + 60_000);
    const from = tolvane.requests.length;
    await page.type('input[name=q]', '10.0');
    await page.clock.runFor(299);
    await sleep(300); // real time: a request sent too early would have arrived by now
    assert.equal(listQueries(from).length, 0);
    await page.clock.runFor(1);
    await waitFor(async () => (await page.textContent('#ips-table-wrap')).includes('q-10.0'));
    await page.clock.runFor(2_000);
    await sleep(300);
    assert.deepEqual(listQueries(from).map((q) => new URLSearchParams(q).get('q')), ['10.0']);
  } finally {
    await own.close();
  }
});

test('selection: the whole page leads to the filter scope, unticking leaves it', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/ips?state=done');
  const visible = (sel) => page.isVisible(sel);
  assert.equal(await visible('#ips-scope-link'), false);
  const boxes = page.locator('input.row-box');
  const n = await boxes.count();
  assert.equal(n, 3);
  for (let i = 0; i < n; i++) await boxes.nth(i).check();
  assert.equal(await page.textContent('#ips-sel-count'), '3');
  assert.equal(await visible('#ips-scope-link'), true);
  assert.equal((await page.textContent('#ips-scope-link')).trim(), 'Выбрать все 120 по фильтру');
  await page.click('#ips-scope-link');
  assert.equal(await visible('.ips-scope-msg'), true);
  assert.equal((await page.textContent('.ips-scope-msg')).trim(), 'Выбраны все 120 адресов по фильтру (не только на этой странице).');
  assert.equal(await visible('.ips-del-all'), true);
  assert.equal(await visible('.ips-del-selected'), false);
  assert.equal(await page.inputValue('#ips-form input[name=scope]'), 'all');

  const messages = [];
  page.on('dialog', (d) => { messages.push(d.message()); d.dismiss(); });
  await page.click('.ips-del-all');
  await boxes.nth(1).uncheck();
  assert.equal(await page.inputValue('#ips-form input[name=scope]'), '');
  assert.equal(await visible('.ips-scope-msg'), false);
  assert.equal(await visible('#ips-scope-link'), false);
  assert.equal(await visible('.ips-del-selected'), true);
  await page.click('.ips-del-selected');
  await page.click('text=Очистить всё');
  await page.locator('#ips-table-wrap tbody tr').nth(1).locator('text=Отменить').click();
  await page.locator('#ips-table-wrap tbody tr').nth(0).locator('button', { hasText: 'Удалить' }).click();
  assert.deepEqual(messages, [
    'Удалить ВСЕ 120 адресов по текущему фильтру, включая идущие проверки? Действие необратимо.',
    'Удалить выбранные адреса без возможности восстановления?',
    'Удалить ВСЕ 500 адресов из очереди, включая идущие проверки? Действие необратимо.',
    'Остановить проверку 203.0.113.1?',
    'Удалить state-done-q- без возможности восстановления?',
  ]);
  await page.close();
});

test('a row button sends only the context fields, not the ticked boxes', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/ips?state=done&page=2');
  await page.locator('input.row-box').nth(1).check();
  await page.locator('input.row-box').nth(2).check();
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/recheck') && r.method() === 'POST'),
    page.locator('#ips-table-wrap tbody tr').nth(0).locator('text=Перепроверить').click(),
  ]);
  const sent = new URLSearchParams(req.postData());
  assert.equal(sent.has('addresses'), false, req.postData());
  assert.equal(sent.get('page'), '2');
  assert.equal(sent.get('state'), 'done');
  await waitFor(() => tolvane.requests.some((r) => r.method === 'POST' && r.path === admin('/ips')));
  // The redraw starts without a selection.
  await waitFor(async () => (await page.locator('input.row-box:checked').count()) === 0);
  await page.close();
});

test('a stored address with dot segments is deleted as itself', async () => {
  const odd = '1.2.3.4/../../validators/v1';
  tolvane.script('GET', admin('/ips'), { body: { items: [{ IPAddress: odd, State: 'queued' }], total: 1 } });
  tolvane.script('DELETE', admin('/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1'), { status: 204, body: '' });
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/ips');
  page.on('dialog', (d) => d.accept());
  const from = tolvane.requests.length;
  await page.locator('#ips-table-wrap tbody tr').nth(0).locator('button', { hasText: 'Удалить' }).click();
  await waitFor(() => tolvane.requests.slice(from).some((r) => r.method === 'DELETE'));
  const del = tolvane.requests.slice(from).filter((r) => r.method === 'DELETE');
  assert.deepEqual(del.map((r) => r.path), [admin('/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1')]);
  scriptQueue();
  await page.close();
});

test('scan: start, poll every 2 s, one table reload when done, then quiet', async () => {
  let status = { state: 'idle' };
  tolvane.script('GET', admin('/ips/scan'), () => ({ body: status }));
  tolvane.script('POST', admin('/ips/scan'), () => {
    status = { state: 'listing', running: true };
    return { status: 202, body: status };
  });
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/ips');
  const scanCalls = () => tolvane.requests.filter((r) => r.path === admin('/ips/scan') && r.method === 'GET').length;
  await page.click('#scan-progress button:has-text("Сканировать Floating IP")');
  await page.waitForSelector('#scan-progress[hx-trigger="every 2s"]');
  assert.equal(await page.isDisabled('#scan-progress button:has-text("Пробное сканирование")'), true);
  const polled = scanCalls();
  await waitFor(() => scanCalls() > polled, 6_000);
  // Counted before the finished status is answered: its reload may come at once.
  const lists = listQueries().length;
  const before = scanCalls();
  status = { state: 'done', running: false, free: 4, added: 4, pages: 1, discovered: 4 };
  await waitFor(() => scanCalls() > before, 6_000);
  await waitFor(async () => (await page.textContent('#scan-progress')).includes('готово'));
  await waitFor(() => listQueries().length > lists, 6_000);
  const stopped = scanCalls();
  await sleep(4_500);
  assert.equal(scanCalls(), stopped);
  assert.equal(listQueries().length, lists + 1);
  assert.equal(await page.isDisabled('#scan-progress button:has-text("Пробное сканирование")'), false);
  tolvane.script('GET', admin('/ips/scan'), { body: { state: 'idle' } });
  await page.close();
});

test('targets: edit rows toggle, a long list stops growing at 20 lines, a delete updates the cards', async () => {
  let groups = [{ name: 'web', targets: Array.from({ length: 30 }, (_, i) => `https://h${i}.test/`) },
                { name: 'spare', targets: ['https://s.test/'] }];
  tolvane.script('GET', admin('/config/targets'), () => ({ body: groups }));
  tolvane.script('GET', admin('/config/check-types'), { body: [{ name: 'https', enabled: true, targets: ['web'] }] });
  tolvane.script('DELETE', admin('/config/targets/spare'), () => {
    groups = groups.filter((g) => g.name !== 'spare');
    return { status: 204, body: '' };
  });
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/targets');
  const card = (n) => page.textContent(`#targets-stats-wrap .stat-card:nth-child(${n}) .stat-value`);
  assert.equal(await card(1), '2');
  assert.equal(await card(4), '1');
  const row = page.locator('tr.edit-row').first();
  assert.equal(await row.isVisible(), false);
  await page.locator('button', { hasText: 'Изменить' }).first().click();
  assert.equal(await row.isVisible(), true);
  const geometry = await row.locator('textarea').evaluate((t) => {
    const cs = getComputedStyle(t);
    const line = parseFloat(cs.lineHeight) || 1.5 * parseFloat(cs.fontSize);
    const extra = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'].reduce((s, k) => s + parseFloat(cs[k]), 0);
    return { height: t.getBoundingClientRect().height, limit: 20 * line + extra, overflow: cs.overflowY,
             scroll: t.scrollHeight > t.clientHeight };
  });
  assert.ok(Math.abs(geometry.height - geometry.limit) < 1.5, JSON.stringify(geometry));
  assert.equal(geometry.overflow, 'auto');
  assert.equal(geometry.scroll, true);
  await row.locator('text=Отмена').click();
  assert.equal(await row.isVisible(), false);

  page.on('dialog', (d) => d.accept());
  await page.locator('tr', { hasText: 'spare' }).first().locator('button', { hasText: 'Удалить' }).click();
  await waitFor(async () => (await card(1)) === '1');
  assert.equal(await card(4), '0');
  assert.equal(await page.locator('#targets-table-wrap tr.edit-row').count(), 1);
  await page.close();
});
