// How the analytics, comparison and registry views look in Chromium, against
// the built console and a scripted tolvane with fixed reports: bar widths,
// hidden blocks, heat colours, narrow screens, style tokens and contrast in
// both themes, the error-class dialog and its column heads.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeConsole } from './lib/fake_console.mjs';
import { bars, hiddenWithBox, horizontalOverflow, lowContrast, overlaps, setTheme, undefinedTokens, unlabelledCells } from './lib/look.mjs';
import { logIn } from './lib/programs.mjs';

const RUNS = [
  { id: 7, kind: 'manual', state: 'finalized', started_at: '2026-11-04T11:00:00Z', finalized_at: '2026-11-04T11:30:00Z', addresses: 40, pass: 20, total: 40 },
  { id: 6, kind: 'manual', state: 'finalized', started_at: '2026-11-03T11:00:00Z', finalized_at: '2026-11-03T11:30:00Z', addresses: 40, pass: 20, total: 40 },
  { id: 5, kind: 'auto', state: 'finalized', started_at: '2026-11-02T11:00:00Z', finalized_at: '2026-11-02T11:20:00Z', addresses: 30, pass: 10, total: 30 },
];

const subnet = (i) => ({ cidr: `10.0.${i}.0/24`, label: i === 0 ? 'офис' : '', addresses: 10 + i, pass: i, egress_ok: i, ingress_ok: 10 });
const matrixRow = (i, percent) => ({ cidr: `10.0.${i}.0/24`, partial: 5, percent });

// Run 7: 11 subnets, three reasons, two egress targets of unequal failures,
// three error classes, three validators.
const FULL = {
  run: { id: 7, rechecked: 2 },
  summary: { addresses: 40, pass: 20, partial: 15, fail: 5, egress_ok: 30, ingress_ok: 25, egress_https_any_failed: 4, ingress_ssh_any_failed: 3,
    egress_https_all_failed: 2, egress_https_all_targets_failed: 1, ingress_ssh_all_failed: 1, addresses_per_minute: 1.3 },
  quality: { late_failed_checks_at_pass: 2, late_failed_addresses_at_pass: 1, ingress_failed_checks: 6, ingress_failed_late: 1, incomplete_addresses: 1, pass_with_failed_addresses: 1, pass_by_facts: 19 },
  reasons: [{ name: 'egress', count: 12 }, { name: 'ingress', count: 3 }, { name: 'неполный набор', count: 0 }],
  subnets: Array.from({ length: 11 }, (_, i) => subnet(i)),
  targets: { types: ['https'], targets: ['a.example.com', 'b.example.org', 'c.example.net'], failed: { https: [8, 2, 1] } },
  matrix: { https: Array.from({ length: 11 }, (_, i) => matrixRow(i, [10 * (i % 10), 50, 95])) },
  sites: { types: ['ssh', 'tcp-22', 'tcp-443', 'tls'], rows: [{ site: 'site-a', stats: [{ ok: 9, total: 10 }, { ok: 5, total: 10 }, { ok: 10, total: 10 }, { ok: 7, total: 10 }] }] },
  errors: [{ name: 'ICMP: нет ответа', count: 9 }, { name: 'timeout', count: 6 }, { name: 'refused', count: 1 }],
  validators: [{ validator: 'val-3', ok: 8, total: 10 }, { validator: 'val-5', ok: 10, total: 10 }, { validator: 'val-12', ok: 2, total: 10 }],
};

// Run 5: three subnets, and matrix values just off the heat steps' edges.
const EDGES = [89.6, 89.4, 14.5, 14.4, 74.5, 0.4];
const SMALL = {
  ...FULL,
  run: { id: 5, rechecked: 0 },
  subnets: FULL.subnets.slice(0, 3),
  matrix: { https: [matrixRow(0, EDGES)] },
  targets: { types: ['https'], targets: EDGES.map((_, i) => `t${i}.example`), failed: { https: EDGES.map(() => 1) } },
};

const ERRLIST = {
  columns: ['Адрес', 'Подсеть', 'Метка подсети', 'Площадка', 'Валидатор', 'Вердикт адреса', 'Статус'],
  rows: [
    ['10.0.0.1', '10.0.0.0/24', '', 'site-a', 'v3', 'pass', 'после вердикта'],
    ['10.0.0.2', '10.0.0.0/24', '', 'site-a', 'v12', 'partial', 'в вердикте'],
    ['10.0.0.3', '10.0.1.0/24', '', 'site-a', 'v12', 'partial', 'в вердикте'],
    ['10.0.0.4', '10.0.1.0/24', '', 'site-a', 'v5', 'partial', 'в вердикте'],
  ],
};

