/*
 * Decides who may use the console and runs login and logout. A request meets guardRequest first:
 * unsafe methods must come from the same origin, open paths then pass, and the rest need a session
 * cookie that AuthState::Verify accepts. A login goes through the form parser, the throttle and
 * the credential check before a cookie is issued. Sessions are not stored here: the cookie carries
 * the user and expiry under an HMAC, so the key decides which cookies count. The key, digests and
 * lifetime are set in New and only read afterwards, while the failure table changes under its own
 * mutex.
 */
#include "internal/dashboard/auth.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/platform/cookie.h"
#include "internal/platform/form.h"
#include "internal/platform/ip.h"
#include "internal/platform/json.h"
#include "internal/platform/url.h"

namespace dashboard {

using platform::Attr;
using platform::Duration;
using platform::Fail;
using platform::MonoTime;
using platform::Request;
using platform::ResponseWriter;
using platform::WallTime;

namespace {

constexpr std::string_view kThrottledText = "Слишком много попыток входа. Повторите позже.";
constexpr std::string_view kBadLoginText = "Неверный логин или пароль";

// The size test comes first because std::equal takes its length from a alone and would read past a
// shorter b. The lambda takes unsigned char since std::tolower is undefined for negative values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Hashing gives both sides of a later constant-time comparison the same length, however long the
// input was, and lets AuthState keep digests in place of the configured name and password.
std::string digest(std::string_view s) {
  auto d = platform::SHA256(s);
  if (!d) return std::string();  // never equal to a real 32-byte digest
  return std::string(reinterpret_cast<const char*>(d->data()), d->size());
}

// A post-login target as a Location value: bytes of 0x80 and above and
// blanks percent-encoded (safeNext has already refused control characters).
std::string locationOf(std::string_view next) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned for the shift to give a valid index: 0xC3 yields kHex[12] and
  // kHex[3], so "%C3". A percent sign is copied as it is, which keeps escapes already in the
  // target from being encoded twice.
  for (unsigned char c : next) {
    if (c >= 0x80 || c == ' ') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Shared by setting and clearing, because a browser replaces a stored cookie only when name and
// path match. Change an attribute here and both stay in step.
platform::Cookie sessionCookie(const Request& r) {
  platform::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Path = "/";
  c.HttpOnly = true;
  // Browsers do not send a Secure cookie over plain HTTP, so the flag is set only when the
  // forwarded protocol says https.
  c.Secure = isHTTPS(r);
  c.SameSite = platform::SameSite::Strict;
  return c;
}

}  // namespace

// ---- Throttle ----------------------------------------------------------------

void LoginThrottle::prune(MonoTime now) {
  // Relies on the times being oldest first: everything before the first young one is dropped. An
  // entry exactly one window old goes too, since the test is strict. Clients left without entries
  // are removed, so the map does not keep addresses that stopped trying. The loop header has no
  // increment because the last statement of the body already yields the next position.
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    auto firstYoung = std::find_if(times.begin(), times.end(), [&](MonoTime t) { return now - t < kLoginFailureWindow; });
    times.erase(times.begin(), firstYoung);
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

std::optional<Duration> LoginThrottle::Attempt(const std::string& client, MonoTime now) {
  platform::MutexLock lk(mu_);
  prune(now);
  // Creating the entry here leaves no empty one behind: it either is full already or gets this
  // attempt.
  auto& times = failures_[client];
  // Pruning has left only entries younger than the window, so the wait is positive. With the
  // oldest failure at 0 s and now at 0.5 s it is 0 + 600 - 0.5 = 599.5 s.
  if (times.size() >= static_cast<size_t>(kMaxLoginFailures)) return times.front() + kLoginFailureWindow - now;
  times.push_back(now);
  return std::nullopt;
}

void LoginThrottle::Clear(const std::string& client) {
  platform::MutexLock lk(mu_);
  failures_.erase(client);
}

size_t LoginThrottle::Failures(const std::string& client, MonoTime now) {
  platform::MutexLock lk(mu_);
  prune(now);
  // Looks up with find, since the index operator would add an empty entry for a client merely
  // asked about.
  auto it = failures_.find(client);
  return it == failures_.end() ? 0 : it->second.size();
}

// ---- Login state ---------------------------------------------------------------

platform::Result<std::unique_ptr<AuthState>> AuthState::New(const std::shared_ptr<platform::Logger>& log,
                                                             const Config& cfg, platform::Clock& clock) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<AuthState> a(new AuthState());
  // Kept as a plain pointer and not owned: the clock must outlive this object.
  a->clock_ = &clock;
  a->refusal_log_ = std::make_unique<platform::ClientLog>(log, clock);
  // A zero or negative lifetime falls back to the default; otherwise cookies would be expired when
  // issued.
  a->ttl_ = cfg.SessionTTL > Duration::zero() ? cfg.SessionTTL : kDefaultSessionTTL;
  // Both must be set. Without this flag an empty configured password would match an empty one
  // typed in.
  a->enabled_ = !cfg.Username.empty() && !cfg.Password.empty();
  a->userDigest_ = digest(cfg.Username);
  a->passDigest_ = digest(cfg.Password);
  if (!cfg.SessionSecret.empty()) {
    a->key_ = cfg.SessionSecret;
  } else {
    // A failing random source makes New fail, so the state is never handed out with an empty key.
    auto key = platform::RandomBytes(32);
    if (!key) return Fail(platform::Wrap("session key", key.error()));
    a->key_ = std::move(*key);
    log->Warn("dashboard session secret is not set: using a random one, sessions are reset on every restart");
  }
  return a;
}

void AuthState::LogRefusal(const Request& r, std::string_view msg, std::vector<Attr> attrs, bool per_client) const {
  // An empty key means the record is not counted against one client; the client log's overall cap
  // still applies.
  refusal_log_->Warn(per_client ? platform::ClientKey(clientIP(r)) : std::string(), msg, std::move(attrs));
}

bool AuthState::CheckCredentials(std::string_view user, std::string_view password) const {
  if (!enabled_) return false;
  // Both comparisons always run, over the whole digest.
  const bool userOK = platform::ConstantTimeEqual(digest(user), userDigest_);
  const bool passOK = platform::ConstantTimeEqual(digest(password), passDigest_);
  return userOK & passOK;
}

// Returns the raw MAC bytes, or an empty string on failure, which Verify has to test for before it
// compares.
std::string AuthState::sign(std::string_view data) const {
  auto mac = platform::HMACSHA256(key_, data);
  if (!mac) return std::string();
  return std::string(reinterpret_cast<const char*>(mac->data()), mac->size());
}

std::pair<std::string, WallTime> AuthState::Issue(const std::string& user) const {
  const WallTime exp = clock_->Now() + ttl_;
  // Whole seconds, rounded down: issued at 1700000000 with the default 8 hours, the cookie holds
  // 1700028800.
  const int64_t expSecs = std::chrono::floor<std::chrono::seconds>(exp).time_since_epoch().count();
  nlohmann::ordered_json payload;
  payload["u"] = user;
  payload["exp"] = expSecs;
  const std::string p = platform::Base64URLEncode(platform::DumpJSON(payload));
  // The MAC covers the encoded text and not the JSON, so Verify can check it before decoding
  // anything.
  return {p + "." + platform::Base64URLEncode(sign(p)), exp};
}

std::optional<std::string> AuthState::Verify(std::string_view value) const {
  if (!enabled_) return std::nullopt;
  // Base64url has no dot, so the first one ends the payload. A second dot would fall into the
  // signature and fail its decoding.
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view p = value.substr(0, dot);
  auto sig = platform::Base64URLDecode(value.substr(dot + 1));
  if (!sig) return std::nullopt;
  const std::string want = sign(p);
  // Without the emptiness test, a failed HMAC would equal an empty signature. The payload is
  // decoded only after this line, so the JSON parser sees only text signed with the key.
  if (want.empty() || !platform::ConstantTimeEqual(*sig, want)) return std::nullopt;
  auto raw = platform::Base64URLDecode(p);
  if (!raw) return std::nullopt;
  auto json = platform::ParseJSON(*raw);
  if (!json || !json->is_object()) return std::nullopt;
  std::string user;
  int64_t exp = 0;
  if (auto it = json->find("u"); it != json->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    user = it->get<std::string>();
  }
  // A missing or null exp leaves 0, which the expiry test below refuses, just as a missing name is
  // refused by the test for an empty user.
  if (auto it = json->find("exp"); it != json->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    exp = it->get<int64_t>();
  }
  if (user.empty()) return std::nullopt;
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
  // The expiry second itself is already too late.
  if (now >= exp) return std::nullopt;
  // The signature may still be good after the configured name has changed under the same secret;
  // this ends such sessions.
  if (!platform::ConstantTimeEqual(digest(user), userDigest_)) return std::nullopt;
  return user;
}

void AuthState::SetCookie(ResponseWriter& w, const Request& r, const std::string& user) const {
  auto [value, exp] = Issue(user);
  platform::Cookie c = sessionCookie(r);
  c.Value = std::move(value);
  c.Expires = exp;
  c.MaxAge = std::chrono::floor<std::chrono::seconds>(ttl_).count();
  platform::SetCookie(w, c);
}

void clearCookie(ResponseWriter& w, const Request& r) {
  platform::Cookie c = sessionCookie(r);
  // A Max-Age of 0 tells the browser to drop the cookie at once.
  c.MaxAge = 0;
  platform::SetCookie(w, c);
}

// ---- Request tests -------------------------------------------------------------

bool isHTTPS(const Request& r) { return equalFold(r.Header().Get("X-Forwarded-Proto"), "https"); }

// Logout is open so that it works with an expired session too. Being open does not lift the origin
// check, which guardRequest makes first.
bool isOpenPath(const Request& r) {
  const std::string& m = r.Method();
  const std::string& p = r.Path();
  if (p == "/login") return m == "GET" || m == "POST";
  if (p == "/logout") return m == "POST";
  if (p.starts_with("/static/")) return m == "GET" || m == "HEAD";
  // The site icon is as public as the static files: the login page asks for
  // it too.
  if (p == "/favicon.ico") return m == "GET" || m == "HEAD";
  return false;
}

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool sameOrigin(const Request& r) {
  std::string origin = r.Header().Get("Origin");
  if (origin.empty()) origin = r.Header().Get("Referer");
  // Browsers send the text "null" for an origin they will not name, and it counts as no origin at
  // all.
  if (origin.empty() || origin == "null") return false;
  auto u = platform::ParseURL(origin);
  if (!u || u->Host.empty()) return false;
  return equalFold(u->Host, r.Header().Get("Host"));
}

std::string safeNext(std::string_view next) {
  if (next.empty() || next.front() != '/') return "/";
  // Browsers read both forms as the start of a host name and would leave the console.
  if (next.starts_with("//") || next.starts_with("/\\")) return "/";
  // Browsers drop tabs and line breaks from a URL, which could turn a harmless-looking path into
  // one of the forms refused above.
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  auto u = platform::ParseURL(next);
  if (!u || !u->Scheme.empty() || !u->Host.empty()) return "/";
  return std::string(next);
}

std::string clientIP(const Request& r) { return platform::RemoteHost(r.RemoteAddr()); }

const std::string& userFromRequest(const Request& r) { return r.User(); }

void redirect(ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  w.WriteHeader(status);
}

// ---- Guard and handlers ----------------------------------------------------------

std::optional<std::string> sessionUser(const AuthState& auth, const Request& r) {
  const std::vector<std::string> values = platform::RequestCookieValues(r, kSessionCookie);
  // The bound counts cookies tried: a valid one in fifth place is not looked at.
  for (size_t i = 0; i < values.size() && i < kMaxSessionCookies; i++) {
    if (auto user = auth.Verify(values[i])) return user;
  }
  return std::nullopt;
}

bool guardRequest(const AuthState& auth, ResponseWriter& w, Request& r) {
  // Comes before the open paths so that it also covers posts to /login and /logout.
  if (!safeMethod(r.Method()) && !sameOrigin(r)) {
    auth.LogRefusal(r, "rejected cross-origin request", {Attr("method", r.Method()), Attr("path", r.Path())});
    platform::WritePlainError(w, 403, "forbidden: cross-origin request");
    return false;
  }
  if (isOpenPath(r)) return true;
  if (auto user = sessionUser(auth, r)) {
    r.SetUser(std::move(*user));
    return true;
  }
  // An htmx request would follow a 303 itself and put the login page into the fragment; the header
  // makes the whole page navigate.
  if (r.Header().Get("HX-Request") == "true") {
    w.Header().Set("HX-Redirect", "/login");
    platform::WritePlainError(w, 401, "unauthorized");
    return false;
  }
  std::string uri = r.RawPath();
  if (!r.RawQuery().empty()) uri += "?" + r.RawQuery();
  // Only a GET can be resumed after login, and "/" is the default target anyway. For example,
  // /ips?state=queued becomes next=%2Fips%3Fstate%3Dqueued.
  if (r.Method() == "GET" && uri != "/") {
    redirect(w, "/login?next=" + platform::QueryEscape(uri), 303);
  } else {
    redirect(w, "/login", 303);
  }
  return false;
}

platform::Handler authMiddleware(AuthState& auth, platform::Handler next) {
  // Holds auth by reference, so it has to outlive the returned handler.
  return [&auth, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (guardRequest(auth, w, r)) next(w, r);
  };
}

platform::Admitter authAdmitter(const AuthState& auth, platform::Admitter next) {
  return [&auth, next = std::move(next)](ResponseWriter& w, Request& r) {
    // The inner admitter is asked only once the guard has passed; an empty one admits.
    return guardRequest(auth, w, r) && (!next || next(w, r));
  };
}

bool admitLoginSubmit(ResponseWriter& w, Request& r) {
  if (r.ContentLength() > static_cast<int64_t>(kLoginBodyLimit)) {
    platform::WritePlainError(w, 400, "bad request");
    return false;
  }
  // The declared length alone does not bound what is sent, so reading is limited too.
  r.LimitBody(kLoginBodyLimit);
  return true;
}

void handleLoginPage(const AuthState& auth, const LoginRenderer& render, ResponseWriter& w, Request& r) {
  const std::string next = safeNext(r.Query().Get("next"));
  if (sessionUser(auth, r)) {
    redirect(w, locationOf(next), 303);
    return;
  }
  render(w, 200, LoginPageData{"", next});
}

void handleLoginSubmit(AuthState& auth, const LoginRenderer& render, ResponseWriter& w,
                       Request& r) {
  auto form = platform::ParseForm(r, kLoginBodyLimit);
  if (!form) {
    platform::WritePlainError(w, 400, "bad request");
    return;
  }
  LoginPageData data{"", safeNext(form->Post.Get("next"))};
  const std::string ip = clientIP(r);
  const std::string key = platform::ClientKey(ip);
  // Counts the attempt as a failure before the password is looked at. Parallel guesses therefore
  // cannot slip past the limit, and a success takes the entry back through Clear.
  if (auto wait = auth.Throttle().Attempt(key, auth.Clock().Mono())) {
    // Rounding down and adding one keeps the client from returning too early: 599.5 s is announced
    // as 600.
    const int64_t secs = std::chrono::floor<std::chrono::seconds>(*wait).count() + 1;
    w.Header().Set("Retry-After", std::to_string(secs));
    auth.LogRefusal(r, "login throttled", {Attr("remote", ip)});
    data.Error = std::string(kThrottledText);
    render(w, 429, data);
    return;
  }
  const std::string user = form->All.Get("username");
  if (auth.CheckCredentials(user, form->All.Get("password"))) {
    auth.Throttle().Clear(key);
    auth.SetCookie(w, r, user);
    redirect(w, locationOf(data.Next), 303);
    return;
  }
  // The throttle bounds the failures of one client already.
  auth.LogRefusal(r, "login failed", {Attr("remote", ip)}, /*per_client=*/false);
  data.Error = std::string(kBadLoginText);
  render(w, 200, data);
}

void handleLogout(ResponseWriter& w, Request& r) {
  // The cookie goes first because redirect sends the headers.
  clearCookie(w, r);
  redirect(w, "/login", 303);
}

}  // namespace dashboard
