// The queue page's handlers: the page and its table fragment, the submit
// form, the single and bulk actions, and the scan panel.
#include <string>
#include <utility>
#include <vector>

#include "internal/dashboard/pagehelp.h"
#include "internal/dashboard/queue.h"
#include "internal/dashboard/server.h"
#include "internal/dashboard/values.h"

namespace dashboard {

using htmltmpl::Record;
using htmltmpl::Value;
using platform::Request;
using platform::ResponseWriter;

namespace {

Value filterValue(const ipsFilter& f) {
  return Record().Add("Q", f.Q).Add("State", f.State).Add("Result", f.Result).Add("Active", f.Active()).Add(
      "Token", f.Token());
}

Value scanValue(const scanProgressData& s, WallTime now) {
  return Record().Add("Status", toValue(s.Status, now)).Add("Poll", s.Poll);
}

// The fields of the queue page record after its PageData.
Record ipsRecord(const ipsTableData& d) {
  Record r;
  r.Add("Items", htmltmpl::ListOf(d.Items, [](const ipQueueItem& it) { return toValue(it); }));
  r.Add("FIPSettleSeconds", d.FIPSettleSeconds).Add("Filter", filterValue(d.Filter)).Add("Page", d.Page);
  r.Add("PerPage", d.PerPage).Add("Total", d.Total).Add("QueueTotal", d.QueueTotal).Add("Pager", toValue(d.Pager));
  r.Add("SelfURL", d.SelfURL);
  r.Add("PerPageOptions", htmltmpl::List(kPerPageOptions.begin(), kPerPageOptions.end()));
  return r;
}

// A request for the table alone: htmx, but not restoring its history.
bool tableOnly(const Request& r) {
  return r.Header().Get("HX-Request") == "true" && r.Header().Get("HX-History-Restore-Request") != "true";
}

// The form of an action, or its failure together with the query (which
// still carries the context fields of a DELETE).
struct actionForm {
  platform::Values values;
  std::optional<platform::Error> err;
};
actionForm formOf(Request& r) {
  auto form = readForm(r);
  if (!form) return {r.Query(), form.error()};
  return {std::move(*form), std::nullopt};
}

}  // namespace

void Server::handleIPsPage(ResponseWriter& w, Request& r) {
  ipsLoad load = loadIPsData(r.Context(), CA, r.Query());
  Record fields = ipsRecord(load.Data);
  if (tableOnly(r)) {
    renderFragment(w, "ips_table_wrap", Value(std::move(fields)), load.Err);
    return;
  }
  scanProgressData scan;
  if (auto st = CA.ScanStatus(r.Context()); st) {
    scan = newScanProgress(*st);
  } else {
    Log->Warn("ips: scan status unavailable", {platform::ErrAttr(st.error())});
  }
  fields.Add("Scan", scanValue(scan, Clock().Now()));
  PageData head = pageHead(bannerFor(load.Err), "ips");
  renderPage(w, r, "ips_page", pageRecord(head).Extend(fields));
}

void Server::renderIPsTable(ResponseWriter& w, Request& r, const platform::Values& values,
                            const std::optional<platform::Error>& actionErr) {
  ipsLoad load = loadIPsData(r.Context(), CA, values);
  renderFragment(w, "ips_table_wrap", Value(ipsRecord(load.Data)), actionErr ? actionErr : load.Err);
}

void Server::handleIPsSubmit(ResponseWriter& w, Request& r) {
  // Nothing is sent while any entry is refused, and the text area keeps what
  // was typed until tolvane has taken every chunk.
  actionForm f = formOf(r);
  if (f.err) return renderRefusal(w, *f.err);
  auto addresses = submittedAddresses(f.values.Get("addresses"));
  if (!addresses) return renderRefusal(w, addresses.error());
  auto st = submitChunked(r.Context(), CA, *addresses);
  if (st) markAccepted(w);
  renderIPsTable(w, r, f.values, errorOf(st));
}

void Server::handleIPRecheck(ResponseWriter& w, Request& r) {
  actionForm f = formOf(r);
  auto res = CA.SubmitIPs(r.Context(), std::vector<std::string>{r.PathValue("ip")});
  renderIPsTable(w, r, f.values, errorOf(res));
}

void Server::handleIPCancel(ResponseWriter& w, Request& r) {
  actionForm f = formOf(r);
  auto res = CA.CancelIP(r.Context(), r.PathValue("ip"));
  renderIPsTable(w, r, f.values, errorOf(res));
}

void Server::handleIPDelete(ResponseWriter& w, Request& r) {
  actionForm f = formOf(r);  // htmx sends a DELETE's fields in the query
  auto res = CA.DeleteIP(r.Context(), r.PathValue("ip"));
  renderIPsTable(w, r, f.values, errorOf(res));
}

namespace {

using BulkCall = platform::Status (*)(const platform::ContextPtr&, const Client&, const std::vector<std::string>&);

// The form's selection (or every address of its filter) handed to `call`;
// the first failure, of the form, the listing or the call.
std::optional<platform::Error> bulkAction(Request& r, const Client& ca, const actionForm& f, BulkCall call) {
  if (f.err) return f.err;
  auto addresses = bulkAddresses(r.Context(), ca, f.values);
  if (!addresses) return addresses.error();
  if (auto st = call(r.Context(), ca, *addresses); !st) return st.error();
  return std::nullopt;
}

}  // namespace

void Server::handleIPsRecheckSelected(ResponseWriter& w, Request& r) {
  actionForm f = formOf(r);
  renderIPsTable(w, r, f.values, bulkAction(r, CA, f, submitChunked));
}

void Server::handleIPsDeleteSelected(ResponseWriter& w, Request& r) {
  actionForm f = formOf(r);
  renderIPsTable(w, r, f.values, bulkAction(r, CA, f, deleteChunked));
}

void Server::handleIPsClear(ResponseWriter& w, Request& r) {
  actionForm f = formOf(r);
  std::optional<platform::Error> err = f.err;
  if (!err) err = errorOf(CA.ClearQueue(r.Context()));
  renderIPsTable(w, r, f.values, err);
}

void Server::handleIPsScan(ResponseWriter& w, Request& r) {
  const bool dryRun = r.Query().Get("dry_run") == "true";
  renderScanProgress(w, CA.StartScan(r.Context(), dryRun), false);
}

void Server::handleIPsScanStatus(ResponseWriter& w, Request& r) {
  renderScanProgress(w, CA.ScanStatus(r.Context()), true);
}

void Server::renderScanProgress(ResponseWriter& w, const platform::Result<scanStatusDTO>& status, bool statusRoute) {
  scanProgressData data;
  if (status) {
    data = newScanProgress(*status);
    if (status->Finished()) w.Header().Set("HX-Trigger", "scan-finished");
  } else if (statusRoute && platform::Is(status.error(), ErrAdminAPI)) {
    const int code = platform::HTTPStatusOf(status.error());
    data.Poll = code == 0 || code >= 500;
  }
  renderFragment(w, "scan_progress", scanValue(data, Clock().Now()), errorOf(status));
}

}  // namespace dashboard
