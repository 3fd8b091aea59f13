/*
 * Drives a Client over real HTTP against a FakeTolvane and checks both directions of the exchange.
 * One group of tests lets the calls fail or succeed as they like and reads back from the fake
 * which method, path, query, headers and body arrived. The other scripts a reply for a method and
 * path first, then makes the call and looks at the decoded record or the error's text, status and
 * kind. A route without a script answers 404, which several tests rely on. Outages and time limits
 * are made by stopping the fake or delaying its replies.
 */
#include "internal/dashboard/client.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/timetext.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testutil::FakeTolvane;
using testutil::Scripted;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using StrList = std::optional<std::vector<std::string>>;
using Ports = std::optional<std::vector<int64_t>>;
using TLSList = std::optional<std::vector<inbound::TLSCheck>>;

// Each test gets its own fixture, so scripts and recorded requests do not carry over between
// tests, though they do between the cases of a table inside one test.
class ClientTest : public ::testing::Test {
 protected:
  // Builds a new client on each call, so its outage flag starts at false, while http_ is shared by
  // all of them. A test that counts log lines over several calls has to keep one client instead.
  // With 10s as the normal limit, the bulk limit becomes max(10s, 120s) = 120s.
  Client client(std::string token = "") const { return Client(fake_.URL(), 10s, std::move(token), http_); }

  FakeTolvane fake_;
  std::shared_ptr<const platform::HTTPClient> http_ = std::make_shared<platform::HTTPClient>();
  platform::ContextPtr ctx_ = Context::Background();
};

// A call made only for the request it sends; its outcome is not looked at.
using Call = std::function<void(const Client&, const platform::ContextPtr&)>;

