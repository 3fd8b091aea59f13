// Records of diagnostic holds as the engine hands them out: one requested
// address, the outcome per address, and what the checks before an attach
// found.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/db/validators.h"
#include "internal/openstack/floating_ip_client.h"
#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace orchestrator {

// One address to put on diagnostic. The caller has trimmed both texts and
// refused an empty address.
struct DiagnosticItem {
  std::string Address;
  std::string ValidatorID;  // empty: any idle validator with a port
};

// The outcome for one address. An attached or detached result carries the
// validator and the floating IP id and no reason; a rejected one carries the
// address and the reason only.
struct DiagnosticResult {
  std::string Address;      // "address"
  std::string Status;       // "status": kDiagnosticAttached, kDiagnosticDetached or kDiagnosticRejected
  std::string ValidatorID;  // "validator_id", left out when empty
  std::string FIPID;        // "fip_id", left out when empty
  std::string Reason;       // "reason", left out when empty

  bool operator==(const DiagnosticResult&) const = default;
};

inline constexpr std::string_view kDiagnosticAttached = "attached";
inline constexpr std::string_view kDiagnosticDetached = "detached";
inline constexpr std::string_view kDiagnosticRejected = "rejected";



inline std::ostream& operator<<(std::ostream& os, const DiagnosticResult& r) {
  return os << "{" << r.Address << " " << r.Status << " v=" << r.ValidatorID << " fip=" << r.FIPID
            << " reason=" << r.Reason << "}";
}

// What the checks before an attach found: either the validator and the
// floating IP, or a rejection reason, or an error. A transient cloud failure
// gives both a reason and the error, so that a caller that can wait may try
// again while one that cannot rejects with the reason.
struct DiagnosticPreparation {
  std::optional<db::Validator> Validator;
  std::optional<openstack::FloatingIP> FIP;
  std::string Reason;
  std::optional<platform::Error> Err;
};

// The reason an operation item shows while it waits for another look at the
// cloud, and how long it waits.
inline constexpr std::string_view kDiagnosticRetryNote = "Проверяем состояние привязки в OpenStack";
inline constexpr platform::Duration kDiagnosticRetryDelay = std::chrono::seconds(2);

// How often the operations worker looks for due items without a wake-up.
inline constexpr platform::Duration kDiagnosticWorkerPeriod = std::chrono::seconds(1);

}  // namespace orchestrator
