/*
 * Drives the fake cloud over real sockets and checks its replies, its request log and its counters
 * against values worked out by hand. Most tests share a fixture that starts a fake on a
 * hand-driven clock, with an HTTP client on its main address. The usual path is seed records, log
 * in for a token, script faults, send requests, then compare JSON and log. Order matters: a login
 * is itself a request, so it adds a log entry and can use up a fault scripted before it. Tests
 * that need other options, their own lifetime or many clients build a separate fake. A raw socket
 * helper covers what an HTTP client would hide, such as dropped or short replies.
 */
#include "internal/openstack/fakecloud/fake_cloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/fake_clock.h"
#include "internal/platform/wait_testutil.h"

namespace openstack::fakecloud {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// 10:00 UTC on 1 May 2024: midnight of that day plus ten hours. The literal times expected below
// derive from it, for example 11:00:00 as the expiry of a token issued at the start with the
// default lifetime of one hour.
const platform::WallTime kStart =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10);

// Builds the authentication request as JSON. A nullopt domain or project leaves its object out
// altogether, while an empty string still sends the object with an empty value; the domain cases
// below depend on that difference.
json PasswordBody(const std::string& user, const std::string& password,
                  const std::optional<std::string>& domain,
                  const std::optional<std::string>& project) {
  // The JSON library turns a braced list of pairs that start with a string into an object, and any
  // other braced list into an array. So this is an object with two keys, while {"password"} under
  // "methods" below becomes a one-element array.
  json u = {{"name", user}, {"password", password}};
  if (domain) u["domain"] = {{"name", *domain}};
  json auth = {{"identity", {{"methods", {"password"}}, {"password", {{"user", u}}}}}};
  if (project) auth["scope"] = {{"project", {{"id", *project}}}};
  return {{"auth", auth}};
}

// These values repeat the defaults of Options, so a fake built without credentials of its own
// accepts this body. A change to those defaults has to be made here too.
json GoodBody() { return PasswordBody("fake-user", "fake-password", "Default", "fake-project"); }

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Sends raw bytes to host:port and reads until the server closes.
std::string RawExchange(const char* host, int port, const std::string& request) {
  // The result is whatever arrived before the connection ended, headers and body together. It is
  // empty when connecting or sending fails, and also when the server closes without a reply.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv at 30 seconds, so a server that never closes fails the test instead of
  // hanging it. That is well above the fake's 5 second keep-alive idle time, which therefore ends
  // a quiet connection first.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The socket API wants the port in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  std::string out;
  // The request must leave in a single send; a partial one counts as failure and nothing is read.
  // MSG_NOSIGNAL makes a send to a closed peer return an error, where a SIGPIPE would end the
  // whole test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      // Zero means the peer closed in good order, a negative value an error or the timeout. Both
      // end the read, and the bytes received so far are kept.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Gives each test a fresh fake, clock and client, so counters, log, faults and records start empty
// every time.
class FakeCloudTest : public ::testing::Test {
 protected:
  FakeCloudTest() : clock_(kStart), fake_(Options{.clock = &clock_}), cli_(fake_.URL()) {
    // With encoding on, the client may rewrite characters such as '+', and the tests compare raw
    // targets and check how the fake itself decodes "%2B" and "%2F".
    cli_.set_url_encode(false);  // targets go out exactly as written
  }

  // A token from a password authentication.
  std::string Login() {
    // Each call raises PasswordAuthCount by one when it succeeds and leaves one entry in the
    // request log. Tests that look at either must count it in or clear the log afterwards.
    auto res = cli_.Post("/v3/auth/tokens", GoodBody().dump(), "application/json");
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
    // does not compile in one that returns a string. The explicit check below keeps an empty
    // result from being dereferenced.
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 201);
    return res->get_header_value("X-Subject-Token");
  }

  // An empty token means no X-Auth-Token header at all, not a header with an empty value. The
  // result is false when no complete reply came, so it has to be tested before use wherever a
  // failure is possible.
  httplib::Result Get(const std::string& path, const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("X-Auth-Token", token);
    return cli_.Get(path, h);
  }

  // Unlike Get, this sends the token header even when the token is empty, so the two helpers cover
  // both the absent and the empty header.
  httplib::Result Put(const std::string& path, const std::string& token, const std::string& body,
                      const std::string& content_type = "application/json") {
    return cli_.Put(path, {{"X-Auth-Token", token}}, body, content_type);
  }

  // Has no host or port in it, which is why it can also be used against a second fake:
  // "/net/public/RegionOne/v2.0/floatingips".
  static std::string ListPath() { return FakeCloud::PathPrefix("public", "RegionOne") + "v2.0/floatingips"; }

  // Keeps the order of the reply, which the paging tests rely on. A missing "floatingips" or "id"
  // makes at() throw, and that fails the test.
  static std::vector<std::string> IdsOf(const json& body) {
    std::vector<std::string> ids;
    for (const auto& r : body.at("floatingips")) ids.push_back(r.at("id").get<std::string>());
    return ids;
  }

  // The href of the link with that rel; empty when none.
  static std::string LinkOf(const json& body, const std::string& rel) {
    // The key is left out of a reply without links, so its absence is a normal case here and not
    // an error.
    if (!body.contains("floatingips_links")) return "";
    for (const auto& l : body.at("floatingips_links")) {
      if (l.at("rel") == rel) return l.at("href").get<std::string>();
    }
    return "";
  }

  // Declaration order is also construction order. The fake holds a pointer to the clock and the
  // client needs the fake's port, so the clock comes first and the client last; destruction runs
  // the other way and the clock outlives the fake.
  platform::FakeClock clock_;
  FakeCloud fake_;
  httplib::Client cli_;
};

// ---------------------------------------------------------------------------
// Identity

