// The diagnostics page, its list fragments and its operation routes.
#include "internal/dashboard/diagnostics.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/dashboard/pagehelp.h"
#include "internal/dashboard/paging.h"
#include "internal/dashboard/server.h"
#include "internal/platform/crypto.h"
#include "internal/platform/form.h"
#include "internal/platform/json.h"
#include "internal/platform/url.h"

namespace dashboard {

using htmltmpl::Record;
using htmltmpl::Value;
using platform::Attr;
using platform::Fail;
using platform::Request;
using platform::ResponseWriter;

// A failure of the random source is passed on to the caller; no weaker key is made in its place.
platform::Result<std::string> newOperationKey() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = platform::RandomBytes(26);
  if (!bytes) return Fail(bytes.error());
  std::string key;
  key.reserve(26);
  // The mask keeps the index inside the 32 letters, and each letter gets exactly 8 of the 256 byte
  // values, so none is favoured. Byte 58 gives 58 & 31 = 26, the character '2'.
  for (unsigned char b : *bytes) key.push_back(kAlphabet[b & 31]);
  return key;
}

platform::Result<std::vector<diagnosticAttachItem>> diagnosticItems(const platform::Values& form) {
  const std::vector<std::string> addresses = splitList(form.Get("addresses"));
  if (addresses.empty()) return Fail(inputErr("укажите хотя бы один адрес"));
  std::vector<diagnosticAttachItem> items;
  // items is still empty only while the first address is handled, which is how the validator lands
  // on that one alone. Addresses A, B, C with validator v2 give A with v2, then B and C with an
  // empty validator.
  for (const auto& a : addresses) items.push_back(diagnosticAttachItem{a, items.empty() ? form.Get("validator_id") : ""});
  return items;
}

std::vector<validatorDTO> freeValidators(const std::vector<validatorDTO>& all) {
  std::vector<validatorDTO> out;
  for (const auto& v : all) {
    if (v.State == "idle" && !v.OSPortID.empty()) out.push_back(v);
  }
  return out;
}

// Any status other than these two counts as finished, and so does an operation without items. The
// polling handler relies on this to decide when to stop.
bool operationPending(const diagnosticOperation& op) {
  for (const auto& it : op.Items) {
    if (it.Status == "queued" || it.Status == "running") return true;
  }
  return false;
}

namespace {

// The status of the first admin API error in err's cause chain; none when
// the failure did not come from an exchange with tolvane.
std::optional<int> apiStatus(const platform::Error& err) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &ErrAdminAPI) return e->http_status();
  }
  return std::nullopt;
}

// tolvane could not be reached or failed on its side: worth trying again.
bool retryable(const platform::Error& err) {
  // Status 0 means that no answer came. So 0 and 503 are retryable, while 409 is a definite answer
  // and is not. An error with no admin API error in its chain is not retryable either.
  auto st = apiStatus(err);
  return st && (*st == 0 || *st >= 500);
}

Value resultsValue(const std::vector<diagnosticResult>& items) {
  return htmltmpl::ListOf(items, [](const diagnosticResult& r) {
    return Value(Record()
                     .Add("Address", r.Address)
                     .Add("Status", r.Status)
                     .Add("ValidatorID", r.ValidatorID)
                     .Add("FIPID", r.FIPID)
                     .Add("Reason", r.Reason));
  });
}

// Builds the one record that the page, the start reply and the poll reply share. A default
// operation gives the empty state that refused requests show. The id goes into a query value in
// RetryURL but into a path segment in PollURL, hence the two escapes: OP/1 is polled at
// /diagnostics/operations/OP%2F1.
Value operationValue(const diagnosticOperation& op) {
  Record r;
  r.Add("ID", op.ID)
      .Add("Items", resultsValue(op.Items))
      .Add("Poll", op.Poll)
      .Add("Immediate", op.Immediate)
      .Add("Message", op.Message)
      .Add("RetryID", op.RetryID)
      .Add("RetryURL", op.RetryID.empty() ? std::string() : "/diagnostics?operation=" + platform::QueryEscape(op.RetryID))
      .Add("NextKey", op.NextKey)
      .Add("PollURL", "/diagnostics/operations/" + platform::PathEscape(op.ID));
  return r;
}

