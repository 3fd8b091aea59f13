#include "internal/dashboard/server.h"

#include <string>
#include <utility>

namespace dashboard {

using platform::Attr;
using platform::Fail;
using platform::Request;
using platform::ResponseWriter;

namespace {

// The content type of a static file, by its name.
std::string_view staticContentType(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt" || ext.empty()) return "text/plain; charset=utf-8";  // licences and checksums
  return "application/octet-stream";
}

void logRequest(platform::Logger& log, const Request& r) {
  log.Debug("request", {Attr("method", r.Method()), Attr("path", r.Path())});
}

// Writes DEBUG "request" after the inner handler ran.
platform::Handler loggingMiddleware(std::shared_ptr<platform::Logger> log, platform::Handler next) {
  return [log = std::move(log), next = std::move(next)](ResponseWriter& w, Request& r) {
    next(w, r);
    logRequest(*log, r);
  };
}

}  // namespace

Server::Server(Config cfg, std::shared_ptr<platform::Logger> log, platform::Clock& clock)
    : CA(cfg.TolvaneBaseURL, cfg.TolvaneTimeout, cfg.TolvaneToken),
      Cfg(std::move(cfg)),
      Log(std::move(log)),
      clock_(&clock) {}

platform::Result<std::unique_ptr<Server>> Server::New(Config cfg, std::shared_ptr<platform::Logger> log,
                                                      platform::Clock& clock) {
  auto tmpl = parseTemplates(clock);
  if (!tmpl) return Fail(tmpl.error());
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(log), clock));
  s->tmpl_ = std::move(*tmpl);
  auto auth = AuthState::New(s->Log, s->Cfg, clock);
  if (!auth) return Fail(auth.error());
  s->auth_ = std::move(*auth);
  auto router = std::make_shared<platform::Router>();
  if (auto st = s->routes(*router); !st) return Fail(st.error());
  s->router_ = std::move(router);
  return s;
}

platform::Handler Server::Handler() {
  return loggingMiddleware(Log, authMiddleware(*auth_, Log, platform::RouterHandler(router_)));
}

platform::Admitter Server::Admitter() {
  return [log = Log, inner = authAdmitter(*auth_, Log, platform::RouterAdmitter(router_))](ResponseWriter& w,
                                                                                          Request& r) {
    if (inner(w, r)) return true;
    logRequest(*log, r);
    return false;
  };
}

