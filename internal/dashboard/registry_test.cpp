/*
 * Checks the registry page's building blocks and its loader against a scripted tolvane. The filter
 * parser, the number format and the select builders are tested with plain values, while the
 * RegistryTest fixture sends loadRegistryPage and the chart's list routes to a fake server. Many
 * of those tests then compare the queries the fake recorded, so they pin what tolvane was asked as
 * well as what the page holds. Replies are scripted before the call under test, and scripting a
 * route again replaces its reply.
 */
#include "internal/dashboard/registry.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using testutil::FakeTolvane;
using testutil::Scripted;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The no-break space that groups thousands in the chart's texts. It looks like a plain space in an
// editor, so the expectations splice it in by name.
constexpr char kNbsp[] = "\u00A0";

// Each test gets its own fake, so recorded requests do not carry over between tests. Within one
// test they add up, and a test that makes several loads has to allow for that.
class RegistryTest : public ::testing::Test {
 protected:
  // Builds a fresh client on every call; the clients share only the HTTP client and the fake's
  // address.
  Client client() const { return Client(fake_.URL(), 10s, "", http_); }

  // The requests the fake saw for `path`, as "path?query".
  std::vector<std::string> calls(const std::string& path) const {
    // Collects the bare query strings in the order the fake lists them; the path serves only as
    // the filter. A request without parameters contributes an empty string.
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.path == path) out.push_back(r.query);
    }
    return out;
  }

  // The reply holds one item whatever `total` says, so the total alone drives the paging. Its
  // offset stays 0 as well, which shows that the page number is not taken from the reply.
  void scriptRegistry(int64_t total) {
    fake_.Script("GET", "/api/v1/admin/registry",
                 {200, R"({"items":[{"ip_address":"10.0.0.1","total_cycles":2}],"total":)" + std::to_string(total) +
                           R"(,"limit":50,"offset":0})"});
    fake_.Script("GET", "/api/v1/admin/analytics/runs", {200, "[]"});
    fake_.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[]})"});
  }

  FakeTolvane fake_;
  // Declared after the fake and so destroyed before it: the shared HTTP client is released while
  // the server object still exists.
  std::shared_ptr<const platform::HTTPClient> http_ = std::make_shared<platform::HTTPClient>();
};

platform::Request get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::Request r("GET", target);
  for (auto& [k, v] : headers) r.Header().Set(k, v);
  return r;
}