TEST(FakeCloudIdentity, PasswordAuthenticationChecksEveryCredential) {
  struct Case {
    const char* name;
    std::string expected_domain;  // the fake's configured domain
    std::string body;
    int want;
  };
  // Each failing row differs from an accepted request in one respect, so its status can be put
  // down to that respect. The row with an empty domain shows that an empty name is still a domain
  // object, and is refused when none is wanted.
  const std::vector<Case> cases = {
      {"all good", "Default", GoodBody().dump(), 201},
      {"wrong password", "Default", PasswordBody("fake-user", "nope", "Default", "fake-project").dump(), 401},
      {"wrong user", "Default", PasswordBody("other", "fake-password", "Default", "fake-project").dump(), 401},
      {"wrong domain", "Default", PasswordBody("fake-user", "fake-password", "Other", "fake-project").dump(), 401},
      {"domain missing", "Default", PasswordBody("fake-user", "fake-password", std::nullopt, "fake-project").dump(),
       401},
      {"no domain wanted, none sent", "",
       PasswordBody("fake-user", "fake-password", std::nullopt, "fake-project").dump(), 201},
      {"no domain wanted, one sent", "", PasswordBody("fake-user", "fake-password", "", "fake-project").dump(), 401},
      {"wrong project", "Default", PasswordBody("fake-user", "fake-password", "Default", "other").dump(), 401},
      {"no scope", "Default", PasswordBody("fake-user", "fake-password", "Default", std::nullopt).dump(), 401},
      {"token method", "Default",
       [] {
         // Keeps the right password in the body and changes just the method list, so the refusal
         // comes from the method.
         json b = GoodBody();
         b["auth"]["identity"]["methods"] = {"token"};
         return b.dump();
       }(),
       401},
      {"not JSON", "Default", "{\"auth\":", 400},
  };
  // A new fake for each row sets the counters and the log back to zero, which lets the checks
  // below use absolute numbers. No clock is passed, so these fakes run on the real one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud fake(Options{.user_domain_name = c.expected_domain});
    httplib::Client cli(fake.URL());
    auto res = cli.Post("/v3/auth/tokens", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    // A refusal must leave no trace of a token: no header, no count and no entry among the issued
    // tokens.
    EXPECT_EQ(res->has_header("X-Subject-Token"), c.want == 201);
    EXPECT_EQ(fake.PasswordAuthCount(), c.want == 201 ? 1 : 0);
    EXPECT_EQ(fake.IssuedTokens().size(), c.want == 201 ? 1u : 0u);
    auto log = fake.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, c.body);  // the exact bytes sent
  }
}

TEST_F(FakeCloudTest, IssuedTokenCarriesExpiryAndCatalog) {
  // Half a second makes the fraction digits visible: the expected times end in ".500000Z", so a
  // reply that dropped or shortened the fraction would not match.
  clock_.Advance(500ms);
  auto res = cli_.Post("/v3/auth/tokens", GoodBody().dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);
  std::string token = res->get_header_value("X-Subject-Token");
  EXPECT_THAT(fake_.IssuedTokens(), ElementsAre(token));
  json body = json::parse(res->body);
  EXPECT_EQ(body["token"]["expires_at"], "2024-05-01T11:00:00.500000Z");
  EXPECT_EQ(body["token"]["issued_at"], "2024-05-01T10:00:00.500000Z");
  EXPECT_EQ(body["token"]["project"]["id"], "fake-project");

  std::vector<std::string> types;
  json network;
  // Collects the service types in order and keeps the network entry, which is not the first one.
  for (const auto& s : body["token"]["catalog"]) {
    types.push_back(s["type"]);
    if (s["type"] == "network") network = s;
  }
  EXPECT_THAT(types, ElementsAre("compute", "network", "identity"));
  std::vector<std::string> got;
  for (const auto& e : network["endpoints"]) {
    EXPECT_EQ(e["region_id"], e["region"]);
    EXPECT_EQ(e["url"], fake_.EndpointURL(e["interface"].get<std::string>(), e["region"].get<std::string>()));
    got.push_back(e["interface"].get<std::string>() + "/" + e["region"].get<std::string>());
  }
  // The region is the outer loop and the interface the inner one. A client that takes the first
  // endpoint would thus get admin in RegionOne.
  EXPECT_THAT(got, ElementsAre("admin/RegionOne", "internal/RegionOne", "public/RegionOne", "admin/RegionTwo",
                               "internal/RegionTwo", "public/RegionTwo"));
  EXPECT_EQ(fake_.EndpointURL("public", "RegionOne"), fake_.URL() + "/net/public/RegionOne");
}

TEST_F(FakeCloudTest, TokenValidation) {
  // Two tokens from different sources: one from a password login that stays live and one issued
  // directly and expired at once. Both are known to the fake, so the expired rows differ from the
  // unknown ones.
  std::string live = Login();
  std::string expired = fake_.IssueToken();
  fake_.ExpireToken(expired);
  struct Case {
    const char* name;
    std::optional<std::string> auth, subject;
    int want;
  };
  const std::vector<Case> cases = {
      {"both live", live, live, 200},
      {"auth missing", std::nullopt, live, 401},
      {"auth unknown", "no-such-token", live, 401},
      {"auth expired", expired, live, 401},
      {"subject unknown", live, "no-such-token", 404},
      {"subject expired", live, expired, 404},
      {"subject missing", live, std::nullopt, 404},
  };
  // Runs along with the fake's own count and goes up for status 200 alone, which shows after each
  // row that refused validations are not counted.
  int validations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (c.auth) h.emplace("X-Auth-Token", *c.auth);
    if (c.subject) h.emplace("X-Subject-Token", *c.subject);
    auto res = cli_.Get("/v3/auth/tokens", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    if (c.want == 200) {
      ++validations;
      EXPECT_EQ(res->get_header_value("X-Subject-Token"), *c.subject);
      json body = json::parse(res->body);
      EXPECT_EQ(body["token"]["catalog"].size(), 3u);
      // The clock has not moved since the login, so this is the start time plus the default hour.
      // Validation reports the original expiry and does not extend it.
      EXPECT_EQ(body["token"]["expires_at"], "2024-05-01T11:00:00.000000Z");
    }
    EXPECT_EQ(fake_.TokenValidationCount(), validations);
  }
}

TEST_F(FakeCloudTest, TokensExpireOnTheClock) {
  // Must come before the tokens are made, since a new lifetime applies to tokens issued from then
  // on. Both tokens below therefore expire at 10:10:00.
  fake_.SetTokenLifetime(10min);
  std::string password_token = Login();
  std::string issued = fake_.IssueToken();
  fake_.AddToken("long-lived", kStart + 24h);
  // Turns a failed exchange into -1, which equals no HTTP status, so the comparison fails cleanly
  // instead of reading an empty result.
  auto status = [&](const std::string& token) {
    auto res = Get(ListPath(), token);
    return res ? res->status : -1;
  };
  EXPECT_EQ(status(password_token), 200);
  EXPECT_EQ(status(issued), 200);

  // One nanosecond before expiry the tokens still work. The next step lands exactly on 10:10:00
  // and they are refused, so the expiry instant itself no longer belongs to the lifetime.
  clock_.Advance(10min - 1ns);
  EXPECT_EQ(status(password_token), 200);
  EXPECT_EQ(status(issued), 200);
  clock_.Advance(1ns);
  EXPECT_EQ(status(password_token), 401);
  EXPECT_EQ(status(issued), 401);
  EXPECT_EQ(status("long-lived"), 200);

  // A new authentication gives a live token again.
  EXPECT_EQ(status(Login()), 200);
  // Ends even the token whose own expiry lies a day ahead.
  fake_.ExpireAllTokens();
  EXPECT_EQ(status("long-lived"), 401);
  // Two logins were made; the tokens from IssueToken and AddToken do not count as password
  // authentications.
  EXPECT_EQ(fake_.PasswordAuthCount(), 2);
}

