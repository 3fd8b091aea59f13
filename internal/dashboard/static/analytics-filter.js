// The analytics filter: a changed select loads /analytics with the form's
// non-empty values; the run select only when a run is picked. Loaded with
// the filter panel, whether or not a report is embedded.
(function () {
  'use strict';
  if (window.analyticsFilterBound) return;
  window.analyticsFilterBound = true;
  document.addEventListener('change', (e) => {
    const sel = e.target;
    if (!sel || !sel.hasAttribute || !sel.hasAttribute('data-an-nav')) return;
    const form = sel.closest('form');
    if (!form) return;
    if (sel.name === 'run' && !sel.value) return;
    const q = new URLSearchParams();
    for (const el of form.elements) {
      if (!el.name || el.disabled || !el.value) continue;
      q.append(el.name, el.value);
    }
    window.location.href = '/analytics?' + q.toString();
  });
})();