TEST(RegistryFilter, DropsWhatDoesNotValidate) {
  struct Case {
    std::string query;
    registryQuery want;
  };
  // An empty `want` means the value was dropped. A repeated key counts by its first value, so
  // run=12&run=3 gives 12. A plus sign decodes to a space and is trimmed from q and subnet. A
  // subnet needs a prefix length, and direction and protocol must match in lower case.
  const std::vector<Case> cases = {
      {"run=-5", {}},
      {"run=abc", {}},
      {"run=0", {}},
      {"run=12&run=3", {.Run = 12}},
      {"status=ok", {}},
      {"status=partial", {.LastResult = "partial"}},
      {"subnet=10.0.0.256/24", {}},
      {"subnet=10.0.0.1", {}},
      {"subnet=+10.0.0.1/24+", {.Subnet = "10.0.0.1/24"}},
      {"subnet=2001:db8::/32", {.Subnet = "2001:db8::/32"}},
      {"direction=Egress&protocol=HTTPS", {}},
      {"direction=ingress&protocol=tls", {.Direction = "ingress", .Protocol = "tls"}},
      {"q=+203.0.113.10+", {.Q = "203.0.113.10"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    const registryQuery got = parseRegistryQuery(platform::ParseQuery(tc.query));
    EXPECT_EQ(got.Q, tc.want.Q);
    EXPECT_EQ(got.LastResult, tc.want.LastResult);
    EXPECT_EQ(got.Run, tc.want.Run);
    EXPECT_EQ(got.Subnet, tc.want.Subnet);
    EXPECT_EQ(got.Direction, tc.want.Direction);
    EXPECT_EQ(got.Protocol, tc.want.Protocol);
  }
}

TEST(RegistryFormat, Pct1RoundsToOneDecimalWithAComma) {
  struct Case {
    int64_t part, whole;
    std::string want;
  };
  // A zero decimal is dropped, so 3 of 3 gives "100" and not "100,0". 1 of 16 is exactly 6.25 and
  // is expected as "6,2", so an exact tie goes to the even digit; a change to rounding half up
  // would break this case. A whole of 0 gives "0" instead of a division.
  const std::vector<Case> cases = {
      {2, 3, "66,7"}, {3, 3, "100"}, {1, 8, "12,5"}, {0, 12, "0"}, {5, 0, "0"}, {1, 16, "6,2"}, {1234, 5678, "21,7"},
  };
  for (const auto& tc : cases) EXPECT_EQ(pct1(tc.part, tc.whole), tc.want) << tc.part << "/" << tc.whole;
}

TEST(RegistryOptions, Runs) {
  const WallTime t0{};
  // The three runs cover the rule for leaving runs out: 9 is finalized with addresses, 8 has none
  // but is still running, and 5 is finalized with none. Only 5 is dropped, and only while it is
  // not the chosen run.
  const std::vector<analyticsRun> runs = {
      {.ID = 9, .Kind = "auto", .State = "finalized", .StartedAt = t0, .Addresses = 3},
      {.ID = 8, .Kind = "manual", .State = "running", .StartedAt = t0, .Total = 4},
      {.ID = 5, .Kind = "manual", .State = "finalized", .StartedAt = t0, .Addresses = 0},
  };
  struct Case {
    std::string name;
    int64_t chosen;
    std::vector<int64_t> ids;
    int64_t selected;  // 0: none
    std::string lastLabel;
  };
  // Run 5, when chosen, keeps its place in tolvane's list. Run 42 is not in the list at all, so it
  // goes to the end with a label made from its number.
  const std::vector<Case> cases = {
      {"empty finalized run left out", 0, {9, 8}, 0, ""},
      {"open run selectable", 8, {9, 8}, 8, ""},
      {"chosen empty run kept", 5, {9, 8, 5}, 5, ""},
      {"unknown chosen run appended", 42, {9, 8, 42}, 42, "Запуск 42"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opts = registryRunOptions(runs, tc.chosen);
    std::vector<int64_t> ids;
    int64_t selected = 0;
    for (const auto& o : opts) {
      ids.push_back(o.ID);
      EXPECT_FALSE(o.Disabled);
      if (o.Selected) selected = o.ID;
    }
    EXPECT_EQ(ids, tc.ids);
    EXPECT_EQ(selected, tc.selected);
    // An empty lastLabel skips the check, because the labels of listed runs are not the subject
    // here.
    if (!tc.lastLabel.empty()) {
      EXPECT_EQ(opts.back().Label, tc.lastLabel);
    }
  }
}

TEST(RegistryOptions, Subnets) {
  // The second subnet has no label, so its option shows the CIDR alone, without the dash.
  const std::vector<subnetEntry> subnets = {{"10.0.0.0/24", "офис"}, {"10.0.1.0/24", ""}};
  auto exact = registrySubnetOptions(subnets, "10.0.1.0/24");
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0].Text, "10.0.0.0/24 — офис");
  EXPECT_FALSE(exact[0].Selected);
  EXPECT_EQ(exact[1].Text, "10.0.1.0/24");
  EXPECT_TRUE(exact[1].Selected);

  // Host bits make it another text, so it is not the configured subnet.
  auto typed = registrySubnetOptions(subnets, "10.0.0.1/24");
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[2].CIDR, "10.0.0.1/24");
  EXPECT_EQ(typed[2].Text, "10.0.0.1/24 (нет в списке)");
  EXPECT_TRUE(typed[2].Selected);
}

