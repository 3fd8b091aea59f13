/*
 * Checks the comparison page at two levels: choosing and formatting runs as plain function calls,
 * and page loading and list routes through a client talking to a fake tolvane. Both levels draw on
 * the same JSON run list, decoded by runs() for the first and scripted as the fake's answer for
 * the second. Runs 9, 7 and 4 count as finished there, and the expected pairs follow from their
 * order. The fixture tests script the fake's answers before the call, then inspect the result and
 * the requests the fake recorded.
 */
#include "internal/dashboard/compare.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/tz_testutil.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using testutil::FakeTolvane;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Finished runs 9, 7 and 4, the open run 6 and the empty finalized run 5,
// newest first as tolvane lists them.
const char kRuns[] = R"([
  {"id":9,"kind":"auto","state":"finalized","started_at":"2026-11-05T11:03:00Z","finalized_at":"2026-11-05T12:40:00Z","addresses":10,"pass":5,"total":10},
  {"id":7,"kind":"manual","state":"finalized","started_at":"2026-11-04T11:00:00Z","finalized_at":"2026-11-04T11:00:20Z","addresses":8,"pass":8,"total":8},
  {"id":6,"kind":"manual","state":"running","started_at":"2026-11-03T11:00:00Z","addresses":4,"total":4,"pending":2},
  {"id":5,"kind":"manual","state":"finalized","started_at":"2026-11-02T11:00:00Z","finalized_at":"2026-11-02T11:10:00Z","addresses":0},
  {"id":4,"kind":"manual","state":"finalized","started_at":"2026-11-01T11:00:00Z","addresses":3,"pass":1,"total":3}
])";

// Decodes a new vector on each call, so a test can erase runs from its own copy. Run 4 has no
// finalized_at on purpose: it is finished by state and addresses, yet has no end time.
std::vector<analyticsRun> runs() {
  std::vector<analyticsRun> out;
  auto j = platform::ParseJSON(kRuns);
  EXPECT_TRUE(wire::Decode(*j, out).has_value());
  return out;
}

// Returns 0 when nothing is selected, which cannot be confused with a run because no id in kRuns
// is 0.
int64_t selected(const std::vector<runOption>& opts) {
  for (const auto& o : opts) {
    if (o.Selected) return o.ID;
  }
  return 0;
}

TEST(ComparePair, Rules) {
  struct Case {
    std::string base, target;
    int64_t a, b;  // the pair, or what the selects show after a warning
    std::string warning;
  };
  // The first six rows yield a pair, apart from target 4, which has no older run to go with it. In
  // the row "-1" and "7" both selects show 7: the target was found, and the base falls back to the
  // second newest run, which is also 7. Runs 5 and 6 exist but do not count as finished, so they
  // get the same warning as the unknown 12.
  const std::vector<Case> cases = {
      {"", "", 7, 9, ""},
      {"", "7", 4, 7, ""},
      {"", "4", 7, 4, "Для этого запуска нет второго запуска для сравнения."},
      {"4", "", 4, 9, ""},
      {"9", "", 9, 7, ""},
      {"9", "4", 9, 4, ""},
      {"7", "7", 7, 7, "Выберите два разных запуска."},
      {"0", "", 7, 9, "Неверный номер запуска."},
      {"x", "9", 7, 9, "Неверный номер запуска."},
      {"-1", "7", 7, 7, "Неверный номер запуска."},
      {"5", "6", 7, 9, "Запуск 6 не найден или ещё не завершён."},
      {"5", "9", 7, 9, "Запуск 5 не найден или ещё не завершён."},
      {"", "6", 7, 9, "Запуск 6 не найден или ещё не завершён."},
      {"12", "", 7, 9, "Запуск 12 не найден или ещё не завершён."},
  };
  const auto all = runs();
  for (const auto& tc : cases) {
    SCOPED_TRACE("base=" + tc.base + " target=" + tc.target);
    comparePair p = pickComparePair(all, tc.base, tc.target);
    EXPECT_EQ(p.Warning, tc.warning);
    EXPECT_EQ(selected(p.RunsA), tc.a);
    EXPECT_EQ(selected(p.RunsB), tc.b);
    if (tc.warning.empty()) {
      // An assertion rather than an expectation, because the next lines dereference both
      // optionals.
      ASSERT_TRUE(p.A && p.B);
      EXPECT_EQ(p.A->ID, tc.a);
      EXPECT_EQ(p.B->ID, tc.b);
    } else {
      EXPECT_FALSE(p.A || p.B);
    }
    // Runs for the warning cases too: whatever the query, the selects offer the finished runs
    // newest first, without 6 and 5.
    std::vector<int64_t> offered;
    for (const auto& o : p.RunsA) offered.push_back(o.ID);
    EXPECT_THAT(offered, ElementsAre(9, 7, 4));
  }
}

