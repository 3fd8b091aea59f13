// The ingress check settings that every site's prober receives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/inbound/tls.h"

namespace db {

struct InboundChecksSettings {
  std::vector<int64_t> Ports;  // never absent: a stored null reads as empty
  bool ICMP = false;
  // nullopt: the default TLS rule; empty: no TLS checks; else exactly these.
  std::optional<std::vector<inbound::TLSCheck>> TLSChecks;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// The TLS argument of a settings change: not given (keep the stored list),
// given as null (the default rule) or given as a list.
struct TLSChecksArg {
  bool given = false;
  std::optional<std::vector<inbound::TLSCheck>> checks;

  static TLSChecksArg NotGiven() { return {}; }
  static TLSChecksArg Null() { return {true, std::nullopt}; }
  static TLSChecksArg List(std::vector<inbound::TLSCheck> v) { return {true, std::move(v)}; }
};

}  // namespace db
