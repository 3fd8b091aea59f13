/*
 * Drives the OpenStack client against a fake cloud that logs requests and can be told to fail, and
 * checks both what the client returns and the exact requests it sent. A fixture owns the fake, a
 * clock moved by hand and the captured log lines. A typical test sets the cloud's records, builds
 * a client, which authenticates at once, then arms a fault and makes the call under test. Several
 * tests clear the request log between those steps, so that the login is not counted. Tables of
 * cases share one fake, so what a case changed in it must be reset before the next.
 */
#include "internal/openstack/client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/openstack/fakecloud/fake_cloud.h"
#include "internal/platform/context.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace openstack {
namespace {

using namespace std::chrono_literals;
using fakecloud::CatalogEndpoint;
using fakecloud::FakeCloud;
using fakecloud::Fault;
using fakecloud::FaultKind;
using fakecloud::FloatingIPRecord;
using fakecloud::LoggedRequest;
using platform::Context;
using platform::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// 10:00 on 1 May 2024. The fake's tokens last one hour, so one issued at the start expires at
// 11:00, which the expiry texts in the token mode tests spell out.
const platform::WallTime kStart =
    platform::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h;

// The tail of a scan's query. Lookups by address and by port do not carry it, as ExactRequests
// shows.
const std::string kFields = "fields=id&fields=floating_ip_address&fields=port_id&fields=project_id";
// The fake accepts this password by default. The destructor also searches for it, so it must not
// be a text that a log line or an error could hold for another reason.
constexpr const char* kPassword = "fake-password";

// By default an unattached address of the configured project. A project of nullopt and one of ""
// are different inputs, and the client must fall back to the tenant for both.
FloatingIPRecord rec(std::string id, std::string address, std::optional<std::string> port = std::nullopt,
                     std::optional<std::string> project = "fake-project",
                     std::optional<std::string> tenant = std::nullopt) {
  return FloatingIPRecord{std::move(id), std::move(address), std::move(port), std::move(project),
                          std::move(tenant)};
}

// Drops the value and keeps the outcome, so that calls with different result types fit one table
// of functions that return a Status.
template <typename T>
Status statusOf(const Result<T>& r) {
  if (r) return platform::OK();
  return platform::Fail(r.error());
}

// Keeps order and duplicates, so a comparison with this list also checks the order in which the
// client returned the records.
std::vector<std::string> idsOf(const std::vector<FloatingIP>& fips) {
  std::vector<std::string> out;
  for (const auto& f : fips) out.push_back(f.ID);
  return out;
}

// A list reply that the fake sends as it is, so that the client's own checks
// of the records are what decides.
Fault scriptedList(const json& records) {
  // A fault with no times given is used up by one request; later ones get the fake's own answer.
  // The scripted reply ignores the query's filters, which lets a test hand the client records it
  // did not ask for.
  return Fault{.method = "GET",
               .path_suffix = "/floatingips",
               .kind = FaultKind::kStatus,
               .status = 200,
               .body = json{{"floatingips", records}}.dump()};
}

// The fake cloud, a fake clock for token expiry and retry waits, captured log
// lines, and a check at the end that no log line, no error text the test
// looked at and no request to another host ever carried a secret.
class ClientTest : public ::testing::Test {
 protected:
  // The body runs after the members are set up, so Restart can give the fake the address of
  // clock_. There is no earlier fake at this point and no secrets to collect.
  ClientTest() : clock_(kStart) { Restart(fakecloud::Options{}); }

  // The check on secrets runs here so that it covers each test of the fixture without a call from
  // it. It uses EXPECT because GoogleTest's ASSERT macros cannot be used in a destructor.
  ~ClientTest() override {
    // Starts from the secrets of fakes that Restart replaced, then adds those of the current one,
    // which is still alive here.
    std::vector<std::string> secrets = secrets_;
    collectSecrets(secrets);
    std::lock_guard lk(mu_);
    // Lines not yet put aside join the ones that were, so one loop searches both.
    for (auto& l : lines_) kept_.push_back(std::move(l));
    for (const std::string& s : secrets) {
      // The empty string is a substring of every text, so searching for it would fail on each
      // line. token_ is empty in tests that never set it.
      if (s.empty()) continue;
      for (const std::string& line : kept_) EXPECT_THAT(line, ::testing::Not(HasSubstr(s))) << "secret in a log line";
      for (const std::string& text : errors_) EXPECT_THAT(text, ::testing::Not(HasSubstr(s))) << "secret in an error";
    }
    // Sees the requests logged since the last ClearRequests, so a test that relies on this check
    // must not clear the log after its call.
    for (const LoggedRequest& r : fake_->Requests()) {
      EXPECT_NE(r.host, otherHost()) << "a request went to another host: " << r.method << " " << r.path;
    }
  }

  // A new fake with these options (on the test's clock).
  void Restart(fakecloud::Options options) {
    // The tokens must be taken from the old fake before it is destroyed below, or the final check
    // could no longer look for them in lines and errors recorded earlier.
    if (fake_) collectSecrets(secrets_);
    options.clock = &clock_;
    fake_ = std::make_unique<FakeCloud>(options);
  }

  std::string otherHost() const { return fake_->OtherHostURL().substr(std::string("http://").size()); }

  // Matches what the fake accepts by default. Interface, region, page size and retries stay at the
  // config's defaults, so tests set them where they matter. The URL is that of the current fake,
  // so call this after Restart.
  ClientConfig PasswordConfig() {
    return ClientConfig{.AuthURL = fake_->IdentityURL(),
                        .Method = "password",
                        .Username = "fake-user",
                        .Password = kPassword,
                        .UserDomainName = "Default",
                        .ProjectID = "fake-project",
                        .RequestTimeout = 30s,
                        .Clock = &clock_};
  }

  // Issues a new token on the current fake with each call and keeps it in token_, where tests
  // compare it with the headers sent and the destructor looks for it. Like PasswordConfig it
  // belongs after Restart.
  ClientConfig TokenConfig() {
    token_ = fake_->IssueToken();
    return ClientConfig{.AuthURL = fake_->IdentityURL(),
                        .Method = "token",
                        .Token = token_,
                        .ProjectID = "fake-project",
                        .RequestTimeout = 30s,
                        .Clock = &clock_};
  }

  // Captures at Debug level, so that the least important lines are searched for secrets too. The
  // callback holds this fixture, so a client must not outlive it; the tests keep their clients in
  // local variables. The lock is needed because clients log from several threads in some tests.
  std::shared_ptr<platform::Logger> Logger() {
    return std::make_shared<platform::Logger>(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        },
        platform::Level::Debug, &clock_);
  }

  // For tests that expect construction to fail or want to look at the error. A failure's text goes
  // through Text, so it is searched for secrets without the test doing anything.
  Result<std::shared_ptr<Client>> TryNew(const ClientConfig& cfg) {
    auto c = NewClient(ctx_, cfg, Logger());
    if (!c) Text(c.error());
    return c;
  }

  // For tests that need a working client. ASSERT cannot be used in a function that returns a
  // value, so this records the failure and returns null, and callers stop with ASSERT_TRUE on the
  // pointer.
  std::shared_ptr<Client> New(const ClientConfig& cfg) {
    auto c = TryNew(cfg);
    // The streamed part of a GoogleTest assertion is evaluated only when it fails, so error() is
    // not touched on a client that was built.
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? *c : nullptr;
  }

  // The error's text, remembered for the check on secrets.
  std::string Text(const Error& err) {
    // Ten threads may report errors at once, hence the lock. The mutex is not recursive, so Text
    // must not be called while mu_ is held.
    std::lock_guard lk(mu_);
    errors_.push_back(err.text());
    return err.text();
  }

