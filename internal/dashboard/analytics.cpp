// The analytics page and its run list routes.
#include "internal/dashboard/analytics.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dashboard/compare.h"
#include "internal/dashboard/embedded_doc.h"
#include "internal/dashboard/relay.h"
#include "internal/dashboard/runfmt.h"
#include "internal/dashboard/server.h"
#include "internal/platform/json.h"
#include "internal/platform/quote.h"
#include "internal/platform/url.h"

namespace dashboard {

using htmltmpl::Record;
using htmltmpl::Value;
using nlohmann::ordered_json;

// Picks the run to show and its neighbours. Prev is the following entry and Next the preceding
// one, so the list is taken to be newest first. With finished runs 9, 7, 4 and wanted 7, Prev is 4
// and Next is 9; with wanted 0 the choice is 9 and Next stays empty.
analyticsRunChoice chooseAnalyticsRun(const std::vector<analyticsRun>& runs, int64_t wanted) {
  analyticsRunChoice out;
  // Points into the caller's list, which stays unchanged here; the chosen run is copied out, so
  // the result does not depend on that list.
  std::vector<const analyticsRun*> finished;
  for (const auto& r : runs) {
    if (r.State == "finalized" && r.Addresses > 0) finished.push_back(&r);
  }
  out.AnyFinished = !finished.empty();
  for (size_t i = 0; i < finished.size(); ++i) {
    // With no wanted id the first finished run is taken. An id that matches none leaves Chosen
    // empty, which the caller reports.
    if (wanted > 0 && finished[i]->ID != wanted) continue;
    out.Chosen = *finished[i];
    if (i + 1 < finished.size()) out.Prev = finished[i + 1]->ID;
    if (i > 0) out.Next = finished[i - 1]->ID;
    break;
  }
  for (const auto& r : runs) {
    // Finalized runs without addresses have nothing to show and are left out. Runs not yet
    // finalized stay in the list with the third field set, though they cannot be chosen.
    if (r.State == "finalized" && r.Addresses == 0) continue;
    out.Options.push_back(runOption{r.ID, runLabel(r), r.State != "finalized", out.Chosen && out.Chosen->ID == r.ID});
  }
  return out;
}

namespace {

// `rechecked` of the report's run object; 0 when the report does not read.
int64_t reportRechecked(std::string_view report) {
  auto j = platform::ParseJSON(report);
  if (!j || !j->is_object()) return 0;
  auto run = j->find("run");
  if (run == j->end() || !run->is_object()) return 0;
  auto n = run->find("rechecked");
  if (n == run->end() || !n->is_number_integer()) return 0;
  return n->get<int64_t>();
}

}  // namespace

// Gathers the page's data step by step. On a failure it sets Err and returns what it has so far,
// so the page can still be drawn with a banner. HasRun turns true once the report has been
// embedded.
analyticsPageData loadAnalyticsPage(const Client& ca, const platform::Request& r) {
  analyticsPageData d;
  auto runs = ca.ListAnalyticsRuns(r.Context());
  if (!runs) {
    d.Err = runs.error();
    return d;
  }
  registryQuery f = parseSliceFilter(r.Query());
  // The run id is taken out of the filter because the link builders receive it as a separate
  // argument.
  const int64_t wanted = f.Run;
  f.Run = 0;
  auto subnets = ca.GetSubnets(r.Context());
  d.Subnet = f.Subnet;
  d.Direction = f.Direction;
  d.Protocol = f.Protocol;
  // A failed subnet request does not stop the page: the list is built from no entries and the
  // error is set at the very end.
  d.SubnetOptions = registrySubnetOptions(subnets ? subnets->Subnets : std::vector<subnetEntry>{}, f.Subnet);
  d.Filtered = !f.Subnet.empty() || !f.Direction.empty() || !f.Protocol.empty();

  analyticsRunChoice choice = chooseAnalyticsRun(*runs, wanted);
  d.Runs = std::move(choice.Options);
  d.AnyFinished = choice.AnyFinished;
  if (!choice.Chosen) {
    // Without a requested run, having nothing to choose is no error; AnyFinished tells the page
    // about it.
    if (wanted > 0) d.Err = inputErr(fmt::format("Запуск {} не найден или ещё не завершён.", wanted));
    return d;
  }
  const analyticsRun& run = *choice.Chosen;
  d.RunID = run.ID;
  if (choice.Prev) d.PrevURL = analyticsURL(*choice.Prev, f);
  if (choice.Next) d.NextURL = analyticsURL(*choice.Next, f);
  d.CompareURL = compareURL(run.ID, f);

  // Subnet is the one filter sent with this request; direction and protocol travel in the metadata
  // below.
  auto report = ca.GetAnalyticsReport(r.Context(), run.ID, f.Subnet);
  if (!report) {
    d.Err = report.error();
    return d;
  }
  std::string registry = fmt::format("/registry?run={}", run.ID);
  // Escaped because the values come from the request's query.
  if (!f.Direction.empty()) registry += "&direction=" + platform::QueryEscape(f.Direction);
  if (!f.Protocol.empty()) registry += "&protocol=" + platform::QueryEscape(f.Protocol);
  const ordered_json meta{
      {"run_id", run.ID},
      {"kind", kindLabel(run.Kind)},
      {"start", fmtShort(run.StartedAt)},
      {"end", run.FinalizedAt ? fmtShort(*run.FinalizedAt) : std::string()},
      {"duration", run.FinalizedAt ? fmtRunDuration(*run.FinalizedAt - run.StartedAt) : std::string("—")},
      {"rechecked", reportRechecked(*report)},
      {"cancelled", run.Cancelled},
      {"list_url", "/analytics/lists/"},
      {"csv_url", "/analytics/csv/"},
      {"registry_url", registry},
      {"subnet", f.Subnet},
      {"direction", f.Direction},
      {"protocol", f.Protocol},
  };
  auto doc = embedDocument(meta, *report);
  if (!doc) {
    d.Err = doc.error();
    return d;
  }
  d.HasRun = true;
  d.DataJSON = std::move(*doc);
  // The breakdown needs both direction and protocol. The copy gets the run id back, since it was
  // cleared from f above.
  if (!f.Direction.empty() && !f.Protocol.empty()) {
    registryQuery chart = f;
    chart.Run = run.ID;
    d.Breakdown = registryBreakdown(ca, r.Context(), registryPageParams(chart), chart);
  }
  if (!subnets) d.Err = subnets.error();
  return d;
}

Record analyticsPageRecord(const analyticsPageData& d) {
  Record rec;
  // Breakdown and DataJSON become an empty Value when there is nothing to show.
  rec.Add("Runs", htmltmpl::ListOf(d.Runs, [](const runOption& o) { return toValue(o); }))
      .Add("RunID", d.RunID)
      .Add("PrevURL", d.PrevURL)
      .Add("NextURL", d.NextURL)
      .Add("CompareURL", d.CompareURL)
      .Add("Subnet", d.Subnet)
      .Add("Direction", d.Direction)
      .Add("Protocol", d.Protocol)
      .Add("Protocols", htmltmpl::ListOf(std::vector<std::string_view>(kRegistryProtocols.begin(), kRegistryProtocols.end()),
                                         [](std::string_view p) { return Value(std::string(p)); }))
      .Add("SubnetOptions", htmltmpl::ListOf(d.SubnetOptions, [](const subnetOption& o) { return toValue(o); }))
      .Add("Filtered", d.Filtered)
      .Add("Breakdown", d.Breakdown ? toValue(*d.Breakdown) : Value())
      .Add("DataJSON", d.HasRun ? Value(htmltmpl::TrustedJSON{d.DataJSON}) : Value())
      .Add("HasRun", d.HasRun)
      .Add("AnyFinished", d.AnyFinished);
  return rec;
}

void Server::handleAnalyticsPage(platform::ResponseWriter& w, platform::Request& r) {
  analyticsPageData d = loadAnalyticsPage(CA, r);
  PageData head;
  head.ActiveNav = "analytics";
  // A load error turns into the banner, and the page is rendered all the same.
  head.Banner = bannerFor(d.Err);
  Record page = pageRecord(head);
  page.Extend(analyticsPageRecord(d));
  renderPage(w, r, "analytics_page", std::move(page));
}

namespace {

struct analyticsListParams {
  int64_t Run = 0;
  std::string Class, Subnet;
};

// On a missing or unreadable run it has already written the 400 response, so callers must return
// without writing more.
std::optional<analyticsListParams> analyticsListParamsOf(platform::ResponseWriter& w, const platform::Request& r) {
  auto run = parseRunParam(r);
  if (!run) {
    platform::WritePlainError(w, 400, "run is required");
    return std::nullopt;
  }
  return analyticsListParams{*run, r.Query().Get("class"), std::string(platform::TrimSpace(r.Query().Get("subnet")))};
}

}  // namespace

void Server::handleAnalyticsList(platform::ResponseWriter& w, platform::Request& r) {
  auto p = analyticsListParamsOf(w, r);
  if (!p) return;
  // The list kind comes from the route path, the other parameters from the query.
  relayResult(w, CA.GetAnalyticsList(r.Context(), p->Run, r.PathValue("kind"), p->Class, p->Subnet));
}

void Server::handleAnalyticsCSV(platform::ResponseWriter& w, platform::Request& r) {
  auto p = analyticsListParamsOf(w, r);
  if (!p) return;
  // Takes the same parameters as the list route, so both describe the same selection; the client
  // call is what differs.
  relayResult(w, CA.GetAnalyticsListCSV(r.Context(), p->Run, r.PathValue("kind"), p->Class, p->Subnet));
}

}  // namespace dashboard
