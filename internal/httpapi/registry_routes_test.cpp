/*
 * Drives the registry routes through admin GET requests against a store that holds one finalized
 * run, and compares statuses, JSON bodies and CSV headers. The fixture stores the run anew for
 * each test, so the tests that delete rows do not disturb the others. The expected values all
 * follow from that single address with its three egress and two ingress checks; a change to the
 * fixture therefore shifts counts, labels and order in several tests at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/analytics/analytics_testutil.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/json.h"

namespace httpapi {
namespace {

using analytics::testing::RunFixture;
using json = nlohmann::json;
using namespace std::chrono_literals;

class RegistryRoutesTest : public testing::RouteTest {
 protected:
  // Finalized run 5: 203.0.113.5 passed three egress https checks (one of
  // them checked at 10:00:00.999) and two ingress checks from slots 1 and 4.
  void SetUp() override {
    RouteTest::SetUp();
    // A fatal failure in the base setup only leaves that function, so it has to be asked for here
    // before the store is used.
    if (HasFatalFailure()) return;
    // Only slot 1 gets a name. Slot 4 stays without one, so that its label falls back to "site-4".
    ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "north").has_value());
    RunFixture f;
    f.run.ID = 5;
    auto a = f.addr("203.0.113.5", "pass");
    // The three targets cover the label rules: another scheme, a trailing slash, and the address
    // itself as the target.
    f.egress(a, "https", "ftp://b.example", true, "val-7");
    f.egress(a, "https", "https://a.example/", true, "val-7");
    // The 999 ms are there for the time columns: the tables must show 10:00:00, so the fraction is
    // cut off and not rounded up.
    f.check(a, "egress", "https", "https://203.0.113.5/", true, "ok", "val-7", -1min + 999ms);
    f.ingress(a, 1, "tcp-443", true);
    // This failure stands against the recorded verdict "pass" on purpose:
    // LastResultIsTheRecordedVerdict needs checks that would give another result.
    f.ingress(a, 4, "tcp-443", false, "i/o timeout");
    analytics::testing::StoreRun(*db_, ctx_, f);
  }
  // Uses EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value. A body that does not parse is reported and comes back as null JSON.
  json get(const std::string& target, int status = 200) {
    auto w = Admin("GET", target);
    EXPECT_EQ(w.Status(), status) << target << " " << w.Body();
    auto j = platform::ParseJSON(w.Body());
    EXPECT_TRUE(j.has_value()) << target << " " << w.Body();
    return j.value_or(json());
  }
};

TEST_F(RegistryRoutesTest, FilterMessages) {
  const std::string r = "/api/v1/admin/registry";
  // Cases with two bad values fix which one is reported, for example the subnet before the run. An
  // empty error means that only the status and a parsable body are checked. In the queries %2B is
  // a plus sign and %20 a space.
  const struct {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {r + "?subnet=10.0.0.0/33&run=x", 400, "invalid subnet \"10.0.0.0/33\" (a CIDR such as 203.0.113.0/24 is expected)"},
      {r + "?run=0", 400, "invalid run \"0\""},
      {r + "?run=-1", 400, "invalid run \"-1\""},
      {r + "?run=x&last_result=bad", 400, "invalid run \"x\""},
      {r + "?run=%2B5", 200, ""},
      {r + "?last_result=Pass", 400, "invalid last_result \"Pass\" (valid: pass, partial, fail, cancelled)"},
      {r + "?last_result=pass%20", 400, "invalid last_result \"pass \" (valid: pass, partial, fail, cancelled)"},
      {r + "?direction=up&protocol=x", 400, "invalid direction \"up\" (valid: egress, ingress)"},
      {r + "?protocol=udp", 400, "invalid protocol \"udp\" (valid: icmp, tcp, ssh, https, tls)"},
      {r + "?offset=5&subnet=bad", 400, "offset requires limit"},
      {r + "/breakdown?direction=egress", 400, "direction and protocol are required"},
      {r + "/breakdown?protocol=https&run=0", 400, "invalid run \"0\""},
      {r + "/breakdown/list?direction=egress&protocol=https", 400, "key is required"},
      {r + "/breakdown/list?direction=egress&protocol=https&key=nope", 404, "breakdown key \"nope\": not found"},
      {r + "/trend?protocol=https", 400, "direction is required"},
      {r + "/trend?direction=egress&from=2024-02-30", 400, "invalid from \"2024-02-30\" (YYYY-MM-DD is expected)"},
      {r + "/trend?direction=egress&from=2024-1-05", 400, "invalid from \"2024-1-05\" (YYYY-MM-DD is expected)"},
      {r + "/trend?direction=egress&from=2024-01-05&to=2024-01-05T00:00:00Z", 400,
       "invalid to \"2024-01-05T00:00:00Z\" (YYYY-MM-DD is expected)"},
      {r + "/always-pass?direction=egress&from=2024-05-02&to=2024-05-01", 400, "from is after to"},
      {r + "/always-pass/list?direction=ingress&from=x&run=0", 400, "invalid run \"0\""},
      {r + "/198.51.100.1", 404, "ip \"198.51.100.1\": not found"},
  };
  for (const auto& c : cases) {
    json j = get(c.target, c.status);
    if (!c.error.empty()) {
      // The whole body is compared, so an extra field beside "error" would fail too.
      EXPECT_EQ(j, (json{{"error", c.error}})) << c.target;
    }
  }
}

TEST_F(RegistryRoutesTest, Listing) {
  json all = get("/api/v1/admin/registry");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["ip_address"], "203.0.113.5");
  EXPECT_EQ(all[0]["egress"]["by_type"], json::parse(R"([{"type": "https", "total": 3, "ok": 3}])"));
  // An unknown parameter or a blank limit does not ask for paging, so the reply stays a plain
  // array.
  EXPECT_TRUE(get("/api/v1/admin/registry?x=1").is_array());
  EXPECT_TRUE(get("/api/v1/admin/registry?limit=").is_array());
  // The q value decodes to "  203.0 " and finds the address only because the blanks around it are
  // trimmed.
  json page = get("/api/v1/admin/registry?limit=10&q=%20%20203.0%20&run=5");
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["limit"], 10);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["run"], 5);
  EXPECT_EQ(page["items"].size(), 1u);
  // A page without matches must still hold an items array, which is written by a separate branch
  // of the handler.
  EXPECT_EQ(get("/api/v1/admin/registry?limit=10&subnet=10.0.0.0/8")["items"], json::array());
}

TEST_F(RegistryRoutesTest, BreakdownAndLists) {
  json b = get("/api/v1/admin/registry/breakdown?direction=egress&protocol=https");
  ASSERT_EQ(b["rows"].size(), 3u) << b.dump();
  EXPECT_EQ(b["group"], "target");
  EXPECT_EQ(b["rows"][0]["label"], "203.0.113.5");
  EXPECT_EQ(b["rows"][1]["label"], "a.example");
  EXPECT_EQ(b["rows"][2], json::parse(R"({"key": "ftp://b.example", "label": "b.example", "total": 1, "ok": 1})"));
  json in = get("/api/v1/admin/registry/breakdown?direction=ingress&protocol=tcp");
  ASSERT_EQ(in["rows"].size(), 2u);
  // Here the passed checks decide: "north" has one, "site-4" none.
  EXPECT_EQ(in["rows"][0]["label"], "north");
  EXPECT_EQ(in["rows"][1]["label"], "site-4");

  json list = get("/api/v1/admin/registry/breakdown/list?direction=egress&protocol=https&key=https://203.0.113.5/");
  // Egress tables have ten columns. The ingress table below has nine, as it lacks the validator.
  EXPECT_EQ(list["columns"].size(), 10u);
  EXPECT_EQ(list["rows"][0], json::parse(R"(["203.0.113.5", "203.0.113.0/24", "", "успешно", "https",
      "203.0.113.5", "v7", "0", "ok", "2024-05-01 10:00:00"])"));
  // The key of an ingress breakdown names the slot, and the label is worked out from it.
  json site = get("/api/v1/admin/registry/breakdown/list?direction=ingress&protocol=tcp&key=inbound-site-4");
  EXPECT_EQ(site["columns"], json::parse(R"x(["Адрес", "Подсеть", "Метка подсети", "Результат", "Тип проверки",
      "Площадка", "Задержка, мс", "Детали", "Проверено (UTC)"])x"));
  EXPECT_EQ(site["rows"][0][3], "провал");
  EXPECT_EQ(site["rows"][0][5], "site-4");

  auto csv = Admin("GET", "/api/v1/admin/registry/breakdown/list?direction=egress&protocol=https&key=https://203.0.113.5/&format=csv");
  ASSERT_EQ(csv.Status(), 200);
  EXPECT_EQ(csv.Header().Get("Content-Disposition"), "attachment; filename=\"registry_egress_https_203-0-113-5.csv\"");
  // The heading contains a comma itself, so it has to be quoted to stay one CSV cell.
  EXPECT_NE(csv.Body().find(",\"Задержка, мс\","), std::string::npos);
  // The format value is case-sensitive: "CSV" is not recognised and the reply is JSON.
  auto upper = Admin("GET", "/api/v1/admin/registry/breakdown/list?direction=egress&protocol=https&key=https://203.0.113.5/&format=CSV");
  EXPECT_EQ(upper.Header().Get("Content-Type"), "application/json");
  auto always = Admin("GET", "/api/v1/admin/registry/always-pass/list?direction=egress&format=csv");
  ASSERT_EQ(always.Status(), 200) << always.Body();
  // Protocol is optional on this route; left out, it leaves an empty place after the last
  // underscore of the name.
  EXPECT_EQ(always.Header().Get("Content-Disposition"), "attachment; filename=\"registry_always_pass_egress_.csv\"");
}

TEST_F(RegistryRoutesTest, TrendAndAlwaysPass) {
  // The same day on both sides is a valid period and takes in the run started on that day.
  json t = get("/api/v1/admin/registry/trend?direction=ingress&protocol=tcp&from=2024-05-01&to=2024-05-01");
  EXPECT_EQ(t["from"], "2024-05-01");
  EXPECT_EQ(t["runs"].size(), 1u);
  ASSERT_EQ(t["series"].size(), 2u);
  EXPECT_EQ(t["series"][0]["label"], "north");
  EXPECT_EQ(t["series"][0]["points"], json::parse(R"([{"run_id": 5, "total": 1, "ok": 1}])"));
  // A period without runs gives empty arrays, not null and not an error.
  json none = get("/api/v1/admin/registry/trend?direction=egress&from=2020-01-01&to=2020-01-02");
  EXPECT_EQ(none["runs"], json::array());
  EXPECT_EQ(none["series"], json::array());
  // The address counts as always passing despite its failed ingress check, because only egress
  // checks are looked at. The missing "to" comes back as an empty string.
  json a = get("/api/v1/admin/registry/always-pass?direction=egress&from=2020-01-01");
  EXPECT_EQ(a, json::parse(R"({"direction": "egress", "protocol": "", "from": "2020-01-01", "to": "", "truncated": false,
      "runs": 1, "first_run_at": "2024-05-01T10:00:00Z", "last_run_at": "2024-05-01T10:00:00Z", "addresses": 1,
      "always_pass": 1})"));
  json l = get("/api/v1/admin/registry/always-pass/list?direction=egress&protocol=https");
  // The numbers in the row are runs with checks (1), runs in the period (1) and checks (3): three
  // checks of one run count as one run.
  EXPECT_EQ(l["rows"], json::parse(R"([["203.0.113.5", "203.0.113.0/24", "", "1", "1", "3",
      "2024-05-01 10:00:00", "2024-05-01 10:00:00"]])"));
}

// Period bounds are calendar days: every valid day of the years 0000 to 9999
// bounds a period, whether or not a time of the store could hold it.
TEST_F(RegistryRoutesTest, PeriodDaysOfAnyYear) {
  // 0000 is a leap year, being divisible by 400, so its 29 February is accepted; 1900 is divisible
  // by 100 but not by 400, so that day is refused. "10000-01-01" fails already on its length of
  // eleven characters.
  const struct {
    std::string query;
    int status;
    size_t runs;  // runs of the trend (run 5 started on 2024-05-01)
  } cases[] = {
      {"from=2999-01-01", 200, 0},
      {"to=2999-01-01", 200, 1},
      {"from=0000-01-01&to=9999-12-31", 200, 1},
      {"from=1600-01-01&to=1677-09-21", 200, 0},
      {"from=1677-09-21&to=2262-04-12", 200, 1},
      {"to=1000-02-28", 200, 0},
      {"from=2024-05-01&to=9999-12-31", 200, 1},
      {"from=0000-02-29", 200, 1},
      {"from=1900-02-29", 400, 0},
      {"to=10000-01-01", 400, 0},
  };
  for (const auto& c : cases) {
    // The three routes read their period in the same way, so each query must give the same status
    // on all of them. Only the trend is looked into further, since "runs" is a plain number in the
    // always-pass totals.
    for (const char* route : {"trend", "always-pass", "always-pass/list"}) {
      const std::string target = std::string("/api/v1/admin/registry/") + route + "?direction=egress&" + c.query;
      auto w = Admin("GET", target);
      ASSERT_EQ(w.Status(), c.status) << target << " " << w.Body();
      if (c.status != 200 || std::string(route) != "trend") continue;
      auto j = platform::ParseJSON(w.Body());
      ASSERT_TRUE(j.has_value()) << w.Body();
      EXPECT_EQ((*j)["runs"].size(), c.runs) << target;
    }
  }
}

// Without a queue row, an address's last verdict is the one recorded for its
// newest checked cycle (pass here, with one ingress check failed and checks
// missing); the listing and its verdict filter agree on it.
TEST_F(RegistryRoutesTest, LastResultIsTheRecordedVerdict) {
  // The paged form is used because only it carries a total, which the filter checks below need.
  json all = get("/api/v1/admin/registry?limit=10&q=203.0.113.5");
  ASSERT_EQ(all["items"].size(), 1u) << all.dump();
  EXPECT_EQ(all["items"][0]["last_result"], "pass");
  EXPECT_EQ(get("/api/v1/admin/registry?limit=10&last_result=pass")["total"], 1);
  EXPECT_EQ(get("/api/v1/admin/registry?limit=10&last_result=partial")["total"], 0);
  EXPECT_EQ(get("/api/v1/admin/registry/203.0.113.5")["registry"]["last_result"], "pass");

  // A cycle without a recorded verdict: its checks decide.
  Exec("DELETE FROM run_results");
  // With the recorded verdict gone, four passed checks and one failed one make "partial", and the
  // filter has to move along with the shown value.
  EXPECT_EQ(get("/api/v1/admin/registry?limit=10&q=203.0.113.5")["items"][0]["last_result"], "partial");
  EXPECT_EQ(get("/api/v1/admin/registry?limit=10&last_result=partial")["total"], 1);
  EXPECT_EQ(get("/api/v1/admin/registry?limit=10&last_result=pass")["total"], 0);
}

TEST_F(RegistryRoutesTest, History) {
  json h = get("/api/v1/admin/registry/203.0.113.5");
  EXPECT_FALSE(h.contains("current_ip"));
  EXPECT_EQ(h["self_check_failed_on"], json::array());
  EXPECT_EQ(h["events"], nullptr);
  // Three egress and two ingress checks; the history is not split by direction.
  EXPECT_EQ(h["checks"].size(), 5u);
  EXPECT_EQ(h["registry"]["ip_address"], "203.0.113.5");
  ASSERT_EQ(h["cycles"].size(), 1u);
  EXPECT_EQ(h["cycles"][0]["run_id"], 5);
  // Without any checks the address is still found, as its registry entry remains, and the list
  // turns from an array into null.
  Exec("DELETE FROM checks");
  h = get("/api/v1/admin/registry/203.0.113.5");
  EXPECT_EQ(h["checks"], nullptr);
}

}  // namespace
}  // namespace httpapi
