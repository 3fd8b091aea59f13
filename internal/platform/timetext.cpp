/*
 * Converts between nanosecond wall times and their text, in UTC for stored and exchanged times and
 * in local time for log lines. Writing splits the count into calendar fields; reading checks the
 * fields, turns the date into a day number with DaysFromCivil and adds up seconds and nanoseconds.
 * The tolerant and the strict reader share parseTime and differ by one flag, while the canonical
 * reader checks fixed positions without a cursor. Times before 1970 are negative counts, so each
 * direction takes care of the sign of the remainder.
 */
#include "internal/platform/timetext.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/platform/quote.h"

namespace platform {

// Counts in years that begin in March, which puts the leap day at the end of a year, and in eras
// of 400 years, or 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 is 719468, and taking off that constant gives 0. The month and day
// are not checked here.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is moved down first: -1 gives era -1 and
  // yoe 399, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

Civil toCivil(WallTime t) {
  using namespace std::chrono;
  // Integer steps: chrono's floor and difference overflow near the range's ends.
  constexpr int64_t kDay = 86400000000000LL;
  int64_t n = t.time_since_epoch().count();
  int64_t day_count = n / kDay;
  int64_t ns = n % kDay;
  // The remainder has the sign of `n`. One nanosecond before 1970 gives day 0 and ns -1, which
  // becomes day -1 and the last nanosecond of that day.
  if (ns < 0) {
    ns += kDay;
    day_count--;
  }
  year_month_day ymd{sys_days(std::chrono::days(day_count))};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(ns / 3600000000000LL);
  ns %= 3600000000000LL;
  c.minute = static_cast<unsigned>(ns / 60000000000LL);
  ns %= 60000000000LL;
  c.second = static_cast<unsigned>(ns / 1000000000LL);
  c.nanos = ns % 1000000000LL;
  return c;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; callers test the month first.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// A small cursor over the text being read.
class Reader {
 public:
  // Holds a view, so the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    i_++;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, unsigned* out) {
    // On failure the cursor may already stand past some digits and `out` is not written; parseTime
    // gives up on the whole text then.
    unsigned v = 0;
    for (int k = 0; k < n; k++) {
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s_[i_++] - '0');
    }
    *out = v;
    return true;
  }
  // One or more digits of a fraction, read as nanoseconds (digits past the
  // ninth are dropped); `count` is the number of digits read.
  bool fraction(int64_t* nanos, size_t* count) {
    size_t start = i_;
    int64_t v = 0;
    int n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (n < 9) {
        v = v * 10 + (s_[i_] - '0');
        n++;
      }
      // Digits past the ninth are still consumed and counted, which lets the strict reader refuse
      // them.
      i_++;
    }
    if (i_ == start) return false;
    *count = i_ - start;
    // Scales a short fraction up: "5" is read as 5 with n = 1, and eight more factors of ten make
    // 500000000.
    for (; n < 9; n++) v *= 10;
    *nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Error parseError(std::string_view s) {
  return Errorf("parse time {}: not a supported time form", Quote(s));
}

}  // namespace

