/*
 * Checks the time texts in both directions, mostly with tables of inputs and expected results.
 * Expected times are built from chrono's own calendar types, so the day arithmetic under test is
 * compared with an independent one. The readers are also held against each other: written text
 * must read back to the same time, and the canonical reader must agree with the tolerant one
 * wherever it answers. Log times depend on the process's time zone, so those tests set one first.
 */
#include "internal/platform/timetext.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/tz_testutil.h"

namespace platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds the expected time from a calendar day and the time passed since its midnight in UTC,
// without going through the text code.
WallTime at(year_month_day day, nanoseconds since_midnight = 0ns) {
  return WallTime(sys_days(day)) + since_midnight;
}

// Covers a fraction cut to one, two and three digits, and one of 1 ns that must keep its eight
// leading zeros. The times before 1970 have a negative count, where the split into day and time
// must round down.
TEST(FormatTimeTextTest, UtcWithShortestFraction) {
  struct Case {
    WallTime t;
    std::string_view want;
  };
  // The last row is the hardest for the split: the minimum count gives day -106751 and a negative
  // rest, which becomes day -106752 and 763.145224192 seconds, or 00:12:43.145224192.
  const Case cases[] = {
      {at(2024y / 5 / 1, 10h), "2024-05-01T10:00:00Z"},
      {at(2024y / 5 / 1, 10h + 500ms), "2024-05-01T10:00:00.5Z"},
      {at(2024y / 5 / 1, 10h + 120ms), "2024-05-01T10:00:00.12Z"},
      {at(2024y / 5 / 1, 10h + 123ms), "2024-05-01T10:00:00.123Z"},
      {at(2024y / 5 / 1, 10h + 1ns), "2024-05-01T10:00:00.000000001Z"},
      {at(2024y / 5 / 1, 23h + 59min + 59s + 123456789ns), "2024-05-01T23:59:59.123456789Z"},
      {at(2024y / 2 / 29, 1h + 2min + 3s), "2024-02-29T01:02:03Z"},
      {WallTime{}, "1970-01-01T00:00:00Z"},
      {WallTime{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {at(1900y / 3 / 1, 12h), "1900-03-01T12:00:00Z"},
      {WallTime::max(), "2262-04-11T23:47:16.854775807Z"},
      {WallTime::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeText(c.t), c.want);
}

// Lists what the tolerant reader takes, each with the time it must mean. A text without an offset
// is expected as UTC.
TEST(ParseTimeTextTest, AcceptedForms) {
  struct Case {
    std::string_view in;
    WallTime want;
  };
  const WallTime ten = at(2024y / 5 / 1, 10h);
  // Some offsets cross midnight: 00:00 on May 2 at +14:00 is 10:00 on May 1, and 01:00 on May 1 at
  // +02:00 is 23:00 on April 30. The last row reaches the minimum only after its offset is taken
  // off.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01T10:00:00.1Z", ten + 100ms},
      {"2024-05-01T10:00:00.123Z", ten + 123ms},
      {"2024-05-01T10:00:00.000000001Z", ten + 1ns},
      {"2024-05-01T10:00:00.123456789Z", ten + 123456789ns},
      {"2024-05-01T10:00:00.1234567891Z", ten + 123456789ns},  // past ns is dropped
      {"2024-05-01T10:00:00.999999999999Z", ten + 999999999ns},
      {"2024-05-01T12:00:00+02:00", ten},
      {"2024-05-01T04:30:00-05:30", ten},
      {"2024-05-01T12:00:00.5+02:00", ten + 500ms},
      {"2024-05-02T00:00:00+14:00", ten},
      {"2024-05-01T10:00:00+00:00", ten},
      {"2024-05-01T10:00:00-00:00", ten},
      // SQLite's forms.
      {"2024-05-01 10:00:00", ten},
      {"2024-05-01 10:00:00.123", ten + 123ms},
      {"2024-05-01 10:00:00Z", ten},
      {"2024-05-01 12:00:00+02:00", ten},
      {"2024-05-01 10:00", ten},
      {"2024-05-01T10:00", ten},
      {"2024-05-01", at(2024y / 5 / 1)},
      // Calendar edges.
      {"2024-02-29", at(2024y / 2 / 29)},
      {"2000-02-29", at(2000y / 2 / 29)},
      {"2024-12-31T23:59:59Z", at(2024y / 12 / 31, 23h + 59min + 59s)},
      {"1969-12-31T23:59:59.5Z", WallTime{} - 500ms},
      {"2024-05-01T01:00:00+02:00", at(2024y / 4 / 30, 23h)},
      // The ends of the nanosecond range.
      {"2262-04-11T23:47:16.854775807Z", WallTime::max()},
      {"1677-09-21T00:12:43.145224192Z", WallTime::min()},
      {"1677-09-21T02:12:43.145224192+02:00", WallTime::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeText(c.in);
    // Ends the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in << " gave " << FormatTimeText(*got);
  }
}

// Covers wrong field widths and separators, impossible dates and clock times, incomplete offsets,
// and text left over after a complete time.
TEST(ParseTimeTextTest, RejectedForms) {
  // The rows at the ends of the range lie one nanosecond outside it, where the multiplication
  // still fits and the addition overflows. For "2262-04-12" and "9999-12-31T23:59:59Z" the
  // multiplication itself overflows. "1677-09-21" alone means midnight, some twelve minutes before
  // the earliest time.
  const std::string_view cases[] = {
      "garbage",
      "",
      " 2024-05-01",
      "2024-5-01",
      "24-05-01",
      "2024/05/01",
      "2024-13-01",
      "2024-00-10",
      "2024-05-00",
      "2024-05-32",
      "2024-02-30",
      "2023-02-29",
      "1900-02-29",
      "2024-04-31",
      "2024-05-01x",
      "2024-05-01T",
      "2024-05-01 ",
      "2024-05-01T10",
      "2024-05-01T10:",
      "2024-05-01T1:00",
      "2024-05-01 25:00:00",
      "2024-05-01 24:00:00",
      "2024-05-01T10:60:00",
      "2024-05-01T10:00:60",
      "2024-05-01T10:00:",
      "2024-05-01T10:00:00.",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:00,5Z",
      "2024-05-01T10:00.5",
      "2024-05-01T10:00:00+2",
      "2024-05-01T10:00:00+02",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+02:0",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00Zjunk",
      "2024-05-01T10:00:00Z ",
      "2024-05-01T10:00:00 ",
      "2024-05-01T10:00:00+02:00Z",
      "2024-05-01T10:00:00ZZ",
      "2024-05-01T10:00:00.5x",
      // Valid dates that a nanosecond time cannot hold.
      "2262-04-11T23:47:16.854775808Z",
      "2262-04-12",
      "9999-12-31T23:59:59Z",
      "1677-09-21T00:12:43.145224191Z",
      "1677-09-21",
      "0000-01-01",
  };
  for (std::string_view in : cases) {
    auto got = ParseTimeText(in);
    // The message is evaluated only when the expectation fails, so `*got` is not touched for a
    // text that was refused as it should be.
    EXPECT_FALSE(got.has_value()) << '"' << in << "\" gave " << FormatTimeText(*got);
  }
}

TEST(ParseTimeTextTest, ErrorNamesTheQuotedInput) {
  // The input holds a real line break, while the raw string below holds a backslash and an "n":
  // the error must carry the escaped form, which keeps it on one line.
  auto got = ParseTimeText("bad\ntime");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find(R"("bad\ntime")"), std::string::npos) << got.error().text();
}

// The strict reader takes RFC 3339 only: what the tolerant reader accepts
// beyond it (SQLite's forms, a date alone, no offset) is refused.
TEST(ParseRFC3339Test, AcceptsRFC3339AndNothingElse) {
  const WallTime ten = at(2024y / 5 / 1, 10h);
  // One table serves both outcomes. The lower-case "t" and "z" rows pin that letters are matched
  // by case, and the row with ten fraction digits pins the limit of nine that the tolerant reader
  // does not have.
  const struct {
    std::string_view in;
    std::optional<WallTime> want;  // none: refused
  } cases[] = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01T12:00:00+02:00", ten},
      {"2024-05-01T04:30:00-05:30", ten},
      {"2024-05-01T10:00:00.5Z", ten + 500ms},
      {"2024-05-01T10:00:00.123456789Z", ten + 123456789ns},
      {"2024-05-01T12:00:00.000000001+02:00", ten + 1ns},
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29)},
      {"2024-05-01", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01 10:00:00", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01T10:00", std::nullopt},
      {"2024-05-01t10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00z", std::nullopt},
      {"2024-05-01T10:00:00.1234567891Z", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-05-01T10:00:00+24:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:60Z", std::nullopt},
      {" 2024-05-01T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << '"' << c.in << "\" gave " << FormatTimeText(*got);
      // A refused text has no value to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want) << c.in << " gave " << FormatTimeText(*got);
  }
}

// Needs no expected texts: an error in either direction shows up as a changed time, unless both
// directions make the same one.
TEST(TimeTextTest, FormatThenParseIsIdentity) {
  // The values 10 ns and 120 ms lose trailing zeros when written and must get them back when read.
  // The minimum passes through the step in parseTime that gives seconds and nanoseconds the same
  // sign.
  const WallTime times[] = {
      WallTime{},
      WallTime{} - 1ns,
      at(2024y / 5 / 1, 10h),
      at(2024y / 5 / 1, 10h + 1ns),
      at(2024y / 5 / 1, 10h + 10ns),
      at(2024y / 5 / 1, 10h + 123456789ns),
      at(2024y / 5 / 1, 10h + 120ms),
      at(2024y / 2 / 29, 23h + 59min + 59s + 999999999ns),
      at(1969y / 7 / 20, 20h + 17min + 40s + 5ms),
      at(2099y / 12 / 31, 23h + 59min + 59s + 1us),
      WallTime::max(),
      WallTime::min(),
      WallTime::min() + 1ns,
  };
  for (WallTime t : times) {
    std::string text = FormatTimeText(t);
    auto back = ParseTimeText(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

// The quick reader of the written form answers exactly as the tolerant
// reader does wherever it answers, and leaves every other text to it.
TEST(ParseCanonicalTimeTextTest, AgreesWithTheTolerantReader) {
  // `quick` is false both for texts that only the tolerant reader takes and for texts that neither
  // takes. The rows of 1969 and 2262 sit just outside the quick reader's years, those of
  // 1970-01-01 and 2261-12-31 just inside.
  const struct {
    std::string_view in;
    bool quick;  // whether the quick reader answers
  } cases[] = {
      {"2024-05-01T10:00:00Z", true},
      {"2024-05-01T10:00:00.5Z", true},
      {"2024-05-01T10:00:00.123456789Z", true},
      {"2024-05-01T10:00:00.000000001Z", true},
      {"2024-02-29T23:59:59.999999999Z", true},
      {"1970-01-01T00:00:00Z", true},
      {"2261-12-31T23:59:59.999999999Z", true},
      {"2000-02-29T00:00:00Z", true},
      // Left to the tolerant reader, which accepts them.
      {"1969-12-31T23:59:59Z", false},
      {"2262-01-01T00:00:00Z", false},
      {"2024-05-01 10:00:00", false},
      {"2024-05-01T10:00:00", false},
      {"2024-05-01T12:00:00+02:00", false},
      {"2024-05-01T10:00:00.1234567891Z", false},
      {"2024-05-01T10:00Z", false},
      {"2024-05-01", false},
      // Refused by both.
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-05-00T00:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T10:60:00Z", false},
      {"2024-05-01T10:00:60Z", false},
      {"2024-05-01T10:00:00.Z", false},
      {"2024-05-01T10:00:00.1xZ", false},
      {"2024-05-01T10:00:00ZZ", false},
      {"2024-05-01t10:00:00Z", false},
      {"2024-05-01T10:00:00z", false},
      {"2024-05-01T1a:00:00Z", false},
      {"+024-05-01T10:00:00Z", false},
      {"2024/05/01T10:00:00Z", false},
      {"", false},
      {"Z", false},
  };
  for (const auto& c : cases) {
    auto quick = ParseCanonicalTimeText(c.in);
    EXPECT_EQ(quick.has_value(), c.quick) << '"' << c.in << '"';
    // Without a quick answer there is nothing to compare, so the tolerant reader is asked only
    // about the texts the quick one took.
    if (!quick) continue;
    auto ref = ParseTimeText(c.in);
    ASSERT_TRUE(ref.has_value()) << c.in;
    EXPECT_EQ(*quick, *ref) << c.in;
  }
  // Every written time in the quick reader's years reads back through it.
  std::srand(7);
  // The fixed seed above makes a run repeatable with the same C library; the text in each message
  // shows which time failed.
  for (int i = 0; i < 20000; i++) {
    const int64_t span = 9'000'000'000'000'000'000LL;  // 1970 to about 2255, in nanoseconds
    // Mixes three draws, since one may not fill 64 bits. They are widened before the shifts so
    // that no high bits are lost, and the remainder keeps `n` from 0 to below `span`, which fits
    // the signed type.
    const int64_t n = static_cast<int64_t>((static_cast<uint64_t>(std::rand()) << 33 ^
                                            static_cast<uint64_t>(std::rand()) << 11 ^
                                            static_cast<uint64_t>(std::rand())) %
                                           static_cast<uint64_t>(span));
    // Every third time is cut to whole milliseconds, so that fractions of at most three digits are
    // tried too; a plain random count would seldom end in six zeros.
    const WallTime t{nanoseconds(i % 3 == 0 ? n - n % 1'000'000 : n)};
    const std::string text = FormatTimeText(t);
    auto quick = ParseCanonicalTimeText(text);
    ASSERT_TRUE(quick.has_value()) << text;
    EXPECT_EQ(*quick, t) << text;
  }
}

// The first two dates sit on either side of day zero, where the result turns negative.
TEST(DaysFromCivilTest, KnownDates) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // The first day of a 400-year era: 5 * 146097 - 719468 is 11017.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(2024, 5, 1), sys_days(2024y / 5 / 1).time_since_epoch().count());
  // January still counts to the March-based year 1599, the last one of its era, with yoe 399.
  EXPECT_EQ(DaysFromCivil(1600, 1, 1), sys_days(1600y / 1 / 1).time_since_epoch().count());
}


TEST(FormatLogTimeTest, UtcZone) {
  // Set before the first call, as FormatLogTime writes whatever local zone the process has.
  ScopedTz tz("UTC");
  EXPECT_EQ(FormatLogTime(at(2024y / 5 / 1, 10h + 123ms)), "2024-05-01T10:00:00.123Z");
  // Milliseconds are cut, not rounded.
  EXPECT_EQ(FormatLogTime(at(2024y / 5 / 1, 10h + 123999999ns)), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(FormatLogTime(at(2024y / 5 / 1, 10h)), "2024-05-01T10:00:00.000Z");
  // The count is negative here: without rounding down, the second would be 0 and the milliseconds
  // -1.
  EXPECT_EQ(FormatLogTime(WallTime{} - 1ms), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatLogTime(WallTime::max()), "2262-04-11T23:47:16.854Z");
  // Cutting works on the fraction already made positive, so .145224192 gives .145 before 1970 as
  // well.
  EXPECT_EQ(FormatLogTime(WallTime::min()), "1677-09-21T00:12:43.145Z");
}

TEST(FormatLogTimeTest, FixedOffsetZones) {
  {
    // In this POSIX form the number is what is added to local time to get UTC, so its sign is the
    // reverse of the written offset: -2 means two hours east.
    ScopedTz tz("<+02>-2");
    EXPECT_EQ(FormatLogTime(at(2024y / 5 / 1, 10h + 123ms)), "2024-05-01T12:00:00.123+02:00");
    // The date must move with the hour: 23:00 in UTC is already 01:00 of the next day here.
    EXPECT_EQ(FormatLogTime(at(2024y / 5 / 1, 23h)), "2024-05-02T01:00:00.000+02:00");
  }
  {
    // A zone west of UTC with a half hour, which tests the minus sign and the minutes of the
    // offset.
    ScopedTz tz("<-0530>5:30");
    // 7 ms must be padded to "007".
    EXPECT_EQ(FormatLogTime(at(2024y / 5 / 1, 10h + 7ms)), "2024-05-01T04:30:00.007-05:30");
  }
}

}  // namespace
}  // namespace platform
