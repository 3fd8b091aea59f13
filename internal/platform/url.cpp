#include "internal/platform/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/platform/quote.h"

namespace platform {
namespace {

// Where a text sits in a URL; each place allows different bytes unescaped.
enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment, Strict };

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    // A host allows the sub-delims of a reg-name, ':' for the port, the
    // brackets of an IPv6 literal, and '<' '>' '"' which it cannot escape.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::Path: return c == '?';
        case Part::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent: return true;
        case Part::Fragment: return false;
        case Part::Strict: return true;
        default: break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Error escapeError(std::string_view bad) { return Error("invalid URL escape " + Quote(bad)); }

// Decodes %XX escapes, refusing malformed ones. In a host only non-ASCII bytes
// (and "%25") may be escaped, and bytes a host cannot hold are refused.
Result<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      if (part == Part::Host && hexValue(s[i + 1]) < 8 && esc != "%25") return Fail(escapeError(esc));
      if (part == Part::Zone) {
        auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::Host)) return Fail(escapeError(esc));
      }
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      return Fail(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return Fail(Error("invalid port " + Quote(colon_port) + " after host"));
    }
    // An IPv6 zone is introduced by "%25" and may hold bytes a host may not.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      PLATFORM_ASSIGN_OR_RETURN(std::string h1, unescape(host.substr(0, zone), Part::Host));
      PLATFORM_ASSIGN_OR_RETURN(std::string h2, unescape(host.substr(zone, close - zone), Part::Zone));
      PLATFORM_ASSIGN_OR_RETURN(std::string h3, unescape(host.substr(close), Part::Host));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return Fail(Error("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return unescape(host, Part::Host);
}

Status parseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  PLATFORM_ASSIGN_OR_RETURN(url.Host,
                            parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return OK();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  size_t colon = userinfo.find(':');
  PLATFORM_ASSIGN_OR_RETURN(std::string user, unescape(userinfo.substr(0, colon), Part::UserPassword));
  url.UserInfo = std::move(user);
  if (colon != std::string_view::npos) {
    PLATFORM_ASSIGN_OR_RETURN(std::string password, unescape(userinfo.substr(colon + 1), Part::UserPassword));
    url.UserInfo += ":" + password;
  }
  url.HasUserInfo = true;
  return OK();
}

// The scheme before the first ':' when the text starts with one (a letter,
// then letters, digits, '+', '-' or '.'); empty otherwise.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> parse(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        return static_cast<unsigned char>(c) < ' ' || c == 0x7f;
      })) {
    return Fail(Error("net/url: invalid control character in URL"));
  }
  URL url;
  if (raw == "*") {
    url.Path = url.RawPath = "*";
    return url;
  }
  PLATFORM_ASSIGN_OR_RETURN(auto split, splitScheme(raw));
  url.Scheme = std::string(split.first);
  std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split.second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      return url;
    }
    // "host:port" without a scheme would read as a scheme; refuse it.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    PLATFORM_RETURN_IF_ERROR(parseAuthority(authority, url));
  }

  PLATFORM_ASSIGN_OR_RETURN(url.Path, unescape(rest, Part::Path));
  url.RawPath = std::string(rest);
  return url;
}

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string URL::Port() const { return std::string(splitHostPort(Host).second); }

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto url = parse(before);
  if (!url) return Fail(Error("parse " + Quote(before) + ": " + url.error().text()));
  if (hash == std::string_view::npos) return url;
  auto fragment = unescape(raw.substr(hash + 1), Part::Fragment);
  if (!fragment) return Fail(Error("parse " + Quote(raw) + ": " + fragment.error().text()));
  url->Fragment = std::move(*fragment);
  return url;
}

std::string QueryEscape(std::string_view s) { return escape(s, Part::QueryComponent); }

std::string PathEscape(std::string_view s) { return escape(s, Part::PathSegment); }

std::string PercentEncode(std::string_view s) { return escape(s, Part::Strict); }

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace platform