  // The requests that reached the Networking routes.
  std::vector<LoggedRequest> Networking() const {
    // Identity paths hold /v3/ and Networking paths /v2.0/, whatever prefix the endpoint has.
    // Tests count with this where a login may lie between the requests they mean.
    std::vector<LoggedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.path.find("/v2.0/") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Matches the whole quoted message and not a part of it: "openstack token renewed" does not find
  // a line that says "openstack token renewal failed". Lines put aside by ClearLines are not
  // counted.
  std::vector<std::string> LinesWith(std::string_view msg) const {
    std::vector<std::string> out;
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(fmt::format(" msg=\"{}\"", msg)) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Moves the lines instead of dropping them, so the count for LinesWith starts again while the
  // destructor can still search them for secrets.
  void ClearLines() {
    std::lock_guard lk(mu_);
    for (auto& l : lines_) kept_.push_back(std::move(l));
    lines_.clear();
  }

  // Lists everything; the ids page by page.
  std::vector<std::vector<std::string>> Scan(Client& c, int page_size, PagesResult* result = nullptr,
                                             const ContextPtr& ctx = nullptr) {
    std::vector<std::vector<std::string>> pages;
    // Without a context of its own the scan uses ctx_, whose retry waits end only when a test
    // advances the clock. A test that expects such waits must therefore run the scan on another
    // thread.
    PagesResult r = c.ListFreeFloatingIPs(ctx ? ctx : ctx_, page_size, [&](std::vector<FloatingIP> page) -> Status {
      pages.push_back(idsOf(page));
      return platform::OK();
    });
    // A failure is not asserted here: the caller gets the pages that came before it, and the
    // status through result.
    if (!r.status) Text(r.status.error());
    if (result != nullptr) *result = r;
    return pages;
  }

  // Declared before the fake and the context, which both refer to it. Members are destroyed in
  // reverse order, so the clock outlives them.
  FakeClock clock_;
  std::unique_ptr<FakeCloud> fake_;
  // Retry waits run on the fake clock.
  ContextPtr ctx_ = Context::Background(clock_);
  // The token that token mode was last configured with; empty until then.
  std::string token_;

 private:
  // Adds to the list and does not replace it, so Restart can call it once for each fake. A token
  // that appears twice only costs a second search.
  void collectSecrets(std::vector<std::string>& into) const {
    into.push_back(kPassword);
    into.push_back(token_);
    for (auto& t : fake_->IssuedTokens()) into.push_back(t);
  }

  // Guards lines_, kept_ and errors_, which other threads may add to. It is mutable so that the
  // const LinesWith can lock it. secrets_ is touched only by Restart and the destructor and needs
  // no lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> kept_;  // lines put aside by ClearLines
  std::vector<std::string> errors_;
  // Password and tokens from before each Restart, as a replaced fake can no longer be asked for
  // its own.
  std::vector<std::string> secrets_;
};

// ---- Configuration ----

TEST_F(ClientTest, ConfigurationIsCheckedInOrderBeforeAnyRequest) {
  // Each case breaks a valid password configuration, and the ones that break two fields at once
  // fix the order of the checks: the auth URL comes before the project, and the project before the
  // method.
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    std::string want;
  };
  // An empty method gives the same error as "token", which shows that token mode is the default.
  // Method names are compared exactly, so "Password" is as unknown as "kerberos".
  const std::vector<Case> cases = {
      {"no auth URL (and no project)", [](ClientConfig& c) { c.AuthURL.clear(), c.ProjectID.clear(); },
       "openstack: auth URL is required"},
      {"no project (and an unknown method)", [](ClientConfig& c) { c.ProjectID.clear(), c.Method = "x"; },
       "openstack: project ID is required"},
      {"empty method, no token", [](ClientConfig& c) { c.Method.clear(); },
       "openstack: token is required for auth_method=token"},
      {"token method, no token", [](ClientConfig& c) { c.Method = "token"; },
       "openstack: token is required for auth_method=token"},
      {"password method, no user", [](ClientConfig& c) { c.Username.clear(); },
       "openstack: username and password are required for auth_method=password"},
      {"password method, no password", [](ClientConfig& c) { c.Password.clear(); },
       "openstack: username and password are required for auth_method=password"},
      {"password method, no user domain", [](ClientConfig& c) { c.UserDomainName.clear(); },
       "openstack: user domain name is required for auth_method=password with a user given by name: set the "
       "variable named by openstack.user_domain_name_env (OS_USER_DOMAIN_NAME by default), e.g. to Default"},
      {"capitalised method", [](ClientConfig& c) { c.Method = "Password"; },
       "openstack: unknown auth method \"Password\""},
      {"other method", [](ClientConfig& c) { c.Method = "kerberos"; }, "openstack: unknown auth method \"kerberos\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig cfg = PasswordConfig();
    tc.change(cfg);
    auto c = TryNew(cfg);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), tc.want);
  }
  // Checked once after the loop, so it covers the whole table: a bad configuration is refused
  // before anything is sent.
  EXPECT_TRUE(fake_->Requests().empty());
}

// A negative count stands for the default of 5, so -1 and -7 both give 5. Zero is a real setting
// that turns retries off, and must not be taken for "not set".
TEST_F(ClientTest, ListPageRetriesDefault) {
  struct Case {
    int configured;
    int want;
  };
  for (Case tc : {Case{-1, 5}, Case{-7, 5}, Case{0, 0}, Case{2, 2}}) {
    ClientConfig cfg = PasswordConfig();
    cfg.ListPageRetries = tc.configured;
    auto c = New(cfg);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ListPageRetries(), tc.want) << tc.configured;
  }
}

// ---- Identity ----

TEST_F(ClientTest, PasswordAuthenticationSendsTheExactBody) {
  // The body is compared as text, so the order of the keys counts as well as their values.
  struct Case {
    const char* name;
    std::string domain;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"with a domain", "Default",
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"fake-user","domain":{"name":"Default"},"password":"fake-password"}}},"scope":{"project":{"id":"fake-project"}}}})"},
      {"with another domain", "Corp",
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"fake-user","domain":{"name":"Corp"},"password":"fake-password"}}},"scope":{"project":{"id":"fake-project"}}}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake must know the same user domain as the client, or the login would fail. A new fake
    // also starts with an empty request log and a login count of zero, which the checks below
    // need.
    Restart(fakecloud::Options{.user_domain_name = tc.domain});
    ClientConfig cfg = PasswordConfig();
    cfg.UserDomainName = tc.domain;
    auto c = New(cfg);
    ASSERT_TRUE(c);
    auto reqs = fake_->Requests();
    // Building the client costs one request: the service catalog comes with the token, so nothing
    // else is fetched.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v3/auth/tokens");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].HasHeader("X-Auth-Token"));
    EXPECT_EQ(reqs[0].body, tc.want_body);
    EXPECT_EQ(fake_->PasswordAuthCount(), 1);

    // Networking requests carry the token of the X-Subject-Token header.
    fake_->AddFloatingIP(rec("fip-a", "203.0.113.10"));
    ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
    auto net = Networking();
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].Header("X-Auth-Token"), fake_->IssuedTokens().at(0));
    EXPECT_EQ(net[0].Header("Accept"), "application/json");
    // The first token is generation 1. Each renewal adds one, which the token tests use to tell
    // how often the client renewed.
    EXPECT_EQ(c->TokenGeneration(), 1u);
  }
}

// An empty method and "token" must behave the same, so both go through the same checks. User name
// and password are filled in to show that they do not turn token mode into a login.
TEST_F(ClientTest, TokenModeValidatesTheTokenAndNeverLogsIn) {
  for (const char* method : {"", "token"}) {
    SCOPED_TRACE(method);
    fake_->ClearRequests();
    ClientConfig cfg = TokenConfig();
    cfg.Method = method;
    cfg.Username = "fake-user";  // ignored in token mode
    cfg.Password = kPassword;
    auto c = New(cfg);
    ASSERT_TRUE(c);
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/v3/auth/tokens");
    EXPECT_EQ(reqs[0].Header("X-Auth-Token"), token_);
    // The token stands in both headers because it authorises the request and is also the token
    // being asked about.
    EXPECT_EQ(reqs[0].Header("X-Subject-Token"), token_);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(fake_->PasswordAuthCount(), 0);

    fake_->AddFloatingIP(rec("fip-a", "203.0.113.10"));
    ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
    // The log was cleared at the top of the loop, so the last Networking request is the one just
    // made.
    EXPECT_EQ(Networking().back().Header("X-Auth-Token"), token_);
  }
}

TEST_F(ClientTest, TokenModeTakesOnlyATokenOfTheConfiguredProject) {
  struct Case {
    const char* name;
    std::optional<std::string> project;  // of the token; nullopt: unscoped
    std::string want;                    // the error; empty: ready
  };
  const std::vector<Case> cases = {
      {"the configured project", "fake-project", ""},
      {"another project", "other-project", "openstack: token is scoped to project other-project, not fake-project"},
      {"unscoped", std::nullopt,
       "openstack: token is unscoped (it names no project and has no service catalog): give a token scoped to "
       "project fake-project"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearRequests();
    ClientConfig cfg = TokenConfig();
    // Replaces the token that TokenConfig made with one of the case's project. Setting token_ as
    // well keeps it among the secrets the destructor looks for.
    token_ = cfg.Token = fake_->IssueTokenFor(tc.project);
    auto c = TryNew(cfg);
    ASSERT_EQ(c.has_value(), tc.want.empty()) << (c ? "" : c.error().text());
    if (!c) {
      EXPECT_EQ(c.error().text(), tc.want);
    }
    // The project is read from the validation reply, so a token of the wrong project is refused at
    // no further cost, and an accepted one needs no second request either.
    EXPECT_EQ(fake_->Requests().size(), 1u) << "the validation only";
  }
}

TEST_F(ClientTest, IdentityPathFromTheAuthURL) {
  // The client adds /v3 unless the path already ends in it, and ignores a trailing slash:
  // "/identity" becomes "/identity/v3/auth/tokens", while "/v3/" does not become "/v3/v3".
  struct Case {
    std::string suffix;
    std::string want_path;
  };
  const std::vector<Case> cases = {
      {"/v3", "/v3/auth/tokens"},
      {"/v3/", "/v3/auth/tokens"},
      {"", "/v3/auth/tokens"},
      {"/", "/v3/auth/tokens"},
      {"/identity", "/identity/v3/auth/tokens"},
      {"/identity/v3", "/identity/v3/auth/tokens"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.suffix);
    fake_->ClearRequests();
    ClientConfig cfg = PasswordConfig();
    cfg.AuthURL = fake_->URL() + tc.suffix;
    ASSERT_TRUE(New(cfg));
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, tc.want_path);
  }
}

