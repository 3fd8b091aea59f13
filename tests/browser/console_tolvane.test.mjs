// The console in Chromium against the real tolvane on the in-memory cloud: an operator
// logs in, sees the queue that tolvane seeded, and sees an address queued through the
// admin API appear on the next poll.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { launch } from './lib/browser.mjs';
import { binary, freePort, logIn, startProgram, startQuessel } from './lib/programs.mjs';

const token = 'browser-test-admin-token';
let tolvane;
let tolvaneURL;
let quessel;
let browser;

before(async () => {
  const port = await freePort();
  tolvaneURL = `http://127.0.0.1:${port}`;
  // The shipped configuration on loopback, with its database in the run's own folder and
  // no target outside this machine.
  const config = readFileSync(new URL('../../configs/tolvane.yaml', import.meta.url), 'utf8')
    .replace(/listen_addr: "[^"]*"/, `listen_addr: "127.0.0.1:${port}"`)
    .replace(/^(\s*path:).*$/m, '$1 tolvane.db')
    .replaceAll('https://example.com/', 'https://127.0.0.1/');
  assert.ok(config.includes(`127.0.0.1:${port}`));
  tolvane = await startProgram({
    bin: binary('tolvane'),
    name: 'tolvane.yaml',
    config,
    env: { PATH: process.env.PATH, TOLVANE_ADMIN_TOKEN: token, TOLVANE_AGENT_TOKEN: 'browser-test-agent-token' },
    url: `${tolvaneURL}/healthz`,
  });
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
