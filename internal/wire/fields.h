// One definition of a JSON body, read and written by the same field list.
//
// A body record names its fields once, in a static member template that is
// handed the record itself (a T& when decoding, a const T& when encoding)
// and a field list:
//
//   struct completeBody {
//     int64_t IPID = 0;
//     std::optional<int64_t> Attempt;
//     template <typename Self, typename F>
//     static void bindFields(Self& self, F& f) {
//       f.Bind("ip_id", self.IPID);
//       f.Bind("attempt", self.Attempt, wire::Empty::Omit);
//     }
//   };
//
// The record goes as `self` rather than as `this` so that one list serves
// the decoder, which writes the fields, and the encoder, which only reads
// them from a const record.
//
// Decoding (Decode, decodeValue): each key of the JSON object goes to the
// field of the same name, or else to the first field whose name equals it
// without regard to letter case; keys without a field are ignored; a key
// that comes twice counts last. Fields whose key is absent keep their value.
// Values decode strictly by type: texts from strings, bool from true/false,
// integers from numbers without a fraction or exponent within range,
// floating point from any number, platform::WallTime from a time text
// (platform::ParseTimeText), std::vector from arrays, std::map<std::string,
// T> from objects (merged into the map), std::optional<T> holds a T, records
// from objects, nlohmann::ordered_json takes any value as it is. A null
// leaves a text, number, bool, time or record as it was, empties a vector or
// map and resets an optional. A value of the wrong type is an error naming
// the field ("json: cannot unmarshal string into field results[0].ip_id of
// type int64"); decoding goes on and the first such error is returned. The
// policy given to Bind plays no part in decoding.
//
// Encoding (Encode, encodeValue): an object whose keys come in Bind order
// (nlohmann::ordered_json), each value in the form decoding reads: a time as
// platform::FormatTimeText, an optional without a value as null, a map's
// keys in their sorted order. What goes out for a field whose value is empty
// is the policy given to its Bind (see Empty).
//
// A record may name itself in error texts with a member
// `static constexpr std::string_view kTypeName`; others are "object".
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace wire {

// What the encoder writes for a field whose value is empty: 0 of a number,
// false, "", an empty vector or map, an optional without a value, a null
// ordered_json, the zero WallTime (1970-01-01T00:00:00Z). A record is never
// empty. A value that is not empty is always written.
enum class Empty {
  Write,  // the key with the value as it is (an optional without one as null)
  Omit,   // no key at all
  Null,   // the key with null
};

class Decoder;
class Encoder;

// A type whose fields are named by `static void bindFields(Self&, F&)` as
// shown above.
template <typename T>
concept Record = requires(T& t, const T& c, Decoder& d, Encoder& e) {
  T::bindFields(t, d);
  T::bindFields(c, e);
};

// The decoding side of a field list: binds keys to the fields of one record.
class Decoder {
 public:
  // Binds the JSON key `name` to `field`, which must outlive the decoding.
  // The policy is the encoder's and is ignored here.
  template <typename T>
  void Bind(std::string_view name, T& field, Empty when = Empty::Write);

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

// The encoding side of a field list: writes the fields of one record, in
// Bind order, into a JSON object.
class Encoder {
 public:
  // `out` becomes an empty object that the Binds fill.
  explicit Encoder(nlohmann::ordered_json& out) : out_(out) { out_ = nlohmann::ordered_json::object(); }

  // Writes `field` under the key `name`, or what `when` says for an empty
  // value.
  template <typename T>
  void Bind(std::string_view name, const T& field, Empty when = Empty::Write);

 private:
  nlohmann::ordered_json& out_;
};

namespace detail {

std::string kindOf(const nlohmann::ordered_json& v);
platform::Error typeError(const nlohmann::ordered_json& v, const std::string& path, const std::string& type);
std::string join(const std::string& path, std::string_view name);

template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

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
    } else if constexpr (std::is_same_v<T, platform::WallTime>) {
      return "time";
    } else if constexpr (requires { T::kTypeName; }) {
      return std::string(T::kTypeName);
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

}  // namespace detail

// Whether the encoder counts `v` as empty (see Empty).
template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, platform::WallTime>) {
    return v == platform::WallTime{};
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return v.is_null();
  } else if constexpr (detail::isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();  // texts, vectors, maps
  } else {
    return false;  // records
  }
}

