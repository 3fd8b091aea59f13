// What a person sees on a console page, measured in the browser: boxes,
// computed styles and colours. Each check returns the offending elements as
// short descriptions (an empty list when the page looks right), so a failing
// assertion names what is wrong.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Runs in the page: one function holding every measurement, called by name.
function measure([check, args]) {
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    else if (el.className && typeof el.className === 'string' && el.className.trim()) s += '.' + el.className.trim().split(/\s+/).join('.');
    const t = (el.textContent || '').trim().replace(/\s+/g, ' ');
    return t ? s + ' "' + t.slice(0, 40) + '"' : s;
  };
  const shown = (el) => el.getClientRects().length > 0;
  const rgba = (s) => {
    const m = /rgba?\(([^)]+)\)/.exec(s);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = ([r, g, b]) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  // The colour drawn behind an element: its own and its ancestors'
  // backgrounds, laid over white, up to the first opaque one (remembered per
  // element, as pages are walked whole).
  const backgrounds = new Map();
  const background = (el) => {
    if (!el) return [255, 255, 255, 1];
    let bg = backgrounds.get(el);
    if (!bg) {
      const c = rgba(getComputedStyle(el).backgroundColor);
      bg = c[3] >= 1 ? c : c[3] > 0 ? over(c, background(el.parentElement)) : background(el.parentElement);
      backgrounds.set(el, bg);
    }
    return bg;
  };
  // The opacity an element is drawn with: its own times its ancestors'.
  const opacities = new Map();
  const opacityOf = (el) => {
    if (!el) return 1;
    let o = opacities.get(el);
    if (o === undefined) {
      o = Number(getComputedStyle(el).opacity) * opacityOf(el.parentElement);
      opacities.set(el, o);
    }
    return o;
  };
  // The contrast of a colour (an element's text colour unless given, faded
  // by `opacity`) on what is drawn behind the element, and a line naming both
  // for a failure.
  const textRatio = (el, opacity = 1, colour = getComputedStyle(el).color, what = name(el)) => {
    const bg = background(el);
    const text = rgba(colour);
    const fg = over([text[0], text[1], text[2], text[3] * opacity], bg);
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    const ratio = (hi + 0.05) / (lo + 0.05);
    return { ratio, line: `${what}: ${ratio.toFixed(2)} (${colour} on rgb(${bg.slice(0, 3).map(Math.round).join(', ')}))` };
  };

  const checks = {
    hidden() {
      return [...document.querySelectorAll('[hidden]')].filter(shown).map(name);
    },

    bars([scope]) {
      const out = { bad: [], fills: [] };
      for (const fill of document.querySelectorAll(scope + ' .an-bar-fill')) {
        const track = fill.closest('.an-bar-track');
        const row = fill.closest('.an-bar-row');
        if (!track || !row || !shown(track)) continue;
        const declared = parseFloat(fill.style.width);
        const f = fill.getBoundingClientRect();
        const t = track.getBoundingClientRect();
        const want = t.width * declared / 100;
        if (!(f.height > 0) || Math.abs(f.width - want) > 1 || Math.abs(f.left - t.left) > 1) {
          out.bad.push(`${name(row)}: fill ${f.width.toFixed(1)}×${f.height.toFixed(1)} px, want ${want.toFixed(1)} px (${declared}% of ${t.width.toFixed(1)})`);
        }
        const label = row.querySelector('.an-bar-label');
        out.fills.push({ label: label ? label.textContent : '', width: f.width, track: t.width });
      }
      return out;
    },

    tokens() {
      const used = new Map();
      const note = (text, where) => {
        for (const m of String(text).matchAll(/var\(\s*(--[A-Za-z0-9_-]+)/g)) if (!used.has(m[1])) used.set(m[1], where);
      };
      const walk = (rules, where) => {
        for (const r of rules) {
          if (r.cssRules) walk(r.cssRules, where);
          if (r.style) note(r.style.cssText, where);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules, sheet.href || 'inline style sheet');
      for (const el of document.querySelectorAll('[style]')) note(el.getAttribute('style'), 'style attribute');
      const root = getComputedStyle(document.documentElement);
      return { used: used.size, bad: [...used].filter(([n]) => root.getPropertyValue(n).trim() === '').map(([n, where]) => `${n} (${where})`) };
    },

    unlabelled() {
      const bad = [];
      for (const td of document.querySelectorAll('td')) {
        if (!shown(td) || td.colSpan > 1) continue;
        const table = td.closest('table');
        const headRow = table.tHead && table.tHead.rows[0];
        const head = headRow && headRow.cells[td.cellIndex];
        const headShown = head && shown(head) && head.textContent.trim() !== '';
        const caption = getComputedStyle(td, '::before').content;
        const captioned = caption !== 'none' && caption !== 'normal' && caption.replace(/"/g, '').trim() !== '';
        if (!headShown && !captioned) bad.push(`${name(table)} cell ${td.cellIndex}: ${name(td)}`);
      }
      return bad.slice(0, 10);
    },

    overflow() {
      const width = document.documentElement.clientWidth;
      const bad = [];
      if (document.documentElement.scrollWidth > width) bad.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
      const clips = (el) => ['auto', 'scroll', 'hidden', 'clip'].includes(getComputedStyle(el).overflowX);
      for (const el of document.querySelectorAll('body *')) {
        if (!shown(el) || el.id === 'an-tip') continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 || (r.left >= -0.5 && r.right <= width + 0.5)) continue;
        // Moved out of view on purpose (the closed sidebar): no part of it is in the window.
        if (r.right <= 0 || r.left >= width) continue;
        let clip = el.parentElement;
        while (clip && clip !== document.body && !clips(clip)) clip = clip.parentElement;
        if (clip && clip !== document.body) {
          const c = clip.getBoundingClientRect();
          if (c.left >= -0.5 && c.right <= width + 0.5) continue;
        }
        bad.push(`${name(el)}: ${r.left.toFixed(0)}..${r.right.toFixed(0)} of ${width}`);
      }
      return bad.slice(0, 10);
    },

    // Controls and text drawn past the side of the panel that holds them,
    // other than inside a scrolling or clipping box of that panel.
    escapes() {
      const clips = (el) => ['auto', 'scroll', 'hidden', 'clip'].includes(getComputedStyle(el).overflowX);
      const bad = [];
      for (const panel of document.querySelectorAll('.panel')) {
        if (!shown(panel)) continue;
        const p = panel.getBoundingClientRect();
        for (const el of panel.querySelectorAll('*')) {
          if (!shown(el) || el.closest('dialog')) continue;
          const r = el.getBoundingClientRect();
          if (r.width === 0 || (r.left >= p.left - 0.5 && r.right <= p.right + 0.5)) continue;
          let clip = el.parentElement;
          while (clip && clip !== panel && !clips(clip)) clip = clip.parentElement;
          if (clip && clip !== panel) continue;
          bad.push(`${name(el)}: ${r.left.toFixed(0)}..${r.right.toFixed(0)} outside ${name(panel).slice(0, 40)} ${p.left.toFixed(0)}..${p.right.toFixed(0)}`);
        }
      }
      return bad.slice(0, 10);
    },

    contrast([selector, least]) {
      const els = [...document.querySelectorAll(selector)].filter((el) => shown(el) && el.textContent.trim() !== '');
      const bad = [];
      for (const el of els) {
        const r = textRatio(el);
        if (r.ratio < least) bad.push(r.line);
      }
      return { checked: els.length, bad };
    },

    // Every element that draws text of its own (a text node child), not
    // only those a selector names, and every caption a cell draws before its
    // text: disabled controls, and text nobody can see (fully transparent),
    // are left out.
    textContrast([least]) {
      const bad = [];
      let checked = 0;
      for (const el of document.querySelectorAll('body *')) {
        if (!shown(el) || ['SCRIPT', 'STYLE', 'OPTION', 'OPTGROUP'].includes(el.tagName)) continue;
        const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
        if (!own || el.closest(':disabled, [aria-disabled="true"]')) continue;
        const opacity = opacityOf(el);
        if (opacity === 0 || getComputedStyle(el).visibility !== 'visible') continue;
        checked++;
        const r = textRatio(el, opacity);
        if (r.ratio < least) bad.push(r.line);
      }
      // Captions drawn by ::before (the stacked tables' column names).
      for (const el of document.querySelectorAll('td')) {
        if (!shown(el)) continue;
        const before = getComputedStyle(el, '::before');
        const content = before.content;
        if (content === 'none' || content === 'normal' || content.replace(/"/g, '').trim() === '' || before.display === 'none') continue;
        checked++;
        const r = textRatio(el, 1, before.color, `${name(el)}::before ${content}`);
        if (r.ratio < least) bad.push(r.line);
      }
      return { checked, bad: bad.slice(0, 20) };
    },

    tolvaneLink() {
      const c = document.querySelector('.sidebar .conn');
      const dot = c.querySelector('.conn-dot');
      const danger = getComputedStyle(document.documentElement).getPropertyValue('--danger').trim();
      const probe = document.createElement('span');
      probe.style.color = danger;
      document.body.append(probe);
      const dangerRGB = getComputedStyle(probe).color;
      probe.remove();
      return { text: c.textContent.trim(), title: c.title, red: getComputedStyle(dot).backgroundColor === dangerRGB };
    },

    overlaps([a, b]) {
      const boxes = (s) => [...document.querySelectorAll(s)].filter(shown).map((e) => [e, e.getBoundingClientRect()]);
      const bad = [];
      for (const [ea, ra] of boxes(a)) {
        for (const [eb, rb] of boxes(b)) {
          if (ra.left < rb.right && rb.left < ra.right && ra.top < rb.bottom && rb.top < ra.bottom) bad.push(`${name(ea)} on ${name(eb)}`);
        }
      }
      return bad;
    },
  };
  return checks[check](args);
}

const run = (page, check, ...args) => page.evaluate(measure, [check, args]);

// Elements marked hidden that still have a box.
export const hiddenWithBox = (page) => run(page, 'hidden');

// { bad, fills }: bad lists the bar fills under `scope` whose drawn width is
// not their declared percentage of the track (±1 px) or that have no height;
// fills gives every shown bar's label, width and track width, for checks
// against the values drawn.
export const bars = (page, scope = 'body') => run(page, 'bars', scope);

// { used, bad }: bad lists every custom property that a style sheet or style
// attribute of the page uses (with or without a fallback) and that the root
// does not define in the theme shown.
export const undefinedTokens = (page) => run(page, 'tokens');

// Table cells shown without their column's name: the head row is not drawn
// (or has no head cell for that column) and the cell draws no data-label
// caption either.
export const unlabelledCells = (page) => run(page, 'unlabelled');

// Elements that stick out of the window sideways, other than content inside a
// scrolling or clipping box that itself fits; and the page scrolling sideways.
export const horizontalOverflow = (page) => run(page, 'overflow');

// Elements drawn past the left or right side of the panel that holds them,
// other than inside a scrolling or clipping box of that panel.
export const escapesPanels = (page) => run(page, 'escapes');

// { checked, bad }: the text of each shown element matching `selector`
// against the background drawn behind it; bad lists ratios below `min`.
export const lowContrast = (page, selector, min = 4.5) => run(page, 'contrast', selector, min);

// { checked, bad }: every shown element with text of its own against the
// background drawn behind it; bad lists ratios below `min` (at most 20).
export const textContrast = (page, min = 4.5) => run(page, 'textContrast', min);

// Pairs of an element matching `a` and one matching `b` whose boxes overlap.
export const overlaps = (page, a, b) => run(page, 'overlaps', a, b);

// The sidebar's link to tolvane as drawn: { text, title, red }, its text, its
// hover title and whether its dot shows the danger colour.
export const tolvaneLink = (page) => run(page, 'tolvaneLink');

// Sets the theme the way the theme toggle does.
export const setTheme = (page, theme) => page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);

// Writes a full-page screenshot under the build's artifact folder (named in
// the test's environment) and returns its path; nothing is compared.
export async function keepScreenshot(page, file) {
  const dir = process.env.HALVORN_BROWSER_ARTIFACTS || join(tmpdir(), 'halvorn-browser-artifacts');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, file);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// How many pixels of two same-sized PNG screenshots differ by more than
// `tolerance` in any colour channel (decoded in a blank page of `context`),
// and the largest difference found.
export async function differingPixels(context, pngA, pngB, tolerance = 2) {
  const page = await context.newPage();
  try {
    return await page.evaluate(async ([a, b, tol]) => {
      const decode = async (b64) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + b64;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height);
      };
      const [x, y] = [await decode(a), await decode(b)];
      if (x.width !== y.width || x.height !== y.height) return { count: -1, largest: 255 };
      let count = 0;
      let largest = 0;
      for (let i = 0; i < x.data.length; i += 4) {
        const d = Math.max(...[0, 1, 2].map((c) => Math.abs(x.data[i + c] - y.data[i + c])));
        largest = Math.max(largest, d);
        if (d > tol) count++;
      }
      return { count, largest };
    }, [pngA.toString('base64'), pngB.toString('base64'), tolerance]);
  } finally {
    await page.close();
  }
}