platform::Status Server::routes(platform::Router& router) {
  struct Route {
    std::string_view pattern;
    Method handler;
    bool (*admit)(ResponseWriter&, Request&) = nullptr;  // decides on the head, before the body
  };
  static constexpr Route table[] = {
      // Login and the frame.
      {"GET /login", &Server::handleLoginPage},
      {"POST /login", &Server::handleLoginSubmit, &admitLoginSubmit},
      {"POST /logout", &Server::handleLogout},
      {"GET /{$}", &Server::handleIndex},
      {"GET /static/{path...}", &Server::handleStatic},
      {"GET /favicon.ico", &Server::handleFavicon},

      // Overview.
      {"GET /overview", &Server::handleOverview},
      {"GET /overview/fragment", &Server::handleOverviewFragment},

      // Queue pages and address detail.
      {"GET /ips", &Server::handleIPsPage},
      {"GET /ips/{ip}", &Server::handleIPDetail},
      {"POST /ips", &Server::handleIPsSubmit},
      {"POST /ips/scan", &Server::handleIPsScan},
      {"GET /ips/scan/status", &Server::handleIPsScanStatus},
      {"POST /ips/{ip}/recheck", &Server::handleIPRecheck},
      {"POST /ips/{ip}/cancel", &Server::handleIPCancel},
      {"DELETE /ips/{ip}", &Server::handleIPDelete},
      {"POST /ips/delete", &Server::handleIPsDeleteSelected},
      {"POST /ips/recheck", &Server::handleIPsRecheckSelected},
      {"POST /ips/clear", &Server::handleIPsClear},
      {"GET /registry/{ip}", &Server::handleRegistryDetail},

      // Registry pages, address-list dialog and comparison.
      {"GET /registry", &Server::handleRegistryPage},
      {"GET /registry/breakdown/list", &Server::handleRegistryBreakdownList},
      {"GET /registry/breakdown/csv", &Server::handleRegistryBreakdownCSV},
      {"GET /analytics/compare", &Server::handleAnalyticsComparePage},
      {"GET /analytics/compare/lists/{group}", &Server::handleAnalyticsCompareList},
      {"GET /analytics/compare/csv/{group}", &Server::handleAnalyticsCompareCSV},

      // Configuration pages.
      {"GET /validators", &Server::handleValidatorsPage},
      {"POST /validators", &Server::handleValidatorCreate},
      {"PUT /validators/{id}", &Server::handleValidatorUpdate},
      {"DELETE /validators/{id}", &Server::handleValidatorDelete},
      {"GET /sites", &Server::handleSitesPage},
      {"POST /sites", &Server::handleSiteCreate},
      {"PUT /sites/{index}", &Server::handleSitePut},
      {"DELETE /sites/{index}", &Server::handleSiteDelete},
      {"GET /targets", &Server::handleTargetsPage},
      {"POST /targets", &Server::handleTargetCreate},
      {"PUT /targets/{group}", &Server::handleTargetUpdate},
      {"DELETE /targets/{group}", &Server::handleTargetDelete},
      {"GET /check-types", &Server::handleCheckTypesPage},
      {"POST /check-types", &Server::handleCheckTypeCreate},
      {"PUT /check-types/{name}", &Server::handleCheckTypeUpdate},
      {"DELETE /check-types/{name}", &Server::handleCheckTypeDelete},

      // Analytics.
      {"GET /analytics", &Server::handleAnalyticsPage},
      {"GET /analytics/lists/{kind}", &Server::handleAnalyticsList},
      {"GET /analytics/csv/{kind}", &Server::handleAnalyticsCSV},

      // Diagnostics.
      {"GET /diagnostics", &Server::handleDiagnosticsPage},
      {"GET /diagnostics/holds", &Server::handleDiagnosticsHolds},
      {"GET /diagnostics/validators", &Server::handleDiagnosticsValidators},
      {"POST /diagnostics/operations", &Server::handleDiagnosticsStart},
      {"GET /diagnostics/operations/{id}", &Server::handleDiagnosticsOperation},
      {"POST /diagnostics/attach", &Server::handleDiagnosticsAttach},
      {"POST /diagnostics/detach", &Server::handleDiagnosticsDetach},

      // Settings.
      {"GET /settings", &Server::handleSettingsPage},
      {"PUT /settings", &Server::handleSettingsPut},
      {"PUT /settings/inbound-checks", &Server::handleInboundChecksPut},
      {"PUT /settings/subnets", &Server::handleSubnetsPut},
      {"PUT /settings/auto-cycle", &Server::handleAutoCyclePut},
      {"POST /settings/auto-cycle/start", &Server::handleAutoCycleStart},
      {"POST /settings/auto-cycle/stop", &Server::handleAutoCycleStop},
  };
  for (const Route& route : table) {
    Method m = route.handler;
    platform::Admitter admit;
    if (route.admit) admit = route.admit;
    auto st =
        router.Handle(route.pattern, [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); }, std::move(admit));
    if (!st) return Fail(platform::Wrapf(st.error(), "route {}", route.pattern));
  }
  return platform::OK();
}

void Server::handleIndex(ResponseWriter& w, Request&) { redirect(w, "/overview", 302); }

namespace {

// Writes the embedded static file `name`, or 404 when there is none. The name
// is looked up in the embedded table as it stands: it never becomes a file
// system path, so "..", "." and "" name nothing.
void serveStatic(ResponseWriter& w, const Request& r, const std::string& name) {
  auto data = staticFS().Read(name);
  if (name.empty() || !data) {
    platform::NotFound(w);
    return;
  }
  w.Header().Set("Content-Type", std::string(staticContentType(name)));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (r.Method() != "HEAD") w.Write(*data);
}

}  // namespace

void Server::handleStatic(ResponseWriter& w, Request& r) { serveStatic(w, r, r.PathValue("path")); }

void Server::handleFavicon(ResponseWriter& w, Request& r) { serveStatic(w, r, "favicon.ico"); }

}  // namespace dashboard