TEST_F(ClientTest, AuthenticationFailures) {
  // The status is 0 when no HTTP error status is behind the failure. That holds for a dropped
  // connection and also for the 201 reply without a token header, since 201 itself reports
  // success.
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    std::optional<Fault> fault;
    std::string want;  // part of the text after "openstack: authenticate: "
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](ClientConfig& c) { c.Password = "not-the-password"; }, std::nullopt,
       "/v3/auth/tokens\": unexpected status 401: The request you have made requires authentication.", 401},
      {"unknown token", [](ClientConfig& c) { c.Method = "token", c.Token = "no-such-token"; }, std::nullopt,
       "unexpected status 401", 401},
      {"no token header", [](ClientConfig&) {},
       Fault{.method = "POST", .kind = FaultKind::kStatus, .status = 201, .body = R"({"token":{}})"},
       "reply has no X-Subject-Token"},
      {"identity not JSON", [](ClientConfig&) {}, Fault{.method = "POST", .kind = FaultKind::kBadJSON},
       "reply body is not JSON"},
      {"identity drops the connection", [](ClientConfig&) {}, Fault{.method = "POST", .kind = FaultKind::kDrop},
       ": EOF"},
      {"nothing listening", [](ClientConfig& c) { c.AuthURL = "http://127.0.0.1:1/v3"; }, std::nullopt,
       "connection refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A leftover fault would answer the next case's login, so each case starts with none.
    fake_->ClearFaults();
    if (tc.fault) fake_->AddFault(*tc.fault);
    ClientConfig cfg = PasswordConfig();
    tc.change(cfg);
    auto c = TryNew(cfg);
    ASSERT_FALSE(c.has_value());
    // The prefix is the same for each cause, whether the server refused, replied badly or was not
    // there at all. A caller can thus tell a failed login from a failed search for the endpoint,
    // which starts with "openstack: networking client: ".
    EXPECT_THAT(c.error().text(), StartsWith("openstack: authenticate: "));
    EXPECT_THAT(c.error().text(), HasSubstr(tc.want));
    EXPECT_EQ(platform::HTTPStatusOf(c.error()), tc.status);
  }
}

// Nothing advances the fake clock in this test, so the timeout has to run on real time. The test
// takes about two seconds for each of its two silent replies.
TEST_F(ClientTest, RequestTimeoutBoundsAuthenticationAndEveryLaterRequest) {
  fake_->AddFloatingIP(rec("fip-a", "203.0.113.10"));
  ClientConfig cfg = PasswordConfig();
  // Long enough for every request that is answered, even on a loaded machine.
  cfg.RequestTimeout = 2s;

  // A silent Identity service cannot hold start-up.
  fake_->AddFault(Fault{.method = "POST", .kind = FaultKind::kPass, .delay = 1h});
  auto failed = TryNew(cfg);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), StartsWith("openstack: authenticate: Post \""));
  EXPECT_THAT(failed.error().text(), HasSubstr("i/o timeout"));
  // A timeout counts as transient, like a dropped connection.
  EXPECT_TRUE(IsRetryableRequestError(failed.error()));

  // The fault was used up by the failed attempt, so the same configuration now works.
  auto c = New(cfg);
  ASSERT_TRUE(c);
  // The suffix ties the fault to the request for this one address, which proves that the timeout
  // applies after start-up too.
  fake_->AddFault(Fault{.method = "GET", .path_suffix = "/fip-a", .kind = FaultKind::kPass, .delay = 1h});
  auto got = c->GetFloatingIP(ctx_, "fip-a");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(Text(got.error()), StartsWith("openstack: get floating ip fip-a: Get \""));
  EXPECT_THAT(got.error().text(), HasSubstr("i/o timeout"));
}

// ---- Catalog ----

TEST_F(ClientTest, NetworkEndpointByInterfaceAndRegion) {
  // An empty interface means public. With no region asked for, the fake's catalog leads to
  // RegionOne.
  struct Case {
    std::string interface;
    std::string region;
    std::string want_interface;
    std::string want_region;
  };
  const std::vector<Case> cases = {
      {"", "", "public", "RegionOne"},
      {"public", "", "public", "RegionOne"},
      {"internal", "", "internal", "RegionOne"},
      {"admin", "RegionTwo", "admin", "RegionTwo"},
      {"", "RegionTwo", "public", "RegionTwo"},
      {"internal", "RegionOne", "internal", "RegionOne"},
  };
  fake_->AddFloatingIP(rec("fip-a", "203.0.113.10"));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.interface + "/" + tc.region);
    ClientConfig cfg = PasswordConfig();
    cfg.Interface = tc.interface;
    cfg.Region = tc.region;
    auto c = New(cfg);
    ASSERT_TRUE(c);
    // The client keeps its endpoint with one slash at the end, so that paths such as
    // v2.0/floatingips can be appended directly.
    const std::string endpoint = fake_->EndpointURL(tc.want_interface, tc.want_region) + "/";
    EXPECT_EQ(c->Endpoint(), endpoint);
    // Without a region the endpoint keys the id cache.
    const db::FloatingIPScope scope = c->Scope();
    EXPECT_EQ(scope.ProjectID, "fake-project");
    EXPECT_EQ(scope.Region, tc.region.empty() ? endpoint : tc.region);

    // Drops the login from the log. The request below then shows that the chosen endpoint is
    // really used and not just reported by Endpoint().
    fake_->ClearRequests();
    ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
    auto net = Networking();
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0].path, FakeCloud::PathPrefix(tc.want_interface, tc.want_region) + "v2.0/floatingips/fip-a");
  }
}

TEST_F(ClientTest, CatalogEntriesMatchedByRegionIDOrRegionName) {
  const std::string base = fake_->URL();
  // The fields of a catalog entry are interface, region id, region name and URL. A configured
  // region may match either the id or the name, and the entry may lack the other one.
  struct Case {
    const char* name;
    std::vector<CatalogEndpoint> endpoints;
    std::string region;
    std::string want_prefix;  // empty: no endpoint found
  };
  // In the third case the first entry is passed over because its interface is internal, so the
  // first public one, /b, wins over /c. A region or interface that is not in the catalog is an
  // error, not a reason to take some other entry.
  const std::vector<Case> cases = {
      {"region_id only",
       {{"public", "north", std::nullopt, base + "/a"}, {"public", "south", std::nullopt, base + "/b"}},
       "south", "/b/"},
      {"region name only",
       {{"public", std::nullopt, "north", base + "/a"}, {"public", std::nullopt, "south", base + "/b"}},
       "south", "/b/"},
      {"no region asked: the first entry of the interface",
       {{"internal", "north", "north", base + "/a"}, {"public", "south", "south", base + "/b"},
        {"public", "north", "north", base + "/c"}},
       "", "/b/"},
      {"trailing slashes kept to one", {{"public", "north", "north", base + "/a/b//"}}, "north", "/a/b/"},
      {"region not in the catalog", {{"public", "north", "north", base + "/a"}}, "south", ""},
      {"interface not in the catalog", {{"internal", "north", "north", base + "/a"}}, "", ""},
  };
  fake_->AddFloatingIP(rec("fip-a", "203.0.113.10"));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The client reads the catalog when it authenticates, so the endpoints must be set before
    // TryNew.
    fake_->SetNetworkEndpoints(tc.endpoints);
    ClientConfig cfg = PasswordConfig();
    cfg.Region = tc.region;
    auto c = TryNew(cfg);
    if (tc.want_prefix.empty()) {
      ASSERT_FALSE(c.has_value());
      EXPECT_THAT(c.error().text(), StartsWith("openstack: networking client: no network endpoint"));
      continue;
    }
    ASSERT_TRUE(c.has_value()) << c.error().text();
    fake_->ClearRequests();
    ASSERT_TRUE((*c)->GetFloatingIP(ctx_, "fip-a").has_value());
    EXPECT_EQ(Networking().at(0).path, tc.want_prefix + "v2.0/floatingips/fip-a");
  }
}

// The interface is compared exactly, so "Public" and the older style "publicURL" are refused too.
// The error starts with "networking client" and not "authenticate", because the login has already
// succeeded by then.
TEST_F(ClientTest, UnknownInterfaceFailsAfterAuthentication) {
  for (const char* iface : {"bogus", "Public", "publicURL"}) {
    SCOPED_TRACE(iface);
    ClientConfig cfg = PasswordConfig();
    cfg.Interface = iface;
    auto c = TryNew(cfg);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), fmt::format("openstack: networking client: unknown endpoint interface \"{}\" "
                                            "(want public, internal or admin)",
                                            iface));
  }
}

// ---- Requests ----

TEST(ToFloatingIPListQueryTest, ParametersThenFields) {
  struct Case {
    FloatingIPListOpts opts;
    std::string want;
  };
  // Parameters come in a fixed order, and a limit of zero or less, an empty marker or an empty
  // project is left out. Values are percent-encoded with a space as %20, so "p/q+r" becomes
  // p%2Fq%2Br and an & in a marker cannot start a new parameter.
  const std::vector<Case> cases = {
      {{}, "?" + kFields},
      {{.Limit = 200}, "?limit=200&" + kFields},
      {{.Limit = 0, .Marker = "", .ProjectID = "p"}, "?project_id=p&" + kFields},
      {{.Limit = 2, .Marker = "fip-b", .ProjectID = "p"}, "?limit=2&marker=fip-b&project_id=p&" + kFields},
      {{.Limit = -1, .Marker = "a b&c=d", .ProjectID = "p/q+r"},
       "?marker=a%20b%26c%3Dd&project_id=p%2Fq%2Br&" + kFields},
  };
  for (const Case& tc : cases) EXPECT_EQ(ToFloatingIPListQuery(tc.opts), tc.want);
}

