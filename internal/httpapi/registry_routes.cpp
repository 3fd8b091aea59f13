// The registry routes: the listing, one address's history, the breakdown per
// target or site with its check list, the trend over runs and the addresses
// that always passed.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/analytics/labels.h"
#include "internal/db/db.h"
#include "internal/httpapi/csv.h"
#include "internal/httpapi/records.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/stream.h"
#include "internal/platform/domain.h"
#include "internal/platform/json.h"
#include "internal/platform/numbers.h"
#include "internal/platform/quote.h"
#include "internal/platform/timetext.h"
#include "internal/wire/admin_bodies.h"
#include "internal/wire/append.h"

namespace httpapi {
namespace {

using SiteNames = std::map<int64_t, std::string>;

// The registry filter of the query and the message of its first bad value
// (empty when every value is good).
std::pair<db::RegistryFilter, std::string> parseRegistryFilter(const platform::Values& q) {
  // The checks run in a fixed order (subnet, run, last_result, direction, protocol) and the first
  // bad value returns at once, so a query with several mistakes reports one. Callers must look at
  // the message before they use the filter, because on an error the fields after the bad one are
  // not filled in. Only q and subnet are trimmed; the other values must match exactly, so "pass "
  // with a trailing space is refused.
  db::RegistryFilter f;
  f.Query = std::string(platform::TrimSpace(q.Get("q")));
  f.LastResult = q.Get("last_result");
  f.Subnet = std::string(platform::TrimSpace(q.Get("subnet")));
  if (!f.Subnet.empty() && !platform::IPPrefix::Parse(f.Subnet)) {
    return {f, fmt::format("invalid subnet {} (a CIDR such as 203.0.113.0/24 is expected)", platform::Quote(f.Subnet))};
  }
  const std::string run = q.Get("run");
  // An absent run leaves RunID at the filter's default. A given one must parse as a whole number
  // of at least 1: "0", "-1" and "x" are refused, "+5" is accepted.
  if (!run.empty()) {
    auto n = platform::ParseInt64(run);
    if (!n || *n < 1) return {f, "invalid run " + platform::Quote(run)};
    f.RunID = *n;
  }
  if (!f.LastResult.empty() && !platform::IsVerdict(f.LastResult)) {
    return {f, fmt::format("invalid last_result {} (valid: {})", platform::Quote(f.LastResult),
                           fmt::join(platform::kVerdictTexts, ", "))};
  }
  f.Level = q.Get("direction");
  if (!f.Level.empty() && !db::IsValidRegistryLevel(f.Level)) {
    return {f, fmt::format("invalid direction {} (valid: egress, ingress)", platform::Quote(f.Level))};
  }
  f.Family = q.Get("protocol");
  if (!f.Family.empty() && !db::IsValidRegistryFamily(f.Family)) {
    std::string valid;
    // The separator goes before each name but the first, which is told by the text still being
    // empty.
    for (const auto& fam : db::RegistryFamilies()) valid += (valid.empty() ? "" : ", ") + fam;
    return {f, fmt::format("invalid protocol {} (valid: {})", platform::Quote(f.Family), valid)};
  }
  return {f, ""};
}

// The display label of a breakdown key: an egress target without its scheme
// and trailing "/", or the site of an ingress source.
std::string breakdownLabel(std::string_view group, std::string_view key, const SiteNames& sites) {
  // Only the group "site" looks the key up among the site names; any other group value is handled
  // as a target.
  if (group == "site") return analytics::siteNameOf(sites, key);
  if (size_t p = key.find("://"); p != std::string_view::npos) key.remove_prefix(p + 3);
  while (key.ends_with('/')) key.remove_suffix(1);
  return std::string(key);
}

// Maps each site's index to its SiteID for breakdownLabel. The sites are read again for each
// request that needs labels, and a store error is handed to the caller, which writes the reply. If
// an index came twice, the later entry would win.
platform::Result<SiteNames> siteNames(Server& s, const platform::ContextPtr& ctx) {
  PLATFORM_ASSIGN_OR_RETURN(auto sites, s.DB->ListSites(ctx));
  SiteNames out;
  for (const auto& site : sites) out[site.Index] = site.SiteID;
  return out;
}

// The filter of the breakdown routes; none when a 400 reply was written.
std::optional<db::RegistryFilter> breakdownFor(platform::ResponseWriter& w, const platform::Request& r) {
  auto [f, msg] = parseRegistryFilter(r.Query());
  // Asked only after the values have parsed, so "protocol=https&run=0" reports the bad run and not
  // the missing direction.
  if (msg.empty() && (f.Level.empty() || f.Family.empty())) msg = "direction and protocol are required";
  if (!msg.empty()) {
    writeError(w, 400, msg);
    return std::nullopt;
  }
  return f;
}

// A calendar day "YYYY-MM-DD" (any valid day of the years 0000 to 9999);
// none for an empty value; a message for anything else.
std::pair<std::optional<db::Day>, std::string> parseTrendDate(const platform::Values& q, std::string_view name) {
  const std::string v = q.Get(name);
  if (v.empty()) return {std::nullopt, ""};
  // The length is tested first, which makes the fixed positions 4 and 7 valid to read. The loop
  // then requires a digit everywhere else, so signs, blanks and a time after the day are refused.
  bool shaped = v.size() == 10 && v[4] == '-' && v[7] == '-';
  for (size_t i = 0; shaped && i < v.size(); i++) {
    if (i != 4 && i != 7 && (v[i] < '0' || v[i] > '9')) shaped = false;
  }
  if (shaped) {
    // Plain decimal reading that relies on the digit check above: for "2024-02-30" it gives 2024,
    // 2 and 30. At most four digits are read, so the int cannot overflow.
    auto digits = [&](size_t at, size_t n) {
      int out = 0;
      for (size_t i = at; i < at + n; i++) out = out * 10 + (v[i] - '0');
      return out;
    };
    const std::chrono::year_month_day ymd{std::chrono::year(digits(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(digits(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(digits(8, 2)))};
    // The shape alone does not make a day: ok() refuses month 0 or 13 and days the month lacks,
    // such as 2024-02-30. Those fall through to the same message as a badly shaped value.
    if (ymd.ok()) return {db::Day(ymd), ""};
  }
  return {std::nullopt, fmt::format("invalid {} {} (YYYY-MM-DD is expected)", name, platform::Quote(v))};
}

// An unset day leaves that side of the period open. When both are set, periodFor guarantees that
// from is not after to.
struct period {
  db::RegistryFilter filter;
  std::optional<db::Day> from, to;
};

// The filter and days of the trend and always-pass routes; none when a 400
// reply was written.
std::optional<period> periodFor(platform::ResponseWriter& w, const platform::Request& r) {
  auto [f, msg] = parseRegistryFilter(r.Query());
  // Each step below runs only while msg is empty, so the first error is the one reported: filter,
  // direction, from, to, then the order of the two days. Protocol stays optional here, unlike in
  // breakdownFor.
  period p{f, {}, {}};
  if (msg.empty() && f.Level.empty()) msg = "direction is required";
  if (msg.empty()) std::tie(p.from, msg) = parseTrendDate(r.Query(), "from");
  if (msg.empty()) std::tie(p.to, msg) = parseTrendDate(r.Query(), "to");
  // Equal days pass and make a period of one day.
  if (msg.empty() && p.from && p.to && *p.from > *p.to) msg = "from is after to";
  if (!msg.empty()) {
    writeError(w, 400, msg);
    return std::nullopt;
  }
  return p;
}



}  // namespace

// Streams the listing as a bare JSON array, or as an object with "items" and the paging fields
// when paging was asked for. The brackets, commas and tail are written by hand around the encoded
// rows, so the pieces below must stay in step with each other.
void Server::handleAdminRegistry(platform::ResponseWriter& w, platform::Request& r) {
  // Paging is checked before the filter, so "offset=5&subnet=bad" reports the offset without a
  // limit.
  auto paged = parsePaging(r.Query());
  if (!paged) {
    writeError(w, 400, paged.error().text());
    return;
  }
  auto [f, msg] = parseRegistryFilter(r.Query());
  if (!msg.empty()) {
    writeError(w, 400, msg);
    return;
  }
  // Row by row, a chunk of the store's summaries at a time: the status goes
  // with the first chunk, so that a store failure before it is a 500; one
  // after it cuts the reply short.
  bodyStream out(w);
  // Turns true with the first row written, not with the first call. It decides three things:
  // whether the opening is still due, whether a row needs a comma before it, and whether the
  // listing turned out empty.
  bool started = false;
  int64_t total = 0;
  auto rows = [&](std::vector<db::RegistrySummary>& chunk) {
    std::string& b = out.Buffer();
    if (!started) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      b += paged->Paged ? "{\"items\":[" : "[";
    }
    for (const auto& s : chunk) {
      if (started) b += ',';
      wire::AppendJSON(b, toBody(s));
      started = true;
      out.Maybe();
    }
    return platform::OK();
  };
  // What the listing holds while it waits for its client is charged to the
  // server's budget with the stream, before the listing reads anything: a
  // listing the budget cannot hold is answered 503 before any byte.
  bool refused = false;
  // The failure returned here makes the store's listing end with an error. The flag tells that
  // case apart from a real store failure, so the text of this error is not sent to the client.
  auto hold = [&](size_t bytes) -> platform::Status {
    if (w.Reserve(bytes)) return platform::OK();
    refused = true;
    return platform::Fail(platform::Error("no room on the server's budget for the listing"));
  };
  platform::Status listed;
  // Only a request without any query parameter takes the unfiltered listing. One parameter is
  // enough for the other call, even an unknown one such as "x=1", which still replies with a plain
  // array when it does not ask for paging.
  if (r.Query().Pairs().empty()) {
    listed = DB->ListRegistryChunks(r.Context(), rows, hold);
  } else {
    listed = DB->ListRegistryPageChunks(
        r.Context(), f, paged->Limit, paged->Offset,
        [&](int64_t n) {
          total = n;
          return platform::OK();
        },
        rows, hold);
  }
  if (refused) return;  // the server answers 503
  if (!listed) {
    // Asked before the abort, since the answer decides what can still be said: with nothing sent a
    // 500 with the error text is possible, otherwise the status is already gone and no error body
    // may follow the rows.
    const bool sent = w.Sent();
    w.Abort();
    if (!sent) writeError(w, 500, listed.error().text());
    return;
  }
  // No row was written, so the opening is still missing. Without this an empty result would end as
  // "]" instead of "[]".
  if (!started) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    out.Buffer() += paged->Paged ? "{\"items\":[" : "[";
  }
  std::string& b = out.Buffer();
  if (paged->Paged) {
    b += ']';
    // The items are already in the buffer, so the tail carries an empty list in their place and
    // bindTail adds only the fields that follow them. The brace that closes the object is appended
    // by hand afterwards.
    const wire::admin::RegistryPage tail{{}, total, paged->Limit, paged->Offset, f.RunID};
    wire::Appender rest(b, true);
    wire::admin::RegistryPage::bindTail(tail, rest);
    b += "}\n";
  } else {
    b += "]\n";
  }
  out.Flush();
}

// Collects what is recorded for one address into a single reply. The registry entry is read first
// because its ID is the key for the checks, failed self-checks, events and cycles; an address
// without an entry ends there with a 404. Nothing is written until all reads are done, so each
// failure can still set its own status.
void Server::handleAdminRegistryHistory(platform::ResponseWriter& w, platform::Request& r) {
  const auto& ctx = r.Context();
  const std::string ip = r.PathValue("ip");
  auto reg = DB->GetRegistryByAddress(ctx, ip);
  if (!reg) {
    writeDBError(w, reg.error());
    return;
  }
  auto checks = DB->ListChecksForRegistry(ctx, reg->Item.ID);
  if (!checks) {
    writeError(w, 500, checks.error().text());
    return;
  }
  auto failedOn = DB->ListSelfCheckFailedOn(ctx, reg->Item.ID, 0);
  if (!failedOn) {
    writeError(w, 500, failedOn.error().text());
    return;
  }
  auto events = DB->ListEventsForRegistry(ctx, reg->Item.ID);
  if (!events) {
    writeDBError(w, events.error());
    return;
  }
  auto cycles = DB->ListRegistryCycles(ctx, reg->Item.ID);
  if (!cycles) {
    writeDBError(w, cycles.error());
    return;
  }
  // An address may be in the registry without a current entry, so not found is a normal outcome:
  // CurrentIP then stays unset and the key is left out of the JSON. Any other error still fails
  // the request.
  auto item = DB->GetIPByAddress(ctx, ip);
  if (!item && !platform::Is(item.error(), db::ErrNotFound)) {
    writeDBError(w, item.error());
    return;
  }
  // The empty lists do not encode alike: no checks or no events give null, while no failed
  // self-checks give [].
  wire::admin::RegistryHistory body{toBody(*reg), toBodies(*checks), *failedOn, toBodies(*events),
                                    toBodies(*cycles), std::nullopt};
  if (item) body.CurrentIP = toBody(*item);
  writeJSON(w, 200, wire::Encode(body));
}

// Counts per target or site for one direction and protocol. The store supplies keys and counts;
// the labels are added here, which is why the sorting happens here too.
void Server::handleAdminRegistryBreakdown(platform::ResponseWriter& w, platform::Request& r) {
  auto f = breakdownFor(w, r);
  if (!f) return;
  auto b = DB->RegistryBreakdown(r.Context(), *f);
  if (!b) {
    writeDBError(w, b.error());
    return;
  }
  auto sites = siteNames(*this, r.Context());
  if (!sites) {
    writeDBError(w, sites.error());
    return;
  }
  struct labelled {
    db::BreakdownRow row;
    std::string label;
  };
  std::vector<labelled> rows;
  for (const auto& row : b->Rows) rows.push_back({row, breakdownLabel(b->Group, row.Key, *sites)});
  // Most passed checks first, then by label. Rows equal in both, such as one host under two
  // schemes, keep the store's order because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const labelled& x, const labelled& y) {
    if (x.row.OK != y.row.OK) return x.row.OK > y.row.OK;
    return x.label < y.label;
  });
  wire::admin::RegistryBreakdown body{b->Group, f->Level, f->Family, f->RunID, b->Addresses, {}};
  body.Rows.reserve(rows.size());
  // The rows are not used after this, so key and label are moved out. The key travels with the
  // label because the check list is asked for by key.
  for (auto& l : rows) body.Rows.push_back({std::move(l.row.Key), std::move(l.label), l.row.Total, l.row.OK});
  writeJSON(w, 200, wire::Encode(body));
}