TEST_F(FakeCloudTest, ExpireTokenEndsOnlyThatToken) {
  std::string a = Login();
  std::string b = Login();
  ASSERT_NE(a, b);
  fake_.ExpireToken(a);
  fake_.ExpireToken("unknown");  // ignored
  // The second token must survive both calls: expiring one token, and expiring a name the fake has
  // never seen.
  EXPECT_EQ(Get(ListPath(), a)->status, 401);
  EXPECT_EQ(Get(ListPath(), b)->status, 200);
}

TEST_F(FakeCloudTest, RejectNextRequestsCountsNetworkingOnly) {
  std::string token = Login();
  fake_.RejectNextRequests(2);
  EXPECT_EQ(Get(ListPath(), token)->status, 401);
  // Identity is not affected and does not use up the count.
  EXPECT_EQ(cli_.Get("/v3/auth/tokens", {{"X-Auth-Token", token}, {"X-Subject-Token", token}})->status, 200);
  // The id "x" does not exist and would give a 404 with a good token. A 401 shows that the
  // rejection comes before the lookup and that the item route uses up the count as well.
  auto res = Get(ListPath() + "/x", token);
  EXPECT_EQ(res->status, 401);
  // The challenge header names the Identity URL, the place where a client gets a new token.
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Keystone uri=\"" + fake_.IdentityURL() + "\"");
  // Two rejections were asked for and two Networking requests have used them, so the same token
  // works again.
  EXPECT_EQ(Get(ListPath(), token)->status, 200);
}

TEST_F(FakeCloudTest, IdentityAnswersOnlyAtItsTwoPaths) {
  struct Case {
    const char* path;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"/v3/auth/tokens", 201},
                                         {"/identity/v3/auth/tokens", 201},
                                         {"/v3/v3/auth/tokens", 404},
                                         {"//v3/auth/tokens", 404},
                                         {"/v3/auth/tokens/", 404},
                                         {"/auth/tokens", 404},
                                         {"/other/v3/auth/tokens", 404}}) {
    SCOPED_TRACE(c.path);
    auto res = cli_.Post(c.path, GoodBody().dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
  }
  // Two of the seven rows were accepted, so a 404 has issued nothing.
  EXPECT_EQ(fake_.PasswordAuthCount(), 2);
  // A known path with an unsupported method is a 405, which keeps it apart from an unknown path.
  EXPECT_EQ(cli_.Delete("/v3/auth/tokens")->status, 405);
}

// ---------------------------------------------------------------------------
// Catalog and routing