TEST_F(RegistryTest, PageOutsideTheRangeIsClampedWithASecondCall) {
  scriptRegistry(120);
  auto d = loadRegistryPage(client(), get("/registry?page=99"));
  // Page 99 asks for offset (99 - 1) * 50 = 4900. Only the reply's total of 120 shows that page 3
  // is the last, so a second call reads offset 100, and the pager then starts at row 101.
  EXPECT_THAT(calls("/api/v1/admin/registry"), ElementsAre("limit=50&offset=4900", "limit=50&offset=100"));
  EXPECT_EQ(d.Page, 3);
  EXPECT_EQ(d.Total, 120);
  EXPECT_EQ(d.Pager.From, 101);
  EXPECT_EQ(d.Pager.PrevURL, "/registry?page=2&per_page=50");
  EXPECT_TRUE(d.Errs.empty());
}

TEST_F(RegistryTest, HugePagesAndTotalsStayInRange) {
  struct Case {
    std::string query;
    int64_t total;                   // tolvane's total
    std::vector<std::string> calls;  // the list queries tolvane receives
    int64_t page;                    // the page shown
  };
  // An offset that does not fit in int64 is capped at its maximum: 46116860184273880 * 200 is just
  // 193 above it. A page number that does not fit at all counts as page 1. With the largest total
  // the last page is 184467440737095517, whose offset 184467440737095516 * 50 =
  // 9223372036854775800 still fits. A negative total is treated like an empty list. An offset of 0
  // is left out of the query.
  const std::vector<Case> cases = {
      {"page=9223372036854775807", 120, {"limit=50&offset=9223372036854775807", "limit=50&offset=100"}, 3},
      {"page=9223372036854775807&per_page=200", 0, {"limit=200&offset=9223372036854775807", "limit=200"}, 1},
      {"page=46116860184273881&per_page=200", 0, {"limit=200&offset=9223372036854775807", "limit=200"}, 1},
      {"page=99999999999999999999", 120, {"limit=50"}, 1},
      {"page=2", 9223372036854775807, {"limit=50&offset=50"}, 2},
      {"page=9223372036854775807", 9223372036854775807,
       {"limit=50&offset=9223372036854775807", "limit=50&offset=9223372036854775800"}, 184467440737095517},
      {"page=3", -5, {"limit=50&offset=100", "limit=50"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A fake per case keeps the recorded calls apart, as each case compares its full list of
    // queries.
    FakeTolvane fake;
    fake.Script("GET", "/api/v1/admin/registry", {200, R"({"items":[],"total":)" + std::to_string(c.total) + "}"});
    fake.Script("GET", "/api/v1/admin/analytics/runs", {200, "[]"});
    fake.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[]})"});
    auto d = loadRegistryPage(Client(fake.URL(), 10s, "", http_), get("/registry?" + c.query));
    std::vector<std::string> got;
    for (const auto& r : fake.Requests()) {
      if (r.path == "/api/v1/admin/registry") got.push_back(r.query);
    }
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(d.Page, c.page);
    EXPECT_TRUE(d.Errs.empty());
  }
}

TEST_F(RegistryTest, InvalidFilterValuesNeverReachTolvane) {
  scriptRegistry(1);
  (void)loadRegistryPage(client(), get("/registry?run=-5&status=ok&subnet=10.0.0.256/24&direction=up&per_page=75"));
  (void)loadRegistryPage(client(), get("/registry?run=abc"));
  // Every bad value disappears, leaving the default limit; 75 is not an accepted page size and
  // falls back to 50 too.
  EXPECT_THAT(calls("/api/v1/admin/registry"), ElementsAre("limit=50", "limit=50"));
}

TEST_F(RegistryTest, SubnetWithHostBitsIsSentAsTyped) {
  scriptRegistry(1);
  fake_.Script("GET", "/api/v1/admin/config/subnets", {200, R"({"subnets":[{"cidr":"10.0.0.0/24","label":""}]})"});
  auto d = loadRegistryPage(client(), get("/registry?subnet=10.0.0.1/24"));
  EXPECT_THAT(calls("/api/v1/admin/registry"), ElementsAre("limit=50&subnet=10.0.0.1%2F24"));
  ASSERT_EQ(d.SubnetOptions.size(), 2u);
  EXPECT_EQ(d.SubnetOptions[1].Text, "10.0.0.1/24 (нет в списке)");
}

