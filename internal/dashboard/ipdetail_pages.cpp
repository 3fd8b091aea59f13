// The queue's detail page of one address and the registry's history page.
#include <string>
#include <utility>

#include "internal/dashboard/ipdetail.h"
#include "internal/dashboard/pagehelp.h"

#include "internal/dashboard/values.h"
#include "internal/platform/domain.h"
#include "internal/platform/timetext.h"

namespace dashboard {

using htmltmpl::ListOf;
using htmltmpl::Record;
using htmltmpl::Value;
using platform::Request;
using platform::ResponseWriter;

namespace {

Value checkValue(const check& c) {
  Record r;
  r.Add("ID", c.ID).Add("CycleID", c.CycleID).Add("IPAddress", c.IPAddress).Add("AttemptNumber", c.AttemptNumber);
  r.Add("ValidatorID", c.ValidatorID).Add("Source", c.Source).Add("CheckType", c.CheckType).Add("Target", c.Target);
  r.Add("Success", c.Success).Add("LatencyMS", c.LatencyMS).Add("Detail", c.Detail).Add("CheckedAt", c.CheckedAt);
  return r;
}

// Trace is added even when nothing was decoded, as an empty Value, so the record has the same keys
// for each event.
Value eventValue(const eventView& v) {
  const event& e = v.Event;
  Record r;
  r.Add("ID", e.ID).Add("SourceType", e.SourceType).Add("SourceID", e.SourceID).Add("IPID", e.IPID);
  r.Add("CycleID", e.CycleID).Add("EventType", e.EventType).Add("Payload", e.Payload).Add("OccurredAt", e.OccurredAt);
  Value trace;
  if (v.Trace) {
    const tracerouteView& t = *v.Trace;
    trace = Record()
                .Add("Target", t.Target)
                .Add("Host", t.Host)
                .Add("IP", t.IP)
                .Add("Status", t.Status)
                .Add("DurationMS", t.DurationMS)
                .Add("Output", t.Output)
                .Add("Error", t.Error);
  }
  r.Add("Trace", trace);
  return r;
}

// Shared by both pages: the queue page passes its single view, and cycleValue passes a registry
// cycle through its base type. The events come from v.Events, which carry the decoded traceroutes,
// and not from Detail.Events.
Record detailViewRecord(const ipDetailView& v) {
  const ipDetailResponse& d = v.Detail;
  Record detail;
  detail.Add("IP", toValue(d.IP)).Add("Checks", ListOf(d.Checks, checkValue));
  detail.Add("SelfCheckFailedOn", ListOf(d.SelfCheckFailedOn));
  Record r;
  r.Add("Detail", Value(std::move(detail))).Add("Events", ListOf(v.Events, eventValue)).Add("HasQueueData", v.HasQueueData);
  return r;
}

Value cycleValue(const registryCycleView& c) {
  Record r = detailViewRecord(c);
  // A zero date means unknown: HasDate says so and DateRFC stays empty, so the zero time is not
  // offered as a real date.
  const bool dated = c.Date != WallTime{};
  r.Add("CycleID", c.CycleID).Add("RunID", c.RunID).Add("Date", c.Date).Add("HasDate", dated);
  r.Add("DateRFC", dated ? platform::FormatTimeText(c.Date) : std::string());
  r.Add("Passed", c.Passed).Add("Badge", toValue(c.Badge));
  return r;
}

// The pill of an address's last result; an empty label for anything else.
Badge lastResultBadge(const std::string& result, WallTime now) {
  // Needed because ipBadge turns "done" without a result into a "fail" pill, which would mark an
  // address that has no result yet as failed.
  if (!platform::IsVerdict(result)) return {};
  return ipBadge("done", result, std::nullopt, 0, now);
}

}  // namespace

// A failed read still renders the page: the view keeps its default contents and the banner carries
// the error.
void Server::handleIPDetail(ResponseWriter& w, Request& r) {
  auto detail = CA.GetIP(r.Context(), r.PathValue("ip"));
  ipDetailView view;
  if (detail) {
    // The reply is moved into the view first, so the events are read from there and not from the
    // emptied detail.
    view.Detail = std::move(*detail);
    view.Events = buildEventViews(view.Detail.Events);
  }
  // This page shows the queue's own reply, so nothing is restored from events as it is for a
  // registry cycle.
  view.HasQueueData = true;
  PageData head = pageHead(bannerFor(detail), "ips");
  renderPage(w, r, "ip_detail_page", pageRecord(head).Extend(detailViewRecord(view)));
}

void Server::handleRegistryDetail(ResponseWriter& w, Request& r) {
  const std::string ip = r.PathValue("ip");
  auto history = CA.GetRegistryHistory(r.Context(), ip);
  // An empty history stands in for a failed read, so the lines below need no separate path; Loaded
  // tells the page which case it has.
  registryHistoryResponse h = history ? std::move(*history) : registryHistoryResponse{};
  // Read once, so the last result's badge and the cycle badges are judged at the same moment.
  const WallTime now = Clock().Now();
  Record hist;
  hist.Add("Registry", Record()
                           .Add("IPAddress", h.Registry.IPAddress)
                           .Add("FirstSeenAt", h.Registry.FirstSeenAt)
                           .Add("LastSeenAt", h.Registry.LastSeenAt)
                           .Add("TotalCycles", h.Registry.TotalCycles)
                           .Add("LastResult", h.Registry.LastResult));
  hist.Add("SelfCheckFailedOn", ListOf(h.SelfCheckFailedOn));
  hist.Add("CurrentIP", h.CurrentIP ? toValue(*h.CurrentIP) : Value());
  Record fields;
  // Without a reply the console knows nothing of the address: the page then
  // holds the banner and the way back only.
  fields.Add("Address", ip).Add("Loaded", history.has_value()).Add("History", Value(std::move(hist)));
  fields.Add("LastResultBadge", toValue(lastResultBadge(h.Registry.LastResult, now)));
  fields.Add("Cycles", ListOf(buildRegistryCycles(h, now), cycleValue));
  PageData head = pageHead(bannerFor(history), "registry");
  renderPage(w, r, "registry_detail_page", pageRecord(head).Extend(fields));
}

}  // namespace dashboard
