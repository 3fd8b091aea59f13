// HTTP cookies: reading the Cookie header of a request and writing a
// Set-Cookie header, with its Expires date in the IMF-fixdate form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/http_server.h"

namespace platform {

// The cookies of every Cookie header of `r`, in order, as name and value
// (one pair of surrounding double quotes removed). Pairs without '=', with
// an empty or malformed name or with a malformed value are skipped.
std::vector<std::pair<std::string, std::string>> RequestCookies(const Request& r);

// The value of the first cookie named `name`; nullopt when there is none.
std::optional<std::string> RequestCookie(const Request& r, std::string_view name);

// The values of every cookie named `name`, in order. A client may hold
// several of one name (set for different paths, or by another service on
// the same host), and a caller that checks them should try each.
std::vector<std::string> RequestCookieValues(const Request& r, std::string_view name);

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::optional<WallTime> Expires;
  std::optional<int64_t> MaxAge;  // seconds; 0 or less is written as "Max-Age=0"
  bool HttpOnly = false;
  bool Secure = false;
  platform::SameSite SameSite = SameSite::Unset;
};

// "Sun, 06 Nov 1994 08:49:37 GMT": the time in UTC, English day and month
// names whatever the process locale.
std::string HTTPDate(WallTime t);

// The Set-Cookie value: "name=value; Path=...; Expires=...; Max-Age=...;
// HttpOnly; Secure; SameSite=...", each attribute only when set.
std::string FormatSetCookie(const Cookie& c);

// Adds a Set-Cookie header for `c` to the reply.
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace platform