// Fixes the method, path, query and body of each call. The results are thrown away, as some of the
// calls are expected to fail and only what was sent matters here.
TEST_F(ClientTest, ExactRequests) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10", "port-1"), rec("fip-b", "203.0.113.11"),
                         rec("fip-c", "203.0.113.12")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  const std::string prefix = FakeCloud::PathPrefix("public", "RegionOne") + "v2.0/";
  struct Case {
    const char* name;
    std::function<void(Client&)> call;
    std::vector<std::string> want;  // "METHOD path?query" of each request
  };
  // The scan asks for pages of 2 out of 3 records. The first page is full, so a second request
  // follows with marker fip-b, the last id seen; it brings one record and no next link, which ends
  // the scan. In the lookups, odd input is encoded as data: "../x?y=1" stays a single path
  // segment.
  const std::vector<Case> cases = {
      {"scan pages",
       [&](Client& cl) { Scan(cl, 2); },
       {"GET " + prefix + "floatingips?limit=2&project_id=fake-project&" + kFields,
        "GET " + prefix + "floatingips?limit=2&marker=fip-b&project_id=fake-project&" + kFields}},
      {"by address",
       [&](Client& cl) { (void)cl.GetFloatingIPByAddress(ctx_, "203.0.113.10"); },
       {"GET " + prefix + "floatingips?floating_ip_address=203.0.113.10&project_id=fake-project"}},
      {"by an address that is not one",
       [&](Client& cl) { (void)cl.GetFloatingIPByAddress(ctx_, "1+2%3 &port_id=x"); },
       {"GET " + prefix + "floatingips?floating_ip_address=1%2B2%253%20%26port_id%3Dx&project_id=fake-project"}},
      {"by port",
       [&](Client& cl) { (void)cl.ListFloatingIPsByPort(ctx_, "port-1"); },
       {"GET " + prefix + "floatingips?port_id=port-1&project_id=fake-project"}},
      {"by an empty port",
       [&](Client& cl) { (void)cl.ListFloatingIPsByPort(ctx_, ""); },
       {"GET " + prefix + "floatingips?project_id=fake-project"}},
      {"one", [&](Client& cl) { (void)cl.GetFloatingIP(ctx_, "fip-a"); }, {"GET " + prefix + "floatingips/fip-a"}},
      {"one with an id that is not one",
       [&](Client& cl) { (void)cl.GetFloatingIP(ctx_, "../x?y=1"); },
       {"GET " + prefix + "floatingips/..%2Fx%3Fy%3D1"}},
      {"associate",
       [&](Client& cl) { (void)cl.AssociateFloatingIP(ctx_, "fip-b", "port-9"); },
       {"PUT " + prefix + "floatingips/fip-b {\"floatingip\":{\"port_id\":\"port-9\"}}"}},
      {"disassociate",
       [&](Client& cl) { (void)cl.DisassociateFloatingIP(ctx_, "fip-a"); },
       {"PUT " + prefix + "floatingips/fip-a {\"floatingip\":{\"port_id\":null}}"}},
      // Nothing could be meant by these, and their paths would be the list's.
      {"empty ids send nothing",
       [&](Client& cl) {
         (void)cl.GetFloatingIP(ctx_, "");
         (void)cl.DisassociateFloatingIP(ctx_, "");
         (void)cl.AssociateFloatingIP(ctx_, "", "port-1");
       },
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes the requests of the case before, and in the first case the login, so that got holds
    // just this call's requests.
    fake_->ClearRequests();
    tc.call(*c);
    std::vector<std::string> got;
    for (const auto& r : fake_->Requests()) {
      std::string line = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
      if (!r.body.empty()) line += " " + r.body;
      got.push_back(line);
      // One token serves the whole table, so the client must not log in again between calls.
      EXPECT_EQ(r.Header("X-Auth-Token"), fake_->IssuedTokens().at(0));
      EXPECT_EQ(r.Header("Accept"), "application/json");
      EXPECT_EQ(r.Header("Content-Type"), r.method == "PUT" ? "application/json" : "");
    }
    EXPECT_EQ(got, tc.want);
  }
}

TEST_F(ClientTest, ProjectIDIsEncodedToo) {
  // The fake has to issue tokens for this project. Sent without encoding, the id would add a
  // second limit=1 to the query.
  Restart(fakecloud::Options{.project_id = "p&limit=1"});
  ClientConfig cfg = PasswordConfig();
  cfg.ProjectID = "p&limit=1";
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10", std::nullopt, "p&limit=1"),
                         rec("fip-b", "203.0.113.11", std::nullopt, "p&limit=1")});
  auto c = New(cfg);
  ASSERT_TRUE(c);
  EXPECT_THAT(Scan(*c, 10), ElementsAre(ElementsAre("fip-a", "fip-b")));
  EXPECT_EQ(Networking().at(0).query, "limit=10&project_id=p%26limit%3D1&" + kFields);
}

// ---- Replies ----

TEST_F(ClientTest, RecordsAreConvertedWithTheTenantFallback) {
  // fip-t has no project at all and fip-u an empty one; both must take the tenant id. A record
  // without a port must come out with an empty PortID.
  fake_->SetFloatingIPs({
      rec("fip-a", "203.0.113.10", "port-1"),
      rec("fip-t", "203.0.113.20", std::nullopt, std::nullopt, "fake-project"),
      rec("fip-u", "203.0.113.21", "port-1", "", "fake-project"),
  });
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  struct Case {
    std::string id;
    FloatingIP want;
  };
  const std::vector<Case> cases = {
      {"fip-a", {"fip-a", "203.0.113.10", "port-1", "fake-project"}},
      {"fip-t", {"fip-t", "203.0.113.20", "", "fake-project"}},
      {"fip-u", {"fip-u", "203.0.113.21", "port-1", "fake-project"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto got = c->GetFloatingIP(ctx_, tc.id);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->ID, tc.want.ID);
    EXPECT_EQ(got->Address, tc.want.Address);
    EXPECT_EQ(got->PortID, tc.want.PortID);
    EXPECT_EQ(got->ProjectID, tc.want.ProjectID);
    // The lookup by address also checks the project, so finding fip-t and fip-u this way shows
    // that the check uses the tenant fallback as well.
    auto by_address = c->GetFloatingIPByAddress(ctx_, tc.want.Address);
    ASSERT_TRUE(by_address.has_value()) << by_address.error().text();
    EXPECT_EQ(by_address->ID, tc.id);
  }
  auto on_port = c->ListFloatingIPsByPort(ctx_, "port-1");
  ASSERT_TRUE(on_port.has_value());
  EXPECT_THAT(idsOf(*on_port), ElementsAre("fip-a", "fip-u"));
}

TEST_F(ClientTest, LookupByAddressChecksEveryRecord) {
  const std::string addr = "203.0.113.10";
  // A null project or tenant leaves its key out of the record, while an empty string keeps the key
  // with an empty value.
  auto record = [](const char* id, const std::string& address, json project = "fake-project",
                   json tenant = nullptr) {
    json j = {{"id", id}, {"floating_ip_address", address}, {"port_id", nullptr}};
    if (!project.is_null()) j["project_id"] = project;
    if (!tenant.is_null()) j["tenant_id"] = tenant;
    return j;
  };
  struct Case {
    const char* name;
    json records;
    std::string want_id;     // empty: an error
    std::string want_error;  // for an error; empty: not found
  };
  // Records with an empty id, another address or another project are passed over, and the same id
  // twice is still one match. Two different ids are an error, because the client cannot tell which
  // one was meant.
  const std::vector<Case> cases = {
      {"one match", json::array({record("fip-a", addr)}), "fip-a", ""},
      {"two ids", json::array({record("fip-a", addr), record("fip-b", addr)}), "",
       "openstack: multiple floating ips match address 203.0.113.10 in project fake-project"},
      {"the same id twice", json::array({record("fip-a", addr), record("fip-a", addr)}), "fip-a", ""},
      {"another project beside the match",
       json::array({record("fip-x", addr, "other-project"), record("fip-a", addr)}), "fip-a", ""},
      {"another project only", json::array({record("fip-x", addr, "other-project")}), "", ""},
      {"an empty id only", json::array({record("", addr)}), "", ""},
      {"an empty id beside the match", json::array({record("", addr), record("fip-a", addr)}), "fip-a", ""},
      {"another address only", json::array({record("fip-b", "203.0.113.11")}), "", ""},
      {"tenant id only", json::array({record("fip-t", addr, "", "fake-project")}), "fip-t", ""},
      {"another tenant", json::array({record("fip-t", addr, "", "other-project")}), "", ""},
      {"nothing", json::array(), "", ""},
  };
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case scripts one list reply, and the client must use it up with a single request.
    // Clearing first keeps a reply left by a failed case from being served here.
    fake_->ClearFaults();
    fake_->AddFault(scriptedList(tc.records));
    auto got = c->GetFloatingIPByAddress(ctx_, addr);
    if (!tc.want_id.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->ID, tc.want_id);
      EXPECT_EQ(got->ProjectID, "fake-project");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (tc.want_error.empty()) {
      EXPECT_TRUE(IsNotFound(got.error())) << got.error().text();
      EXPECT_EQ(got.error().text(), "floating ip not found: " + addr);
    } else {
      // Several matches must not look like "not found", or a caller could take an ambiguous
      // address for a free one.
      EXPECT_FALSE(IsNotFound(got.error()));
      EXPECT_EQ(got.error().text(), tc.want_error);
    }
  }
}

