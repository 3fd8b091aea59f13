/*
 * Holds the non-template half of decoding and encoding: matching object keys to bound fields,
 * converting single values and wording type errors. A record's decodeValue fills a Decoder through
 * bindFields, then decodeObject hands each matched member to its binding's `set`, which calls a
 * decodeValue again with a longer path. Failures travel up as a Status; decodeObject keeps the
 * first and reads on, so one bad field does not hide the others.
 */
#include "internal/wire/fields.h"

#include "internal/platform/http_headers.h"
#include "internal/platform/timetext.h"

namespace wire {
namespace detail {

std::string kindOf(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    // The number itself goes into the text: 1.5 for an integer gives "cannot unmarshal number
    // 1.5".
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

}  // namespace detail

// Fields that decode stay written even when another fails, so a failed record may be half filled.
platform::Status Decoder::decodeObject(const nlohmann::ordered_json& obj, const std::string& path) const {
  std::optional<platform::Error> first;
  for (const auto& [key, value] : obj.items()) {
    const Binding* target = nullptr;
    for (const auto& b : bindings_) {
      if (b.name == key) {
        target = &b;
        break;
      }
    }
    // Runs only after no exact name matched; in one pass, a field "id" bound first would take the
    // key "ID" from a later field "ID".
    if (target == nullptr) {
      for (const auto& b : bindings_) {
        if (platform::EqualFold(b.name, key)) {
          target = &b;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    // The path takes the field's name, so a key "IP_ID" is reported as ip_id.
    auto st = target->set(value, detail::join(path, target->name));
    if (!st && !first) first = st.error();
  }
  if (first) return platform::Fail(*first);
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_string()) return platform::Fail(detail::typeError(v, path, "string"));
  out = v.get<std::string>();
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, bool& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_boolean()) return platform::Fail(detail::typeError(v, path, "bool"));
  out = v.get<bool>();
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, nlohmann::ordered_json& out, const std::string&) {
  // No null check here: a null is a value of its own and replaces what `out` held.
  out = v;
  return platform::OK();
}

platform::Status decodeValue(const nlohmann::ordered_json& v, platform::WallTime& out, const std::string& path) {
  if (v.is_null()) return platform::OK();
  if (!v.is_string()) return platform::Fail(detail::typeError(v, path, "time"));
  // get_ref throws on any other type, so the is_string check must come first.
  auto t = platform::ParseTimeText(v.get_ref<const std::string&>());
  if (!t) {
    if (path.empty()) return platform::Fail(platform::Wrap("json", t.error()));
    return platform::Fail(platform::Wrapf(t.error(), "json: field {}", path));
  }
  out = *t;
  return platform::OK();
}

nlohmann::ordered_json encodeValue(const std::string& v) { return v; }
nlohmann::ordered_json encodeValue(bool v) { return v; }
nlohmann::ordered_json encodeValue(const nlohmann::ordered_json& v) { return v; }
nlohmann::ordered_json encodeValue(platform::WallTime v) { return platform::FormatTimeText(v); }

}  // namespace wire