TEST_F(FakeCloudTest, NetworkingAnswersUnderEveryEndpointPrefix) {
  std::string token = Login();
  for (const char* iface : {"admin", "internal", "public"}) {
    for (const char* region : {"RegionOne", "RegionTwo"}) {
      SCOPED_TRACE(std::string(iface) + "/" + region);
      // Empties the log so that entry 0 below is the request of this round and not the login or an
      // earlier round.
      fake_.ClearRequests();
      // The catalog URL has no trailing slash, so the slash before "v2.0" is added here, as a
      // client has to do.
      std::string url = fake_.EndpointURL(iface, region) + "/v2.0/floatingips";
      ASSERT_EQ(url.rfind(fake_.URL(), 0), 0u);
      // Cuts off scheme, host and port, since the client takes a path. The assertion above makes
      // sure that this prefix is really there.
      auto res = Get(url.substr(fake_.URL().size()), token);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(fake_.Requests().at(0).path, FakeCloud::PathPrefix(iface, region) + "v2.0/floatingips");
    }
  }
  // Each path misses the route by one detail: a doubled slash, a missing slash, an unknown region,
  // no prefix, an extra segment, an empty id and a longer last segment. The token is live, so the
  // 404 comes from routing.
  for (const char* path : {"/net/public/RegionOne//v2.0/floatingips", "/net/public/RegionOnev2.0/floatingips",
                           "/net/public/RegionThree/v2.0/floatingips", "/v2.0/floatingips",
                           "/net/public/RegionOne/v2.0/floatingips/a/b", "/net/public/RegionOne/v2.0/floatingips/",
                           "/net/public/RegionOne/v2.0/floatingipsx"}) {
    SCOPED_TRACE(path);
    auto res = Get(path, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(FakeCloudTest, NetworkEndpointsCanBeReplaced) {
  // Covers three shapes of URL: several trailing slashes, none, and no path at all. Two of the
  // entries also lack one of the region keys, to show that an absent value leaves the key out of
  // the catalog.
  std::vector<CatalogEndpoint> eps = {
      {"public", std::nullopt, "North", fake_.URL() + "/slashed//"},
      {"internal", "South", std::nullopt, fake_.URL() + "/plain"},
      {"public", "Root", "Root", fake_.URL()},
  };
  // Comes before the login below, whose reply carries the catalog under test.
  fake_.SetNetworkEndpoints(eps);
  EXPECT_EQ(fake_.NetworkEndpoints().size(), 3u);
  auto res = cli_.Post("/v3/auth/tokens", GoodBody().dump(), "application/json");
  ASSERT_TRUE(res);
  std::string token = res->get_header_value("X-Subject-Token");
  json body = json::parse(res->body);
  json network;
  for (const auto& s : body["token"]["catalog"]) {
    if (s["type"] == "network") network = s;
  }
  ASSERT_EQ(network["endpoints"].size(), 3u);
  EXPECT_FALSE(network["endpoints"][0].contains("region_id"));
  EXPECT_EQ(network["endpoints"][0]["region"], "North");
  // The catalog shows the URL just as it was given, with both slashes. The route prefix made from
  // it has exactly one, so the first row below is answered and the second is not.
  EXPECT_EQ(network["endpoints"][0]["url"], fake_.URL() + "/slashed//");
  EXPECT_FALSE(network["endpoints"][1].contains("region"));
  EXPECT_EQ(network["endpoints"][1]["region_id"], "South");

  struct Case {
    const char* path;
    int want;
  };
  // The endpoint without a path makes "/v2.0/floatingips" valid, which is a 404 under the default
  // catalog. The last row shows that the old prefixes stop answering.
  for (const auto& c : std::vector<Case>{{"/slashed/v2.0/floatingips", 200},
                                         {"/slashed//v2.0/floatingips", 404},
                                         {"/plain/v2.0/floatingips", 200},
                                         {"/v2.0/floatingips", 200},
                                         {"/net/public/RegionOne/v2.0/floatingips", 404}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path, token)->status, c.want);
  }
}

TEST_F(FakeCloudTest, NetworkingNeedsALiveToken) {
  for (const std::string& token : {std::string(), std::string("made-up")}) {
    // The item "any" does not exist, yet the answer is 401 and not 404: the token is checked
    // before the record is looked up, for GET and for the PUT below.
    for (const std::string& path : {ListPath(), ListPath() + "/any"}) {
      auto res = Get(path, token);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << path << " with '" << token << "'";
    }
    auto put = Put(ListPath() + "/any", token, R"({"floatingip":{"port_id":null}})");
    EXPECT_EQ(put->status, 401);
  }
}

// ---------------------------------------------------------------------------
// Floating IP list

class FakeCloudListTest : public FakeCloudTest {
 protected:
  // Seven records, each there for a filter rule. The address of "id-g" holds '+' and '%', "id-a"
  // and "id-c" share an address, and "id-b" and "id-d" share a port.
  void SetUp() override {
    // Added out of order: replies are in byte order of id.
    fake_.AddFloatingIP({"id-g", "1.2.3.4+x%", std::nullopt, "P", "P"});
    fake_.AddFloatingIP({"id-a", "10.0.0.1", std::nullopt, "P", "P"});
    fake_.AddFloatingIP({"id-b", "10.0.0.2", "port-1", "P", "P"});
    // The next three records hold "P" in one of the two project keys, with the other absent or
    // empty. A filter on the missing side still finds them, because each key falls back to the
    // other.
    fake_.AddFloatingIP({"id-c", "10.0.0.1", std::nullopt, "P", std::nullopt});
    fake_.AddFloatingIP({"id-d", "10.0.0.3", "port-1", std::nullopt, "P"});
    fake_.AddFloatingIP({"id-e", "10.0.0.4", std::nullopt, "", "P"});
    fake_.AddFloatingIP({"id-f", "10.0.0.5", std::nullopt, "other", "other"});
    token_ = Login();
  }

  // Takes the query without its '?' and checks the status before parsing. Error replies are JSON
  // too, so the body can be returned for a 400 as well.
  json List(const std::string& query, int want_status = 200) {
    auto res = Get(ListPath() + (query.empty() ? "" : "?" + query), token_);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, want_status) << query << ": " << res->body;
    return json::parse(res->body);
  }

  std::string token_;
};

TEST_F(FakeCloudListTest, Filters) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {"id-a", "id-b", "id-c", "id-d", "id-e", "id-f", "id-g"}},
      {"floating_ip_address=10.0.0.1", {"id-a", "id-c"}},
      {"port_id=port-1", {"id-b", "id-d"}},
      {"port_id=", {}},
      {"project_id=P", {"id-a", "id-b", "id-c", "id-d", "id-e", "id-g"}},
      {"tenant_id=P", {"id-a", "id-b", "id-c", "id-d", "id-e", "id-g"}},
      {"project_id=other", {"id-f"}},
      {"project_id=", {}},
      {"floating_ip_address=10.0.0.1&project_id=other", {}},
      {"port_id=port-1&project_id=P&floating_ip_address=10.0.0.3", {"id-d"}},
      {"id=id-a&id=id-f", {"id-a", "id-f"}},
      {"floating_ip_address=1.2.3.4%2Bx%25", {"id-g"}},
      {"floating_ip_address=1.2.3.4+x%25", {}},  // '+' is a space
      {"floating_ip_address=1.2.3.4+x%", {}},
      {"&&project_id=other&", {"id-f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json body = List(c.query);
    EXPECT_THAT(IdsOf(body), ElementsAreArray(c.want));
    // With neither a limit nor a page cap there is no full page, so no links appear whatever the
    // number of matches.
    EXPECT_FALSE(body.contains("floatingips_links"));
  }
}

TEST_F(FakeCloudListTest, BadQueriesAre400) {
  // A misspelt filter such as "projectid" is refused rather than ignored, so a client's mistake
  // shows up as an error and not as a longer list. Signs, exponents and empty values do not pass
  // as a limit.
  for (const char* query : {"bogus=1", "projectid=P", "limit=x", "limit=-1", "limit=", "limit=1e3",
                            "page_reverse=True", "sort_key=id"}) {
    SCOPED_TRACE(query);
    json body = List(query, 400);
    EXPECT_TRUE(body.contains("NeutronError"));
  }
}

TEST_F(FakeCloudListTest, FieldsKeepOnlyTheNamedKeys) {
  json body = List("fields=id&fields=port_id&fields=no_such_field&project_id=P");
  // All records but "id-f" belong to "P". The unknown field name changes nothing, and filtering by
  // project_id works although that key was not asked for.
  ASSERT_EQ(body["floatingips"].size(), 6u);
  for (const auto& r : body["floatingips"]) {
    std::set<std::string> keys;
    for (auto& [k, v] : r.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "port_id"})) << r;
  }
  // Index 0 is "id-a", which has no port, and index 1 is "id-b". A missing port is sent as null,
  // not left out.
  EXPECT_TRUE(body["floatingips"][0]["port_id"].is_null());
  EXPECT_EQ(body["floatingips"][1]["port_id"], "port-1");

  // Four fields as a scan asks: keys absent from a record stay absent.
  body = List("fields=id&fields=floating_ip_address&fields=port_id&fields=project_id&id=id-c&id=id-d&id=id-e");
  ASSERT_EQ(body["floatingips"].size(), 3u);
  // The fallback between the project keys serves filters alone. "id-c" shows its own project_id,
  // while "id-d", which has just a tenant_id, shows none even though it was asked for.
  EXPECT_EQ(body["floatingips"][0], json::parse(R"({"id":"id-c","floating_ip_address":"10.0.0.1",
                                                     "port_id":null,"project_id":"P"})"));
  EXPECT_EQ(body["floatingips"][1], json::parse(R"({"id":"id-d","floating_ip_address":"10.0.0.3",
                                                     "port_id":"port-1"})"));
  // "id-e" was seeded with an empty project_id, and the reply keeps it as an empty string instead
  // of dropping the key.
  EXPECT_EQ(body["floatingips"][2]["project_id"], "");
}