// Nothing is scripted here, so the calls end in errors that the cases discard; the fake records
// the request all the same, and only that is compared.
TEST_F(ClientTest, SendsMethodPathAndQuery) {
  struct Case {
    std::string name;
    Call call;
    // The target as it goes over the wire, still escaped: decoding it first would hide whether a
    // slash in a name was sent as %2F or as a path separator.
    std::string want;  // "METHOD path[?query]"
  };
  // Query keys are expected in sorted order and unset filters are left out, with exceptions the
  // cases pin down. A page always carries a limit, so 0 becomes limit=1, and the breakdown list
  // sends key= even when it is empty. A compare filter with only an upper bound still sends an
  // empty from=, while one with an indicator sends neither bound. A blank is + in a query but %20
  // in a path segment.
  const std::vector<Case> cases = {
      {"queue query, keys sorted, comma escaped",
       [](const Client& c, const auto& ctx) {
         (void)c.ListIPsPage(ctx, ipsQuery{{"queued", "done"}, "10.0", "", "sequence", 50, 0});
       },
       "GET /api/v1/admin/ips?limit=50&order=sequence&q=10.0&state=queued%2Cdone"},
      {"limit 0 asks for 1", [](const Client& c, const auto& ctx) { (void)c.ListIPsPage(ctx, ipsQuery{.Limit = 0}); },
       "GET /api/v1/admin/ips?limit=1"},
      {"limit 5000 asks for 1000",
       [](const Client& c, const auto& ctx) { (void)c.ListIPsPage(ctx, ipsQuery{.Limit = 5000}); },
       "GET /api/v1/admin/ips?limit=1000"},
      {"offset, result and a blank in the text",
       [](const Client& c, const auto& ctx) {
         (void)c.ListIPsPage(ctx, ipsQuery{{}, "a b&c", "fail", "", 25, 50});
       },
       "GET /api/v1/admin/ips?limit=25&offset=50&q=a+b%26c&result=fail"},
      {"address escaped as one segment",
       [](const Client& c, const auto& ctx) { (void)c.GetIP(ctx, "a/../../logout?x#y"); },
       "GET /api/v1/admin/ips/a%2F..%2F..%2Flogout%3Fx%23y"},
      {"IPv6 address stays readable", [](const Client& c, const auto& ctx) { (void)c.CancelIP(ctx, "2001:db8::1"); },
       "POST /api/v1/admin/ips/2001:db8::1/cancel"},
      {"delete one", [](const Client& c, const auto& ctx) { (void)c.DeleteIP(ctx, "10.0.0.1"); },
       "DELETE /api/v1/admin/ips/10.0.0.1"},
      {"dry scan", [](const Client& c, const auto& ctx) { (void)c.StartScan(ctx, true); },
       "POST /api/v1/admin/ips/scan?dry_run=true"},
      {"real scan", [](const Client& c, const auto& ctx) { (void)c.StartScan(ctx, false); },
       "POST /api/v1/admin/ips/scan"},
      {"registry page",
       [](const Client& c, const auto& ctx) {
         (void)c.ListRegistryPage(ctx, registryQuery{"x", "fail", 7, "10.0.0.0/24", "egress", "tcp", 0, 0});
       },
       "GET /api/v1/admin/registry?direction=egress&last_result=fail&limit=1&protocol=tcp&q=x&run=7&subnet=10.0.0.0%2F24"},
      {"breakdown without filter, no limit",
       [](const Client& c, const auto& ctx) { (void)c.GetRegistryBreakdown(ctx, registryQuery{.Limit = 50, .Offset = 10}); },
       "GET /api/v1/admin/registry/breakdown"},
      {"breakdown list keeps an empty key",
       [](const Client& c, const auto& ctx) { (void)c.GetRegistryBreakdownList(ctx, registryQuery{}, ""); },
       "GET /api/v1/admin/registry/breakdown/list?key="},
      {"breakdown CSV",
       [](const Client& c, const auto& ctx) {
         (void)c.GetRegistryBreakdownCSV(ctx, registryQuery{.Run = -1, .Protocol = "icmp"}, "k");
       },
       "GET /api/v1/admin/registry/breakdown/list?format=csv&key=k&protocol=icmp"},
      {"history", [](const Client& c, const auto& ctx) { (void)c.GetRegistryHistory(ctx, "10.0.0.1"); },
       "GET /api/v1/admin/registry/10.0.0.1"},
      {"runs", [](const Client& c, const auto& ctx) { (void)c.ListAnalyticsRuns(ctx); },
       "GET /api/v1/admin/analytics/runs"},
      {"report", [](const Client& c, const auto& ctx) { (void)c.GetAnalyticsReport(ctx, 3, ""); },
       "GET /api/v1/admin/analytics/runs/3"},
      {"report of a subnet", [](const Client& c, const auto& ctx) { (void)c.GetAnalyticsReport(ctx, 3, "10.0.0.0/8"); },
       "GET /api/v1/admin/analytics/runs/3?subnet=10.0.0.0%2F8"},
      {"analytics list, bare path",
       [](const Client& c, const auto& ctx) { (void)c.GetAnalyticsList(ctx, 3, "fail", "", ""); },
       "GET /api/v1/admin/analytics/runs/3/lists/fail"},
      {"analytics list CSV",
       [](const Client& c, const auto& ctx) { (void)c.GetAnalyticsListCSV(ctx, 3, "a/b", "x", "10.0.0.0/24"); },
       "GET /api/v1/admin/analytics/runs/3/lists/a%2Fb?class=x&format=csv&subnet=10.0.0.0%2F24"},
      {"compare", [](const Client& c, const auto& ctx) { (void)c.GetAnalyticsCompare(ctx, 1, 2); },
       "GET /api/v1/admin/analytics/compare?base=1&target=2"},
      {"compare list with only to",
       [](const Client& c, const auto& ctx) { (void)c.GetAnalyticsCompareList(ctx, 1, 2, "g", compareFilter{"", "", "5"}); },
       "GET /api/v1/admin/analytics/compare/lists/g?base=1&from=&target=2&to=5"},
      {"compare list CSV with indicator",
       [](const Client& c, const auto& ctx) {
         (void)c.GetAnalyticsCompareListCSV(ctx, 1, 2, "g", compareFilter{"tcp:443", "", ""});
       },
       "GET /api/v1/admin/analytics/compare/lists/g?base=1&format=csv&indicator=tcp%3A443&target=2"},
      {"site index in decimal", [](const Client& c, const auto& ctx) { (void)c.DeleteSite(ctx, 12); },
       "DELETE /api/v1/admin/config/sites/12"},
      {"group name with a blank", [](const Client& c, const auto& ctx) { (void)c.DeleteTargetGroup(ctx, "a b"); },
       "DELETE /api/v1/admin/config/targets/a%20b"},
      {"check type", [](const Client& c, const auto& ctx) { (void)c.DeleteCheckType(ctx, "tcp"); },
       "DELETE /api/v1/admin/config/check-types/tcp"},
      {"validator", [](const Client& c, const auto& ctx) { (void)c.DeleteValidator(ctx, "v/1"); },
       "DELETE /api/v1/admin/config/validators/v%2F1"},
      {"auto-cycle start", [](const Client& c, const auto& ctx) { (void)c.StartAutoCycle(ctx); },
       "POST /api/v1/admin/auto-cycle/start"},
      {"auto-cycle stop", [](const Client& c, const auto& ctx) { (void)c.StopAutoCycle(ctx); },
       "POST /api/v1/admin/auto-cycle/stop"},
      {"operation", [](const Client& c, const auto& ctx) { (void)c.GetDiagnosticOperation(ctx, "op 1"); },
       "GET /api/v1/admin/diagnostics/operations/op%201"},
  };
  // One fake serves the whole table, so its list of targets keeps growing and the latest entry
  // belongs to the current case.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.call(client(), ctx_);
    auto targets = fake_.Targets();
    // Calling back() on an empty vector is undefined, so the test has to stop here if the first
    // call sent nothing. In later cases a call that sends nothing is caught by the comparison,
    // because it would see the previous case's target and no two cases expect the same one.
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), tc.want);
  }
}

