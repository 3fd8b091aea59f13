// How the console looks in Chromium against the real tolvane on a busy store
// (fixture/seed_busy.cpp: two runs of 300 addresses, validators validator-01 to
// validator-10, a 60-character site name, a long subnet label, 600-character
// failure texts, 12,345 queued addresses), at 1440×900 and 420×800 in both
// themes: the error-class chart has one column per validator, names give way
// to figures, the registry's levels carry the colour of their counts and
// fields show a focus ring. The report view and the error-class dialog are
// kept as screenshots. Every page's contrast and errors: busy-pages.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { BANNER_CLASS, NARROW, busyPage, WIDE } from './lib/busy_console.mjs';
import { horizontalOverflow, keepScreenshot, setTheme } from './lib/look.mjs';

let page;
const { visit } = busyPage((p) => { page = p; });

// Opens the error-class list of `cls` and waits until its columns are drawn.
async function openErrorList(cls) {
  await page.click(`#an-errs [data-cls="${cls}"]`);
  await page.waitForSelector('#an-dlg-dist .an-col');
  await page.waitForSelector('#an-dlg-tbl tbody tr');
}

test('the error-class chart draws one column per validator, as tall as its rows, in both themes and widths', async () => {
  const shots = [];
  for (const size of [WIDE, NARROW]) {
    await visit('/analytics?run=2', size);
    const validators = await page.$eval('#analytics-data', (s) => JSON.parse(s.textContent).report.validators.map((v) => v.validator));
    assert.deepEqual(validators, Array.from({ length: 10 }, (_, i) => `validator-${String(i + 1).padStart(2, '0')}`));
    // The validator panel names the first and last as tolvane's lists do.
    assert.equal(await page.textContent('#an-vfirst'), 'валидатор v1');
    assert.equal(await page.textContent('#an-vlast'), 'валидатор v10');
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      shots.push(await keepScreenshot(page, `busy-report-${theme}-${size[0]}.png`));
    }
    await setTheme(page, 'light');

    await openErrorList(BANNER_CLASS);
    const drawn = await page.evaluate(() => {
      const cols = [...document.querySelectorAll('#an-dlg-dist .an-col')];
      const rows = [...document.querySelectorAll('#an-dlg-tbl tbody tr')].map((tr) => tr.children[4].textContent);
      return {
        axis: cols.map((c) => c.querySelector('.an-col-axis').textContent),
        tips: cols.map((c) => c.dataset.tip),
        heights: cols.map((c) => c.querySelector('.an-col-fill').getBoundingClientRect().height / c.getBoundingClientRect().height),
        rows,
      };
    });
    // One column per validator of the report, in its order, named as in the rows.
    assert.deepEqual(drawn.axis, ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10'], `${size[0]} px`);
    const counts = drawn.axis.map((n) => drawn.rows.filter((v) => v === `v${n}`).length);
    assert.equal(counts.reduce((a, b) => a + b, 0), drawn.rows.length, `every row's validator has its column: ${drawn.rows.join(' ')}`);
    const most = Math.max(...counts);
    drawn.heights.forEach((h, i) => {
      const want = Math.max(1, counts[i] * 100 / most) / 100;
      assert.ok(Math.abs(h - want) < 0.02, `${size[0]} px: column v${drawn.axis[i]} is ${(h * 100).toFixed(1)}% high, want ${(want * 100).toFixed(1)}% (${counts[i]} of ${most})`);
      assert.match(drawn.tips[i], new RegExp(`^валидатор v${drawn.axis[i]}: ${counts[i]} проверок$`));
    });
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      shots.push(await keepScreenshot(page, `busy-error-dialog-${theme}-${size[0]}.png`));
    }
    await setTheme(page, 'light');
  }
  assert.equal(shots.length, 8);
});

