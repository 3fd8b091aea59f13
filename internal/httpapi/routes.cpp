/*
 * Holds the constant list of the API's routes and turns such a list into registrations on a
 * router. A row ties a method and path to a Server member function, an access level and a body
 * cap. Registration walks the rows in order, checks the level, binds the member function to the
 * shared Server, puts the token check around it where the level asks for one, and hands the result
 * to the router. The Server's Auth is used while this happens, so its tokens and log have to be
 * set before; Server::buildRouter sets the log and then passes the table in.
 */
#include "internal/httpapi/routes.h"

#include <array>

namespace httpapi {
namespace {

// Rows 2 to 13 serve the machine agents and site probers, rows 14 to 64 the
// console and other operators. Every agent and prober route needs the agent
// token but the observed address, which pellick asks for without one. GET
// and DELETE routes read no body; the others read one up to the server's
// cap.
constexpr std::array<route, 64> kRouteTable = {{
    {"GET /healthz", &Server::handleHealthz, accessOpen, platform::kNoBody},
    {"POST /api/v1/agents/register", &Server::handleAgentRegister, accessAgent, maxRequestBody},
    {"POST /api/v1/agents/{id}/heartbeat", &Server::handleAgentHeartbeat, accessAgent, maxRequestBody},
    {"GET /api/v1/agents/{id}/assignment", &Server::handleAgentAssignment, accessAgent, platform::kNoBody},
    {"GET /api/v1/agents/{id}/observed-ip", &Server::handleAgentObservedIP, accessOpen, platform::kNoBody},
    {"POST /api/v1/agents/{id}/self-check", &Server::handleAgentSelfCheck, accessAgent, maxRequestBody},
    {"POST /api/v1/agents/{id}/events", &Server::handleAgentEvent, accessAgent, maxRequestBody},
    {"POST /api/v1/agents/{id}/results", &Server::handleAgentResults, accessAgent, maxRequestBody},
    {"POST /api/v1/agents/{id}/complete", &Server::handleAgentComplete, accessAgent, maxRequestBody},
    {"POST /api/v1/probers/register", &Server::handleProberRegister, accessAgent, maxRequestBody},
    {"POST /api/v1/probers/{site_id}/heartbeat", &Server::handleProberHeartbeat, accessAgent, maxRequestBody},
    {"GET /api/v1/probers/{site_id}/assignments", &Server::handleProberAssignments, accessAgent, platform::kNoBody},
    {"POST /api/v1/probers/{site_id}/results", &Server::handleProberResults, accessAgent, maxRequestBody},
    {"GET /api/v1/admin/status", &Server::handleAdminStatus, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/ips", &Server::handleAdminIPs, accessAdmin, platform::kNoBody},
    {"POST /api/v1/admin/ips", &Server::handleAdminSubmitIPs, accessAdmin, maxRequestBody},
    {"POST /api/v1/admin/ips/scan", &Server::handleAdminScanFloatingIPs, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/ips/scan", &Server::handleAdminScanStatus, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/ips/{ip}", &Server::handleAdminIPDetail, accessAdmin, platform::kNoBody},
    {"POST /api/v1/admin/ips/{ip}/cancel", &Server::handleAdminCancelIP, accessAdmin, maxRequestBody},
    {"DELETE /api/v1/admin/ips/{ip}", &Server::handleAdminDeleteIP, accessAdmin, platform::kNoBody},
    {"POST /api/v1/admin/ips/delete", &Server::handleAdminDeleteIPs, accessAdmin, maxRequestBody},
    {"POST /api/v1/admin/ips/clear", &Server::handleAdminClearQueue, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/validators", &Server::handleAdminValidators, accessAdmin, platform::kNoBody},
    {"POST /api/v1/admin/diagnostics/attach", &Server::handleAdminDiagnosticAttach, accessAdmin, maxRequestBody},
    {"POST /api/v1/admin/diagnostics/operations", &Server::handleAdminStartDiagnosticOperation, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/diagnostics/operations/{id}", &Server::handleAdminDiagnosticOperation, accessAdmin, platform::kNoBody},
    {"POST /api/v1/admin/diagnostics/detach", &Server::handleAdminDiagnosticDetach, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/diagnostics", &Server::handleAdminDiagnosticList, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/auto-cycle", &Server::handleAdminGetAutoCycle, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/auto-cycle", &Server::handleAdminPutAutoCycle, accessAdmin, maxRequestBody},
    {"POST /api/v1/admin/auto-cycle/start", &Server::handleAdminStartAutoCycle, accessAdmin, maxRequestBody},
    {"POST /api/v1/admin/auto-cycle/stop", &Server::handleAdminStopAutoCycle, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/registry", &Server::handleAdminRegistry, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/registry/breakdown", &Server::handleAdminRegistryBreakdown, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/registry/breakdown/list", &Server::handleAdminRegistryBreakdownList, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/registry/always-pass", &Server::handleAdminRegistryAlwaysPass, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/registry/always-pass/list", &Server::handleAdminRegistryAlwaysPassList, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/registry/trend", &Server::handleAdminRegistryTrend, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/registry/{ip}", &Server::handleAdminRegistryHistory, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/analytics/runs", &Server::handleAnalyticsRuns, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/analytics/runs/{id}", &Server::handleAnalyticsRun, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/analytics/runs/{id}/lists/{kind}", &Server::handleAnalyticsList, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/analytics/compare", &Server::handleAnalyticsCompare, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/analytics/compare/lists/{group}", &Server::handleAnalyticsCompareList, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/config/subnets", &Server::handleConfigGetSubnets, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/config/subnets", &Server::handleConfigPutSubnets, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/config/validators", &Server::handleConfigListValidators, accessAdmin, platform::kNoBody},
    {"POST /api/v1/admin/config/validators", &Server::handleConfigCreateValidator, accessAdmin, maxRequestBody},
    {"PUT /api/v1/admin/config/validators/{id}", &Server::handleConfigUpdateValidator, accessAdmin, maxRequestBody},
    {"DELETE /api/v1/admin/config/validators/{id}", &Server::handleConfigDeleteValidator, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/config/sites", &Server::handleConfigListSites, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/config/sites/{index}", &Server::handleConfigPutSite, accessAdmin, maxRequestBody},
    {"DELETE /api/v1/admin/config/sites/{index}", &Server::handleConfigDeleteSite, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/config/targets", &Server::handleConfigListTargets, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/config/targets/{group}", &Server::handleConfigPutTargetGroup, accessAdmin, maxRequestBody},
    {"DELETE /api/v1/admin/config/targets/{group}", &Server::handleConfigDeleteTargetGroup, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/config/check-types", &Server::handleConfigListCheckTypes, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/config/check-types/{name}", &Server::handleConfigPutCheckType, accessAdmin, maxRequestBody},
    {"DELETE /api/v1/admin/config/check-types/{name}", &Server::handleConfigDeleteCheckType, accessAdmin, platform::kNoBody},
    {"GET /api/v1/admin/config/orchestrator", &Server::handleConfigGetOrchestratorSettings, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/config/orchestrator", &Server::handleConfigPutOrchestratorSettings, accessAdmin, maxRequestBody},
    {"GET /api/v1/admin/config/inbound-checks", &Server::handleConfigGetInboundChecks, accessAdmin, platform::kNoBody},
    {"PUT /api/v1/admin/config/inbound-checks", &Server::handleConfigPutInboundChecks, accessAdmin, maxRequestBody},
}};

}  // namespace

// The span looks into a constant with static lifetime, so it stays valid for the whole run and
// nothing is copied. The count in the array's type has to move with the rows: one row too many
// doesn't compile, but one too few does, and leaves a last row with an empty pattern and a null
// handler.
std::span<const route> routeTable() { return kRouteTable; }

// Stops at the first row that fails and leaves the earlier rows registered, so a router is of use
// only after success; buildRouter aborts otherwise. `s` must not be null. Each handler holds its
// own share of it, so the router keeps the Server alive, which is why the Server itself holds its
// router weakly. For example, "GET /healthz" is open and gets the bare handler with no admit,
// while "GET /api/v1/admin/status" gets its handler inside require(accessAdmin) and an admit of
// the same level.
platform::Status routes(platform::Router& router, const std::shared_ptr<Server>& s, std::span<const route> table) {
  for (const auto& row : table) {
    // The three levels are named one by one, so a level added to accessLevel, or a value cast from
    // a number, is refused here until this test knows it. It comes before anything is built for
    // the row, so no handler of an unknown level reaches the router.
    if (row.Access != accessOpen && row.Access != accessAgent && row.Access != accessAdmin) {
      return platform::Fail(platform::Error("httpapi: route registered without a valid access level"));
    }
    // The member pointer is copied out of the row, so the handler doesn't depend on the caller's
    // table after this call. Request threads may run the handler at the same time; it changes
    // nothing it captured. The Server is dereferenced first because shared_ptr has no ->*
    // operator.
    platform::Handler h = [s, method = row.Handler](platform::ResponseWriter& w, platform::Request& r) {
      ((*s).*method)(w, r);
    };
    // For an open row `admit` stays unset, and the body cap is the only option given.
    platform::RouteOptions options{.max_body = row.MaxBody};
    if (row.Access != accessOpen) {
      // The bare handler is moved into the check and replaced by the result, so the router never
      // gets one for a guarded row that skips the token.
      h = s->Auth.require(row.Access, std::move(h));
      // This must name the same level as require above, or the decision on the head and the one
      // around the handler would differ. Deciding on the head means a POST without the right token
      // can be turned away before a body of up to 8388608 bytes (8 << 20) is read.
      options.admit = s->Auth.admit(row.Access);
    }
    // A failure of the router, too, ends the registration and goes to the caller unchanged. Moving
    // is fine here, as both objects are made anew for the next row.
    PLATFORM_RETURN_IF_ERROR(router.Handle(row.Pattern, std::move(h), std::move(options)));
  }
  return platform::OK();
}

}  // namespace httpapi