// Run 6: validator ids of every form, with the short names tolvane's lists
// give them (its store's rule: "v" and the number that ends the id read as a
// 64-bit integer, else the id; 1048576 marks "no number").
const SHORT_NAMES = [
  { id: 'validator-01', short: 'v1' },
  { id: '42', short: 'v42' },
  { id: 'node-a', short: 'node-a' },
  { id: 'x-1048576', short: 'x-1048576' },
  { id: 'w-99999999999999999999', short: 'w-99999999999999999999' },
  { id: 'w-9223372036854775807', short: 'v9223372036854775807' },
  { id: 'w-0000000000000000000000000003', short: 'v3' },
];
const NAMED = {
  ...FULL,
  run: { id: 6, rechecked: 0 },
  validators: SHORT_NAMES.map((v) => ({ validator: v.id, ok: 1, total: 2 })),
};
const NAMED_ERRLIST = {
  columns: ERRLIST.columns,
  rows: SHORT_NAMES.flatMap((v, i) => Array.from({ length: i + 1 }, () => ['10.0.0.1', '10.0.0.0/24', '', 'site-a', v.short, 'partial', 'в вердикте'])),
};

const COMPARE = {
  runs: { base: { id: 5, addresses: 30, rechecked: 0 }, target: { id: 7, addresses: 40, rechecked: 2 } },
  cancelled: { base: 0, target: 0 },
  groups: { new: 12, left: 2, common: 28, changed: 9, same: 19 },
  indicators: [
    { key: 'verdict_pass', name: 'pass', base: 10, target: 20, delta: 10, new: 6, left: 1, entered: 5, exited: 0 },
    { key: 'egress_https_any', name: 'Egress https: есть провалы', base: 6, target: 4, delta: -2, new: 1, left: 1, entered: 0, exited: 2 },
  ],
  transitions: { verdicts: ['pass', 'partial', 'fail'], matrix: [[8, 1, 0], [5, 9, 1], [0, 2, 2]], new: [6, 4, 2], left: [1, 1, 0] },
};

let env, page;
const base = () => env.quessel.base;

before(async () => {
  env = await startFakeConsole({
    script: (tolvane) => {
      tolvane.script('GET', '/api/v1/admin/analytics/runs', { body: RUNS });
      tolvane.script('GET', '/api/v1/admin/config/subnets', { body: { subnets: [{ cidr: '10.0.0.0/8', label: '' }] } });
      tolvane.script('GET', '/api/v1/admin/analytics/runs/7', { body: FULL });
      tolvane.script('GET', '/api/v1/admin/analytics/runs/5', { body: SMALL });
      tolvane.script('GET', '/api/v1/admin/analytics/runs/7/lists/error', { body: ERRLIST });
      tolvane.script('GET', '/api/v1/admin/analytics/runs/6', { body: NAMED });
      tolvane.script('GET', '/api/v1/admin/analytics/runs/6/lists/error', { body: NAMED_ERRLIST });
      tolvane.script('GET', '/api/v1/admin/analytics/runs/7/lists/verdict_pass', { body: { columns: ['Адрес', 'Подсеть'], rows: [['10.0.0.1', '10.0.0.0/24']] } });
      tolvane.script('GET', '/api/v1/admin/analytics/compare', { body: COMPARE });
      tolvane.script('GET', '/api/v1/admin/analytics/compare/lists/common', { body: ERRLIST });
      tolvane.script('GET', '/api/v1/admin/registry', { body: { items: [], total: 0 } });
      tolvane.script('GET', '/api/v1/admin/registry/breakdown', {
        body: { addresses: 12, rows: [{ key: 'a', label: 'a.example', total: 12, ok: 12 }, { key: 'b', label: 'b.example', total: 12, ok: 3 }, { key: 'c', label: 'c.example', total: 12, ok: 0 }] },
      });
    },
  });
  page = await env.browser.context.newPage();
  await logIn(page, base(), '/analytics');
});

after(async () => {
  await env?.stop();
});

async function openReport(query) {
  await page.goto(base() + '/analytics' + query);
  await page.waitForSelector('#an-kpis .an-tile');
}

// Opens the error-class list of `cls` and waits until its columns are drawn.
async function openErrorList(cls) {
  await page.click(`#an-errs [data-cls="${cls}"]`);
  await page.waitForSelector('#an-dlg-dist .an-col');
}

