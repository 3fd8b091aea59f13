// The analytics page: draws the embedded run report (tiles, reasons, data
// quality, subnets, egress targets with the subnet × target heat matrix,
// ingress sites and error classes, validators) and opens the address lists
// behind tiles and error classes in the address-list dialog. Charts are plain
// elements sized in percent.
(function () {
  'use strict';
  if (window.analyticsBound) return;
  window.analyticsBound = true;
  const D = window.AnalyticsDialog;
  const node = document.getElementById('analytics-data');
  if (!D || !node) return;
  let doc;
  try { doc = JSON.parse(node.textContent); } catch (e) { return; }
  const meta = doc.meta || {};
  const rep = doc.report || {};
  const { $, fmt, esc, tipAttr } = D;
  const L = (v) => (Array.isArray(v) ? v : []);
  const N = (v) => Number(v) || 0;
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const sum = obj(rep.summary);
  const q = obj(rep.quality);
  const targets = obj(rep.targets);
  const matrix = obj(rep.matrix);
  const sites = obj(rep.sites);
  const OUTSIDE = 'вне списка подсетей';

  const pct = (a, b) => (N(b) === 0 ? 0 : Math.round(N(a) * 100 / N(b)));
  const pct1 = (a, b) => (N(b) === 0 ? '0'
    : (Math.round(N(a) * 1000 / N(b)) / 10).toLocaleString('ru-RU', { maximumFractionDigits: 1 }));
  const bar = (v, max) => (max <= 0 ? 0 : Math.max(1, N(v) * 100 / max));
  const maxOf = (vals) => Math.max(1, ...vals.map(N));
  // The short validator name, as tolvane writes it in its lists: "v" and the
  // number that ends the id, read as a 64-bit integer, so leading zeros go
  // ("validator-07" is v7); the id itself when it ends in no digit, when the
  // number does not fit, or when it is 1048576 (tolvane's mark for "no
  // number"). The error-class chart matches the lists' cells by this name.
  const shortVal = (id) => {
    const s = String(id ?? '');
    const m = /\d+$/.exec(s);
    if (!m) return s;
    const n = BigInt(m[0]);
    return n > 9223372036854775807n || n === 1048576n ? s : 'v' + n.toString();
  };
  // The labels of validators drawn side by side: the short name, unless two
  // of them would read alike ("val-1" and "vm-1" are both v1), which then
  // show their whole ids.
  const valLabels = (ids) => {
    const short = ids.map(shortVal);
    const seen = new Map();
    for (const s of short) seen.set(s, (seen.get(s) || 0) + 1);
    return ids.map((id, i) => (seen.get(short[i]) > 1 ? String(id ?? '') : short[i]));
  };
  // An axis label under a column: the number alone for a short name ("v7"
  // reads 7), any other name as it is.
  const axisText = (label) => (/^v\d+$/.test(label) ? label.slice(1) : label);
  // The heat step of a percentage, taken from the whole number the cell shows.
  const heat = (pv) => {
    const v = Math.round(N(pv));
    return v >= 90 ? 7 : v >= 75 ? 6 : v >= 60 ? 5 : v >= 45 ? 4 : v >= 30 ? 3 : v >= 15 ? 2 : 1;
  };

  let sort = 'worst';
  let showAll = false;
  const egTypes = L(targets.types);
  let curType = egTypes.includes(meta.protocol) ? meta.protocol
    : egTypes.includes('https') ? 'https' : (egTypes[0] ?? null);

  function registryLink(cidr, title) {
    const href = String(meta.registry_url || '') + '&subnet=' + encodeURIComponent(cidr);
    return '<a href="' + esc(href) + '"' + ' title="' + esc(title) + '">';
  }

  function runNote() {
    let t = 'Тип: ' + (meta.kind ?? '') + '. Начало ' + (meta.start ?? '') + ', завершён ' + (meta.end ?? '') +
      ', длительность ' + (meta.duration ?? '') + '.';
    if (N(meta.rechecked) > 0) t += ' Перепроверено внутри запуска: ' + fmt(meta.rechecked) + ' адр. (берётся последний цикл).';
    if (rep.scope) {
      t += ' Подсеть ' + (rep.scope.subnet ?? '') + ': ' + fmt(sum.addresses) + ' адр. из ' +
        fmt(rep.scope.run_addresses) + ' в запуске.';
    }
    $('an-runnote').textContent = t;
  }

  function tiles() {
    const a = sum.addresses;
    const fails = N(sum.fail) > 0;
    const run = obj(rep.run);
    // tolvane's pace is the addresses over the run's seconds; a run that took
    // less than a second has none.
    const apm = N(sum.addresses_per_minute) > 0
      ? (Math.round(N(sum.addresses_per_minute) * 10) / 10).toLocaleString('ru-RU', { maximumFractionDigits: 1 }) + ' адр./мин'
      : 'темп не определён: запуск занял меньше секунды';
    const secs = N(run.duration_seconds);
    const duration = run.duration_seconds !== undefined && secs < 60 ? fmt(secs) + ' с' : String(meta.duration ?? '');
    const late = N(q.late_failed_checks_at_pass);
    // Cancelled addresses have no verdict: the report leaves them out, while
    // the run's own count (the run select) has them.
    const cancelled = rep.scope ? 0 : N(meta.cancelled);
    const list = [
      ['Адресов', fmt(a), 'последний цикл каждого адреса' + (cancelled > 0 ? '; ' + fmt(cancelled) + ' отменённых не входят' : '')],
      ['pass', fmt(sum.pass), pct(sum.pass, a) + '% адресов', ['успех', 'ok'], 'verdict_pass'],
      ['partial', fmt(sum.partial), pct(sum.partial, a) + '% адресов', ['частично', 'warn'], 'verdict_partial'],
      fails ? ['fail', fmt(sum.fail), pct(sum.fail, a) + '% адресов', ['провал', 'bad'], 'verdict_fail']
        : ['fail', fmt(sum.fail), 'ни одной полностью проваленной', ['нет', 'neutral']],
      ['Egress OK', pct1(sum.egress_ok, a) + '%', 'все egress-проверки адреса успешны'],
      ['Ingress OK', pct1(sum.ingress_ok, a) + '%', 'все ingress-проверки адреса успешны'],
      ['Egress https: есть провалы', fmt(sum.egress_https_any_failed),
        pct1(sum.egress_https_any_failed, a) + '% адресов, хотя бы одна цель недоступна', ['прикладной', 'warn'], 'egress_https_any'],
      ['Ingress ssh: есть провалы', fmt(sum.ingress_ssh_any_failed),
        pct1(sum.ingress_ssh_any_failed, a) + '% адресов, хотя бы с одной площадки', ['прикладной', 'warn'], 'ingress_ssh_any'],
      ['Egress https: все провалены', fmt(sum.egress_https_all_failed),
        pct1(sum.egress_https_all_failed, a) + '% адресов, по всем целям: ' + fmt(sum.egress_https_all_targets_failed),
        ['прикладной', 'bad'], 'egress_https_all'],
      ['Ingress ssh: все провалены', fmt(sum.ingress_ssh_all_failed),
        pct1(sum.ingress_ssh_all_failed, a) + '% адресов, ssh провален со всех площадок', ['прикладной', 'bad'], 'ingress_ssh_all'],
      ['Длительность', duration, apm],
      ['Поздние результаты', fmt(late),
        'у ' + fmt(q.late_failed_addresses_at_pass) + ' адресов, после вердикта', late > 0 ? ['внимание', 'warn'] : ['в норме', 'ok']],
    ];
    $('an-kpis').innerHTML = list.map(([label, value, desc, tag, kind]) => {
      // A list of nothing is not offered.
      if (kind && value === fmt(0)) kind = undefined;
      const tagHTML = tag ? ' <span class="an-tag an-tag-' + tag[1] + '">' + esc(tag[0]) + '</span>' : '';
      const more = kind ? ' <span class="an-more">список →</span>' : '';
      const inner = '<span class="an-tile-label">' + esc(label) + '</span><span class="an-tile-value">' + esc(value) +
        '</span><span class="an-tile-desc">' + esc(desc) + tagHTML + more + '</span>';
      return kind ? '<button type="button" class="an-tile" data-list="' + esc(kind) + '">' + inner + '</button>'
        : '<div class="an-tile">' + inner + '</div>';
    }).join('');
  }

  function barRow(label, width, text, tip, attrs, cls) {
    const tag = attrs ? 'button type="button"' : 'div';
    return '<' + tag + ' class="an-bar-row' + (cls ? ' ' + cls : '') + '"' + (attrs || '') + tipAttr(tip) + '>' +
      '<span class="an-bar-label">' + esc(label) + '</span>' +
      '<span class="an-bar-track"><span class="an-bar-fill" style="width: ' + width.toFixed(1) + '%"></span></span>' +
      '<span class="an-bar-text">' + esc(text) + '</span></' + (attrs ? 'button' : 'div') + '>';
  }

  function reasons() {
    const rs = L(rep.reasons);
    const max = maxOf(rs.map((r) => r && r.count));
    if (rs.length === 0) {
      $('an-reasons').innerHTML = '<p class="empty">Адресов с вердиктом partial в запуске нет.</p>';
      return;
    }
    $('an-reasons').innerHTML = rs.map((r) => barRow(r.name, bar(r.count, max), fmt(r.count),
      (r.name ?? '') + ': ' + fmt(r.count) + ' адр. (' + pct(r.count, sum.partial) + '% от partial)')).join('');
  }

  function quality() {
    const rows = [
      ['Поздние провалы у адресов с вердиктом pass', fmt(q.late_failed_checks_at_pass) + ' / ' + fmt(q.late_failed_addresses_at_pass) + ' адр.'],
      ['Провалы ingress, пришедшие после вердикта', fmt(q.ingress_failed_late) + ' из ' + fmt(q.ingress_failed_checks)],
      ['Неполный набор проверок', fmt(q.incomplete_addresses) + ' адр.'],
      ['Вердикт pass, но есть проваленные проверки', fmt(q.pass_with_failed_addresses) + ' адр.'],
      ['pass по вердикту → по фактическим проверкам', fmt(sum.pass) + ' → ' + fmt(q.pass_by_facts)],
    ];
    $('an-dq').innerHTML = rows.map(([l, v]) =>
      '<div class="an-dq-row"><span>' + esc(l) + '</span><span class="an-mono">' + esc(v) + '</span></div>').join('');
  }

  function subnets() {
    const subs = L(rep.subnets).map((s, i) => ({ ...obj(s), i }));
    if (sort === 'worst') {
      const share = (s) => (N(s.addresses) === 0 ? 0 : N(s.pass) / N(s.addresses));
      subs.sort((a, b) => share(a) - share(b) || N(b.addresses) - N(a.addresses) || a.i - b.i);
    } else {
      subs.sort((a, b) => N(b.addresses) - N(a.addresses) || a.i - b.i);
    }
    const shown = showAll ? subs : subs.slice(0, 10);
    const btn = $('an-allsub');
    btn.hidden = subs.length <= 10;
    btn.textContent = showAll ? 'свернуть до 10' : 'показать все ' + subs.length;
    const share = (s, key, word) => {
      const p = pct(s[key], s.addresses);
      return '<td class="an-share"' + tipAttr(s.cidr + ': ' + word + ' ' + fmt(s[key]) + ' из ' + fmt(s.addresses)) + '>' +
        '<span class="an-mini"><span style="width: ' + p + '%"></span></span> <span class="an-fig">' + p + '%</span></td>';
    };
    let html = '<thead><tr><th>Подсеть</th><th>Адресов</th><th>pass</th><th>Egress OK</th><th>Ingress OK</th></tr></thead><tbody>';
    for (const s of shown) {
      const name = esc(s.cidr) + (s.label ? ' · ' + esc(s.label) : '');
      const cell = s.cidr === OUTSIDE ? name
        : registryLink(s.cidr, 'Открыть в реестре: запуск ' + meta.run_id + ', подсеть ' + s.cidr) + name + '</a>';
      html += '<tr><td class="an-mono an-name">' + cell + '</td><td class="an-num-cell">' + fmt(s.addresses) + '</td>' +
        share(s, 'pass', 'pass') + share(s, 'egress_ok', 'egress OK') + share(s, 'ingress_ok', 'ingress OK') + '</tr>';
    }
    $('an-subtbl').innerHTML = html + '</tbody>';
    document.querySelectorAll('[data-sort]').forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.sort === sort)));
  }

  function types() {
    $('an-types').innerHTML = egTypes.map((t) =>
      '<button type="button" class="btn btn-ghost btn-sm" data-type="' + esc(t) + '" aria-pressed="' + String(t === curType) + '">' +
      esc(t) + '</button>').join('');
  }

  function targetBars() {
    const names = L(targets.targets);
    if (curType === null || names.length === 0) {
      $('an-targets').innerHTML = '<p class="empty">Egress-проверок в запуске нет.</p>';
      return;
    }
    const failed = curType === null ? [] : L(obj(targets.failed)[curType]);
    const counts = names.map((_, i) => N(failed[i]));
    const max = maxOf(counts);
    $('an-targets').innerHTML = names.map((n, i) => {
      const p = pct(counts[i], sum.addresses);
      return barRow(n, bar(counts[i], max), fmt(counts[i]) + ' · ' + p + '%',
        n + ' · ' + curType + ': провал у ' + fmt(counts[i]) + ' адр. (' + p + '% всех)', '', 'an-bar-fail');
    }).join('');
  }

  function heatMatrix() {
    const rows = curType === null ? [] : L(matrix[curType]);
    const wrap = $('an-matrixwrap');
    wrap.hidden = rows.length === 0;
    const steps = ['0–14', '15–29', '30–44', '45–59', '60–74', '75–89', '90–100'];
    $('an-hlegend').innerHTML = steps.map((s, i) =>
      '<span class="an-legend-item"><span class="an-h' + (i + 1) + ' an-swatch"></span>' + s + '%</span>').join('');
    const names = L(targets.targets);
    let html = '<thead><tr><th>Подсеть</th><th>partial</th>' +
      names.map((n) => '<th>' + esc(String(n ?? '').replace('.com', '').replace('.org', '')) + '</th>').join('') + '</tr></thead><tbody>';
    for (const r of showAll ? rows : rows.slice(0, 10)) {
      const row = obj(r);
      const cidr = esc(row.cidr);
      html += '<tr><td class="an-mono">' + (row.cidr === OUTSIDE ? cidr
        : registryLink(row.cidr, 'Открыть адреса в реестре') + cidr + '</a>') + '</td><td class="an-num-cell">' + fmt(row.partial) + '</td>';
      L(row.percent).forEach((v, i) => {
        html += '<td class="an-h' + heat(v) + '"' + tipAttr(row.cidr + ' → ' + (names[i] ?? '') + ': ' + fmt(v) +
          '% адресов partial провалили ' + curType) + '>' + fmt(v) + '%</td>';
      });
      html += '</tr>';
    }
    $('an-matrix').innerHTML = html + '</tbody>';
    $('an-matrixnote').textContent = rows.length === 0 ? ''
      : 'Доля адресов partial подсети, провалившие ' + curType +
        ' к цели. Строки — подсети с наибольшим числом partial; полный список включается кнопкой «показать все» выше.';
    $('an-matrixnote').hidden = rows.length === 0;
  }

  function siteTable() {
    const table = $('an-sites');
    const none = table.parentElement.querySelector('.empty');
    if (none) none.remove();
    table.hidden = L(sites.rows).length === 0;
    if (table.hidden) {
      table.insertAdjacentHTML('afterend', '<p class="empty">Ingress-проверок с площадок в запуске нет.</p>');
      return;
    }
    let ts = L(sites.types).map((t, i) => [t, i]);
    if (ts.some(([t]) => t === meta.protocol)) ts = ts.filter(([t]) => t === meta.protocol);
    let html = '<thead><tr><th>Площадка</th>' + ts.map(([t]) => '<th>' + esc(t) + '</th>').join('') + '</tr></thead><tbody>';
    for (const r of L(sites.rows)) {
      const row = obj(r);
      const stats = L(row.stats);
      html += '<tr><td class="an-mono an-name">' + esc(row.site) + '</td>' + ts.map(([t, i]) => {
        const st = obj(stats[i]);
        return '<td class="an-share"' + tipAttr(row.site + ' · ' + t + ': успешно ' + fmt(st.ok) + ' из ' + fmt(st.total)) + '>' +
          '<span class="an-fig">' + pct1(N(st.total) - N(st.ok), st.total) + '%</span> провал</td>';
      }).join('') + '</tr>';
    }
    $('an-sites').innerHTML = html + '</tbody>';
  }

  function errorBars() {
    const es = L(rep.errors);
    if (es.length === 0) {
      $('an-errs').innerHTML = '<p class="empty">Проваленных ingress-проверок нет.</p>';
      return;
    }
    const max = maxOf(es.map((e) => e && e.count));
    $('an-errs').innerHTML = es.map((e) => barRow(e.name, bar(e.count, max), fmt(e.count),
      (e.name ?? '') + ': ' + fmt(e.count) + ' проверок. Нажмите, чтобы открыть список',
      ' data-cls="' + esc(e.name) + '"', 'an-bar-fail')).join('');
  }

  function validators() {
    const vs = L(rep.validators).map(obj);
    const shares = vs.map((v) => (N(v.total) === 0 ? 0 : 1 - N(v.ok) / N(v.total)));
    const mean = shares.length ? shares.reduce((a, b) => a + b, 0) / shares.length : 0;
    const names = valLabels(vs.map((v) => v.validator));
    const cols = $('an-vals');
    // Every column carries its validator under it.
    cols.classList.toggle('an-cols-axis', vs.length > 0);
    cols.innerHTML = vs.length === 0
      ? '<p class="empty">Egress-проверок https в запуске нет: долю провалов по валидаторам не посчитать.</p>'
      : vs.map((v, i) =>
        '<span class="an-col"' + tipAttr(names[i] + ': провал ' + Math.round(shares[i] * 100) + '% из ' +
          fmt(v.total) + ' https-проверок') + '><span class="an-col-fill" style="height: ' + (shares[i] * 100).toFixed(1) + '%"></span>' +
          '<span class="an-col-axis">' + esc(axisText(names[i])) + '</span></span>').join('') +
        '<span class="an-mean" style="bottom: ' + (mean * 100).toFixed(1) + '%"></span>';
    $('an-vfirst').textContent = vs.length ? 'валидатор ' + names[0] : '';
    $('an-vlast').textContent = vs.length >= 2 ? 'валидатор ' + names[vs.length - 1] : '';
    $('an-vavg').textContent = vs.length ? 'среднее ' + Math.round(mean * 100) + '% (шкала 0–100%)' : 'нет данных';
  }

  function focus() {
    const hide = (id, on) => { const el = $(id); if (el) el.hidden = on; };
    hide('an-sec-in', meta.direction === 'egress');
    hide('an-sec-eg', meta.direction === 'ingress');
    hide('an-sec-val', meta.direction === 'ingress');
  }

  // ---- Lists ----
  const V = ' Это вердикт адреса, который система выставила при агрегации, а не итог всех проверок: после него могли прийти ещё результаты, поэтому у адреса pass бывают проваленные проверки. Столбцы Egress и Ingress показывают фактические проверки адреса.';
  const VERDICT_HINTS = {
    3: 'Валидатор, с которого шли egress-проверки адреса. «—» — у адреса нет https-проверок.',
    4: 'Сколько egress-проверок адреса успешно из всех записанных в цикле. «—» — egress-проверок нет.',
    5: 'Сколько ingress-проверок адреса успешно из всех записанных в цикле (со всех площадок и всех типов). «—» — ingress-проверок нет.',
    6: 'Сколько проверок записано в цикле из ожидаемых. Меньше ожидаемого значит, что часть результатов не пришла (неполный набор). Если ожидаемое число неизвестно, показано только записанное.',
  };
  const LISTS = {
    verdict_pass: ['Адреса с вердиктом pass', 'Вердикт pass: адрес за последний цикл запуска получил успех по всем проверкам, полученным к моменту агрегации.' + V, VERDICT_HINTS],
    verdict_partial: ['Адреса с вердиктом partial', 'Вердикт partial: часть проверок адреса провалена или результатов не хватило.' + V,
      { ...VERDICT_HINTS, 7: 'Что не так у адреса: провалены egress-проверки, ingress-проверки или не хватает результатов (неполный набор). Те же названия, что в блоке «Почему partial».' }],
    verdict_fail: ['Адреса с вердиктом fail', 'Вердикт fail: все проверки адреса провалены.' + V, VERDICT_HINTS],
    egress_https_any: ['Egress https: адреса с проваленными проверками', 'Хотя бы одна egress-проверка https адреса провалена в последнем цикле запуска.',
      { 3: 'Валидатор, с которого шли egress-проверки адреса.', 4: 'Сколько https-проверок адреса провалено из всех записанных в цикле.' }],
    ingress_ssh_any: ['Ingress ssh: адреса с проваленными проверками', 'ssh провален хотя бы с одной площадки в последнем цикле запуска.',
      { 3: 'Сколько площадок не смогли выполнить ssh-проверку адреса из всех, где она выполнялась.',
        4: 'Площадки пробера, с которых ssh-проверка адреса провалена.', 5: 'Класс ошибки: таймаут, баннер «Not allowed», нет маршрута.' }],
    egress_https_all: ['Egress https: адреса, провалившие все проверки', 'Все записанные egress-проверки https адреса провалены в последнем цикле запуска.',
      { 3: 'Валидатор, с которого шли egress-проверки адреса.',
        4: 'Сколько https-проверок записано у адреса в цикле. Все они провалены. Меньше полного набора значит, что часть результатов не пришла.' }],
    ingress_ssh_all: ['Ingress ssh: адреса, провалившие все проверки', 'ssh провален со всех площадок, на которых он проверялся, в последнем цикле запуска.',
      { 3: 'Площадки пробера, с которых ssh-проверка адреса провалена.', 4: 'Класс ошибки ssh-проверки: таймаут, баннер «Not allowed», нет маршрута.' }],
  };
  const ERROR_NOTE = 'Проваленные проверки этого класса в последнем цикле каждого адреса. Валидатор — тот, к которому был привязан адрес в этом цикле. «После вердикта» — результат пришёл позже агрегации и в вердикт адреса не вошёл.';
  const ERROR_HINTS = {
    4: 'Валидатор, к которому был привязан адрес в этом цикле (берётся из события привязки Floating IP).',
    5: 'Итог всего адреса за цикл, который система выставила при агрегации. pass: все проверки (egress и ingress), полученные к этому моменту, успешны. partial: часть проверок провалена или результатов не хватает. fail: все проверки провалены. Это оценка адреса, а не этой проверки.',
    6: 'Состояние именно этой проверки (она всегда проваленная). «в вердикте»: результат пришёл до того, как система выставила вердикт адресу, и повлиял на него. «после вердикта»: результат пришёл позже, вердикт уже был выставлен и не пересчитывался. Поэтому у адреса с вердиктом pass может быть проваленная проверка.',
  };
  const VERDICT_CELL = {
    pass: 'pass: к моменту вердикта все полученные проверки адреса были успешны. Эта проверка провалилась позже и в вердикт не вошла.',
    partial: 'partial: часть проверок адреса провалена или результатов не хватило, вердикт не pass.',
    fail: 'fail: все проверки адреса провалены.',
  };

  function listTail(kind, cls) {
    let t = encodeURIComponent(kind) + '?run=' + encodeURIComponent(meta.run_id);
    if (cls) t += '&class=' + encodeURIComponent(cls);
    if (meta.subnet) t += '&subnet=' + encodeURIComponent(meta.subnet);
    return t;
  }

  function runLabel() {
    const sel = document.querySelector('#an-filter select[name="run"]');
    const opt = sel && sel.selectedOptions && sel.selectedOptions[0];
    let label = opt && opt.value ? opt.textContent : 'запуск ' + meta.run_id;
    if (meta.subnet) label += ' · подсеть ' + meta.subnet;
    return label;
  }

  async function openList(kind, cls) {
    const tail = listTail(kind, cls);
    const isErr = kind === 'error';
    const shape = isErr ? ['Ingress: ' + cls, ERROR_NOTE, ERROR_HINTS] : (LISTS[kind] || [kind, '', {}]);
    const list = await D.load(String(meta.list_url || '') + tail, shape[0]);
    if (!list) return;
    const cols = L(list.columns);
    const rows = L(list.rows).map(L);
    const d = { title: shape[0], runLabel: runLabel(), note: shape[1], cols, rows, hints: shape[2], csvURL: String(meta.csv_url || '') + tail };
    if (isErr) {
      d.cellHints = {
        5: (v) => VERDICT_CELL[v] || '',
        6: (v) => (String(v).includes('после') ? 'Результат пришёл после вердикта адреса и в него не вошёл.'
          : 'Результат пришёл до вердикта и учтён в нём.'),
      };
      d.dist = errorDist(rows);
    }
    D.fill(d);
  }

  function errorDist(rows) {
    const order = L(rep.validators).map((v) => shortVal(obj(v).validator));
    const counts = new Map(order.map((v) => [v, 0]));
    for (const r of rows) {
      const v = String(r[4] ?? '');
      if (v === '') continue;
      counts.set(v, (counts.get(v) || 0) + 1);
    }
    const max = maxOf([...counts.values()]);
    // The rows name validators by their short names only: the column keeps it.
    const cols = [...counts.entries()].map(([v, n]) =>
      '<span class="an-col"' + tipAttr('валидатор ' + v + ': ' + fmt(n) + ' проверок') + '><span class="an-col-fill" style="height: ' +
      bar(n, max).toFixed(1) + '%"></span><span class="an-col-axis">' + esc(axisText(v)) + '</span></span>').join('');
    const pass = rows.filter((r) => r[5] === 'pass').length;
    const late = rows.filter((r) => String(r[6] ?? '').includes('после')).length;
    const chip = (t) => '<span class="an-chip">' + esc(t) + '</span>';
    return '<div class="an-dist"><h3>Распределение по валидаторам</h3><div class="an-cols an-cols-sm an-cols-axis">' + cols + '</div>' +
      '<div class="an-dist-chips">' + chip('всего ' + fmt(rows.length)) + chip('вердикт pass: ' + fmt(pass)) + chip('вердикт partial: ' + fmt(rows.length - pass)) +
      chip('после вердикта: ' + fmt(late)) + chip('в вердикте: ' + fmt(rows.length - late)) + '</div></div>';
  }

  // ---- Drawing and events ----
  runNote();
  if (rep.scope && N(sum.addresses) === 0) {
    const empty = $('an-empty');
    empty.textContent = 'В запуске нет адресов этой подсети.';
    empty.hidden = false;
    $('an-body').hidden = true;
    return;
  }
  tiles();
  reasons();
  quality();
  subnets();
  types();
  targetBars();
  heatMatrix();
  siteTable();
  errorBars();
  validators();
  focus();

  document.addEventListener('click', (e) => {
    const t = e.target.closest ? e.target : null;
    if (!t) return;
    const tile = t.closest('#an-kpis [data-list]');
    if (tile) return void openList(tile.dataset.list, '');
    const err = t.closest('#an-errs [data-cls]');
    if (err) return void openList('error', err.dataset.cls);
    const sortBtn = t.closest('[data-sort]');
    if (sortBtn) {
      sort = sortBtn.dataset.sort;
      return void subnets();
    }
    if (t.closest('#an-allsub')) {
      showAll = !showAll;
      subnets();
      return void heatMatrix();
    }
    const tab = t.closest('#an-types [data-type]');
    if (tab) {
      curType = tab.dataset.type;
      types();
      targetBars();
      heatMatrix();
    }
  });
})();