TEST_F(RegistryTest, HTMXRefreshSkipsRunsAndSubnetsButHistoryRestoreDoesNot) {
  scriptRegistry(1);
  fake_.Script("GET", "/api/v1/admin/registry/breakdown", {200, R"({"addresses":1,"rows":[]})"});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t runsCalls;
  };
  // The restore case carries both headers, since HX-Request alone would pass for a refresh. A
  // restore needs the whole page again, selects included.
  const std::vector<Case> cases = {
      {"full page", {}, 1},
      {"htmx refresh", {{"HX-Request", "true"}}, 0},
      {"history restore", {{"HX-Request", "true"}, {"HX-History-Restore-Request", "true"}}, 1},
  };
  // The fake's record keeps growing over the cases, so each case checks the difference from the
  // counts saved after the one before.
  size_t before = 0, beforeSubnets = 0, beforeChart = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)loadRegistryPage(client(), get("/registry?direction=egress&protocol=https", tc.headers));
    EXPECT_EQ(calls("/api/v1/admin/analytics/runs").size() - before, tc.runsCalls);
    EXPECT_EQ(calls("/api/v1/admin/config/subnets").size() - beforeSubnets, tc.runsCalls);
    // The chart is read in all three cases, because a refresh after a filter change has to redraw
    // it.
    EXPECT_EQ(calls("/api/v1/admin/registry/breakdown").size() - beforeChart, 1u);
    before = calls("/api/v1/admin/analytics/runs").size();
    beforeSubnets = calls("/api/v1/admin/config/subnets").size();
    beforeChart = calls("/api/v1/admin/registry/breakdown").size();
  }
}

TEST_F(RegistryTest, ChartRows) {
  scriptRegistry(1);
  // The ok counts are picked for the bar widths, which are scaled to the largest ok and not to
  // each row's total: 1234 gives 100.0, 617 gives 617 / 1234 = 50.0, and 0 gives 0.0.
  fake_.Script("GET", "/api/v1/admin/registry/breakdown",
               {200, R"({"addresses":7,"rows":[
                  {"key":"https://a.example/x","label":"a.example","total":5678,"ok":1234},
                  {"key":"b","label":"b","total":12,"ok":617},
                  {"key":"c","label":"c","total":12,"ok":0}]})"});
  auto d = loadRegistryPage(client(), get("/registry?direction=egress&protocol=https&run=4&subnet=10.0.0.0/8&q=10."));
  ASSERT_TRUE(d.Breakdown);
  const breakdownView& b = *d.Breakdown;
  EXPECT_EQ(b.Title, "Успешные проверки по целям");
  EXPECT_EQ(b.Scope, "Egress https");
  EXPECT_EQ(b.Slice, "запуск 4 · подсеть 10.0.0.0/8");
  // The parameters come out sorted by key. The same string serves the list links, the analytics
  // link and the call to tolvane, so all three describe the same selection.
  EXPECT_EQ(b.QS, "direction=egress&protocol=https&q=10.&run=4&subnet=10.0.0.0%2F8");
  EXPECT_EQ(b.Addresses, 7);
  ASSERT_EQ(b.Rows.size(), 3u);
  // The text follows the reader's format, with grouped digits and a decimal comma, while Width
  // keeps a decimal point because it goes into a CSS value.
  EXPECT_EQ(b.Rows[0].Text, std::string("1") + kNbsp + "234 из 5" + kNbsp + "678 · 21,7%");
  EXPECT_EQ(b.Rows[0].Width, "100.0");
  EXPECT_EQ(b.Rows[1].Width, "50.0");
  EXPECT_EQ(b.Rows[2].Width, "0.0");
  EXPECT_EQ(b.Rows[2].Text, "0 из 12 · 0%");
  EXPECT_EQ(b.Rows[0].Tip, std::string("a.example: успешно 1") + kNbsp + "234 из 5" + kNbsp +
                               "678 проверок. Нажмите, чтобы открыть список адресов");
  EXPECT_EQ(d.AnalyticsURL, "/analytics?direction=egress&protocol=https&q=10.&run=4&subnet=10.0.0.0%2F8");
  EXPECT_THAT(calls("/api/v1/admin/registry/breakdown"),
              ElementsAre("direction=egress&protocol=https&q=10.&run=4&subnet=10.0.0.0%2F8"));
}