// Each bar's drawn width against value / largest value of its chart (±1 px);
// the report's bars are never narrower than `least` percent.
function assertProportional(fills, values, what, least = 1) {
  assert.equal(fills.length, values.length, `${what}: ${JSON.stringify(fills)}`);
  const max = Math.max(1, ...values);
  fills.forEach((f, i) => {
    const want = Math.max(least, values[i] * 100 / max) * f.track / 100;
    assert.ok(Math.abs(f.width - want) <= 1, `${what} ${f.label}: ${f.width.toFixed(1)} px, want ${want.toFixed(1)} of ${f.track.toFixed(1)}`);
  });
}

test('every bar is as wide as its value: reasons, targets, error classes and the registry chart', async () => {
  await page.setViewportSize({ width: 1280, height: 900 });
  await openReport('?run=7');
  const all = await bars(page);
  assert.deepEqual(all.bad, []);
  assertProportional((await bars(page, '#an-reasons')).fills, [12, 3, 0], 'Почему partial');
  assertProportional((await bars(page, '#an-targets')).fills, [8, 2, 1], 'Egress по целям');
  assertProportional((await bars(page, '#an-errs')).fills, [9, 6, 1], 'Классы ошибок ingress');
  const fills = (await bars(page, '#an-reasons')).fills;
  assert.ok(fills[0].width > 100, `the longest reason bar is drawn: ${JSON.stringify(fills[0])}`);

  // The other bars: the subnets' share bars across, the validators' columns up.
  const other = await page.evaluate(() => {
    const share = (el, across) => {
      const f = el.getBoundingClientRect();
      const t = el.parentElement.getBoundingClientRect();
      return Math.round(1000 * (across ? f.width / t.width : f.height / t.height)) / 10;
    };
    const minis = [...document.querySelectorAll('#an-subtbl tbody tr:first-child .an-mini > span')].map((s) => share(s, true));
    return { minis, cols: [...document.querySelectorAll('#an-vals .an-col-fill')].map((c) => share(c, false)) };
  });
  // Worst subnet first: 10.0.0.0/24, pass 0 and egress OK 0 of 10, ingress OK 10 of 10.
  assert.deepEqual(other.minis, [0, 0, 100]);
  // Failure shares of val-3, val-5 and val-12: 20%, 0% and 80%.
  assert.deepEqual(other.cols, [20, 0, 80]);

  // The registry chart, on the registry page and under the analytics filter.
  for (const path of ['/registry?direction=egress&protocol=https', '/analytics?run=7&direction=egress&protocol=https']) {
    await page.goto(base() + path);
    await page.waitForSelector('#registry-breakdown .an-bar-row');
    const chart = await bars(page, '#registry-breakdown');
    assert.deepEqual(chart.bad, [], path);
    assertProportional(chart.fills, [12, 3, 0], path, 0);
  }
});

test('hidden blocks and buttons have no box', async () => {
  const cases = [
    { query: '?run=7&direction=egress', none: ['#an-sec-in'], shown: ['#an-sec-eg', '#an-sec-val', '#an-allsub'] },
    { query: '?run=7&direction=ingress', none: ['#an-sec-eg', '#an-sec-val'], shown: ['#an-sec-in', '#an-allsub'] },
    { query: '?run=5', none: ['#an-allsub', '#an-empty'], shown: ['#an-sec-in', '#an-sec-eg'] },
  ];
  for (const c of cases) {
    await openReport(c.query);
    assert.deepEqual(await hiddenWithBox(page), [], c.query);
    for (const sel of c.none) assert.equal(await page.$eval(sel, (el) => el.getClientRects().length), 0, `${c.query}: ${sel} is drawn`);
    for (const sel of c.shown) assert.ok(await page.$eval(sel, (el) => el.getBoundingClientRect().height > 0), `${c.query}: ${sel} is not drawn`);
  }
  // A list without a distribution leaves its area without a box.
  await openReport('?run=7');
  await page.click('#an-kpis [data-list="verdict_pass"]');
  await page.waitForSelector('#an-dlg-tbl tbody tr');
  assert.deepEqual(await hiddenWithBox(page), []);
  assert.equal(await page.$eval('#an-dlg-dist', (el) => el.getClientRects().length), 0);
});

