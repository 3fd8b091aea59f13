// The address-list dialog shared by the registry, analytics and comparison
// pages: loads a list {columns, rows} from a console list route, shows it with
// column tooltips and subnet chips, copies it as CSV and downloads its file.
(function () {
  'use strict';
  if (window.AnalyticsDialog) return;

  const SUBNET_CHIPS = 8;
  const LONG_CELL = 24;  // characters from which a column counts as one of long texts
  const SUBNET_TIPS = {
    'Подсеть': 'Подсеть из списка в настройках, в которую входит адрес (самая узкая из подходящих). «вне списка подсетей» — адрес не входит ни в одну; при пустом списке адреса группируются по /24.',
    'Метка подсети': 'Название подсети, которое задал администратор в настройках. Пусто, если метки нет.',
  };

  let cur = null;      // the list shown; null while loading
  let subCol = -1;     // place of the "Подсеть" column
  let chosen = '';     // the chosen subnet; '' for all
  let loadSeq = 0;     // number of the newest load; older replies are dropped

  const $ = (id) => document.getElementById(id);
  const fmt = (n) => Math.round(Number(n) || 0).toLocaleString('ru-RU');
  const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  }[c]));
  const tipAttr = (text) => ' data-tip="' + esc(text) + '"';
  const asList = (v) => (Array.isArray(v) ? v : []);

  function setMsg(text) {
    const m = $('an-dlg-msg');
    if (m) m.textContent = text;
  }

  function subsArea() {
    let subs = $('an-dlg-subs');
    if (!subs) {
      subs = document.createElement('div');
      subs.id = 'an-dlg-subs';
      subs.className = 'an-dlg-subs';
      subs.hidden = true;
      $('an-dlg-dist').after(subs);
    }
    return subs;
  }

  function open() {
    const dlg = $('an-dlg');
    if (!dlg.open) {
      if (typeof dlg.showModal === 'function') dlg.showModal();
      else dlg.setAttribute('open', '');
    }
    const tip = $('an-tip');
    if (tip && tip.parentNode !== dlg) dlg.appendChild(tip);
    const close = $('an-dlg-close');
    if (close) close.focus();
  }

  function close() {
    const dlg = $('an-dlg');
    if (typeof dlg.close === 'function') dlg.close();
    else dlg.removeAttribute('open');
  }

  // Resolves with the list, or with nothing when it failed or a newer load
  // started meanwhile.
  async function load(url, title) {
    const seq = ++loadSeq;
    $('an-dlg-title').textContent = title;
    $('an-dlg-note').textContent = 'Загрузка…';
    $('an-dlg-dist').hidden = true;
    subsArea().hidden = true;
    $('an-dlg-tbl').innerHTML = '';
    setMsg('');
    cur = null;
    open();
    try {
      const res = await fetch(url, { headers: { Accept: 'application/json' }, credentials: 'same-origin' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const list = await res.json();
      return seq === loadSeq ? list : undefined;
    } catch (err) {
      if (seq === loadSeq) $('an-dlg-note').textContent = 'Не удалось загрузить список: ' + err.message;
      return undefined;
    }
  }

  function drawRows() {
    const d = cur;
    const cols = asList(d.cols);
    const tips = {};
    cols.forEach((c, i) => { if (SUBNET_TIPS[c]) tips[i] = SUBNET_TIPS[c]; });
    Object.keys(d.hints || {}).forEach((i) => { tips[i] = d.hints[i]; });
    // A column holding long texts (names, error texts) wraps them, so that
    // the short figures beside it stay in view.
    const wide = cols.map((c, i) => asList(d.rows).some((r) => String(asList(r)[i] ?? '').length > LONG_CELL));
    const cls = (i) => {
      const names = (i < 2 ? ['an-mono'] : []).concat(wide[i] ? ['an-wrap'] : []);
      return names.length ? ' class="' + names.join(' ') + '"' : '';
    };
    let html = '<thead><tr>';
    cols.forEach((c, i) => {
      html += tips[i]
        ? '<th tabindex="0"' + cls(i) + tipAttr(tips[i]) + '>' + esc(c) + ' <span class="an-info" aria-hidden="true">i</span></th>'
        : '<th' + cls(i) + '>' + esc(c) + '</th>';
    });
    html += '</tr></thead><tbody>';
    const hints = d.cellHints || {};
    for (const row of asList(d.rows)) {
      const cells = asList(row);
      if (chosen && cells[subCol] !== chosen) continue;
      html += '<tr>';
      cells.forEach((v, i) => {
        const tip = typeof hints[i] === 'function' ? hints[i](v) : '';
        // On a narrow screen the rows are cards, each cell captioned by its column.
        html += '<td' + cls(i) + ' data-label="' + esc(cols[i] ?? '') + '"' + (tip ? tipAttr(tip) : '') + '>' + esc(v) + '</td>';
      });
      html += '</tr>';
    }
    $('an-dlg-tbl').innerHTML = html + '</tbody>';
  }

  function drawChips() {
    const subs = subsArea();
    const rows = asList(cur.rows);
    if (subCol < 0 || rows.length === 0) {
      subs.hidden = true;
      subs.innerHTML = '';
      return;
    }
    const counts = new Map();
    for (const row of rows) {
      const s = String(asList(row)[subCol] ?? '');
      counts.set(s, (counts.get(s) || 0) + 1);
    }
    const order = [...counts.keys()].sort((a, b) => counts.get(b) - counts.get(a) || (a < b ? -1 : a > b ? 1 : 0));
    const shown = order.slice(0, SUBNET_CHIPS);
    if (chosen && !shown.includes(chosen)) shown.push(chosen);
    let html = '<span class="an-subs-head">Подсети</span>';
    for (const s of shown) {
      const on = s === chosen;
      html += '<button type="button" class="an-sub' + (on ? ' on' : '') + '" data-sub="' + esc(s) +
        '" aria-pressed="' + on + '">' + esc(s) + ' — ' + fmt(counts.get(s) || 0) + '</button>';
    }
    if (order.length > shown.length) html += '<span class="an-subs-more">ещё ' + fmt(order.length - shown.length) + '</span>';
    if (chosen) {
      html += '<span class="an-subs-shown">показано ' + fmt(counts.get(chosen) || 0) + ' из ' + fmt(rows.length) + '</span>';
    }
    subs.innerHTML = html;
    subs.hidden = false;
  }

  function fill(d) {
    cur = d;
    chosen = '';
    subCol = asList(d.cols).indexOf('Подсеть');
    $('an-dlg-title').textContent = d.title + ' · ' + fmt(asList(d.rows).length);
    $('an-dlg-note').textContent = (d.scope || 'Запуск') + ': ' + d.runLabel + '. ' + d.note;
    const dist = $('an-dlg-dist');
    if (d.dist) {
      dist.innerHTML = d.dist;
      dist.hidden = false;
    } else {
      dist.innerHTML = '';
      dist.hidden = true;
    }
    drawRows();
    drawChips();
    setMsg('');
  }

  // A cell a spreadsheet would run as a formula gets a leading apostrophe;
  // plain numbers ("-5", "+3,5", "12%") stay as they are.
  function guardCell(s) {
    if (!/^[=+\-@\t\r]/.test(s) || /^[+-]?\d+([.,]\d+)?%?$/.test(s)) return s;
    return "'" + s;
  }

  function csvText(d) {
    const line = (cells) => asList(cells).map((v) => '"' + guardCell(String(v ?? '')).replace(/"/g, '""') + '"').join(',') + '\r\n';
    return line(d.cols) + asList(d.rows).map(line).join('');
  }

  async function copy() {
    if (!cur) return;
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(csvText(cur));
      setMsg('CSV скопирован в буфер обмена.');
    } catch (err) {
      setMsg('Буфер обмена недоступен в этом окне.');
    }
  }

  function download() {
    if (cur && cur.csvURL) window.location.href = cur.csvURL;
  }

  // Puts the tooltip's top left corner at (x, y), kept inside the window.
  function placeTip(x, y) {
    const tip = $('an-tip');
    if (!tip) return;
    tip.style.left = Math.max(8, Math.min(x, window.innerWidth - 376)) + 'px';
    tip.style.top = y + 'px';
  }

  function showTip(el) {
    const tip = $('an-tip');
    if (!tip) return null;
    if (!el) {
      tip.classList.remove('on');
      return null;
    }
    tip.textContent = el.dataset.tip;
    tip.classList.add('on');
    return tip;
  }

  document.addEventListener('click', (e) => {
    const dlg = $('an-dlg');
    if (!dlg) return;
    if (e.target === dlg) return close();
    const t = e.target.closest ? e.target : e.target.parentElement;
    if (!t || !dlg.contains(t)) return;
    if (t.closest('#an-dlg-close')) return close();
    if (t.closest('#an-dlg-copy')) return copy();
    if (t.closest('#an-dlg-csv')) return download();
    const chip = t.closest('[data-sub]');
    if (chip && cur) {
      chosen = chip.dataset.sub === chosen ? '' : chip.dataset.sub;
      drawRows();
      drawChips();
    }
  });

  document.addEventListener('mouseover', (e) => {
    if (showTip(e.target.closest && e.target.closest('[data-tip]'))) placeTip(e.clientX + 14, e.clientY + 16);
  });
  document.addEventListener('mousemove', (e) => {
    const tip = $('an-tip');
    if (tip && tip.classList.contains('on')) placeTip(e.clientX + 14, e.clientY + 16);
  });
  // Keyboard focus shows the tooltip too, under the focused element.
  document.addEventListener('focusin', (e) => {
    const el = e.target.closest && e.target.closest('[data-tip]');
    if (!el || !el.matches(':focus-visible')) return;
    showTip(el);
    const box = el.getBoundingClientRect();
    placeTip(box.left, box.bottom + 4);
  });
  document.addEventListener('focusout', (e) => {
    if (e.target.closest && e.target.closest('[data-tip]')) showTip(null);
  });
  document.addEventListener('close', (e) => {
    const tip = $('an-tip');
    // The close event comes as a task after close(): when the dialog was opened again meanwhile,
    // the tooltip stays in it.
    if (e.target && e.target.id === 'an-dlg' && tip && !e.target.open) {
      tip.classList.remove('on');
      document.body.appendChild(tip);
    }
  }, true);

  window.AnalyticsDialog = { $, fmt, esc, tipAttr, load, fill };
})();