// Writes the checks behind one breakdown row as a table, in JSON or CSV. Checks, sites and subnets
// are all loaded before the table writer is made, so a failure of any of them is still answered
// with an error status.
void Server::handleAdminRegistryBreakdownList(platform::ResponseWriter& w, platform::Request& r) {
  auto f = breakdownFor(w, r);
  if (!f) return;
  const std::string key = r.Query().Get("key");
  if (key.empty()) {
    writeError(w, 400, "key is required");
    return;
  }
  const auto& ctx = r.Context();
  auto checks = DB->RegistryBreakdownListCompact(ctx, key, *f);
  if (!checks) {
    writeDBError(w, checks.error());
    return;
  }
  auto sites = siteNames(*this, ctx);
  if (!sites) {
    writeDBError(w, sites.error());
    return;
  }
  auto subnets = DB->ListSubnets(ctx);
  if (!subnets) {
    writeDBError(w, subnets.error());
    return;
  }
  const db::SubnetMatcher matcher = db::NewSubnetMatcher(*subnets);
  // The store's group name is not at hand here, so the direction decides: ingress keys are sites,
  // all others targets. breakdownFor has already made sure that a direction is given.
  const bool site = f->Level == db::kLevelIngress;
  const std::string label = breakdownLabel(site ? "site" : "target", key, *sites);
  // The cells in the loop below must follow this order. Both kinds share the first five columns;
  // ingress then has four more (9 in all) and egress five (10), the extra one being the validator.
  std::vector<std::string> columns = {"Адрес", "Подсеть", "Метка подсети", "Результат", "Тип проверки"};
  if (site) {
    columns.insert(columns.end(), {"Площадка", "Задержка, мс", "Детали", "Проверено (UTC)"});
  } else {
    columns.insert(columns.end(), {"Цель", "Валидатор", "Задержка, мс", "Детали", "Проверено (UTC)"});
  }
  tableWriter out(w, tableWriter::FormatOf(r), {}, columns, fmt::format("registry_{}_{}_{}.csv", f->Level, f->Family, slug(label)));
  std::vector<std::string> row;
  for (size_t i = 0; i < checks->size(); i++) {
    const db::ListedCheck c = (*checks)[i];
    const db::SubnetGroup g = matcher.Lookup(c.IPAddress);
    // The label is the same in each row, because the list covers a single key.
    row = {std::string(c.IPAddress), g.Group, g.Label, c.Success ? "успешно" : "провал", std::string(c.CheckType),
           label};
    if (!site) row.push_back(::analytics::ShortValidator(c.ValidatorID));
    row.push_back(std::to_string(c.LatencyMS));
    row.emplace_back(c.Detail);
    row.push_back(csvTime(c.CheckedAt));
    out.Row(row);
  }
  out.Finish();
}

