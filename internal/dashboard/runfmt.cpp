// Run labels, digit grouping, local times and the filter links shared by the
// registry, analytics and comparison pages.
#include "internal/dashboard/runfmt.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace dashboard {

localTime toLocal(WallTime t) {
  using namespace std::chrono;
  // Whole seconds, rounded down so that a time before the epoch stays in its
  // own second.
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  // localtime_r fails when the year does not fit an int; the zeroed result then prints as
  // 00.00.0000 00:00.
  if (localtime_r(&secs, &tm) == nullptr) return {};
  // tm counts years from 1900 and months from 0.
  return localTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string kindLabel(std::string_view kind) { return kind == "auto" ? "авто" : "ручной"; }

// Works on the text of the number, so the lowest int64_t needs no negation, which would overflow.
// The sign comes off first: counted as a digit, it would put a space right after the minus of
// -123456.
std::string groupThousands(int64_t n) {
  std::string digits = std::to_string(n);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits.size() < 4) return sign + digits;
  std::string out = sign;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes where the digits left are a multiple of three: in 1234567 before the 2 and the
    // 5. The check on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u00A0";
    out += digits[i];
  }
  return out;
}

std::string fmtShort(WallTime t) {
  const localTime lt = toLocal(t);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute);
}

std::string fmtRunDuration(Duration d) {
  constexpr int64_t kMinute = int64_t{60} * 1'000'000'000;
  const int64_t ns = d.count();
  if (ns <= 0) return "меньше минуты";
  int64_t m = ns / kMinute;
  // Rounds half up by the remainder, as adding half a minute to ns could overflow. 30 s becomes 1,
  // 29 s stays 0, and 59 min 40 s becomes 60, shown as 1 hour 0 minutes.
  if (ns % kMinute >= kMinute / 2) ++m;
  if (m <= 0) return "меньше минуты";
  if (m < 60) return fmt::format("{} мин", m);
  return fmt::format("{} ч {} мин", m / 60, m % 60);
}

namespace {

std::string dayMonthTime(const localTime& lt) {
  return fmt::format("{:02}.{:02} {:02}:{:02}", lt.Day, lt.Month, lt.Hour, lt.Minute);
}

// pass × 100 ÷ addresses, rounded half up; 0 without addresses.
int64_t passPercent(int64_t pass, int64_t addresses) {
  if (addresses <= 0) return 0;
  // Adds half the divisor, with both sides doubled to stay whole: 1 of 8 gives (200 + 8) / 16 =
  // 13. 128 bits hold pass × 200 for any int64_t.
  const __int128 num = static_cast<__int128>(pass) * 200 + addresses;
  return static_cast<int64_t>(num / (static_cast<__int128>(addresses) * 2));
}

// The addresses of a run that have a verdict to share in: cancelled ones have
// none, and the run's report (its tiles and shares) leaves them out too.
int64_t judged(const analyticsRun& run) {
  int64_t n = 0;
  // More cancelled than addresses leaves a negative count, which passPercent turns into 0.
  if (__builtin_sub_overflow(run.Addresses, std::max<int64_t>(run.Cancelled, 0), &n)) return 0;
  return n;
}

}  // namespace

// The address count shown includes cancelled ones, the share does not: 16 addresses with 4
// cancelled and 6 passed read 16 and 50%, from (1200 + 12) / 24.
std::string runLabel(const analyticsRun& run) {
  const localTime start = toLocal(run.StartedAt);
  const std::string startText = dayMonthTime(start);
  if (run.State == "finalized") {
    std::string end = "—";
    if (run.FinalizedAt) {
      const localTime fin = toLocal(*run.FinalizedAt);
      end = (fin.Day == start.Day && fin.Month == start.Month) ? fmt::format("{:02}:{:02}", fin.Hour, fin.Minute)
                                                               : dayMonthTime(fin);
    }
    return fmt::format("{} → {} · {} · {} адр. · {}% pass", startText, end, kindLabel(run.Kind),
                       groupThousands(run.Addresses), passPercent(run.Pass, judged(run)));
  }
  int64_t done = 0;
  if (__builtin_sub_overflow(run.Total, run.Pending, &done)) done = 0;
  return fmt::format("{} → идёт · {} · {} из {} · недоступен", startText, kindLabel(run.Kind), groupThousands(done),
                     groupThousands(run.Total));
}

std::optional<int64_t> parseRunParam(const platform::Request& r) {
  const auto values = r.Query().All("run");
  if (values.empty()) return std::nullopt;
  const std::string& s = values.front();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars takes no leading space or plus but does take a minus, hence the test on n. The end
  // test refuses trailing text such as 5x, and ec an empty or too large value.
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

platform::QueryValues registryFilterValues(const registryQuery& f) {
  platform::QueryValues q;
  auto setIf = [&q](const char* key, const std::string& v) {
    if (!v.empty()) q[key] = {v};
  };
  setIf("q", f.Q);
  setIf("last_result", f.LastResult);
  if (f.Run > 0) q["run"] = {std::to_string(f.Run)};
  setIf("subnet", f.Subnet);
  setIf("direction", f.Direction);
  setIf("protocol", f.Protocol);
  return q;
}

std::string analyticsURL(int64_t run_id, const registryQuery& f) {
  platform::QueryValues q = registryFilterValues(f);
  // Set after the filter's values, so it replaces a run the filter names.
  q["run"] = {std::to_string(run_id)};
  return "/analytics?" + platform::EncodeQuery(q);
}

std::string compareURL(int64_t target, const registryQuery& f) {
  platform::QueryValues q = registryFilterValues(f);
  // Here the filter's own run stays beside the target.
  q["target"] = {std::to_string(target)};
  return "/analytics/compare?" + platform::EncodeQuery(q);
}

}  // namespace dashboard