// For each cell of `tables` (selectors): where it is drawn against the box
// that clips it, and whether its text is drawn whole.
const cellsAgainstWrap = (tables) => page.evaluate((sels) => {
  const out = [];
  for (const sel of sels) {
    const table = document.querySelector(sel);
    const wrap = table.closest('.an-tblwrap') || table.parentElement;
    const w = wrap.getBoundingClientRect();
    out.push({ sel, scrolls: wrap.scrollWidth > wrap.clientWidth + 1 });
    for (const cell of table.querySelectorAll('th, td')) {
      const r = cell.getBoundingClientRect();
      out.push({
        sel,
        text: cell.textContent.trim().slice(0, 40),
        inside: r.left >= w.left - 0.5 && r.right <= w.right + 0.5,
        whole: cell.scrollWidth <= cell.clientWidth + 1,
      });
    }
  }
  return out;
}, tables);

// Where each head (wide) or each cell of the first row (a card, narrow) of
// the dialog's table lies against the dialog's scrolling box.
const dialogColumns = () => page.evaluate(() => {
  const box = document.querySelector('.an-dlg-scroll').getBoundingClientRect();
  const head = [...document.querySelectorAll('#an-dlg-tbl thead th')].filter((th) => th.getClientRects().length > 0);
  const cells = head.length ? head : [...document.querySelector('#an-dlg-tbl tbody tr').children];
  return cells.map((c) => {
    const r = c.getBoundingClientRect();
    return { name: head.length ? c.firstChild.textContent.trim() : c.dataset.label, inside: r.left >= box.left - 0.5 && r.right <= box.right + 0.5 };
  });
});

test('long names wrap in their columns and the figures beside them stay in view, wide and narrow', async () => {
  for (const size of [WIDE, NARROW]) {
    const at = `${size[0]} px`;
    await visit('/analytics?run=2', size);
    // Ingress by site (a 60-character site name) and subnets (a long label).
    const cells = await cellsAgainstWrap(['#an-sites', '#an-subtbl']);
    assert.deepEqual(cells.filter((c) => c.scrolls), [], `${at}: a table scrolls sideways`);
    assert.deepEqual(cells.filter((c) => c.text !== undefined && !(c.inside && c.whole)), [], `${at}: cells out of view or cut`);
    const heads = await page.$$eval('#an-subtbl thead th, #an-sites thead th', (ths) => ths.map((t) => t.textContent));
    assert.deepEqual(heads, ['Подсеть', 'Адресов', 'pass', 'Egress OK', 'Ingress OK', 'Площадка', 'icmp', 'ssh', 'tcp', 'tls']);

    // Error classes: every label drawn whole, the same text as the report's.
    const labels = await page.$$eval('#an-errs .an-bar-label', (ls) => ls.map((l) => ({
      text: l.textContent,
      whole: l.scrollWidth <= l.clientWidth + 1 && getComputedStyle(l).textOverflow !== 'ellipsis',
    })));
    const names = await page.$eval('#analytics-data', (s) => JSON.parse(s.textContent).report.errors.map((e) => e.name));
    assert.deepEqual(labels.map((l) => l.text), names);
    assert.ok(names.includes(BANNER_CLASS) && names.includes('TCP-443: неожиданный баннер'), names.join(' | '));
    assert.deepEqual(labels.filter((l) => !l.whole), [], `${at}: error class labels cut`);

    // The error-class dialog: every column starts and ends inside it.
    await openErrorList(BANNER_CLASS);
    assert.deepEqual((await dialogColumns()).filter((c) => !c.inside), [], `${at}: error-class dialog columns out of view`);
    assert.deepEqual(await horizontalOverflow(page), [], at);
    await page.click('#an-dlg-close');

    // The registry chart over ingress tcp: the site's name whole beside its bar.
    await visit('/registry?direction=ingress&protocol=tcp', size);
    const siteLabels = await page.$$eval('#registry-breakdown .an-bar-label', (ls) => ls.map((l) => ({ text: l.textContent, whole: l.scrollWidth <= l.clientWidth + 1 })));
    assert.ok(siteLabels.some((l) => l.text.length === 60), JSON.stringify(siteLabels));
    assert.deepEqual(siteLabels.filter((l) => !l.whole), [], at);

    // The registry dialog: "Результат" (and at 420 every column of a row) in view.
    await visit('/registry?direction=egress&protocol=https', size);
    await page.click('#registry-breakdown [data-bd-key]');
    await page.waitForSelector('#an-dlg-tbl tbody tr');
    const cols = await dialogColumns();
    assert.ok(cols.find((c) => c.name === 'Результат')?.inside, `${at}: ${JSON.stringify(cols)}`);
    if (size === NARROW) assert.deepEqual(cols.filter((c) => !c.inside), [], at);
    assert.deepEqual(await horizontalOverflow(page), [], at);
  }
});

