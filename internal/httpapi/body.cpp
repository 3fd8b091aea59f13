#include "internal/httpapi/body.h"

#include <cctype>
#include <exception>
#include <sstream>

#include "internal/platform/json.h"
#include "internal/platform/net_errors.h"

namespace httpapi {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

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

namespace bodydetail {

std::string kindOf(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

platform::Error typeError(const nlohmann::ordered_json& v, const std::string& path, const std::string& type) {
  if (path.empty()) return platform::Errorf("json: cannot unmarshal {} into value of type {}", kindOf(v), type);
  return platform::Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(v), path, type);
}

std::string join(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

}  // namespace bodydetail

platform::Status BodyFields::decodeObject(const nlohmann::ordered_json& obj, const std::string& path) const {
  std::optional<platform::Error> first;
  for (const auto& [key, value] : obj.items()) {
    const Binding* target = nullptr;
    for (const auto& b : bindings_) {
      if (b.name == key) {
        target = &b;
        break;
      }
    }
    if (target == nullptr) {
      for (const auto& b : bindings_) {
        if (equalFold(b.name, key)) {
          target = &b;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    auto st = target->set(value, bodydetail::join(path, target->name));
    if (!st && !first) first = st.error();
  }
  if (first) return platform::Fail(*first);
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_string()) return platform::Fail(bodydetail::typeError(v, path, "string"));
  out = v.get<std::string>();
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, bool& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_boolean()) return platform::Fail(bodydetail::typeError(v, path, "bool"));
  out = v.get<bool>();
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, nlohmann::ordered_json& out, const std::string&) {
  out = v;
  return platform::OK();
}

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