Value validatorsValue(const std::vector<validatorDTO>& vs) {
  return htmltmpl::ListOf(vs, [](const validatorDTO& v) {
    return Value(Record().Add("ValidatorID", v.ValidatorID).Add("OSPortID", v.OSPortID));
  });
}

void htmlReply(ResponseWriter& w) { w.Header().Set("Content-Type", "text/html; charset=utf-8"); }

// Sets the event that reloads the holds and the validator choice once the
// reply is swapped in.
void diagnosticChanged(ResponseWriter& w, std::string_view operation) {
  // Each doubled brace makes an object with one pair: {"diagnostics-changed":{"operation":"OP1"}}.
  const nlohmann::ordered_json ev{{"diagnostics-changed", {{"operation", operation}}}};
  w.Header().Set("HX-Trigger-After-Swap", platform::DumpJSON(ev));
}

}  // namespace

// Callers take start from the same Clock just before their call to tolvane and log right after it,
// on success and failure alike. The error attribute is there only when the call failed.
void Server::logDiagnosticRequest(std::string_view operation, std::string_view stage, platform::WallTime start,
                                  const std::optional<platform::Error>& err) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock().Now() - start).count();
  std::vector<Attr> attrs{Attr("operation_id", operation), Attr("stage", stage), Attr("duration_ms", ms)};
  if (err) attrs.push_back(platform::ErrAttr(*err));
  Log->Log(platform::Level::Info, "diagnostic dashboard request", attrs);
}

// On failure the rows are an empty list next to the error, so the full page can still be drawn.
// The operation in the log line comes from the query and is empty when the request names none.
std::pair<Value, std::optional<platform::Error>> Server::diagnosticRows(const Request& r) const {
  const platform::WallTime start = Clock().Now();
  auto holds = CA.ListDiagnostics(r.Context());
  logDiagnosticRequest(r.Query().Get("operation"), "list_holds", start, errorOf(holds));
  if (!holds) return {Value(htmltmpl::List{}), holds.error()};
  // Read once, after the list has arrived, so that every row's duration is measured to the same
  // instant.
  const platform::WallTime now = Clock().Now();
  Value rows = htmltmpl::ListOf(*holds, [now](const diagnosticDTO& h) {
    return Value(Record()
                     .Add("Address", h.Address)
                     .Add("ValidatorID", h.ValidatorID)
                     .Add("FIPID", h.FIPID)
                     .Add("Note", h.Note)
                     .Add("CreatedAt", h.CreatedAt)
                     .Add("Duration", fmtDuration(now - h.CreatedAt))
                     .Add("Confirm", "Отвязать " + h.Address + "?"));
  });
  return {std::move(rows), std::nullopt};
}

// Follows the same contract as diagnosticRows: an empty list together with the error, and one log
// line for the read.
std::pair<Value, std::optional<platform::Error>> Server::diagnosticValidators(const Request& r) const {
  const platform::WallTime start = Clock().Now();
  auto all = CA.ListValidators(r.Context());
  logDiagnosticRequest(r.Query().Get("operation"), "list_validators", start, errorOf(all));
  if (!all) return {Value(htmltmpl::List{}), all.error()};
  return {validatorsValue(freeValidators(*all)), std::nullopt};
}

void Server::renderDiagnosticsTemplate(ResponseWriter& w, std::string_view name, const Value& data) const {
  htmlReply(w);
  std::string out;
  render(out, name, data, "render diagnostics");
  // Error banners leave with 200 as well. By default htmx does not swap in replies with an error
  // status, so a banner sent with one would not appear.
  w.WriteHeader(200);
  w.Write(out);
}

