// What an operator does in the console in Chromium against the real tolvane on
// a busy store (fixture/seed_busy.cpp), judged by what is drawn: the narrow
// screen's navigation by keyboard (and by pointer without script), selecting
// a whole filter of 12,345 queued addresses on a phone, address histories with
// 600-character failure texts, counts grouped in threes, the overview without
// tolvane, and a wanted run that does not exist.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { startBusyConsole, TOKEN } from './lib/busy_console.mjs';
import { differingPixels, horizontalOverflow } from './lib/look.mjs';
import { freePort, logIn, startQuessel } from './lib/programs.mjs';

const NB = '\u00a0';
let env, consoleSrv, browser;

before(async () => {
  env = await startBusyConsole();
  ({ quessel: consoleSrv, browser } = env);
});

after(async () => {
  await env?.stop();
});

// A new page of `b` at the given size, motion off, logged in at `path`.
async function openAt(width, height, path, b = browser, base = consoleSrv.base) {
  const page = await b.context.newPage();
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await logIn(page, base, path);
  return page;
}

// Where the sidebar is drawn and where the keyboard focus is.
const navState = (page) => page.evaluate(() => {
  const sidebar = document.querySelector('.sidebar');
  const box = sidebar.getBoundingClientRect();
  const a = document.activeElement;
  return {
    open: box.left >= 0 && getComputedStyle(sidebar).visibility === 'visible',
    shut: box.right <= 0 && getComputedStyle(sidebar).visibility === 'hidden',
    focus: a.id || a.textContent.trim().slice(0, 30) || a.tagName,
    focusInSidebar: sidebar.contains(a),
  };
});

test('narrow screen: the burger works by keyboard, and the closed sidebar is out of the tab order and casts no shadow', async () => {
  const page = await openAt(420, 800, '/overview');
  const announced = () => page.locator('#nav-toggle').ariaSnapshot();

  // The first stop is the burger, drawn with a focus ring and announced as closed.
  await page.keyboard.press('Tab');
  let s = await navState(page);
  assert.equal(s.focus, 'nav-toggle');
  const ring = await page.$eval('.burger', (b) => ({ style: getComputedStyle(b).outlineStyle, width: parseFloat(getComputedStyle(b).outlineWidth) }));
  assert.ok(ring.style === 'solid' && ring.width >= 2, `the focused burger draws no ring: ${JSON.stringify(ring)}`);
  assert.equal(await announced(), '- checkbox "Меню разделов"');
  // Then the page's own controls: none of the closed sidebar's.
  for (let i = 0; i < 15; i++) {
    await page.keyboard.press('Tab');
    s = await navState(page);
    assert.equal(s.focusInSidebar, false, `Tab ${i + 2} reached the closed sidebar's ${s.focus}`);
  }
  for (let i = 0; i < 20 && (await navState(page)).focus !== 'nav-toggle'; i++) await page.keyboard.press('Shift+Tab');
  assert.equal((await navState(page)).focus, 'nav-toggle');

  const cases = [
    { open: 'Enter', close: async () => page.keyboard.press('Escape'), how: 'Esc' },
    { open: 'Space', close: async () => page.mouse.click(400, 400), how: 'the backdrop' },
    { open: 'Enter', close: async () => page.click('.burger'), how: 'the burger' },
  ];
  for (const c of cases) {
    await page.keyboard.press(c.open);
    s = await navState(page);
    assert.ok(s.open && s.focusInSidebar, `${c.open} did not open the sidebar with the focus in it: ${JSON.stringify(s)}`);
    assert.equal(await announced(), '- checkbox "Меню разделов" [checked]');
    // Tab walks on inside the open sidebar.
    await page.keyboard.press('Tab');
    assert.equal((await navState(page)).focusInSidebar, true, 'Tab left the open sidebar at once');
    await c.close();
    s = await navState(page);
    assert.ok(s.shut && s.focus === 'nav-toggle', `closing by ${c.how}: ${JSON.stringify(s)}`);
    assert.equal(await announced(), '- checkbox "Меню разделов"');
  }

  // The left edge of the page draws nothing of the closed sidebar: the same
  // pixels as with the sidebar taken out.
  await page.evaluate(() => document.activeElement.blur());
  const clip = { x: 0, y: 60, width: 16, height: 700 };
  const withSidebar = await page.screenshot({ clip });
  await page.addStyleTag({ content: '.sidebar { display: none !important; }' });
  const without = await page.screenshot({ clip });
  const diff = await differingPixels(browser.context, withSidebar, without);
  assert.equal(diff.count, 0, `the closed sidebar draws ${diff.count} pixels along the left edge (up to ${diff.largest} off)`);
  await page.close();
});

