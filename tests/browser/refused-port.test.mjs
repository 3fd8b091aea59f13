// The validators page in Chromium against the built tolvane in mode real on a
// stand-in cloud, where validator-1's port holds a floating IP of another
// project: the page says so on the validator's row, in words and a warning
// pill a person can see, at desktop and phone widths and in both themes; once
// the floating IP is taken off and the port has taken an address, the row is
// as any other.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launch } from './lib/browser.mjs';
import { startFakeCloud } from './lib/fake_cloud.mjs';
import { escapesPanels, horizontalOverflow, lowContrast, setTheme } from './lib/look.mjs';
import { binary, freePort, logIn, startProgram, startQuessel } from './lib/programs.mjs';

const ADMIN = 'browser-refused-admin-token';
const AGENT = 'browser-refused-agent-token';
const ADDRESS = '203.0.113.21';

let dir, cloud, tolvane, tolvaneURL, consoleSrv, browser, page;

async function validators() {
  const res = await fetch(tolvaneURL + '/api/v1/admin/config/validators', { headers: { Authorization: 'Bearer ' + ADMIN } });
  assert.equal(res.status, 200);
  return Object.fromEntries((await res.json()).map((v) => [v.validator_id, v]));
}

async function until(what, probe, bound = 30_000) {
  const end = Date.now() + bound;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'halvorn-refused-port-'));
  cloud = await startFakeCloud();
  cloud.add('fip-theirs', '198.51.100.77', { port: 'port-validator-1', project: 'another-project' });
  cloud.add('fip-ours', ADDRESS);
  const port = await freePort();
  tolvaneURL = `http://127.0.0.1:${port}`;
  const config = [
    'server:', `  listen_addr: "127.0.0.1:${port}"`,
    'database:', `  path: "${join(dir, 'tolvane.db')}"`,
    'openstack:', '  mode: real', '  auth_method: token', '  request_timeout_seconds: 10',
    'orchestrator:', '  poll_interval_seconds: 1',
    'validators:', '  - validator_id: validator-1', '    os_port_id: port-validator-1',
    'targets:', '  web:', '    - https://127.0.0.1/',
    'ip_addresses: []', '',
  ].join('\n');
  tolvane = await startProgram({
    bin: binary('tolvane'),
    name: 'tolvane.yaml',
    config,
    env: {
      PATH: process.env.PATH, TOLVANE_ADMIN_TOKEN: ADMIN, TOLVANE_AGENT_TOKEN: AGENT,
      OS_AUTH_URL: cloud.identityURL, OS_PROJECT_ID: cloud.projectID, OS_TOKEN: cloud.token,
      OS_REGION_NAME: 'RegionOne', OS_INTERFACE: 'public',
    },
    url: `${tolvaneURL}/healthz`,
  });
  const sub = await fetch(tolvaneURL + '/api/v1/admin/ips', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + ADMIN, 'Content-Type': 'application/json' },
    body: JSON.stringify({ addresses: [ADDRESS] }),
  });
  assert.equal(sub.status, 200, await sub.text());
  await until('tolvane to meet the refusal', async () => (await validators())['validator-1'].port_refusal);
  consoleSrv = await startQuessel({ tolvaneURL, token: ADMIN });
  browser = await launch();
  page = await browser.context.newPage();
  await logIn(page, consoleSrv.base, '/validators');
});

after(async () => {
  await browser?.close();
  await consoleSrv?.stop();
  await tolvane?.stop();
  await cloud?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a refused port is shown on its validator until an association on it succeeds', async () => {
  for (const [width, theme] of [[1280, 'light'], [390, 'dark']]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(consoleSrv.base + '/validators');
    await setTheme(page, theme);
    const row = page.locator('tr', { hasText: 'validator-1' });
    const pill = row.locator('.pill', { hasText: 'порт занят' });
    const note = row.locator('.port-refusal');
    assert.ok(await pill.isVisible(), `${width}: the pill is shown`);
    assert.ok(await note.isVisible(), `${width}: the note is shown`);
    const text = await note.innerText();
    assert.match(text, /Порт не принимает плавающий IP: похоже, на нём плавающий IP другого проекта/);
    assert.match(text, /Найдите и отсоедините его/);
    assert.match(text, /Отказов: \d+ с /);
    assert.match(text, /следующая проба не раньше /);
    // Drawn as a warning: its colour is the danger pill's, unlike the state's own pill.
    const colours = await row.locator('.pill').evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
    assert.equal(colours.length, 2);
    assert.notEqual(colours[0], colours[1], `${width}: the refusal pill stands apart from the state pill`);
    const box = await note.boundingBox();
    assert.ok(box && box.height > 0 && box.width > 0 && box.width <= width, `${width}: the note has a box inside the page`);
    assert.deepEqual(await horizontalOverflow(page), [], `${width}: nothing sticks out sideways`);
    assert.deepEqual(await escapesPanels(page), [], `${width}: nothing leaves its panel`);
    const contrast = await lowContrast(page, '.port-refusal, .port-refused');
    assert.ok(contrast.checked > 0);
    assert.deepEqual(contrast.bad, [], `${width} ${theme}: readable`);
  }

  // The operator takes the other project's floating IP off the port; the
  // next try associates the address, and the row says nothing more.
  cloud.setPort('fip-theirs', null);
  await until('the port to take the address', async () => cloud.portOf('fip-ours') === 'port-validator-1');
  await until('the refusal to end', async () => !(await validators())['validator-1'].port_refusal);
  await page.goto(consoleSrv.base + '/validators');
  const row = page.locator('tr', { hasText: 'validator-1' });
  assert.equal(await row.locator('.port-refused').count(), 0);
  assert.equal(await row.locator('.port-refusal').count(), 0);
});
