// Ingress TLS checks: the check type, its validation, the default rule that
// turns a stored list into the checks actually run, and the JSON form in
// which the store keeps the list.
//
// A TLS list has three forms that callers keep apart: no list (nullopt: the
// default rule applies), an empty list (no TLS checks at all) and a list
// (exactly these checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"

namespace inbound {

// One TLS handshake check made by every site's prober against an address.
struct TLSCheck {
  int64_t Port = 0;     // 1..65535
  std::string Version;  // "1.2" or "1.3"; empty (any version) only in the implied default check

  // Its fields for the wire bodies (internal/wire/fields.h), in the JSON
  // form below.
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("port", self.Port);
    f.Bind("version", self.Version);
  }

  bool operator==(const TLSCheck&) const = default;
};

// JSON form {"port":443,"version":"1.2"}. Decoding ignores unknown keys,
// leaves a missing or null key at its zero value, and throws
// nlohmann::json::type_error for a value of the wrong type (an entry that is
// not an object, a port that is not an integer, a version that is not a
// string). Callers outside this package use DecodeTLSChecks instead.
void to_json(nlohmann::json& j, const TLSCheck& c);
void to_json(nlohmann::ordered_json& j, const TLSCheck& c);
void from_json(const nlohmann::json& j, TLSCheck& c);
void from_json(const nlohmann::ordered_json& j, TLSCheck& c);

// Decodes a stored TLS list: `null` gives nullopt, `[]` an empty list, an
// array of check objects that list. Anything else (bad JSON, another type at
// the top, an entry of the wrong shape) is an error; a null entry decodes as a
// zero check, which ValidateTLSChecks then refuses.
platform::Result<std::optional<std::vector<TLSCheck>>> DecodeTLSChecks(std::string_view json_text);

// The stored text of a TLS list: nullopt gives "null", an empty list "[]", a
// list `[{"port":443,"version":"1.2"}]` (keys in this order).
std::string EncodeTLSChecks(const std::optional<std::vector<TLSCheck>>& checks);

// Checks an explicit list in order and reports the first offending entry:
// "TLS port %d is outside 1..65535", then "TLS port %d requires version 1.2
// or 1.3" (an empty version included), then "duplicate TLS port %d" for a port
// an earlier entry used with any version. An empty list passes; the ports need
// not be among the TCP ports. The errors are plain texts without a kind.
platform::Status ValidateTLSChecks(const std::vector<TLSCheck>& checks);

// The TLS checks actually run: a list (empty or not) is returned unchanged;
// without a list, one check on 443 with any version when 443 is among
// `ports`, else none.
std::vector<TLSCheck> EffectiveTLSChecks(const std::vector<int64_t>& ports,
                                         const std::optional<std::vector<TLSCheck>>& checks);

}  // namespace inbound
