// The console's frame in Chromium against a scripted tolvane, judged by what is drawn: the
// sidebar on a narrow screen closes by Esc, by the backdrop and by the burger; the overview's
// stat labels stay inside their cards; example text in empty fields is muted; and no page load
// leaves an error in the browser's console (the site icon included).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/browser.mjs';
import { startFakeConsole } from './lib/fake_console.mjs';
import { logIn } from './lib/programs.mjs';

let env;
let quessel;
let browser;

const admin = (path) => `/api/v1/admin${path}`;

// Every state, so the longest labels (awaiting_self_check, assigning_fip) are on the page.
const BY_STATE = {
  queued: 4, assigning_fip: 1, awaiting_self_check: 1, checking: 2, aggregating: 1, done: 1234567, failed: 3, occupied: 1,
};

function scriptTolvane(tolvane) {
  tolvane.script('GET', admin('/status'), {
    body: { total_ips: 1234580, ips_by_state: BY_STATE, total_validators: 2, results_by_overall: { pass: 1 } },
  });
  tolvane.script('GET', admin('/ips'), { body: { items: [], total: 0 } });
  tolvane.script('GET', admin('/auto-cycle'), { body: { enabled: false, interval_seconds: 600, phase: 'idle' } });
  tolvane.script('GET', admin('/ips/scan'), { body: { running: false, state: 'idle' } });
  tolvane.script('GET', admin('/diagnostics'), { body: [] });
  tolvane.script('GET', admin('/config/orchestrator'), {
    body: { fip_settle_seconds: 7, history_retention_cycles: 30, self_check_max_attempts: 5 },
  });
  tolvane.script('GET', admin('/config/inbound-checks'), { body: { ports: [], icmp: false, tls_checks: null } });
  tolvane.script('GET', admin('/config/subnets'), { body: { subnets: [] } });
  tolvane.script('GET', admin('/config/validators'), { body: [] });
  tolvane.script('GET', admin('/config/sites'), { body: [] });
  tolvane.script('GET', admin('/config/targets'), { body: [{ name: 'web', targets: ['https://127.0.0.1/'] }] });
  tolvane.script('GET', admin('/config/check-types'), { body: [] });
  tolvane.script('GET', admin('/registry'), { body: { items: [], total: 0 } });
  tolvane.script('GET', admin('/analytics/runs'), { body: [] });
}

before(async () => {
  // The overview polls rarely: these tests look at what one load draws.
  env = await startFakeConsole({ script: scriptTolvane, poll: 30 });
  ({ quessel, browser } = env);
});

after(async () => {
  const status = await env?.stop();
  assert.deepEqual(status, { code: 0, signal: null }, quessel?.output());
});

// A new page at the given size, logged in, at `path`; motion off so a box is where it ends up.
async function openAt(width, height, path) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await logIn(page, quessel.base, path);
  return page;
}

test('narrow screen: the sidebar closes by Esc, by the backdrop and by the burger', async () => {
  const page = await openAt(600, 800, '/overview');
  // Where the sidebar is drawn, and what a click at the middle of the burger would reach.
  const state = () => page.evaluate(() => {
    const box = document.querySelector('.sidebar').getBoundingClientRect();
    const burger = document.querySelector('.burger').getBoundingClientRect();
    const hit = document.elementFromPoint(burger.x + burger.width / 2, burger.y + burger.height / 2);
    return {
      open: box.right > 0 && box.left >= 0,
      shut: box.right <= 0,
      burgerReached: !!hit && !!hit.closest('.burger'),
    };
  });
  const waitShut = (how) => page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0,
    null, { timeout: 5_000 }).catch(() => { throw new Error(`the sidebar is still drawn after ${how}`); });
  const burgerAt = async () => {
    const b = await page.locator('.burger').boundingBox();
    return [b.x + b.width / 2, b.y + b.height / 2];
  };
  const open = async () => {
    await page.mouse.click(...(await burgerAt()));
    await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0,
      null, { timeout: 5_000 }).catch(() => { throw new Error('the burger did not open the sidebar'); });
    const s = await state();
    assert.equal(s.open, true);
    // The open sidebar leaves the burger where a person can click it.
    assert.equal(s.burgerReached, true, 'the open sidebar covers the burger');
    // Its links are drawn above the backdrop and can be followed.
    const reachable = await page.evaluate(() => {
      const link = document.querySelector('.sidebar .nav-link[href="/ips"]').getBoundingClientRect();
      const hit = document.elementFromPoint(link.x + link.width / 2, link.y + link.height / 2);
      return !!hit && !!hit.closest('.sidebar');
    });
    assert.equal(reachable, true, 'the sidebar\'s links are covered');
  };

  // The backdrop's box, null when none is drawn.
  const backdropBox = () => page.evaluate(() => {
    const el = document.querySelector('.nav-backdrop');
    const r = el?.getBoundingClientRect();
    return r && r.width > 0 && r.height > 0 ? { left: r.left, width: r.width } : null;
  });
  assert.equal((await state()).shut, true, 'the sidebar is drawn before the burger was used');
  assert.equal(await backdropBox(), null, 'a backdrop is drawn over a closed sidebar');

  await open();
  assert.notEqual(await backdropBox(), null, 'no backdrop beside the open sidebar');
  await page.keyboard.press('Escape');
  await waitShut('Esc');
  assert.equal(await backdropBox(), null);

  await open();
  // A click on the page beside the sidebar lands on the backdrop and closes it.
  await page.mouse.click(500, 400);
  await waitShut('a click beside it');
  assert.equal(await backdropBox(), null);

  await open();
  // So does a click on the top bar beside the burger.
  const brand = await page.locator('.topbar-mobile .brand-name').boundingBox();
  await page.mouse.click(brand.x + brand.width / 2, brand.y + brand.height / 2);
  await waitShut('a click on the top bar');

  await open();
  await page.mouse.click(...(await burgerAt()));
  await waitShut('the burger');
  await page.close();
});