TEST_F(ClientTest, LookupByPortKeepsOnlyThatPortAndProject) {
  // The six records cover the ways a port and a project can be given: a match, another port,
  // another project, a null port, a tenant id in place of the project, and no port field at all.
  const json records = json::array({
      {{"id", "fip-a"}, {"floating_ip_address", "203.0.113.10"}, {"port_id", "port-1"}, {"project_id", "fake-project"}},
      {{"id", "fip-b"}, {"floating_ip_address", "203.0.113.11"}, {"port_id", "port-2"}, {"project_id", "fake-project"}},
      {{"id", "fip-c"}, {"floating_ip_address", "203.0.113.12"}, {"port_id", "port-1"}, {"project_id", "other"}},
      {{"id", "fip-d"}, {"floating_ip_address", "203.0.113.13"}, {"port_id", nullptr}, {"project_id", "fake-project"}},
      {{"id", "fip-e"}, {"floating_ip_address", "203.0.113.14"}, {"port_id", "port-1"}, {"tenant_id", "fake-project"}},
      {{"id", "fip-f"}, {"floating_ip_address", "203.0.113.15"}, {"project_id", "fake-project"}},
  });
  struct Case {
    std::string port;
    std::vector<std::string> want;
  };
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // An empty port asks for unattached addresses, for which a null port_id (fip-d) and a missing
  // one (fip-f) are the same. A port with no address gives an empty list and success, not an
  // error.
  for (const Case& tc : {Case{"port-1", {"fip-a", "fip-e"}}, Case{"", {"fip-d", "fip-f"}}, Case{"port-3", {}}}) {
    SCOPED_TRACE(tc.port);
    fake_->ClearFaults();
    fake_->AddFault(scriptedList(records));
    auto got = c->ListFloatingIPsByPort(ctx_, tc.port);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(idsOf(*got), tc.want);
  }
}

// A 404 becomes "not found" for get, disassociate and lookup by address. For associate, list by
// port and scan it stays a failed request that keeps its status.
TEST_F(ClientTest, NotFoundMeaningOfEachCall) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10", "port-1")});
  ClientConfig cfg = PasswordConfig();
  // Retries are on, so the single request counted at the end proves that a 404 is not tried again.
  cfg.ListPageRetries = 5;
  auto c = New(cfg);
  ASSERT_TRUE(c);
  const Fault list404{.method = "GET", .path_suffix = "/floatingips", .kind = FaultKind::kStatus, .status = 404,
                      .body = R"({"NeutronError":{"type":"HTTPNotFound","message":"gone","detail":""}})"};
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::function<Status(Client&)> call;
    bool not_found;
    std::string want;  // the whole text when not found, else its start
  };
  // The first three cases need no fault, as the fake itself answers 404 for an id it does not
  // have. The list calls need list404, since a list with no match would come back empty.
  const std::vector<Case> cases = {
      {"get", std::nullopt, [&](Client& cl) { return statusOf(cl.GetFloatingIP(ctx_, "nope")); }, true,
       "floating ip not found: nope"},
      {"disassociate", std::nullopt, [&](Client& cl) { return cl.DisassociateFloatingIP(ctx_, "nope"); }, true,
       "floating ip not found: nope"},
      {"associate", std::nullopt, [&](Client& cl) { return cl.AssociateFloatingIP(ctx_, "nope", "port-9"); }, false,
       "openstack: associate floating ip nope -> port port-9: Put \""},
      {"by address", list404,
       [&](Client& cl) { return statusOf(cl.GetFloatingIPByAddress(ctx_, "203.0.113.10")); }, true,
       "floating ip not found: 203.0.113.10"},
      {"by port", list404,
       [&](Client& cl) { return statusOf(cl.ListFloatingIPsByPort(ctx_, "port-1")); },
       false, "openstack: list floating ips of port port-1: Get \""},
      {"scan page (not retried)", list404,
       [&](Client& cl) {
         PagesResult r;
         Scan(cl, 10, &r);
         return r.status;
       },
       false, "openstack: list floating ips: Get \""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearFaults();
    if (tc.fault) fake_->AddFault(*tc.fault);
    fake_->ClearRequests();
    Status s = tc.call(*c);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(IsNotFound(s.error()), tc.not_found) << Text(s.error());
    EXPECT_FALSE(IsRetryableRequestError(s.error()));
    if (tc.not_found) {
      EXPECT_EQ(s.error().text(), tc.want);
    } else {
      EXPECT_THAT(s.error().text(), StartsWith(tc.want));
      EXPECT_THAT(s.error().text(), HasSubstr("unexpected status 404"));
      EXPECT_EQ(platform::HTTPStatusOf(s.error()), 404);
    }
    EXPECT_EQ(Networking().size(), 1u);
  }
}

TEST_F(ClientTest, FailureTexts) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10", "port-1")});
  ClientConfig cfg = PasswordConfig();
  // With retries on, the failing scans would wait on the fake clock, which nothing advances here,
  // and the test would hang.
  cfg.ListPageRetries = 0;
  auto c = New(cfg);
  ASSERT_TRUE(c);
  auto get = [&](Client& cl) { return statusOf(cl.GetFloatingIP(ctx_, "fip-a")); };
  auto byAddress = [&](Client& cl) { return statusOf(cl.GetFloatingIPByAddress(ctx_, "203.0.113.10")); };
  auto byPort = [&](Client& cl) { return statusOf(cl.ListFloatingIPsByPort(ctx_, "port-1")); };
  auto scan = [&](Client& cl) {
    PagesResult r;
    Scan(cl, 10, &r);
    return r.status;
  };
  auto associate = [&](Client& cl) { return cl.AssociateFloatingIP(ctx_, "fip-a", "port-2"); };
  auto disassociate = [&](Client& cl) { return cl.DisassociateFloatingIP(ctx_, "fip-a"); };
  // Method and kind decide which request fails and how; status and body matter to the cases that
  // script a reply.
  auto fault = [](const char* method, FaultKind kind, int status = 500, std::string body = "") {
    return Fault{.method = method, .kind = kind, .status = status, .body = std::move(body)};
  };
  const std::string conflict = R"({"NeutronError":{"type":"Conflict","message":"port busy","detail":""}})";
  struct Case {
    const char* name;
    Fault fault;
    std::function<Status(Client&)> call;
    std::vector<std::string> want;  // the text starts with want[0] and holds the others
    int status;
    bool retryable;
  };
  // Retryable are 5xx and 429 replies and connections that break off before the reply is complete.
  // A reply that arrived whole but cannot be used, such as bad JSON or a wrong shape, is not
  // retryable, and neither is a 409. A change whose reply is not JSON also counts as failed.
  const std::vector<Case> cases = {
      {"get, 500", fault("GET", FaultKind::kStatus, 500), get,
       {"openstack: get floating ip fip-a: Get \"", "/floatingips/fip-a\": unexpected status 500"}, 500, true},
      {"get, not JSON", fault("GET", FaultKind::kBadJSON), get,
       {"openstack: get floating ip fip-a: reply body is not JSON"}, 0, false},
      {"get, wrong shape", fault("GET", FaultKind::kStatus, 200, R"({"floatingips":[]})"), get,
       {"openstack: get floating ip fip-a: reply has no floatingip object"}, 0, false},
      {"get, id not a string", fault("GET", FaultKind::kStatus, 200, R"({"floatingip":{"id":7}})"), get,
       {"openstack: get floating ip fip-a: field id of a floating ip is not a string"}, 0, false},
      // Twice: a connection kept alive that dies before the reply is tried
      // once more on a new one, as idempotent requests are.
      {"get, connection dropped", Fault{.method = "GET", .kind = FaultKind::kDrop, .times = 2}, get,
       {"openstack: get floating ip fip-a: Get \"", "\": EOF"}, 0, true},
      {"get, cut-off body", fault("GET", FaultKind::kTruncate), get,
       {"openstack: get floating ip fip-a: Get \"", "unexpected EOF"}, 0, true},
      {"scan, not JSON", fault("GET", FaultKind::kBadJSON), scan,
       {"openstack: list floating ips: openstack: extract floating ips: reply body is not JSON"}, 0, false},
      {"scan, 503", fault("GET", FaultKind::kStatus, 503), scan,
       {"openstack: list floating ips: Get \"", "unexpected status 503"}, 503, true},
      {"scan, 429", fault("GET", FaultKind::kStatus, 429), scan, {"openstack: list floating ips: Get \""}, 429,
       true},
      {"by address, not JSON", fault("GET", FaultKind::kBadJSON), byAddress,
       {"openstack: extract floating ips: reply body is not JSON"}, 0, false},
      {"by address, 500", fault("GET", FaultKind::kStatus, 500), byAddress,
       {"openstack: list floating ips: Get \"", "unexpected status 500"}, 500, true},
      {"by port, no array", fault("GET", FaultKind::kStatus, 200, R"({"floatingips":{}})"), byPort,
       {"openstack: extract floating ips: reply has no floatingips array"}, 0, false},
      {"by port, 503", fault("GET", FaultKind::kStatus, 503), byPort,
       {"openstack: list floating ips of port port-1: Get \""}, 503, true},
      {"associate, 409 with the cloud's message", fault("PUT", FaultKind::kStatus, 409, conflict), associate,
       {"openstack: associate floating ip fip-a -> port port-2: Put \"", "unexpected status 409: port busy"}, 409,
       false},
      {"associate, reply not JSON", fault("PUT", FaultKind::kBadJSON), associate,
       {"openstack: associate floating ip fip-a -> port port-2: reply body is not JSON"}, 0, false},
      {"disassociate, 500", fault("PUT", FaultKind::kStatus, 500), disassociate,
       {"openstack: disassociate floating ip fip-a: Put \"", "unexpected status 500"}, 500, true},
      {"disassociate, reply not JSON", fault("PUT", FaultKind::kBadJSON), disassociate,
       {"openstack: disassociate floating ip fip-a: reply body is not JSON"}, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->ClearFaults();
    fake_->AddFault(tc.fault);
    Status s = tc.call(*c);
    ASSERT_FALSE(s.has_value());
    // Going through Text adds the message to the ones the destructor searches for secrets.
    const std::string text = Text(s.error());
    EXPECT_THAT(text, StartsWith(tc.want[0]));
    for (size_t i = 1; i < tc.want.size(); ++i) EXPECT_THAT(text, HasSubstr(tc.want[i]));
    EXPECT_EQ(platform::HTTPStatusOf(s.error()), tc.status);
    EXPECT_EQ(IsRetryableRequestError(s.error()), tc.retryable);
    EXPECT_FALSE(IsNotFound(s.error()));
  }
}

