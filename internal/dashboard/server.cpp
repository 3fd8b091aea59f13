#include "internal/dashboard/server.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/quote.h"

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
  s->CA.SetLog(s->Log);
  auto auth = AuthState::New(s->Log, s->Cfg, clock);
  if (!auth) return Fail(auth.error());
  s->auth_ = std::move(*auth);
  auto router = std::make_shared<platform::Router>();
  if (auto st = s->routes(*router); !st) return Fail(st.error());
  s->router_ = std::move(router);
  return s;
}

platform::Handler Server::Handler() {
  return loggingMiddleware(Log, authMiddleware(*auth_, platform::RouterHandler(router_)));
}

platform::Admitter Server::Admitter() {
  return [log = Log, inner = authAdmitter(*auth_, platform::RouterAdmitter(router_))](ResponseWriter& w,
                                                                                          Request& r) {
    if (inner(w, r)) return true;
    logRequest(*log, r);
    return false;
  };
}

platform::PriorityCheck Server::Priority() {
  return [auth = auth_.get()](const Request& r) { return sessionUser(*auth, r).has_value(); };
}

platform::Status Server::routes(platform::Router& router) {
  // The body a route reads: none for pages, fragments and files; a small
  // form on the routes open to anyone; the server's cap behind the login.
  constexpr size_t none = platform::kNoBody;
  constexpr size_t form = kLoginBodyLimit;
  constexpr size_t cap = kMaxRequestBody;
  struct Route {
    std::string_view pattern;
    Method handler;
    size_t max_body;
    bool (*admit)(ResponseWriter&, Request&) = nullptr;  // decides on the head, before the body
  };
  static constexpr Route table[] = {
      // Login and the frame.
      {"GET /login", &Server::handleLoginPage, none},
      {"POST /login", &Server::handleLoginSubmit, form, &admitLoginSubmit},
      {"POST /logout", &Server::handleLogout, form},
      {"GET /{$}", &Server::handleIndex, none},
      {"GET /static/{path...}", &Server::handleStatic, none},
      {"GET /favicon.ico", &Server::handleFavicon, none},

      // Overview.
      {"GET /overview", &Server::handleOverview, none},
      {"GET /overview/fragment", &Server::handleOverviewFragment, none},

      // Queue pages and address detail.
      {"GET /ips", &Server::handleIPsPage, none},
      {"GET /ips/{ip}", &Server::handleIPDetail, none},
      {"POST /ips", &Server::handleIPsSubmit, cap},
      {"POST /ips/scan", &Server::handleIPsScan, cap},
      {"GET /ips/scan/status", &Server::handleIPsScanStatus, none},
      {"POST /ips/{ip}/recheck", &Server::handleIPRecheck, cap},
      {"POST /ips/{ip}/cancel", &Server::handleIPCancel, cap},
      {"DELETE /ips/{ip}", &Server::handleIPDelete, cap},
      {"POST /ips/delete", &Server::handleIPsDeleteSelected, cap},
      {"POST /ips/recheck", &Server::handleIPsRecheckSelected, cap},
      {"POST /ips/clear", &Server::handleIPsClear, cap},
      {"GET /registry/{ip}", &Server::handleRegistryDetail, none},

      // Registry pages, address-list dialog and comparison.
      {"GET /registry", &Server::handleRegistryPage, none},
      {"GET /registry/breakdown/list", &Server::handleRegistryBreakdownList, none},
      {"GET /registry/breakdown/csv", &Server::handleRegistryBreakdownCSV, none},
      {"GET /analytics/compare", &Server::handleAnalyticsComparePage, none},
      {"GET /analytics/compare/lists/{group}", &Server::handleAnalyticsCompareList, none},
      {"GET /analytics/compare/csv/{group}", &Server::handleAnalyticsCompareCSV, none},

      // Configuration pages.
      {"GET /validators", &Server::handleValidatorsPage, none},
      {"POST /validators", &Server::handleValidatorCreate, cap},
      {"PUT /validators/{id}", &Server::handleValidatorUpdate, cap},
      {"DELETE /validators/{id}", &Server::handleValidatorDelete, cap},
      {"GET /sites", &Server::handleSitesPage, none},
      {"POST /sites", &Server::handleSiteCreate, cap},
      {"PUT /sites/{index}", &Server::handleSitePut, cap},
      {"DELETE /sites/{index}", &Server::handleSiteDelete, cap},
      {"GET /targets", &Server::handleTargetsPage, none},
      {"POST /targets", &Server::handleTargetCreate, cap},
      {"PUT /targets/{group}", &Server::handleTargetUpdate, cap},
      {"DELETE /targets/{group}", &Server::handleTargetDelete, cap},
      {"GET /check-types", &Server::handleCheckTypesPage, none},
      {"POST /check-types", &Server::handleCheckTypeCreate, cap},
      {"PUT /check-types/{name}", &Server::handleCheckTypeUpdate, cap},
      {"DELETE /check-types/{name}", &Server::handleCheckTypeDelete, cap},

      // Analytics.
      {"GET /analytics", &Server::handleAnalyticsPage, none},
      {"GET /analytics/lists/{kind}", &Server::handleAnalyticsList, none},
      {"GET /analytics/csv/{kind}", &Server::handleAnalyticsCSV, none},

      // Diagnostics.
      {"GET /diagnostics", &Server::handleDiagnosticsPage, none},
      {"GET /diagnostics/holds", &Server::handleDiagnosticsHolds, none},
      {"GET /diagnostics/validators", &Server::handleDiagnosticsValidators, none},
      {"POST /diagnostics/operations", &Server::handleDiagnosticsStart, cap},
      {"GET /diagnostics/operations/{id}", &Server::handleDiagnosticsOperation, none},
      {"POST /diagnostics/attach", &Server::handleDiagnosticsAttach, cap},
      {"POST /diagnostics/detach", &Server::handleDiagnosticsDetach, cap},

      // Settings.
      {"GET /settings", &Server::handleSettingsPage, none},
      {"PUT /settings", &Server::handleSettingsPut, cap},
      {"PUT /settings/inbound-checks", &Server::handleInboundChecksPut, cap},
      {"PUT /settings/subnets", &Server::handleSubnetsPut, cap},
      {"PUT /settings/auto-cycle", &Server::handleAutoCyclePut, cap},
      {"POST /settings/auto-cycle/start", &Server::handleAutoCycleStart, cap},
      {"POST /settings/auto-cycle/stop", &Server::handleAutoCycleStop, cap},
  };
  for (const Route& route : table) {
    Method m = route.handler;
    platform::RouteOptions options{.max_body = route.max_body};
    if (route.admit) options.admit = route.admit;
    auto st = router.Handle(route.pattern, [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); },
                            std::move(options));
    if (!st) return Fail(platform::Wrapf(st.error(), "route {}", route.pattern));
  }
  return platform::OK();
}

