// The queue and configuration pages in Chromium against the real tolvane on the in-memory
// cloud: what the operator does in the page is what tolvane stores.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/browser.mjs';
import { logIn, startQuessel, startTolvane } from './lib/programs.mjs';

const token = 'browser-test-admin-token';
let tolvane;
let quessel;
let browser;

async function waitFor(cond, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  tolvane = await startTolvane({ token });
  quessel = await startQuessel({ tolvaneURL: tolvane.url, token });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  const q = await quessel?.stop();
  const t = await tolvane?.stop();
  assert.deepEqual(q, { code: 0, signal: null }, quessel?.output());
  assert.deepEqual(t, { code: 0, signal: null }, tolvane?.output());
});

test('addresses submitted in the page become queue rows in tolvane', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/ips');
  await page.fill('textarea[name=addresses]', '127.0.0.21\n127.0.0.22, 127.0.0.21');
  await page.click('text=Добавить / перепроверить');
  await waitFor(async () => (await page.textContent('#ips-table-wrap')).includes('127.0.0.22'));
  assert.equal(await page.inputValue('textarea[name=addresses]'), '');
  assert.equal(await page.locator('#error-banner .alert').count(), 0, await page.content());
  const listed = await tolvane.api('GET', '/ips?q=127.0.0.2&limit=50');
  assert.deepEqual(listed.items.map((i) => i.IPAddress).sort(), ['127.0.0.21', '127.0.0.22']);
  // The table's rows carry the stored record's fields.
  const row = page.locator('#ips-table-wrap tbody tr', { hasText: '127.0.0.21' });
  assert.equal(await row.locator('a').getAttribute('href'), '/ips/127.0.0.21');
  assert.match(await row.textContent(), /queued/);
  await page.close();
});

test('a validator created and deleted in the page', async () => {
  // An idle validator claims a queued address on tolvane's next pass, and a validator that holds
  // one cannot be deleted: leave nothing queued for the new one to take.
  const queued = async () => (await tolvane.api('GET', '/ips?state=queued&limit=100')).items.map((i) => i.IPAddress);
  const waiting = await queued();
  if (waiting.length > 0) await tolvane.api('POST', '/ips/delete', { addresses: waiting });
  assert.deepEqual(await queued(), []);
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/validators');
  await page.fill('input[name=validator_id]', 'v-browser-7');
  await page.fill('form[hx-post="/validators"] input[name=os_port_id]', 'port-7');
  await page.click('text=Добавить');
  await waitFor(async () => (await page.textContent('#validators-table-wrap')).includes('v-browser-7'));
  const stored = await tolvane.api('GET', '/config/validators');
  const v = stored.find((x) => x.validator_id === 'v-browser-7');
  assert.ok(v, JSON.stringify(stored));
  assert.equal(v.os_port_id, 'port-7');

  page.on('dialog', (d) => {
    assert.equal(d.message(), 'Удалить валидатор v-browser-7?');
    d.accept();
  });
  await page.locator('tr', { hasText: 'v-browser-7' }).locator('button', { hasText: 'Удалить' }).click();
  await waitFor(async () => !(await page.textContent('#validators-table-wrap')).includes('v-browser-7'));
  const after = await tolvane.api('GET', '/config/validators');
  assert.equal(after.some((x) => x.validator_id === 'v-browser-7'), false);
  await page.close();
});

test('a check type switched off and on again in the page', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base, '/check-types');
  const row = () => page.locator('#checktypes-table-wrap tr', { hasText: 'https' });
  const stored = async () => (await tolvane.api('GET', '/config/check-types')).find((c) => c.name === 'https');
  assert.equal((await stored()).enabled, true);
  await row().locator('text=Выключить').click();
  await waitFor(async () => (await row().textContent()).includes('Включить'));
  assert.equal((await stored()).enabled, false);
  assert.deepEqual((await stored()).targets, ['web']);
  await row().locator('text=Включить').click();
  await waitFor(async () => (await row().textContent()).includes('Выключить'));
  assert.equal((await stored()).enabled, true);
  assert.deepEqual((await stored()).targets, ['web']);
  assert.equal(await page.locator('#error-banner .alert').count(), 0, await page.content());
  await page.close();
});
