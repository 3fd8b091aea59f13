/*
 * Checks the console's small display helpers against tables of inputs and expected texts: the pill
 * class and label of an address or validator, the Russian plural for "адрес", and local time
 * formatting. The cases share no state, and badge cases are handed the moment that counts as now,
 * so they do not depend on the clock.
 */
#include "internal/dashboard/funcs.h"

#include <gtest/gtest.h>

#include "internal/platform/tz_testutil.h"

namespace dashboard {
namespace {

using namespace std::chrono;


// The overall result outranks the state: "failed" with "pass" gives a success pill, while "done"
// with no result counts as a fail. The warm-up label needs an association time and ends exactly at
// the settle time: with 30 seconds it shows at 29 and is gone at 30. The largest int64 as settle
// time must not overflow.
TEST(Funcs, IPBadge) {
  const platform::WallTime assoc = sys_days{year{2026} / November / 5} + 11h;
  struct Case {
    std::string state, overall;
    std::optional<platform::WallTime> assoc;
    int64_t settle;
    platform::WallTime now;
    std::string cls, label;
  } cases[] = {
      {"done", "", std::nullopt, 0, assoc, "pill-danger", "fail"},
      {"failed", "pass", std::nullopt, 0, assoc, "pill-success", "pass"},
      {"done", "partial", std::nullopt, 0, assoc, "pill-warning", "partial"},
      {"failed", "cancelled", std::nullopt, 0, assoc, "pill-cancel", "cancelled"},
      {"queued", "", std::nullopt, 0, assoc, "pill-neutral", "queued"},
      {"occupied", "", std::nullopt, 0, assoc, "pill-occupied", "занят"},
      {"awaiting_self_check", "", assoc, 0, assoc, "pill-info", "awaiting_self_check"},
      {"awaiting_self_check", "", assoc, 30, assoc + 29s, "pill-warning", "прогрев FIP"},
      {"awaiting_self_check", "", assoc, 30, assoc + 30s, "pill-info", "awaiting_self_check"},
      {"awaiting_self_check", "", std::nullopt, 30, assoc, "pill-info", "awaiting_self_check"},
      {"awaiting_self_check", "", assoc, 9223372036854775807, assoc, "pill-warning", "прогрев FIP"},
      {"checking", "", std::nullopt, 0, assoc, "pill-info", "checking"},
  };
  for (const auto& c : cases) {
    Badge b = ipBadge(c.state, c.overall, c.assoc, c.settle, c.now);
    EXPECT_EQ(b.Class, c.cls) << c.state << "/" << c.overall;
    EXPECT_EQ(b.Label, c.label) << c.state << "/" << c.overall;
  }
}

TEST(Funcs, ValidatorBadge) {
  struct Case {
    std::string state, cls;
  } cases[] = {{"idle", "pill-success"},
               {"diagnostic", "pill-warning"},
               {"unreachable", "pill-danger"},
               {"unregistered", "pill-neutral"},
               {"assigned", "pill-info"}};
  for (const auto& c : cases) {
    EXPECT_EQ(validatorBadge(c.state).Class, c.cls);
    EXPECT_EQ(validatorBadge(c.state).Label, c.state);
  }
}

// The last two digits decide before the last one: 21 takes the singular, but 11 and 111 take the
// same form as 0 and 5.
TEST(Funcs, PluralAddr) {
  for (int64_t n : {1, 21, 101}) EXPECT_EQ(pluralAddr(n), "адрес") << n;
  for (int64_t n : {2, 24, 102}) EXPECT_EQ(pluralAddr(n), "адреса") << n;
  for (int64_t n : {0, 5, 11, 12, 14, 111, 112}) EXPECT_EQ(pluralAddr(n), "адресов") << n;
}

TEST(Funcs, FmtTimeInLocalZone) {
  // A POSIX zone string counts westward, so "MSK-3" is three hours ahead of UTC and 21:10:05 falls
  // on the next day.
  platform::ScopedTz tz("MSK-3");
  EXPECT_EQ(fmtTime(sys_days{year{2026} / November / 5} + 21h + 10min + 5s), "2026-11-06 00:10:05");
  EXPECT_EQ(fmtTime(platform::WallTime{}), "—");
}

}  // namespace
}  // namespace dashboard