// Checks both sides of the limit of two finished runs. Below it even the one finished run is not
// offered, as the function returns before it fills the selects.
TEST(ComparePair, FewerThanTwoFinishedRunsGiveNoSelects) {
  auto all = runs();
  all.erase(all.begin());  // only 7 and 4 left finished
  EXPECT_TRUE(pickComparePair(all, "", "").Warning.empty());
  all.erase(all.begin());  // only 4
  comparePair p = pickComparePair(all, "", "");
  EXPECT_EQ(p.Warning, "Для сравнения нужно минимум два завершённых запуска с адресами.");
  EXPECT_THAT(p.RunsA, IsEmpty());
  EXPECT_THAT(p.RunsB, IsEmpty());
}

TEST(ComparePair, RunIDParam) {
  struct Case {
    std::string text;
    bool set, valid;
    int64_t id;
  };
  // "0" is a number but fails the above-zero rule, while "x" does not parse at all; both must give
  // the same result, with the id left at 0.
  const std::vector<Case> cases = {
      {"", false, false, 0}, {"0", true, false, 0}, {"-1", true, false, 0}, {"x", true, false, 0}, {"42", true, true, 42},
  };
  for (const auto& tc : cases) {
    auto got = runIDParam(tc.text);
    EXPECT_EQ(got.Set, tc.set) << tc.text;
    EXPECT_EQ(got.Valid, tc.valid) << tc.text;
    EXPECT_EQ(got.ID, tc.id) << tc.text;
  }
}

TEST(ComparePair, RunMeta) {
  // In POSIX zone strings the sign is reversed, so "MSK-3" is three hours ahead of UTC and 11:03Z
  // reads 14:03. Without a fixed zone the expected times would depend on the machine.
  platform::ScopedTz tz("MSK-3");
  const auto all = runs();
  compareRunMeta nine = newCompareRunMeta(all[0]);
  EXPECT_EQ(nine.Kind, "авто");
  EXPECT_EQ(nine.Start, "05.11.2026 14:03");
  EXPECT_EQ(nine.End, "05.11.2026 15:40");
  // From 11:03 to 12:40 is 97 minutes, that is 1 hour 37.
  EXPECT_EQ(nine.Duration, "1 ч 37 мин");
  // Index 4 is run 4, the finalized run without an end time, so both End and Duration must be
  // dashes.
  compareRunMeta four = newCompareRunMeta(all[4]);
  EXPECT_EQ(four.Kind, "ручной");
  EXPECT_EQ(four.End, "—");
  EXPECT_EQ(four.Duration, "—");
}

// Gives each test its own fake server and HTTP client; client() builds a Client on the two
// whenever one is needed.
class ComparePageTest : public ::testing::Test {
 protected:
  Client client() const { return Client(fake_.URL(), 10s, "", http_); }
  FakeTolvane fake_;
  std::shared_ptr<const platform::HTTPClient> http_ = std::make_shared<platform::HTTPClient>();
};

TEST_F(ComparePageTest, EmbedsTheComparisonWithMeta) {
  fake_.Script("GET", "/api/v1/admin/analytics/runs", {200, kRuns});
  // The raw string keeps the backslashes, so the report contains the escapes themselves. Parsing
  // and writing it again could turn them into plain characters, which the byte search below would
  // catch.
  const std::string report = R"({"groups":{"new":1},"note":"\u003c/script\u003e"})";
  fake_.Script("GET", "/api/v1/admin/analytics/compare", {200, report});
  auto d = loadComparePage(client(), platform::Request("GET", "/analytics/compare?target=7"));
  ASSERT_FALSE(d.Err) << d.Err->text();
  ASSERT_TRUE(d.HasReport);
  // Only the target was given, so base 4 shows that the next older finished run was filled in
  // before the call.
  EXPECT_EQ(fake_.Last().query, "base=4&target=7");
  auto doc = platform::ParseJSON(d.DataJSON);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["meta"]["base"]["id"], 4);
  EXPECT_EQ((*doc)["meta"]["target"]["id"], 7);
  EXPECT_EQ((*doc)["meta"]["list_url"], "/analytics/compare/lists/");
  EXPECT_EQ((*doc)["meta"]["csv_url"], "/analytics/compare/csv/");
  // tolvane's bytes pass unchanged.
  EXPECT_NE(d.DataJSON.find(",\"report\":" + report + "}"), std::string::npos);
  // Searching backwards from position 0 matches only a prefix. This pins the key order, which a
  // JSON object with sorted keys would also have to meet by chance.
  EXPECT_EQ(d.DataJSON.rfind("{\"meta\":{\"base\":{\"id\":4,\"kind\":", 0), 0u);
}

