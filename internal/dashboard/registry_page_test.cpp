// The registry and comparison pages rendered through the whole console.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/dashboard/server.h"

namespace dashboard {
namespace {

using testutil::Occurrences;
using testutil::ServerFixture;

// Whether `body` holds `part`, reported without the whole page.
::testing::AssertionResult Holds(const std::string& body, const std::string& part) {
  // The failure message names only the text searched for, because a whole rendered page in the log
  // would bury it.
  if (body.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the page lacks: " << part;
}
::testing::AssertionResult Lacks(const std::string& body, const std::string& part) {
  if (body.find(part) == std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the page holds: " << part;
}

// One list item whose address holds slashes and dot segments, so a link built without escaping
// would lead to another path. Its numbers come back in the Markup test: cycle 17 in the note on
// counted checks, 1 of 2 for https, and a dash for ingress, whose total is 0.
const char kItem[] =
    R"({"ip_address":"1.2.3.4/../../validators/v1","total_cycles":3,"last_result":"partial","last_cycle_id":17,)"
    R"("in_queue":true,"current_state":"queued",)"
    R"("egress":{"total":2,"ok":1,"by_type":[{"type":"https","total":2,"ok":1}]},"ingress":{"total":0,"ok":0}})";

// Scripts the three reads behind a full page load. `items` is spliced in between the array
// brackets, so it is bare JSON objects or an empty string for an empty list, and `total` is sent
// as given, without being derived from `items`. A test that wants another reply scripts the route
// again afterwards.
void scriptRegistry(ServerFixture& f, std::string items, int64_t total) {
  f.tolvane.Script("GET", "/api/v1/admin/registry",
                   {200, "{\"items\":[" + items + "],\"total\":" + std::to_string(total) + "}"});
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs", {200, "[]"});
  f.tolvane.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[]})"});
}

TEST(RegistryPage, Markup) {
  ServerFixture f;
  scriptRegistry(f, kItem, 1);
  // The key holds a quote and angle brackets, which must come out as entities inside the
  // data-bd-key attribute; unescaped, the quote would end the attribute early.
  f.tolvane.Script("GET", "/api/v1/admin/registry/breakdown",
                   {200, R"({"addresses":1,"rows":[{"key":"k\"<x>","label":"a.example","total":4,"ok":3}]})"});
  struct Case {
    std::string name, target;
    std::vector<std::string> has, hasNot;
  };
  // The first case has no direction or protocol, so neither the chart nor the link to a run's
  // analytics may appear. The second sets run, direction and protocol: the ingress part goes away,
  // and run 4 still gets an option although the scripted run list is empty. Its bar is 100.0% wide
  // while the text says 75%, because the width is relative to the best row and not to the row's
  // own total.
  const std::vector<Case> cases = {
      {"address link escaped as one path segment",
       "/registry",
       {R"(href="/registry/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1")", "Последний результат",
        R"(<span class="pill pill-warning">partial</span>)", "Считаются записанные проверки цикла 17",
        "https 1 из 2", "Ingress</span>\n —", R"(<span class="pill pill-info">queued</span>)",
        "Подсети не настроены — "},
       {"registry-breakdown", "к аналитике запуска"}},
      {"run chosen, scoped to egress",
       "/registry?run=4&direction=egress&protocol=https",
       {"Результат в запуске 4", "Найдено адресов: 1 · <a href=\"/analytics?direction=egress&amp;protocol=https&amp;run=4\">к аналитике запуска 4</a>",
        R"(id="registry-breakdown")", R"(data-qs="direction=egress&amp;protocol=https&amp;run=4")",
        R"(data-scope="Egress https")", R"(data-slice="запуск 4")", R"(data-bd-key="k&#34;&lt;x&gt;")",
        R"(style="width: 100.0%")", "3 из 4 · 75%", "Запуск 4</option>"},
       {"Ingress</span>"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = f.Get(tc.target);
    ASSERT_EQ(w.Status(), 200);
    for (const auto& s : tc.has) EXPECT_TRUE(Holds(w.Body(), s));
    for (const auto& s : tc.hasNot) EXPECT_TRUE(Lacks(w.Body(), s));
  }
}

// An empty list has two texts: without a filter the registry itself is empty, with one only the
// search found nothing. The reply is the same for both requests, so the choice rests on the
// request's filter.
TEST(RegistryPage, EmptyTexts) {
  ServerFixture f;
  scriptRegistry(f, "", 0);
  EXPECT_TRUE(Holds(f.Get("/registry").Body(), "Реестр пуст — ни один адрес ещё не ставился на проверку."));
  EXPECT_TRUE(Holds(f.Get("/registry?q=10.").Body(), "Ничего не найдено по текущему фильтру."));
}

TEST(RegistryPage, Banner) {
  ServerFixture f;
  scriptRegistry(f, kItem, 1);
  // These replace the replies scriptRegistry has just set. With both selects failing, the banner
  // shows the runs failure alone, and the list that was read is still rendered.
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs", {500, R"({"error":"runs down"})"});
  f.tolvane.Script("GET", "/api/v1/admin/config/subnets", {404, R"({"error":"no subnets"})"});
  auto body = f.Get("/registry").Body();
  EXPECT_TRUE(Holds(body, R"(<div role="alert" class="alert alert-danger">tolvane: 500 runs down</div>)"));
  EXPECT_TRUE(Lacks(body, "no subnets"));
  EXPECT_TRUE(Holds(body, "1.2.3.4/../../validators/v1"));

  // A refresh keeps only the table, and the banner goes along for the
  // out-of-band swap: a failed list is never shown as an empty registry alone.
  f.tolvane.Script("GET", "/api/v1/admin/registry", {503, R"({"error":"busy"})"});
  auto w = f.Fragment("/registry?q=1");
  EXPECT_TRUE(Holds(w.Body(), R"(<div id="error-banner"><div role="alert" class="alert alert-danger">tolvane: 503 busy</div>)"));
  EXPECT_TRUE(Holds(w.Body(), R"(<div id="registry-sync" hx-select-oob="#error-banner">)"));
}

// Two finalized runs, the newer one first. With no runs named in the address, the comparison page
// takes run 7, the older one, as its base.
const char kRuns[] = R"([
  {"id":9,"kind":"auto","state":"finalized","started_at":"2026-11-05T11:03:00Z","finalized_at":"2026-11-05T12:40:00Z","addresses":10,"pass":5,"total":10},
  {"id":7,"kind":"manual","state":"finalized","started_at":"2026-11-04T11:00:00Z","finalized_at":"2026-11-04T11:00:20Z","addresses":8,"pass":8,"total":8}
])";

TEST(ComparePage, EmbedsTheDocumentAndItsScripts) {
  ServerFixture f;
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs", {200, kRuns});
  // In the raw string the backslash escapes reach the page as typed. They have to stay escaped
  // there, since an HTML parser ends a script element at the first closing tag, even inside a JSON
  // string.
  f.tolvane.Script("GET", "/api/v1/admin/analytics/compare", {200, R"({"groups":{"new":1},"t":"\u003c/script\u003e"})"});
  auto body = f.Get("/analytics/compare").Body();
  EXPECT_TRUE(Holds(body, R"(<script type="application/json" id="analytics-data">{"meta":{"base":{"id":7,)"));
  EXPECT_TRUE(Holds(body, R"(,"report":{"groups":{"new":1},"t":"\u003c/script\u003e"}}</script>)"));
  EXPECT_TRUE(Holds(body, R"(<script src="/static/analytics-compare.js"></script>)"));
  EXPECT_TRUE(Holds(body, R"(<script src="/static/compare-form.js"></script>)"));
  EXPECT_TRUE(Holds(body, R"(id="an-dlg")"));
  // A closing tag leaking out of the embedded JSON would make the closing count exceed the opening
  // one.
  EXPECT_EQ(Occurrences(body, "</script>"), Occurrences(body, "<script"));
}

// Choosing the same run on both sides is answered with a warning. The form and its script stay so
// that the choice can be corrected, while the data block and the report's script are left out
// together.
TEST(ComparePage, WarningKeepsTheFormWithoutTheReport) {
  ServerFixture f;
  f.tolvane.Script("GET", "/api/v1/admin/analytics/runs", {200, kRuns});
  auto body = f.Get("/analytics/compare?base=7&target=7").Body();
  EXPECT_TRUE(Holds(body, R"(<div role="alert" class="alert alert-warning">Выберите два разных запуска.</div>)"));
  EXPECT_TRUE(Holds(body, "Поменять местами"));
  EXPECT_TRUE(Holds(body, R"(<script src="/static/compare-form.js"></script>)"));
  EXPECT_TRUE(Lacks(body, "analytics-data"));
  EXPECT_TRUE(Lacks(body, "analytics-compare.js"));
}

TEST(ComparePage, RoutesThroughTheConsole) {
  ServerFixture f;
  // The list name holds an encoded space. It must reach tolvane still as %20, neither decoded nor
  // encoded a second time.
  f.tolvane.Script("GET", "/api/v1/admin/analytics/compare/lists/a%20b", {200, R"({"columns":[],"rows":[]})"});
  auto w = f.Get("/analytics/compare/lists/a%20b?base=7&target=9&indicator=verdict_pass");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(f.tolvane.Last().path, "/api/v1/admin/analytics/compare/lists/a%20b");
  // Protocol and key are missing, so the 400 comes from the console's own check.
  EXPECT_EQ(f.Get("/registry/breakdown/csv?direction=egress").Status(), 400);
}

}  // namespace
}  // namespace dashboard
