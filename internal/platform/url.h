// URL parsing and escaping in the forms Go's net/url uses, since the texts the
// system compares and sends (check targets, query strings, path segments) are
// written that way.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.h"

namespace platform {

// A parsed URL reference: [scheme:][//[userinfo@]host][/]path[?query][#fragment],
// or scheme:opaque[?query][#fragment] when the text after the scheme does not
// start with "/".
struct URL {
  std::string Scheme{};    // lower-cased; empty for a reference without one
  std::string Opaque{};    // the text after "scheme:" when it does not start with "/"
  std::string UserInfo{};  // decoded "user" or "user:password"; empty when none
  bool HasUserInfo = false;
  std::string Host{};      // host or host:port, brackets of an IPv6 literal kept
  std::string Path{};      // decoded
  std::string RawPath{};   // the path as written, escapes kept
  std::string RawQuery{};  // the text after "?", without it, undecoded
  bool ForceQuery = false;  // the text ended in a lone "?"
  std::string Fragment{};  // decoded text after "#"

  // Host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host's last colon; empty when there is none.
  std::string Port() const;
};

// Parses a URL or a URL reference (relative, no scheme) the way Go's url.Parse
// does. Errors read `parse "<text>": <reason>`; among the reasons are
// "missing protocol scheme", "first path segment in URL cannot contain colon",
// `invalid port ":x" after host`, "missing ']' in host",
// `invalid URL escape "%zz"` and `invalid character " " in host name`.
Result<URL> ParseURL(std::string_view raw);

// Escapes a text for use as a query key or value: every byte but letters,
// digits and "-_.~" as %XX, a blank as "+".
std::string QueryEscape(std::string_view s);

// Escapes a text for use as one path segment: every byte but letters, digits,
// "-_.~" and "$&+:=@" as %XX, so "/", "?", "#", "%" and blanks cannot change
// the path around it.
std::string PathEscape(std::string_view s);

// RFC 3986 escaping of everything but the unreserved characters (letters,
// digits, "-._~") as %XX; a blank is "%20". Safe in a query and in a path
// segment alike.
std::string PercentEncode(std::string_view s);

// Query parameters by key; a key may carry several values, kept in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// "k1=v1&k1=v2&k2=v3": keys in sorted order, values of a key in their order,
// each side escaped with QueryEscape. Empty for no values.
std::string EncodeQuery(const QueryValues& values);

}  // namespace platform