// Both reads run even if the first fails. The failures, with that of the key, are gathered into
// one banner, and the page is drawn with whatever was read.
void Server::handleDiagnosticsPage(ResponseWriter& w, Request& r) {
  auto [rows, rowsErr] = diagnosticRows(r);
  auto [validators, validatorsErr] = diagnosticValidators(r);
  std::vector<platform::Error> errs;
  if (rowsErr) errs.push_back(*rowsErr);
  if (validatorsErr) errs.push_back(*validatorsErr);
  auto key = newOperationKey();
  if (!key) errs.push_back(key.error());
  PageData head;
  head.ActiveNav = "diagnostics";
  head.Banner = errs.empty() ? bannerData{} : bannerFor(std::span<const platform::Error>(errs));
  diagnosticOperation op;
  // Resumes an operation named in the URL, for example after a reload. The id is not checked here;
  // the first poll, which Immediate asks for at page load, finds out whether tolvane knows it.
  if (const std::string id = r.Query().Get("operation"); !id.empty()) {
    op.ID = id;
    op.Poll = true;
    op.Immediate = true;
  }
  Record page = pageRecord(head);
  page.Add("Rows", rows)
      .Add("FreeValidators", validators)
      .Add("Operation", operationValue(op))
      .Add("OperationKey", key ? *key : std::string());
  renderPage(w, r, "diagnostics_page", std::move(page));
}

void Server::handleDiagnosticsHolds(ResponseWriter& w, Request& r) {
  auto [rows, err] = diagnosticRows(r);
  if (err) {
    // Keeps the list on screen as it was. The banner still arrives, because it is swapped out of
    // band.
    w.Header().Set("HX-Reswap", "none");
    return renderDiagnosticsTemplate(w, "error_banner", toValue(bannerFor(*err)));
  }
  renderDiagnosticsTemplate(w, "diagnostics_holds", Value(Record().Add("Rows", rows)));
}

void Server::handleDiagnosticsValidators(ResponseWriter& w, Request& r) {
  auto [validators, err] = diagnosticValidators(r);
  if (err) {
    // As with the holds, the present choice stays and only the banner changes.
    w.Header().Set("HX-Reswap", "none");
    return renderDiagnosticsTemplate(w, "error_banner", toValue(bannerFor(*err)));
  }
  renderDiagnosticsTemplate(w, "diagnostics_validators", Value(Record().Add("FreeValidators", validators)));
}

void Server::handleDiagnosticsStart(ResponseWriter& w, Request& r) {
  auto form = platform::ParseForm(r);
  if (!form) {
    return renderFragment(w, "diagnostics_operation", operationValue({}),
                          invalidForm(form.error()));
  }
  // Input is checked before tolvane is called, so a malformed form or an empty address list starts
  // nothing.
  auto items = diagnosticItems(form->All);
  if (!items) return renderFragment(w, "diagnostics_operation", operationValue({}), items.error());
  // The key comes from the submitted form, so sending the same form again repeats the same
  // operation id.
  const std::string key = form->All.Get("operation_id");
  const platform::WallTime start = Clock().Now();
  auto st = CA.StartDiagnosticOperation(r.Context(), key, *items, form->All.Get("note"));
  logDiagnosticRequest(key, "start_operation", start, errorOf(st));
  diagnosticOperation op;
  if (!st) {
    // Only here is it unknown whether the operation started, so the reply offers a link to check
    // it. NextKey stays empty, which leaves the form its old key for a resend. After a definite
    // refusal such as 409 there is nothing to follow.
    if (retryable(st.error())) {
      op.Message = "Запуск операции пока не подтверждён. Можно проверить её статус или повторить отправку.";
      op.RetryID = key;
    }
    return renderFragment(w, "diagnostics_operation", operationValue(op), st.error());
  }
  // The accepted key is used up, so the form needs another one for its next operation.
  auto next = newOperationKey();
  if (!next) return renderFragment(w, "diagnostics_operation", operationValue({}), next.error());
  // Puts the operation into the address bar, where handleDiagnosticsPage picks it up on a reload.
  w.Header().Set("HX-Replace-Url", "/diagnostics?operation=" + platform::QueryEscape(key));
  op.ID = key;
  op.Poll = true;
  op.Immediate = true;
  op.NextKey = std::move(*next);
  // These rows are made from the submitted items, not from tolvane's reply; they stand until the
  // first poll brings real statuses.
  for (const auto& it : *items) op.Items.push_back(diagnosticResult{it.Address, "queued", "", "", ""});
  renderFragment(w, "diagnostics_operation", operationValue(op), std::nullopt);
}

