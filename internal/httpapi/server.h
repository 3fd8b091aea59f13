// The control service's HTTP JSON API: the server record every route handler
// hangs off, and the handler that serves /healthz and every route under
// /api/v1 with its access level.
//
// Start-up builds the API once: New, then WithAuth with the two tokens, then
// Handler, which it serves with platform::HTTPServer. Handlers run on request
// threads at the same time; they share the store and the orchestrator (both
// safe for concurrent use) and the analysis cache (behind its own lock), and
// read nothing else of the Server that changes after Handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>

#include "internal/httpapi/analytics_cache.h"
#include "internal/httpapi/auth.h"
#include "internal/platform/clock.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"

namespace platform {
class Router;
}
namespace db {
class DB;
}
namespace orchestrator {
class Orchestrator;
}

namespace httpapi {

// The time limit of destructive admin operations.
inline constexpr platform::Duration destructiveOpTimeout = std::chrono::seconds(600);
// The largest request body the API reads (the server's cap; routes that
// read a body take this much).
inline constexpr size_t maxRequestBody = size_t{8} << 20;
// The most addresses one request may submit or delete.
inline constexpr size_t maxAddressesPerRequest = 10000;
// Capacity of the analysis cache of finished runs.
inline constexpr size_t analyticsCacheMax = 16;
// "[^a-z0-9]+": what separates the words of a label in a CSV file name.
const std::regex& nonSlug();
// "^[A-Za-z0-9_-]{16,80}$": a client-chosen diagnostic operation id.
const std::regex& diagnosticOperationID();

class Server : public std::enable_shared_from_this<Server> {
  struct Private {};

 public:
  // A server over the store, the orchestrator and the logger, with empty
  // tokens (every agent and admin route refused) and an empty analysis
  // cache. Shares the three; owns none of them. Cannot fail.
  static std::shared_ptr<Server> New(std::shared_ptr<db::DB> store,
                                     std::shared_ptr<orchestrator::Orchestrator> orch,
                                     std::shared_ptr<platform::Logger> log);
  Server(Private, std::shared_ptr<db::DB> store, std::shared_ptr<orchestrator::Orchestrator> orch,
         std::shared_ptr<platform::Logger> log);

  // Sets the admin and agent tokens of the Authenticator; an empty token
  // refuses its whole level. Call before Handler: a built handler keeps the
  // tokens it was built with.
  Server& WithAuth(std::string admin_token, std::string agent_token);

  // The handler of the whole API. Gives the logger to the Authenticator
  // (its refusals logged through a platform::ClientLog: a few a window per
  // client and overall, off the event loop), registers every row of the route table (agent and
  // admin rows behind their token check) and logs every served request at
  // DEBUG ("request", with method, path and remote). Cannot fail. The
  // handler keeps the Server alive.
  platform::Handler Handler();
  // The admission of the same route table (platform::Admitter): the
  // router's 404 and 405, the access check and the body each route reads,
  // on the request's head. A refused request is logged as Handler logs a
  // served one. It decides with the table of the latest Handler, or, asked
  // for first, with a table of its own built the same way.
  platform::Admitter Admitter();
  // The server's priority check (platform::PriorityCheck): a request that
  // carries the agent or the admin token, on any route. It keeps the tokens
  // set when it is asked for.
  platform::PriorityCheck Priority() const;

  std::shared_ptr<db::DB> DB;                       // the store; shared with the orchestrator
  std::shared_ptr<orchestrator::Orchestrator> Orch;  // shared
  std::shared_ptr<platform::Logger> Log;            // may be null: nothing is logged
  Authenticator Auth;
  // The analyses of finished runs, shared by the analytics routes.
  analyticsCache analytics;

 private:
  // Registers the route table on a new router with the current tokens.
  std::shared_ptr<const platform::Router> buildRouter();
  // The latest router built; weak, as the router's handlers hold the Server.
  std::weak_ptr<const platform::Router> router_;

 public:

  // ---- Route handlers (the route table in routes.cpp names each once) ----
  void handleHealthz(platform::ResponseWriter& w, platform::Request& r);

  void handleAgentRegister(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentHeartbeat(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentAssignment(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentObservedIP(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentSelfCheck(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentEvent(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentResults(platform::ResponseWriter& w, platform::Request& r);
  void handleAgentComplete(platform::ResponseWriter& w, platform::Request& r);

  void handleProberRegister(platform::ResponseWriter& w, platform::Request& r);
  void handleProberHeartbeat(platform::ResponseWriter& w, platform::Request& r);
  void handleProberAssignments(platform::ResponseWriter& w, platform::Request& r);
  void handleProberResults(platform::ResponseWriter& w, platform::Request& r);

  void handleAdminStatus(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminIPs(platform::ResponseWriter& w, platform::Request& r);
  void streamAllIPs(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminSubmitIPs(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminScanFloatingIPs(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminScanStatus(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminIPDetail(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminCancelIP(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminDeleteIP(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminDeleteIPs(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminClearQueue(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminValidators(platform::ResponseWriter& w, platform::Request& r);

  void handleAdminDiagnosticAttach(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminStartDiagnosticOperation(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminDiagnosticOperation(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminDiagnosticDetach(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminDiagnosticList(platform::ResponseWriter& w, platform::Request& r);

  void handleAdminGetAutoCycle(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminPutAutoCycle(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminStartAutoCycle(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminStopAutoCycle(platform::ResponseWriter& w, platform::Request& r);

  void handleAdminRegistry(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminRegistryBreakdown(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminRegistryBreakdownList(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminRegistryAlwaysPass(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminRegistryAlwaysPassList(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminRegistryTrend(platform::ResponseWriter& w, platform::Request& r);
  void handleAdminRegistryHistory(platform::ResponseWriter& w, platform::Request& r);

  void handleAnalyticsRuns(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsRun(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsList(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsCompare(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsCompareList(platform::ResponseWriter& w, platform::Request& r);

  void handleConfigGetSubnets(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigPutSubnets(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigListValidators(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigCreateValidator(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigUpdateValidator(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigDeleteValidator(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigListSites(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigPutSite(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigDeleteSite(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigListTargets(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigPutTargetGroup(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigDeleteTargetGroup(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigListCheckTypes(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigPutCheckType(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigDeleteCheckType(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigGetOrchestratorSettings(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigPutOrchestratorSettings(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigGetInboundChecks(platform::ResponseWriter& w, platform::Request& r);
  void handleConfigPutInboundChecks(platform::ResponseWriter& w, platform::Request& r);
};

// `next`, then one DEBUG record "request" with method, path and remote of
// the served request (whatever its outcome). Nothing is logged when `log` is
// null.
platform::Handler loggingMiddleware(std::shared_ptr<platform::Logger> log, platform::Handler next);

}  // namespace httpapi
