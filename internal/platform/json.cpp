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

std::string JSONQuote(std::string_view s) {
  return escapeDumped(nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      /*html=*/false);
}

}  // namespace platform