test('narrow screen without script: the burger opens the sidebar by pointer and by Space', async () => {
  const plain = await launch({ javaScriptEnabled: false });
  try {
    const page = await openAt(420, 800, '/overview', plain);
    assert.equal((await navState(page)).shut, true);
    await page.click('.burger');
    assert.equal((await navState(page)).open, true, 'the burger did not open the sidebar');
    await page.click('.burger');
    assert.equal((await navState(page)).shut, true, 'the burger did not close the sidebar');
    await page.focus('#nav-toggle');
    await page.keyboard.press('Space');
    assert.equal((await navState(page)).open, true, 'Space on the burger did not open the sidebar');
  } finally {
    await plain.close();
  }
});

test('a phone selects the page and then the whole filter of 12 345 queued addresses; counts are grouped', async () => {
  const page = await openAt(420, 800, '/ips?state=queued');
  const box = await page.locator('#ips-select-page').boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 420 && box.width > 0, `the select-all box is not drawn: ${JSON.stringify(box)}`);
  assert.equal(await page.locator('.sel-page-text').isVisible(), true);
  assert.equal(await page.textContent('.pager-info'), `Показано 1–50 из 12${NB}345`);

  await page.click('.sel-page');
  assert.equal(await page.locator('input.row-box:checked').count(), 50);
  const scope = page.locator('#ips-scope-link');
  assert.equal(await scope.isVisible(), true, 'the link to the whole filter is not shown');
  assert.equal(await scope.textContent(), `Выбрать все 12${NB}345 по фильтру`);
  await scope.click();
  assert.equal(await page.locator('.ips-scope-msg').isVisible(), true);
  assert.equal(await page.textContent('.ips-scope-msg'), `Выбраны все 12${NB}345 адресов по фильтру (не только на этой странице).`);
  const delAll = page.locator('.ips-del-all');
  assert.equal(await delAll.isVisible(), true);
  assert.equal(await delAll.textContent(), `Удалить все 12${NB}345 по фильтру`);
  assert.deepEqual(await horizontalOverflow(page), []);

  await page.goto(consoleSrv.base + '/ips?state=queued&page=247');
  assert.equal(await page.textContent('.pager-info'), `Показано 12${NB}301–12${NB}345 из 12${NB}345`);
  assert.equal(await page.textContent('.pager-pos'), '247 / 247');
  await page.close();
});

// Every time cell of the open cycle's tables drawn on one line, and every
// long text cell wrapped inside its own cell.
const historyTables = (page) => page.evaluate(() => {
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  };
  const out = { times: [], texts: [] };
  for (const td of document.querySelectorAll('details[open] td, .panel td')) {
    if (!td.getClientRects().length) continue;
    const label = td.dataset.label;
    if (label === 'Время') out.times.push({ text: td.textContent, lines: lines(td) });
    if (label === 'Детали' && td.textContent.length >= 600) {
      const r = td.getBoundingClientRect();
      const wrap = td.closest('.table-wrap').getBoundingClientRect();
      out.texts.push({ lines: lines(td), inside: r.left >= wrap.left - 0.5 && r.right <= wrap.right + 0.5 });
    }
  }
  return out;
});

