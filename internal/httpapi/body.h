// Reading JSON request bodies into request records.
//
// A request record names its fields once, in a member
//
//   void bindFields(BodyFields& f) { f.Bind("ips", IPs); f.Bind("force", Force); }
//
// and readJSON decodes a body into it: each key of the JSON object goes to
// the field of the same name, or else to the first field whose name equals it
// without regard to letter case; keys without a field are ignored; a key that
// comes twice counts last. Fields whose key is absent keep their value.
//
// Values decode strictly by type: texts from strings, bool from true/false,
// integers from numbers without a fraction or exponent within range, floating
// point from any number, std::vector from arrays, std::map<std::string, T>
// from objects (merged into the map), std::optional<T> holds a T, records
// (types with bindFields) from objects, nlohmann::ordered_json takes any
// value as it is. A null leaves a text, number, bool or record as it was,
// empties a vector or map and resets an optional. A value of the wrong type
// is an error naming the field; decoding goes on and the first such error is
// returned.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace httpapi {

class BodyFields;

template <typename T>
concept bodyRecord = requires(T& t, BodyFields& f) { t.bindFields(f); };

// The fields of one request record, as bindFields names them.
class BodyFields {
 public:
  // Binds the JSON key `name` to `field`, which must outlive the decoding.
  template <typename T>
  void Bind(std::string_view name, T& field);

  // Decodes the members of `obj` (an object) into the bound fields. `path`
  // names the record in error texts ("" for the body itself).
  platform::Status decodeObject(const nlohmann::ordered_json& obj, const std::string& path) const;

 private:
  struct Binding {
    std::string name;
    std::function<platform::Status(const nlohmann::ordered_json& v, const std::string& path)> set;
  };
  std::vector<Binding> bindings_;
};

namespace bodydetail {

std::string kindOf(const nlohmann::ordered_json& v);
platform::Error typeError(const nlohmann::ordered_json& v, const std::string& path, const std::string& type);
std::string join(const std::string& path, std::string_view name);

template <typename T>
std::string typeName();

template <typename T>
struct typeNameOf {
  static std::string get() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float" + std::to_string(8 * sizeof(T));
    } else {
      return "object";
    }
  }
};
template <typename T>
struct typeNameOf<std::vector<T>> {
  static std::string get() { return "[]" + typeName<T>(); }
};
template <typename T>
struct typeNameOf<std::optional<T>> {
  static std::string get() { return typeName<T>(); }
};
template <typename T>
struct typeNameOf<std::map<std::string, T>> {
  static std::string get() { return "map[string]" + typeName<T>(); }
};
template <typename T>
std::string typeName() {
  return typeNameOf<T>::get();
}

}  // namespace bodydetail

// Decodes one JSON value into `out` by the rules above. `path` names the
// place in error texts. (All forms are declared before any is defined, so
// that nested containers find each other.)
platform::Status decodeValue(const nlohmann::ordered_json& v, std::string& out, const std::string& path);
platform::Status decodeValue(const nlohmann::ordered_json& v, bool& out, const std::string& path);
platform::Status decodeValue(const nlohmann::ordered_json& v, nlohmann::ordered_json& out, const std::string& path);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path);
template <typename T>
  requires std::is_floating_point_v<T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path);
template <bodyRecord T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path);
template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::optional<T>& out, const std::string& path);
template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::vector<T>& out, const std::string& path);
template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::map<std::string, T>& out, const std::string& path);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return platform::OK();
    }
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      out = static_cast<T>(n);
      return platform::OK();
    }
  }
  return platform::Fail(bodydetail::typeError(v, path, bodydetail::typeName<T>()));
}

template <typename T>
  requires std::is_floating_point_v<T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_number()) return platform::Fail(bodydetail::typeError(v, path, bodydetail::typeName<T>()));
  out = v.get<T>();
  return platform::OK();
}

template <bodyRecord T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_object()) return platform::Fail(bodydetail::typeError(v, path, bodydetail::typeName<T>()));
  BodyFields f;
  out.bindFields(f);
  return f.decodeObject(v, path);
}

template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::optional<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return platform::OK();
  }
  if (!out) out.emplace();
  return decodeValue(v, *out, path);
}

template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return platform::OK();
  }
  if (!v.is_array()) return platform::Fail(bodydetail::typeError(v, path, bodydetail::typeName<std::vector<T>>()));
  out.clear();
  out.resize(v.size());
  std::optional<platform::Error> first;
  for (size_t i = 0; i < v.size(); i++) {
    auto st = decodeValue(v[i], out[i], path + "[" + std::to_string(i) + "]");
    if (!st && !first) first = st.error();
  }
  if (first) return platform::Fail(*first);
  return platform::OK();
}

template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::map<std::string, T>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return platform::OK();
  }
  if (!v.is_object()) {
    return platform::Fail(bodydetail::typeError(v, path, bodydetail::typeName<std::map<std::string, T>>()));
  }
  std::optional<platform::Error> first;
  for (const auto& [k, item] : v.items()) {
    T value{};
    auto st = decodeValue(item, value, bodydetail::join(path, k));
    if (!st) {
      if (!first) first = st.error();
      continue;
    }
    out[k] = std::move(value);
  }
  if (first) return platform::Fail(*first);
  return platform::OK();
}

template <typename T>
void BodyFields::Bind(std::string_view name, T& field) {
  bindings_.push_back(Binding{std::string(name), [&field](const nlohmann::ordered_json& v, const std::string& path) {
                                return decodeValue(v, field, path);
                              }});
}

// Reads the first JSON value of the request body. Fails with "EOF" (kind
// platform::ErrEOF) on a body that is empty or only white space, with
// "unexpected EOF" (platform::ErrUnexpectedEOF) on one that ends inside the
// value, with "json: nesting deeper than 64 levels" on arrays and objects
// nested deeper than that (refused before parsing), with the parser's
// message on other malformed text, and with the body read's own error. Bytes
// after the first value are not looked at.
platform::Result<nlohmann::ordered_json> readJSONValue(platform::Request& r);

// Reads the request body into `target`. A request without a body, or whose
// declared length is 0, succeeds at once and leaves `target` as it was.
// Routes answer a failure with 400 "invalid body: " and its text.
template <typename T>
platform::Status readJSON(platform::Request& r, T& target) {
  if (r.ContentLength() == 0) return platform::OK();
  auto value = readJSONValue(r);
  if (!value) return platform::Fail(std::move(value.error()));
  return decodeValue(*value, target, "");
}

}  // namespace httpapi
