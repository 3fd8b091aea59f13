// The console's service record: the admin API client, the settings, the
// parsed templates and the login state, the handler chain in front of the
// route table, and the operations every page shares (rendering, the error
// banner).
//
// Each page family lives in its own .cpp with its own template file under
// templates/; its handlers are members declared below in its own block and
// bound in the route table of server.cpp.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dashboard/auth.h"
#include "internal/dashboard/client.h"
#include "internal/dashboard/config.h"
#include "internal/htmltmpl/template.h"
#include "internal/platform/clock.h"
#include "internal/platform/embed.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"
#include "internal/platform/router.h"

namespace dashboard {

struct overviewData;

// The largest request body the console reads (the server's cap): long
// address lists (submissions, ticked boxes) travel only in form bodies, and
// 8 MiB holds about half a million addresses.
inline constexpr size_t kMaxRequestBody = size_t{8} << 20;

// The embedded template folder and static folder (generated at build time).
const platform::EmbeddedFS& templateFS();
const platform::EmbeddedFS& staticFS();

// ---- Page records --------------------------------------------------------------

// The error banner: empty Message means none. Client marks a failure that
// lies with the request (shown as a warning); otherwise it is an error and
// the sidebar shows the connection to tolvane as down.
struct bannerData {
  std::string Message;
  bool Client = false;
};

// The head of every page record: the layout reads these fields from the page
// record itself.
struct PageData {
  bannerData Banner;
  std::string ActiveNav;
  bool AuthEnabled = false;
  std::string User;
};

htmltmpl::Value toValue(const bannerData& b);
// A page record that begins with the four PageData fields; the page adds its
// own fields after them.
htmltmpl::Record pageRecord(const PageData& p);

// The banner of an error: the first admin API error (or refusal of the
// console's own, ErrInput) in its cause chain gives its own text, and Client
// when its status is 400..499 but 401 (tolvane refusing the console's token:
// no request of the operator's can mend it); any other error gives its full
// text with Client false.
bannerData bannerFor(const platform::Error& err);
// No error gives the empty banner.
bannerData bannerFor(const std::optional<platform::Error>& err);
// Several failures of one page: the first admin API error in any of them
// wins; with none, the texts joined with "\n" and Client false.
bannerData bannerFor(std::span<const platform::Error> errs);
template <typename T>
bannerData bannerFor(const std::expected<T, platform::Error>& r) {
  return r ? bannerData{} : bannerFor(r.error());
}

// The error of a result, if any (for renderFragment).
template <typename T>
std::optional<platform::Error> errorOf(const std::expected<T, platform::Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The event that the answer to an accepted change raises on the form that
// sent it (header HX-Trigger): a form that keeps what was typed until then
// listens for it to empty itself.
inline constexpr std::string_view kAcceptedEvent = "form-accepted";
// Marks `w` as the answer to a change that tolvane accepted.
void markAccepted(platform::ResponseWriter& w);

// Every templates/*.html file parsed into one set with the console's
// template functions.
platform::Result<htmltmpl::Set> parseTemplates(platform::Clock& clock);

// ---- Server --------------------------------------------------------------------

class Server {
 public:
  // Parses the templates, builds the admin API client and the login state.
  // Fails when the templates do not parse, when no session secret is set and
  // the random source fails, or when the route table is malformed.
  static platform::Result<std::unique_ptr<Server>> New(Config cfg, std::shared_ptr<platform::Logger> log,
                                                       platform::Clock& clock = platform::RealClock());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The root handler: request log, then the login guard, then the routes.
  // The server must outlive it.
  platform::Handler Handler();
  // The admission of the same chain, on a request's head: the login guard,
  // then the routes (404, 405, the login form's limit). A refused request is
  // logged as Handler logs a served one. The server must outlive it.
  platform::Admitter Admitter();
  // The server's priority check (platform::PriorityCheck): a request that
  // carries a valid session cookie, on any path. The server must outlive it.
  platform::PriorityCheck Priority();

  Client CA;
  const Config Cfg;
  const std::shared_ptr<platform::Logger> Log;

  platform::Clock& Clock() const { return *clock_; }
  AuthState& Auth() { return *auth_; }
  const htmltmpl::Set& Templates() const { return tmpl_; }

  // ---- Rendering (render.cpp) ----
  // A whole page: the record gets AuthEnabled (always true) and User from the
  // session when it begins with PageData; status 200; a template error is
  // logged and what was rendered before it is sent.
  void renderPage(platform::ResponseWriter& w, const platform::Request& r, std::string_view name,
                  htmltmpl::Record page) const;
  // A fragment followed by the out-of-band error banner of `err` (an empty
  // banner clears the page's). A fragment that fails to render sends no
  // banner.
  void renderFragment(platform::ResponseWriter& w, std::string_view name, const htmltmpl::Value& data,
                      const std::optional<platform::Error>& err) const;
  // The answer to a change that was not made (refused by the console's own
  // check or by tolvane, or tolvane not reached): the page is left as it is
  // (header HX-Reswap "none"), so every form keeps what the operator typed,
  // and only the out-of-band parts change: the error banner of `err` and the
  // sidebar's link state. With `extra`, that template (given `extraData`, its
  // own out-of-band part) takes the banner's place and only the link state
  // follows it.
  void renderRefusal(platform::ResponseWriter& w, const platform::Error& err, std::string_view extra = {},
                     const htmltmpl::Value& extraData = {}) const;
  // Renders `name` into `out`; logs `what` with the template and the error on
  // failure. Returns whether it succeeded.
  bool render(std::string& out, std::string_view name, const htmltmpl::Value& data, std::string_view what) const;
  // The login page with `status`.
  void renderLogin(platform::ResponseWriter& w, int status, const LoginPageData& data) const;

 private:
  Server(Config cfg, std::shared_ptr<platform::Logger> log, platform::Clock& clock);
  using Method = void (Server::*)(platform::ResponseWriter&, platform::Request&);
  platform::Status routes(platform::Router& router);

  // ---- Frame (server.cpp) ----
  void handleIndex(platform::ResponseWriter& w, platform::Request& r);
  void handleStatic(platform::ResponseWriter& w, platform::Request& r);
  // The site icon that browsers ask for on every page, from the static folder.
  void handleFavicon(platform::ResponseWriter& w, platform::Request& r);

  // ---- Login (login.cpp) ----
  void handleLoginPage(platform::ResponseWriter& w, platform::Request& r);
  void handleLoginSubmit(platform::ResponseWriter& w, platform::Request& r);
  void handleLogout(platform::ResponseWriter& w, platform::Request& r);

  // ---- Overview (overview.cpp) ----
  void handleOverview(platform::ResponseWriter& w, platform::Request& r);
  void handleOverviewFragment(platform::ResponseWriter& w, platform::Request& r);
  // The overview's record and the error that cut its gathering short.
  std::pair<overviewData, std::optional<platform::Error>> loadOverview(const platform::Request& r) const;

  // ---- Queue pages and address detail (queue_pages.cpp, ipdetail_pages.cpp) ----
  void handleIPsPage(platform::ResponseWriter& w, platform::Request& r);
  void handleIPsSubmit(platform::ResponseWriter& w, platform::Request& r);
  void handleIPRecheck(platform::ResponseWriter& w, platform::Request& r);
  void handleIPCancel(platform::ResponseWriter& w, platform::Request& r);
  void handleIPDelete(platform::ResponseWriter& w, platform::Request& r);
  void handleIPsRecheckSelected(platform::ResponseWriter& w, platform::Request& r);
  void handleIPsDeleteSelected(platform::ResponseWriter& w, platform::Request& r);
  void handleIPsClear(platform::ResponseWriter& w, platform::Request& r);
  void handleIPsScan(platform::ResponseWriter& w, platform::Request& r);
  void handleIPsScanStatus(platform::ResponseWriter& w, platform::Request& r);
  // Loads the table from `values` (the request's context fields) and answers
  // with it; the banner shows `actionErr`, else the load's failure.
  void renderIPsTable(platform::ResponseWriter& w, platform::Request& r, const platform::Values& values,
                      const std::optional<platform::Error>& actionErr);
  // The scan panel of a start or status answer; `statusRoute` keeps the
  // panel polling while tolvane is unreachable or failing.
  void renderScanProgress(platform::ResponseWriter& w, const platform::Result<scanStatusDTO>& status,
                          bool statusRoute);
  void handleIPDetail(platform::ResponseWriter& w, platform::Request& r);
  void handleRegistryDetail(platform::ResponseWriter& w, platform::Request& r);

  // ---- Registry pages, address-list dialog and comparison ----
  void handleRegistryPage(platform::ResponseWriter& w, platform::Request& r);
  void handleRegistryBreakdownList(platform::ResponseWriter& w, platform::Request& r);
  void handleRegistryBreakdownCSV(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsComparePage(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsCompareList(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsCompareCSV(platform::ResponseWriter& w, platform::Request& r);

  // ---- Configuration pages (configpages.cpp) ----
  void handleValidatorsPage(platform::ResponseWriter& w, platform::Request& r);
  void handleValidatorCreate(platform::ResponseWriter& w, platform::Request& r);
  void handleValidatorUpdate(platform::ResponseWriter& w, platform::Request& r);
  void handleValidatorDelete(platform::ResponseWriter& w, platform::Request& r);
  void handleSitesPage(platform::ResponseWriter& w, platform::Request& r);
  void handleSiteCreate(platform::ResponseWriter& w, platform::Request& r);
  void handleSitePut(platform::ResponseWriter& w, platform::Request& r);
  void handleSiteDelete(platform::ResponseWriter& w, platform::Request& r);
  void handleTargetsPage(platform::ResponseWriter& w, platform::Request& r);
  void handleTargetCreate(platform::ResponseWriter& w, platform::Request& r);
  void handleTargetUpdate(platform::ResponseWriter& w, platform::Request& r);
  void handleTargetDelete(platform::ResponseWriter& w, platform::Request& r);
  void handleCheckTypesPage(platform::ResponseWriter& w, platform::Request& r);
  void handleCheckTypeCreate(platform::ResponseWriter& w, platform::Request& r);
  void handleCheckTypeUpdate(platform::ResponseWriter& w, platform::Request& r);
  void handleCheckTypeDelete(platform::ResponseWriter& w, platform::Request& r);
  // Each reads its table again and answers with its fragment and the banner
  // of `actionErr`, else of the read's failure.
  void renderValidatorsTable(platform::ResponseWriter& w, const platform::Request& r,
                             const std::optional<platform::Error>& actionErr);
  void renderSitesTable(platform::ResponseWriter& w, const platform::Request& r,
                        const std::optional<platform::Error>& actionErr);
  void renderTargetsTable(platform::ResponseWriter& w, const platform::Request& r,
                          const std::optional<platform::Error>& actionErr);
  void renderCheckTypesTable(platform::ResponseWriter& w, const platform::Request& r,
                             const std::optional<platform::Error>& actionErr);

  // ---- Analytics (analytics.cpp) ----
  void handleAnalyticsPage(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsList(platform::ResponseWriter& w, platform::Request& r);
  void handleAnalyticsCSV(platform::ResponseWriter& w, platform::Request& r);

  // ---- Diagnostics (diagnostics.cpp) ----
  void handleDiagnosticsPage(platform::ResponseWriter& w, platform::Request& r);
  void handleDiagnosticsHolds(platform::ResponseWriter& w, platform::Request& r);
  void handleDiagnosticsValidators(platform::ResponseWriter& w, platform::Request& r);
  void handleDiagnosticsStart(platform::ResponseWriter& w, platform::Request& r);
  void handleDiagnosticsOperation(platform::ResponseWriter& w, platform::Request& r);
  void handleDiagnosticsAttach(platform::ResponseWriter& w, platform::Request& r);
  void handleDiagnosticsDetach(platform::ResponseWriter& w, platform::Request& r);
  // The holds as rows with their time on hold, and the free validators, each
  // with the error of its read (the list is then empty).
  std::pair<htmltmpl::Value, std::optional<platform::Error>> diagnosticRows(const platform::Request& r) const;
  std::pair<htmltmpl::Value, std::optional<platform::Error>> diagnosticValidators(const platform::Request& r) const;
  // INFO "diagnostic dashboard request" of one admin call begun at `start`.
  void logDiagnosticRequest(std::string_view operation, std::string_view stage, platform::WallTime start,
                            const std::optional<platform::Error>& err) const;
  // One template without the error banner.
  void renderDiagnosticsTemplate(platform::ResponseWriter& w, std::string_view name,
                                 const htmltmpl::Value& data) const;

  // ---- Settings (settings.cpp) ----
  void handleSettingsPage(platform::ResponseWriter& w, platform::Request& r);
  void handleSettingsPut(platform::ResponseWriter& w, platform::Request& r);
  void handleInboundChecksPut(platform::ResponseWriter& w, platform::Request& r);
  void handleSubnetsPut(platform::ResponseWriter& w, platform::Request& r);
  void handleAutoCyclePut(platform::ResponseWriter& w, platform::Request& r);
  void handleAutoCycleStart(platform::ResponseWriter& w, platform::Request& r);
  void handleAutoCycleStop(platform::ResponseWriter& w, platform::Request& r);
  // The answer to a change: one that was not made (`actionErr`, or
  // `inboundErr` of the ingress panel, which shows it inside that panel) is a
  // refusal that leaves every form as typed; one that was made reads the four
  // settings again and writes "settings_form" with the banner of the first
  // failed read.
  void renderSettings(platform::ResponseWriter& w, const platform::Request& r,
                      const std::optional<platform::Error>& actionErr,
                      const std::optional<platform::Error>& inboundErr = std::nullopt) const;

  platform::Clock* clock_;
  htmltmpl::Set tmpl_;
  std::unique_ptr<AuthState> auth_;
  std::shared_ptr<const platform::Router> router_;
};

}  // namespace dashboard
