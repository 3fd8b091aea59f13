// The comparison form's "Поменять местами": swaps the two chosen runs and
// submits. Loaded whenever the form is shown, with or without a comparison.
(function () {
  'use strict';
  if (window.compareFormBound) return;
  window.compareFormBound = true;
  document.addEventListener('click', (e) => {
    const btn = e.target.closest && e.target.closest('[data-swap-runs]');
    if (!btn) return;
    const form = btn.closest('form');
    const a = form && form.elements.namedItem('base');
    const b = form && form.elements.namedItem('target');
    if (!a || !b) return;
    e.preventDefault();
    const v = a.value;
    a.value = b.value;
    b.value = v;
    if (typeof form.requestSubmit === 'function') form.requestSubmit();
    else form.submit();
  });
})();