void Server::handleDiagnosticsOperation(ResponseWriter& w, Request& r) {
  // A poll answered from a cache would show an old status.
  w.Header().Set("Cache-Control", "no-store");
  diagnosticOperationReply reply = CA.GetDiagnosticOperation(r.Context(), r.PathValue("id"));
  diagnosticOperation& op = reply.Operation;
  // Err converts to true on success, so this is the failure branch.
  if (!reply.Err) {
    const platform::Error& err = reply.Err.error();
    const std::optional<int> st = apiStatus(err);
    op.Message = "Не удалось получить статус операции.";
    if (st && *st == 404) op.Message = "Операция не найдена.";
    // Replaces the message set above and keeps the poll going. On other failures, such as 404 or
    // an unreadable body, Poll is not set and the polling ends. Failures are told inside the
    // fragment, without the error banner.
    if (retryable(err)) {
      op.Message = "Статус временно недоступен. Продолжаем проверять…";
      op.Poll = true;
    }
  } else if (operationPending(op)) {
    // Immediate is left unset: each reply is swapped in, and a trigger on load would then poll
    // again at once without a pause.
    op.Poll = true;
  } else {
    // Sent only when no item is pending, so the lists reload when the operation settles and not on
    // each poll.
    diagnosticChanged(w, op.ID);
  }
  renderDiagnosticsTemplate(w, "diagnostics_operation", operationValue(op));
}

void Server::handleDiagnosticsAttach(ResponseWriter& w, Request& r) {
  auto form = platform::ParseForm(r);
  std::optional<platform::Error> err;
  std::vector<diagnosticResult> results;
  if (!form) {
    err = invalidForm(form.error());
  } else if (auto items = diagnosticItems(form->All); !items) {
    err = items.error();
  } else if (auto done = CA.DiagnosticAttach(r.Context(), *items, form->All.Get("note")); !done) {
    err = done.error();
  } else {
    results = std::move(*done);
  }
  // Set on every path, refused input included, whereas detach sets it only once tolvane has been
  // called.
  diagnosticChanged(w, "");
  renderFragment(w, "diagnostics_results", Value(Record().Add("Items", resultsValue(results))), err);
}

void Server::handleDiagnosticsDetach(ResponseWriter& w, Request& r) {
  auto form = platform::ParseForm(r);
  const auto empty = Value(Record().Add("Items", resultsValue({})));
  if (!form) return renderFragment(w, "diagnostics_results", empty, invalidForm(form.error()));
  // Any value that is not empty counts, so even "all=no" means all.
  const bool all = !form->All.Get("all").empty();
  std::vector<std::string> addresses;
  // Reads the posted body alone, so addresses in the query release nothing. Repeated fields and
  // joined values add up: "A" and "B,C" give A, B, C.
  for (const auto& v : form->Post.All("addresses")) {
    for (auto& a : splitList(v)) addresses.push_back(std::move(a));
  }
  if (!all && addresses.empty()) {
    return renderFragment(w, "diagnostics_results", empty, inputErr("выберите хотя бы один адрес"));
  }
  auto done = CA.DiagnosticDetach(r.Context(), std::optional<std::vector<std::string>>(std::move(addresses)), all);
  // Set even if the call failed, since a failure does not prove that no address was released.
  diagnosticChanged(w, "");
  renderFragment(w, "diagnostics_results", Value(Record().Add("Items", resultsValue(done ? *done : std::vector<diagnosticResult>{}))),
                 errorOf(done));
}

}  // namespace dashboard