TEST_F(ClientTest, CloudMessagesThatEchoASecretAreLeftOut) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  // The two services wrap their messages differently: Networking puts them under NeutronError and
  // Identity under error. Both forms must be searched for secrets.
  auto neutron = [](const std::string& message) {
    return json{{"NeutronError", {{"type", "BadRequest"}, {"message", message}, {"detail", ""}}}}.dump();
  };
  auto keystone = [](const std::string& message) {
    return json{{"error", {{"code", 401}, {"title", "Unauthorized"}, {"message", message}}}}.dump();
  };
  // The message is kept when it holds no secret, and left out when it does.
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // The token the client is using now; a message that repeats it must not reach the error text.
  const std::string token = fake_->IssuedTokens().at(0);
  struct Case {
    const char* name;
    std::string body;
    bool kept;
  };
  // A message that holds a secret is dropped as a whole, not masked in place, and the error then
  // ends with the status alone.
  for (const Case& tc : {Case{"plain", neutron("no such network"), true},
                         Case{"the token", neutron("token " + token + " is not valid here"), false},
                         Case{"the password", neutron(std::string("password ") + kPassword), false}}) {
    SCOPED_TRACE(tc.name);
    fake_->AddFault(Fault{.method = "GET", .kind = FaultKind::kStatus, .status = 400, .body = tc.body});
    auto got = c->GetFloatingIP(ctx_, "fip-a");
    ASSERT_FALSE(got.has_value());
    const std::string text = Text(got.error());
    EXPECT_THAT(text, testing::EndsWith(tc.kept ? "unexpected status 400: no such network" : "unexpected status 400"));
  }
  // The same rule holds during the login, when there is no client yet and the password has just
  // been sent.
  fake_->AddFault(Fault{.method = "POST", .kind = FaultKind::kStatus, .status = 401,
                        .body = keystone(std::string("wrong password ") + kPassword)});
  auto failed = TryNew(PasswordConfig());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), testing::EndsWith("unexpected status 401"));
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // Following this redirect would send a request to another host. The client has to hand the 302
  // back as an error instead.
  fake_->AddFault(Fault{.method = "GET",
                        .kind = FaultKind::kStatus,
                        .status = 302,
                        .headers = {{"Location", fake_->OtherHostURL() + "/steal"}}});
  auto got = c->GetFloatingIP(ctx_, "fip-a");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(Text(got.error()), HasSubstr("unexpected status 302"));
  EXPECT_EQ(platform::HTTPStatusOf(got.error()), 302);
  // The destructor checks that nothing reached the other host.
}

TEST_F(ClientTest, CancelEndsARequestInFlight) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // Without this the login would already satisfy WaitForRequests(1), and the cancel could come
  // before the GET was sent.
  fake_->ClearRequests();
  fake_->AddFault(Fault{.method = "GET", .kind = FaultKind::kPass, .delay = 1h});
  auto ctx = Context::WithCancel(ctx_);
  // Cancels only once the request has reached the fake, which holds its reply back. The call must
  // therefore end through the cancel and not because it found the context already cancelled.
  platform::TestThread canceller([&] {
    fake_->WaitForRequests(1);
    ctx->Cancel();
  });
  auto got = c->GetFloatingIP(ctx, "fip-a");
  // Joined before the first ASSERT, which would leave the test body while the thread still used
  // its local variables.
  canceller.join("the canceller");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled));
  EXPECT_THAT(Text(got.error()), StartsWith("openstack: get floating ip fip-a: Get \""));
  EXPECT_THAT(got.error().text(), testing::EndsWith("context canceled"));
}

// ---- Next links ----

TEST_F(ClientTest, LookupsFollowNextLinksOnTheEndpointOnly) {
  // A page cap of 0 leaves pages uncapped. The number of requests is part of each case, since it
  // shows where the client stopped following links.
  struct Case {
    const char* name;
    std::vector<FloatingIPRecord> records;
    int page_cap;
    std::optional<FaultKind> link_fault;
    std::function<Status(Client&, std::vector<std::string>&)> call;
    std::vector<std::string> want_ids;  // on success
    std::string want_error;             // part of the error text; empty: success
    size_t want_requests;
  };
  // Returns a call bound to one port. The port is captured by value because the reference
  // parameter is gone by the time the table runs the call.
  auto byPort = [&](const std::string& port) {
    return [&, port](Client& cl, std::vector<std::string>& ids) -> Status {
      auto r = cl.ListFloatingIPsByPort(ctx_, port);
      if (!r) return std::unexpected(r.error());
      ids = idsOf(*r);
      return {};
    };
  };
  auto byAddress = [&](const std::string& address) {
    return [&, address](Client& cl, std::vector<std::string>& ids) -> Status {
      auto r = cl.GetFloatingIPByAddress(ctx_, address);
      if (!r) return std::unexpected(r.error());
      ids = {r->ID};
      return {};
    };
  };
  const std::vector<FloatingIPRecord> three_on_port = {
      rec("fip-1", "203.0.113.1", "port-1"), rec("fip-2", "203.0.113.2", "port-1"),
      rec("fip-3", "203.0.113.3", "port-1"), rec("fip-4", "203.0.113.4", "port-2")};
  // With pages of one, the address case needs three requests: fip-1, fip-2 and an empty page. The
  // lookup thus reads to the end before it judges that there are two matches. A link to another
  // host fails the lookup without being followed, while a link back to the same page just ends it,
  // with the records read so far.
  const std::vector<Case> cases = {
      // Three full pages of one, then an empty one.
      {"port, pages of one", three_on_port, 1, std::nullopt, byPort("port-1"), {"fip-1", "fip-2", "fip-3"}, "", 4},
      {"address, a second id on the next page",
       {rec("fip-1", "203.0.113.9"), rec("fip-2", "203.0.113.9")},
       1,
       std::nullopt,
       byAddress("203.0.113.9"),
       {},
       "openstack: multiple floating ips match address 203.0.113.9 in project fake-project",
       3},
      {"port, next link to another host", three_on_port, 0, FaultKind::kOtherHostNextLink, byPort("port-1"), {},
       "openstack: list floating ips of port port-1: next link \"" + fake_->OtherHostURL(), 1},
      {"address, next link to another host", {rec("fip-1", "203.0.113.9")}, 0, FaultKind::kOtherHostNextLink,
       byAddress("203.0.113.9"), {}, "openstack: list floating ips: next link \"" + fake_->OtherHostURL(), 1},
      {"port, next link back to the same page", three_on_port, 0, FaultKind::kSelfNextLink, byPort("port-1"),
       {"fip-1", "fip-2", "fip-3"}, "", 1},
  };
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Records, page cap and faults all live in the shared fake, so each case sets or clears the
    // three of them.
    fake_->SetFloatingIPs(tc.records);
    fake_->SetPageCap(tc.page_cap);
    fake_->ClearFaults();
    if (tc.link_fault) fake_->AddFault(Fault{.method = "GET", .kind = *tc.link_fault});
    fake_->ClearRequests();
    std::vector<std::string> ids;
    Status s = tc.call(*c, ids);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(ids, tc.want_ids);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(Text(s.error()), HasSubstr(tc.want_error));
      EXPECT_FALSE(IsNotFound(s.error()));
    }
    auto net = Networking();
    EXPECT_EQ(net.size(), tc.want_requests);
    // Later pages are the links the cloud gave (the fake sets the marker).
    for (size_t i = 1; i < net.size(); ++i) EXPECT_THAT(net[i].query, HasSubstr("marker=fip-"));
  }
}

