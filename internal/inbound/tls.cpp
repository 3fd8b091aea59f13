/*
 * Turns TLS check lists into JSON text and back, validates them and works out which checks apply.
 * The shape of an entry is judged in one place, checkShapeError, which serves both the throwing
 * nlohmann conversions and DecodeTLSChecks, which returns errors. Decoding looks at types only;
 * ranges and versions are left to ValidateTLSChecks, so a decoded list still has to be validated.
 */
#include "internal/inbound/tls.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "internal/platform/json.h"

namespace inbound {
namespace {

using nlohmann::json;

template <typename Json>
std::string aType(const Json& j) {
  std::string_view name = j.type_name();
  // The type name of every JSON number is "number", so 443 gives "a number", while [] gives "an
  // array".
  return fmt::format("{} {}", name == "object" || name == "array" ? "an" : "a", name);
}

// Why `j` cannot be read as a check (`label` names the entry in the text);
// empty when it can.
template <typename Json>
std::string checkShapeError(const Json& j, std::string_view label) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fmt::format("{} is {}, not an object", label, aType(j));
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too. A
    // value such as 18446744073709551615 parses as unsigned and would turn negative in the later
    // conversion to int64_t.
    if (it->is_number_unsigned()) {
      if (it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fmt::format("{}: port {} is out of range", label, it->dump());
      }
    } else if (it->is_number_float()) {
      // A whole number written as 443.0 is refused here as well, since the parser stores it as a
      // float.
      return fmt::format("{}: port {} is not an integer", label, it->dump());
    } else if (!it->is_number_integer()) {
      return fmt::format("{}: port is {}, not an integer", label, aType(*it));
    }
  }
  if (auto it = j.find("version"); it != j.end() && !it->is_null() && !it->is_string()) {
    return fmt::format("{}: version is {}, not a string", label, aType(*it));
  }
  return {};
}

template <typename Json>
void toJSON(Json& j, const TLSCheck& c) {
  j = Json::object();
  j["port"] = c.Port;
  j["version"] = c.Version;
}

template <typename Json>
void fromJSON(const Json& j, TLSCheck& c) {
  if (std::string why = checkShapeError(j, "TLS check"); !why.empty()) {
    throw Json::type_error::create(302, why, &j);
  }
  // Clears both fields first, so a reused check keeps no old value for a key that is missing or
  // null.
  c = TLSCheck{};
  if (j.is_null()) return;
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) c.Port = it->template get<int64_t>();
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) c.Version = it->template get<std::string>();
}

}  // namespace

// nlohmann finds these by argument-dependent lookup, so they must stay in the namespace of
// TLSCheck.
void to_json(nlohmann::json& j, const TLSCheck& c) { toJSON(j, c); }
void to_json(nlohmann::ordered_json& j, const TLSCheck& c) { toJSON(j, c); }
void from_json(const nlohmann::json& j, TLSCheck& c) { fromJSON(j, c); }
void from_json(const nlohmann::ordered_json& j, TLSCheck& c) { fromJSON(j, c); }

platform::Result<std::optional<std::vector<TLSCheck>>> DecodeTLSChecks(std::string_view json_text) {
  PLATFORM_ASSIGN_OR_RETURN(json j, platform::ParseJSON(json_text));
  if (j.is_null()) return std::optional<std::vector<TLSCheck>>();
  if (!j.is_array()) return platform::Fail(platform::Errorf("TLS checks are {}, not an array", aType(j)));
  std::vector<TLSCheck> out;
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // Testing the shape before get lets the error name the entry's index and keeps from_json from
    // throwing out of this function.
    if (std::string why = checkShapeError(j[i], fmt::format("TLS check {}", i)); !why.empty()) {
      return platform::Fail(platform::Error(std::move(why)));
    }
    out.push_back(j[i].get<TLSCheck>());
  }
  return std::optional<std::vector<TLSCheck>>(std::move(out));
}

std::string EncodeTLSChecks(const std::optional<std::vector<TLSCheck>>& checks) {
  if (!checks) return "null";
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const TLSCheck& c : *checks) j.push_back(c);
  return platform::DumpJSON(j);
}

platform::Status ValidateTLSChecks(const std::vector<TLSCheck>& checks) {
  std::unordered_set<int64_t> seen;
  for (const TLSCheck& c : checks) {
    if (c.Port < 1 || c.Port > 65535) return platform::Fail(platform::Errorf("TLS port {} is outside 1..65535", c.Port));
    if (c.Version != "1.2" && c.Version != "1.3") {
      return platform::Fail(platform::Errorf("TLS port {} requires version 1.2 or 1.3", c.Port));
    }
    if (!seen.insert(c.Port).second) return platform::Fail(platform::Errorf("duplicate TLS port {}", c.Port));
  }
  return platform::OK();
}

std::vector<TLSCheck> EffectiveTLSChecks(const std::vector<int64_t>& ports,
                                         const std::optional<std::vector<TLSCheck>>& checks) {
  if (checks) return *checks;
  // Only nullopt gets this far: a list that is present but empty has already been returned.
  if (std::find(ports.begin(), ports.end(), 443) != ports.end()) return {TLSCheck{443, ""}};
  return {};
}

}  // namespace inbound
