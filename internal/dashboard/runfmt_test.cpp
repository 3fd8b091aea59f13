/*
 * Pins the texts of the run helpers with tables of input and wanted output, compared exactly.
 * Tests that print a local time use LocalZone, which swaps the process's TZ variable for a fixed
 * zone and puts it back; the others need no zone. As TZ belongs to the whole process, the
 * LocalZone tests must not run beside threads that depend on the time zone.
 */
#include "internal/dashboard/runfmt.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/timetext.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;

// Runs a test in a fixed zone three hours east of UTC, so that text formatted
// in UTC by mistake shows; the previous zone comes back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied, since setenv may overwrite what getenv points to. An empty optional
    // means TZ was unset, which TearDown must tell from set but empty.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // A POSIX zone gives the offset to add to local time to reach UTC, so minus three lies east.
    setenv("TZ", "MSK-3", 1);
    // localtime_r need not read TZ again by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The text must parse, as the result is dereferenced unchecked.
  static WallTime at(const char* text) { return *platform::ParseTimeText(text); }

 private:
  std::optional<std::string> saved_;
};

TEST(GroupThousands, NoBreakSpaces) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The literals are split because a hex escape takes in every hex digit that follows: \xA0234
  // would be a single escape.
  const std::vector<Case> cases = {
      {0, "0"},
      {999, "999"},
      {1234, "1\xC2\xA0" "234"},
      {1234567, "1\xC2\xA0" "234\xC2\xA0" "567"},
      {123456, "123\xC2\xA0" "456"},
      {-1234, "-1\xC2\xA0" "234"},
      {-999, "-999"},
  };
  for (const Case& tc : cases) EXPECT_EQ(groupThousands(tc.n), tc.want) << tc.n;
}

TEST(FmtRunDuration, RoundsToMinutes) {
  struct Case {
    Duration d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {29s, "меньше минуты"},   {30s, "1 мин"},          {-1s, "меньше минуты"}, {0s, "меньше минуты"},
      {59min + 29s, "59 мин"},  {59min + 40s, "1 ч 0 мин"}, {2h + 5min, "2 ч 5 мин"},
  };
  for (const Case& tc : cases) EXPECT_EQ(fmtRunDuration(tc.d), tc.want) << tc.d.count();
}

TEST(KindLabel, OnlyAutoIsAuto) {
  EXPECT_EQ(kindLabel("auto"), "авто");
  EXPECT_EQ(kindLabel("manual"), "ручной");
  EXPECT_EQ(kindLabel(""), "ручной");
}

TEST_F(LocalZone, ShortTime) {
  // 21:10 UTC is 00:10 of the next day here, so the date must shift with the hour. In the second
  // case the 59 seconds are dropped, not rounded up.
  EXPECT_EQ(fmtShort(at("2026-11-05T21:10:00Z")), "06.11.2026 00:10");
  EXPECT_EQ(fmtShort(at("2026-01-02T03:04:59Z")), "02.01.2026 06:04");
}

TEST_F(LocalZone, RunLabels) {
  struct Case {
    std::string name;
    analyticsRun run;
    std::string want;
  };
  auto finalized = [](const char* start, std::optional<WallTime> end, int64_t addresses, int64_t pass,
                      std::string kind = "auto") {
    analyticsRun r;
    r.Kind = std::move(kind);
    r.State = "finalized";
    r.StartedAt = *platform::ParseTimeText(start);
    r.FinalizedAt = end;
    r.Addresses = addresses;
    r.Pass = pass;
    return r;
  };
  // Any state but finalized takes the open branch, which counts by Total and Pending: 1200 - 80 =
  // 1120 done.
  analyticsRun open;
  open.Kind = "manual";
  open.State = "collecting";
  open.StartedAt = at("2026-11-05T11:03:00Z");
  open.Total = 1200;
  open.Pending = 80;
  // The shares test the rounding: 1 of 8 is 12.5% and shows 13, 2 of 3 is 66.7% and shows 67.
  const std::vector<Case> cases = {
      {"same local day shows the end time alone",
       finalized("2026-11-05T11:03:00Z", at("2026-11-05T12:40:00Z"), 16, 8),
       "05.11 14:03 → 15:40 · авто · 16 адр. · 50% pass"},
      {"after local midnight shows day and month",
       finalized("2026-11-05T11:03:00Z", at("2026-11-05T21:10:00Z"), 8, 1, "manual"),
       "05.11 14:03 → 06.11 00:10 · ручной · 8 адр. · 13% pass"},
      {"same day and month of another year", finalized("2025-11-05T11:03:00Z", at("2026-11-05T12:00:00Z"), 3, 2),
       "05.11 14:03 → 15:00 · авто · 3 адр. · 67% pass"},
      {"no end, no addresses", finalized("2026-11-05T11:03:00Z", std::nullopt, 0, 0),
       "05.11 14:03 → — · авто · 0 адр. · 0% pass"},
      {"grouped address count", finalized("2026-11-05T11:03:00Z", std::nullopt, 12345, 12345),
       "05.11 14:03 → — · авто · 12\xC2\xA0" "345 адр. · 100% pass"},
      {"open run", open, "05.11 14:03 → идёт · ручной · 1\xC2\xA0" "120 из 1\xC2\xA0" "200 · недоступен"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(runLabel(tc.run), tc.want);
  }
}

TEST(ParseRunParam, OnlyPositiveDecimals) {
  struct Case {
    std::string target;
    std::optional<int64_t> want;
  };
  // A plus in a query stands for a space, so +5 and %205 are both refused for what precedes the
  // digit. The long row of nines does not fit int64_t.
  const std::vector<Case> cases = {
      {"/analytics?run=7", 7},        {"/analytics?run=7&run=8", 7}, {"/analytics?run=-3", std::nullopt},
      {"/analytics?run=0", std::nullopt}, {"/analytics?run=x", std::nullopt}, {"/analytics", std::nullopt},
      {"/analytics?run=+5", std::nullopt}, {"/analytics?run=%205", std::nullopt}, {"/analytics?run=5x", std::nullopt},
      {"/analytics?run=99999999999999999999", std::nullopt},
  };
  for (const Case& tc : cases) {
    platform::Request r("GET", tc.target);
    EXPECT_EQ(parseRunParam(r), tc.want) << tc.target;
  }
}

TEST(FilterLinks, SortedAndEscaped) {
  registryQuery f;
  f.Subnet = "10.0.0.0/24";
  f.Direction = "egress";
  f.Run = 3;
  f.Limit = 50;
  // The filter's run 3 gives way to 7, and Limit leaves no trace in the link.
  EXPECT_EQ(analyticsURL(7, f), "/analytics?direction=egress&run=7&subnet=10.0.0.0%2F24");
  registryQuery g;
  g.Q = "a b";
  g.LastResult = "fail";
  g.Protocol = "tcp";
  EXPECT_EQ(analyticsURL(2, g), "/analytics?last_result=fail&protocol=tcp&q=a+b&run=2");
  EXPECT_EQ(compareURL(9, g), "/analytics/compare?last_result=fail&protocol=tcp&q=a+b&target=9");
}

}  // namespace
}  // namespace dashboard
