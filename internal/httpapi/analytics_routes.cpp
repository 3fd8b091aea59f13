// The analytics routes: the runs list, a run's report and its lists, and the
// comparison of two runs with its lists, over the cache of analyses.
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>

#include <fmt/format.h>

#include "internal/analytics/compare.h"
#include "internal/db/db.h"
#include "internal/httpapi/csv.h"
#include "internal/httpapi/records.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/stream.h"
#include "internal/platform/numbers.h"
#include "internal/platform/quote.h"

namespace httpapi {
namespace {

using AnalysisPtr = std::shared_ptr<const analytics::Analysis>;

std::optional<int64_t> positiveID(std::string_view text) {
  auto n = platform::ParseInt64(text);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

// The run's analysis (of the whole run, or of the addresses in `prefix`),
// from the cache when the run's data is unchanged. Null when an error reply
// was written.
AnalysisPtr analysisByID(Server& s, platform::ResponseWriter& w, platform::Request& r, int64_t run_id,
                         const std::optional<platform::IPPrefix>& prefix) {
  const auto& ctx = r.Context();
  auto run = s.DB->GetRun(ctx, run_id);
  if (!run) {
    writeDBError(w, run.error());
    return nullptr;
  }
  if (run->State != db::kRunFinalized) {
    writeError(w, 409, "run is still open: analytics are available for finished runs");
    return nullptr;
  }
  auto data = s.DB->RunDataVersion(ctx, run_id);
  if (!data) {
    writeDBError(w, data.error());
    return nullptr;
  }
  auto subnets = s.DB->ListSubnets(ctx);
  if (!subnets) {
    writeDBError(w, subnets.error());
    return nullptr;
  }
  auto sites = s.DB->ListSites(ctx);
  if (!sites) {
    writeDBError(w, sites.error());
    return nullptr;
  }
  const analyticsKey key{run_id, prefix ? prefix->String() : ""};
  auto an = s.analytics.get(key, analyticsVersion(*run, *data, *subnets, *sites),
                            [&] { return analytics::Load(ctx, *s.DB, run_id, prefix); });
  if (!an) {
    writeDBError(w, an.error());
    return nullptr;
  }
  return *an;
}

// The analysis of routes 42 and 43: the run of the path and the subnet of
// the query.
AnalysisPtr analysisFor(Server& s, platform::ResponseWriter& w, platform::Request& r) {
  auto id = positiveID(r.PathValue("id"));
  if (!id) {
    writeError(w, 400, "invalid run id");
    return nullptr;
  }
  const std::string subnet(platform::TrimSpace(r.Query().Get("subnet")));
  if (subnet.empty()) return analysisByID(s, w, r, *id, std::nullopt);
  auto prefix = platform::IPPrefix::Parse(subnet);
  if (!prefix) {
    writeError(w, 400,
               fmt::format("invalid subnet {} (a CIDR such as 203.0.113.0/24 is expected)", platform::Quote(subnet)));
    return nullptr;
  }
  return analysisByID(s, w, r, *id, prefix->Masked());
}

struct comparedRuns {
  analytics::Comparison cmp;
  int64_t base = 0;
  int64_t target = 0;
};

// The comparison of routes 44 and 45; none when an error reply was written.
std::optional<comparedRuns> compareFor(Server& s, platform::ResponseWriter& w, platform::Request& r) {
  int64_t ids[2] = {0, 0};
  const char* names[2] = {"base", "target"};
  for (int i = 0; i < 2; i++) {
    auto id = positiveID(r.Query().Get(names[i]));
    if (!id) {
      writeError(w, 400, fmt::format("invalid or missing {} run id", names[i]));
      return std::nullopt;
    }
    ids[i] = *id;
  }
  if (ids[0] == ids[1]) {
    writeError(w, 400, "base and target must be different runs");
    return std::nullopt;
  }
  // Two separate cache uses: the lock is not held between them.
  AnalysisPtr base = analysisByID(s, w, r, ids[0], std::nullopt);
  if (!base) return std::nullopt;
  AnalysisPtr target = analysisByID(s, w, r, ids[1], std::nullopt);
  if (!target) return std::nullopt;
  return comparedRuns{analytics::Compare(std::move(base), std::move(target)), ids[0], ids[1]};
}

}  // namespace

void Server::handleAnalyticsRuns(platform::ResponseWriter& w, platform::Request& r) {
  auto runs = DB->ListRuns(r.Context());
  if (!runs) {
    writeDBError(w, runs.error());
    return;
  }
  writeJSON(w, 200, wire::Encode(toBodies(*runs)));
}

void Server::handleAnalyticsRun(platform::ResponseWriter& w, platform::Request& r) {
  auto an = analysisFor(*this, w, r);
  if (!an) return;
  writeJSON(w, 200, nlohmann::ordered_json(an->report()));
}

void Server::handleAnalyticsList(platform::ResponseWriter& w, platform::Request& r) {
  auto an = analysisFor(*this, w, r);
  if (!an) return;
  const std::string kind = r.PathValue("kind");
  const std::string cls = r.Query().Get("class");
  std::string name = kind;
  if (kind == "error") {
    const std::string sl = slug(cls);
    name += sl.empty() ? "-class" : "-" + sl;
  }
  // The id is the path segment as given ("007"); it read as a number above.
  const std::string file = fmt::format("{}_run{}.csv", name, r.PathValue("id"));
  const auto format = tableWriter::FormatOf(r);
  std::optional<tableWriter> out;
  auto listed = an->EachListRow(
      kind, cls,
      {[&](const analytics::RunList& head) {
         out.emplace(w, format, tableWriter::Head{{"kind", head.Kind}, {"class", head.Class}}, head.Columns, file);
       },
       [&](std::span<const std::string> cells) { out->Row(cells); }});
  if (!listed) {
    writeError(w, 404, listed.error().text());
    return;
  }
  out->Finish();
}

void Server::handleAnalyticsCompare(platform::ResponseWriter& w, platform::Request& r) {
  auto c = compareFor(*this, w, r);
  if (!c) return;
  writeJSON(w, 200, nlohmann::ordered_json(c->cmp));
}

void Server::handleAnalyticsCompareList(platform::ResponseWriter& w, platform::Request& r) {
  auto c = compareFor(*this, w, r);
  if (!c) return;
  const std::string group = r.PathValue("group");
  ::analytics::CompareFilter f{r.Query().Get("indicator"), r.Query().Get("from"), r.Query().Get("to")};
  // Used only once the list has checked every part: a known group,
  // indicator and verdicts.
  std::string name = "compare_" + group;
  if (!f.Indicator.empty()) name += "_" + f.Indicator;
  if (!f.From.empty()) name += "_" + f.From + "-" + f.To;
  const std::string file = fmt::format("{}_run{}-{}.csv", name, c->base, c->target);
  const auto format = tableWriter::FormatOf(r);
  std::optional<tableWriter> out;
  auto listed = c->cmp.EachListRow(
      group, f,
      {[&](const analytics::CompareList& head) {
         out.emplace(w, format, tableWriter::Head{{"group", head.Group}, {"indicator", head.Indicator}}, head.Columns,
                     file);
       },
       [&](std::span<const std::string> cells) { out->Row(cells); }});
  if (!listed) {
    writeError(w, 404, listed.error().text());
    return;
  }
  out->Finish();
}

}  // namespace httpapi
