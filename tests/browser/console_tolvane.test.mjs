// The console in Chromium against the real tolvane on the in-memory cloud: an operator
// logs in, sees the queue that tolvane seeded, and sees an address queued through the
// admin API appear on the next poll.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/browser.mjs';
import { tolvaneLink } from './lib/look.mjs';
import { logIn, startQuessel, startTolvane } from './lib/programs.mjs';

const token = 'browser-test-admin-token';
let tolvane;
let tolvaneURL;
let quessel;
let browser;

before(async () => {
  // The shipped configuration on loopback, with its database in the run's own folder and
  // no target outside this machine.
  tolvane = await startTolvane({ token });
  tolvaneURL = tolvane.url;
  quessel = await startQuessel({ tolvaneURL, token, poll: 1 });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  const q = await quessel?.stop();
  const t = await tolvane?.stop();
  assert.deepEqual(q, { code: 0, signal: null }, quessel?.output());
  assert.deepEqual(t, { code: 0, signal: null }, tolvane?.output());
});

test('overview shows tolvane\'s queue and follows it', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base);
  const total = () => page.textContent('#overview-stats .stat-card:first-child .stat-value');
  // The two seeded addresses.
  assert.equal(await total(), '2');
  assert.equal(await page.locator('#error-banner .alert').count(), 0, await page.content());
  assert.match(await page.textContent('.conn'), /^tolvane$/);

  const reply = await fetch(`${tolvaneURL}/api/v1/admin/ips`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ addresses: ['127.0.0.12'] }),
  });
  assert.equal(reply.status, 200, await reply.text());
  await page.waitForFunction(() =>
    document.querySelector('#overview-stats .stat-card .stat-value')?.textContent === '3');
  await page.close();
});

test('a console whose token tolvane refuses shows the refusal as an error and the link to tolvane down', async () => {
  const refused = await startQuessel({ tolvaneURL, token: 'not-the-admin-token', poll: 1 });
  const page = await browser.context.newPage();
  try {
    await logIn(page, refused.base);
    const banner = page.locator('#error-banner .alert');
    assert.equal(await banner.count(), 1, await page.content());
    assert.equal((await banner.textContent()).trim(), 'tolvane: 401 unauthorized');
    assert.ok(await banner.evaluate((a) => a.classList.contains('alert-danger') && a.getClientRects().length > 0));
    const down = {
      text: 'tolvane · нет связи',
      title: 'Нет связи с tolvane: tolvane: 401 unauthorized',
      red: true,
    };
    assert.deepEqual(await tolvaneLink(page), down);
    // The polled block brings the link again with each refusal: it stays down.
    await page.waitForResponse((r) => r.url().includes('/overview/fragment'), { timeout: 15_000 });
    await page.waitForTimeout(200);
    assert.deepEqual(await tolvaneLink(page), down);
  } finally {
    await page.close();
    const q = await refused.stop();
    assert.deepEqual(q, { code: 0, signal: null }, refused.output());
  }
  // Its log said so once at start, naming the variable.
  assert.match(refused.output(), /level=WARN msg="tolvane refuses the admin token[^\n]*env=QUESSEL_TOLVANE_TOKEN/);
});