// Bodies are compared byte for byte, so key order, escaping and the difference between null, []
// and a key left out all count.
TEST_F(ClientTest, SendsBodies) {
  // These three and a null pointer make up the four states of the tls_checks argument: a null
  // pointer leaves the key out, noList sends null, emptyList sends [] and someList sends its
  // entries. The cases capture them by reference and pass their addresses, so they have to outlive
  // the table.
  const TLSList noList = std::nullopt;
  const TLSList emptyList = std::vector<inbound::TLSCheck>{};
  const TLSList someList = std::vector<inbound::TLSCheck>{{443, "1.3"}};
  struct Case {
    std::string name;
    Call call;
    std::string method, path;
    std::optional<std::string> body;  // none: no body and no Content-Type
  };
  const std::vector<Case> cases = {
      {"submit", [](const Client& c, const auto& ctx) { (void)c.SubmitIPs(ctx, StrList{{"10.0.0.1", "<x>"}}); },
       "POST", "/api/v1/admin/ips", R"({"addresses":["10.0.0.1","\u003cx\u003e"]})"},
      {"submit of an absent list", [](const Client& c, const auto& ctx) { (void)c.SubmitIPs(ctx, std::nullopt); },
       "POST", "/api/v1/admin/ips", R"({"addresses":null})"},
      {"delete many of an empty list",
       [](const Client& c, const auto& ctx) { (void)c.DeleteIPs(ctx, StrList{std::vector<std::string>{}}); }, "POST",
       "/api/v1/admin/ips/delete", R"({"addresses":[]})"},
      {"clear sends no body", [](const Client& c, const auto& ctx) { (void)c.ClearQueue(ctx); }, "POST",
       "/api/v1/admin/ips/clear", std::nullopt},
      {"tls checks left out",
       [](const Client& c, const auto& ctx) { (void)c.PutInboundChecks(ctx, Ports{{22, 443}}, true, nullptr); }, "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":[22,443],"icmp":true})"},
      {"tls checks null",
       [&](const Client& c, const auto& ctx) { (void)c.PutInboundChecks(ctx, Ports{std::vector<int64_t>{}}, false, &noList); }, "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":[],"icmp":false,"tls_checks":null})"},
      {"tls checks empty",
       [&](const Client& c, const auto& ctx) { (void)c.PutInboundChecks(ctx, Ports{{80}}, false, &emptyList); }, "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":[80],"icmp":false,"tls_checks":[]})"},
      {"tls checks listed",
       [&](const Client& c, const auto& ctx) { (void)c.PutInboundChecks(ctx, Ports{{80}}, false, &someList); }, "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":[80],"icmp":false,"tls_checks":[{"port":443,"version":"1.3"}]})"},
      {"subnets, empty label left out",
       [](const Client& c, const auto& ctx) {
         (void)c.PutSubnets(ctx, subnetList{{{"10.0.0.0/24", ""}, {"10.1.0.0/16", "офис"}}});
       },
       "PUT", "/api/v1/admin/config/subnets",
       R"({"subnets":[{"cidr":"10.0.0.0/24"},{"cidr":"10.1.0.0/16","label":"офис"}]})"},
      {"attach, empty validator left out",
       [](const Client& c, const auto& ctx) {
         (void)c.DiagnosticAttach(ctx, {{"10.0.0.1", ""}, {"10.0.0.2", "v2"}}, "n");
       },
       "POST", "/api/v1/admin/diagnostics/attach",
       R"({"items":[{"address":"10.0.0.1"},{"address":"10.0.0.2","validator_id":"v2"}],"note":"n"})"},
      {"operation start",
       [](const Client& c, const auto& ctx) { (void)c.StartDiagnosticOperation(ctx, "op1", {}, ""); }, "POST",
       "/api/v1/admin/diagnostics/operations", R"({"id":"op1","items":[],"note":""})"},
      {"detach all sends only all",
       [](const Client& c, const auto& ctx) { (void)c.DiagnosticDetach(ctx, StrList{{"10.0.0.1"}}, true); }, "POST",
       "/api/v1/admin/diagnostics/detach", R"({"all":true})"},
      {"detach addresses",
       [](const Client& c, const auto& ctx) { (void)c.DiagnosticDetach(ctx, StrList{{"10.0.0.1"}}, false); }, "POST",
       "/api/v1/admin/diagnostics/detach", R"({"addresses":["10.0.0.1"]})"},
      {"orchestrator, always all three",
       [](const Client& c, const auto& ctx) { (void)c.PutOrchestratorSettings(ctx, 0, 5, 0); }, "PUT",
       "/api/v1/admin/config/orchestrator",
       R"({"fip_settle_seconds":0,"history_retention_cycles":5,"self_check_max_attempts":0})"},
      {"auto-cycle, always both", [](const Client& c, const auto& ctx) { (void)c.PutAutoCycle(ctx, 0, 0); }, "PUT",
       "/api/v1/admin/auto-cycle", R"({"interval_seconds":0,"max_run_seconds":0})"},
      {"create validator",
       [](const Client& c, const auto& ctx) { (void)c.CreateValidator(ctx, "v1", "port-1"); }, "POST",
       "/api/v1/admin/config/validators", R"({"validator_id":"v1","os_port_id":"port-1"})"},
      {"update validator",
       [](const Client& c, const auto& ctx) { (void)c.UpdateValidator(ctx, "v1", "port-2"); }, "PUT",
       "/api/v1/admin/config/validators/v1", R"({"os_port_id":"port-2"})"},
      {"site", [](const Client& c, const auto& ctx) { (void)c.PutSite(ctx, 0, "s0"); }, "PUT",
       "/api/v1/admin/config/sites/0", R"({"site_id":"s0"})"},
      {"target group of an absent list",
       [](const Client& c, const auto& ctx) { (void)c.PutTargetGroup(ctx, "g", std::nullopt); }, "PUT",
       "/api/v1/admin/config/targets/g", R"({"targets":null})"},
      {"check type",
       [](const Client& c, const auto& ctx) { (void)c.PutCheckType(ctx, "tcp", true, StrList{{"g"}}); }, "PUT",
       "/api/v1/admin/config/check-types/tcp", R"({"enabled":true,"targets":["g"]})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.call(client(), ctx_);
    // The last recorded request is the one this case just made, since calls are synchronous and
    // the fake is used by this test alone.
    auto got = fake_.Last();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.path, tc.path);
    // None of these operations takes query parameters; whatever the caller passes has to be in the
    // path or the body.
    EXPECT_EQ(got.query, "");
    EXPECT_EQ(got.body, tc.body.value_or(""));
    // The body check alone cannot tell no body from an empty one, as both compare equal to "". The
    // missing Content-Type is what shows that ClearQueue was sent without a JSON body.
    EXPECT_EQ(got.headers.Get("Content-Type"), tc.body ? "application/json" : "");
  }
}