TEST_F(RegistryTest, ChartHintsAndFailures) {
  scriptRegistry(1);
  fake_.Script("GET", "/api/v1/admin/registry/breakdown", {500, R"({"error":"boom"})"});
  struct Case {
    std::string query;
    bool chart;
    std::string hint;
    std::string err;
  };
  // The breakdown route fails throughout, yet only the case with both direction and protocol shows
  // the error; the others stop at a hint. With the direction missing the hint names targets and
  // sites alike, since it is not yet known which of them the rows would be.
  const std::vector<Case> cases = {
      {"", false, "", ""},
      {"protocol=tcp", true, "Выберите направление, чтобы увидеть распределение по целям или площадкам.", ""},
      {"direction=ingress", true, "Выберите протокол, чтобы увидеть распределение по площадкам.", ""},
      {"direction=egress", true, "Выберите протокол, чтобы увидеть распределение по целям.", ""},
      {"direction=ingress&protocol=tcp", true, "", "Не удалось получить распределение: tolvane: 500 boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto d = loadRegistryPage(client(), get("/registry?" + tc.query));
    ASSERT_EQ(d.Breakdown.has_value(), tc.chart);
    // Without a chart there is nothing to dereference below.
    if (!tc.chart) continue;
    EXPECT_EQ(d.Breakdown->Hint, tc.hint);
    EXPECT_EQ(d.Breakdown->Err, tc.err);
    EXPECT_TRUE(d.Breakdown->Rows.empty());
  }
}

TEST_F(RegistryTest, ErrorsOfTheBanner) {
  // The list works: runs error, then subnets error, in that order.
  scriptRegistry(1);
  fake_.Script("GET", "/api/v1/admin/analytics/runs", {500, R"({"error":"runs down"})"});
  fake_.Script("GET", "/api/v1/admin/config/subnets", {404, R"({"error":"no subnets"})"});
  auto d = loadRegistryPage(client(), get("/registry?direction=egress&protocol=tcp"));
  ASSERT_EQ(d.Errs.size(), 2u);
  EXPECT_EQ(d.Errs[0].text(), "tolvane: 500 runs down");
  EXPECT_EQ(d.Errs[1].text(), "tolvane: 404 no subnets");
  EXPECT_TRUE(d.Breakdown);

  // The list fails: its error alone, and no chart.
  fake_.Script("GET", "/api/v1/admin/registry", {503, R"({"error":"busy"})"});
  d = loadRegistryPage(client(), get("/registry?direction=egress&protocol=tcp"));
  ASSERT_EQ(d.Errs.size(), 1u);
  EXPECT_EQ(d.Errs[0].text(), "tolvane: 503 busy");
  EXPECT_FALSE(d.Breakdown);
  EXPECT_TRUE(d.Items.empty());
}

TEST_F(RegistryTest, ChartListRelays) {
  const std::string list = R"({"kind":"x","columns":["Адрес"],"rows":[["10.0.0.1"]]})";
  // The byte order mark and the CRLF line ends have to survive the relay unchanged. The escaped
  // quote after the mark also ends the last hex escape, which would otherwise swallow any hex
  // digits that followed.
  const std::string csv = "\xEF\xBB\xBF\"Адрес\"\r\n10.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string target;
    Scripted reply;
    bool csv;
    int status;
    std::string body;
    std::string disposition;
  };
  // A tolvane refusal such as 404 keeps its status, and a 500 turns into 502. The last two cases
  // are scripted to succeed, so their 400 shows that the console checks the parameters itself.
  // Plain-text errors end in a line feed that is not part of tolvane's message.
  const std::vector<Case> cases = {
      {"list", "/registry/breakdown/list?direction=egress&protocol=https&key=k", {200, list}, false, 200, list, ""},
      {"csv keeps BOM and file name",
       "/registry/breakdown/csv?direction=egress&protocol=https&key=k",
       {200, csv, {}, "text/csv", {{"Content-Disposition", "attachment; filename=\"b.csv\""}}},
       true, 200, csv, "attachment; filename=\"b.csv\""},
      {"csv without a file name", "/registry/breakdown/csv?direction=egress&protocol=https&key=k",
       {200, csv, {}, "text/csv"}, true, 200, csv, ""},
      {"tolvane 404 kept", "/registry/breakdown/list?direction=egress&protocol=https&key=k",
       {404, R"({"error":"unknown breakdown key \"k\""})"}, false, 404,
       "tolvane: 404 unknown breakdown key \"k\"\n", ""},
      {"tolvane 500 becomes 502", "/registry/breakdown/csv?direction=egress&protocol=https&key=k",
       {500, "oops"}, true, 502, "tolvane: 500 oops\n", ""},
      {"key missing", "/registry/breakdown/list?direction=egress&protocol=https", {200, list}, false, 400,
       "direction, protocol and key are required\n", ""},
      {"protocol invalid", "/registry/breakdown/csv?direction=egress&protocol=ftp&key=k", {200, csv}, true, 400,
       "direction, protocol and key are required\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both the list and the CSV route read this one tolvane path, so a single script serves either
    // handler.
    fake_.Script("GET", "/api/v1/admin/registry/breakdown/list", tc.reply);
    platform::ResponseWriter w;
    auto r = get(tc.target);
    if (tc.csv) {
      serveRegistryBreakdownCSV(client(), w, r);
    } else {
      serveRegistryBreakdownList(client(), w, r);
    }
    EXPECT_EQ(w.Status(), tc.status);
    EXPECT_EQ(w.Body(), tc.body);
    EXPECT_EQ(w.SentHeader().Get("Content-Disposition"), tc.disposition);
    if (tc.status == 200) {
      EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
      // The fake sends plain text/csv; the charset is put on by the console.
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), tc.csv ? "text/csv; charset=utf-8" : "application/json");
    } else {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RegistryTest, ChartListKeyGoesUntrimmedWithTheFilter) {
  fake_.Script("GET", "/api/v1/admin/registry/breakdown/list", {200, "{}"});
  platform::ResponseWriter w;
  // The key decodes to " site 1" with its leading space, and it must go out the same way, since a
  // trimmed key would be a different key. `status` is renamed to last_result for tolvane, and
  // `page` is not passed on.
  auto r = get("/registry/breakdown/list?direction=ingress&protocol=tcp&key=+site+1&status=fail&run=3&page=2");
  serveRegistryBreakdownList(client(), w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_THAT(calls("/api/v1/admin/registry/breakdown/list"),
              ElementsAre("direction=ingress&key=+site+1&last_result=fail&protocol=tcp&run=3"));
}

TEST(Relay, UnreachableTolvaneIs502) {
  FakeTolvane fake;
  // The address is read while the fake is still running; once it has stopped, the connection
  // itself fails, and with no tolvane status to keep the answer is 502.
  const std::string url = fake.URL();
  fake.Stop();
  Client ca(url, 10s, "");
  platform::ResponseWriter w;
  auto r = get("/registry/breakdown/list?direction=egress&protocol=https&key=k");
  serveRegistryBreakdownList(ca, w, r);
  EXPECT_EQ(w.Status(), 502);
  EXPECT_THAT(w.Body(), HasSubstr("tolvane недоступен: "));
}

}  // namespace
}  // namespace dashboard