TEST_F(ClientTest, ScanPagesByMarkerAndEndsOnAShortPageOnlyWithoutANextLink) {
  std::vector<FloatingIPRecord> five;
  for (int i = 1; i <= 5; ++i) five.push_back(rec(fmt::format("fip-{}", i), fmt::format("203.0.113.{}", i)));
  five[1].port_id = "port-1";  // attached ones are listed too
  // The markers show which requests were made, the pages what the callback got. The two lists
  // differ in length when the last page is empty.
  struct Case {
    const char* name;
    int page_size;
    int page_cap;
    std::optional<FaultKind> link_fault;
    std::vector<std::vector<std::string>> want_pages;
    std::vector<std::string> want_markers;  // of each request, "" for none
  };
  // Five records with a page size of 5 fill the page, so the client asks once more after fip-5;
  // the empty reply is neither passed on nor counted. Under a cap of 2, a page of two is short of
  // the 5 asked for, but its next link says that more follows, so paging goes on until a short
  // page comes without one.
  const std::vector<Case> cases = {
      {"short last page", 2, 0, std::nullopt, {{"fip-1", "fip-2"}, {"fip-3", "fip-4"}, {"fip-5"}},
       {"", "fip-2", "fip-4"}},
      {"exact pages end on an empty one", 5, 0, std::nullopt, {{"fip-1", "fip-2", "fip-3", "fip-4", "fip-5"}},
       {"", "fip-5"}},
      {"the cloud caps pages below the page size", 5, 2, std::nullopt,
       {{"fip-1", "fip-2"}, {"fip-3", "fip-4"}, {"fip-5"}}, {"", "fip-2", "fip-4"}},
      // A link elsewhere only says that more follows: paging goes on here.
      {"next link to another host", 10, 0, FaultKind::kOtherHostNextLink,
       {{"fip-1", "fip-2", "fip-3", "fip-4", "fip-5"}}, {"", "fip-5"}},
      {"page size 0 is 200", 0, 0, std::nullopt, {{"fip-1", "fip-2", "fip-3", "fip-4", "fip-5"}}, {""}},
  };
  fake_->SetFloatingIPs(five);
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->SetPageCap(tc.page_cap);
    fake_->ClearFaults();
    if (tc.link_fault) fake_->AddFault(Fault{.method = "GET", .kind = *tc.link_fault});
    fake_->ClearRequests();
    PagesResult r;
    EXPECT_EQ(Scan(*c, tc.page_size, &r), tc.want_pages);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.pages, static_cast<int>(tc.want_pages.size()));
    std::vector<std::string> markers;
    // The size the client uses when neither the caller nor the configuration gives one.
    const int limit = tc.page_size > 0 ? tc.page_size : 200;
    for (const auto& req : Networking()) {
      std::string m;
      // Cuts the marker out of the query. In "limit=2&marker=fip-2&project_id=..." at is 8, the
      // value starts 7 characters later at 15 and the next & is at 20, which leaves 20 - 8 - 7 = 5
      // characters. An & always follows, because project_id comes after the marker.
      if (auto at = req.query.find("marker="); at != std::string::npos) {
        m = req.query.substr(at + 7, req.query.find('&', at) - at - 7);
      }
      markers.push_back(m);
      // Rebuilds the whole query from the marker found, which proves that the scan makes its own
      // requests and does not use the cloud's links. The logged query has no leading "?", so
      // substr(1) drops it here.
      EXPECT_EQ(req.query, ToFloatingIPListQuery({.Limit = limit, .Marker = m, .ProjectID = "fake-project"}).substr(1));
    }
    EXPECT_EQ(markers, tc.want_markers);
  }
}

// A page size of 0 takes the configured 2 instead of 200, giving pages of two and one. A size
// given by the caller wins, so 3 brings the three records in one page.
TEST_F(ClientTest, ConfiguredPageSizeServesCallersThatGiveNone) {
  fake_->SetFloatingIPs({rec("fip-1", "203.0.113.1"), rec("fip-2", "203.0.113.2"), rec("fip-3", "203.0.113.3")});
  ClientConfig cfg = PasswordConfig();
  cfg.ListPageSize = 2;
  auto c = New(cfg);
  ASSERT_TRUE(c);
  EXPECT_THAT(Scan(*c, 0), ElementsAre(ElementsAre("fip-1", "fip-2"), ElementsAre("fip-3")));
  EXPECT_THAT(Scan(*c, 3), ElementsAre(ElementsAre("fip-1", "fip-2", "fip-3")));
}

// ---- Retries of scan pages ----

TEST_F(ClientTest, ScanPagesRetryTransientFailuresWithDoublingWaits) {
  fake_->SetFloatingIPs({rec("fip-1", "203.0.113.1"), rec("fip-2", "203.0.113.2")});
  // failures is how often the fake answers with the status before it works again, and want_waits
  // the seconds between attempts. With n retries there are at most n + 1 requests, so six failures
  // use up five retries.
  struct Case {
    const char* name;
    int retries;
    int status;
    int failures;
    bool ok;
    size_t want_requests;
    std::vector<int> want_waits;
  };
  const std::vector<Case> cases = {
      {"503 five times, then success", -1, 503, 5, true, 6, {1, 2, 4, 8, 16}},
      {"503 six times with five retries", 5, 503, 6, false, 6, {1, 2, 4, 8, 16}},
      {"429 twice with two retries", 2, 429, 2, true, 3, {1, 2}},
      {"503 with no retries", 0, 503, 1, false, 1, {}},
      {"403 is not retried", 5, 403, 1, false, 1, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientConfig cfg = PasswordConfig();
    cfg.ListPageRetries = tc.retries;
    auto c = New(cfg);
    ASSERT_TRUE(c);
    fake_->ClearFaults();
    fake_->AddFault(Fault{.method = "GET", .path_suffix = "/floatingips", .kind = FaultKind::kStatus,
                          .status = tc.status, .times = tc.failures});
    fake_->ClearRequests();

    // The scan sleeps on the fake clock, which this thread advances, so it needs a thread of its
    // own. done tells the loop below when to stop.
    std::atomic<bool> done{false};
    PagesResult r;
    platform::TestThread scan([&] {
      Scan(*c, 10, &r);
      done = true;
    });
    // waits collects the finished waits, and steps counts the seconds advanced in the current one.
    std::vector<int> waits;
    size_t seen = 0;
    int steps = 0;
    const auto until = std::chrono::steady_clock::now() + platform::kTestWaitBound;
    // The clock moves one second at a time, and only while the scan has a timer set. A new request
    // in the log means that the previous wait is over: after the first failure one step brings
    // request 2, so 1 is recorded, then two steps bring request 3, and so on to 16.
    while (!done) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the scan did not end";
      // No timer within 20 ms of real time means that the scan is busy or has ended, so the loop
      // looks at done again.
      if (!clock_.WaitForTimers(1, 20ms)) continue;
      const size_t n = Networking().size();
      if (n != seen) {
        // Nothing is recorded at the first request, as no wait came before it.
        if (seen != 0) waits.push_back(steps);
        seen = n;
        steps = 0;
      }
      clock_.Advance(1s);
      ++steps;
    }
    scan.join("the scan");
    // The last wait is followed by the end of the scan and not by another pass of the loop, so it
    // is added here. Without retries steps is still 0 and the list stays empty.
    if (steps > 0) waits.push_back(steps);

    EXPECT_EQ(r.status.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(r.pages, 1);
    } else {
      EXPECT_EQ(platform::HTTPStatusOf(r.status.error()), tc.status);
      EXPECT_EQ(r.pages, 0);
    }
    EXPECT_EQ(Networking().size(), tc.want_requests);
    EXPECT_EQ(waits, tc.want_waits);
  }
}

TEST_F(ClientTest, CancelDuringARetryWaitEndsTheScan) {
  fake_->SetFloatingIPs({rec("fip-1", "203.0.113.1")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // With times at -1 the fault does not run out, so the scan cannot end by succeeding.
  fake_->AddFault(Fault{.method = "GET", .path_suffix = "/floatingips", .kind = FaultKind::kStatus, .status = 503,
                        .times = -1});
  fake_->ClearRequests();
  auto ctx = Context::WithCancel(ctx_);
  PagesResult r;
  platform::TestThread scan([&] { Scan(*c, 10, &r, ctx); });
  // A pending timer means that the first attempt has failed and the scan is in its retry wait. The
  // clock is not advanced after this, so only the cancel can end that wait.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ctx->Cancel();
  scan.join("the scan");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(platform::Is(r.status.error(), platform::ErrCanceled));
  EXPECT_EQ(r.pages, 0);
  // Cancelling ends the wait without another attempt.
  EXPECT_EQ(Networking().size(), 1u);
}

// ---- Tokens ----

TEST_F(ClientTest, TenConcurrentCallsAfterExpiryAuthenticateOnce) {
  struct Case {
    const char* name;
    std::function<void()> expire;
    const char* reason;
  };
  // A token with 30 seconds left already counts as expiring, so it is renewed before the request
  // is sent. A revoked token looks valid to the client, which learns of it only from the 401,
  // hence the other reason.
  const std::vector<Case> cases = {
      // The client sees the expiry coming and renews first.
      {"the clock passes the expiry", [this] { clock_.Advance(1h + 1s); }, "expiring"},
      {"the clock nears the expiry", [this] { clock_.Advance(1h - 30s); }, "expiring"},
      // The cloud drops the token early: every call gets a 401 first.
      {"the cloud revokes the token", [this] { fake_->ExpireAllTokens(); }, "rejected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counts below are exact, so each case needs a fake whose logins start at zero. The clock
    // is not set back, but the new client's token is issued at the current time.
    Restart(fakecloud::Options{});
    ClearLines();
    fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
    auto c = New(PasswordConfig());
    ASSERT_TRUE(c);
    tc.expire();
    // A slow renewal, so that the other calls come while it runs.
    fake_->AddFault(Fault{.method = "POST", .kind = FaultKind::kPass, .delay = 100ms});

    std::vector<platform::TestThread> threads;
    // Counted by the threads themselves, since a fatal assertion would only leave the thread's own
    // function and not stop the test.
    std::atomic<int> ok{0};
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        auto got = c->GetFloatingIP(ctx_, "fip-a");
        if (got) ++ok;
        else Text(got.error());
      });
    }
    for (auto& t : threads) t.join("a thread getting the address");
    EXPECT_EQ(ok.load(), 10);
    // One login when the client was built and one renewal shared by the ten calls.
    EXPECT_EQ(fake_->PasswordAuthCount(), 2);
    EXPECT_EQ(c->TokenGeneration(), 2u);
    // The last request logged cannot be one refused for the old token, as that call would have
    // sent another after the renewal. It must therefore carry the second token.
    EXPECT_EQ(Networking().back().Header("X-Auth-Token"), fake_->IssuedTokens().at(1));
    auto renewed = LinesWith("openstack token renewed");
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_THAT(renewed[0], HasSubstr(std::string("reason=") + tc.reason));
  }
}

