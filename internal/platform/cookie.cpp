/*
 * Reads cookies out of a request's Cookie headers and builds Set-Cookie values for a reply.
 * Reading rests on RequestCookies, which splits, trims and filters the header text; both lookups
 * by name run that whole parse again on each call and pick from its result. Writing runs from
 * SetCookie through FormatSetCookie to HTTPDate. Nothing is cached or shared between calls.
 */
#include "internal/platform/cookie.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

namespace platform {

namespace {

// A token character of RFC 7230 (the allowed bytes of a cookie name).
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

// A cookie-octet of RFC 6265, plus blank and comma, which browsers send.
bool valueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RequestCookies(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : r.Header().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      // Without a further ';' the rest must become empty to end the loop: npos + 1 wraps to 0, and
      // substr(0) would give the same text again forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      if (name.empty()) continue;
      bool ok = true;
      for (unsigned char c : name) ok = ok && tokenChar(c);
      // The quotes come off before the check because valueChar refuses '"'. The size test keeps a
      // lone quote from counting as both ends; a value of just two quotes becomes empty and is
      // kept.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      for (unsigned char c : value) ok = ok && valueChar(c);
      if (ok) out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> RequestCookie(const Request& r, std::string_view name) {
  for (auto& [n, v] : RequestCookies(r)) {
    // Moving is fine here: the pairs belong to a temporary vector that the loop keeps alive.
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

std::vector<std::string> RequestCookieValues(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (auto& [n, v] : RequestCookies(r)) {
    if (n == name) out.push_back(std::move(v));
  }
  return out;
}

std::string HTTPDate(WallTime t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down, not towards zero, so times before 1970 keep the right day: half a second before
  // the epoch becomes -1 s, which is 23:59:59 on 31 December 1969.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  std::chrono::weekday wd{day};
  // c_encoding counts from Sunday as 0, matching the days table, while months count from 1 and
  // need the minus one.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.Name + "=" + c.Value;
  if (!c.Path.empty()) out += "; Path=" + c.Path;
  if (c.Expires) out += "; Expires=" + HTTPDate(*c.Expires);
  if (c.MaxAge) out += fmt::format("; Max-Age={}", *c.MaxAge > 0 ? *c.MaxAge : 0);
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.SameSite) {
    case SameSite::Unset: break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) { w.Header().Add("Set-Cookie", FormatSetCookie(c)); }

}  // namespace platform
