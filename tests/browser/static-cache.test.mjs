// The console's static files are kept by the browser and asked for again by
// entity tag: over plain HTTP (a GET carries the tag, a GET with it answers
// 304 without the bytes, a stale tag gets the file, HEAD names the same tag
// and length), and in Chromium, where a second visit of a page moves only
// headers for them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { freePort, logIn, startQuessel } from './lib/programs.mjs';

let quessel;

before(async () => {
  // Static files need no tolvane: nothing listens where the console points.
  quessel = await startQuessel({ tolvaneURL: `http://127.0.0.1:${await freePort()}`, poll: 30 });
});

after(async () => {
  await quessel?.stop();
});

test('a static file carries its tag; asked again with it, the answer is 304 without a body', async () => {
  for (const path of ['/static/dashboard.css', '/static/vendor/htmx.min.js', '/static/vendor/fonts/jetbrains-mono-latin-400-normal.woff2', '/favicon.ico']) {
    const first = await fetch(quessel.base + path);
    assert.equal(first.status, 200, path);
    const body = Buffer.from(await first.arrayBuffer());
    const tag = first.headers.get('etag');
    assert.match(tag ?? '', /^"[0-9a-f]{32}"$/, path);
    assert.equal(first.headers.get('cache-control'), 'no-cache', path);

    const cases = [
      { name: 'its own tag', inm: tag, status: 304 },
      { name: 'its tag as a weak one, among others', inm: `"0000", W/${tag}`, status: 304 },
      { name: 'any', inm: '*', status: 304 },
      { name: 'a stale tag', inm: '"00000000000000000000000000000000"', status: 200 },
    ];
    for (const c of cases) {
      const r = await fetch(quessel.base + path, { headers: { 'If-None-Match': c.inm } });
      const got = Buffer.from(await r.arrayBuffer());
      assert.equal(r.status, c.status, `${path}: ${c.name}`);
      assert.equal(r.headers.get('etag'), tag, `${path}: ${c.name}`);
      assert.equal(r.headers.get('cache-control'), 'no-cache', `${path}: ${c.name}`);
      assert.equal(got.length, c.status === 304 ? 0 : body.length, `${path}: ${c.name}`);
    }
    const head = await fetch(quessel.base + path, { method: 'HEAD' });
    assert.equal(head.status, 200, path);
    for (const h of ['etag', 'cache-control', 'content-type']) assert.equal(head.headers.get(h), first.headers.get(h), `${path}: HEAD ${h}`);
    // The length GET sends, without the bytes.
    assert.equal(head.headers.get('content-length'), String(body.length), `${path}: HEAD content-length`);
    assert.equal((await head.arrayBuffer()).byteLength, 0, `${path}: HEAD body`);
  }
  // A page is never kept: it always shows what tolvane holds now.
  const login = await fetch(quessel.base + '/login');
  assert.equal(login.headers.get('etag'), null);
});

test('in Chromium a second visit revalidates the static files instead of loading them again', async () => {
  const browser = await launch();
  try {
    const page = await browser.context.newPage();
    await logIn(page, quessel.base, '/overview');
    const statics = () => page.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname.startsWith('/static/'))
      .map((e) => ({ path: new URL(e.name).pathname, transfer: e.transferSize, body: e.encodedBodySize })));
    // From an empty cache (the login page loaded the same files).
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.clearBrowserCache');
    await page.goto(quessel.base + '/overview');
    const first = await statics();
    assert.ok(first.some((e) => e.path === '/static/vendor/htmx.min.js' && e.transfer > e.body), JSON.stringify(first));
    await page.goto(quessel.base + '/overview');
    const second = await statics();
    const htmx = second.find((e) => e.path === '/static/vendor/htmx.min.js');
    assert.ok(htmx, JSON.stringify(second));
    // Only a 304's headers crossed the wire (or nothing, from memory): far
    // less than the file did the first time.
    const before = new Map(first.map((e) => [e.path, e.transfer]));
    for (const e of second) {
      assert.ok(e.transfer < 1024 && e.transfer < (before.get(e.path) ?? Infinity), `${e.path} loaded again: ${JSON.stringify(e)} (first ${before.get(e.path)})`);
    }
  } finally {
    await browser.close();
  }
});
