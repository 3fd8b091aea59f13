// A body field whose absence and null are two different inputs: absent (the
// key was not sent), null, or a value.
//
// Decoding a key sets null or a value; a key that does not come leaves the
// field absent. Encoding writes null or the value; an absent field counts as
// empty (wire::Empty), so that a Bind with Empty::Omit leaves its key out.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"
#include "internal/wire/fields.h"

namespace wire {

template <typename T>
struct Given {
  enum class State { Absent, Null, Value };
  State state = State::Absent;
  T value{};

  static Given Absent() { return {}; }
  static Given Null() { return {State::Null, T{}}; }
  static Given Of(T v) { return {State::Value, std::move(v)}; }

  bool IsAbsent() const { return state == State::Absent; }
  bool IsNull() const { return state == State::Null; }
  bool HasValue() const { return state == State::Value; }
  // The encoder's emptiness (see wire::isEmpty).
  bool empty() const { return IsAbsent(); }

  bool operator==(const Given&) const = default;
};

template <typename T>
platform::Status decodeValue(const nlohmann::ordered_json& v, Given<T>& out, const std::string& path) {
  if (v.is_null()) {
    out = Given<T>::Null();
    return platform::OK();
  }
  out.state = Given<T>::State::Value;
  return decodeValue(v, out.value, path);
}

template <typename T>
nlohmann::ordered_json encodeValue(const Given<T>& v) {
  if (!v.HasValue()) return nullptr;
  return encodeValue(v.value);
}

}  // namespace wire