test('registry levels and chips are drawn in the colour of their counts', async () => {
  await visit('/registry?per_page=100');
  const got = await page.evaluate(() => {
    const colour = (token) => {
      const probe = document.createElement('span');
      probe.style.color = `var(--${token})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    };
    const want = { ok: colour('success'), part: colour('warning'), fail: colour('danger'), none: colour('neutral') };
    const seen = new Set();
    const bad = [];
    for (const el of document.querySelectorAll('.reg-level [class^="stat-"], .reg-level .chip')) {
      const m = /(\d+) из (\d+)/.exec(el.textContent.replace(/\u00a0/g, ''));
      const [ok, total] = [Number(m[1]), Number(m[2])];
      const level = total === 0 ? 'none' : ok === total ? 'ok' : ok === 0 ? 'fail' : 'part';
      seen.add(level);
      const st = getComputedStyle(el);
      if (st.color !== want[level] || st.backgroundColor === 'rgba(0, 0, 0, 0)') bad.push(`${el.className} "${el.textContent}": ${st.color} on ${st.backgroundColor}, want ${want[level]}`);
    }
    return { seen: [...seen].sort(), bad: bad.slice(0, 10), distinct: new Set(Object.values(want)).size };
  });
  assert.deepEqual(got.seen, ['fail', 'ok', 'part']);
  assert.equal(got.distinct, 4);
  assert.deepEqual(got.bad, []);
});

test('fields reached by the keyboard show a focus ring that stands out, in both themes', async () => {
  for (const theme of ['light', 'dark']) {
    for (const path of ['/ips', '/registry']) {
      await visit(path);
      await setTheme(page, theme);
      const rings = [];
      for (let i = 0; i < 40 && rings.length < 4; i++) {
        await page.keyboard.press('Tab');
        const r = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el.matches('input:not([type=checkbox]), select, textarea')) return null;
          const st = getComputedStyle(el);
          const rgb = (s) => (/rgba?\(([^)]+)\)/.exec(s)?.[1] ?? '0,0,0').split(/[,\s/]+/).filter(Boolean).map(Number);
          const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
            .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
          let bg = 'rgb(255, 255, 255)';
          for (let e = el.parentElement; e; e = e.parentElement) {
            const c = getComputedStyle(e).backgroundColor;
            if (c !== 'rgba(0, 0, 0, 0)') { bg = c; break; }
          }
          const [hi, lo] = [lum(rgb(st.outlineColor)), lum(rgb(bg))].sort((x, y) => y - x);
          return { name: el.name, style: st.outlineStyle, width: parseFloat(st.outlineWidth), ratio: (hi + 0.05) / (lo + 0.05) };
        });
        if (r) rings.push(r);
      }
      assert.ok(rings.length >= 2, `${path}: the keyboard reached ${rings.length} fields`);
      for (const r of rings) {
        assert.ok(r.style === 'solid' && r.width >= 2 && r.ratio >= 3, `${path} (${theme}) ${r.name}: ${JSON.stringify(r)}`);
      }
    }
  }
  await setTheme(page, 'light');
});