// The reply is scripted as 401 so that the same calls also show what an authorization failure
// looks like to the operator.
TEST_F(ClientTest, BearerTokenOnlyWhenSet) {
  fake_.Script("GET", "/api/v1/admin/status", {401, R"({"error":"unauthorized"})"});
  auto got = client().Status(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "tolvane: 401 unauthorized");
  // Has is used rather than Get because an Authorization header with an empty value would also
  // read as "".
  EXPECT_FALSE(fake_.Last().headers.Has("Authorization"));

  auto withToken = client("s3cret").Status(ctx_);
  ASSERT_FALSE(withToken);
  EXPECT_EQ(fake_.Last().headers.Get("Authorization"), "Bearer s3cret");
  // The error text ends up in the banner, so the token must not be part of it even when the
  // refused request carried one.
  EXPECT_THAT(withToken.error().text(), ::testing::Not(HasSubstr("s3cret")));
}

// Covers the ways a reply can turn into a result: success, an error status, and a good status with
// a body that does not decode.
TEST_F(ClientTest, ErrorsByReply) {
  struct Case {
    std::string name;
    std::optional<Scripted> reply;  // none: the route is not scripted
    std::string want;               // exact text; empty for success
    // 0 for decode errors even though the reply itself was a 200: the status belongs to errors of
    // kind ErrAdminAPI, and a body that cannot be read is a plain error.
    int want_status;
    bool want_kind;
  };
  // The message after the status is the JSON error field when it has text, otherwise the body as
  // it came. So {"error":"x"} with 409 gives "tolvane: 409 x", {"error":""} with 500 repeats the
  // whole object, and the 404 keeps its trailing newline. A redirect has an empty body here, which
  // leaves the text ending in a blank after 302. An empty 200 counts as success for Status, and
  // unknown keys such as extra are ignored.
  const std::vector<Case> cases = {
      {"empty 200", Scripted{200, ""}, "", 0, false},
      {"record", Scripted{200, R"({"total_ips":3,"extra":[1]})"}, "", 0, false},
      {"json error", Scripted{409, R"({"error":"x"})"}, "tolvane: 409 x", 409, true},
      {"plain 404 of an unknown route", std::nullopt, "tolvane: 404 404 page not found\n", 404, true},
      {"empty error text falls back to the body", Scripted{500, R"({"error":""})"}, R"(tolvane: 500 {"error":""})",
       500, true},
      {"plain text error", Scripted{502, "bad gateway", platform::Duration{0}, "text/plain"}, "tolvane: 502 bad gateway",
       502, true},
      {"a redirect is not followed",
       Scripted{302, "", platform::Duration{0}, "", {{"Location", "/elsewhere"}}}, "tolvane: 302 ", 302, true},
      {"not json", Scripted{200, "abc"}, "decode response from GET /api/v1/admin/status: ", 0, false},
      {"wrong type", Scripted{200, R"({"total_ips":"3"})"}, "decode response from GET /api/v1/admin/status: ", 0,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fake per case: with a shared one, the case without a script would get the reply set
    // by the case before it instead of the 404.
    FakeTolvane fake;
    if (tc.reply) fake.Script("GET", "/api/v1/admin/status", *tc.reply);
    auto got = Client(fake.URL(), 10s, "", http_).Status(ctx_);
    // An empty want stands for success, so a case expecting an error must always give some text.
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    // The wording after the prefix comes from the JSON decoder and is not pinned; the size check
    // only makes sure that some reason follows the colon.
    if (tc.want.starts_with("decode")) {
      EXPECT_THAT(got.error().text(), StartsWith(tc.want));
      EXPECT_GT(got.error().text().size(), tc.want.size());
    } else {
      EXPECT_EQ(got.error().text(), tc.want);
    }
    EXPECT_EQ(platform::HTTPStatusOf(got.error()), tc.want_status);
    EXPECT_EQ(platform::Is(got.error(), ErrAdminAPI), tc.want_kind);
  }
}

// The path in the message is the one actually sent, after the limit was clamped: the query leaves
// Limit unset and the text shows limit=1. The field name has to appear too, so that a mismatch
// between the two programs can be traced from the error alone.
TEST_F(ClientTest, DecodeErrorNamesThePathWithItsQuery) {
  fake_.Script("GET", "/api/v1/admin/ips", {200, R"({"items":[{"AttemptNumber":"x"}]})"});
  auto got = client().ListIPsPage(ctx_, ipsQuery{.Q = "a"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("decode response from GET /api/v1/admin/ips?limit=1&q=a: "));
  EXPECT_THAT(got.error().text(), HasSubstr("AttemptNumber"));
}

// No reply: the operator reads what happened in Russian, without tolvane's
// address or the transport's codes; the log gets those, once per outage.
TEST_F(ClientTest, UnreachableTolvane) {
  // Held by a shared pointer because the logger's sink keeps its own reference and appends to it
  // while the test reads it.
  auto logged = std::make_shared<std::vector<std::string>>();
  // The lowest threshold is set so that a surplus line of a lower level would be counted too.
  auto log = std::make_shared<platform::Logger>(
      [logged](std::string_view line) { logged->emplace_back(line); }, platform::Level::Debug);
  Client c = client();
  c.SetLog(log);
  // Stopped before the first call, so the connection is refused at once and the test does not wait
  // for a time limit.
  fake_.Stop();
  // Repeating the failure on one client is the point: the first call sets its outage flag and the
  // next ones find it set, so they return the same error without logging again.
  for (int i = 0; i < 3; i++) {
    auto got = c.Status(ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "tolvane недоступен: соединение отклонено (tolvane не запущен или слушает другой адрес)");
    EXPECT_TRUE(platform::Is(got.error(), ErrAdminAPI));
    EXPECT_EQ(platform::HTTPStatusOf(got.error()), 0);
  }
  // A relayed CSV call has to report the outage in the same way as a decoded one, and as the
  // fourth failure it must add no log line either.
  auto csv = c.GetAnalyticsListCSV(ctx_, 1, "fail", "", "");
  ASSERT_FALSE(csv);
  EXPECT_THAT(csv.error().text(), StartsWith("tolvane недоступен: "));
  EXPECT_THAT(csv.error().text(), Not(HasSubstr("127.0.0.1")));
  // Four failed calls, one line. This has to be an ASSERT because front() below is undefined on an
  // empty vector.
  ASSERT_EQ(logged->size(), 1u) << ::testing::PrintToString(*logged);
  EXPECT_THAT(logged->front(), HasSubstr("level=WARN msg=\"tolvane unreachable; check that it runs and that tolvane.base_url names it\""));
  // The transport's own words belong in the log, although the operator's text above leaves them
  // out.
  EXPECT_THAT(logged->front(), HasSubstr("connection refused"));

  // Back again: one line, and the next outage is logged anew.
  FakeTolvane again;
  // The outage flag is shared only by copies of a client, so this one starts as reachable and
  // knows nothing of the outage seen by c, even though both write to the same log.
  Client back(again.URL(), 10s, "", http_);
  back.SetLog(log);
  again.Script("GET", "/api/v1/admin/status", {200, "{}"});
  // A first call that succeeds changes nothing in a flag that is already false, so no line is
  // written for it. The count of 2 below is the one from c and the one from the failure after
  // Stop.
  ASSERT_TRUE(back.Status(ctx_));
  again.Stop();
  ASSERT_FALSE(back.Status(ctx_));
  EXPECT_EQ(logged->size(), 2u);  // a new client: its own outage
}

// Each transport failure is mapped to a fixed phrase, and none of the phrases lets through the
// address that the failure text contains.
TEST(ClientNoReply, ReasonsInTheOperatorsWords) {
  using namespace std::chrono_literals;
  struct Case {
    platform::Error err;
    std::string want;
  };
  // A time limit is recognised both by its error kind and by the words "i/o timeout", and both
  // give the limit passed in: 5s reads as "5 с". A text that matches no known failure, such as a
  // connection reset, falls back to the general phrase.
  const std::vector<Case> cases = {
      {platform::Error(platform::ErrCanceled), "запрос прерван"},
      {platform::Error(platform::ErrDeadlineExceeded), "нет ответа за 5 с"},
      {platform::Error("Get \"http://127.0.0.1:9/x\": i/o timeout"), "нет ответа за 5 с"},
      {platform::Error("Get \"http://127.0.0.1:9/x\": connection refused"),
       "соединение отклонено (tolvane не запущен или слушает другой адрес)"},
      {platform::Error("Get \"http://tolvane.invalid/x\": no such host"), "адрес tolvane не найден"},
      {platform::Error("Get \"http://127.0.0.1:9/x\": connection reset by peer"), "нет связи"},
  };
  for (const Case& c : cases) EXPECT_EQ(noReplyReason(c.err, 5s), c.want) << c.err.text();
}

TEST(ClientLimits, LongLimitIsAtLeastTwoMinutes) {
  struct Case {
    platform::Duration timeout, want_long;
  };
  // The bulk limit is the larger of the normal limit and 120s: 10s gives 120s, 300s stays 300s,
  // and equal values stay as they are. Shortening it below the normal limit would make bulk calls
  // the first to give up.
  for (const Case& tc : std::vector<Case>{{10s, 120s}, {300s, 300s}, {120s, 120s}}) {
    // No request is made, so the address need not answer; without an HTTP client argument the
    // Client makes its own.
    Client c("http://127.0.0.1:1", tc.timeout, "");
    EXPECT_EQ(c.Timeout(), tc.timeout);
    EXPECT_EQ(c.LongTimeout(), tc.want_long);
  }
}

TEST_F(ClientTest, BulkCallsUseTheLongLimit) {
  // The delay must lie between the two limits set below, 200ms < 600ms < 5s, with some margin on
  // both sides. A call under the normal limit then has to fail and one under the bulk limit has to
  // succeed. The body {} decodes for every route used here.
  const Scripted slow{200, "{}", 600ms};
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/admin/status"},
           {"POST", "/api/v1/admin/ips"},
           {"POST", "/api/v1/admin/ips/delete"},
           {"POST", "/api/v1/admin/ips/clear"},
           {"POST", "/api/v1/admin/diagnostics/attach"},
           {"POST", "/api/v1/admin/diagnostics/detach"},
           {"GET", "/api/v1/admin/auto-cycle"}}) {
    fake_.Script(method, path, slow);
  }
  Client c(fake_.URL(), 200ms, "", http_);
  // The constructor would have made this max(200ms, 120s) = 120s; with 5s a reply that never comes
  // fails the test much sooner.
  c.SetLongTimeoutForTest(5s);

  struct Case {
    std::string name;
    std::function<platform::Status()> call;
    bool want_ok;
  };
  // Reduces a Result of any type to a Status, dropping the value, so that calls with different
  // reply types fit into one table.
  auto ok = [](auto r) { return r ? platform::OK() : platform::Fail(r.error()); };
  // The two reads are the control group: without them the test would also pass if every call used
  // the long limit.
  const std::vector<Case> cases = {
      {"status", [&] { return ok(c.Status(ctx_)); }, false},
      {"auto-cycle", [&] { return ok(c.GetAutoCycle(ctx_)); }, false},
      {"submit", [&] { return ok(c.SubmitIPs(ctx_, StrList{{"10.0.0.1"}})); }, true},
      {"delete many", [&] { return ok(c.DeleteIPs(ctx_, StrList{{"10.0.0.1"}})); }, true},
      {"clear", [&] { return ok(c.ClearQueue(ctx_)); }, true},
      {"attach", [&] { return ok(c.DiagnosticAttach(ctx_, {{"10.0.0.1", ""}}, "")); }, true},
      {"detach", [&] { return ok(c.DiagnosticDetach(ctx_, std::nullopt, true)); }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = tc.call();
    // The error is only read when there is one, since a successful result has no error to print.
    EXPECT_EQ(got.has_value(), tc.want_ok) << (got ? "" : got.error().text());
    // Running out of time counts as no reply, so it carries the same prefix and status 0 as a
    // refused connection.
    if (!got) {
      EXPECT_THAT(got.error().text(), StartsWith("tolvane недоступен: "));
      EXPECT_EQ(platform::HTTPStatusOf(got.error()), 0);
    }
  }
}

TEST_F(ClientTest, RelayedBodiesMayExceedTheDefaultCap) {
  // Just over the default cap and far below kRelayedReplyBytes, which is 128 << 20 = 134217728
  // bytes. Raising the default above that would make this body too large for relayed calls as
  // well.
  std::string big(platform::kDefaultMaxReplyBytes + 1024, 'a');
  // The quotes at both ends turn the filler into one valid JSON string, so the reply is still a
  // JSON document like a real report.
  big.front() = '"';
  big.back() = '"';
  fake_.Script("GET", "/api/v1/admin/analytics/runs/1", {200, big});
  auto got = client().GetAnalyticsReport(ctx_, 1, "");
  ASSERT_TRUE(got) << got.error().text();
  // Only the sizes are compared, which is enough to show that nothing was cut off and keeps a
  // failure from printing megabytes.
  EXPECT_EQ(got->size(), big.size());
}

TEST_F(ClientTest, CSVKeepsBodyAndAttachmentHeader) {
  // Scripts are matched by path without the query: the client adds format=csv to this request and
  // still gets this reply.
  fake_.Script("GET", "/api/v1/admin/analytics/runs/2/lists/fail",
               {200, "ip\n10.0.0.1\n", platform::Duration{0}, "text/csv",
                {{"Content-Disposition", "attachment; filename=\"fail.csv\""}}});
  auto got = client().GetAnalyticsListCSV(ctx_, 2, "fail", "", "");
  ASSERT_TRUE(got) << got.error().text();
  // The body is expected with its line breaks intact, as the console passes an export on without
  // parsing it.
  EXPECT_EQ(got->Body, "ip\n10.0.0.1\n");
  EXPECT_EQ(got->ContentDisposition, "attachment; filename=\"fail.csv\"");
}

// Checks how strictly a queue item is read: missing or null fields take their defaults, while a
// value of the wrong type makes the whole page fail.
TEST_F(ClientTest, DecodesQueueItems) {
  struct Case {
    std::string name;
    std::string item;
    // Both a null owner and an absent one read as no value, which is distinct from an owner whose
    // ID is empty.
    std::optional<std::string> want_owner;
    int64_t want_attempt;
    bool want_aggregated;
    bool want_error;
  };
  // A null AttemptNumber reads as 0, but 1.5 is an error and is not cut to 1. A time that does not
  // parse is also refused, not taken as absent, since an absent AggregatedAt means that the item
  // has not been aggregated.
  const std::vector<Case> cases = {
      {"owner null", R"({"OwnerValidatorID":null,"AttemptNumber":2})", std::nullopt, 2, false, false},
      {"owner absent", R"({"AttemptNumber":null})", std::nullopt, 0, false, false},
      {"owner set", R"({"OwnerValidatorID":"v1","AggregatedAt":"2026-11-05T11:03:00Z"})", "v1", 0, true, false},
      {"attempt a text", R"({"AttemptNumber":"x"})", std::nullopt, 0, false, true},
      {"attempt a fraction", R"({"AttemptNumber":1.5})", std::nullopt, 0, false, true},
      {"time that does not parse", R"({"AggregatedAt":"yesterday"})", std::nullopt, 0, false, true},
      {"owner a number", R"({"OwnerValidatorID":7})", std::nullopt, 0, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Scripting the same route again replaces the reply of the previous case. The unknown key in
    // the page shows that additional fields from tolvane do not break decoding.
    fake_.Script("GET", "/api/v1/admin/ips",
                 {200, R"({"unknown":1,"total":1,"items":[)" + tc.item + "]}"});
    auto got = client().ListIPsPage(ctx_, ipsQuery{.Limit = 10});
    if (tc.want_error) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), StartsWith("decode response from GET /api/v1/admin/ips?limit=10: "));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Must stop the test on a mismatch, because the checks below index the first item.
    ASSERT_EQ(got->Items.size(), 1u);
    EXPECT_EQ(got->Total, 1);
    EXPECT_EQ(got->Items[0].OwnerValidatorID, tc.want_owner);
    EXPECT_EQ(got->Items[0].AttemptNumber, tc.want_attempt);
    EXPECT_EQ(got->Items[0].AggregatedAt.has_value(), tc.want_aggregated);
  }
}

