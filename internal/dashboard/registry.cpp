// The registry list page and the list routes of its chart.
#include "internal/dashboard/registry.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/dashboard/relay.h"
#include "internal/dashboard/runfmt.h"
#include "internal/dashboard/server.h"
#include "internal/dashboard/values.h"
#include "internal/platform/ip.h"
#include "internal/platform/numbers.h"
#include "internal/platform/quote.h"

namespace dashboard {

using htmltmpl::List;
using htmltmpl::Record;
using htmltmpl::Value;

namespace {

template <size_t N>
std::string oneOf(const std::string& v, const std::array<std::string_view, N>& allowed) {
  // The match is exact and case-sensitive. Anything else turns into an empty string, which the
  // rest of the code reads as "no filter", so a mistyped value widens the result instead of
  // failing.
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : std::string();
}

// "площадкам" for ingress, "целям" for egress.
std::string scopeNoun(std::string_view direction) { return direction == "ingress" ? "площадкам" : "целям"; }

// `ok × 100 ÷ most` with one decimal and a decimal point.
std::string barWidth(int64_t ok, int64_t most) {
  // The largest OK count is zero when no row has a success, and dividing by it must be avoided.
  // For 3 against a largest of 8 the result is "37.5".
  if (most <= 0) return "0.0";
  return fmt::format("{:.1f}", static_cast<double>(ok) * 100.0 / static_cast<double>(most));
}

// When htmx restores history it also sends HX-Request but expects a full page, so that case must
// not count as a partial refresh.
bool isHTMXRefresh(const platform::Request& r) {
  return r.Header().Get("HX-Request") == "true" && r.Header().Get("HX-History-Restore-Request") != "true";
}

}  // namespace

// Bad input is dropped field by field and never reported. Zero stands for "no run", which is why
// only positive run numbers are accepted.
registryQuery parseSliceFilter(const platform::Values& q) {
  registryQuery f;
  if (auto run = platform::ParseInt64(q.Get("run")); run && *run > 0) f.Run = *run;
  const std::string subnet(platform::TrimSpace(q.Get("subnet")));
  // Parsing only decides whether the text is a prefix; the trimmed text itself is kept, so later
  // comparisons with the subnet list are textual.
  if (!subnet.empty() && platform::IPPrefix::Parse(subnet)) f.Subnet = subnet;
  f.Direction = oneOf(q.Get("direction"), kRegistryDirections);
  f.Protocol = oneOf(q.Get("protocol"), kRegistryProtocols);
  return f;
}

// The result filter arrives as "status" but is held in LastResult; registryPageParams makes the
// opposite change when links are built. Limit and Offset are not set here, loadRegistryPage fills
// them in.
registryQuery parseRegistryQuery(const platform::Values& q) {
  registryQuery f = parseSliceFilter(q);
  f.Q = std::string(platform::TrimSpace(q.Get("q")));
  f.LastResult = oneOf(q.Get("status"), kRegistryResults);
  return f;
}

std::vector<runOption> registryRunOptions(const std::vector<analyticsRun>& runs, int64_t chosen) {
  std::vector<runOption> out;
  bool found = false;
  for (const auto& run : runs) {
    // Finished runs without addresses are left out, unless such a run is the chosen one: the
    // selector must still show what the page is filtered by.
    if (run.State == "finalized" && run.Addresses == 0 && run.ID != chosen) continue;
    const bool selected = chosen > 0 && run.ID == chosen;
    found = found || selected;
    out.push_back(runOption{run.ID, runLabel(run), false, selected});
  }
  // The chosen run may be absent because the list could not be loaded or was not requested on a
  // partial refresh. Adding it keeps the selection from silently falling back to no run.
  if (chosen > 0 && !found) out.push_back(runOption{chosen, fmt::format("Запуск {}", chosen), false, true});
  return out;
}

std::vector<subnetOption> registrySubnetOptions(const std::vector<subnetEntry>& subnets, std::string_view chosen) {
  std::vector<subnetOption> out;
  bool found = false;
  for (const auto& s : subnets) {
    const bool selected = !chosen.empty() && s.CIDR == chosen;
    found = found || selected;
    out.push_back(subnetOption{s.CIDR, s.Label.empty() ? s.CIDR : s.CIDR + " — " + s.Label, selected});
  }
  // As with runs, a chosen subnet that is absent is added at the end and marked as not in the
  // list. That also happens when the same network is written differently, because the comparison
  // is by text.
  if (!chosen.empty() && !found) {
    out.push_back(subnetOption{std::string(chosen), std::string(chosen) + " (нет в списке)", true});
  }
  return out;
}

// 1 of 3 gives "33,3" and 1 of 2 gives "50". Rounding can reach the top early: 9999 of 10000 is
// shown as "100".
std::string pct1(int64_t part, int64_t whole) {
  if (whole == 0) return "0";
  std::string s = fmt::format("{:.1f}", static_cast<double>(part) * 100.0 / static_cast<double>(whole));
  // The trailing ".0" must be removed before the point is replaced by a comma, or it would no
  // longer be found.
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

platform::QueryValues registryPageParams(const registryQuery& f) {
  // tolvane's keys, but the result filter under the console's own name.
  platform::QueryValues q = registryFilterValues(f);
  if (auto it = q.find("last_result"); it != q.end()) {
    // The value is moved to its new key before the old entry is erased, because the iterator
    // points into that entry.
    q["status"] = std::move(it->second);
    q.erase("last_result");
  }
  return q;
}

// There are three outcomes: no view when neither direction nor protocol is set, a view with only a
// hint when one is missing, and the chart when both are set. Only the last calls tolvane, and a
// failure there is put into the view itself, so the table around it is still shown.
std::optional<breakdownView> registryBreakdown(const Client& ca, const platform::ContextPtr& ctx,
                                               const platform::QueryValues& pageParams, const registryQuery& f) {
  if (f.Direction.empty() && f.Protocol.empty()) return std::nullopt;
  breakdownView b;
  if (f.Direction.empty()) {
    b.Hint = "Выберите направление, чтобы увидеть распределение по целям или площадкам.";
    return b;
  }
  if (f.Protocol.empty()) {
    b.Hint = "Выберите протокол, чтобы увидеть распределение по " + scopeNoun(f.Direction) + ".";
    return b;
  }
  std::string dir = f.Direction;
  // Plain ASCII upper-casing, "ingress" to "Ingress". It needs a lower-case first letter, and the
  // checks above guarantee the string is not empty.
  dir[0] = static_cast<char>(dir[0] - 'a' + 'A');
  b.Scope = dir + " " + f.Protocol;
  // The parameters use the console's own names, since the chart's list routes read them back
  // through parseRegistryQuery.
  b.QS = platform::EncodeQuery(pageParams);
  b.Slice = f.Run > 0 ? fmt::format("запуск {}", f.Run) : std::string("последний цикл адреса");
  if (!f.Subnet.empty()) b.Slice += " · подсеть " + f.Subnet;
  b.Title = "Успешные проверки по " + scopeNoun(f.Direction);

  auto reply = ca.GetRegistryBreakdown(ctx, f);
  if (!reply) {
    b.Err = "Не удалось получить распределение: " + reply.error().text();
    return b;
  }
  b.Addresses = reply->Addresses;
  int64_t most = 0;
  // Bars are scaled to the row with the most successes, not to each row's own total, so the
  // maximum is needed before any row is built. With rows of 40 of 50 and 10 of 10 the widths are
  // 100.0 and 25.0, while the texts say 80% and 100%.
  for (const auto& row : reply->Rows) most = std::max(most, row.OK);
  for (const auto& row : reply->Rows) {
    const std::string ok = groupThousands(row.OK);
    const std::string total = groupThousands(row.Total);
    b.Rows.push_back(breakdownRowView{
        row.Key, row.Label, barWidth(row.OK, most),
        ok + " из " + total + " · " + pct1(row.OK, row.Total) + "%",
        row.Label + ": успешно " + ok + " из " + total + " проверок. Нажмите, чтобы открыть список адресов"});
  }
  return b;
}

// The list is read first because its total decides the final page, and its success decides whether
// the chart is requested at all. Filter values are returned even after a failure, so the form
// keeps what the user chose.
registryPageData loadRegistryPage(const Client& ca, const platform::Request& r) {
  const platform::ContextPtr& ctx = r.Context();
  registryPageData d;
  registryQuery f = parseRegistryQuery(r.Query());
  d.PerPage = parsePerPage(r.Query().Get("per_page"));
  d.Page = parsePage(r.Query().Get("page"));
  f.Limit = d.PerPage;
  f.Offset = pageOffset(d.Page, d.PerPage);

  auto page = ca.ListRegistryPage(ctx, f);
  if (page) {
    // A page past the end is moved to the last one: page 9 of 120 rows at 50 per page becomes 3.
    // std::clamp requires its upper bound not to be below 1, so pageCount must give at least 1 for
    // an empty list.
    const int64_t clamped = std::clamp<int64_t>(d.Page, 1, pageCount(page->Total, d.PerPage));
    if (clamped != d.Page) {
      d.Page = clamped;
      f.Offset = pageOffset(d.Page, d.PerPage);
      // The second reply replaces the first entirely, so if this read fails the page is treated as
      // failed although the first read succeeded.
      page = ca.ListRegistryPage(ctx, f);
    }
  }
  const platform::QueryValues params = registryPageParams(f);

  std::vector<analyticsRun> runs;
  std::vector<subnetEntry> subnets;
  std::vector<platform::Error> sideErrs;
  // A partial refresh skips both calls; the option lists then hold at most the chosen run and
  // subnet. On a full load, a failure of either is collected and does not stop the page.
  if (!isHTMXRefresh(r)) {
    if (auto got = ca.ListAnalyticsRuns(ctx)) {
      runs = std::move(*got);
    } else {
      sideErrs.push_back(got.error());
    }
    if (auto got = ca.GetSubnets(ctx)) {
      subnets = std::move(got->Subnets);
    } else {
      sideErrs.push_back(got.error());
    }
  }
  d.Runs = registryRunOptions(runs, f.Run);
  d.SubnetOptions = registrySubnetOptions(subnets, f.Subnet);

  if (page) {
    d.Items = std::move(page->Items);
    d.Total = page->Total;
  }
  d.Pager = newPager("/registry", "registry-table-wrap", params, d.Page, d.PerPage, d.Total);
  d.Query = f.Q;
  d.StatusFilter = f.LastResult;
  d.Run = f.Run;
  d.Subnet = f.Subnet;
  d.Direction = f.Direction;
  d.Protocol = f.Protocol;
  d.Scoped = !f.Direction.empty() || !f.Protocol.empty();
  // The analytics page reads only run, subnet, direction and protocol of it.
  if (f.Run > 0) d.AnalyticsURL = analyticsURL(f.Run, f);
  // After a failed list only that error is reported: the chart is not requested and any run or
  // subnet errors are dropped. Otherwise those side errors accompany a normal page.
  if (page) {
    d.Breakdown = registryBreakdown(ca, ctx, params, f);
    d.Errs = std::move(sideErrs);
  } else {
    d.Errs = {page.error()};
  }
  return d;
}

// ---- Template values ---------------------------------------------------------

Value toValue(const runOption& o) {
  return Record().Add("ID", o.ID).Add("Label", o.Label).Add("Disabled", o.Disabled).Add("Selected", o.Selected);
}

Value toValue(const subnetOption& o) {
  return Record().Add("CIDR", o.CIDR).Add("Text", o.Text).Add("Selected", o.Selected);
}

// Every key is added even for a view holding only a hint or an error, where the unused ones are
// empty or zero. The address count is given both as a number and as grouped text.
Value toValue(const breakdownView& b) {
  List rows;
  for (const auto& row : b.Rows) {
    rows.push_back(Record()
                       .Add("Key", row.Key)
                       .Add("Label", row.Label)
                       .Add("Width", row.Width)
                       .Add("Text", row.Text)
                       .Add("Tip", row.Tip));
  }
  return Record()
      .Add("Title", b.Title)
      .Add("Scope", b.Scope)
      .Add("Slice", b.Slice)
      .Add("QS", b.QS)
      .Add("Hint", b.Hint)
      .Add("Err", b.Err)
      .Add("Addresses", b.Addresses)
      .Add("AddressesText", groupThousands(b.Addresses))
      .Add("Rows", std::move(rows));
}

namespace {

Value levelValue(const levelResult& l) {
  List types;
  for (const auto& t : l.ByType) {
    types.push_back(Record().Add("Type", t.Type).Add("Total", t.Total).Add("OK", t.OK).Add("Class", resultClass(t)));
  }
  return Record().Add("Total", l.Total).Add("OK", l.OK).Add("Class", resultClass(l)).Add("ByType", std::move(types));
}

Value itemValue(const registryItem& it) {
  return Record()
      .Add("IPAddress", it.IPAddress)
      .Add("FirstSeenAt", it.FirstSeenAt)
      .Add("LastSeenAt", it.LastSeenAt)
      .Add("TotalCycles", it.TotalCycles)
      .Add("LastResult", it.LastResult)
      .Add("LastCheckedAt", it.LastCheckedAt)
      .Add("InQueue", it.InQueue)
      .Add("CurrentState", it.CurrentState)
      .Add("LastCycleID", it.LastCycleID)
      .Add("Egress", levelValue(it.Egress))
      .Add("Ingress", levelValue(it.Ingress));
}

}  // namespace

// The protocol and result choices come from the same constants the query parser accepts, so the
// form cannot offer a value that parsing would then discard. Breakdown is an empty value when
// there is no chart view.
Record registryPageRecord(const registryPageData& d) {
  List protocols;
  for (auto p : kRegistryProtocols) protocols.emplace_back(p);
  List results;
  for (auto v : kRegistryResults) results.emplace_back(v);
  List perPage;
  for (auto n : kPerPageOptions) perPage.emplace_back(n);
  Record r;
  r.Add("Items", htmltmpl::ListOf(d.Items, itemValue))
      .Add("Query", d.Query)
      .Add("StatusFilter", d.StatusFilter)
      .Add("Run", d.Run)
      .Add("Subnet", d.Subnet)
      .Add("Direction", d.Direction)
      .Add("Protocol", d.Protocol)
      .Add("Protocols", std::move(protocols))
      .Add("Results", std::move(results))
      .Add("Scoped", d.Scoped)
      .Add("Runs", htmltmpl::ListOf(d.Runs, [](const runOption& o) { return toValue(o); }))
      .Add("SubnetOptions", htmltmpl::ListOf(d.SubnetOptions, [](const subnetOption& o) { return toValue(o); }))
      .Add("Breakdown", d.Breakdown ? toValue(*d.Breakdown) : Value())
      .Add("AnalyticsURL", d.AnalyticsURL)
      .Add("Page", d.Page)
      .Add("PerPage", d.PerPage)
      .Add("Total", d.Total)
      .Add("Pager", toValue(d.Pager))
      .Add("PerPageOptions", std::move(perPage));
  return r;
}

// ---- Chart lists -------------------------------------------------------------

namespace {

// The filter and key of a chart list request; answers 400 itself when the
// request lacks direction, protocol or key.
std::optional<std::pair<registryQuery, std::string>> breakdownQuery(platform::ResponseWriter& w,
                                                                    const platform::Request& r) {
  // The full page filter applies, including search text and result, so a list matches the table it
  // was opened from. An unknown direction or protocol has been emptied by parsing and is answered
  // with 400 just like a missing one.
  registryQuery f = parseRegistryQuery(r.Query());
  std::string key = r.Query().Get("key");
  if (f.Direction.empty() || f.Protocol.empty() || key.empty()) {
    platform::WritePlainError(w, 400, "direction, protocol and key are required");
    return std::nullopt;
  }
  return std::make_pair(std::move(f), std::move(key));
}

}  // namespace

void serveRegistryBreakdownList(const Client& ca, platform::ResponseWriter& w, const platform::Request& r) {
  auto q = breakdownQuery(w, r);
  // An empty result means the 400 has already been written, so nothing more may be sent.
  if (!q) return;
  relayResult(w, ca.GetRegistryBreakdownList(r.Context(), q->first, q->second));
}

void serveRegistryBreakdownCSV(const Client& ca, platform::ResponseWriter& w, const platform::Request& r) {
  auto q = breakdownQuery(w, r);
  if (!q) return;
  relayResult(w, ca.GetRegistryBreakdownCSV(r.Context(), q->first, q->second));
}

// ---- Handlers ---------------------------------------------------------------

void Server::handleRegistryPage(platform::ResponseWriter& w, platform::Request& r) {
  // Loading returns no failure of its own: errors travel in d.Errs to the banner, and the page is
  // rendered either way.
  registryPageData d = loadRegistryPage(CA, r);
  PageData head;
  head.ActiveNav = "registry";
  head.Banner = bannerFor(std::span<const platform::Error>(d.Errs));
  Record page = pageRecord(head);
  page.Extend(registryPageRecord(d));
  renderPage(w, r, "registry_page", std::move(page));
}

void Server::handleRegistryBreakdownList(platform::ResponseWriter& w, platform::Request& r) {
  serveRegistryBreakdownList(CA, w, r);
}

void Server::handleRegistryBreakdownCSV(platform::ResponseWriter& w, platform::Request& r) {
  serveRegistryBreakdownCSV(CA, w, r);
}

}  // namespace dashboard
