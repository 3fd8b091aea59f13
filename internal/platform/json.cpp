#include "internal/platform/json.h"

#include <exception>

namespace platform {
namespace {

// Rewrites the two line separators of a dumped text as escapes, and with
// `html` the HTML-sensitive characters too. They can only occur inside string
// literals, where the escape means the same character, so the value is
// unchanged.
std::string escapeDumped(std::string_view text, bool html = true) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!html && (c == '<' || c == '>' || c == '&')) {
      out.push_back(c);
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <typename Json>
std::string dump(const Json& value) {
  return escapeDumped(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string EscapeJSONText(std::string_view json) { return escapeDumped(json); }

std::string DumpJSON(const nlohmann::json& value) { return dump(value); }

std::string DumpJSON(const nlohmann::ordered_json& value) { return dump(value); }

std::string JSONString(std::string_view s) { return dump(nlohmann::json(std::string(s))); }

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4
// bytes, as the Unicode standard's table of well-formed sequences has them:
// no overlong forms, no surrogates, nothing past U+10FFFF); 0 when there is
// none there.
size_t utf8Sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Texts of printable ASCII and well-formed UTF-8 that need no escape are
  // written as they stand; anything else (a quote, a backslash, a control
  // character, an HTML-sensitive character, a line separator, bad UTF-8)
  // goes the way of JSONString.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7F) {
        out += JSONString(s);
        return;
      }
      i++;
      continue;
    }
    const size_t n = utf8Sequence(s.substr(i));
    if (n == 0 || (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))) {
      out += JSONString(s);
      return;
    }
    i += n;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  out += s;
  out += '"';
}

std::string JSONQuote(std::string_view s) {
  return escapeDumped(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      /*html=*/false);
}

}  // namespace platform
