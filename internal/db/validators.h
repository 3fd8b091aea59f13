// Validator machines and the site slots of the inbound probers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/sqlite.h"

namespace db {

// One validators row, fields in wire order.
struct Validator {
  std::string ValidatorID;
  std::string Hostname;
  std::string OSPortID;  // the cloud port that floating IPs are associated to
  std::string State;
  std::optional<int64_t> CurrentIPID;  // the queue row it works on
  std::string AgentVersion;
  std::optional<WallTime> LastHeartbeatAt;  // none before the first heartbeat
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// Validator states. Unregistered is only the column default; unreachable may
// still hold a queue row; diagnostic never holds one.
inline constexpr std::string_view kValidatorUnregistered = "unregistered";
inline constexpr std::string_view kValidatorIdle = "idle";
inline constexpr std::string_view kValidatorAssigned = "assigned";
inline constexpr std::string_view kValidatorUnreachable = "unreachable";
inline constexpr std::string_view kValidatorDiagnostic = "diagnostic";

// One sites row: a numbered slot (from 1) holding a site id.
struct Site {
  int64_t Index = 0;
  std::string SiteID;
  std::string Hostname;  // as the prober reported it
  std::string State;
  std::optional<WallTime> LastHeartbeatAt;
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// Site states. A slot is unregistered until its prober registers after the
// slot was last written.
inline constexpr std::string_view kSiteUnregistered = "unregistered";
inline constexpr std::string_view kSiteIdle = "idle";
inline constexpr std::string_view kSiteUnreachable = "unreachable";

}  // namespace db
