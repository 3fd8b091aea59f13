// The diagnostics page: one pending attach operation at a time, the list
// reloads carrying the settled operation's id, the select-all box of the
// holds, and a notice when a request to the console is lost. Bound once on
// the document, so it survives the swaps of the sections.
(function () {
  "use strict";
  if (window.diagnosticsBound) return;
  window.diagnosticsBound = true;
  var sending = false;

  function byId(id) { return document.getElementById(id); }
  function attachForm(el) { return el && el.id === "diagnostics-attach"; }
  function section(el) { return el && el.id === "diagnostics-operation"; }
  function pending() {
    var s = byId("diagnostics-operation");
    return !!s && s.getAttribute("data-pending") === "true";
  }
  function setSubmit() {
    var b = byId("diagnostics-submit");
    if (b) b.disabled = sending || pending();
  }
  function hideNotice() {
    var n = byId("diagnostics-connection");
    if (n) n.hidden = true;
  }
  function showNotice(text, withLink) {
    var n = byId("diagnostics-connection");
    if (!n) return;
    n.querySelector("[data-text]").textContent = text;
    var link = n.querySelector("[data-link]");
    if (withLink) {
      var key = byId("diagnostics-key");
      link.href = "/diagnostics?operation=" + encodeURIComponent(key ? key.value : "");
    }
    link.hidden = !withLink;
    n.hidden = false;
  }

  document.addEventListener("htmx:configRequest", function (ev) {
    var trig = ev.detail.triggeringEvent;
    if (trig && trig.type === "diagnostics-changed" && trig.detail) {
      ev.detail.parameters["operation"] = trig.detail.operation || "";
    }
  });

  document.addEventListener("htmx:beforeRequest", function (ev) {
    if (!attachForm(ev.detail.elt)) return;
    if (sending || pending()) {
      ev.preventDefault();
      return;
    }
    sending = true;
    setSubmit();
    hideNotice();
  });

  document.addEventListener("htmx:afterSettle", function (ev) {
    setSubmit();
    if (section(ev.detail.elt) || section(ev.target) || byId("diagnostics-operation") === ev.target) hideNotice();
  });

  document.addEventListener("htmx:afterRequest", function (ev) {
    if (!attachForm(ev.detail.elt)) return;
    sending = false;
    setSubmit();
  });

  function onFailure(ev) {
    var elt = ev.detail.elt;
    if (attachForm(elt)) {
      showNotice("Запуск пока не подтверждён. Можно повторить отправку.", true);
    } else if (section(elt)) {
      showNotice("Связь со страницей статуса прервалась. Продолжаем проверять…", false);
    }
  }
  document.addEventListener("htmx:sendError", onFailure);
  document.addEventListener("htmx:timeout", onFailure);
  document.addEventListener("htmx:responseError", onFailure);

  document.addEventListener("change", function (ev) {
    var box = ev.target;
    if (!box || !box.hasAttribute || !box.hasAttribute("data-diag-select-all")) return;
    var boxes = document.querySelectorAll("#diagnostics-wrap input[data-diag-address]");
    for (var i = 0; i < boxes.length; i++) boxes[i].checked = box.checked;
  });
})();
