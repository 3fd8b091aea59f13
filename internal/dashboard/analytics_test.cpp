/*
 * Exercises the choice of a run directly, and the analytics page and list routes through a
 * dashboard server whose tolvane replies are scripted. A page test scripts the replies by method
 * and path, requests a dashboard address and then searches the returned HTML for fragments that
 * must or must not be there. One fixed run list feeds the choice test and most page cases, so the
 * expected ids, links and labels follow from its four runs. The relay test also looks at the
 * targets the fake tolvane received, to see which parameters were passed on.
 */
#include "internal/dashboard/analytics.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/json.h"

namespace dashboard {
namespace {

using testutil::Occurrences;
using testutil::ServerFixture;

// The open run 9, finished 7, finalized 5 without addresses, finished 4;
// newest first as tolvane lists them.
const char kRuns[] = R"([
  {"id":9,"kind":"auto","state":"running","started_at":"2026-11-05T11:03:00Z","addresses":10,"total":10,"pending":4},
  {"id":7,"kind":"manual","state":"finalized","started_at":"2026-11-04T11:00:00Z","finalized_at":"2026-11-04T12:30:00Z","addresses":8,"pass":8,"total":8},
  {"id":5,"kind":"manual","state":"finalized","started_at":"2026-11-02T11:00:00Z","finalized_at":"2026-11-02T11:10:00Z","addresses":0},
  {"id":4,"kind":"manual","state":"finalized","started_at":"2026-11-01T11:00:00Z","finalized_at":"2026-11-01T11:10:00Z","addresses":3,"pass":1,"total":3}
])";

// The parse result is dereferenced unchecked, so kRuns has to stay valid JSON. A list the decoder
// refuses shows up as a failed expectation here, and the caller goes on with whatever out holds.
std::vector<analyticsRun> runs() {
  std::vector<analyticsRun> out;
  EXPECT_TRUE(wire::Decode(*platform::ParseJSON(kRuns), out).has_value());
  return out;
}

// Calls the chooser without a server, so a failure here points at the choice itself and not at the
// page around it.
TEST(AnalyticsRun, Choice) {
  struct Case {
    int64_t wanted;
    std::optional<int64_t> chosen, prev, next;
  };
  // With 0 wanted, run 9 is passed over because it is still running, so 7 is chosen; its older
  // neighbour is 4, since 5 has no addresses. Wanting 4 leaves nothing older and 7 as the newer
  // run. Wanting the open 9, the empty 5 or the unknown 12 chooses nothing and gives no links,
  // instead of falling back to 7.
  const std::vector<Case> cases = {
      {0, 7, 4, std::nullopt},
      {4, 4, std::nullopt, 7},
      {9, std::nullopt, std::nullopt, std::nullopt},
      {5, std::nullopt, std::nullopt, std::nullopt},
      {12, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto all = runs();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wanted);
    analyticsRunChoice c = chooseAnalyticsRun(all, tc.wanted);
    // Comparing optionals lets "nothing chosen" match an expected nullopt without reading through
    // an empty Chosen.
    EXPECT_EQ(c.Chosen ? std::optional<int64_t>(c.Chosen->ID) : std::nullopt, tc.chosen);
    EXPECT_EQ(c.Prev, tc.prev);
    EXPECT_EQ(c.Next, tc.next);
    // An assertion rather than an expectation, because the lines below index into Options.
    ASSERT_EQ(c.Options.size(), 3u);  // 5 is not offered
    EXPECT_EQ(c.Options[0].ID, 9);
    EXPECT_TRUE(c.Options[0].Disabled);
    EXPECT_FALSE(c.Options[1].Disabled);
    // An empty tc.chosen compares unequal to 7, so the option of run 7 must also stay unselected
    // when no run is chosen.
    EXPECT_EQ(c.Options[1].Selected, tc.chosen == 7);
  }
}

// Serves the same report for runs 7 and 4, the two that can be picked, so a case may open either
// one. The report text is not adapted to the run.
void scriptPage(ServerFixture& f, const std::string& report) {
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs", {200, kRuns});
  f.tolvane.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[{"cidr":"10.0.0.0/8"}]})"});
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs/7", {200, report});
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs/4", {200, report});
}

