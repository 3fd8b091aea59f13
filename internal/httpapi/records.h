// The store's and the engine's records as the API sends them: each becomes
// its body record of internal/wire (admin_bodies.h), which the console reads
// with the same definition; and a few JSON helpers of the routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/auto_cycle.h"
#include "internal/db/check_types.h"
#include "internal/db/diagnostic_holds.h"
#include "internal/db/diagnostic_operations.h"
#include "internal/db/inbound_checks.h"
#include "internal/db/queue.h"
#include "internal/db/registry.h"
#include "internal/db/runs.h"
#include "internal/db/checks.h"
#include "internal/db/events.h"
#include "internal/db/settings.h"
#include "internal/db/subnets.h"
#include "internal/db/validators.h"
#include "internal/inbound/tls.h"
#include "internal/orchestrator/diagnostics.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/orchestrator/scan.h"
#include "internal/platform/clock.h"
#include "internal/platform/errors.h"
#include "internal/wire/admin_bodies.h"

namespace httpapi {

// ---- The store's and the engine's records as admin bodies ----
//
// Each returns the record of internal/wire/admin_bodies.h that the route
// encodes (wire::Encode, or wire::AppendJSON row by row); the keys, their
// order and what goes out for an empty value are defined there.

wire::admin::QueueItem toBody(const db::IPQueueItem& item);
wire::admin::Check toBody(const db::Check& c);
wire::admin::Event toBody(const db::Event& e);
// The store form of a validator (the queue's validator list).
wire::admin::Validator toBody(const db::Validator& v);
// An empty state goes out as idle.
wire::admin::ScanStatus toBody(const orchestrator::ScanStatus& s);
wire::admin::SubmitResult toBody(const db::SubmitIPsResult& r);
wire::admin::RegistryItem toBody(const db::RegistrySummary& s);
wire::admin::RegistryCycle toBody(const db::RegistryCycle& c);
wire::admin::AnalyticsRun toBody(const db::RunSummary& s);
wire::admin::DiagnosticHold toBody(const db::DiagnosticHold& h);
wire::admin::DiagnosticResult toBody(const orchestrator::DiagnosticResult& r);
wire::admin::DiagnosticOperation toBody(const db::DiagnosticOperation& op);
wire::admin::AutoCycle toBody(const db::AutoCycle& a);
wire::admin::OrchestratorSettings toBody(const db::Settings& s);
wire::admin::InboundChecks toBody(const db::InboundChecksSettings& s);
wire::admin::SiteConfig toBody(const db::Site& s);
wire::admin::SubnetList toBody(const std::vector<db::Subnet>& subnets);
// The configuration form of a validator.
wire::admin::ValidatorConfig configBody(const db::Validator& v);
// A port refusal as the validator listings show it.
std::optional<wire::admin::PortRefusal> toBody(const std::optional<orchestrator::PortRefusal>& r);

// The bodies of a list, in order: form(item) for each, or toBody.
template <typename T, typename F>
auto bodiesOf(const std::vector<T>& items, F&& form) {
  std::vector<std::decay_t<decltype(form(items.front()))>> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(form(item));
  return out;
}
template <typename T>
auto toBodies(const std::vector<T>& items) {
  return bodiesOf(items, [](const T& item) { return toBody(item); });
}

// The validators as both listings show them, in the given form: with the
// newer of the in-memory and the stored heartbeat, and the refusal their
// port is in, if any.
template <typename F>
auto validatorBodies(orchestrator::Orchestrator& orch, const std::vector<db::Validator>& validators, F&& form) {
  return bodiesOf(validators, [&](db::Validator v) {
    orch.OverlayValidatorHeartbeat(v);
    auto body = form(v);
    body.PortRefusal = toBody(orch.PortRefusalOf(v.ValidatorID));
    return body;
  });
}

// The text an operation's request hash is taken of: the compact
// {"Items":[{"Address":…,"ValidatorID":…},…],"Note":…} with the items as
// trimmed, escaped as every reply is.
std::string diagnosticRequestText(const std::vector<orchestrator::DiagnosticItem>& items, std::string_view note);

// Lower-case hexadecimal SHA-256 of diagnosticRequestText.
platform::Result<std::string> diagnosticRequestHash(const std::vector<orchestrator::DiagnosticItem>& items,
                                                    std::string_view note);

}  // namespace httpapi