// An absent or null list means the default rule, an empty one turns the checks off. If decoding
// merged the two, opening the settings and saving them again could switch a site from "auto" to
// "disabled".
TEST_F(ClientTest, DecodesTLSChecksKeepingNullApartFromEmpty) {
  struct Case {
    std::string body;
    std::string want_mode;
  };
  for (const Case& tc : std::vector<Case>{{R"({"ports":[22]})", "auto"},
                                          {R"({"tls_checks":null})", "auto"},
                                          {R"({"tls_checks":[]})", "disabled"},
                                          {R"({"tls_checks":[{"port":443,"version":"1.2"}]})", "custom"}}) {
    SCOPED_TRACE(tc.body);
    fake_.Script("GET", "/api/v1/admin/config/inbound-checks", {200, tc.body});
    auto got = client().GetInboundChecks(ctx_);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->TLSMode(), tc.want_mode);
  }
}

// The ID is filled in from the request when the reply names none, so a caller can match the
// outcome to its operation in either case.
TEST_F(ClientTest, DiagnosticOperationKeepsTheRequestedID) {
  fake_.Script("GET", "/api/v1/admin/diagnostics/operations/op1",
               {200, R"({"items":[{"address":"10.0.0.1","status":"attached"}]})"});
  auto got = client().GetDiagnosticOperation(ctx_, "op1");
  // Despite its name, Err tests true on success, as a Status does, and holds an error only when
  // the call failed.
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  EXPECT_EQ(got.Operation.ID, "op1");
  ASSERT_EQ(got.Operation.Items.size(), 1u);
  EXPECT_EQ(got.Operation.Items[0].Status, "attached");

  // op2 was not scripted and gets the 404. The reply struct, unlike a Result, still carries an
  // operation on failure, so its ID has to be set there too.
  auto failed = client().GetDiagnosticOperation(ctx_, "op2");
  ASSERT_FALSE(failed.Err);
  EXPECT_EQ(failed.Err.error().text(), "tolvane: 404 404 page not found\n");
  EXPECT_EQ(failed.Operation.ID, "op2");
}