TEST(AnalyticsPage, Pages) {
  // The label holds a closing script tag and a new script, spelled with JSON escapes. The page has
  // to embed the report with those escapes intact: written out decoded, the label would end the
  // data block early and start a script of its own.
  const std::string report = R"({"run":{"id":7,"rechecked":2},"summary":{"addresses":8},"subnets":[{"cidr":"x","label":"\u003c/script\u003e\u003cscript\u003ewindow.x=1\u003c/script\u003e"}]})";
  struct Case {
    std::string name, target, report;
    std::vector<std::string> has, hasNot;
  };
  const std::vector<Case> cases = {
      {"newest finished",
       "/analytics",
       report,
       {R"(<option value="7" selected>)", R"(<option value="9" disabled>)", R"(href="/analytics?run=4" aria-label="Предыдущий запуск")",
        R"(aria-disabled="true" aria-label="Следующий запуск")", R"(href="/analytics/compare?target=7")",
        R"("meta":{"run_id":7,"kind":"ручной",)", R"("duration":"1 ч 30 мин","rechecked":2,"cancelled":0,"list_url":"/analytics/lists/",)",
        R"("registry_url":"/registry?run=7","subnet":"","direction":"","protocol":""},"report":)" + report + "}</script>",
        "/static/analytics.js", "/static/analytics-filter.js"},
       {R"(<option value="5")", "сбросить фильтры"}},
      {"open run wanted",
       "/analytics?run=9",
       report,
       {"alert-warning\">Запуск 9 не найден или ещё не завершён.</div>", "/static/analytics-filter.js",
        R"(<option value="">—</option>)", R"(<option value="7">)"},
       // Runs 7 and 4 are finished: the page does not say there are none.
       {"analytics-data", "/static/analytics.js", "Завершённых запусков пока нет"}},
      {"unknown run wanted",
       "/analytics?run=999",
       report,
       {"alert-warning\">Запуск 999 не найден или ещё не завершён.</div>", R"(<option value="4">)"},
       {"analytics-data", "Завершённых запусков пока нет"}},
      {"negative run", "/analytics?run=-3", report, {R"(<option value="7" selected>)", "analytics-data"}, {"alert"}},
      {"run not a number", "/analytics?run=x", report, {R"(<option value="7" selected>)", "analytics-data"}, {"alert"}},
      {"older run keeps the filter",
       "/analytics?run=4&direction=egress",
       report,
       {R"(href="/analytics?direction=egress&amp;run=7" aria-label="Следующий запуск")", "сбросить фильтры",
        R"(href="/analytics?run=4">сбросить)", R"("registry_url":"/registry?run=4\u0026direction=egress")"},
       {}},
      {"report not JSON",
       "/analytics",
       "oops",
       {"alert-danger", R"(<option value="7" selected>)"},
       {"analytics-data", "an-kpis", "Завершённых запусков пока нет"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerFixture f;
    scriptPage(f, tc.report);
    auto w = f.Get(tc.target);
    const std::string& b = w.Body();
    for (const auto& part : tc.has) EXPECT_NE(b.find(part), std::string::npos) << part;
    for (const auto& part : tc.hasNot) EXPECT_EQ(b.find(part), std::string::npos) << part;
    // An upper bound and not an equality, because the cases without a usable report have no data
    // block.
    EXPECT_LE(Occurrences(b, "id=\"analytics-data\""), 1u);
    // The unescaped form of the label's script must not appear in any case, whichever report was
    // served.
    EXPECT_EQ(b.find("<script>window.x"), std::string::npos);
  }
}

TEST(AnalyticsPage, NoRunsAndScopedChart) {
  {
    ServerFixture f;
    f.tolvane.Script("GET", "/api/v1/admin/analytics/runs", {200, "[]"});
    f.tolvane.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[]})"});
    auto b = f.Get("/analytics").Body();
    EXPECT_NE(b.find(R"(Запусков проверки пока нет. Они появляются, когда адреса ставятся в очередь на странице <a href="/ips">«Очередь IP»</a>)"),
              std::string::npos);
    // Without a run there is nothing to draw or to filter, so both the data block and the filter
    // script stay away.
    EXPECT_EQ(b.find("analytics-data"), std::string::npos);
    EXPECT_EQ(b.find("analytics-filter.js"), std::string::npos);
  }
  {
    // Only an open run: listed, not to be picked, and the note says why.
    ServerFixture f;
    f.tolvane.Script("GET", "/api/v1/admin/analytics/runs",
                     {200, R"([{"id":9,"kind":"auto","state":"running","started_at":"2026-11-05T11:03:00Z","total":10,"pending":4}])"});
    f.tolvane.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[]})"});
    auto b = f.Get("/analytics").Body();
    EXPECT_NE(b.find(R"(<option value="9" disabled>)"), std::string::npos);
    EXPECT_NE(b.find("Завершённых запусков пока нет: данные появятся, когда все адреса запуска получат итог."),
              std::string::npos);
    EXPECT_EQ(b.find("analytics-data"), std::string::npos);
  }
  ServerFixture f;
  scriptPage(f, R"({"run":{"rechecked":0}})");
  f.tolvane.Script("GET", "/api/v1/admin/registry/breakdown", {200, R"({"addresses":1,"rows":[]})"});
  // Takes the place of the good subnet reply from scriptPage, so it has to come after that call.
  f.tolvane.Script("GET", "/api/v1/admin/config/subnets", {500, R"({"error":"subnets down"})"});
  auto b = f.Get("/analytics?subnet=10.0.0.0/8&direction=ingress&protocol=ssh").Body();
  std::vector<std::string> targets = f.tolvane.Targets();
  // The exact match shows the report requested with the subnet as its sole parameter, its slash
  // encoded as %2F; direction and protocol are left out of this target.
  EXPECT_THAT(targets, ::testing::Contains("GET /api/v1/admin/analytics/runs/7?subnet=10.0.0.0%2F8"));
  EXPECT_THAT(targets, ::testing::Contains(::testing::HasSubstr("/api/v1/admin/registry/breakdown?")));
  EXPECT_NE(b.find(R"(id="registry-breakdown")"), std::string::npos);
  // The registry link carries run, direction and protocol, while the subnet stands beside it as a
  // field of its own.
  EXPECT_NE(b.find(R"("registry_url":"/registry?run=7\u0026direction=ingress\u0026protocol=ssh","subnet":"10.0.0.0/8")"),
            std::string::npos)
      << b;
  // A failed subnet list is reported in the banner but does not cost the page its report or its
  // breakdown.
  EXPECT_NE(b.find("tolvane: 500 subnets down"), std::string::npos);
  // The subnet from the query stays on offer, marked as not listed, so the select still shows the
  // filter in force.
  EXPECT_NE(b.find("10.0.0.0/8 (нет в списке)"), std::string::npos);
}

TEST(AnalyticsLists, Relay) {
  ServerFixture f;
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs/7/lists/verdict_pass", {200, R"({"columns":[],"rows":[]})"});
  auto bad = f.Get("/analytics/lists/verdict_pass");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body(), "run is required\n");
  // Each plus sign decodes to a blank, so the subnet arrives with blanks around it and has to be
  // trimmed before it is sent on.
  auto ok = f.Get("/analytics/lists/verdict_pass?run=7&subnet=+10.0.0.0%2F8+&class=a&class=b");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), R"({"columns":[],"rows":[]})");
  EXPECT_EQ(ok.SentHeader().Get("Cache-Control"), "no-store");
  // Substring matchers leave the order of the parameters open.
  EXPECT_THAT(f.tolvane.Targets(), ::testing::Contains(::testing::AllOf(
                                       ::testing::HasSubstr("/lists/verdict_pass?"), ::testing::HasSubstr("class=a"),
                                       ::testing::HasSubstr("subnet=10.0.0.0%2F8"))));
  auto missing = f.Get("/analytics/csv/nope?run=7");
  EXPECT_EQ(missing.Status(), 404);
}

}  // namespace
}  // namespace dashboard