test('a heat cell takes the colour of the value it shows', async () => {
  await openReport('?run=5');
  const cells = await page.$$eval('#an-matrix tbody tr:first-child td', (tds) => {
    const legend = [...document.querySelectorAll('#an-hlegend .an-legend-item')].map((it) => {
      const [lo, hi] = it.textContent.replace('%', '').split('–').map(Number);
      return { lo, hi, colour: getComputedStyle(it.querySelector('.an-swatch')).backgroundColor };
    });
    return tds.slice(2).map((td) => {
      const shown = Number(td.textContent.replace('%', ''));
      const step = legend.find((l) => shown >= l.lo && shown <= l.hi);
      return { text: td.textContent, colour: getComputedStyle(td).backgroundColor, legend: step && step.colour };
    });
  });
  assert.deepEqual(cells.map((c) => c.text), ['90%', '89%', '15%', '14%', '75%', '0%']);
  for (const c of cells) assert.equal(c.colour, c.legend, `${c.text} is drawn in another step's colour`);
});

test('at 420 px the tables scroll sideways with their heads, and nothing else leaves the window', async () => {
  await page.setViewportSize({ width: 420, height: 800 });
  try {
    const pages = ['/analytics?run=7', '/analytics/compare?base=5&target=7', '/registry?direction=egress&protocol=https'];
    for (const path of pages) {
      await page.goto(base() + path);
      await page.waitForSelector('.an-bar-row, #cmp-ind tbody tr');
      assert.deepEqual(await unlabelledCells(page), [], path);
      assert.deepEqual(await horizontalOverflow(page), [], path);
    }
    // The heat matrix keeps its rows: every cell of a row on one line, inside a wrapper that scrolls.
    await page.goto(base() + '/analytics?run=7');
    await page.waitForSelector('#an-matrix tbody tr');
    const matrix = await page.$eval('#an-matrix', (t) => {
      const tops = [...t.tBodies[0].rows[0].cells].map((c) => Math.round(c.getBoundingClientRect().top));
      const wrap = t.closest('.an-tblwrap');
      return { tops: new Set(tops).size, scrolls: getComputedStyle(wrap).overflowX };
    });
    assert.deepEqual(matrix, { tops: 1, scrolls: 'auto' });

    // The dialog fits the window, and its table keeps its head too.
    await openErrorList('timeout');
    const box = await page.$eval('#an-dlg', (d) => d.getBoundingClientRect().toJSON());
    assert.ok(box.left >= 0 && box.right <= 420 && box.top >= 0 && box.bottom <= 800, JSON.stringify(box));
    assert.deepEqual(await unlabelledCells(page), []);
    assert.deepEqual(await horizontalOverflow(page), []);
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
});

test('every style token in use is defined, in the light, dark and system dark themes', async () => {
  const pages = ['/analytics?run=7', '/analytics/compare?base=5&target=7', '/registry?direction=egress&protocol=https'];
  try {
    for (const path of pages) {
      await page.goto(base() + path);
      await page.waitForSelector('.an-bar-row, #cmp-ind tbody tr');
      for (const theme of ['light', 'dark', 'system']) {
        await page.emulateMedia({ colorScheme: theme === 'system' ? 'dark' : 'light' });
        await page.evaluate((t) => { if (t === 'system') delete document.documentElement.dataset.theme; }, theme);
        if (theme !== 'system') await setTheme(page, theme);
        const tokens = await undefinedTokens(page);
        assert.ok(tokens.used > 20, `${path}: ${tokens.used} tokens found`);
        assert.deepEqual(tokens.bad, [], `${path} in the ${theme} theme`);
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
  }
});

test('notes, the run note and the dialog text read at 4.5:1 in both themes', async () => {
  await openReport('?run=7');
  await openErrorList('timeout');
  const notes = '.an-note, #an-runnote, .an-tile-desc, .an-vlabels span, .an-dlg-note, .an-info, .an-subs-head, .an-dlg-dist h3';
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    const got = await lowContrast(page, notes);
    assert.ok(got.checked >= 8, `${theme}: only ${got.checked} notes found`);
    assert.deepEqual(got.bad, [], theme);
  }
  await setTheme(page, 'light');
});

test('the error-class dialog: axis labels under their columns, clear of the chips', async () => {
  await openReport('?run=7');
  await openErrorList('ICMP: нет ответа');
  assert.deepEqual(await page.$$eval('#an-dlg-dist .an-col-axis', (a) => a.map((e) => e.textContent)), ['3', '5', '12']);
  assert.deepEqual(await overlaps(page, '#an-dlg-dist .an-col-axis', '#an-dlg-dist .an-chip'), []);
  const geo = await page.$eval('#an-dlg-dist .an-cols', (cols) => {
    const c = cols.getBoundingClientRect();
    return [...cols.querySelectorAll('.an-col-axis')].map((a) => {
      const r = a.getBoundingClientRect();
      return { below: r.top >= c.bottom - 0.5, height: r.height, centred: Math.abs((r.left + r.right) / 2 - (a.parentElement.getBoundingClientRect().left + a.parentElement.getBoundingClientRect().right) / 2) < 1 };
    });
  });
  for (const g of geo) assert.ok(g.below && g.height > 5 && g.centred, JSON.stringify(geo));
  // The chips do not sit on each other either.
  assert.deepEqual(await overlaps(page, '#an-dlg-dist .an-chip:nth-child(odd)', '#an-dlg-dist .an-chip:nth-child(even)'), []);
});

test('the error-class chart names each validator as the lists of tolvane do: one column each, none twice', async () => {
  await openReport('?run=6');
  await openErrorList('timeout');
  const cols = await page.$$eval('#an-dlg-dist .an-col', (cs) => cs.map((c) => ({
    axis: c.querySelector('.an-col-axis').textContent,
    tip: c.dataset.tip,
    height: c.querySelector('.an-col-fill').getBoundingClientRect().height / c.getBoundingClientRect().height,
  })));
  assert.equal(cols.length, SHORT_NAMES.length, JSON.stringify(cols.map((c) => c.axis)));
  SHORT_NAMES.forEach((v, i) => {
    assert.equal(cols[i].axis, v.short.replace(/^v/, ''), v.id);
    assert.equal(cols[i].tip, `валидатор ${v.short}: ${i + 1} проверок`, v.id);
    assert.ok(Math.abs(cols[i].height - (i + 1) / SHORT_NAMES.length) < 0.02, `${v.id}: ${cols[i].height}`);
  });
  // The validator panel's labels use the same names.
  assert.equal(await page.textContent('#an-vfirst'), 'валидатор v1');
  assert.equal(await page.textContent('#an-vlast'), 'валидатор v3');
});

test('the column heads info mark: drawn by the page fonts, lower case, tooltip on keyboard focus', async () => {
  await openReport('?run=7');
  await openErrorList('timeout');
  const mark = await page.$eval('#an-dlg-tbl th[data-tip] .an-info', (m) => {
    const st = getComputedStyle(m);
    const family = st.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '');
    // The unicode ranges of the page's own font faces of that family.
    const ranges = [];
    for (const sheet of document.styleSheets) {
      for (const r of sheet.cssRules) {
        if (!(r instanceof CSSFontFaceRule) || r.style.getPropertyValue('font-family').replace(/["']/g, '').trim() !== family) continue;
        for (const part of (r.style.getPropertyValue('unicode-range') || 'U+0-10FFFF').split(',')) {
          const [lo, hi] = part.trim().replace(/^U\+/i, '').split('-').map((h) => parseInt(h, 16));
          ranges.push([lo, hi ?? lo]);
        }
      }
    }
    const text = m.textContent;
    const uncovered = [...text].filter((ch) => !ranges.some(([lo, hi]) => ch.codePointAt(0) >= lo && ch.codePointAt(0) <= hi));
    const b = m.getBoundingClientRect();
    return { family, faces: ranges.length, uncovered, transform: st.textTransform, round: st.borderTopLeftRadius === '50%' && Math.abs(b.width - b.height) < 1, drawn: b.width > 6 };
  });
  assert.ok(mark.faces > 0, `no font face of ${mark.family}`);
  assert.deepEqual(mark, { ...mark, uncovered: [], transform: 'none', round: true, drawn: true });

  // Shift+Tab from the focused close button walks back into the column heads.
  let focused = null;
  for (let i = 0; i < 8 && !focused; i++) {
    await page.keyboard.press('Shift+Tab');
    focused = await page.evaluate(() => (document.activeElement.matches('th[data-tip]') ? document.activeElement.dataset.tip : null));
  }
  assert.ok(focused, 'no column head took the keyboard focus');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('an-tip')).opacity === '1', null, { timeout: 5000 })
    .catch(() => assert.fail('the tooltip does not show on keyboard focus'));
  const tip = await page.$eval('#an-tip', (t) => {
    const r = t.getBoundingClientRect();
    const th = document.activeElement.getBoundingClientRect();
    return { text: t.textContent, below: r.top >= th.bottom, inWindow: r.left >= 0 && r.right <= window.innerWidth };
  });
  assert.deepEqual(tip, { text: focused, below: true, inWindow: true });
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => !document.getElementById('an-tip').classList.contains('on'), null, { timeout: 5000 })
    .catch(() => assert.fail('the tooltip stays after the focus left'));
});
