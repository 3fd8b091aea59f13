/*
 * Splits a request target into path and query, decodes both, hands out the body on demand, and
 * supplies status phrases and plain error replies. The Request constructor cuts the target before
 * decoding, then uses PercentDecode for the path and ParseQuery for the pairs. Malformed escapes
 * do not fail the request: the path stays raw and a bad pair is dropped. The body setters only
 * store a source, which ReadBody runs on its first call and whose result it keeps until a setter
 * replaces it.
 */
#include "internal/platform/http_server.h"

#include <algorithm>
#include <optional>

namespace platform {

// ---- Query values -------------------------------------------------------------

namespace {

// Returns -1 for a character that is no hex digit, which PercentDecode tests before it combines
// two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// For a repeated key the first pair wins: a=1&a=2 gives 1, while All gives both in order. An
// absent key and an empty value look the same here; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Values::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: %4 ends too early and fails, while %41 passes and
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would not end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Decoding follows the split, so an escaped separator stays data: a=x%26y&b gives a the value
    // x&y and b an empty one. Only the first equals sign divides, so k=a=b gives k the value a=b.
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

// ---- Request -------------------------------------------------------------------

Request::Request(std::string method, std::string_view target) : method_(std::move(method)) {
  // Only a literal question mark starts the query; an escaped %3F stays in the path. For
  // /a%2Fb?x=1, raw_path_ is /a%2Fb, path_ is /a/b and raw_query_ is x=1.
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  // (Not `= "/"` on the empty string: g++ 12 warns a false -Wrestrict on
  // that in Release, GCC bug 105329.)
  raw_path_ = path.empty() ? std::string(1, '/') : std::string(path);
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  // Plus signs stay as they are in a path; only ParseQuery reads them as spaces.
  auto decoded = PercentDecode(raw_path_);
  path_ = decoded ? std::move(*decoded) : raw_path_;
  query_ = ParseQuery(raw_query_);
  ctx_ = Context::Background();
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

// Overwrites an existing name, which keeps names unique, so PathValue can stop at its first match.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> Request::ReadBody() {
  if (!body_) {
    if (source_) {
      // The result is kept even when it is an error, so a failed read is not tried again by a
      // later call.
      body_ = source_();
    } else {
      body_ = std::string();
    }
  }
  return *body_;
}

void Request::SetBody(std::string body) {
  // The size has to be read before the move below empties body.
  content_length_ = static_cast<int64_t>(body.size());
  source_ = [b = std::move(body)]() -> Result<std::string> { return b; };
  // Forgets an earlier read; otherwise ReadBody would go on returning the old body.
  body_.reset();
}

void Request::SetChunkedBody(std::string body) {
  SetBody(std::move(body));
  // Has to follow SetBody, which stores the real size in this field.
  content_length_ = -1;
}

void Request::SetBodySource(int64_t content_length, BodySource source) {
  content_length_ = content_length;
  source_ = std::move(source);
  body_.reset();
}

// ---- Reply ---------------------------------------------------------------------

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status such as 299 gets an empty phrase, and SerializeHead still writes its
    // number and the space after it.
    default: return "";
  }
}

// Meant for a writer without a status yet: WriteHeader copies the headers, so both are set before
// it, and a status already set would stay. The newline counts in the length, so a text of 9 bytes
// makes a body of 10.
void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace platform
