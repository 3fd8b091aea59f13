#include "internal/apiclient/reports.h"

#include "internal/apiclient/lines_testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace apiclient {
namespace {

using testing::HasSubstr;

using testutil::Lines;

// The body of a post of the reports alone, as pellick sends it.
std::string body(const DroppedReports& d) { return wire::Encode(wire::EgressResults{{}, d.Held()}).dump(); }

// Reports of one item and attempt add up; the attempt is left out when not
// known. A full list gives up its oldest report and says how many it gave
// up in the body, until tolvane takes the body.
TEST(DroppedReportsTest, MergesPerAttemptAndTellsWhatItGaveUp) {
  Lines lines;
  DroppedReports d(lines.Logger());
  EXPECT_TRUE(d.empty());
  d.Add(7, 2, 3, 1, false);
  d.Add(7, 2, 2, 0, true);
  d.Add(7, 1, 1, 0, false);
  d.Add(8, 0, 4, 0, false);
  EXPECT_EQ(body(d),
            R"({"results":[],"dropped":[{"ip_id":7,"attempt":2,"results":5,"events":1,"complete":true},)"
            R"({"ip_id":7,"attempt":1,"results":1,"events":0,"complete":false},)"
            R"({"ip_id":8,"results":4,"events":0,"complete":false}]})");

  for (int64_t id = 100; d.Held().Dropped->size() < DroppedReports::kMax; id++) d.Add(id, 1, 1, 0, false);
  EXPECT_TRUE(lines.Get().empty());
  d.Add(999, 1, 1, 0, false);
  d.Add(1000, 1, 1, 0, false);
  const wire::HeldReports held = d.Held();
  ASSERT_EQ(held.Dropped->size(), DroppedReports::kMax);
  EXPECT_EQ(held.Dropped->front().IPID, 8) << "the oldest two went: 7/2 and 7/1";
  EXPECT_EQ(held.Dropped->back().IPID, 1000);
  EXPECT_EQ(held.ReportsLost, 2);
  EXPECT_THAT(body(d), testing::EndsWith(R"(,"events":0,"complete":false}],"reports_lost":2})"));
  ASSERT_EQ(lines.Get().size(), 2u);
  EXPECT_THAT(lines.Get()[0], HasSubstr("level=WARN msg=\"report of dropped data given up"));

  d.Clear();
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(body(d), R"({"results":[],"dropped":[]})");
}

TEST(LogRefusedResultsTest, SaysWhatWasRefusedAndWhy) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> lines;  // parts of each line logged
  };
  const std::vector<Case> cases = {
      {"all taken", R"({"ok":true})", {}},
      {"groups", R"({"ok":true,"ignored":3,"refused":[{"ip_id":4,"attempt":1,"results":2,"reason":"attempt 1 is over"},)"
                 R"({"ip_id":5,"attempt":2,"results":1,"reason":"the address is done, not checking"}]})",
       {"msg=\"tolvane refused results\" ip_id=4 attempt=1 results=2 reason=\"attempt 1 is over\"",
        "ip_id=5 attempt=2 results=1 reason=\"the address is done, not checking\""}},
      {"a count only, as older services answer", R"({"ok":true,"ignored":2})",
       {"msg=\"tolvane refused results\" results=2"}},
      {"odd shapes never fail: groups that do not decode give the count",
       R"({"ok":true,"ignored":1,"refused":[7,{"reason":5}]})",
       {"msg=\"tolvane refused results\" results=1"}},
      {"not an object", R"([1])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto decode = LogRefusedResults(lines.Logger());
    EXPECT_TRUE(decode(nlohmann::json::parse(c.reply)));
    lines.Expect(c.lines);
    for (const std::string& l : lines.Get()) EXPECT_THAT(l, HasSubstr("level=WARN"));
  }
}

}  // namespace
}  // namespace apiclient
