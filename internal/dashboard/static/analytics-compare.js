// Draws the comparison of two runs from the embedded document
// {"meta", "report"}: the run note, the group tiles, the indicator table and
// the verdict transitions. Every non-zero number opens its addresses in the
// address-list dialog.
(function () {
  'use strict';
  const D = window.AnalyticsDialog;
  const dataEl = document.getElementById('analytics-data');
  if (!D || !dataEl) return;
  let doc;
  try {
    doc = JSON.parse(dataEl.textContent);
  } catch (err) {
    return;
  }
  const meta = doc.meta || {};
  const rep = doc.report || {};
  const A = meta.base || {};
  const B = meta.target || {};
  const { esc, fmt, tipAttr } = D;
  const num = (v) => Number(v) || 0;
  const list = (v) => (Array.isArray(v) ? v : []);
  const pct = (a, b) => (num(b) === 0 ? 0 : Math.round(num(a) * 100 / num(b)));

  const GROUPS = {
    new: ['Новые адреса', 'Есть в запуске B, в A их не было: прибыли в проект и подключились к анализу. Столбцы показывают состояние в B.'],
    left: ['Выбывшие адреса', 'Были в запуске A, в B их нет: вышли из состава проекта. Столбцы показывают состояние в A.'],
    common: ['Общие адреса', 'Есть в обоих запусках. Столбцы показывают состояние в A → B.'],
    changed: ['Изменившиеся адреса', 'Есть в обоих запусках, принадлежность хотя бы к одному из семи индикаторов в A и в B разная.'],
    same: ['Адреса без изменений', 'Есть в обоих запусках, принадлежность ко всем индикаторам та же. Другой набор проваленных целей или площадок изменением не считается.'],
    entered: ['Вошли в индикатор', 'Общие адреса, которые в A не входили в этот индикатор, а в B входят.'],
    exited: ['Вышли из индикатора', 'Общие адреса, которые в A входили в этот индикатор, а в B не входят.'],
  };
  const HINTS_ONE_SIDE = {
    3: 'Вердикт адреса, который система выставила при агрегации, а не итог всех проверок.',
    4: 'Сколько egress-проверок адреса успешно из всех записанных в последнем цикле запуска. «—» — egress-проверок нет.',
    5: 'Сколько ingress-проверок адреса успешно из всех записанных в последнем цикле запуска. «—» — ingress-проверок нет.',
    6: 'Индикаторы страницы «Аналитика», в которые входит адрес. Один адрес может входить в несколько; вердикт — ровно в один из трёх.',
  };
  const HINTS_BOTH = {
    3: 'Вердикт адреса в запуске A и в запуске B.',
    4: 'Сколько egress-проверок адреса успешно из всех записанных в последнем цикле: в A → в B.',
    5: 'Сколько ingress-проверок адреса успешно из всех записанных в последнем цикле: в A → в B.',
    6: 'Что изменилось между запусками, по шагам: вердикт, вход в индикатор и выход из него, проваленные цели https и площадки ssh, валидатор. У адреса без изменений в индикаторах — «без изменений», даже если набор проваленных целей другой.',
  };

  const indicators = list(rep.indicators);
  const indName = (key) => {
    const ind = indicators.find((i) => i && i.key === key);
    return ind && ind.name ? ind.name : key;
  };

  function runLine(letter, m, run, cancelled) {
    let s = letter + ': запуск ' + m.id + ', ' + m.kind + ', начало ' + m.start + ', завершён ' + m.end +
      ', длительность ' + m.duration + ', ' + fmt(num(run && run.addresses)) + ' адр.';
    if (num(run && run.rechecked) > 0) s += ', перепроверено внутри запуска: ' + fmt(run.rechecked);
    if (num(cancelled) > 0) s += ', отменено (не участвуют в сравнении): ' + fmt(cancelled);
    return '<div>' + esc(s + '.') + '</div>';
  }

  // A number that opens a list, or a plain faint zero.
  function numLink(n, tip, group, ind, from, to) {
    if (num(n) === 0) return '<span class="an-zero">0</span>';
    return '<button type="button" class="an-num"' + tipAttr(tip) + ' aria-label="' + esc(tip) + '"' +
      ' data-group="' + esc(group) + '" data-ind="' + esc(ind || '') + '" data-from="' + esc(from || '') +
      '" data-to="' + esc(to || '') + '">' + fmt(n) + '</button>';
  }

  function drawTiles() {
    const g = rep.groups || {};
    const share = (n) => pct(n, g.common) + '% общих адресов';
    const tiles = [
      ['Новые', g.new, 'есть в B, не было в A', 'new'],
      ['Выбывшие', g.left, 'были в A, нет в B', 'left'],
      ['Общие', g.common, 'есть в обоих запусках', 'common'],
      ['Изменились', g.changed, share(g.changed), 'changed'],
      ['Без изменений', g.same, share(g.same), 'same'],
    ];
    return tiles.map(([label, value, desc, group]) => {
      const body = '<span class="an-tile-label">' + esc(label) + '</span><span class="an-tile-value">' + fmt(num(value)) +
        '</span><span class="an-tile-desc">' + esc(desc);
      if (num(value) === 0) return '<div class="an-tile">' + body + '</span></div>';
      return '<button type="button" class="an-tile an-tile-open" data-group="' + group + '">' + body +
        ' <span class="an-more">список →</span></span></button>';
    }).join('');
  }

  function delta(ind) {
    const d = num(ind.delta);
    if (d === 0) return '<td class="an-num-cell">0</td>';
    const good = ind.key === 'verdict_pass' ? d > 0 : d < 0;
    return '<td class="an-num-cell ' + (good ? 'an-good' : 'an-bad') + '">' + (d > 0 ? '+' + fmt(d) : '−' + fmt(-d)) + '</td>';
  }

  function drawIndicators() {
    let html = '<thead><tr><th>Индикатор</th><th>A</th><th>B</th><th>Δ</th><th>Новые</th><th>Выбывшие</th>' +
      '<th>Вошли</th><th>Вышли</th></tr></thead><tbody>';
    for (const ind of indicators) {
      if (!ind) continue;
      const name = ind.name || ind.key;
      html += '<tr><td>' + esc(name) + '</td><td class="an-num-cell">' + fmt(num(ind.base)) + '</td><td class="an-num-cell">' +
        fmt(num(ind.target)) + '</td>' + delta(ind) +
        '<td>' + numLink(ind.new, name + ': новые адреса, входящие в индикатор', 'new', ind.key) + '</td>' +
        '<td>' + numLink(ind.left, name + ': выбывшие адреса, входившие в индикатор', 'left', ind.key) + '</td>' +
        '<td>' + numLink(ind.entered, name + ': общие адреса, вошедшие в индикатор', 'entered', ind.key) + '</td>' +
        '<td>' + numLink(ind.exited, name + ': общие адреса, вышедшие из индикатора', 'exited', ind.key) + '</td></tr>';
    }
    return html + '</tbody>';
  }

  function drawTransitions() {
    const t = rep.transitions || {};
    const verdicts = list(t.verdicts);
    const matrix = list(t.matrix);
    let html = '<thead><tr><th></th>' + verdicts.map((v) => '<th>B: ' + esc(v) + '</th>').join('') +
      '<th>нет в B</th></tr></thead><tbody>';
    verdicts.forEach((va, i) => {
      const row = list(matrix[i]);
      html += '<tr><th>A: ' + esc(va) + '</th>';
      verdicts.forEach((vb, j) => {
        html += '<td>' + numLink(row[j], 'вердикт ' + va + ' в A → ' + vb + ' в B', 'common', '', va, vb) + '</td>';
      });
      html += '<td>' + numLink(list(t.left)[i], 'выбыли, вердикт в A: ' + va, 'left', 'verdict_' + va) + '</td></tr>';
    });
    html += '<tr><th>нет в A</th>';
    verdicts.forEach((vb, j) => {
      html += '<td>' + numLink(list(t.new)[j], 'новые, вердикт в B: ' + vb, 'new', 'verdict_' + vb) + '</td>';
    });
    return html + '<td>—</td></tr></tbody>';
  }

  function tail(group, ind, from, to) {
    let s = encodeURIComponent(group) + '?base=' + encodeURIComponent(A.id) + '&target=' + encodeURIComponent(B.id);
    if (ind) s += '&indicator=' + encodeURIComponent(ind);
    if (from) s += '&from=' + encodeURIComponent(from) + '&to=' + encodeURIComponent(to);
    return s;
  }

  async function openGroup(group, ind, from, to) {
    const [gTitle, gNote] = GROUPS[group] || [group, ''];
    let title = gTitle;
    if (ind) title += ': ' + indName(ind);
    if (from) title += ' · вердикт ' + from + ' → ' + to;
    let note = gNote;
    if (ind) {
      const n = '«' + indName(ind) + '»';
      if (group === 'new') note += ' Только входящие в индикатор ' + n + ' в запуске B.';
      else if (group === 'left') note += ' Только входившие в индикатор ' + n + ' в запуске A.';
      else if (group === 'common' || group === 'changed' || group === 'same') {
        note += ' Только входящие в индикатор ' + n + ' хотя бы в одном из запусков.';
      }
    }
    if (from) note += ' Только адреса с вердиктом ' + from + ' в A и ' + to + ' в B.';
    const q = tail(group, ind, from, to);
    const got = await D.load(meta.list_url + q, title);
    if (!got) return;
    D.fill({
      title,
      note,
      scope: 'Запуски',
      runLabel: 'A — ' + A.label + '; B — ' + B.label,
      cols: list(got.columns),
      rows: list(got.rows),
      hints: group === 'new' || group === 'left' ? HINTS_ONE_SIDE : HINTS_BOTH,
      csvURL: meta.csv_url + q,
    });
  }

  const $ = D.$;
  $('cmp-runnote').innerHTML = runLine('A', A, (rep.runs || {}).base, (rep.cancelled || {}).base) +
    runLine('B', B, (rep.runs || {}).target, (rep.cancelled || {}).target);
  $('cmp-tiles').innerHTML = drawTiles();
  $('cmp-ind').innerHTML = drawIndicators();
  $('cmp-trans').innerHTML = drawTransitions();

  document.addEventListener('click', (e) => {
    const el = e.target.closest && e.target.closest('[data-group]');
    if (!el || !el.closest('#cmp-tiles, #cmp-ind, #cmp-trans')) return;
    openGroup(el.dataset.group, el.dataset.ind || '', el.dataset.from || '', el.dataset.to || '');
  });
})();
