// The run comparison page and its list routes.
#include "internal/dashboard/compare.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/dashboard/embedded_doc.h"
#include "internal/dashboard/relay.h"
#include "internal/dashboard/runfmt.h"
#include "internal/dashboard/server.h"
#include "internal/platform/numbers.h"

namespace dashboard {

using htmltmpl::Record;
using htmltmpl::Value;
using nlohmann::ordered_json;

// ID stays 0 unless the text is valid, so "0", "-1" and "x" all come back as set with ID 0; check
// Valid before using ID.
runIDParamResult runIDParam(std::string_view text) {
  runIDParamResult out;
  if (text.empty()) return out;
  out.Set = true;
  if (auto n = platform::ParseInt64(text); n && *n > 0) {
    out.ID = *n;
    out.Valid = true;
  }
  return out;
}

// Start is filled for every run, but End and Duration need a finalized time and become a dash
// without one, even when the run's state is "finalized".
compareRunMeta newCompareRunMeta(const analyticsRun& run) {
  compareRunMeta m;
  m.ID = run.ID;
  m.Kind = kindLabel(run.Kind);
  m.Start = fmtShort(run.StartedAt);
  m.End = run.FinalizedAt ? fmtShort(*run.FinalizedAt) : "—";
  m.Duration = run.FinalizedAt ? fmtRunDuration(*run.FinalizedAt - run.StartedAt) : "—";
  m.Label = runLabel(run);
  return m;
}

// Relies on runs arriving newest first: the defaults below pick by position, not by comparing
// dates. Each branch either leaves both a and b pointing at a run or sets Warning.
comparePair pickComparePair(const std::vector<analyticsRun>& runs, std::string_view base, std::string_view target) {
  comparePair out;
  // Holds pointers into runs, so comparing them compares identity; the chosen runs are copied into
  // the result at the end.
  std::vector<const analyticsRun*> finished;
  for (const auto& r : runs) {
    if (r.State == "finalized" && r.Addresses > 0) finished.push_back(&r);
  }
  // Must come before everything below, which reads finished[0] and finished[1] without checking
  // the size.
  if (finished.size() < 2) {
    out.Warning = "Для сравнения нужно минимум два завершённых запуска с адресами.";
    return out;
  }
  auto find = [&](int64_t id) -> const analyticsRun* {
    for (const auto* r : finished) {
      if (r->ID == id) return r;
    }
    return nullptr;
  };
  const runIDParamResult pa = runIDParam(base);
  const runIDParamResult pb = runIDParam(target);
  const analyticsRun* a = pa.Valid ? find(pa.ID) : nullptr;
  const analyticsRun* b = pb.Valid ? find(pb.ID) : nullptr;

  // Malformed values are ruled out first because they all carry ID 0: with base "0" and target "x"
  // the next test would otherwise report the same run twice.
  if ((pa.Set && !pa.Valid) || (pb.Set && !pb.Valid)) {
    out.Warning = "Неверный номер запуска.";
  } else if (pa.Set && pb.Set && pa.ID == pb.ID) {
    out.Warning = "Выберите два разных запуска.";
  } else if (!pa.Set && !pb.Set) {
    // With finished runs 9, 7 and 4, no query compares 7 as the base with 9 as the target.
    a = finished[1];
    b = finished[0];
  } else if ((pa.Set && !a) || (pb.Set && !b)) {
    // When neither run is found the target is named: base 5 and target 6 give a warning about 6.
    const int64_t missing = pb.Set && !b ? pb.ID : pa.ID;
    out.Warning = fmt::format("Запуск {} не найден или ещё не завершён.", missing);
  } else if (!pb.Set) {
    // The newest run other than the base becomes the target: base 4 gives 9, and base 9 gives 7.
    // Two finished runs guarantee a match.
    for (const auto* r : finished) {
      if (r != a) {
        b = r;
        break;
      }
    }
  } else if (!pa.Set) {
    // b was found by now, so the iterator is valid. The base is the next older run: target 7 gives
    // 4, while target 4, the oldest, has none.
    auto it = std::find(finished.begin(), finished.end(), b);
    if (it + 1 != finished.end()) {
      a = *(it + 1);
    } else {
      out.Warning = "Для этого запуска нет второго запуска для сравнения.";
    }
  }

  // After a warning, a run that was found stays selected and the other side falls back to its
  // default, so both selects may show the same run.
  const int64_t selA = a ? a->ID : finished[1]->ID;
  const int64_t selB = b ? b->ID : finished[0]->ID;
  for (const auto* r : finished) {
    const std::string label = runLabel(*r);
    out.RunsA.push_back(runOption{r->ID, label, false, r->ID == selA});
    out.RunsB.push_back(runOption{r->ID, label, false, r->ID == selB});
  }
  // With no warning, a and b are both set, which makes these dereferences valid.
  if (out.Warning.empty()) {
    out.A = *a;
    out.B = *b;
  }
  return out;
}

namespace {

ordered_json metaJSON(const compareRunMeta& m) {
  return ordered_json{{"id", m.ID},       {"kind", m.Kind},         {"start", m.Start},
                      {"end", m.End},     {"duration", m.Duration}, {"label", m.Label}};
}

}  // namespace

// Each step needs the one before it, and the first failure ends the load with Err set.
analyticsComparePageData loadComparePage(const Client& ca, const platform::Request& r) {
  analyticsComparePageData d;
  auto runs = ca.ListAnalyticsRuns(r.Context());
  if (!runs) {
    d.Err = runs.error();
    return d;
  }
  comparePair pair = pickComparePair(*runs, r.Query().Get("base"), r.Query().Get("target"));
  // Filled before the warning check, so the selects still work when the comparison is refused or
  // fails later.
  d.RunsA = std::move(pair.RunsA);
  d.RunsB = std::move(pair.RunsB);
  if (!pair.Warning.empty()) {
    d.Err = inputErr(pair.Warning);
    return d;
  }
  auto report = ca.GetAnalyticsCompare(r.Context(), pair.A->ID, pair.B->ID);
  if (!report) {
    d.Err = report.error();
    return d;
  }
  const ordered_json meta{{"base", metaJSON(newCompareRunMeta(*pair.A))},
                          {"target", metaJSON(newCompareRunMeta(*pair.B))},
                          {"list_url", "/analytics/compare/lists/"},
                          {"csv_url", "/analytics/compare/csv/"}};
  auto doc = embedDocument(meta, *report);
  if (!doc) {
    d.Err = doc.error();
    return d;
  }
  // Set only once the document is built, so HasReport implies a filled DataJSON.
  d.HasReport = true;
  d.DataJSON = std::move(*doc);
  return d;
}

// Err is left out, as it reaches the page through the banner. Without a report DataJSON becomes a
// default Value, since an empty string is not JSON.
Record comparePageRecord(const analyticsComparePageData& d) {
  auto options = [](const std::vector<runOption>& opts) {
    return htmltmpl::ListOf(opts, [](const runOption& o) { return toValue(o); });
  };
  Record rec;
  rec.Add("RunsA", options(d.RunsA))
      .Add("RunsB", options(d.RunsB))
      .Add("HasReport", d.HasReport)
      .Add("DataJSON", d.HasReport ? Value(htmltmpl::TrustedJSON{d.DataJSON}) : Value());
  return rec;
}

namespace {

struct compareListParams {
  int64_t Base = 0;
  int64_t Target = 0;
  compareFilter Filter;
};

// The runs and filter of a comparison list request; answers 400 itself when
// either run is missing.
std::optional<compareListParams> compareParams(platform::ResponseWriter& w, const platform::Request& r) {
  const platform::Values& q = r.Query();
  compareListParams p;
  // Missing or unparsable text becomes 0, so one check covers absent, malformed, zero and negative
  // ids.
  p.Base = platform::ParseInt64(q.Get("base")).value_or(0);
  p.Target = platform::ParseInt64(q.Get("target")).value_or(0);
  if (p.Base <= 0 || p.Target <= 0) {
    platform::WritePlainError(w, 400, "base and target are required");
    return std::nullopt;
  }
  p.Filter = compareFilter{q.Get("indicator"), q.Get("from"), q.Get("to")};
  return p;
}

}  // namespace

// On an empty result the 400 is already written, so returning is all that is left to do.
void serveCompareList(const Client& ca, platform::ResponseWriter& w, const platform::Request& r) {
  auto p = compareParams(w, r);
  if (!p) return;
  relayResult(w, ca.GetAnalyticsCompareList(r.Context(), p->Base, p->Target, r.PathValue("group"), p->Filter));
}

void serveCompareCSV(const Client& ca, platform::ResponseWriter& w, const platform::Request& r) {
  auto p = compareParams(w, r);
  if (!p) return;
  relayResult(w, ca.GetAnalyticsCompareListCSV(r.Context(), p->Base, p->Target, r.PathValue("group"), p->Filter));
}

// A failed load still renders the page, with the error in the banner and whatever selects were
// filled.
void Server::handleAnalyticsComparePage(platform::ResponseWriter& w, platform::Request& r) {
  analyticsComparePageData d = loadComparePage(CA, r);
  PageData head;
  head.ActiveNav = "analytics";
  head.Banner = bannerFor(d.Err);
  Record page = pageRecord(head);
  page.Extend(comparePageRecord(d));
  renderPage(w, r, "analytics_compare_page", std::move(page));
}

void Server::handleAnalyticsCompareList(platform::ResponseWriter& w, platform::Request& r) { serveCompareList(CA, w, r); }

void Server::handleAnalyticsCompareCSV(platform::ResponseWriter& w, platform::Request& r) { serveCompareCSV(CA, w, r); }

}  // namespace dashboard
