#include "internal/httpapi/body.h"

#include <exception>
#include <sstream>

#include "internal/platform/json.h"
#include "internal/platform/net_errors.h"

namespace httpapi {
namespace {

// How deep arrays and objects may nest in a body. Deeper ones are refused
// before parsing: decoding and copying a JSON value recurse once per level.
constexpr int kMaxJSONDepth = 64;

// Whether the first JSON value of `s` nests deeper than kMaxJSONDepth. Only
// brackets outside strings count; the syntax is left to the parser.
bool nestsTooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;  // the first value has ended
    }
  }
  return false;
}

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

platform::Result<nlohmann::ordered_json> readJSONValue(platform::Request& r) {
  auto body = r.ReadBody();
  if (!body) return platform::Fail(std::move(body.error()));
  if (onlyWhiteSpace(*body)) return platform::Fail(platform::Error(platform::ErrEOF));
  if (nestsTooDeep(*body)) return platform::Fail(platform::Errorf("json: nesting deeper than {} levels", kMaxJSONDepth));
  nlohmann::ordered_json value;
  const size_t size = body->size();
  try {
    // Reading from a stream parses one value and leaves what follows it.
    std::istringstream in(std::move(*body));
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // The parser stopped past the last byte: the body ended inside the value.
    if (e.byte > size || what.find("unexpected end of input") != std::string::npos) {
      return platform::Fail(platform::Error(platform::ErrUnexpectedEOF));
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (size_t close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return platform::Fail(platform::Error(what));
  } catch (const std::exception& e) {
    return platform::Fail(platform::Error(e.what()));
  }
  return value;
}

}  // namespace httpapi