test('overview: every stat label lies inside its card, wide and narrow', async () => {
  for (const [width, height] of [[1280, 800], [900, 800], [600, 800], [360, 740]]) {
    const page = await openAt(width, height, '/overview');
    const cards = await page.evaluate(() => [...document.querySelectorAll('#overview-stats .stat-card')].map((card) => {
      const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      const label = card.querySelector('.stat-label');
      const range = document.createRange();
      range.selectNodeContents(label);
      // The card, the label's place inside its padding, and the drawn text line by line.
      return {
        text: label.textContent,
        card: box(card.getBoundingClientRect()),
        label: box(label.getBoundingClientRect()),
        lines: [...range.getClientRects()].map(box),
      };
    }));
    assert.equal(cards.length, 2 + Object.keys(BY_STATE).length);
    const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 &&
      inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
    for (const { text, card, label, lines } of cards) {
      assert.ok(within(label, card), `${width}px: the label ${text} lies outside its card`);
      assert.ok(lines.length > 0, `${width}px: the label ${text} draws nothing`);
      for (const l of lines) {
        assert.ok(within(l, label), `${width}px: the label ${text} runs over its card's padding: ${JSON.stringify({ label, line: l })}`);
      }
    }
    await page.close();
  }
});

test('empty fields show their example text muted, not in the colour of entered text', async () => {
  const page = await openAt(1280, 800, '/overview');
  for (const path of ['/overview', '/ips', '/registry', '/diagnostics', '/settings', '/targets', '/validators', '/sites',
    '/check-types']) {
    await page.goto(quessel.base + path);
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      const fields = await page.evaluate(() => {
        const probe = document.createElement('span');
        probe.style.color = 'var(--text-3)';
        document.body.append(probe);
        const muted = getComputedStyle(probe).color;
        probe.remove();
        return {
          muted,
          fields: [...document.querySelectorAll('[placeholder]')].filter((el) => el.getClientRects().length > 0).map((el) => ({
            name: el.name,
            text: getComputedStyle(el).color,
            placeholder: getComputedStyle(el, '::placeholder').color,
            opacity: getComputedStyle(el, '::placeholder').opacity,
          })),
        };
      });
      assert.ok(fields.fields.length > 0, `${path}: no field with example text`);
      for (const f of fields.fields) {
        const where = `${path} (${theme}) ${f.name}`;
        assert.notEqual(f.placeholder, f.text, `${where}: the example text has the colour of entered text`);
        assert.equal(f.placeholder, fields.muted, `${where}: the example text is not in the muted tone`);
        assert.equal(f.opacity, '1', `${where}: the example text is faded further`);
      }
    }
  }
  await page.close();
});

test('no page load leaves an error in the console, the site icon included', async () => {
  // A browser of its own: one that asked for the icon before remembers the answer.
  const fresh = await launch();
  const page = await fresh.context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()} (${page.url()})`); });
  page.on('pageerror', (e) => problems.push(`script: ${e.message} (${page.url()})`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });

  // The login page first: the icon is answered before a session exists.
  await page.context().clearCookies();
  await page.goto(`${quessel.base}/login`);
  await logIn(page, quessel.base, '/overview');
  for (const path of ['/ips', '/registry', '/analytics', '/diagnostics', '/validators', '/sites', '/targets', '/check-types',
    '/settings', '/overview']) {
    await page.goto(quessel.base + path, { waitUntil: 'networkidle' });
  }
  assert.deepEqual(problems, []);
  // The icon itself, as any client gets it: an image, without a login.
  const reply = await fetch(`${quessel.base}/favicon.ico`, { redirect: 'manual' });
  assert.equal(reply.status, 200);
  assert.equal(reply.headers.get('content-type'), 'image/x-icon');
  assert.deepEqual([...new Uint8Array(await reply.arrayBuffer()).slice(0, 4)], [0, 0, 1, 0]);
  await fresh.close();
});