test('address histories: times stay on one line and a 600-character failure wraps in its own cell', async () => {
  for (const [width, height] of [[1440, 900], [420, 800]]) {
    const page = await openAt(width, height, '/registry/198.51.100.4');
    await page.click('details.cycle summary');
    const registry = await historyTables(page);
    await page.goto(consoleSrv.base + '/ips/198.51.100.4');
    const queue = await historyTables(page);
    for (const [where, got] of [['/registry', registry], ['/ips', queue]]) {
      const at = `${where} at ${width} px`;
      assert.ok(got.times.length >= 10 && got.texts.length >= 1, `${at}: ${JSON.stringify(got)}`);
      assert.deepEqual(got.times.filter((t) => t.lines !== 1), [], `${at}: times broken over lines`);
      for (const t of got.texts) assert.ok(t.inside && t.lines > 2, `${at}: the long text: ${JSON.stringify(t)}`);
      assert.deepEqual(await horizontalOverflow(page), [], at);
    }
    await page.close();
  }
});

test('the overview groups its counts, and without tolvane shows no figures instead of an empty queue', async () => {
  const page = await openAt(1440, 900, '/overview');
  const text = (sel) => page.$eval(sel, (el) => el.innerText.replace(/[ \t\r\n]+/g, ' ').trim());
  const cards = await page.$$eval('#overview-stats .stat-card', (cs) => cs.map((c) => c.innerText.replace(/[ \t\r\n]+/g, ' ').trim()));
  assert.deepEqual(cards.slice(0, 2), [`12${NB}645 ВСЕГО IP`, '10 ВАЛИДАТОРОВ']);
  assert.ok(cards.includes(`12${NB}345 QUEUED`), cards.join(' | '));
  assert.match(await text('#overview-progress'), new RegExp(`^Готово 300 из 12${NB}645 \\(2%\\) · в работе 0 · в очереди 12${NB}345`));
  assert.match(await text('#overview-tables'), new RegExp(`В очереди: 12${NB}345 · открыть весь список.*Показаны ближайшие 10 из 12${NB}345\\.`));
  await page.close();

  // The same console in front of a port where nothing listens.
  const down = await startQuessel({ tolvaneURL: `http://127.0.0.1:${await freePort()}`, token: TOKEN, poll: 30 });
  try {
    const p = await openAt(1440, 900, '/overview', browser, down.base);
    const shown = await p.$eval('main', (m) => m.innerText);
    assert.match(await p.textContent('#error-banner'), /tolvane/);
    const values = await p.$$eval('#overview-stats .stat-value', (vs) => vs.map((v) => v.textContent));
    assert.deepEqual(values, ['—', '—']);
    for (const wrong of ['Сейчас нет адресов в обработке.', 'Пока ничего не завершено.', 'Ничего не найдено по текущему фильтру.']) {
      assert.equal(shown.includes(wrong), false, `the page says "${wrong}" without knowing`);
    }
    assert.match(shown, /В очереди: —/);
    assert.match(shown, /pass — · partial — · fail — · cancelled —/);
    await p.close();
  } finally {
    await down.stop();
  }
});

test('a wanted run that does not exist: the warning, no claim that no run is finished, and a run select that works', async () => {
  const page = await openAt(1440, 900, '/analytics?run=999');
  assert.equal(await page.textContent('#error-banner'), 'Запуск 999 не найден или ещё не завершён.');
  const main = await page.$eval('main', (m) => m.innerText);
  assert.equal(main.includes('Завершённых запусков пока нет'), false, 'the page says no run is finished');
  const select = page.locator('#an-filter select[name=run]');
  assert.equal(await select.isEnabled(), true);
  // Picking a finished run by the keyboard loads its report.
  await select.focus();
  await Promise.all([page.waitForURL(/\/analytics\?run=2$/), page.keyboard.press('ArrowDown')]);
  await page.waitForSelector('#an-kpis .an-tile');
  assert.equal(await page.textContent('#error-banner'), '');
  await page.close();
});