TEST_F(FakeCloudListTest, FullRecordsCarryKeysAsSeeded) {
  json body = List("id=id-c&id=id-d&id=id-b");
  ASSERT_EQ(body["floatingips"].size(), 3u);
  // The query names c, d and b, but the reply is in byte order of id, so b comes first.
  const json& b = body["floatingips"][0];
  EXPECT_EQ(b["port_id"], "port-1");
  EXPECT_EQ(b["project_id"], "P");
  EXPECT_EQ(b["tenant_id"], "P");
  EXPECT_EQ(b["status"], "ACTIVE");
  EXPECT_TRUE(b.contains("floating_network_id"));
  const json& c = body["floatingips"][1];
  EXPECT_TRUE(c["port_id"].is_null());
  EXPECT_FALSE(c.contains("tenant_id"));
  const json& d = body["floatingips"][2];
  EXPECT_FALSE(d.contains("project_id"));
  EXPECT_EQ(d["tenant_id"], "P");
}

// ---------------------------------------------------------------------------
// Paging

class FakeCloudPagingTest : public FakeCloudTest {
 protected:
  void SetUp() override {
    // In byte order these are A, B, a, b, c and then the two-byte UTF-8 letter, whose first byte
    // 0xC3 lies above ASCII. An order that ignored case or compared signed bytes would give other
    // pages.
    for (const char* id : {"b", "a", "A", "\xc3\xa9", "B", "c"}) {
      fake_.AddFloatingIP({id, std::string("addr-") + id, std::nullopt, "P", "P"});
    }
    token_ = Login();
  }

  // Follows next links from the first page; returns the ids of each page.
  std::vector<std::vector<std::string>> Walk(const std::string& query, std::vector<std::string>* hrefs) {
    std::vector<std::vector<std::string>> pages;
    std::string target = ListPath() + "?" + query;
    // A limit on the number of pages, so that a next link leading back to itself fails a
    // comparison instead of looping for ever. The longest walk expected here is seven pages.
    for (int i = 0; i < 20; ++i) {
      auto res = Get(target, token_);
      if (!res || res->status != 200) {
        ADD_FAILURE() << target;
        break;
      }
      json body = json::parse(res->body);
      pages.push_back(IdsOf(body));
      std::string next = LinkOf(body, "next");
      if (next.empty()) break;
      if (hrefs) hrefs->push_back(next);
      // The link has to be absolute and on this fake's main address, because the next line cuts
      // that part off to get the path and query.
      EXPECT_EQ(next.rfind(fake_.URL() + "/", 0), 0u) << next;
      target = next.substr(fake_.URL().size());
    }
    return pages;
  }

  std::string token_;
};

TEST_F(FakeCloudPagingTest, MarkerPagesInByteOrderWithNextLinks) {
  std::vector<std::string> hrefs;
  auto pages = Walk("limit=2&project_id=P", &hrefs);
  // Six records at two a page fill three pages. The third is full as well, and the fake gives each
  // full page a next link without looking ahead, so the walk ends on an empty fourth page.
  EXPECT_THAT(pages, ElementsAre(ElementsAre("A", "B"), ElementsAre("a", "b"), ElementsAre("c", "\xc3\xa9"),
                                 IsEmpty()));
  const std::string base = fake_.URL() + ListPath() + "?limit=2&project_id=P&marker=";
  // The marker is appended because the first query had none, then replaced on later pages. The
  // last id is percent-encoded, as its two bytes cannot stand raw in a URL.
  EXPECT_THAT(hrefs, ElementsAre(base + "B", base + "b", base + "%C3%A9"));
  // Each request of the walk is one page; the last full page leads to an empty one.
  EXPECT_EQ(fake_.Requests().size(), 1u + 4u);
}

TEST_F(FakeCloudPagingTest, MarkerIsReplacedInPlaceAndPreviousComesFirst) {
  auto res = Get(ListPath() + "?marker=A&limit=2&fields=id", token_);
  ASSERT_TRUE(res);
  json body = json::parse(res->body);
  // The marker itself is excluded: the ids above "A" start with "B", and a limit of two ends the
  // page at "a".
  EXPECT_THAT(IdsOf(body), ElementsAre("B", "a"));
  ASSERT_EQ(body["floatingips_links"].size(), 2u);
  // The previous link uses the first id of the page as its marker and the next link the last. A
  // client that took the first link instead of choosing by rel would go the wrong way.
  EXPECT_EQ(body["floatingips_links"][0]["rel"], "previous");
  EXPECT_EQ(body["floatingips_links"][0]["href"],
            fake_.URL() + ListPath() + "?marker=B&limit=2&fields=id&page_reverse=True");
  EXPECT_EQ(body["floatingips_links"][1]["rel"], "next");
  EXPECT_EQ(body["floatingips_links"][1]["href"], fake_.URL() + ListPath() + "?marker=a&limit=2&fields=id");

  // A marker that names no record still pages from the ids above it.
  res = Get(ListPath() + "?marker=Az&limit=10", token_);
  // "Az" sorts between "A" and "B", so the page starts at "B". The marker is compared as a string
  // and need not belong to a record, for instance after a deletion.
  EXPECT_THAT(IdsOf(json::parse(res->body)), ElementsAre("B", "a", "b", "c", "\xc3\xa9"));
}

