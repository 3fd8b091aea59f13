// The console in Chromium against a fake tolvane: login, the overview and its polling,
// the filter, and a tolvane failure in the banner.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/browser.mjs';
import { startFakeTolvane } from './lib/fake_tolvane.mjs';
import { credentials, logIn, startQuessel } from './lib/programs.mjs';

let tolvane;
let quessel;
let browser;

const admin = (path) => `/api/v1/admin${path}`;

async function waitFor(cond, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

function scriptHealthy(totalIPs) {
  tolvane.script('GET', admin('/status'), {
    body: { total_ips: totalIPs, ips_by_state: { queued: 1, done: totalIPs - 1 }, total_validators: 2,
            results_by_overall: { pass: totalIPs - 1 } },
  });
  tolvane.script('GET', admin('/ips'), {
    body: { items: [{ ID: 1, IPAddress: '198.51.100.7', State: 'done', OverallResult: 'pass',
                      AggregatedAt: '2026-11-05T11:03:00Z' }], total: 1 },
  });
  tolvane.script('GET', admin('/auto-cycle'), { body: { enabled: false } });
  tolvane.script('GET', admin('/ips/scan'), { body: { running: false, state: 'done' } });
  tolvane.script('GET', admin('/diagnostics'), { body: [] });
}

before(async () => {
  tolvane = await startFakeTolvane();
  scriptHealthy(3);
  quessel = await startQuessel({ tolvaneURL: tolvane.url, poll: 1 });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  const status = await quessel?.stop();
  await tolvane?.close();
  assert.deepEqual(status, { code: 0, signal: null }, quessel?.output());
});

test('login: the guard sends to the form, a wrong password is refused, the right one leads on', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${quessel.base}/overview`);
  assert.equal(page.url(), `${quessel.base}/login?next=%2Foverview`);
  assert.equal(await page.textContent('h1'), 'Halvorn — вход');

  await page.fill('input[name=username]', credentials.user);
  await page.fill('input[name=password]', 'wrong');
  await page.click('button[type=submit]');
  await page.waitForSelector('.alert-warning');
  assert.equal((await page.textContent('.alert-warning')).trim(), 'Неверный логин или пароль');

  await page.fill('input[name=username]', credentials.user);
  await page.fill('input[name=password]', credentials.password);
  await Promise.all([page.waitForURL(`${quessel.base}/overview`), page.click('button[type=submit]')]);
  assert.equal(await page.textContent('h1'), 'Обзор');
  assert.match(await page.textContent('.session-user'), new RegExp(credentials.user));

  // Log out: back on the form, and the overview needs a login again. A poll of the overview
  // that was on its way is answered with a redirect to the form too, and that second
  // navigation may cut the first one short: wait for the form, not for one navigation.
  await page.click('text=Выйти');
  await waitFor(async () => page.url() === `${quessel.base}/login` &&
    (await page.textContent('h1').catch(() => '')) === 'Halvorn — вход', 30_000);
  await page.goto(`${quessel.base}/overview`);
  assert.equal(page.url(), `${quessel.base}/login?next=%2Foverview`);
  await page.close();
});

test('overview: polling refreshes the totals and shows and clears a tolvane failure', async () => {
  const page = await browser.context.newPage();
  await logIn(page, quessel.base);
  const total = () => page.textContent('#overview-stats .stat-card:first-child .stat-value');
  assert.equal(await total(), '3');
  assert.equal(await page.locator('#error-banner .alert').count(), 0);

  // New totals arrive with the next poll, out of band, without a reload.
  scriptHealthy(9);
  await page.waitForFunction(() =>
    document.querySelector('#overview-stats .stat-card .stat-value')?.textContent === '9');
  assert.match(await page.textContent('#overview-progress'), /Готово 8 из 9 \(88%\)/);

  // tolvane fails: the banner appears on the next poll.
  tolvane.script('GET', admin('/status'), { status: 500, body: { error: 'store closed' } });
  await page.waitForSelector('#error-banner .alert-danger');
  assert.equal((await page.textContent('#error-banner .alert-danger')).trim(), 'tolvane: 500 store closed');

  // And goes again once tolvane recovers.
  scriptHealthy(4);
  await page.waitForFunction(() => document.querySelector('#error-banner .alert') === null);
  await page.waitForFunction(() =>
    document.querySelector('#overview-stats .stat-card .stat-value')?.textContent === '4');

  // A full page after a lost connection marks it in the sidebar.
  await tolvane.close();
  await page.reload();
  assert.match(await page.textContent('.conn'), /tolvane · нет связи/);
  assert.match(await page.textContent('#error-banner .alert-danger'), /^tolvane недоступен: /);
  tolvane = await startFakeTolvane({ port: Number(new URL(tolvane.url).port) });
  await page.close();
});

test('overview: the filter asks tolvane for that result only and never submits the form', async () => {
  scriptHealthy(3);
  const page = await browser.context.newPage();
  await logIn(page, quessel.base);
  const before = tolvane.requests.length;
  await page.selectOption('select[name=status]', 'fail');
  await page.waitForFunction(() => !document.querySelector('.queue-line'));
  const asked = tolvane.requests.slice(before).filter((r) => r.path === admin('/ips')).map((r) => r.query);
  assert.ok(asked.some((q) => q.includes('result=fail')), asked.join('\n'));
  assert.ok(!asked.some((q) => q.includes('order=sequence') && q.includes('result=fail')));

  // Enter in the search field stays on the page.
  await page.fill('input[name=q]', '198.51');
  await page.press('input[name=q]', 'Enter');
  await page.waitForFunction(() => document.querySelector('#overview-tables') !== null);
  assert.equal(page.url(), `${quessel.base}/overview`);
  await waitFor(() => tolvane.requests.some((r) => r.query.includes('q=198.51')));
  const searched = tolvane.requests.filter((r) => r.path === admin('/ips') && r.query.includes('q=198.51'));
  assert.ok(searched.length > 0);
  await page.close();
});

test('theme toggle: switches from the effective theme and keeps the choice across pages', async () => {
  scriptHealthy(3);
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme: 'light' });
  await logIn(page, quessel.base);
  const scheme = () => page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
  assert.equal(await scheme(), 'light');
  await page.click('#themeToggle');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await scheme(), 'dark');
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  // A browser that prefers dark starts dark and toggles to light.
  await page.evaluate(() => localStorage.removeItem('theme'));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.reload();
  assert.equal(await scheme(), 'dark');
  await page.click('#themeToggle');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
  await page.close();
});
