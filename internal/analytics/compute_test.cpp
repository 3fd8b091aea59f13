/*
 * Checks Compute through the report it yields, mostly as JSON. One test pins the full shape of an
 * empty run's report, and a table of small runs pins single values by JSON pointer, each case with
 * a fixture of its own. Two further tests cover what the table does not: a rate that needs a
 * tolerance, and an error raised while checks are being read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/analytics/analysis.h"
#include "internal/analytics/analytics_testutil.h"

namespace analytics {
namespace {

using testing::RunFixture;
using testing::T0;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Compares the entire report, so a field that is added, dropped or renamed fails here even if no
// case below looks at it.
TEST(ComputeTest, EmptyRunShape) {
  RunFixture f;
  f.run.FinalizedAt = T0() + 90s;
  f.rechecked = 2;
  auto an = f.analyse();
  // The empty lists differ on purpose: reasons, subnets, rows, errors and validators are null,
  // while the type and target lists are []. JSON equality tells the two apart. No scope key is
  // expected, as the run has no subnet filter.
  json want = json::parse(R"({
    "run": {"id": 7, "kind": "manual", "state": "finalized", "started_at": "2024-05-01T10:00:00Z",
            "finalized_at": "2024-05-01T10:01:30Z", "duration_seconds": 90, "rechecked": 2},
    "summary": {"addresses": 0, "pass": 0, "partial": 0, "fail": 0, "cancelled": 0, "egress_ok": 0,
                "ingress_ok": 0, "egress_https_any_failed": 0, "egress_https_all_failed": 0,
                "egress_https_all_targets_failed": 0, "ingress_ssh_any_failed": 0,
                "ingress_ssh_all_failed": 0, "addresses_per_minute": 0},
    "reasons": null,
    "quality": {"late_failed_checks_at_pass": 0, "late_failed_addresses_at_pass": 0,
                "ingress_failed_checks": 0, "ingress_failed_late": 0, "incomplete_addresses": 0,
                "pass_with_failed_addresses": 0, "pass_by_facts": 0},
    "subnets": null,
    "targets": {"types": [], "targets": [], "failed": {}},
    "matrix": {},
    "sites": {"types": [], "rows": null},
    "errors": null,
    "validators": null
  })");
  EXPECT_EQ(testing::reportJSON(*an), want);
  // Key order as clients see it.
  std::string text = platform::DumpJSON(nlohmann::ordered_json(an->report()));
  // The equality above ignores the order of keys, so order is checked on the dumped text.
  std::vector<std::string> keys = {"\"run\"",    "\"summary\"", "\"reasons\"", "\"quality\"",
                                   "\"subnets\"", "\"targets\"", "\"matrix\"",  "\"sites\"",
                                   "\"errors\"",  "\"validators\""};
  size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts where the previous key was found, so a key that appears only earlier in
    // the text is not found and fails the test.
    size_t pos = text.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k << " after " << at << " in " << text;
    at = pos;
  }
}

// One case: a run built by `setup`, and values expected at JSON pointers of
// the report.
struct ReportCase {
  std::string name;
  std::function<void(RunFixture&)> setup;
  // Only the pointers listed are compared; the rest of the report may hold anything.
  std::vector<std::pair<std::string, json>> want;
};

TEST(ComputeTest, ReportCases) {
  const std::vector<ReportCase> cases = {
      {"cancelled address counts only as cancelled",
       [](RunFixture& f) {
         // Expects 20 checks and gets 3, all failed, yet nothing but the cancelled counter moves:
         // not the incomplete count, the failure counts or the lists of types and sites.
         auto a = f.addr("203.0.113.1", "cancelled", 20);
         f.egress(a, "https", "https://a.example/", false);
         f.ingress(a, 1, "tcp-443", false);
         f.ingress(a, 1, "ssh", false);
       },
       {{"/summary/cancelled", 1},
        {"/summary/addresses", 0},
        {"/summary/egress_https_any_failed", 0},
        {"/quality/incomplete_addresses", 0},
        {"/quality/ingress_failed_checks", 0},
        {"/subnets", nullptr},
        {"/targets/types", json::array()},
        {"/sites/rows", nullptr},
        {"/errors", nullptr},
        {"/validators", nullptr}}},
      {"no egress checks: not egress-OK, no HTTPS counter",
       [](RunFixture& f) {
         // With no egress checks the address has 0 of 0 passed, which must not read as egress OK.
         // The ingress check shows tcp-443 reported under the family tcp.
         auto a = f.addr("203.0.113.1", "pass");
         f.ingress(a, 1, "tcp-443", true);
       },
       {{"/summary/egress_ok", 0},
        {"/summary/ingress_ok", 1},
        {"/summary/egress_https_any_failed", 0},
        {"/summary/egress_https_all_failed", 0},
        {"/targets/types", json::array()},
        {"/validators", nullptr},
        {"/sites/types", json::array({"tcp"})},
        {"/sites/rows/0", json::parse(R"({"site": "site-1", "stats": [{"total": 1, "ok": 1}]})")}}},
      {"expected -1 is never incomplete; unknown sources are stored",
       [](RunFixture& f) {
         // The third argument is the expected number of checks. The first address has 1 check but
         // expects -1, so it is not incomplete; the second has 2 of 3 and is.
         auto a = f.addr("203.0.113.1", "partial", -1);
         auto b = f.addr("203.0.113.2", "partial", 3);
         auto c = f.addr("203.0.113.3", "partial", 2);
         f.egress(a, "https", "https://a.example/", true);
         f.egress(b, "https", "https://a.example/", true);
         f.check(b, "somewhere", "https", "x", true);
         f.egress(c, "https", "https://a.example/", true);
         // This check is neither egress nor ingress but still counts as stored, which brings the
         // address to its expected 2. It and the first address therefore fall under the last
         // reason, giving count 2.
         f.check(c, "somewhere", "tcp-1", "x", true);
       },
       {{"/quality/incomplete_addresses", 1},
        {"/reasons", json::parse(R"([{"name": "Только неполный набор", "count": 1}, {"name": "Прочее", "count": 2}])")},
        {"/summary/egress_ok", 3}}},
      {"late versus not late at the aggregation time",
       [](RunFixture& f) {
         // Times are offsets from the aggregation. At 0s a failure is not late, so this address
         // adds to the passes with failures but not to the late ones.
         auto same = f.addr("203.0.113.1", "pass");
         f.check(same, "egress", "https", "https://a.example/", false, "EOF", "val-1", 0s);
         f.egress(same, "https", "https://b.example/", true);
         auto later = f.addr("203.0.113.2", "pass");
         // One millisecond is enough to be late. This address brings two late failures, one egress
         // and one ingress, which is why 3 late checks belong to only 2 addresses.
         f.check(later, "egress", "https", "https://a.example/", false, "EOF", "val-1", 1ms);
         f.check(later, "inbound-site-1", "tcp-443", "203.0.113.2", false, "EOF", "val-1", 1ms);
         auto flagged = f.addr("203.0.113.3", "pass");
         // Recorded an hour before the aggregation, so only the flag can make it late.
         f.check(flagged, "egress", "icmp", "9.9.9.9", false, "EOF", "", -1h).AfterVerdict = true;
         f.egress(flagged, "https", "https://b.example/", true);
         // The one pass without any failure, leaving 4 - 3 = 1 for pass_by_facts.
         f.addr("203.0.113.4", "pass");
       },
       {{"/quality/pass_with_failed_addresses", 3},
        {"/quality/late_failed_checks_at_pass", 3},
        {"/quality/late_failed_addresses_at_pass", 2},
        {"/quality/ingress_failed_checks", 1},
        {"/quality/ingress_failed_late", 1},
        {"/quality/pass_by_facts", 1}}},
      {"banner and icmp classes",
       [](RunFixture& f) {
         // Mixed letter case in the errors must not change the class. The two icmp errors differ
         // in text but share a class, so it leads with 2; the classes with 1 each follow in byte
         // order. Both ssh checks failed, hence any and all failed are 1.
         auto a = f.addr("203.0.113.1", "fail");
         f.ingress(a, 1, "ssh", false, "unexpected banner prefix \"Not allowed\"");
         f.ingress(a, 1, "icmp", false, "read: i/o timeout");
         f.ingress(a, 2, "icmp", false, "host unreachable");
         f.ingress(a, 2, "ssh", false, "Unexpected Banner Prefix \"SSH-1.99\"");
         f.ingress(a, 1, "tcp-443", false, "dial tcp: i/o TIMEOUT");
         f.ingress(a, 1, "tcp-22", false, "connect: Connection refused");
       },
       {{"/errors", json::parse(R"([{"name": "ICMP: нет ответа", "count": 2},
                                    {"name": "SSH: баннер «Not allowed»", "count": 1},
                                    {"name": "SSH: неожиданный баннер", "count": 1},
                                    {"name": "TCP-22: отказ в соединении", "count": 1},
                                    {"name": "TCP-443: таймаут", "count": 1}])")},
        {"/summary/ingress_ssh_any_failed", 1},
        {"/summary/ingress_ssh_all_failed", 1}}},
      {"all targets failed needs the largest HTTPS total",
       [](RunFixture& f) {
         // Sets the largest https total to 3. The second address failed all it had, but that is 2
         // of 3, so it counts as all failed and not as all targets failed. The third passed one
         // check and counts only as any failed.
         auto three = f.addr("203.0.113.1", "partial");
         for (auto t : {"https://a/", "https://b/", "https://c/"}) f.egress(three, "https", t, false);
         auto two = f.addr("203.0.113.2", "partial");
         for (auto t : {"https://a/", "https://b/"}) f.egress(two, "https", t, false);
         auto some = f.addr("203.0.113.3", "pass");
         f.egress(some, "https", "https://a/", false);
         f.egress(some, "https", "https://b/", true);
       },
       {{"/summary/egress_https_any_failed", 3},
        {"/summary/egress_https_all_failed", 2},
        {"/summary/egress_https_all_targets_failed", 1}}},
      {"a subnet scope holding none of the run's addresses",
       [](RunFixture& f) {
         auto a = f.addr("203.0.113.1", "pass");
         f.egress(a, "https", "https://a/", true);
         f.addr("203.0.113.2", "fail");
         f.addr("203.0.113.3", "cancelled");
         f.addr("not an address", "pass");
         f.prefix = platform::IPPrefix::Parse("10.9.0.0/16")->Masked();
       },
       {{"/scope", json::parse(R"({"subnet": "10.9.0.0/16", "run_addresses": 3})")},
        {"/summary/addresses", 0},
        {"/summary/cancelled", 0},
        {"/targets/types", json::array()},
        {"/subnets", nullptr}}},
      {"a subnet scope keeps its addresses and counts the whole run",
       [](RunFixture& f) {
         f.addr("10.1.2.7", "pass");
         f.addr("10.1.3.7", "pass");
         f.addr("10.1.2.8", "cancelled");
         f.prefix = platform::IPPrefix::Parse("10.1.2.3/24")->Masked();
       },
       {{"/scope", json::parse(R"({"subnet": "10.1.2.0/24", "run_addresses": 2})")},
        {"/summary/addresses", 1},
        {"/summary/cancelled", 1}}},
      {"59.9 seconds and 100 addresses",
       [](RunFixture& f) {
         // The duration is cut to 59 seconds, not rounded to 60. The rate that follows from it is
         // checked in AddressesPerMinute.
         f.run.FinalizedAt = T0() + 59900ms;
         for (int i = 0; i < 100; i++) f.addr("203.0.113." + std::to_string(i), "pass");
       },
       {{"/run/duration_seconds", 59}, {"/summary/addresses", 100}}},
      {"an open run has no duration and no rate",
       [](RunFixture& f) {
         // Without an end time the duration is 0, and the rate must stay 0 instead of dividing by
         // it.
         f.run.FinalizedAt.reset();
         f.run.State = "open";
         f.addr("203.0.113.1", "pass");
       },
       {{"/run/duration_seconds", 0},
        {"/run/finalized_at", nullptr},
        {"/summary/addresses_per_minute", 0.0}}},
      {"matrix percentages round half up",
       [](RunFixture& f) {
         // 8 partial in 10.0.0.0/24, one failed a; 3 partial in 10.0.1.0/24, one failed b;
         // 40 partial in 10.0.2.0/24, 23 failed a (57.5 %).
         for (int i = 0; i < 8; i++) {
           // Only i == 0 fails, so the share is 1 of 8, or 12.5 %: (200 + 8) / 16 = 13 in
           // integers. The group of 3 gives 33.3 % and rounds down to 33.
           auto a = f.addr("10.0.0." + std::to_string(i), "partial");
           f.egress(a, "https", "https://a/", i != 0);
         }
         for (int i = 0; i < 3; i++) {
           auto a = f.addr("10.0.1." + std::to_string(i), "partial");
           f.egress(a, "https", "https://b/", i != 0);
         }
         for (int i = 0; i < 40; i++) {
           auto a = f.addr("10.0.2." + std::to_string(i), "partial");
           f.egress(a, "https", "https://a/", i >= 23);
         }
         // A group with no partial address gets no matrix row. The failures of a add up to 1 + 23
         // = 24 across groups, which puts it before b with 1.
         f.addr("10.0.3.1", "pass");
       },
       {{"/targets/targets", json::array({"a", "b"})},
        {"/targets/failed/https", json::array({24, 1})},
        {"/matrix/https", json::parse(R"([{"cidr": "10.0.2.0/24", "partial": 40, "percent": [58, 0]},
                                          {"cidr": "10.0.0.0/24", "partial": 8, "percent": [13, 0]},
                                          {"cidr": "10.0.1.0/24", "partial": 3, "percent": [0, 33]}])")}}},
      {"a family without partial groups maps to null",
       [](RunFixture& f) {
         // The verdict is fail, not partial, so the matrix has no row for icmp and gives null,
         // while the count of failed addresses, which does not depend on partial, is 1.
         auto a = f.addr("10.0.0.1", "fail");
         f.egress(a, "icmp", "9.9.9.9", false);
       },
       {{"/matrix", json::parse(R"({"icmp": null})")}, {"/targets/failed", json::parse(R"({"icmp": [1]})")}}},
      {"groups without configured subnets, and labels with them",
       [](RunFixture& f) { f.addr("198.51.100.77", "pass"); },
       {{"/subnets", json::parse(R"([{"cidr": "198.51.100.0/24", "addresses": 1, "pass": 1, "egress_ok": 0,
                                      "ingress_ok": 0}])")}}},
      {"configured subnets: label, outside group, address order of rows",
       [](RunFixture& f) {
         f.subnets = {{"10.0.0.0/8", "core"}, {"10.1.0.0/16", ""}};
         f.addr("10.1.0.1", "pass");
         f.addr("10.2.0.1", "pass");
         f.addr("10.3.0.1", "fail");
         // This address, the unparsable text and the IPv6 address match no configured subnet and
         // share one group of 3, which comes first because it is the largest.
         f.addr("192.0.2.1", "fail");
         f.addr("garbage", "fail");
         f.addr("2001:db8::1", "pass");
       },
       {{"/subnets", json::parse(R"([
            {"cidr": "вне списка подсетей", "addresses": 3, "pass": 1, "egress_ok": 0, "ingress_ok": 0},
            {"cidr": "10.0.0.0/8", "label": "core", "addresses": 2, "pass": 1, "egress_ok": 0, "ingress_ok": 0},
            {"cidr": "10.1.0.0/16", "addresses": 1, "pass": 1, "egress_ok": 0, "ingress_ok": 0}])")}}},
      {"reasons in report order",
       [](RunFixture& f) {
         // Each address stands for one mix of causes. The expected order is fixed and not by
         // count, as the reason with 2 addresses comes last.
         auto e = f.addr("10.0.0.1", "partial");
         f.egress(e, "icmp", "9.9.9.9", false);
         // Has 2 of 5 expected checks and a failure on each side, so all three causes apply at
         // once.
         auto ei = f.addr("10.0.0.2", "partial", 5);
         f.egress(ei, "icmp", "9.9.9.9", false);
         f.ingress(ei, 1, "icmp", false);
         auto i = f.addr("10.0.0.3", "partial");
         f.ingress(i, 1, "icmp", false);
         // Expects 1 check and has none: incomplete without any failure.
         f.addr("10.0.0.4", "partial", 1);
         auto i2 = f.addr("10.0.0.5", "partial");
         f.ingress(i2, 1, "icmp", false);
       },
       {{"/reasons", json::parse(R"([{"name": "Только egress", "count": 1},
                                     {"name": "Ingress, egress и неполный набор", "count": 1},
                                     {"name": "Только неполный набор", "count": 1},
                                     {"name": "Только ingress", "count": 2}])")}}},
      {"targets tied on failures keep byte order under the lead family",
       [](RunFixture& f) {
         auto a = f.addr("10.0.0.1", "partial");
         f.egress(a, "icmp", "9.9.9.9", false);
         f.egress(a, "icmp", "8.8.8.8", false);
         f.egress(a, "https", "https://z.example/", false);
         f.egress(a, "https", "https://m.example:8443/x", false);
         // Passed, so it is listed with 0 failures. Under https the icmp and ssh targets also have
         // 0, and those four keep byte order after m.example and z.example.
         f.egress(a, "https", "https://b.example/", true);
         f.egress(a, "ssh", "git.example.org:22", false);
         auto b = f.addr("10.0.0.2", "partial");
         f.egress(b, "https", "https://m.example/", false);
       },
       {{"/targets/types", json::array({"https", "icmp", "ssh"})},
        {"/targets/targets", json::array({"m.example", "z.example", "8.8.8.8", "9.9.9.9", "b.example",
                                          "git.example.org:22"})},
        {"/targets/failed", json::parse(R"({"https": [2, 1, 0, 0, 0, 0], "icmp": [0, 0, 1, 1, 0, 0],
                                            "ssh": [0, 0, 0, 0, 0, 1]})")}}},
      {"without https the first family leads",
       [](RunFixture& f) {
         auto a = f.addr("10.0.0.1", "partial");
         f.egress(a, "icmp", "9.9.9.9", false);
         f.egress(a, "ssh", "a.example:22", false);
         auto b = f.addr("10.0.0.2", "partial");
         f.egress(b, "icmp", "9.9.9.9", false);
         f.egress(b, "icmp", "1.1.1.1", true);
         f.egress(b, "ssh", "a.example:22", true);
       },
       {{"/targets/targets", json::array({"9.9.9.9", "1.1.1.1", "a.example:22"})}}},
      {"sites by slot, unknown names last",
       [](RunFixture& f) {
         // Slots 3 and 1 have names; 9 and 10 have none and appear as site-9 and site-10. Rows go
         // by slot number, so site-9 precedes site-10, which byte order would turn round.
         f.sites = {{3, "zeta"}, {1, "alpha"}};
         auto a = f.addr("10.0.0.1", "pass");
         f.ingress(a, 10, "tcp-443", true);
         f.ingress(a, 9, "tcp-443", false);
         f.ingress(a, 3, "icmp", true);
         f.ingress(a, 1, "tcp-443", true);
         f.check(a, "inbound-site-x", "tcp-443", "10.0.0.1", true);
         // This number is too large for 64 bits, and the suffix above is no number. Both are
         // reported as site-0, so that row holds 2 checks.
         f.check(a, "inbound-site-99999999999999999999", "tcp-443", "10.0.0.1", true);
       },
       {{"/sites/types", json::array({"icmp", "tcp"})},
        {"/sites/rows", json::parse(R"([
            {"site": "site-0", "stats": [{"total": 0, "ok": 0}, {"total": 2, "ok": 2}]},
            {"site": "alpha", "stats": [{"total": 0, "ok": 0}, {"total": 1, "ok": 1}]},
            {"site": "zeta", "stats": [{"total": 1, "ok": 1}, {"total": 0, "ok": 0}]},
            {"site": "site-9", "stats": [{"total": 0, "ok": 0}, {"total": 1, "ok": 0}]},
            {"site": "site-10", "stats": [{"total": 0, "ok": 0}, {"total": 1, "ok": 1}]}])")}}},
      {"validators by number, the empty id last",
       [](RunFixture& f) {
         auto a = f.addr("10.0.0.1", "pass");
         f.egress(a, "https", "https://a/", true, "val-10");
         f.egress(a, "https", "https://b/", false, "");
         f.egress(a, "https", "https://c/", true, "val-9");
         f.egress(a, "https", "https://d/", false, "val-9");
         // Not an https check, so val-1 must be missing from the list. The numbered ids sort 9
         // before 10, with the empty id after them.
         f.egress(a, "icmp", "9.9.9.9", true, "val-1");
       },
       {{"/validators", json::parse(R"([{"validator": "val-9", "total": 2, "ok": 1},
                                        {"validator": "val-10", "total": 1, "ok": 1},
                                        {"validator": "", "total": 1, "ok": 0}])")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no address or setting carries over to the next.
    RunFixture f;
    c.setup(f);
    auto an = f.analyse();
    json got = testing::reportJSON(*an);
    for (const auto& [ptr, want] : c.want) {
      json::json_pointer p(ptr);
      // Guards the at() below, which would throw on a missing pointer. Being an ASSERT it ends the
      // whole test, later cases included, while a wrong value only marks a failure and the loop
      // goes on.
      ASSERT_TRUE(got.contains(p)) << ptr << " missing in " << got.dump();
      EXPECT_EQ(got.at(p), want) << ptr;
    }
  }
}

TEST(ComputeTest, AddressesPerMinute) {
  RunFixture f;
  f.run.FinalizedAt = T0() + 59900ms;
  for (int i = 0; i < 100; i++) f.addr("203.0.113." + std::to_string(i), "pass");
  auto an = f.analyse();
  // 100 addresses over 59/60 of a minute is 6000 / 59, about 101.7. The tolerance allows for
  // rounding in the floating-point division.
  EXPECT_NEAR(an->report().Summary.AddressesPerMinute, 6000.0 / 59.0, 1e-9);
}

TEST(ComputeTest, EachFailureEndsTheComputation) {
  RunFixture f;
  f.addr("10.0.0.1", "pass");
  Input in = f.input();
  // Fails without passing on a single check, as a broken read would. The caller must get an error
  // in place of a partly filled Analysis, with the text unchanged.
  in.Each = [](const CheckStep&) -> platform::Status { return platform::Fail(platform::Error("disk I/O error")); };
  auto an = Compute(in);
  ASSERT_FALSE(an.has_value());
  EXPECT_EQ(an.error().text(), "disk I/O error");
}

}  // namespace
}  // namespace analytics
