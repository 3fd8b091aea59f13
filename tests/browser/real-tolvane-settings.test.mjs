// The settings and diagnostics pages in Chromium against the built tolvane on
// the in-memory cloud: settings changed through the console come back from
// tolvane's store, and a diagnostic hold is placed on a free floating IP and
// released again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launch } from './lib/browser.mjs';
import { binary, freePort, logIn, startProgram, startQuessel } from './lib/programs.mjs';

const ADMIN = 'browser-real-admin-token';
const AGENT = 'browser-real-agent-token';
const ADDRESS = '127.0.0.50';

let dir, tolvane, tolvaneURL, consoleSrv, browser, page;

async function call(method, path, token, body) {
  const res = await fetch(tolvaneURL + path, {
    method,
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.text() };
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'halvorn-real-settings-'));
  const port = await freePort();
  tolvaneURL = `http://127.0.0.1:${port}`;
  const config = [
    'server:', `  listen_addr: "127.0.0.1:${port}"`,
    'database:', `  path: "${join(dir, 'tolvane.db')}"`,
    'openstack:', '  mode: mock',
    'validators:', '  - validator_id: validator-1', '    os_port_id: port-validator-1',
    'targets:', '  web:', '    - https://127.0.0.1/',
    'ip_addresses:', `  - ${ADDRESS}`, '',
  ].join('\n');
  tolvane = await startProgram({
    bin: binary('tolvane'),
    name: 'tolvane.yaml',
    config,
    env: { PATH: process.env.PATH, TOLVANE_ADMIN_TOKEN: ADMIN, TOLVANE_AGENT_TOKEN: AGENT },
    url: `${tolvaneURL}/healthz`,
  });
  // The address leaves the queue (its floating IP stays free in the cloud),
  // so the validator stays idle once it has registered.
  const del = await call('DELETE', '/api/v1/admin/ips/' + ADDRESS, ADMIN);
  assert.ok(del.status < 300, 'delete: ' + del.status + ' ' + del.body);
  const reg = await call('POST', '/api/v1/agents/register', AGENT, { validator_id: 'validator-1', hostname: 'v1.test' });
  assert.ok(reg.status < 300, 'register: ' + reg.status + ' ' + reg.body);
  consoleSrv = await startQuessel({ tolvaneURL, token: ADMIN });
  browser = await launch();
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base, '/settings');
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('settings round-trip through tolvane', async () => {
  await page.goto(consoleSrv.base + '/settings');
  await page.fill('input[name=fip_settle_seconds]', '9');
  await page.fill('input[name=history_retention_cycles]', '12');
  await page.fill('input[name=self_check_max_attempts]', '7');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings')), page.click('text=Сохранить параметры')]);

  await page.fill('input[name=ports]', '22, 8443');
  await page.selectOption('select[name=tls_mode]', 'custom');
  await page.fill('[data-tls-rows] input[name=tls_port]', '8443');
  await page.selectOption('[data-tls-rows] select[name=tls_version]', '1.2');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings/inbound-checks')), page.click('text=Сохранить проверки')]);

  await page.fill('textarea[name=subnets]', '10.0.0.0/8 офис\n192.168.0.0/16');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings/subnets')), page.click('text=Сохранить подсети')]);

  await page.goto(consoleSrv.base + '/settings');
  assert.equal(await page.textContent('#error-banner'), '');
  assert.equal(await page.inputValue('input[name=fip_settle_seconds]'), '9');
  assert.equal(await page.inputValue('input[name=history_retention_cycles]'), '12');
  assert.equal(await page.inputValue('input[name=self_check_max_attempts]'), '7');
  assert.equal(await page.inputValue('input[name=ports]'), '22, 8443');
  assert.equal(await page.inputValue('select[name=tls_mode]'), 'custom');
  assert.equal(await page.inputValue('[data-tls-rows] input[name=tls_port]'), '8443');
  assert.equal(await page.inputValue('[data-tls-rows] select[name=tls_version]'), '1.2');
  assert.equal(await page.inputValue('textarea[name=subnets]'), '10.0.0.0/8 офис\n192.168.0.0/16\n');

  // tolvane's own refusal shows in the page banner.
  await page.fill('input[name=self_check_max_attempts]', '0');
  await page.evaluate(() => { document.querySelector('input[name=self_check_max_attempts]').removeAttribute('min'); });
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings')), page.click('text=Сохранить параметры')]);
  assert.match(await page.textContent('#error-banner'), /^tolvane: 400 /);
  // The refused value stays in the field for the operator to mend; tolvane keeps 7.
  assert.equal(await page.inputValue('input[name=self_check_max_attempts]'), '0');
  await page.goto(consoleSrv.base + '/settings');
  assert.equal(await page.inputValue('input[name=self_check_max_attempts]'), '7');
});

test('a diagnostic hold is placed and released on the in-memory cloud', async () => {
  await page.goto(consoleSrv.base + '/diagnostics');
  assert.equal(await page.locator('#diag-validator option[value="validator-1"]').count(), 1);
  await page.fill('textarea[name=addresses]', ADDRESS);
  await page.click('#diagnostics-submit');
  await page.waitForSelector('#diagnostics-operation:not([data-pending]) >> text=привязан к validator-1', { timeout: 20000 });
  await page.waitForSelector(`#diagnostics-wrap td:text-is("${ADDRESS}")`);
  assert.equal(await page.locator('#diag-validator option[value="validator-1"]').count(), 0);

  page.once('dialog', (d) => d.accept());
  await page.locator('#diagnostics-wrap tr', { hasText: ADDRESS }).locator('button', { hasText: 'Отвязать' }).click();
  await page.waitForSelector('#diagnostics-action-result >> text=отвязан');
  await page.waitForSelector('#diagnostics-wrap >> text=Удерживаемых адресов нет.');
  await page.waitForSelector('#diag-validator option[value="validator-1"]', { state: 'attached' });
});
