/*
 * Tests cookies, credentials, the throttle, the guard and the login handlers without a network, on
 * a clock that moves only when a test advances it. Fixture builds an AuthState with a known secret
 * and collects its log lines and rendered login pages. Handlers are called directly with hand-made
 * requests, and the tests read status, headers and body from the response writer. The guard cases
 * run through both the middleware and the admitter, which must agree.
 */
#include "internal/dashboard/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/json.h"
#include "internal/platform/wait_testutil.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using platform::Request;
using platform::ResponseWriter;

// A whole second, so rounding down in Issue and Verify loses nothing and expiry times can be
// compared exactly.
const platform::WallTime kStart = platform::WallTime{} + std::chrono::seconds(1'700'000'000);

// The order of members matters. They are destroyed in reverse, so auth, whose refusal log writes
// from another thread, goes before the logger, the mutex and the lines it writes to.
struct Fixture {
  platform::FakeClock clock{kStart};
  std::vector<std::string> lines;
  std::mutex mu;
  std::shared_ptr<platform::Logger> log = std::make_shared<platform::Logger>(
      [this](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      },
      platform::Level::Debug);
  std::unique_ptr<AuthState> auth;
  std::vector<std::pair<int, LoginPageData>> rendered;
  // Stands in for the page template: it records the status and data, so tests can look at the
  // error and the kept target without parsing HTML. The lock is needed because one test renders
  // from many threads.
  LoginRenderer render = [this](ResponseWriter& w, int status, const LoginPageData& d) {
    w.WriteHeader(status);
    std::lock_guard lk(mu);
    rendered.emplace_back(status, d);
  };

  // The secret is fixed so that tests can sign cookies of their own with the same key. An empty
  // password gives a state with logins disabled.
  explicit Fixture(std::string user = "admin", std::string pass = "pw", std::string secret = "k3y") {
    Config cfg;
    cfg.Username = std::move(user);
    cfg.Password = std::move(pass);
    cfg.SessionSecret = std::move(secret);
    auto a = AuthState::New(log, cfg, clock);
    EXPECT_TRUE(a);
    auth = std::move(*a);
  }
  size_t count(std::string_view needle) {
    // Refusals are written off the calling thread, so they are flushed before counting. This must
    // happen before mu is taken: the log sink locks mu as well, and waiting for it while holding
    // the lock would never end.
    auth->Refusals().Flush();
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }
};

// Rounds the same way as Issue and Verify, so now + 1 is exactly one second ahead of what Verify
// reads.
int64_t unixNow(const platform::FakeClock& c) {
  return std::chrono::floor<std::chrono::seconds>(c.Now()).time_since_epoch().count();
}

// Builds a cookie without going through Issue, which lets a test sign payloads that Issue would
// not produce. With signRawJSON the MAC covers the JSON instead of its encoded form, which Verify
// must refuse.
std::string signedWith(std::string_view key, std::string_view payloadJSON, bool signRawJSON = false) {
  const std::string p = platform::Base64URLEncode(payloadJSON);
  auto mac = platform::HMACSHA256(key, signRawJSON ? payloadJSON : std::string_view(p));
  return p + "." + platform::Base64URLEncode(std::string(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

TEST(AuthVerify, Cases) {
  Fixture f;
  const int64_t now = unixNow(f.clock);
  // Ordered JSON keeps u before exp, the order Issue writes them in.
  auto payload = [](std::string u, int64_t exp) {
    nlohmann::ordered_json j;
    j["u"] = u;
    j["exp"] = exp;
    return platform::DumpJSON(j);
  };
  const std::string good = signedWith("k3y", payload("admin", now + 1));
  // Most refused values expire 60 seconds ahead, so that expiry cannot be the reason and the named
  // flaw has to be. An exp equal to now is refused while one second more passes, which pins the
  // boundary. With ".x" appended, the split is still at the first dot, and the second one spoils
  // the decoding of the signature.
  struct Case {
    std::string name, value;
    bool valid;
  } cases[] = {
      {"exp one second ahead", good, true},
      {"issued cookie", f.auth->Issue("admin").first, true},
      {"exp equal to now", signedWith("k3y", payload("admin", now)), false},
      {"no dot", platform::Base64URLEncode(payload("admin", now + 60)), false},
      {"dot inside signature", good + ".x", false},
      {"padding in signature", good + "=", false},
      {"missing u", signedWith("k3y", "{\"exp\":" + std::to_string(now + 60) + "}"), false},
      {"empty u", signedWith("k3y", payload("", now + 60)), false},
      {"exp not an integer", signedWith("k3y", "{\"u\":\"admin\",\"exp\":\"9999999999\"}"), false},
      {"payload not JSON", signedWith("k3y", "nope"), false},
      {"other key", signedWith("other", payload("admin", now + 60)), false},
      {"JSON signed instead of its encoding", signedWith("k3y", payload("admin", now + 60), true), false},
      {"user no longer configured", signedWith("k3y", payload("root", now + 60)), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto got = f.auth->Verify(c.value);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    // Also tests got, so that a wrongly refused cookie is reported by the line above and not read
    // through an empty optional.
    if (c.valid && got) {
      EXPECT_EQ(*got, "admin") << c.name;
    }
  }
}

TEST(AuthVerify, RefusedWhileLoginsDisabledAndExpiresWithTTL) {
  Fixture disabled("admin", "");
  // Issue signs without asking whether logins are enabled, so the refusal here comes from Verify.
  EXPECT_FALSE(disabled.auth->Verify(disabled.auth->Issue("admin").first));
  // The configured password is empty too, so the digests would match; the enabled flag is what
  // refuses it.
  EXPECT_FALSE(disabled.auth->CheckCredentials("admin", ""));

  Fixture f;
  auto [value, exp] = f.auth->Issue("admin");
  EXPECT_EQ(exp, kStart + kDefaultSessionTTL);
  // Stops at 28799 of 28800 seconds, where the cookie still holds. The next second equals exp and
  // ends it.
  f.clock.Advance(kDefaultSessionTTL - 1s);
  EXPECT_TRUE(f.auth->Verify(value));
  f.clock.Advance(1s);
  EXPECT_FALSE(f.auth->Verify(value));
}

TEST(AuthCredentials, Cases) {
  Fixture f;
  EXPECT_TRUE(f.auth->CheckCredentials("admin", "pw"));
  // Both the name and the password are compared with case respected.
  EXPECT_FALSE(f.auth->CheckCredentials("admin", "pW"));
  EXPECT_FALSE(f.auth->CheckCredentials("Admin", "pw"));
  EXPECT_FALSE(f.auth->CheckCredentials("", ""));
}

// Targets that pass come back unchanged and the rest become "/". The value "/a%zz" gets through
// the character checks and is refused by the URL parser for its broken escape.
TEST(AuthHelpers, SafeNext) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/ips?state=queued", "/ips?state=queued"},
      {"/overview", "/overview"},
      {"", "/"},
      {"overview", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/a\\b", "/"},
      {"/a\tb", "/"},
      {"/a\x7f", "/"},
      {"/a%zz", "/"},
      {"https://evil.example/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeNext(c.in), c.want) << c.in;
}

// An IPv4 address is its own throttle key, while an IPv6 address is cut to its first 64 bits.
// 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64, so changing the lower half brings no new
// allowance. An address without a port is taken whole.
TEST(AuthHelpers, ClientAddressAndThrottleKey) {
  struct Case {
    std::string remote, ip, key;
  } cases[] = {
      {"10.0.0.7:5000", "10.0.0.7", "10.0.0.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[::1]:80", "::1", "::/64"},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7"},
  };
  for (const auto& c : cases) {
    Request r("GET", "/");
    r.SetRemoteAddr(c.remote);
    EXPECT_EQ(clientIP(r), c.ip) << c.remote;
    EXPECT_EQ(platform::ClientKey(c.ip), c.key) << c.remote;
  }
}

// Sets no Origin, because these posts go straight to the handler and do not pass the guard. The
// default remote address makes the posts of one test share a single throttle key.
Request formPost(const std::string& body, const std::string& remote = "10.0.0.7:1000") {
  Request r("POST", "/login");
  r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
  r.Header().Set("Host", "console:8090");
  r.SetRemoteAddr(remote);
  r.SetBody(body);
  return r;
}

TEST(AuthLogin, ThrottleOnFakeClock) {
  Fixture f;
  // Places failures at 0, 100, 200, 300 and 400 ms and leaves the clock at 500 ms.
  for (int i = 0; i < 5; i++) {
    ResponseWriter w;
    Request r = formPost("username=admin&password=bad");
    handleLoginSubmit(*f.auth, f.render, w, r);
    EXPECT_EQ(w.Status(), 200);
    f.clock.Advance(100ms);
  }
  // The sixth attempt is refused even with the right password.
  ResponseWriter w;
  Request r = formPost("username=admin&password=pw&next=%2Fips");
  handleLoginSubmit(*f.auth, f.render, w, r);
  EXPECT_EQ(w.Status(), 429);
  // The oldest failure leaves the window in 599.5 s, which the handler rounds down to 599 and
  // raises by one.
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "600");
  EXPECT_EQ(f.rendered.back().second.Error, "Слишком много попыток входа. Повторите позже.");
  EXPECT_EQ(f.count("msg=\"login throttled\" remote=10.0.0.7"), 1u);
  // Five and not six: the throttled attempt returned before the credential check.
  EXPECT_EQ(f.count("msg=\"login failed\" remote=10.0.0.7"), 5u);

  // 600 s after the first failure it no longer counts: one attempt frees up.
  f.clock.Advance(600s - 500ms);
  // The clock now stands at exactly 600 s, when the failure from 0 ms is a full window old and
  // drops out. Four remain, which also shows that the throttled attempt was not recorded.
  EXPECT_EQ(f.auth->Throttle().Failures("10.0.0.7", f.clock.Mono()), 4u);
  ResponseWriter ok;
  Request good = formPost("username=admin&password=pw&next=%2Fips");
  handleLoginSubmit(*f.auth, f.render, ok, good);
  EXPECT_EQ(ok.Status(), 303);
  EXPECT_EQ(ok.SentHeader().Get("Location"), "/ips");
  // Success cleared the four older failures along with the entry made for this attempt.
  EXPECT_EQ(f.auth->Throttle().Failures("10.0.0.7", f.clock.Mono()), 0u);
  // Another client is not affected at any time.
  EXPECT_EQ(f.auth->Throttle().Failures("10.0.0.8", f.clock.Mono()), 0u);
}

TEST(AuthLogin, ParallelWrongLoginsCheckOnlyFive) {
  Fixture f;
  // Atomic because the threads raise it side by side.
  std::atomic<int> throttled{0};
  std::vector<platform::TestThread> threads;
  // Posts from 32 threads under one client key while the clock stands still, so no failure can
  // expire during the test.
  for (int i = 0; i < 32; i++) {
    threads.emplace_back([&] {
      ResponseWriter w;
      Request r = formPost("username=admin&password=bad");
      handleLoginSubmit(*f.auth, f.render, w, r);
      if (w.Status() == 429) throttled++;
    });
  }
  for (auto& t : threads) t.join("a thread posting a login");
  // Exactly five attempts are recorded and the other 32 - 5 = 27 are refused. Were checking and
  // recording separate lock holds, more could get through.
  EXPECT_EQ(throttled.load(), 27);
  EXPECT_EQ(f.count("login failed"), 5u);
}

TEST(AuthLogin, SubmitOutcomes) {
  Fixture f;
  {
    ResponseWriter w;
    // The decoded target is "//evil", which safeNext replaces, so a good login still lands on "/".
    Request r = formPost("username=admin&password=pw&next=%2F%2Fevil");
    // Upper case on purpose, since the protocol is matched without regard to case.
    r.Header().Set("X-Forwarded-Proto", "HTTPS");
    handleLoginSubmit(*f.auth, f.render, w, r);
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.SentHeader().Get("Location"), "/");
    const std::string c = w.SentHeader().Get("Set-Cookie");
    EXPECT_TRUE(c.starts_with("session=")) << c;
    EXPECT_NE(c.find("; Path=/; Expires="), std::string::npos) << c;
    // 28800 is the default lifetime of 8 hours in seconds.
    EXPECT_NE(c.find("; Max-Age=28800; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << c;
  }
  {
    ResponseWriter w;
    Request r = formPost("username=admin&password=pw");
    handleLoginSubmit(*f.auth, f.render, w, r);
    // Without the forwarded protocol the cookie must not be marked Secure, or a browser on plain
    // HTTP would not send it back.
    EXPECT_EQ(w.SentHeader().Get("Set-Cookie").find("Secure"), std::string::npos);
  }
  struct Bad {
    std::string body;
  } bads[] = {{std::string(4097, 'a')}, {"username=%zz"}, {"a=1;b=2"}};
  // The first body is one byte over the 4096 limit, the second has a broken escape and the third
  // uses a semicolon as separator. The handler answers these before it reaches the throttle, so
  // they use up no attempts.
  for (const auto& b : bads) {
    ResponseWriter w;
    Request r = formPost(b.body);
    handleLoginSubmit(*f.auth, f.render, w, r);
    EXPECT_EQ(w.Status(), 400) << b.body;
    EXPECT_EQ(w.Body(), "bad request\n") << b.body;
  }
  {
    // next comes from the body only.
    ResponseWriter w;
    // The wrong password makes the handler render the page, where the kept target can be seen: the
    // one in the query was ignored.
    Request r("POST", "/login?next=%2Fips");
    r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
    r.SetBody("username=admin&password=wrong");
    handleLoginSubmit(*f.auth, f.render, w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(f.rendered.back().second.Error, "Неверный логин или пароль");
    EXPECT_EQ(f.rendered.back().second.Next, "/");
  }
  {
    ResponseWriter w;
    Request r("POST", "/logout");
    handleLogout(w, r);
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.SentHeader().Get("Location"), "/login");
    // The expected cookie has no value and no Expires; Max-Age=0 alone removes it.
    EXPECT_EQ(w.SentHeader().Get("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
}

TEST(AuthGuard, Cases) {
  Fixture f;
  const std::string cookie = "session=" + f.auth->Issue("admin").first;
  std::string seenUser;
  // The inner handler answers 204, a status the guard does not write itself, so 204 in a case
  // means that the request got through.
  auto guard = authMiddleware(*f.auth, [&](ResponseWriter& w, Request& r) {
    seenUser = userFromRequest(r);
    w.WriteHeader(204);
  });
  // The headers decide between the outcomes: 403 for a foreign or absent origin on a POST, 401
  // with HX-Redirect for htmx, and 303 to the login page otherwise. Only a GET other than "/"
  // carries its target along. The POST to /static/x has a matching origin, so what stops it is the
  // lack of a session and not the origin check.
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location, body, hxRedirect;
  } cases[] = {
      {"cross-origin post", "POST", "/login", {{"Origin", "http://evil:8090"}}, 403, "", "forbidden: cross-origin request\n", ""},
      {"post without origin or referer", "POST", "/ips", {{"Cookie", cookie}}, 403, "", "forbidden: cross-origin request\n", ""},
      {"origin null", "POST", "/logout", {{"Origin", "null"}}, 403, "", "forbidden: cross-origin request\n", ""},
      {"same-origin post by referer", "POST", "/logout", {{"Referer", "http://CONSOLE:8090/ips"}}, 204, "", "", ""},
      {"open login page", "GET", "/login", {}, 204, "", "", ""},
      {"open static", "HEAD", "/static/dashboard.css", {}, 204, "", "", ""},
      {"session passes", "GET", "/ips", {{"Cookie", cookie}}, 204, "", "", ""},
      // A cookie of the same name planted by another service on the host
      // does not hide the console's own.
      {"a valid session among several", "GET", "/ips", {{"Cookie", "session=planted; " + cookie + "; session=x"}}, 204,
       "", "", ""},
      {"htmx without session", "GET", "/overview/fragment", {{"HX-Request", "true"}}, 401, "", "unauthorized\n", "/login"},
      {"page with query", "GET", "/ips?state=queued", {}, 303, "/login?next=%2Fips%3Fstate%3Dqueued", "", ""},
      {"root", "GET", "/", {}, 303, "/login", "", ""},
      {"head of a page", "HEAD", "/ips", {}, 303, "/login", "", ""},
      {"forged cookie", "GET", "/ips", {{"Cookie", cookie + "x"}}, 303, "/login?next=%2Fips", "", ""},
      {"static post is not open", "POST", "/static/x", {{"Origin", "http://console:8090"}}, 303, "/login", "", ""},
  };
  for (const auto& c : cases) {
    // Keeps a user seen in an earlier case from satisfying this one.
    seenUser.clear();
    Request r(c.method, c.target);
    r.Header().Set("Host", "console:8090");
    for (const auto& [k, v] : c.headers) r.Header().Add(k, v);
    ResponseWriter w;
    guard(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.name;
    // An empty expected body means that the case does not check it.
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.name;
    }
    EXPECT_EQ(w.SentHeader().Get("HX-Redirect"), c.hxRedirect) << c.name;
    if (c.name == "session passes" || c.name == "a valid session among several") {
      EXPECT_EQ(seenUser, "admin") << c.name;
    }

    // The same guard decides on the head, before the body is read.
    Request head(c.method, c.target);
    // Uses a second request, because a passing guard sets the user on the one it was given.
    head.Header().Set("Host", "console:8090");
    for (const auto& [k, v] : c.headers) head.Header().Add(k, v);
    ResponseWriter refusal;
    bool routed = false;
    // The assignment is also the return value, so the inner admitter notes that it was asked and
    // admits.
    auto admit = authAdmitter(*f.auth, [&](ResponseWriter&, Request&) { return routed = true; });
    EXPECT_EQ(admit(refusal, head), c.status == 204) << c.name;
    // The inner admitter must not be reached by a request the guard refuses.
    EXPECT_EQ(routed, c.status == 204) << c.name;
    if (c.status != 204) {
      EXPECT_EQ(refusal.Status(), c.status) << c.name;
      EXPECT_EQ(refusal.SentHeader().Get("Location"), c.location) << c.name;
    }
  }
  // One case posts to /login from a foreign origin, and it is refused once by the middleware and
  // once by the admitter.
  EXPECT_EQ(f.count("msg=\"rejected cross-origin request\" method=POST path=/login"), 2u);
}

// A request verifies only its first few session cookies, so one large
// Cookie header cannot cost the event loop thousands of HMACs.
TEST(AuthGuard, OnlyTheFirstFewSessionCookiesAreVerified) {
  Fixture f;
  const std::string valid = "session=" + f.auth->Issue("admin").first;
  // With three planted cookies ahead, the valid one is fourth and still verified. With four or
  // 2000 ahead it lies beyond the limit and the request counts as having no session.
  for (size_t before : {kMaxSessionCookies - 1, kMaxSessionCookies, size_t{2000}}) {
    SCOPED_TRACE(before);
    std::string header;
    for (size_t i = 0; i < before; i++) header += "session=planted" + std::to_string(i) + "; ";
    Request r("GET", "/ips");
    r.Header().Set("Cookie", header + valid);
    EXPECT_EQ(sessionUser(*f.auth, r).has_value(), before < kMaxSessionCookies);
  }
}

// Refused requests are logged a few times per client address, not once each.
TEST(AuthGuard, RefusalsAreLoggedAFewTimesPerAddress) {
  Fixture f;
  auto guard = authMiddleware(*f.auth, [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  // The status is checked on every call: the limit applies to the log records, while the refusal
  // itself is never skipped.
  auto crossOrigin = [&](const std::string& remote) {
    Request r("POST", "/ips");
    r.Header().Set("Host", "console:8090");
    r.Header().Set("Origin", "http://evil:8090");
    r.SetRemoteAddr(remote);
    ResponseWriter w;
    guard(w, r);
    EXPECT_EQ(w.Status(), 403);
  };
  for (int i = 0; i < 50; i++) crossOrigin("10.0.0.7:1000");
  // Fifty refusals leave one burst of records.
  EXPECT_EQ(f.count("rejected cross-origin request"), platform::kRefusalLogBurst);
  crossOrigin("10.0.0.8:1000");
  // A second address has an allowance of its own, so its first refusal adds a record although the
  // other address has used up its burst.
  EXPECT_EQ(f.count("rejected cross-origin request"), platform::kRefusalLogBurst + 1);
  // A new window brings new records.
  f.clock.Advance(platform::kRefusalLogWindow);
  crossOrigin("10.0.0.7:1000");
  EXPECT_EQ(f.count("rejected cross-origin request"), platform::kRefusalLogBurst + 2);
}

TEST(AuthLogin, LoginPage) {
  Fixture f;
  ResponseWriter w;
  Request r("GET", "/login?next=%2Fips%3Fstate%3Dqueued");
  handleLoginPage(*f.auth, f.render, w, r);
  EXPECT_EQ(w.Status(), 200);
  // The decoded target is handed to the page, so that the form can send it back with the login.
  EXPECT_EQ(f.rendered.back().second.Next, "/ips?state=queued");

  ResponseWriter w2;
  Request r2("GET", "/login?next=%2Fips");
  // A valid session skips the page and goes straight to the target.
  r2.Header().Set("Cookie", "session=" + f.auth->Issue("admin").first);
  handleLoginPage(*f.auth, f.render, w2, r2);
  EXPECT_EQ(w2.Status(), 303);
  EXPECT_EQ(w2.SentHeader().Get("Location"), "/ips");

  // Several session cookies: the valid one counts.
  ResponseWriter several;
  Request rs("GET", "/login?next=%2Fips");
  rs.Header().Set("Cookie", "session=planted; session=" + f.auth->Issue("admin").first);
  handleLoginPage(*f.auth, f.render, several, rs);
  EXPECT_EQ(several.Status(), 303);

  // Non-ASCII bytes and blanks of a kept target are encoded in Location.
  ResponseWriter w3;
  Request r3("GET", "/login?next=%2Fips%3Fq%3D%C3%A9+x");
  r3.Header().Set("Cookie", "session=" + f.auth->Issue("admin").first);
  handleLoginPage(*f.auth, f.render, w3, r3);
  // The bytes C3 and A9 are encoded one by one, and the plus sign, decoded to a blank by the query
  // parser, comes out as %20. The question mark and equals sign stay as they are.
  EXPECT_EQ(w3.SentHeader().Get("Location"), "/ips?q=%C3%A9%20x");
}

}  // namespace
}  // namespace dashboard