void Server::handleIndex(ResponseWriter& w, Request&) { redirect(w, "/overview", 302); }

namespace {

// The entity tag of every static file: a quoted prefix of the SHA-256 of its
// bytes, made once. The files are built into the program, so a file's tag
// changes exactly when a new build changes the file.
const std::map<std::string, std::string, std::less<>>& staticTags() {
  static const auto* tags = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    for (const platform::EmbeddedFile& f : staticFS().Files()) {
      if (auto hex = platform::SHA256Hex(f.data)) out->emplace(std::string(f.name), "\"" + hex->substr(0, 32) + "\"");
    }
    return out;
  }();
  return *tags;
}

// Whether the If-None-Match field `field` names `tag` (or is "*"): the weak
// comparison of RFC 9110, so a W/ prefix does not matter.
bool matchesTag(std::string_view field, std::string_view tag) {
  size_t start = 0;
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    if (comma == std::string_view::npos) comma = field.size();
    std::string_view t = platform::TrimSpace(field.substr(start, comma - start));
    start = comma + 1;
    if (t == "*") return true;
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == tag) return true;
  }
  return false;
}

// Writes the embedded static file `name`, or 404 when there is none. The name
// is looked up in the embedded table as it stands: it never becomes a file
// system path, so "..", "." and "" name nothing.
//
// The pages name their files by fixed paths, so caching works by entity
// tags: a browser keeps a file and asks again on its next use ("no-cache"),
// and a file it holds already is answered 304 without its bytes. A new build
// that changes a file changes its tag, so no page ever runs with a stale
// script or style sheet.
void serveStatic(ResponseWriter& w, const Request& r, const std::string& name) {
  auto data = staticFS().Read(name);
  if (name.empty() || !data) {
    platform::NotFound(w);
    return;
  }
  w.Header().Set("Content-Type", std::string(staticContentType(name)));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-cache");
  const auto& tags = staticTags();
  if (auto tag = tags.find(name); tag != tags.end()) {
    w.Header().Set("ETag", tag->second);
    const std::string ifNoneMatch = r.Header().Get("If-None-Match");
    if (!ifNoneMatch.empty() && matchesTag(ifNoneMatch, tag->second)) {
      w.WriteHeader(304);
      return;
    }
  }
  // HEAD too writes the bytes: the server sends only their length, as the
  // Content-Length that GET would carry.
  w.WriteHeader(200);
  w.Write(*data);
}

}  // namespace

void Server::handleStatic(ResponseWriter& w, Request& r) { serveStatic(w, r, r.PathValue("path")); }

void Server::handleFavicon(ResponseWriter& w, Request& r) { serveStatic(w, r, "favicon.ico"); }

}  // namespace dashboard
