// The TLS rows of the ingress checks form: shown only in the "custom" mode,
// added from the form's row template and removed one by one. The listeners
// sit on the document, so they keep working after htmx replaces the form.
(function () {
  "use strict";
  if (window.settingsInboundBound) return;
  window.settingsInboundBound = true;

  function inboundForm(el) {
    return el && el.closest ? el.closest("form[data-inbound-checks]") : null;
  }

  function addRow(form) {
    var tpl = form.querySelector("template[data-tls-row-template]");
    var rows = form.querySelector("[data-tls-rows]");
    if (!tpl || !rows) return;
    var row = tpl.content.firstElementChild.cloneNode(true);
    rows.appendChild(row);
    var input = row.querySelector("input, select");
    if (input) input.focus();
  }

  document.addEventListener("change", function (ev) {
    var sel = ev.target;
    if (!sel || sel.name !== "tls_mode") return;
    var form = inboundForm(sel);
    if (!form) return;
    var fields = form.querySelector("[data-tls-fields]");
    if (!fields) return;
    var custom = sel.value === "custom";
    fields.hidden = !custom;
    fields.disabled = !custom;
    if (custom && !fields.querySelector("[data-tls-row]")) addRow(form);
  });

  document.addEventListener("click", function (ev) {
    var btn = ev.target && ev.target.closest ? ev.target.closest("[data-tls-add], [data-tls-remove]") : null;
    var form = inboundForm(btn);
    if (!form) return;
    if (btn.hasAttribute("data-tls-add")) {
      addRow(form);
      return;
    }
    var row = btn.closest("[data-tls-row]");
    if (row) row.remove();
    var add = form.querySelector("[data-tls-add]");
    if (add) add.focus();
  });
})();