// Decodes one JSON value into `out` by the rules above. `path` names the
// place in error texts. (All forms are declared before any is defined, so
// that nested containers find each other.)
platform::Status decodeValue(const nlohmann::ordered_json& v, std::string& out, const std::string& path);
platform::Status decodeValue(const nlohmann::ordered_json& v, bool& out, const std::string& path);
platform::Status decodeValue(const nlohmann::ordered_json& v, nlohmann::ordered_json& out, const std::string& path);
platform::Status decodeValue(const nlohmann::ordered_json& v, platform::WallTime& out, const std::string& path);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path);
template <typename T>
  requires std::is_floating_point_v<T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path);
template <Record T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path);
template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::optional<T>& out, const std::string& path);
template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::vector<T>& out, const std::string& path);
template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, std::map<std::string, T>& out, const std::string& path);

// The JSON form of one value by the rules above.
nlohmann::ordered_json encodeValue(const std::string& v);
nlohmann::ordered_json encodeValue(bool v);
nlohmann::ordered_json encodeValue(const nlohmann::ordered_json& v);
nlohmann::ordered_json encodeValue(platform::WallTime v);
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
nlohmann::ordered_json encodeValue(T v);
template <Record T>
nlohmann::ordered_json encodeValue(const T& v);
template <typename T>
nlohmann::ordered_json encodeValue(const std::optional<T>& v);
template <typename T>
nlohmann::ordered_json encodeValue(const std::vector<T>& v);
template <typename T>
nlohmann::ordered_json encodeValue(const std::map<std::string, T>& v);

// Decodes a whole body into `out` (path ""). The nlohmann::json form is for
// values parsed without key order (platform::ParseJSON).
template <typename T>
platform::Status Decode(const nlohmann::ordered_json& v, T& out) {
  return decodeValue(v, out, "");
}
template <typename T>
platform::Status Decode(const nlohmann::json& v, T& out) {
  return decodeValue(nlohmann::ordered_json(v), out, "");
}

// The body of `v`: for a record, an object in Bind order.
template <typename T>
nlohmann::ordered_json Encode(const T& v) {
  return encodeValue(v);
}

// ---- templates ----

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
  return platform::Fail(detail::typeError(v, path, detail::typeName<T>()));
}

template <typename T>
  requires std::is_floating_point_v<T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_number()) return platform::Fail(detail::typeError(v, path, detail::typeName<T>()));
  out = v.get<T>();
  return platform::OK();
}

template <Record T>
platform::Status decodeValue(const nlohmann::ordered_json& v, T& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_object()) return platform::Fail(detail::typeError(v, path, detail::typeName<T>()));
  Decoder f;
  T::bindFields(out, f);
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
  if (!v.is_array()) return platform::Fail(detail::typeError(v, path, detail::typeName<std::vector<T>>()));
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
    return platform::Fail(detail::typeError(v, path, detail::typeName<std::map<std::string, T>>()));
  }
  std::optional<platform::Error> first;
  for (const auto& [k, item] : v.items()) {
    T value{};
    auto st = decodeValue(item, value, detail::join(path, k));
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
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
nlohmann::ordered_json encodeValue(T v) {
  return nlohmann::ordered_json(v);
}

template <Record T>
nlohmann::ordered_json encodeValue(const T& v) {
  nlohmann::ordered_json out;
  Encoder e(out);
  T::bindFields(v, e);
  return out;
}

template <typename T>
nlohmann::ordered_json encodeValue(const std::optional<T>& v) {
  if (!v) return nullptr;
  return encodeValue(*v);
}

template <typename T>
nlohmann::ordered_json encodeValue(const std::vector<T>& v) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : v) out.push_back(encodeValue(item));
  return out;
}

template <typename T>
nlohmann::ordered_json encodeValue(const std::map<std::string, T>& v) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [k, item] : v) out[k] = encodeValue(item);
  return out;
}

template <typename T>
void Decoder::Bind(std::string_view name, T& field, Empty) {
  bindings_.push_back(Binding{std::string(name), [&field](const nlohmann::ordered_json& v, const std::string& path) {
                                return decodeValue(v, field, path);
                              }});
}

template <typename T>
void Encoder::Bind(std::string_view name, const T& field, Empty when) {
  if (when != Empty::Write && isEmpty(field)) {
    if (when == Empty::Null) out_[std::string(name)] = nullptr;
    return;
  }
  out_[std::string(name)] = encodeValue(field);
}

}  // namespace wire
