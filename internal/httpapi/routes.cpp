#include "internal/httpapi/routes.h"

#include <array>

namespace httpapi {
namespace {

// Rows 2 to 13 serve the machine agents and site probers, rows 14 to 64 the
// console and other operators. Every agent and prober route needs the agent
// token but the observed address, which pellick asks for without one.
constexpr std::array<route, 64> kRouteTable = {{
    {"GET /healthz", &Server::handleHealthz, accessOpen},
    {"POST /api/v1/agents/register", &Server::handleAgentRegister, accessAgent},
    {"POST /api/v1/agents/{id}/heartbeat", &Server::handleAgentHeartbeat, accessAgent},
    {"GET /api/v1/agents/{id}/assignment", &Server::handleAgentAssignment, accessAgent},
    {"GET /api/v1/agents/{id}/observed-ip", &Server::handleAgentObservedIP, accessOpen},
    {"POST /api/v1/agents/{id}/self-check", &Server::handleAgentSelfCheck, accessAgent},
    {"POST /api/v1/agents/{id}/events", &Server::handleAgentEvent, accessAgent},
    {"POST /api/v1/agents/{id}/results", &Server::handleAgentResults, accessAgent},
    {"POST /api/v1/agents/{id}/complete", &Server::handleAgentComplete, accessAgent},
    {"POST /api/v1/probers/register", &Server::handleProberRegister, accessAgent},
    {"POST /api/v1/probers/{site_id}/heartbeat", &Server::handleProberHeartbeat, accessAgent},
    {"GET /api/v1/probers/{site_id}/assignments", &Server::handleProberAssignments, accessAgent},
    {"POST /api/v1/probers/{site_id}/results", &Server::handleProberResults, accessAgent},
    {"GET /api/v1/admin/status", &Server::handleAdminStatus, accessAdmin},
    {"GET /api/v1/admin/ips", &Server::handleAdminIPs, accessAdmin},
    {"POST /api/v1/admin/ips", &Server::handleAdminSubmitIPs, accessAdmin},
    {"POST /api/v1/admin/ips/scan", &Server::handleAdminScanFloatingIPs, accessAdmin},
    {"GET /api/v1/admin/ips/scan", &Server::handleAdminScanStatus, accessAdmin},
    {"GET /api/v1/admin/ips/{ip}", &Server::handleAdminIPDetail, accessAdmin},
    {"POST /api/v1/admin/ips/{ip}/cancel", &Server::handleAdminCancelIP, accessAdmin},
    {"DELETE /api/v1/admin/ips/{ip}", &Server::handleAdminDeleteIP, accessAdmin},
    {"POST /api/v1/admin/ips/delete", &Server::handleAdminDeleteIPs, accessAdmin},
    {"POST /api/v1/admin/ips/clear", &Server::handleAdminClearQueue, accessAdmin},
    {"GET /api/v1/admin/validators", &Server::handleAdminValidators, accessAdmin},
    {"POST /api/v1/admin/diagnostics/attach", &Server::handleAdminDiagnosticAttach, accessAdmin},
    {"POST /api/v1/admin/diagnostics/operations", &Server::handleAdminStartDiagnosticOperation, accessAdmin},
    {"GET /api/v1/admin/diagnostics/operations/{id}", &Server::handleAdminDiagnosticOperation, accessAdmin},
    {"POST /api/v1/admin/diagnostics/detach", &Server::handleAdminDiagnosticDetach, accessAdmin},
    {"GET /api/v1/admin/diagnostics", &Server::handleAdminDiagnosticList, accessAdmin},
    {"GET /api/v1/admin/auto-cycle", &Server::handleAdminGetAutoCycle, accessAdmin},
    {"PUT /api/v1/admin/auto-cycle", &Server::handleAdminPutAutoCycle, accessAdmin},
    {"POST /api/v1/admin/auto-cycle/start", &Server::handleAdminStartAutoCycle, accessAdmin},
    {"POST /api/v1/admin/auto-cycle/stop", &Server::handleAdminStopAutoCycle, accessAdmin},
    {"GET /api/v1/admin/registry", &Server::handleAdminRegistry, accessAdmin},
    {"GET /api/v1/admin/registry/breakdown", &Server::handleAdminRegistryBreakdown, accessAdmin},
    {"GET /api/v1/admin/registry/breakdown/list", &Server::handleAdminRegistryBreakdownList, accessAdmin},
    {"GET /api/v1/admin/registry/always-pass", &Server::handleAdminRegistryAlwaysPass, accessAdmin},
    {"GET /api/v1/admin/registry/always-pass/list", &Server::handleAdminRegistryAlwaysPassList, accessAdmin},
    {"GET /api/v1/admin/registry/trend", &Server::handleAdminRegistryTrend, accessAdmin},
    {"GET /api/v1/admin/registry/{ip}", &Server::handleAdminRegistryHistory, accessAdmin},
    {"GET /api/v1/admin/analytics/runs", &Server::handleAnalyticsRuns, accessAdmin},
    {"GET /api/v1/admin/analytics/runs/{id}", &Server::handleAnalyticsRun, accessAdmin},
    {"GET /api/v1/admin/analytics/runs/{id}/lists/{kind}", &Server::handleAnalyticsList, accessAdmin},
    {"GET /api/v1/admin/analytics/compare", &Server::handleAnalyticsCompare, accessAdmin},
    {"GET /api/v1/admin/analytics/compare/lists/{group}", &Server::handleAnalyticsCompareList, accessAdmin},
    {"GET /api/v1/admin/config/subnets", &Server::handleConfigGetSubnets, accessAdmin},
    {"PUT /api/v1/admin/config/subnets", &Server::handleConfigPutSubnets, accessAdmin},
    {"GET /api/v1/admin/config/validators", &Server::handleConfigListValidators, accessAdmin},
    {"POST /api/v1/admin/config/validators", &Server::handleConfigCreateValidator, accessAdmin},
    {"PUT /api/v1/admin/config/validators/{id}", &Server::handleConfigUpdateValidator, accessAdmin},
    {"DELETE /api/v1/admin/config/validators/{id}", &Server::handleConfigDeleteValidator, accessAdmin},
    {"GET /api/v1/admin/config/sites", &Server::handleConfigListSites, accessAdmin},
    {"PUT /api/v1/admin/config/sites/{index}", &Server::handleConfigPutSite, accessAdmin},
    {"DELETE /api/v1/admin/config/sites/{index}", &Server::handleConfigDeleteSite, accessAdmin},
    {"GET /api/v1/admin/config/targets", &Server::handleConfigListTargets, accessAdmin},
    {"PUT /api/v1/admin/config/targets/{group}", &Server::handleConfigPutTargetGroup, accessAdmin},
    {"DELETE /api/v1/admin/config/targets/{group}", &Server::handleConfigDeleteTargetGroup, accessAdmin},
    {"GET /api/v1/admin/config/check-types", &Server::handleConfigListCheckTypes, accessAdmin},
    {"PUT /api/v1/admin/config/check-types/{name}", &Server::handleConfigPutCheckType, accessAdmin},
    {"DELETE /api/v1/admin/config/check-types/{name}", &Server::handleConfigDeleteCheckType, accessAdmin},
    {"GET /api/v1/admin/config/orchestrator", &Server::handleConfigGetOrchestratorSettings, accessAdmin},
    {"PUT /api/v1/admin/config/orchestrator", &Server::handleConfigPutOrchestratorSettings, accessAdmin},
    {"GET /api/v1/admin/config/inbound-checks", &Server::handleConfigGetInboundChecks, accessAdmin},
    {"PUT /api/v1/admin/config/inbound-checks", &Server::handleConfigPutInboundChecks, accessAdmin},
}};

}  // namespace

std::span<const route> routeTable() { return kRouteTable; }

platform::Status routes(platform::Router& router, const std::shared_ptr<Server>& s, std::span<const route> table) {
  for (const auto& row : table) {
    if (row.Access != accessOpen && row.Access != accessAgent && row.Access != accessAdmin) {
      return platform::Fail(platform::Error("httpapi: route registered without a valid access level"));
    }
    platform::Handler h = [s, method = row.Handler](platform::ResponseWriter& w, platform::Request& r) {
      ((*s).*method)(w, r);
    };
    platform::Admitter admit;
    if (row.Access != accessOpen) {
      h = s->Auth.require(row.Access, std::move(h));
      admit = s->Auth.admit(row.Access);
    }
    PLATFORM_RETURN_IF_ERROR(router.Handle(row.Pattern, std::move(h), std::move(admit)));
  }
  return platform::OK();
}

}  // namespace httpapi