// Turns the store's flat list of points into one series per key, sorts the series and sends them
// with the runs of the period.
void Server::handleAdminRegistryTrend(platform::ResponseWriter& w, platform::Request& r) {
  auto p = periodFor(w, r);
  if (!p) return;
  auto t = DB->RegistryTrend(r.Context(), p->from, p->to, p->filter);
  if (!t) {
    writeDBError(w, t.error());
    return;
  }
  auto sites = siteNames(*this, r.Context());
  if (!sites) {
    writeDBError(w, sites.error());
    return;
  }
  struct series {
    wire::admin::TrendSeries body;
    int64_t ok = 0;
  };
  std::vector<series> all;
  for (const auto& pt : t->Points) {
    // A new series starts whenever the key differs from the one before. This relies on the store
    // giving the points of a key next to each other; a key that came back later would open a
    // second series.
    if (all.empty() || all.back().body.Key != pt.Key) {
      all.push_back({{pt.Key, breakdownLabel(t->Group, pt.Key, *sites), {}}});
    }
    all.back().body.Points.push_back({.RunID = pt.RunID, .Total = pt.Total, .OK = pt.OK});
    all.back().ok += pt.OK;
  }
  // The sum of passed checks over all points ranks the series and is not sent. With one passed
  // check for "north" and none for "site-4", "north" comes first; ties go by label.
  std::stable_sort(all.begin(), all.end(), [](const series& x, const series& y) {
    if (x.ok != y.ok) return x.ok > y.ok;
    return x.body.Label < y.body.Label;
  });
  std::vector<wire::admin::TrendSeries> bodies;
  bodies.reserve(all.size());
  for (auto& s : all) bodies.push_back(std::move(s.body));
  // From and To repeat the query text as it was sent, so an open side comes back as an empty
  // string.
  writeJSON(w, 200, wire::Encode(wire::admin::RegistryTrend{
                        .Group = t->Group,
                        .Direction = p->filter.Level,
                        .Protocol = p->filter.Family,
                        .From = r.Query().Get("from"),
                        .To = r.Query().Get("to"),
                        .Truncated = t->Truncated,
                        .Runs = bodiesOf(t->Runs,
                                         [](const db::TrendRun& run) {
                                           return wire::admin::TrendRun{.ID = run.ID,
                                                                        .StartedAt = run.StartedAt,
                                                                        .FinalizedAt = run.FinalizedAt,
                                                                        .Addresses = run.Addresses};
                                         }),
                        .Series = std::move(bodies)}));
}