TEST_F(FakeCloudPagingTest, PageCap) {
  struct Case {
    const char* name;
    int cap;
    std::string query;
    std::vector<size_t> want_sizes;
  };
  // A page holds the smaller of limit and cap, and a zero on either side drops out. With cap 4 and
  // limit 200 the six records give 4 and 2, and the short page ends the walk. With cap 3 both
  // pages are full, so an empty third follows.
  const std::vector<Case> cases = {
      {"cap below the limit", 4, "limit=200", {4, 2}},
      {"cap without limit", 3, "project_id=P", {3, 3, 0}},
      {"limit below the cap", 4, "limit=1&project_id=P", {1, 1, 1, 1, 1, 1, 0}},
      {"limit zero means the cap", 5, "limit=0", {5, 1}},
      {"no cap, no limit", 0, "project_id=P", {6}},
      {"no cap, limit zero", 0, "limit=0", {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetPageCap(c.cap);
    std::vector<size_t> sizes;
    for (const auto& page : Walk(c.query, nullptr)) sizes.push_back(page.size());
    EXPECT_EQ(sizes, c.want_sizes);
  }
  // The same cap given at construction. Three records and a cap of 2 must give a page of two,
  // however large the limit.
  FakeCloud capped(Options{.page_cap = 2});
  std::string token = capped.IssueToken();
  for (int i = 0; i < 3; ++i) capped.AddFloatingIP({std::to_string(i), "x", std::nullopt, "P", "P"});
  httplib::Client cli(capped.URL());
  auto res = cli.Get(ListPath() + "?limit=200", {{"X-Auth-Token", token}});
  EXPECT_EQ(IdsOf(json::parse(res->body)).size(), 2u);
}

// ---------------------------------------------------------------------------
// One floating IP

TEST_F(FakeCloudTest, GetOneFloatingIP) {
  fake_.AddFloatingIP({"fip-1", "10.0.0.1", "port-1", "P", "P"});
  // An id with a slash is reachable only as "%2F". The path is split before the segment is
  // decoded, so a raw slash would make two segments and a 404.
  fake_.AddFloatingIP({"a/b", "10.0.0.2", std::nullopt, "P", "P"});
  std::string token = Login();
  struct Case {
    std::string path;
    int want;
    std::string want_id;
  };
  // The item route accepts "fields" but no filters, so the last row is a 400 although the project
  // given is the right one.
  const std::vector<Case> cases = {
      {ListPath() + "/fip-1", 200, "fip-1"},
      {ListPath() + "/a%2Fb", 200, "a/b"},
      {ListPath() + "/fip-1?fields=id", 200, "fip-1"},
      {ListPath() + "/fip-2", 404, ""},
      {ListPath() + "/fip-1?project_id=P", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Get(c.path, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    json body = json::parse(res->body);
    if (c.want == 200) {
      EXPECT_EQ(body["floatingip"]["id"], c.want_id);
    } else {
      EXPECT_TRUE(body.contains("NeutronError"));
    }
  }
  // Comparing the whole document proves that nothing but the two requested keys is sent, inside
  // the "floatingip" wrapper.
  json one = json::parse(Get(ListPath() + "/fip-1?fields=id&fields=port_id", token)->body);
  EXPECT_EQ(one, json::parse(R"({"floatingip":{"id":"fip-1","port_id":"port-1"}})"));
  EXPECT_EQ(json::parse(Get(ListPath() + "/fip-2", token)->body)["NeutronError"]["type"], "FloatingIPNotFound");
}

TEST_F(FakeCloudTest, UpdateSetsAndClearsThePort) {
  fake_.AddFloatingIP({"fip-1", "10.0.0.1", std::nullopt, "P", "P"});
  fake_.AddFloatingIP({"fip-1", "10.0.0.9", std::nullopt, "P", "P"});  // a duplicate id
  std::string token = Login();

  const std::string attach = R"({"floatingip":{"port_id":"port-9"}})";
  auto res = Put(ListPath() + "/fip-1", token, attach);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["floatingip"]["port_id"], "port-9");
  // Both records have the id "fip-1", and the update reaches each of them, not just the one that
  // is returned.
  for (const auto& r : fake_.FloatingIPs()) EXPECT_EQ(r.port_id, "port-9");
  EXPECT_EQ(fake_.Requests().back().body, attach);
  EXPECT_EQ(fake_.Requests().back().method, "PUT");

  // A JSON null clears the port. It differs from leaving port_id out, which is refused in the
  // table below.
  res = Put(ListPath() + "/fip-1", token, R"({"floatingip":{"port_id":null}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(json::parse(res->body)["floatingip"]["port_id"].is_null());
  for (const auto& r : fake_.FloatingIPs()) EXPECT_EQ(r.port_id, std::nullopt);

  struct Case {
    const char* name;
    std::string path, body, content_type;
    int want;
  };
  // Each row changes one thing against a valid update: the id, the body or the content type. The
  // parameter after "application/json" is ignored when the type is checked, and the known list
  // path answers PUT with 405 rather than 404.
  const std::vector<Case> cases = {
      {"unknown id", ListPath() + "/fip-2", attach, "application/json", 404},
      {"not JSON", ListPath() + "/fip-1", "{", "application/json", 400},
      {"no floatingip", ListPath() + "/fip-1", R"({"port_id":"x"})", "application/json", 400},
      {"no port_id", ListPath() + "/fip-1", R"({"floatingip":{}})", "application/json", 400},
      {"port_id a number", ListPath() + "/fip-1", R"({"floatingip":{"port_id":5}})", "application/json", 400},
      {"not JSON content", ListPath() + "/fip-1", attach, "text/plain", 415},
      {"charset allowed", ListPath() + "/fip-1", attach, "application/json; charset=utf-8", 200},
      {"PUT on the list", ListPath(), attach, "application/json", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Put(c.path, token, c.body, c.content_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << r->body;
  }
}

// ---------------------------------------------------------------------------
// Scripted faults

TEST_F(FakeCloudTest, StatusFaultsFormAScript) {
  std::string token = Login();
  fake_.AddFloatingIP({"fip-1", "10.0.0.1", std::nullopt, "P", "P"});
  // Goes first on purpose, since a request is claimed by the first matching fault with uses left.
  // It lets one list request through and drops out, and the 503 fault then takes the next two.
  fake_.AddFault({.method = "GET", .path_suffix = "/floatingips", .kind = FaultKind::kPass});
  fake_.AddFault({.method = "GET",
                  .path_suffix = "/floatingips",
                  .status = 503,
                  .body = "{\"busy\":true}",
                  .times = 2});
  fake_.AddFault({.method = "PUT", .path_suffix = "/floatingips", .status = 500});  // never matches
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(Get(ListPath(), token)->status);
  // Request 1 uses up the pass, requests 2 and 3 the two 503 replies, and request 4 finds no
  // matching fault left. The PUT fault never takes part.
  EXPECT_THAT(statuses, ElementsAre(200, 503, 503, 200));
  // The item route does not end in "/floatingips".
  EXPECT_EQ(Get(ListPath() + "/fip-1", token)->status, 200);

  fake_.ClearFaults();
  // With no method given it matches any, and a negative count keeps it in force until ClearFaults.
  // Three rounds show that it does not wear out.
  fake_.AddFault({.path_suffix = "/fip-1", .status = 409, .body = "conflict", .content_type = "text/plain",
                  .times = -1});
  for (int i = 0; i < 3; ++i) {
    auto res = Get(ListPath() + "/fip-1", token);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, "conflict");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  }
  fake_.ClearFaults();
  EXPECT_EQ(Get(ListPath() + "/fip-1", token)->status, 200);
  // Faults hit requests before the token check and are still logged.
  fake_.AddFault({.path_suffix = "/auth/tokens", .status = 500});
  fake_.ClearRequests();
  EXPECT_EQ(cli_.Post("/v3/auth/tokens", GoodBody().dump(), "application/json")->status, 500);
  // The one counted authentication is the login at the top. The POST answered by the fault did not
  // issue a token, although its credentials were right.
  EXPECT_EQ(fake_.PasswordAuthCount(), 1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(FakeCloudTest, DropClosesWithoutAReply) {
  std::string token = Login();
  fake_.AddFault({.method = "GET", .kind = FaultKind::kDrop});
  // Asks for no "Connection: close", so an early end of the connection is the fault's doing. The
  // second request does ask for it, which lets the helper return at once instead of waiting for
  // the idle time to run out.
  std::string request = "GET " + ListPath() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + token + "\r\n\r\n";
  EXPECT_EQ(RawExchange("127.0.0.1", PortOf(fake_.URL()), request), "");
  // The fault is used up: the same request is answered.
  std::string reply = RawExchange("127.0.0.1", PortOf(fake_.URL()),
                                  "GET " + ListPath() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Auth-Token: " +
                                      token + "\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;

  fake_.AddFault({.method = "POST", .kind = FaultKind::kDrop});
  auto res = cli_.Post("/v3/auth/tokens", GoodBody().dump(), "application/json");
  EXPECT_FALSE(res);
  // The dropped POST is not counted, so a client that tries again after a lost reply starts from
  // the same state here.
  EXPECT_EQ(fake_.PasswordAuthCount(), 1);
}

TEST_F(FakeCloudTest, TruncatedBodyDeclaresMoreThanItSends) {
  std::string token = Login();
  fake_.AddFloatingIP({"fip-1", "10.0.0.1", std::nullopt, "P", "P"});
  // Without method or path this fault claims whatever request comes next, so the login has to be
  // done before it is added.
  fake_.AddFault({.kind = FaultKind::kTruncate});
  std::string reply = RawExchange("127.0.0.1", PortOf(fake_.URL()),
                                  "GET " + ListPath() + " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + token + "\r\n\r\n");
  // The blank line separates the headers from the body. Without it the positions worked out below
  // would be meaningless, hence the assertion.
  size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << reply;
  std::string head = reply.substr(0, end);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  size_t cl = head.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos);
  // 16 is the length of "Content-Length: ", so the conversion starts at the first digit and stops
  // at the end of the line.
  size_t declared = std::stoul(head.substr(cl + 16));
  std::string body = reply.substr(end + 4);
  EXPECT_GT(declared, body.size());
  EXPECT_FALSE(body.empty());
  // Compares the first ten bytes, {"floating, with the start of the real reply: the part that is
  // sent is the true beginning and not filler.
  EXPECT_EQ(std::string("{\"floatingips\":[{\"id\":\"fip-1\"").rfind(body.substr(0, 10), 0), 0u) << body;

  // The first fault was used by the raw exchange. A second one shows the same cut as an HTTP
  // client sees it: no result at all, because fewer bytes came than were declared.
  fake_.AddFault({.kind = FaultKind::kTruncate});
  EXPECT_FALSE(Get(ListPath(), token));  // the client sees a short read
}

TEST_F(FakeCloudTest, BadJSONKeepsStatusAndHeaders) {
  fake_.AddFault({.method = "POST", .kind = FaultKind::kBadJSON});
  auto res = cli_.Post("/v3/auth/tokens", GoodBody().dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  // The token header survives although the body is cut, and the token is a real one: it is used
  // for the list request below and gets a 200.
  EXPECT_TRUE(res->has_header("X-Subject-Token"));
  EXPECT_FALSE(res->body.empty());
  EXPECT_FALSE(json::accept(res->body));
  // The length matches the shortened body, so the transfer itself looks complete and the damage
  // appears only when the JSON is parsed.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));

  std::string token = res->get_header_value("X-Subject-Token");
  fake_.AddFault({.method = "GET", .path_suffix = "/floatingips", .kind = FaultKind::kBadJSON});
  res = Get(ListPath(), token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(json::accept(res->body));
}

TEST_F(FakeCloudTest, NextLinkFaults) {
  std::string token = Login();
  for (const char* id : {"a", "b", "c"}) fake_.AddFloatingIP({id, "x", std::nullopt, "P", "P"});
  const std::string query = "limit=2&project_id=P";

  // Another host, even on a page that would have no next link.
  fake_.AddFault({.path_suffix = "/floatingips", .kind = FaultKind::kOtherHostNextLink, .times = 2});
  json body = json::parse(Get(ListPath() + "?" + query, token)->body);
  EXPECT_THAT(IdsOf(body), ElementsAre("a", "b"));
  // The limit of 2 makes "a" and "b" a full page, so only the host of the link differs from a
  // normal reply. The next request returns just "c", a short page that would have no next link
  // without the fault.
  EXPECT_EQ(LinkOf(body, "next"), fake_.OtherHostURL() + ListPath() + "?" + query + "&marker=b");
  body = json::parse(Get(ListPath() + "?" + query + "&marker=b", token)->body);
  EXPECT_THAT(IdsOf(body), ElementsAre("c"));
  EXPECT_EQ(LinkOf(body, "next"), fake_.OtherHostURL() + ListPath() + "?" + query + "&marker=c");

  // The other host is served and logged under its own host.
  std::string other = fake_.OtherHostURL();
  ASSERT_EQ(other.rfind("http://127.0.0.2:", 0), 0u);
  httplib::Client ocli(other);
  // Both uses of the fault are spent, so the second address gives a normal reply here. Its links
  // name the address the request came in on, not the main one.
  auto res = ocli.Get(ListPath() + "?" + query + "&marker=b", {{"X-Auth-Token", token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(LinkOf(json::parse(res->body), "previous").rfind(other + "/", 0), 0u);
  auto log = fake_.Requests();
  EXPECT_EQ(log.back().host, other.substr(7));
  EXPECT_EQ(log.back().Header("X-Auth-Token"), token);
  EXPECT_EQ(log.front().host, fake_.URL().substr(7));

  // The same page again.
  fake_.AddFault({.path_suffix = "/floatingips", .kind = FaultKind::kSelfNextLink});
  body = json::parse(Get(ListPath() + "?" + query, token)->body);
  // The link repeats the request without a marker, so following it gives the same first page. The
  // request after it finds the fault used up and gets the usual link to what follows "b".
  EXPECT_EQ(LinkOf(body, "next"), fake_.URL() + ListPath() + "?" + query);
  body = json::parse(Get(ListPath() + "?" + query, token)->body);
  EXPECT_EQ(LinkOf(body, "next"), fake_.URL() + ListPath() + "?" + query + "&marker=b");
}

TEST_F(FakeCloudTest, DelayThenNormalReply) {
  std::string token = Login();
  // Delays run in real time and not on the fixture's clock, so they are kept to a millisecond. The
  // second fault shows that a delay also goes with a status reply.
  fake_.AddFault({.kind = FaultKind::kPass, .delay = 1ms});
  auto res = Get(ListPath(), token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  fake_.AddFault({.kind = FaultKind::kStatus, .status = 502, .delay = 1ms});
  EXPECT_EQ(Get(ListPath(), token)->status, 502);
}

TEST(FakeCloudShutdown, StopEndsAHeldRequest) {
  // Held by pointer so that the test can destroy the fake while a request is still waiting in it.
  auto fake = std::make_unique<FakeCloud>();
  std::string token = fake->IssueToken();
  fake->AddFault({.kind = FaultKind::kPass, .delay = std::chrono::hours(1)});
  httplib::Client cli(fake->URL());
  // As long as the delay itself, so that the client does not give up first. The end of the call
  // then has to come from the shutdown.
  cli.set_read_timeout(std::chrono::hours(1));
  // Empty means that the call never returned, false that it ended without a reply. The other
  // thread writes it, and it is read after the join, so it needs no lock.
  std::optional<bool> answered;
  platform::TestThread caller([&] {
    auto res = cli.Get(FakeCloud::PathPrefix("public", "RegionOne") + "v2.0/floatingips",
                       {{"X-Auth-Token", token}});
    answered = static_cast<bool>(res);
  });
  // Waits until the first request is logged, which happens before faults are applied. The
  // destructor further down is then tested with a client request already at the fake.
  ASSERT_TRUE(fake->WaitForRequests(1));
  // The held request blocks nothing else.
  httplib::Client other(fake->URL());
  auto res = other.Get(FakeCloud::PathPrefix("admin", "RegionTwo") + "v2.0/floatingips", {{"X-Auth-Token", token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  fake.reset();  // must not wait for the hour
  caller.join("the held request's caller");
  EXPECT_EQ(answered, false);
}

// ---------------------------------------------------------------------------
// Request log and connections

TEST_F(FakeCloudTest, RequestLogKeepsRawRequests) {
  std::string token = Login();
  fake_.ClearRequests();
  // A limit of zero makes this a plain check of the current count: false on the cleared log, true
  // once a request has been answered.
  EXPECT_FALSE(fake_.WaitForRequests(1, 0ms));
  const std::string query = "floating_ip_address=1.2.3.4%2B5&fields=id&fields=port_id";
  auto res = cli_.Get(ListPath() + "?" + query, {{"X-Auth-Token", token}, {"Accept", "application/json"}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(fake_.WaitForRequests(1, 0ms));
  // No such record exists, but the outcome does not matter: requests are logged whatever the
  // answer, and the path keeps its "%2F" undecoded.
  Put(ListPath() + "/x%2Fy", token, R"({"floatingip":{"port_id":null}})");
  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, ListPath());
  EXPECT_EQ(log[0].query, query);
  EXPECT_EQ(log[0].Header("x-auth-token"), token);
  EXPECT_EQ(log[0].Header("Accept"), "application/json");
  EXPECT_FALSE(log[0].HasHeader("Content-Type"));
  // httplib's server has been known to add this field to a request's headers by itself. The log
  // holds what the client sent, so it must not appear.
  EXPECT_FALSE(log[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].path, ListPath() + "/x%2Fy");
  EXPECT_EQ(log[1].query, "");
  EXPECT_EQ(log[1].body, R"({"floatingip":{"port_id":null}})");
  EXPECT_EQ(log[1].Header("Content-Type"), "application/json");

  // Changing the returned entry must not reach the fake's own log, since Requests hands out
  // copies.
  log[0].path = "changed";
  EXPECT_EQ(fake_.Requests()[0].path, ListPath());
  fake_.ClearRequests();
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(FakeCloudTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string token = Login();
  std::string one = "GET " + ListPath() + " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + token + "\r\n\r\n";
  std::string last = "GET " + ListPath() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Auth-Token: " + token +
                     "\r\n\r\n";
  // Pipelined on one connection: three replies, then the server closes.
  std::string reply = RawExchange("127.0.0.1", PortOf(fake_.URL()), one + one + last);
  size_t count = 0;
  // Counts status lines. Starting again one byte after each hit is enough, as the text does not
  // occur in a list reply's body.
  for (size_t at = reply.find("HTTP/1.1 200 OK"); at != std::string::npos; at = reply.find("HTTP/1.1 200 OK", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << reply;
}

TEST(FakeCloudConcurrency, ParallelClientsAreAllServed) {
  FakeCloud fake;
  // Fifty records with zero-padded ids, "fip-00" to "fip-49", so a limit of 10 always fills its
  // page and a smaller result points to a fault in serving.
  for (int i = 0; i < 50; ++i) fake.AddFloatingIP({fmt::format("fip-{:02d}", i), "x", std::nullopt, "P", "P"});
  constexpr int kClients = 16;
  std::vector<platform::TestThread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    // Each thread has its own client and connection. The captured references stay valid because
    // the threads are joined before the fake and the counter go out of scope.
    threads.emplace_back([&] {
      httplib::Client cli(fake.URL());
      auto res = cli.Post("/v3/auth/tokens", GoodBody().dump(), "application/json");
      // A failed step returns without raising the counter, so one failure anywhere in a client's
      // six requests leaves the total short of 16.
      if (!res || res->status != 201) return;
      std::string token = res->get_header_value("X-Subject-Token");
      for (int k = 0; k < 5; ++k) {
        auto r = cli.Get(FakeCloud::PathPrefix("internal", "RegionTwo") + "v2.0/floatingips?limit=10",
                         {{"X-Auth-Token", token}});
        if (!r || r->status != 200 || json::parse(r->body)["floatingips"].size() != 10) return;
      }
      ++ok;
    });
  }
  for (auto& t : threads) t.join("a client of the fake");
  EXPECT_EQ(ok, kClients);
  EXPECT_EQ(fake.PasswordAuthCount(), kClients);
  auto issued = fake.IssuedTokens();
  // A set drops duplicates, so 16 entries mean that no two parallel logins were given the same
  // token.
  EXPECT_EQ(std::set<std::string>(issued.begin(), issued.end()).size(), static_cast<size_t>(kClients));
  // One login and five list requests for each client: 16 times 6 is 96 entries, with none lost or
  // logged twice under load.
  EXPECT_EQ(fake.Requests().size(), static_cast<size_t>(kClients * 6));
}

}  // namespace
}  // namespace openstack::fakecloud
