/*
 * Runs the function table through a real parsed template instead of calling the entries directly,
 * so names, argument passing and field access on results are covered as well. The time zone and
 * the clock are fixed, which makes the one expected line exact.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/dashboard/funcs.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/tz_testutil.h"

namespace dashboard {
namespace {

using namespace std::chrono;

TEST(Funcs, TemplateFunctions) {
  // In this POSIX form the sign is reversed: MSK-3 is three hours ahead of UTC. The clock's
  // 11:00:00 UTC less 30 seconds therefore prints as 13:59:30.
  platform::ScopedTz tz("MSK-3");
  platform::FakeClock clock(sys_days{year{2026} / November / 5} + 11h);
  auto set = htmltmpl::Set::Parse(
      std::vector<htmltmpl::File>{{"t.html",
                                   "{{define \"t\"}}"
                                   "{{with ipBadge \"awaiting_self_check\" \"\" .Assoc 60}}{{.Class}}:{{.Label}}{{end}}|"
                                   "{{(validatorBadge \"idle\").Class}}|{{fmtTime .Assoc}}|{{fmtTime .Missing}}|"
                                   "{{deref .Empty}}|{{deref \"x\"}}|{{join .Names \", \"}}|{{joinInts .Nums \"/\"}}|"
                                   "{{pluralAddr 22}}|{{with dict \"a\" 1 \"b\" \"two\"}}{{.a}}{{.b}}{{end}}|"
                                   "{{groupThousands .Big}}"
                                   "{{end}}"
                                   "{{define \"odd\"}}{{dict \"a\"}}{{end}}"
                                   "{{define \"badkey\"}}{{dict 7 1}}{{end}}"}},
      funcMap(clock));
  ASSERT_TRUE(set) << set.error().text();
  htmltmpl::Record data;
  // Half of the template's 60 settle seconds have passed, so the badge still shows warming up.
  data.Add("Assoc", platform::WallTime(clock.Now() - 30s))
      .Add("Missing", htmltmpl::Value())
      .Add("Empty", "")
      .Add("Names", htmltmpl::List{"a", "b"})
      .Add("Nums", htmltmpl::List{1, 22})
      .Add("Big", 12345);
  std::string out;
  ASSERT_TRUE(set->Execute(out, "t", data));
  // The literal is split before 345 because the digits would otherwise be read as part of the \xA0
  // escape.
  EXPECT_EQ(out, "pill-warning:прогрев FIP|pill-success|2026-11-05 13:59:30|—|—|x|a, b|1/22|адреса|1two|12\xC2\xA0" "345");
  std::string ignored;
  // The faulty templates parse; their errors appear on execution.
  auto odd = set->Execute(ignored, "odd", data);
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().text().find("dict: odd number of arguments"), std::string::npos) << odd.error().text();
  auto badKey = set->Execute(ignored, "badkey", data);
  ASSERT_FALSE(badKey);
  EXPECT_NE(badKey.error().text().find("dict: key 7 is not a string"), std::string::npos) << badKey.error().text();
}

}  // namespace
}  // namespace dashboard
