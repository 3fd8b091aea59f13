/*
 * Builds the Server and the three callables start-up takes from it: the handler, the admission
 * check and the priority check. Handler and Admitter both rest on buildRouter, which binds the
 * current Auth to the route table, so WithAuth has to come first.
 */
#include "internal/httpapi/server.h"

#include <cstdio>
#include <cstdlib>

#include "internal/httpapi/reply.h"
#include "internal/httpapi/routes.h"
#include "internal/platform/router.h"

namespace httpapi {

const std::regex& nonSlug() {
  // Compiled once, on the first call; the language makes that safe between threads.
  static const std::regex re("[^a-z0-9]+");
  return re;
}

const std::regex& diagnosticOperationID() {
  static const std::regex re("^[A-Za-z0-9_-]{16,80}$");
  return re;
}

std::shared_ptr<Server> Server::New(std::shared_ptr<db::DB> store, std::shared_ptr<orchestrator::Orchestrator> orch,
                                    std::shared_ptr<platform::Logger> log) {
  return std::make_shared<Server>(Private{}, std::move(store), std::move(orch), std::move(log));
}

Server::Server(Private, std::shared_ptr<db::DB> store, std::shared_ptr<orchestrator::Orchestrator> orch,
               std::shared_ptr<platform::Logger> log)
    : DB(std::move(store)), Orch(std::move(orch)), Log(std::move(log)) {}

Server& Server::WithAuth(std::string admin_token, std::string agent_token) {
  Auth.AdminToken = std::move(admin_token);
  Auth.AgentToken = std::move(agent_token);
  return *this;
}

std::shared_ptr<const platform::Router> Server::buildRouter() {
  Auth.Log = Log;
  // An existing ClientLog is kept, so a second build goes on with the same one.
  if (!Auth.Refusals && Log) Auth.Refusals = std::make_shared<platform::ClientLog>(Log);
  auto router = std::make_shared<platform::Router>();
  // shared_from_this needs a Server already owned by a shared_ptr, which New provides.
  auto st = routes(*router, shared_from_this(), routeTable());
  if (!st) {
    // The table is a constant: a failure here is a programming error that
    // no request could survive.
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    std::abort();
  }
  router_ = router;
  return router;
}

platform::Handler Server::Handler() { return loggingMiddleware(Log, platform::RouterHandler(buildRouter())); }

namespace {

void logRequest(const std::shared_ptr<platform::Logger>& log, const platform::Request& r) {
  if (log && log->Enabled(platform::Level::Debug)) {
    log->Debug("request", {platform::Attr("method", r.Method()), platform::Attr("path", r.Path()),
                           platform::Attr("remote", r.RemoteAddr())});
  }
}

}  // namespace

platform::Admitter Server::Admitter() {
  // Null before the first build, and again once the last holder of that router is gone.
  std::shared_ptr<const platform::Router> router = router_.lock();
  if (!router) router = buildRouter();
  return [log = Log, router = std::move(router)](platform::ResponseWriter& w, platform::Request& r) {
    if (router->Admit(w, r)) return true;
    // Admitted requests aren't logged here, since loggingMiddleware does that after serving them.
    logRequest(log, r);
    return false;
  };
}

platform::PriorityCheck Server::Priority() const {
  // Auth is copied, so the check needs no live Server.
  return [auth = Auth](const platform::Request& r) { return auth.vouches(r); };
}

platform::Handler loggingMiddleware(std::shared_ptr<platform::Logger> log, platform::Handler next) {
  return [log = std::move(log), next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
    next(w, r);
    logRequest(log, r);
  };
}

void Server::handleHealthz(platform::ResponseWriter& w, platform::Request&) { writeJSON(w, 200, okResponse{}); }

}  // namespace httpapi
