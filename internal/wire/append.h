// A record's body appended to a text as it is encoded, for replies written
// row by row: AppendJSON(out, v) appends exactly the bytes
// platform::DumpJSON(wire::Encode(v)) gives, without building the JSON value
// (the rows of a large listing are written in pieces, see httpapi/stream.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/clock.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"
#include "internal/wire/fields.h"

namespace wire {

template <typename T>
void appendValue(std::string& out, const T& v);

// `"name":` for a key, after a comma when `comma`; a plain name (letters,
// digits, "_"), as every record's keys are, goes as it is, any other through
// the escaping of texts.
inline void appendKey(std::string& out, std::string_view name, bool comma) {
  static constexpr auto plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return t;
  }();
  for (char c : name) {
    if (!plain[static_cast<unsigned char>(c)]) {
      if (comma) out += ',';
      platform::AppendJSONString(out, name);
      out += ':';
      return;
    }
  }
  const size_t at = out.size();
  out.resize(at + name.size() + 3 + (comma ? 1 : 0));
  char* p = out.data() + at;
  if (comma) *p++ = ',';
  *p++ = '"';
  p = std::copy(name.begin(), name.end(), p);
  *p++ = '"';
  *p = ':';
}

// The appending side of a field list: writes `,"key":value` pieces in Bind
// order, with the policies of Encoder.
class Appender {
 public:
  // `continues`: the object already holds members, so the first Bind
  // starts with a comma (the members after a list written row by row).
  explicit Appender(std::string& out, bool continues = false) : out_(out), first_(!continues) {}

  template <typename T>
  void Bind(std::string_view name, const T& field, Empty when = Empty::Write) {
    if (when == Empty::Omit && isEmpty(field)) return;
    appendKey(out_, name, !first_);
    first_ = false;
    if (when == Empty::Null && isEmpty(field)) {
      out_ += "null";
      return;
    }
    appendValue(out_, field);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    platform::AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    const fmt::format_int digits(v);
    out.append(digits.data(), digits.size());
  } else if constexpr (std::is_same_v<T, platform::WallTime>) {
    platform::AppendJSONString(out, platform::FormatTimeText(v));
  } else if constexpr (detail::isOptional<T>::value) {
    if (!v) {
      out += "null";
    } else {
      appendValue(out, *v);
    }
  } else if constexpr (Record<T>) {
    out += '{';
    Appender a(out);
    T::bindFields(v, a);
    out += '}';
  } else if constexpr (requires { v.begin()->first; }) {  // maps, keys in order
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      appendKey(out, k, !first);
      first = false;
      appendValue(out, item);
    }
    out += '}';
  } else if constexpr (requires { v.begin(); v.size(); } && !std::is_same_v<T, nlohmann::ordered_json>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      appendValue(out, item);
    }
    out += ']';
  } else {
    out += platform::DumpJSON(nlohmann::ordered_json(encodeValue(v)));  // numbers with a fraction, raw values
  }
}

// Appends the compact text of `v`'s body.
template <typename T>
void AppendJSON(std::string& out, const T& v) {
  appendValue(out, v);
}

}  // namespace wire
