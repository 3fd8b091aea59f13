/*
 * Turns states, counts and times into the text and style classes that pages show. The functions
 * keep no state, and the current time is passed in; fmtTime also depends on the process's time
 * zone.
 */
#include "internal/dashboard/funcs.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/platform/duration.h"

namespace dashboard {

Badge ipBadge(std::string_view state, std::string_view overall, std::optional<platform::WallTime> fipAssociatedAt,
              int64_t settleSeconds, platform::WallTime now) {
  if (state == "done" || state == "failed") {
    if (overall == "pass") return {"pill-success", "pass"};
    if (overall == "partial") return {"pill-warning", "partial"};
    if (overall == "cancelled") return {"pill-cancel", "cancelled"};
    // Any other result, an empty one included, counts as a failure once the row is finished.
    return {"pill-danger", "fail"};
  }
  if (state == "queued") return {"pill-neutral", "queued"};
  if (state == "occupied") return {"pill-occupied", "занят"};
  if (state == "awaiting_self_check" && settleSeconds > 0 && fipAssociatedAt) {
    // The bound is exclusive: with 60 settle seconds the badge holds at 59 and falls through to
    // pill-info at 60.
    if (now < platform::SecondsAfter(*fipAssociatedAt, settleSeconds)) return {"pill-warning", "прогрев FIP"};
  }
  return {"pill-info", std::string(state)};
}

Badge validatorBadge(std::string_view state) {
  std::string cls = "pill-info";
  if (state == "idle") {
    cls = "pill-success";
  } else if (state == "diagnostic") {
    cls = "pill-warning";
  } else if (state == "unreachable") {
    cls = "pill-danger";
  } else if (state == "unregistered") {
    cls = "pill-neutral";
  }
  return {cls, std::string(state)};
}

std::string pluralAddr(int64_t n) {
  // The remainder is taken before the sign is dropped, so the smallest int64_t cannot overflow.
  // 112 gives 12 and "адресов"; 22 gives "адреса".
  const int64_t m100 = n % 100 < 0 ? -(n % 100) : n % 100;
  const int64_t m10 = m100 % 10;
  if (m100 >= 11 && m100 <= 14) return "адресов";
  if (m10 == 1) return "адрес";
  if (m10 >= 2 && m10 <= 4) return "адреса";
  return "адресов";
}

std::string fmtTime(platform::WallTime t) {
  if (t == platform::WallTime{}) return "—";
  // Floor, unlike truncation, also rounds times before 1970 down to the earlier second.
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "—";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace dashboard