// Half an hour is left on the token here. Together with the case of 30 seconds above, this bounds
// the point at which the client begins to renew.
TEST_F(ClientTest, NoRenewalWhileTheTokenIsFresh) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  clock_.Advance(30min);
  ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
  EXPECT_EQ(fake_->PasswordAuthCount(), 1);
  EXPECT_EQ(c->TokenGeneration(), 1u);
}

TEST_F(ClientTest, ASecond401IsTheCallersAfterOneRenewal) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  fake_->ClearRequests();
  // Refuses the first attempt and also the one made with the renewed token. The client must not go
  // on renewing, so the second 401 goes to the caller.
  fake_->RejectNextRequests(2);
  auto got = c->GetFloatingIP(ctx_, "fip-a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(platform::HTTPStatusOf(got.error()), 401);
  EXPECT_THAT(Text(got.error()), StartsWith("openstack: get floating ip fip-a: Get \""));
  // ClearRequests does not reset this count, so 2 is the login at the start plus one renewal.
  EXPECT_EQ(fake_->PasswordAuthCount(), 2);
  EXPECT_EQ(Networking().size(), 2u);
  // The renewed token serves the next call.
  ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
  EXPECT_EQ(fake_->PasswordAuthCount(), 2);
}

// In token mode the client has nothing to log in with. The request is still sent after the known
// expiry, and the cloud's 401 is the answer the caller gets.
TEST_F(ClientTest, TokenModeReturnsThe401) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(TokenConfig());
  ASSERT_TRUE(c);
  fake_->ExpireAllTokens();
  clock_.Advance(2h);
  fake_->ClearRequests();
  auto got = c->GetFloatingIP(ctx_, "fip-a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(platform::HTTPStatusOf(got.error()), 401);
  EXPECT_THAT(Text(got.error()), StartsWith("openstack: get floating ip fip-a: Get \""));
  EXPECT_FALSE(IsRetryableRequestError(got.error()));
  // One request, no authentication of any kind.
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->PasswordAuthCount(), 0);
  // The one validation is that of the start; a refusal does not make the client check the token
  // again.
  EXPECT_EQ(fake_->TokenValidationCount(), 1);
  EXPECT_EQ(c->TokenGeneration(), 1u);
}

TEST_F(ClientTest, TokenModeTellsItsExpiryAtStartAndOnceWhenRefused) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(TokenConfig());
  ASSERT_TRUE(c);
  auto ready = LinesWith("openstack client ready");
  ASSERT_EQ(ready.size(), 1u);
  // One hour after kStart, the moment the test's token was issued.
  EXPECT_THAT(ready[0], HasSubstr("token_expires_at=2024-05-01T11:00:00Z"));

  const std::string refused = "token refused (auth_method=token does not renew; it expired at 2024-05-01T11:00:00Z)";
  clock_.Advance(2h);
  // Ten calls are refused here, two in each pass. Each error carries the explanation, while the
  // log must tell it once.
  for (int pass = 0; pass < 5; ++pass) {
    auto got = c->GetFloatingIP(ctx_, "fip-a");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(platform::HTTPStatusOf(got.error()), 401);
    EXPECT_THAT(Text(got.error()), ::testing::EndsWith(": " + refused));
    EXPECT_THAT(Text(statusOf(c->ListFloatingIPsByPort(ctx_, "port-1")).error()), HasSubstr(refused));
  }
  auto lines = LinesWith(refused);
  ASSERT_EQ(lines.size(), 1u) << "once, not on every call";
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("start tolvane with a new token"));

  // A token the cloud takes again (its refusal was a passing one) and then
  // refuses once more is told once more.
  fake_->AddToken(token_, kStart + 3h);
  ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
  // Two refusals in a row must add one line, which with the first makes two.
  fake_->RejectNextRequests(2);
  EXPECT_FALSE(c->GetFloatingIP(ctx_, "fip-a").has_value());
  EXPECT_FALSE(c->GetFloatingIP(ctx_, "fip-a").has_value());
  EXPECT_EQ(LinesWith(refused).size(), 2u);
}

TEST_F(ClientTest, PasswordModeDoesNotTellTheTokenRefusal) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // The first refusal causes a renewal, and the second makes the 401 reach the caller, where the
  // token mode explanation must not appear.
  fake_->RejectNextRequests(2);
  auto got = c->GetFloatingIP(ctx_, "fip-a");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(Text(got.error()), ::testing::Not(HasSubstr("token refused")));
  EXPECT_EQ(fake_->PasswordAuthCount(), 2) << "renewed once";
}

TEST_F(ClientTest, APortThatHoldsAFloatingIPIsTheRefusalOfThePort) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    int status;
    std::string type;
    bool port;  // IsPortHasFloatingIP
  };
  // Both the 409 status and the error type are needed. The message is the same in all three cases,
  // so the answer cannot depend on its words.
  const std::vector<Case> cases = {
      {"port already has one", 409, "FloatingIPPortAlreadyAssociated", true},
      {"another conflict", 409, "IpAddressAlreadyAllocated", false},
      {"the type with another status", 400, "FloatingIPPortAlreadyAssociated", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->AddFault(Fault{.method = "PUT",
                          .kind = FaultKind::kStatus,
                          .status = tc.status,
                          .body = json{{"NeutronError",
                                        {{"type", tc.type}, {"message", "Cannot associate floating IP"}, {"detail", ""}}}}
                                      .dump()});
    auto s = c->AssociateFloatingIP(ctx_, "fip-a", "port-1");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(IsPortHasFloatingIP(s.error()), tc.port);
    EXPECT_EQ(platform::HTTPStatusOf(s.error()), tc.status);
    EXPECT_THAT(Text(s.error()), StartsWith("openstack: associate floating ip fip-a -> port port-1: Put \""));
    EXPECT_THAT(s.error().text(), ::testing::EndsWith(fmt::format("unexpected status {}: Cannot associate floating IP", tc.status)));
  }
}

TEST_F(ClientTest, FailedRenewalFailsTheCallAndTheNextOneTriesAgain) {
  fake_->SetFloatingIPs({rec("fip-a", "203.0.113.10")});
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  // An hour past the expiry, so the next call has to renew before it can send its own request.
  clock_.Advance(2h);
  fake_->AddFault(Fault{.method = "POST", .kind = FaultKind::kStatus, .status = 503});
  auto got = c->GetFloatingIP(ctx_, "fip-a");
  ASSERT_FALSE(got.has_value());
  // The text names the call and then the step that failed, and the status is that of the login,
  // not of the GET.
  EXPECT_THAT(Text(got.error()), StartsWith("openstack: get floating ip fip-a: authenticate: Post \""));
  EXPECT_EQ(platform::HTTPStatusOf(got.error()), 503);
  EXPECT_EQ(LinesWith("openstack token renewal failed").size(), 1u);

  // A failed renewal must leave nothing behind that blocks the next one. The count of 2 is the
  // first login and this renewal; the attempt that the fault answered is not counted.
  ASSERT_TRUE(c->GetFloatingIP(ctx_, "fip-a").has_value());
  EXPECT_EQ(fake_->PasswordAuthCount(), 2);
  EXPECT_EQ(c->TokenGeneration(), 2u);
}

TEST_F(ClientTest, ReadyLineNamesTheEndpointAndNoSecret) {
  // The test itself checks what the line must say; that it holds no secret is checked by the
  // fixture's destructor.
  auto c = New(PasswordConfig());
  ASSERT_TRUE(c);
  auto ready = LinesWith("openstack client ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_THAT(ready[0], HasSubstr("auth_method=password"));
  EXPECT_THAT(ready[0], HasSubstr("endpoint=" + c->Endpoint()));
}

}  // namespace
}  // namespace openstack
