// Clicks on the registry chart's rows open the checks behind a row in the
// address-list dialog. Bound once on the document, so it survives htmx swaps
// of the table and pages that load it next to other analytics scripts.
(function () {
  'use strict';
  if (window.registryBreakdownBound) return;
  window.registryBreakdownBound = true;

  const HINTS = {
    'Подсеть': 'Подсеть из списка в настройках, в которую входит адрес. «вне списка подсетей» — ни в одну не входит.',
    'Метка подсети': 'Название подсети, которое задал администратор. Пусто, если метки нет.',
    'Результат': 'Итог именно этой проверки. Список начинается с проваленных.',
    'Тип проверки': 'https, icmp, ssh, tcp-22, tls-443 и т. д.',
    'Валидатор': 'Валидатор, с которого шла egress-проверка.',
    'Задержка, мс': 'Сколько заняла проверка.',
    'Детали': 'Ошибка проверки, если она провалена.',
  };
  const NOTE = 'Проверки этого типа в цикле адреса среза, у адресов под текущим фильтром. Провалы сверху.';

  document.addEventListener('click', async (e) => {
    const D = window.AnalyticsDialog;
    if (!D || !D.$('an-dlg')) return;
    const row = e.target.closest && e.target.closest('[data-bd-key]');
    const panel = row && row.closest('#registry-breakdown');
    if (!panel) return;
    const qs = panel.dataset.qs || '';
    const tail = qs + (qs ? '&' : '') + 'key=' + encodeURIComponent(row.dataset.bdKey);
    const title = panel.dataset.scope + ' · ' + row.dataset.bdLabel;
    const list = await D.load('/registry/breakdown/list?' + tail, title);
    if (!list) return;
    const cols = Array.isArray(list.columns) ? list.columns : [];
    const rows = Array.isArray(list.rows) ? list.rows : [];
    const res = cols.indexOf('Результат');
    const ok = res < 0 ? 0 : rows.filter((r) => Array.isArray(r) && r[res] === 'успешно').length;
    const hints = {};
    cols.forEach((c, i) => { if (HINTS[c]) hints[i] = HINTS[c]; });
    D.fill({
      title,
      scope: 'Срез',
      runLabel: panel.dataset.slice,
      note: NOTE,
      cols,
      rows,
      hints,
      dist: '<span class="an-chip an-chip-ok">успешно ' + D.fmt(ok) + '</span>' +
        '<span class="an-chip an-chip-fail">провал ' + D.fmt(rows.length - ok) + '</span>',
      csvURL: '/registry/breakdown/csv?' + tail,
    });
    const details = cols.indexOf('Детали');
    if (details >= 0) {
      // The head cell holds the width when chips redraw the body rows.
      D.$('an-dlg-tbl').querySelectorAll('tr').forEach((tr) => {
        const cell = tr.children[details];
        if (cell) cell.style.minWidth = '280px';
      });
    }
  });
})();
