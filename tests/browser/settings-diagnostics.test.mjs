// The settings and diagnostics pages in Chromium against the built console
// and a scripted tolvane: the TLS rows of the ingress form, a whole re-render
// after each change, one attach start for a double click, the polling that
// settles and reloads the lists, and a row release that carries only its row.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { startFakeTolvane } from './lib/fake_tolvane.mjs';
import { logIn, startQuessel } from './lib/programs.mjs';

let tolvane, consoleSrv, browser, page;

const HOLDS = [
  { address: '203.0.113.1', validator_id: 'v1', fip_id: 'f1', note: '', created_at: '2026-12-01T10:00:00Z' },
  { address: '203.0.113.2', validator_id: 'v2', fip_id: 'f2', note: '', created_at: '2026-12-01T10:00:00Z' },
  { address: '203.0.113.3', validator_id: 'v3', fip_id: 'f3', note: '', created_at: '2026-12-01T10:00:00Z' },
];

function scriptSettings() {
  tolvane.script('GET', '/api/v1/admin/config/orchestrator', { body: { fip_settle_seconds: 7, history_retention_cycles: 30, self_check_max_attempts: 5 } });
  tolvane.script('GET', '/api/v1/admin/config/inbound-checks', { body: { ports: [22, 443], icmp: false, tls_checks: null } });
  tolvane.script('GET', '/api/v1/admin/auto-cycle', { body: { enabled: false, interval_seconds: 600, max_run_seconds: 0, phase: 'idle' } });
  tolvane.script('GET', '/api/v1/admin/config/subnets', { body: { subnets: [] } });
}

before(async () => {
  tolvane = await startFakeTolvane();
  scriptSettings();
  tolvane.script('GET', '/api/v1/admin/diagnostics', { body: HOLDS });
  tolvane.script('GET', '/api/v1/admin/config/validators', { body: [{ validator_id: 'v9', os_port_id: 'p9', state: 'idle' }] });
  consoleSrv = await startQuessel({ tolvaneURL: tolvane.url });
  browser = await launch();
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base, '/settings');
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.close();
});

const sent = (method, path) => tolvane.requests.filter((r) => r.method === method && r.path === path);

test('TLS mode: custom shows the rows and adds one, removing a row focuses the add button', async () => {
  await page.goto(consoleSrv.base + '/settings');
  const fields = page.locator('[data-tls-fields]');
  assert.equal(await fields.isHidden(), true);
  await page.selectOption('select[name=tls_mode]', 'custom');
  assert.equal(await fields.isVisible(), true);
  assert.equal(await page.locator('[data-tls-rows] [data-tls-row]').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'tls_port');
  await page.click('[data-tls-add]');
  assert.equal(await page.locator('[data-tls-rows] [data-tls-row]').count(), 2);
  await page.locator('[data-tls-rows] [data-tls-remove]').first().click();
  assert.equal(await page.locator('[data-tls-rows] [data-tls-row]').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Добавить TLS-проверку');
  await page.selectOption('select[name=tls_mode]', 'disabled');
  assert.equal(await fields.isHidden(), true);
  assert.equal(await fields.evaluate((f) => f.disabled), true);
});

test('an ingress change sends the rows; its refusal stays in the panel and leaves what was typed', async () => {
  tolvane.script('PUT', '/api/v1/admin/config/inbound-checks', { status: 400, body: { error: 'port 8443 repeats' } });
  await page.goto(consoleSrv.base + '/settings');
  await page.fill('input[name=ports]', '22, 443');
  await page.selectOption('select[name=tls_mode]', 'custom');
  await page.fill('[data-tls-rows] input[name=tls_port]', '8443');
  await page.selectOption('[data-tls-rows] select[name=tls_version]', '1.3');
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/settings/inbound-checks')),
    page.click('text=Сохранить проверки'),
  ]);
  await page.waitForSelector('#inbound-settings-panel .alert');
  const put = sent('PUT', '/api/v1/admin/config/inbound-checks').at(-1);
  assert.deepEqual(JSON.parse(put.body), { ports: [22, 443], icmp: false, tls_checks: [{ port: 8443, version: '1.3' }] });
  assert.equal(await page.textContent('#inbound-settings-panel .alert'), 'tolvane: 400 port 8443 repeats');
  assert.equal(await page.textContent('#error-banner'), '');
  // The refused change is not lost: the form still holds what was typed.
  assert.equal(await page.inputValue('select[name=tls_mode]'), 'custom');
  assert.equal(await page.inputValue('input[name=ports]'), '22, 443');
  assert.equal(await page.inputValue('[data-tls-rows] input[name=tls_port]'), '8443');
  // Accepted, the four panels are drawn anew from what tolvane stores.
  tolvane.script('PUT', '/api/v1/admin/config/inbound-checks', { body: {} });
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/settings/inbound-checks')),
    page.click('text=Сохранить проверки'),
  ]);
  await page.waitForFunction(() => !document.querySelector('#inbound-settings-panel .alert'));
  assert.equal(await page.inputValue('select[name=tls_mode]'), 'auto');
  for (const id of ['auto-cycle-panel', 'check-settings-panel', 'inbound-settings-panel', 'subnet-settings-panel']) {
    assert.equal(await page.locator('#settings-form-wrap #' + id).count(), 1, id);
  }
});

