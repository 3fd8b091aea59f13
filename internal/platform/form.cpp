/*
 * Turns urlencoded text into ordered name and value pairs, stopping at the first error. ParseForm
 * picks the body, the query or both and hands each to ParseQueryStrict, which splits the raw text
 * and decodes names and values one by one. Splitting comes before decoding, so an escaped '&', '='
 * or ';' is plain data.
 */
#include "internal/platform/form.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/platform/quote.h"

namespace platform {

namespace {

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F can
// have.
bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first malformed escape of `s` ("%zz", "%4", "%"), for the error text.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Needs two more characters: in "a%4" the '%' is at 1 and 1 + 2 is not below 3, so "%4" is
    // returned.
    if (i + 2 < s.size() && hexDigit(s[i + 1]) && hexDigit(s[i + 2])) {
      i += 2;
      continue;
    }
    return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
  }
  return std::string();
}

Result<std::string> unescape(std::string_view s) {
  // With `true`, '+' is read as a space.
  auto decoded = PercentDecode(s, true);
  if (!decoded) return Fail(Errorf("invalid URL escape {}", Quote(badEscape(s))));
  return std::move(*decoded);
}

bool isURLEncodedForm(const Request& r) {
  std::string ct = r.Header().Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  ct.erase(ct.begin(), std::find_if(ct.begin(), ct.end(), notSpace));
  // base() points just past the last character that is not a space; a blank text ends up empty.
  ct.erase(std::find_if(ct.rbegin(), ct.rend(), notSpace).base(), ct.end());
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
  return ct == "application/x-www-form-urlencoded";
}

}  // namespace

Result<Values> ParseQueryStrict(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without the npos check, npos + 1 would wrap to 0 and the loop would never end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Fail(Error("invalid semicolon separator in query"));
    if (pair.empty()) continue;
    // The first '=' separates, so "a=b=c" has the value "b=c".
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

Result<Form> ParseForm(Request& r, size_t max_body_bytes) {
  Form form;
  const std::string& m = r.Method();
  if ((m == "POST" || m == "PUT" || m == "PATCH") && isURLEncodedForm(r)) {
    // Refuses on the declared length alone. A body without one gets past this and is measured
    // after reading.
    if (max_body_bytes > 0 && r.ContentLength() > static_cast<int64_t>(max_body_bytes)) {
      return Fail(Error(ErrBodyTooLarge));
    }
    auto body = r.ReadBody();
    if (!body) return Fail(body.error());
    if (max_body_bytes > 0 && body->size() > max_body_bytes) return Fail(Error(ErrBodyTooLarge));
    auto post = ParseQueryStrict(*body);
    if (!post) return Fail(post.error());
    form.Post = std::move(*post);
  }
  // Parsed after the body, so when both are malformed the body's error is reported.
  auto query = ParseQueryStrict(r.RawQuery());
  if (!query) return Fail(query.error());
  // Body fields go in first; a name found in both places keeps both entries, in that order.
  form.All = form.Post;
  for (const auto& [k, v] : query->Pairs()) form.All.Add(k, v);
  return form;
}

}  // namespace platform
