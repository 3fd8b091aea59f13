/*
 * Checks the comparison of two small runs by its counts, change texts, lists and error messages.
 * Most tests build the same pair of runs afresh, turn them into analyses and compare them, so one
 * set of addresses explains the expected values throughout. Counts are checked through the JSON
 * output, lists both directly and through JSON. The last test needs no runs and passes masks
 * straight in.
 */
#include "internal/analytics/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/analytics/analytics_testutil.h"
#include "internal/platform/json.h"

namespace analytics {
namespace {

using testing::RunFixture;
using Rows = std::vector<std::vector<std::string>>;
using json = nlohmann::json;

// Base run 3 and target run 5 over eight addresses that together take every
// group, indicator counter and transition.
struct TwoRuns {
  RunFixture a, b;
  TwoRuns() {
    a.run.ID = 3;
    b.run.ID = 5;
    // The name alpha has index 1 in the base run and 2 in the target run, so a comparison by site
    // index instead of name would give wrong changes. Base site 2 gets no name here, and the
    // expected texts show it as site-2.
    a.sites = {{1, "alpha"}, {3, "gamma"}};
    b.sites = {{1, "zulu"}, {2, "alpha"}};

    // .1: pass, then partial with every https check failed.
    auto x = a.addr("10.0.0.1", "pass");
    a.egress(x, "https", "https://a.example/", true);
    x = b.addr("10.0.0.1", "partial");
    b.egress(x, "https", "https://a.example/", false);
    // .2: pass without checks, then fail with 2 of 3 icmp checks passed.
    a.addr("10.0.0.2", "pass");
    x = b.addr("10.0.0.2", "fail");
    // A failed icmp check touches none of the https indicators, so this address moves by its
    // verdict alone.
    b.egress(x, "icmp", "9.9.9.9", true);
    b.egress(x, "icmp", "8.8.8.8", true);
    b.egress(x, "icmp", "1.1.1.1", false);
    // .3: every ssh check failed in both, at other sites: unchanged.
    x = a.addr("10.0.0.3", "fail");
    // The base run fails at gamma and alpha, the target run at alpha only. The masks are still
    // equal, which puts the address in "same" although its sites differ.
    a.ingress(x, 3, "ssh", false);
    a.ingress(x, 1, "ssh", false);
    x = b.addr("10.0.0.3", "fail");
    b.ingress(x, 2, "ssh", false);
    // .4: cancelled, then pass: new.
    a.addr("10.0.0.4", "cancelled");
    b.addr("10.0.0.4", "pass");
    // .5: only in the base run: left.
    a.addr("10.0.0.5", "partial");
    // .6: only in the target run: new.
    b.addr("10.0.0.6", "fail");
    // .7: partial in both; https failures move, ssh failures appear, the validator changes.
    x = a.addr("10.0.0.7", "partial");
    // Two of three https checks fail in both runs, so the https indicators do not move. It is the
    // new ssh failure that makes the masks differ and so lets the target and validator changes
    // into the text.
    a.egress(x, "https", "https://a/", false, "val-1");
    a.egress(x, "https", "https://b/", false, "val-1");
    a.egress(x, "https", "https://c/", true, "val-1");
    x = b.addr("10.0.0.7", "partial");
    b.egress(x, "https", "https://b/", false, "val-2");
    b.egress(x, "https", "https://d/", false, "val-2");
    b.egress(x, "https", "https://e/", true, "val-2");
    b.ingress(x, 2, "ssh", false);
    b.ingress(x, 1, "ssh", false);
    // One pass out of three keeps "all failed" from holding while "any failed" does. Site 1 also
    // has a failure, so it stays among the failed sites.
    b.ingress(x, 1, "ssh", true);
    // .8: every ssh check failed, then pass.
    x = a.addr("10.0.0.8", "fail");
    // The target run has no ssh checks for this address, and no checks count as neither "any
    // failed" nor "all failed", so both ssh indicators are exited.
    a.ingress(x, 3, "ssh", false);
    a.ingress(x, 2, "ssh", false);
    b.addr("10.0.0.8", "pass");
  }
  // Tests call this on a temporary fixture, so the result outlives it and depends on the analyses
  // it shares.
  Comparison compare() const { return Compare(a.analyse(), b.analyse()); }
};

TEST(CompareTest, Counts) {
  Comparison c = TwoRuns().compare();
  // Plain json sorts its keys, so the comparisons below ignore key order; that order is checked on
  // the text at the end.
  json got = *platform::ParseJSON(platform::DumpJSON(nlohmann::ordered_json(c)));
  // New are .4 and .6, left is .5, and of the five common addresses only .3 keeps its mask.
  EXPECT_EQ(got["groups"], json::parse(R"({"new": 2, "left": 1, "common": 5, "changed": 4, "same": 1})"));
  // Rows are base verdicts, columns target verdicts. The pass row holds .1 (to partial) and .2 (to
  // fail), the partial row .7, and the fail row .8 (to pass) and .3.
  EXPECT_EQ(got["transitions"], json::parse(R"({"verdicts": ["pass", "partial", "fail"],
      "matrix": [[0, 1, 1], [0, 1, 0], [1, 0, 1]], "new": [1, 0, 1], "left": [0, 1, 0]})"));
  EXPECT_EQ(got["cancelled"], json::parse(R"({"base": 1, "target": 0})"));
  EXPECT_EQ(got["runs"]["base"]["id"], 3);
  // The base run has seven addresses, but .4 was cancelled there and is counted under "cancelled"
  // instead.
  EXPECT_EQ(got["runs"]["base"]["addresses"], 6);
  EXPECT_EQ(got["runs"]["target"]["id"], 5);
  EXPECT_EQ(got["runs"]["target"]["addresses"], 7);
  EXPECT_EQ(got["runs"]["target"]["rechecked"], 0);
  // For verdict_pass, .1 and .2 exit, .8 enters and .4 is new, so the delta is 1 + 1 - 2 = 0
  // although no address passes in both runs.
  EXPECT_EQ(got["indicators"], json::parse(R"([
      {"key": "verdict_pass", "name": "pass", "base": 2, "target": 2, "delta": 0, "new": 1, "left": 0, "entered": 1, "exited": 2},
      {"key": "verdict_partial", "name": "partial", "base": 2, "target": 2, "delta": 0, "new": 0, "left": 1, "entered": 1, "exited": 0},
      {"key": "verdict_fail", "name": "fail", "base": 2, "target": 3, "delta": 1, "new": 1, "left": 0, "entered": 1, "exited": 1},
      {"key": "egress_https_any", "name": "Egress https: есть провалы", "base": 1, "target": 2, "delta": 1, "new": 0, "left": 0, "entered": 1, "exited": 0},
      {"key": "egress_https_all", "name": "Egress https: все провалены", "base": 0, "target": 1, "delta": 1, "new": 0, "left": 0, "entered": 1, "exited": 0},
      {"key": "ingress_ssh_any", "name": "Ingress ssh: есть провалы", "base": 2, "target": 2, "delta": 0, "new": 0, "left": 0, "entered": 1, "exited": 1},
      {"key": "ingress_ssh_all", "name": "Ingress ssh: все провалены", "base": 2, "target": 1, "delta": -1, "new": 0, "left": 0, "entered": 0, "exited": 1}])"));
  // Key order of the body.
  std::string text = platform::DumpJSON(nlohmann::ordered_json(c));
  EXPECT_LT(text.find("\"runs\""), text.find("\"groups\""));
  EXPECT_LT(text.find("\"groups\""), text.find("\"indicators\""));
  EXPECT_LT(text.find("\"indicators\""), text.find("\"transitions\""));
  EXPECT_LT(text.find("\"transitions\""), text.find("\"cancelled\""));
}

TEST(CompareTest, ChangeTexts) {
  Comparison c = TwoRuns().compare();
  // The order inside a text matters too: zulu comes before alpha because its site index in the
  // target run is lower, and site-2 before gamma, both against the alphabet.
  const std::map<std::string, std::string> want = {
      {"10.0.0.1",
       "вердикт pass → partial; вошёл в: Egress https: есть провалы, Egress https: все провалены; "
       "https: провалены цели +a.example"},
      {"10.0.0.2", "вердикт pass → fail"},
      {"10.0.0.3", "без изменений"},
      {"10.0.0.7", "вошёл в: Ingress ssh: есть провалы; https: провалены цели +d −a; ssh: площадки +zulu +alpha; "
                   "валидатор v1 → v2"},
      {"10.0.0.8",
       "вердикт fail → pass; вышел из: Ingress ssh: есть провалы, Ingress ssh: все провалены; "
       "ssh: площадки −site-2 −gamma"},
  };
  std::map<std::string, std::string> got;
  for (const auto& r : c.rows()) {
    // One-sided rows have no change to tell and are left out. Comparing whole maps catches an
    // extra address as well as a missing one.
    if (r.common()) got[r.ip] = c.changeText(r);
  }
  EXPECT_EQ(got, want);
}

TEST(CompareTest, Lists) {
  Comparison c = TwoRuns().compare();
  // Lists of common addresses show both runs in a cell, lists of new or left addresses a single
  // run; the first three columns are shared.
  const std::vector<std::string> both = {"Адрес", "Подсеть", "Метка подсети", "Вердикт (A → B)", "Egress (A → B)",
                                         "Ingress (A → B)", "Что изменилось"};
  const std::vector<std::string> one = {"Адрес", "Подсеть", "Метка подсети", "Вердикт", "Egress", "Ingress",
                                        "Индикаторы"};
  const std::string g = "10.0.0.0/24";
  // Check cells read "passed of total", so this address went from 1 of 1 to 0 of 1; a dash means
  // there were no checks in that run.
  const std::vector<std::string> rowOf1 = {
      "10.0.0.1", g, "", "pass → partial", "1 из 1 → 0 из 1", "— → —",
      "вердикт pass → partial; вошёл в: Egress https: есть провалы, Egress https: все провалены; https: провалены "
      "цели +a.example"};
  const std::vector<std::string> rowOf2 = {"10.0.0.2", g, "", "pass → fail", "— → 2 из 3", "— → —", "вердикт pass → fail"};
  const std::vector<std::string> rowOf7 = {
      "10.0.0.7", g, "", "partial → partial", "1 из 3 → 1 из 3", "— → 1 из 3",
      "вошёл в: Ingress ssh: есть провалы; https: провалены цели +d −a; ssh: площадки +zulu +alpha; валидатор v1 → v2"};
  // A filter is given as indicator, from, to. The "common" case with ingress_ssh_all expects .3,
  // where the indicator holds in both runs, and .8, where it holds only in the base run, so one
  // side is enough.
  const struct {
    std::string group;
    CompareFilter filter;
    std::vector<std::string> columns;
    Rows rows;
  } cases[] = {
      {"changed", {"", "pass", "fail"}, both, {rowOf2}},
      {"common",
       {"ingress_ssh_all", "", ""},
       both,
       {{"10.0.0.3", g, "", "fail → fail", "— → —", "0 из 2 → 0 из 1", "без изменений"},
        {"10.0.0.8", g, "", "fail → pass", "— → —", "0 из 2 → —",
         "вердикт fail → pass; вышел из: Ingress ssh: есть провалы, Ingress ssh: все провалены; ssh: площадки −site-2 "
         "−gamma"}}},
      {"new", {}, one, {{"10.0.0.4", g, "", "pass", "—", "—", "pass"}, {"10.0.0.6", g, "", "fail", "—", "—", "fail"}}},
      {"new", {"verdict_fail", "", ""}, one, {{"10.0.0.6", g, "", "fail", "—", "—", "fail"}}},
      {"left", {}, one, {{"10.0.0.5", g, "", "partial", "—", "—", "partial"}}},
      {"same", {}, both, {{"10.0.0.3", g, "", "fail → fail", "— → —", "0 из 2 → 0 из 1", "без изменений"}}},
      {"entered",
       {"egress_https_all", "", ""},
       both,
       {rowOf1}},
      {"exited", {"verdict_pass", "", ""}, both, {rowOf1, rowOf2}},
      {"changed", {"egress_https_any", "pass", "partial"}, both, {rowOf1}},
      {"changed", {"egress_https_any", "partial", "partial"}, both, {rowOf7}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.group + " " + tc.filter.Indicator + " " + tc.filter.From + "-" + tc.filter.To);
    auto l = c.List(tc.group, tc.filter);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(l.has_value()) << l.error().text();
    EXPECT_EQ(l->Columns, tc.columns);
    EXPECT_EQ(l->Rows, tc.rows);
    json j = *platform::ParseJSON(platform::DumpJSON(nlohmann::ordered_json(*l)));
    EXPECT_EQ(j.contains("indicator"), !tc.filter.Indicator.empty());
    EXPECT_TRUE(j["rows"].is_array());
  }
}

// Many of the cases break several rules at once, and the expected message shows which check must
// come first.
TEST(CompareTest, ListCheckOrder) {
  Comparison c = TwoRuns().compare();
  // The first case has an unknown group, an unknown indicator and a lone "from", and must name the
  // group. Likewise "new" with pass and x must report the verdict before the rule that bars pairs
  // for one-sided groups. The verdict cancelled is refused because it is not among the three that
  // are counted.
  const struct {
    std::string group;
    CompareFilter filter;
    std::string message;
  } cases[] = {
      {"x", {"bogus", "pass", ""}, "unknown list \"x\""},
      {"entered", {"bogus", "", ""}, "unknown list \"indicator bogus\""},
      {"exited", {"", "pass", ""}, "unknown list \"exited without indicator\""},
      {"common", {"", "pass", ""}, "unknown list \"from without to\""},
      {"common", {"", "", "pass"}, "unknown list \"from without to\""},
      {"new", {"", "", "bogus"}, "unknown list \"from without to\""},
      {"common", {"", "cancelled", "pass"}, "unknown list \"verdict cancelled → pass\""},
      {"new", {"", "pass", "x"}, "unknown list \"verdict pass → x\""},
      {"new", {"", "pass", "fail"}, "unknown list \"from and to for new\""},
      {"left", {"verdict_pass", "pass", "fail"}, "unknown list \"from and to for left\""},
  };
  for (const auto& tc : cases) {
    auto l = c.List(tc.group, tc.filter);
    ASSERT_FALSE(l.has_value()) << tc.message;
    EXPECT_EQ(l.error().text(), tc.message);
    // The text and the error kind are checked apart, since callers may match on the kind without
    // reading the message.
    EXPECT_TRUE(platform::Is(l.error(), ErrUnknownList));
  }
}

TEST(CompareTest, IndicatorsCell) {
  EXPECT_EQ(indicatorsCell(0), "—");
  // Bits 1, 3 and 6 are set, counted from the right, and give the names at those places in the
  // table. The bits are read one by one, so the mask need not be one that a real address could
  // have.
  EXPECT_EQ(indicatorsCell(0b1001010), "partial, Egress https: есть провалы, Ingress ssh: все провалены");
}

}  // namespace
}  // namespace analytics