std::string FormatTimeText(WallTime t) {
  Civil c = toCivil(t);
  if (c.year >= 0 && c.year <= 9999) {
    // Written digit by digit: a listing writes several times a row. (The
    // years of WallTime, 1677 to 2262, are all of this form.)
    char buf[32];
    // Fills the field from its last digit backwards, so a short value gets leading zeros: 5 in
    // width 2 is "05".
    auto put = [&](size_t at, int64_t v, size_t width) {
      for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, c.year, 4);
    buf[4] = '-';
    put(5, c.month, 2);
    buf[7] = '-';
    put(8, c.day, 2);
    buf[10] = 'T';
    put(11, c.hour, 2);
    buf[13] = ':';
    put(14, c.minute, 2);
    buf[16] = ':';
    put(17, c.second, 2);
    size_t n = 19;
    if (c.nanos != 0) {
      buf[n] = '.';
      put(n + 1, c.nanos, 9);
      // Counts the point and nine digits, then cuts zeros from the end: .120000000 shrinks to .12.
      // As `nanos` is not zero, the cut stops before the point.
      n += 10;
      while (buf[n - 1] == '0') n--;
    }
    buf[n++] = 'Z';
    return std::string(buf, n);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

namespace {

// Reads a time text. Strict: RFC 3339 only ("T", seconds, at most nine
// fraction digits, "Z" or a numeric offset). Otherwise the tolerant forms of
// ParseTimeText as well.
Result<WallTime> parseTime(std::string_view s, bool strict) {
  Reader r(s);
  unsigned year, month, day, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  // The fields are set only if each read succeeds; the short-circuit returns before an unset one
  // is used.
  if (!r.digits(4, &year) || !r.eat('-') || !r.digits(2, &month) || !r.eat('-') ||
      !r.digits(2, &day)) {
    return Fail(parseError(s));
  }
  if (strict && r.done()) return Fail(parseError(s));
  if (!r.done()) {
    if (!r.eat('T') && (strict || !r.eat(' '))) return Fail(parseError(s));
    if (!r.digits(2, &hour) || !r.eat(':') || !r.digits(2, &minute)) return Fail(parseError(s));
    if (strict && !r.peek(':')) return Fail(parseError(s));
    // A fraction is looked for only after seconds, so "10:00.5" leaves its ".5" unread and fails
    // the end check below.
    if (r.eat(':')) {
      if (!r.digits(2, &second)) return Fail(parseError(s));
      size_t count = 0;
      if (r.eat('.') && (!r.fraction(&nanos, &count) || (strict && count > 9))) return Fail(parseError(s));
    }
    if (strict && !r.peek('Z') && !r.peek('+') && !r.peek('-')) return Fail(parseError(s));
    if (r.eat('Z')) {
      // UTC
    } else if (r.peek('+') || r.peek('-')) {
      // The right side of the comma steps over the "+" and yields 1.
      int sign = r.eat('-') ? -1 : (r.eat('+'), 1);
      unsigned oh, om;
      if (!r.digits(2, &oh) || !r.eat(':') || !r.digits(2, &om) || oh > 23 || om > 59) {
        return Fail(parseError(s));
      }
      offset_seconds = sign * static_cast<int64_t>(oh * 3600 + om * 60);
    }
    if (!r.done()) return Fail(parseError(s));
  }
  // The month is tested before daysIn uses it as an index. Second 60 is refused, so a leap second
  // has no reading.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail(parseError(s));
  }
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                 offset_seconds;
  // A date that a nanosecond time cannot hold (before 1677 or after 2262) is refused.
  if (secs < 0 && nanos > 0) {
    // Gives both parts the same sign, so that the product does not overflow where the sum would
    // fit. The earliest time has secs -9223372037 and nanos 145224192; -9223372037 * 10^9 is out
    // of range, but -9223372036 with nanos -854775808 gives exactly the minimum.
    secs++;
    nanos -= 1000000000;
  }
  int64_t total;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return Fail(parseError(s));
  }
  return WallTime(std::chrono::nanoseconds(total));
}

}  // namespace

Result<WallTime> ParseTimeText(std::string_view s) { return parseTime(s, false); }

std::optional<WallTime> ParseCanonicalTimeText(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS, then ".f" (1 to 9 digits) or nothing, then "Z".
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z') return std::nullopt;
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd";
  // A 'd' in the shape stands for a digit, other characters for themselves. Once this loop passes,
  // `num` can read its positions without checks.
  for (size_t i = 0; i < 19; i++) {
    const char c = s[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
  };
  const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // These years keep the seconds at zero or above and the nanosecond total within 64 bits, so the
  // sum below needs no overflow check.
  if (year < 1970 || year > 2261 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (s.size() > 20) {
    // A point and 1 to 9 digits before the "Z".
    if (s[19] != '.' || s.size() < 22) return std::nullopt;
    int n = 0;
    // Stops before the closing "Z"; the length limit above leaves at most nine digits.
    for (size_t i = 20; i + 1 < s.size(); i++, n++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      nanos = nanos * 10 + (s[i] - '0');
    }
    for (; n < 9; n++) nanos *= 10;
  }
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return WallTime(std::chrono::nanoseconds(secs * 1000000000 + nanos));
}

Result<WallTime> ParseRFC3339(std::string_view s) { return parseTime(s, true); }

std::string FormatLogTime(WallTime t) {
  int64_t n = t.time_since_epoch().count();
  int64_t secs = n / 1000000000;
  int64_t sub = n % 1000000000;
  // Rounds down for times before 1970: -1 ms becomes second -1 with 999 ms, not second 0 with a
  // negative fraction.
  if (sub < 0) {
    sub += 1000000000;
    secs--;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  int64_t millis = sub / 1000000;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long off = tm.tm_gmtoff;
  // Decided by the offset alone, so a local zone that is at zero just then is also written as "Z".
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before the offset is made positive: -19800 gives "-", then 5 hours and 30
    // minutes.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace platform