test('the schedule takes minutes with a comma and the cycle switch posts without a body', async () => {
  tolvane.script('PUT', '/api/v1/admin/auto-cycle', { body: {} });
  tolvane.script('POST', '/api/v1/admin/auto-cycle/start', { body: {} });
  await page.goto(consoleSrv.base + '/settings');
  assert.equal(await page.inputValue('input[name=interval_minutes]'), '10');
  // A number field takes no comma in Chromium, so the value is sent as typed by a script.
  await page.evaluate(() => { document.querySelector('input[name=interval_minutes]').type = 'text'; });
  await page.fill('input[name=interval_minutes]', '1,5');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings/auto-cycle')), page.click('text=Сохранить расписание')]);
  assert.deepEqual(JSON.parse(sent('PUT', '/api/v1/admin/auto-cycle').at(-1).body), { interval_seconds: 90, max_run_seconds: 0 });
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings/auto-cycle/start')), page.click('text=Включить')]);
  assert.equal(sent('POST', '/api/v1/admin/auto-cycle/start').length, 1);
});

test('a double click starts one operation; polling settles, reloads the lists and frees the button', async () => {
  let polls = 0;
  tolvane.script('POST', '/api/v1/admin/diagnostics/operations', { status: 202, body: { id: 'x' }, delayMs: 300 });
  tolvane.script('GET', '/api/v1/admin/diagnostics/operations/', { status: 404, body: { error: 'x' } });
  const startsBefore = sent('POST', '/api/v1/admin/diagnostics/operations').length;
  await page.goto(consoleSrv.base + '/diagnostics');
  const key = await page.inputValue('#diagnostics-key');
  const browserURLs = [];
  page.on('request', (r) => browserURLs.push(new URL(r.url())));
  const seen = (path) => browserURLs.some((u) => u.pathname === path && u.searchParams.get('operation') === key);
  assert.match(key, /^[A-Z2-7]{26}$/);
  tolvane.script('GET', '/api/v1/admin/diagnostics/operations/' + key, () => {
    polls += 1;
    return { body: { id: key, items: [{ address: '203.0.113.9', status: polls < 2 ? 'running' : 'attached', validator_id: 'v9' }] } };
  });
  await page.fill('textarea[name=addresses]', '203.0.113.9');
  await page.dblclick('#diagnostics-submit');
  await page.waitForSelector('#diagnostics-operation[data-pending="true"]');
  assert.equal(await page.isDisabled('#diagnostics-submit'), true);
  await page.waitForSelector('#diagnostics-operation:not([data-pending]) >> text=привязан к v9', { timeout: 10000 });
  assert.equal(sent('POST', '/api/v1/admin/diagnostics/operations').length - startsBefore, 1);
  assert.match(page.url(), new RegExp('/diagnostics\\?operation=' + key + '$'));
  const next = await page.inputValue('#diagnostics-key');
  assert.match(next, /^[A-Z2-7]{26}$/);
  assert.notEqual(next, key);
  await page.waitForFunction(() => !document.getElementById('diagnostics-submit').disabled);
  // The list reloads carry the settled operation's id.
  for (let i = 0; i < 50 && !(seen('/diagnostics/holds') && seen('/diagnostics/validators')); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(seen('/diagnostics/holds'), true);
  assert.equal(seen('/diagnostics/validators'), true);
});

test('a row release carries only its own address, not the ticked boxes', async () => {
  tolvane.script('POST', '/api/v1/admin/diagnostics/detach', { body: { results: [{ address: '203.0.113.3', status: 'detached' }] } });
  await page.goto(consoleSrv.base + '/diagnostics');
  await page.check('input[data-diag-address][value="203.0.113.1"]');
  await page.check('input[data-diag-address][value="203.0.113.2"]');
  const confirms = [];
  page.once('dialog', (d) => { confirms.push(d.message()); d.accept(); });
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/diagnostics/detach')),
    page.locator('tr', { hasText: '203.0.113.3' }).locator('button', { hasText: 'Отвязать' }).click(),
  ]);
  assert.deepEqual(confirms, ['Отвязать 203.0.113.3?']);
  assert.deepEqual(JSON.parse(sent('POST', '/api/v1/admin/diagnostics/detach').at(-1).body), { addresses: ['203.0.113.3'] });
  await page.waitForSelector('#diagnostics-action-result >> text=отвязан');

  // The ticked ones go with "Отвязать выбранные".
  await page.goto(consoleSrv.base + '/diagnostics');
  await page.check('input[data-diag-address][value="203.0.113.1"]');
  await page.check('input[data-diag-address][value="203.0.113.2"]');
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/diagnostics/detach')), page.click('text=Отвязать выбранные')]);
  assert.deepEqual(JSON.parse(sent('POST', '/api/v1/admin/diagnostics/detach').at(-1).body), { addresses: ['203.0.113.1', '203.0.113.2'] });
});