TEST_F(ComparePageTest, NoComparisonCallOnAWarning) {
  fake_.Script("GET", "/api/v1/admin/analytics/runs", {200, kRuns});
  auto d = loadComparePage(client(), platform::Request("GET", "/analytics/compare?base=7&target=7"));
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->text(), "Выберите два разных запуска.");
  // The console's own refusal: a warning, but no answer of tolvane's.
  EXPECT_TRUE(platform::Is(*d.Err, ErrInput));
  EXPECT_FALSE(platform::Is(*d.Err, ErrAdminAPI));
  EXPECT_EQ(platform::HTTPStatusOf(*d.Err), 400);
  EXPECT_FALSE(d.HasReport);
  // The selects stay filled after the refusal, so another pair can be chosen.
  EXPECT_EQ(d.RunsA.size(), 3u);
  // The run list is the only request, which proves the refusal came before any comparison call.
  EXPECT_THAT(fake_.Targets(), ElementsAre("GET /api/v1/admin/analytics/runs"));
}

TEST_F(ComparePageTest, FailuresGoToTheBanner) {
  struct Case {
    std::string name;
    testutil::Scripted runs, compare;
    std::string err;
    size_t options;
  };
  // The last value is the number of options left: none when the run list itself fails, three when
  // the failure comes after the selects were filled.
  const std::vector<Case> cases = {
      {"run list fails", {500, R"({"error":"db"})"}, {200, "{}"}, "tolvane: 500 db", 0},
      {"comparison fails", {200, kRuns}, {409, R"({"error":"run 9 is open"})"}, "tolvane: 409 run 9 is open", 3},
      {"comparison is not JSON", {200, kRuns}, {200, "{\"a\":"}, "encode report: ", 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Script("GET", "/api/v1/admin/analytics/runs", tc.runs);
    fake_.Script("GET", "/api/v1/admin/analytics/compare", tc.compare);
    // With no query the default pair 7 and 9 is valid, so each error comes from the scripted
    // answers.
    auto d = loadComparePage(client(), platform::Request("GET", "/analytics/compare"));
    ASSERT_TRUE(d.Err);
    // Only the start of the message is compared, which leaves the detail after "encode report: "
    // open.
    EXPECT_EQ(d.Err->text().rfind(tc.err, 0), 0u) << d.Err->text();
    EXPECT_FALSE(d.HasReport);
    EXPECT_EQ(d.RunsA.size(), tc.options);
  }
}

TEST_F(ComparePageTest, ListRoutes) {
  fake_.Script("GET", "/api/v1/admin/analytics/compare/lists/common", {200, R"({"columns":[],"rows":[]})"});
  fake_.Script("GET", "/api/v1/admin/analytics/compare/lists/bogus", {404, R"({"error":"unknown group \"bogus\""})"});
  struct Case {
    std::string name;
    std::string target;
    std::string group;
    bool csv;
    int status;
    std::string sent;  // the query tolvane got; empty: no call
  };
  // The expected queries have their keys in alphabetical order and omit filters that were not
  // given. The CSV route adds format=csv, and the 404 for an unknown group must come through with
  // its status unchanged.
  const std::vector<Case> cases = {
      {"transition cell", "/analytics/compare/lists/common?base=7&target=9&from=pass&to=partial", "common", false,
       200, "base=7&from=pass&target=9&to=partial"},
      {"indicator only", "/analytics/compare/csv/common?base=7&target=9&indicator=verdict_pass", "common", true, 200,
       "base=7&format=csv&indicator=verdict_pass&target=9"},
      {"unknown group kept as 404", "/analytics/compare/lists/bogus?base=7&target=9", "bogus", false, 404,
       "base=7&target=9"},
      {"base missing", "/analytics/compare/lists/common?target=9", "common", false, 400, ""},
      {"target not a number", "/analytics/compare/csv/common?base=7&target=x", "common", true, 400, ""},
      {"base zero", "/analytics/compare/lists/common?base=0&target=9", "common", false, 400, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake keeps its requests from earlier cases, so a rejected request is recognised by an
    // unchanged count, not by an empty list.
    const size_t before = fake_.Requests().size();
    platform::Request r("GET", tc.target);
    // The handler functions are called directly, with no router to take the group from the path,
    // so it is set by hand.
    r.SetPathValue("group", tc.group);
    platform::ResponseWriter w;
    if (tc.csv) {
      serveCompareCSV(client(), w, r);
    } else {
      serveCompareList(client(), w, r);
    }
    EXPECT_EQ(w.Status(), tc.status);
    if (tc.status == 400) {
      EXPECT_EQ(w.Body(), "base and target are required\n");
    }
    if (tc.sent.empty()) {
      EXPECT_EQ(fake_.Requests().size(), before);
    } else {
      EXPECT_EQ(fake_.Last().query, tc.sent);
    }
  }
}

}  // namespace
}  // namespace dashboard
