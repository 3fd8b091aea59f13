// The JSON forms of the store's and the engine's records as the API sends
// them. Store records go out as they are: their field names are the keys, in
// field order, optional fields are null when absent and times use the time
// text form. The engine's scan status, the configuration records, the
// automatic cycle, subnets and diagnostics go out in snake_case forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/auto_cycle.h"
#include "internal/db/check_types.h"
#include "internal/db/diagnostic_holds.h"
#include "internal/db/diagnostic_operations.h"
#include "internal/db/inbound_checks.h"
#include "internal/db/queue.h"
#include "internal/db/settings.h"
#include "internal/db/subnets.h"
#include "internal/db/validators.h"
#include "internal/inbound/tls.h"
#include "internal/orchestrator/diagnostics.h"
#include "internal/orchestrator/scan.h"
#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace httpapi {

// A time in the time text form; null when absent.
nlohmann::ordered_json timeJSON(const std::optional<platform::WallTime>& t);

// A list of texts; [] (never null) when empty.
nlohmann::ordered_json textList(const std::vector<std::string>& texts);

// Each element's JSON form in a list; [] when the list is empty.
template <typename T, typename F>
nlohmann::ordered_json jsonList(const std::vector<T>& items, F&& form) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(form(item));
  return out;
}

// The same, but null when the list is empty: the form of store lists that
// read back as "none" when they hold nothing.
template <typename T, typename F>
nlohmann::ordered_json jsonListOrNull(const std::vector<T>& items, F&& form) {
  if (items.empty()) return nullptr;
  return jsonList(items, std::forward<F>(form));
}

// {"ID":…,"IPAddress":…,…,"UpdatedAt":…}: the twenty fields of a queue row.
nlohmann::ordered_json ToJSON(const db::IPQueueItem& item);

// {"ValidatorID":…,…,"UpdatedAt":…}: the nine fields of a validator.
nlohmann::ordered_json ToJSON(const db::Validator& v);

// The scan status: {"state","running","dry_run","pages","discovered","free",
// "added","requeued","reordered","skipped_in_progress","started_at",
// "finished_at","error"}.
nlohmann::ordered_json ToJSON(const orchestrator::ScanStatus& s);

// ---- Configuration ----

// {"validator_id","hostname","os_port_id","state","last_heartbeat_at"}.
nlohmann::ordered_json validatorDTO(const db::Validator& v);

// {"index","site_id","hostname","state","last_heartbeat_at"}.
nlohmann::ordered_json siteDTO(const db::Site& s);

// {"name","targets"}; targets [] when empty.
nlohmann::ordered_json targetGroupDTO(std::string_view name, const std::vector<std::string>& targets);

// {"name","enabled","targets"}; targets null when the type has no list.
nlohmann::ordered_json checkTypeDTO(std::string_view name, bool enabled,
                                    const std::optional<std::vector<std::string>>& targets);

// {"fip_settle_seconds","history_retention_cycles","self_check_max_attempts"}.
nlohmann::ordered_json orchestratorSettingsDTO(const db::Settings& s);

// A TLS check list: null for no list (the default rule), else the list.
nlohmann::ordered_json tlsChecksJSON(const std::optional<std::vector<inbound::TLSCheck>>& checks);

// A port list; [] when empty.
nlohmann::ordered_json portsJSON(const std::vector<int64_t>& ports);

// {"ports","icmp","tls_checks"}.
nlohmann::ordered_json inboundChecksDTO(const db::InboundChecksSettings& s);

// ---- Automatic cycle and subnets ----

// The twelve fields of the stored row: {"enabled","interval_seconds",
// "max_run_seconds","phase","run_started_at","next_run_at",
// "last_run_started_at","last_run_finished_at","last_outcome","last_error",
// "last_scanned_free","runs_total"}.
nlohmann::ordered_json autoCycleDTO(const db::AutoCycle& a);

// {"subnets":[{"cidr":…,"label":…},…]}: a label only when not empty, the list
// [] when there are none.
nlohmann::ordered_json subnetsDTO(const std::vector<db::Subnet>& subnets);

// ---- Diagnostics ----

// {"address","validator_id","fip_id","note","created_at"}; never the port.
nlohmann::ordered_json diagnosticHoldDTO(const db::DiagnosticHold& h);

// {"id","items":[{"address","status","validator_id","fip_id","reason"},…]};
// the last three keys of an item only when not empty.
nlohmann::ordered_json diagnosticOperationDTO(const db::DiagnosticOperation& op);

// The text an operation's request hash is taken of: the compact
// {"Items":[{"Address":…,"ValidatorID":…},…],"Note":…} with the items as
// trimmed, escaped as every reply is.
std::string diagnosticRequestText(const std::vector<orchestrator::DiagnosticItem>& items, std::string_view note);

// Lower-case hexadecimal SHA-256 of diagnosticRequestText.
platform::Result<std::string> diagnosticRequestHash(const std::vector<orchestrator::DiagnosticItem>& items,
                                                    std::string_view note);

}  // namespace httpapi