// Covers three reply shapes: a bare JSON array, an array wrapped in an object, and an object of
// counters.
TEST_F(ClientTest, DecodesListsAndResults) {
  fake_.Script("GET", "/api/v1/admin/analytics/runs",
               {200, R"([{"id":4,"kind":"auto","state":"finalized","started_at":"2026-11-05T11:03:00Z",)"
                     R"("finalized_at":null,"addresses":16,"pass":8}])"});
  auto runs = client().ListAnalyticsRuns(ctx_);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ID, 4);
  // A run not yet finalized sends null, which has to stay apart from any real time.
  EXPECT_FALSE((*runs)[0].FinalizedAt.has_value());
  EXPECT_EQ((*runs)[0].StartedAt, *platform::ParseTimeText("2026-11-05T11:03:00Z"));

  fake_.Script("POST", "/api/v1/admin/diagnostics/detach",
               {200, R"({"results":[{"address":"10.0.0.1","status":"detached","reason":"r"}]})"});
  // The reply wraps its entries in a results object, but the call returns the list itself.
  auto detached = client().DiagnosticDetach(ctx_, std::nullopt, true);
  ASSERT_TRUE(detached) << detached.error().text();
  ASSERT_EQ(detached->size(), 1u);
  EXPECT_EQ((*detached)[0].Reason, "r");

  fake_.Script("GET", "/api/v1/admin/status",
               {200, R"({"ips_by_state":{"queued":2,"done":5},"results_by_overall":{"pass":1}})"});
  auto st = client().Status(ctx_);
  ASSERT_TRUE(st) << st.error().text();
  // The map is compared as a whole, so a lost state or an extra one fails as well as a wrong
  // count; the order in the reply does not matter, since std::map sorts its keys.
  EXPECT_EQ(st->IPsByState, (std::map<std::string, int64_t>{{"done", 5}, {"queued", 2}}));
  // at() throws on a missing key, so a dropped counter shows up as a failure and not as a silent
  // 0.
  EXPECT_EQ(st->ResultsByOverall.at("pass"), 1);
}

}  // namespace
}  // namespace dashboard
