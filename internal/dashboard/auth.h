// Login and sessions of the console: the signed session cookie, the
// failed-login throttle, the login guard in front of every route, and the
// login and logout handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/dashboard/config.h"
#include "internal/platform/clock.h"
#include "internal/platform/crypto.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"
#include "internal/platform/client_log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace dashboard {

inline constexpr int kMaxLoginFailures = 5;
inline constexpr platform::Duration kLoginFailureWindow = std::chrono::minutes(10);
inline constexpr size_t kLoginBodyLimit = 4096;
inline constexpr platform::Duration kDefaultSessionTTL = std::chrono::hours(8);
inline constexpr std::string_view kSessionCookie = "session";

// Failed logins per client key, oldest first, none older than the window.
// Times are monotonic. Every method holds the lock for its whole run.
class LoginThrottle {
 public:
  // Prunes, then: when the client has kMaxLoginFailures or more failures,
  // returns the wait until its oldest one leaves the window; otherwise
  // records this attempt as a failure at `now` and returns nullopt. A
  // successful login afterwards clears the record. Checking and recording
  // in one lock hold keeps parallel guesses at the limit.
  std::optional<platform::Duration> Attempt(const std::string& client, platform::MonoTime now) EXCLUDES(mu_);
  // Forgets the client.
  void Clear(const std::string& client) EXCLUDES(mu_);
  // How many failures the client has (for tests and diagnostics).
  size_t Failures(const std::string& client, platform::MonoTime now) EXCLUDES(mu_);

 private:
  void prune(platform::MonoTime now) REQUIRES(mu_);

  platform::Mutex mu_;
  std::map<std::string, std::vector<platform::MonoTime>> failures_ GUARDED_BY(mu_);
};

class AuthState {
 public:
  // Fails when the session secret is empty and the random source fails.
  static platform::Result<std::unique_ptr<AuthState>> New(const std::shared_ptr<platform::Logger>& log,
                                                          const Config& cfg, platform::Clock& clock);

  bool Enabled() const { return enabled_; }
  bool CheckCredentials(std::string_view user, std::string_view password) const;
  // The cookie value for `user` and its expiry.
  std::pair<std::string, platform::WallTime> Issue(const std::string& user) const;
  // The user of a valid cookie value; nullopt otherwise. A cookie is also
  // refused while logins are disabled or when its user is not the
  // configured one.
  std::optional<std::string> Verify(std::string_view value) const;
  void SetCookie(platform::ResponseWriter& w, const platform::Request& r, const std::string& user) const;

  platform::Duration TTL() const { return ttl_; }
  LoginThrottle& Throttle() { return throttle_; }
  platform::Clock& Clock() const { return *clock_; }
  // A WARN about a refused request from `r`'s client, through the bounds of
  // the clients' log (platform::ClientLog: kRefusalLogBurst a window per
  // client, its throttle key, unless `per_client` is false; a cap overall;
  // written off the caller's thread).
  void LogRefusal(const platform::Request& r, std::string_view msg, std::vector<platform::Attr> attrs,
                  bool per_client = true) const;
  platform::ClientLog& Refusals() const { return *refusal_log_; }

 private:
  AuthState() = default;
  std::string sign(std::string_view data) const;

  bool enabled_ = false;
  std::string userDigest_;
  std::string passDigest_;
  std::string key_;
  platform::Duration ttl_{};
  platform::Clock* clock_ = nullptr;
  LoginThrottle throttle_;
  std::unique_ptr<platform::ClientLog> refusal_log_;
};

void clearCookie(platform::ResponseWriter& w, const platform::Request& r);
bool isHTTPS(const platform::Request& r);
bool isOpenPath(const platform::Request& r);
bool safeMethod(std::string_view method);
bool sameOrigin(const platform::Request& r);
std::string safeNext(std::string_view next);
// The host part of the remote address (the whole address without a port).
std::string clientIP(const platform::Request& r);
const std::string& userFromRequest(const platform::Request& r);
// The most "session" cookies of one request that are verified: a client
// may carry a few (one set by another service on the same host), and each
// costs an HMAC on the event loop.
inline constexpr size_t kMaxSessionCookies = 4;
// The user of the request's session: the first "session" cookie that
// verifies, among the first kMaxSessionCookies; nullopt when none does.
std::optional<std::string> sessionUser(const AuthState& auth, const platform::Request& r);

// The login guard: same-origin check for unsafe methods, open paths, then a
// valid session cookie, else 401 with HX-Redirect (htmx requests) or a 303
// to the login page.
struct LoginPageData {
  std::string Error;
  std::string Next;
};
// Writes the login page with `status` (headers first, then the page).
using LoginRenderer = std::function<void(platform::ResponseWriter&, int status, const LoginPageData&)>;

// GET /login: straight on to `next` with a valid session, else the page.
void handleLoginPage(const AuthState& auth, const LoginRenderer& render, platform::ResponseWriter& w,
                     platform::Request& r);
// POST /login: throttle, credentials, session cookie.
void handleLoginSubmit(AuthState& auth, const LoginRenderer& render,
                       platform::ResponseWriter& w, platform::Request& r);
// POST /logout: clears the cookie.
void handleLogout(platform::ResponseWriter& w, platform::Request& r);

// A redirect with `status` to `location`.
void redirect(platform::ResponseWriter& w, std::string_view location, int status);

platform::Handler authMiddleware(AuthState& auth, platform::Handler next);

// The login guard's decision: true when the request passes (the signed-in
// user set on it); otherwise the refusal is written into `w`. It looks at
// the head only, so the server asks it before a body is read.
bool guardRequest(const AuthState& auth, platform::ResponseWriter& w, platform::Request& r);
// The guard as admission in front of `next` (the routes' admission).
platform::Admitter authAdmitter(const AuthState& auth, platform::Admitter next);
// Admission of POST /login: a declared body over kLoginBodyLimit gets 400
// "bad request" unread; any other body is read up to the limit.
bool admitLoginSubmit(platform::ResponseWriter& w, platform::Request& r);

}  // namespace dashboard