// Sends only the totals of the period; the addresses themselves come from the list route, which
// takes the same filter and days.
void Server::handleAdminRegistryAlwaysPass(platform::ResponseWriter& w, platform::Request& r) {
  auto p = periodFor(w, r);
  if (!p) return;
  auto a = DB->RegistryAlwaysPass(r.Context(), p->from, p->to, p->filter);
  if (!a) {
    writeDBError(w, a.error());
    return;
  }
  writeJSON(w, 200, wire::Encode(wire::admin::RegistryAlwaysPass{.Direction = p->filter.Level,
                                                                 .Protocol = p->filter.Family,
                                                                 .From = r.Query().Get("from"),
                                                                 .To = r.Query().Get("to"),
                                                                 .Truncated = a->Truncated,
                                                                 .Runs = a->Runs,
                                                                 .FirstRunAt = a->FirstRunAt,
                                                                 .LastRunAt = a->LastRunAt,
                                                                 .Addresses = a->Addresses,
                                                                 .AlwaysPass = a->Passed}));
}

// Writes one table row per address that always passed. As in the breakdown list, every read comes
// before the table writer, so that errors can still be answered with a status.
void Server::handleAdminRegistryAlwaysPassList(platform::ResponseWriter& w, platform::Request& r) {
  auto p = periodFor(w, r);
  if (!p) return;
  auto list = DB->RegistryAlwaysPassList(r.Context(), p->from, p->to, p->filter);
  if (!list) {
    writeDBError(w, list.error());
    return;
  }
  auto subnets = DB->ListSubnets(r.Context());
  if (!subnets) {
    writeDBError(w, subnets.error());
    return;
  }
  const db::SubnetMatcher matcher = db::NewSubnetMatcher(*subnets);
  const std::vector<std::string> columns = {"Адрес",
                                            "Подсеть",
                                            "Метка подсети",
                                            "Запусков с проверками",
                                            "Запусков в периоде",
                                            "Проверок (все успешны)",
                                            "Первый запуск (UTC)",
                                            "Последний запуск (UTC)"};
  tableWriter out(w, tableWriter::FormatOf(r), {}, columns,
                  fmt::format("registry_always_pass_{}_{}.csv", p->filter.Level, p->filter.Family));
  // The second part of the result is the number of runs in the period. It is the same for all
  // rows, so it is turned into text once; next to it RunsChecked shows in how many of those runs
  // the address had checks.
  const std::string runs = std::to_string(list->second);
  std::vector<std::string> row;
  for (const auto& a : list->first) {
    const db::SubnetGroup g = matcher.Lookup(a.IPAddress);
    row = {a.IPAddress,          g.Group, g.Label, std::to_string(a.RunsChecked), runs, std::to_string(a.Checks),
           csvTime(a.FirstRunAt), csvTime(a.LastRunAt)};
    out.Row(row);
  }
  out.Finish();
}

}  // namespace httpapi
