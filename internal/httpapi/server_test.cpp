#include "internal/httpapi/server.h"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/httpapi/routes.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/router.h"
#include "internal/platform/raw_exchange_testutil.h"
#include "internal/platform/serving_testutil.h"

namespace httpapi {
namespace {

using testing::bearer;
using testing::CapturedLog;
using testing::serve;

constexpr const char* kAdmin = "admin-token-1";
constexpr const char* kAgent = "agent-token-1";

std::string methodOf(std::string_view pattern) { return std::string(pattern.substr(0, pattern.find(' '))); }

// A concrete path for a pattern: each {name} becomes "v-name".
std::string pathOf(std::string_view pattern) {
  std::string path(pattern.substr(pattern.find(' ') + 1));
  return std::regex_replace(path, std::regex(R"(\{([a-z_]+)\})"), "v-$1");
}

TEST(RouteTableTest, SixtyFourRowsWithTheirAccessLevels) {
  auto table = routeTable();
  ASSERT_EQ(table.size(), 64u);
  EXPECT_EQ(table[0].Pattern, "GET /healthz");
  std::set<std::string_view> patterns;
  std::vector<handlerMethod> handlers;
  int agent_rows = 0;
  for (const auto& row : table) {
    EXPECT_TRUE(patterns.insert(row.Pattern).second) << "twice: " << row.Pattern;
    EXPECT_EQ(std::count(handlers.begin(), handlers.end(), row.Handler), 0) << "handler twice: " << row.Pattern;
    handlers.push_back(row.Handler);
    std::string path(row.Pattern.substr(row.Pattern.find(' ') + 1));
    // Every admin path needs the admin token and every agent and prober path
    // the agent token, but for the observed address, which the agent asks for
    // without one; /healthz is open.
    accessLevel want = accessOpen;
    if (path.rfind("/api/v1/admin/", 0) == 0) {
      want = accessAdmin;
    } else if (std::regex_match(path, std::regex(R"(/api/v1/(agents|probers)/.*)")) &&
               path != "/api/v1/agents/{id}/observed-ip") {
      want = accessAgent;
      agent_rows++;
    }
    EXPECT_EQ(row.Access, want) << row.Pattern;
  }
  EXPECT_EQ(agent_rows, 11);
}

// Each row's own path reaches that row, literal rows winning over {name}
// rows, and GET rows answer HEAD.
TEST(RouteTableTest, EveryRowIsReachedByItsOwnPath) {
  platform::Router router;
  for (const auto& row : routeTable()) {
    std::string pattern(row.Pattern);
    ASSERT_TRUE(router.Handle(row.Pattern, [pattern](platform::ResponseWriter& w, platform::Request&) {
      w.Write(pattern);
    }));
  }
  for (const auto& row : routeTable()) {
    std::string method = methodOf(row.Pattern);
    std::vector<std::string> methods = {method};
    if (method == "GET") methods.push_back("HEAD");
    for (const auto& m : methods) {
      platform::Request r(m, pathOf(row.Pattern));
      platform::ResponseWriter w;
      router.ServeHTTP(w, r);
      EXPECT_EQ(w.Body(), row.Pattern) << m << " " << pathOf(row.Pattern);
    }
  }
  // Literal segments win: these reach rows 18, 35, 37 and 39, not 19 or 40.
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/admin/ips/scan", "GET /api/v1/admin/ips/scan"},
           {"/api/v1/admin/registry/breakdown", "GET /api/v1/admin/registry/breakdown"},
           {"/api/v1/admin/registry/always-pass", "GET /api/v1/admin/registry/always-pass"},
           {"/api/v1/admin/registry/trend", "GET /api/v1/admin/registry/trend"},
           {"/api/v1/admin/registry/10.0.0.1", "GET /api/v1/admin/registry/{ip}"}}) {
    platform::Request r("GET", target);
    platform::ResponseWriter w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Body(), want) << target;
  }
}

TEST(RouteTableTest, ARowWithoutAValidLevelStopsTheBuild) {
  auto s = Server::New(nullptr, nullptr, nullptr);
  for (int level : {0, 4, -1}) {
    std::vector<route> table(routeTable().begin(), routeTable().begin() + 3);
    table.push_back({"GET /extra", &Server::handleHealthz, static_cast<accessLevel>(level), platform::kNoBody});
    platform::Router router;
    auto st = routes(router, s, table);
    ASSERT_FALSE(st.has_value()) << level;
    EXPECT_EQ(st.error().text(), "httpapi: route registered without a valid access level");
  }
}

// The API over a real store and engine, with a logger at DEBUG.
class APITest : public testing::RouteTest {
 protected:
  // The server's refusal log writes into log_ until it ends.
  ~APITest() override { server_.reset(); }
  platform::Handler build(std::string admin = kAdmin, std::string agent = kAgent) {
    server_ = Server::New(db_, o_, log_.logger());
    server_->WithAuth(std::move(admin), std::move(agent));
    return server_->Handler();
  }
  // The refusals logged so far (they are written off the caller's thread).
  std::vector<std::string> refusals() {
    if (server_->Auth.Refusals) server_->Auth.Refusals->Flush();
    return log_.with("unauthorized request");
  }

  CapturedLog log_;

  // The API served on 127.0.0.1 port 0 with its admission, while it lives.
  class Admitted {
   public:
    explicit Admitted(APITest& t) {
      platform::HTTPServerOptions opts;
      platform::Handler h = t.build();
      opts.admit = t.server_->Admitter();
      opts.priority = t.server_->Priority();
      server_ = std::make_unique<platform::HTTPServer>(std::move(h), std::move(opts));
      listening_ = server_->Listen("127.0.0.1:0").has_value();
      EXPECT_TRUE(listening_);
      if (listening_) serving_.emplace(*server_, "the admitted API server");
    }
    int Port() const { return server_->Port(); }

   private:
    std::unique_ptr<platform::HTTPServer> server_;
    bool listening_ = false;
    std::optional<platform::Serving> serving_;
  };
};

TEST_F(APITest, EveryRouteChecksItsLevelBeforeItsHandler) {
  auto h = build();
  for (const auto& row : routeTable()) {
    std::string method = methodOf(row.Pattern);
    std::string path = pathOf(row.Pattern);
    std::string label = std::string(row.Pattern);
    std::string right = row.Access == accessAdmin ? kAdmin : kAgent;
    std::string other = row.Access == accessAdmin ? kAgent : kAdmin;

    std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
        {}, {bearer("wrong")}, {bearer(other)}, {{"Authorization", "Basic " + right}}, {bearer(right + "x")}};
    for (const auto& headers : refused) {
      auto w = serve(h, {method, path, headers});
      if (row.Access == accessOpen) {
        EXPECT_NE(w.Status(), 401) << label;
        continue;
      }
      EXPECT_EQ(w.Status(), 401) << label;
      EXPECT_EQ(w.SentHeader().Get("WWW-Authenticate"), "Bearer") << label;
      EXPECT_EQ(w.Body(), "{\"error\":\"unauthorized\"}\n") << label;
    }

    // With the right token every route reaches its handler, which answers
    // in JSON whatever it makes of the empty request.
    auto w = serve(h, {method, path, {bearer(right)}});
    EXPECT_NE(w.Status(), 401) << label;
    EXPECT_NE(w.Status(), 501) << label;
    EXPECT_EQ(w.SentHeader().Get("Content-Type").rfind("application/json", 0), 0u) << label;
  }
}

TEST_F(APITest, AnEmptyAdminTokenRefusesEveryAdminRouteOnly) {
  auto h = build("", kAgent);
  for (const auto& row : routeTable()) {
    std::string method = methodOf(row.Pattern);
    std::string path = pathOf(row.Pattern);
    if (row.Access == accessAdmin) {
      for (const char* header : {"Bearer ", "Bearer x", "bearer  ", "Bearer"}) {
        EXPECT_EQ(serve(h, {method, path, {{"Authorization", header}}}).Status(), 401) << row.Pattern << header;
      }
      EXPECT_EQ(serve(h, {method, path}).Status(), 401) << row.Pattern;
    } else if (row.Access == accessAgent) {
      EXPECT_NE(serve(h, {method, path, {bearer(kAgent)}}).Status(), 401) << row.Pattern;
    } else {
      EXPECT_NE(serve(h, {method, path}).Status(), 401) << row.Pattern;
    }
  }
  auto health = serve(h, {"GET", "/healthz"});
  EXPECT_EQ(health.Status(), 200);
  EXPECT_EQ(health.Body(), "{\"ok\":true}\n");
}

TEST_F(APITest, HealthzIsOpenWhateverItCarries) {
  auto h = build();
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {bearer(kAdmin)}, {bearer("nonsense")}, {{"Authorization", "Basic x"}}}) {
    auto w = serve(h, {"GET", "/healthz", headers});
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  }
  auto head = serve(h, {"HEAD", "/healthz"});
  EXPECT_EQ(head.Status(), 200);
}

TEST_F(APITest, UnknownPathsAndWrongMethodsAreAnsweredBeforeTheAccessCheck) {
  auto h = build();
  // PUT .../ips/scan: routed for GET and POST, and matching DELETE .../{ip}.
  auto na = serve(h, {"PUT", "/api/v1/admin/ips/scan"});
  EXPECT_EQ(na.Status(), 405);
  EXPECT_EQ(na.SentHeader().Get("Allow"), "DELETE, GET, HEAD, POST");
  EXPECT_EQ(na.Body(), "Method Not Allowed\n");
  EXPECT_FALSE(na.SentHeader().Has("WWW-Authenticate"));

  auto nf = serve(h, {"GET", "/api/v1/admin/nothing-here", {bearer("wrong")}});
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
  EXPECT_EQ(nf.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(serve(h, {"GET", "/api/v1/agents/a1/complete"}).SentHeader().Get("Allow"), "POST");
  EXPECT_EQ(serve(h, {"GET", "/api/v1/admin/ips/"}).Status(), 404);  // an empty {ip} is no address
  // An encoded slash stays inside one {ip} segment: the history route answers, not the router.
  auto one = serve(h, {"GET", "/api/v1/admin/registry/a%2Fb", {bearer(kAdmin)}});
  EXPECT_EQ(one.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_NE(one.Body(), "404 page not found\n");
  // No access check ran, so no refusal was logged.
  EXPECT_TRUE(refusals().empty());
}

// Every route declares the body it reads: GET and DELETE routes none (a
// declared body is refused on its head with 413, open routes included), the
// others up to the server's cap; an empty body passes everywhere. A chunked
// body declares no length: it is admitted with the route's limit (the
// server refuses one with bytes on a route that reads none).
TEST_F(APITest, EveryRouteDeclaresTheBodyItReads) {
  build();
  auto admit = server_->Admitter();
  for (const auto& row : routeTable()) {
    const std::string method = methodOf(row.Pattern);
    const bool reads = method != "GET" && method != "DELETE";
    const std::string right = row.Access == accessAdmin ? kAdmin : kAgent;
    struct Case {
      std::string name;
      std::function<void(platform::Request&)> body;
      bool admitted;
    };
    const Case cases[] = {
        {"no body", [](platform::Request&) {}, true},
        {"empty body", [](platform::Request& r) { r.SetBody(""); }, true},
        {"one byte", [](platform::Request& r) { r.SetBody("x"); }, reads},
        {"chunked", [](platform::Request& r) { r.SetChunkedBody("x"); }, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(row.Pattern) + " / " + c.name);
      platform::Request r(method, pathOf(row.Pattern));
      r.Header().Set("Authorization", "Bearer " + right);
      c.body(r);
      platform::ResponseWriter w;
      EXPECT_EQ(admit(w, r), c.admitted);
      if (!c.admitted) {
        EXPECT_EQ(w.Status(), 413);
      } else {
        EXPECT_EQ(r.BodyLimit(), reads ? maxRequestBody : platform::kNoBody);
      }
    }
  }
}

// The server's priority check vouches for a request that carries the agent
// or the admin token on every route, open ones included, and for no other;
// it keeps the tokens set when it was asked for.
TEST_F(APITest, ThePriorityCheckVouchesForEitherTokenOnEveryRoute) {
  build();
  auto priority = server_->Priority();
  for (const auto& row : routeTable()) {
    SCOPED_TRACE(std::string(row.Pattern));
    for (const auto& [token, vouched] : std::vector<std::pair<std::string, bool>>{
             {kAgent, true}, {kAdmin, true}, {"wrong", false}, {std::string(kAgent) + "x", false}, {"", false}}) {
      platform::Request r(methodOf(row.Pattern), pathOf(row.Pattern));
      if (!token.empty()) r.Header().Set("Authorization", "Bearer " + token);
      EXPECT_EQ(priority(r), vouched) << token;
    }
  }
  server_->WithAuth("new-admin", "new-agent");
  platform::Request r("GET", "/healthz");
  r.Header().Set("Authorization", "Bearer " + std::string(kAgent));
  EXPECT_TRUE(priority(r));
}

// The admission is the handler's own route table whatever the order of the
// calls: asked for first, it still refuses what the handler would.
TEST_F(APITest, TheAdmitterNeverAdmitsEverything) {
  server_ = Server::New(db_, o_, log_.logger());
  server_->WithAuth(kAdmin, kAgent);
  auto admit = server_->Admitter();
  platform::ResponseWriter w;
  platform::Request r("POST", "/api/v1/admin/ips");
  r.SetBody("{}");
  EXPECT_FALSE(admit(w, r));
  EXPECT_EQ(w.Status(), 401);
  platform::ResponseWriter nf;
  platform::Request nowhere("GET", "/nowhere");
  EXPECT_FALSE(admit(nf, nowhere));
  EXPECT_EQ(nf.Status(), 404);
  platform::ResponseWriter ok;
  platform::Request health("GET", "/healthz");
  EXPECT_TRUE(admit(ok, health));
}

TEST_F(APITest, ARefusedPostNeverHasItsBodyRead) {
  auto h = build();
  platform::Request seen("", "/");
  auto w = serve(h, {"POST", "/api/v1/admin/ips", {}, std::string("{definitely not json")}, &seen);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_FALSE(seen.BodyRead());
  auto warn = refusals();
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN msg=\"unauthorized request\" access=admin method=POST path=/api/v1/admin/ips "
                         "remote=127.0.0.1:40000"),
            std::string::npos)
      << warn[0];
}

// A crowd of refused requests from one address writes a bounded number of
// records; another address still gets its own.
TEST_F(APITest, RefusalsAreLoggedAFewTimesPerAddress) {
  auto h = build();
  for (int i = 0; i < 50; i++) EXPECT_EQ(serve(h, {"GET", "/api/v1/admin/status"}).Status(), 401);
  EXPECT_EQ(refusals().size(), platform::kRefusalLogBurst);
  platform::Request other("GET", "/api/v1/admin/status");
  other.SetRemoteAddr("127.0.0.2:5000");
  platform::ResponseWriter w;
  h(w, other);
  EXPECT_EQ(w.Status(), 401);
  auto lines = refusals();
  ASSERT_EQ(lines.size(), platform::kRefusalLogBurst + 1);
  EXPECT_NE(lines.back().find("remote=127.0.0.2:5000"), std::string::npos) << lines.back();
}

// A flood of unauthenticated requests from many addresses writes a bounded
// number of records, and one count of the rest once the window has passed.
TEST_F(APITest, AFloodOfRefusalsFromManyAddressesIsLoggedBoundedWithACount) {
  static platform::FakeClock clock(platform::WallTime{});  // outlives the server's log
  server_ = Server::New(db_, o_, log_.logger());
  server_->WithAuth(kAdmin, kAgent);
  server_->Auth.Refusals = std::make_shared<platform::ClientLog>(log_.logger(), clock);
  auto h = server_->Handler();
  for (int i = 0; i < 2000; i++) {
    platform::Request r("GET", "/api/v1/admin/status");
    r.SetRemoteAddr(fmt::format("10.{}.{}.1:4000", i / 200, i % 200));
    platform::ResponseWriter w;
    h(w, r);
    ASSERT_EQ(w.Status(), 401);
  }
  EXPECT_EQ(refusals().size(), platform::kClientLogBurst);
  clock.Advance(platform::kRefusalLogWindow);
  server_->Auth.Refusals->Flush();
  EXPECT_EQ(log_.with(fmt::format("msg=\"client records not logged\" count={}", 2000 - platform::kClientLogBurst)).size(), 1u);
}

TEST_F(APITest, TokensAreFixedOnceTheHandlerIsBuilt) {
  auto h = build("first", kAgent);
  server_->WithAuth("second", "other");
  EXPECT_EQ(serve(h, {"GET", "/api/v1/admin/status", {bearer("first")}}).Status(), 200);
  EXPECT_EQ(serve(h, {"GET", "/api/v1/admin/status", {bearer("second")}}).Status(), 401);
  EXPECT_EQ(serve(h, {"POST", "/api/v1/agents/a/results", {bearer(kAgent)}}).Status(), 200);
  // A handler built afterwards takes the new tokens.
  auto h2 = server_->Handler();
  EXPECT_EQ(serve(h2, {"GET", "/api/v1/admin/status", {bearer("second")}}).Status(), 200);
  EXPECT_EQ(serve(h2, {"POST", "/api/v1/agents/a/results", {bearer(kAgent)}}).Status(), 401);
}

TEST_F(APITest, EveryServedRequestIsLoggedAtDebug) {
  auto h = build();
  serve(h, {"GET", "/healthz"});
  serve(h, {"GET", "/api/v1/admin/status"});           // refused
  serve(h, {"GET", "/api/v1/admin/ips/a%20b", {bearer(kAdmin)}});
  serve(h, {"PUT", "/healthz"});                       // 405
  serve(h, {"GET", "/nowhere"});                       // 404
  auto lines = log_.with("msg=request");
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> want = {
      "level=DEBUG msg=request method=GET path=/healthz remote=127.0.0.1:40000\n",
      "level=DEBUG msg=request method=GET path=/api/v1/admin/status remote=127.0.0.1:40000\n",
      "level=DEBUG msg=request method=GET path=\"/api/v1/admin/ips/a b\" remote=127.0.0.1:40000\n",
      "level=DEBUG msg=request method=PUT path=/healthz remote=127.0.0.1:40000\n",
      "level=DEBUG msg=request method=GET path=/nowhere remote=127.0.0.1:40000\n",
  };
  for (size_t i = 0; i < want.size(); i++) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];

  // At INFO, the usual level, no request line is written.
  CapturedLog info(platform::Level::Info);
  auto quiet = Server::New(nullptr, nullptr, info.logger());
  quiet->WithAuth(kAdmin, kAgent);
  auto hq = quiet->Handler();
  serve(hq, {"GET", "/healthz"});
  serve(hq, {"GET", "/api/v1/admin/status"});
  EXPECT_TRUE(info.with("msg=request").empty());
  quiet->Auth.Refusals->Flush();
  EXPECT_EQ(info.with("unauthorized request").size(), 1u);
}

TEST_F(APITest, NoLoggerNoLines) {
  auto s = Server::New(nullptr, nullptr, nullptr);
  s->WithAuth(kAdmin, kAgent);
  auto h = s->Handler();
  EXPECT_EQ(serve(h, {"GET", "/api/v1/admin/status"}).Status(), 401);
  EXPECT_EQ(serve(h, {"GET", "/healthz"}).Status(), 200);
}

// The API over a real server: the adapter hands requests over as the
// handler expects them.
TEST_F(APITest, ServedOverHTTP) {
  platform::HTTPServer server(build());
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  platform::Serving serving(server, "the API server");
  httplib::Client c("127.0.0.1", server.Port());
  c.set_read_timeout(10, 0);

  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"ok\":true}\n");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");

  auto refused = c.Post("/api/v1/admin/ips", "{bad", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Bearer");

  auto ok = c.Get("/api/v1/admin/status", {{"Authorization", std::string("bearer ") + kAdmin}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  auto warn = refusals();
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" remote=127.0.0.1:"), std::string::npos) << warn[0];
}


// Over a real server, HEAD of every GET route answers the status and header
// fields GET does, Content-Length included, and no body.
TEST_F(APITest, HeadOfEveryRouteCarriesTheFieldsOfGet) {
  Admitted served(*this);
  int routes = 0;
  for (const auto& row : routeTable()) {
    if (methodOf(row.Pattern) != "GET") continue;
    routes++;
    std::string auth;
    if (row.Access != accessOpen) {
      auth = fmt::format("Authorization: Bearer {}\r\n", row.Access == accessAdmin ? kAdmin : kAgent);
    }
    EXPECT_EQ(platform::HeadDiffersFromGet(served.Port(), pathOf(row.Pattern), auth), "") << row.Pattern;
  }
  EXPECT_GT(routes, 0);
}

// Served with its admission, the API answers a refused request on its head:
// a declared 8 MiB body that is never sent gets its reply at once.
TEST_F(APITest, RefusalsComeOnTheHeadOverHTTP) {
  Admitted server(*this);

  struct Case {
    std::string head, status_line;
  };
  const std::string big = "Content-Length: 8388608\r\n\r\n";
  const Case cases[] = {
      {"POST /api/v1/admin/ips HTTP/1.1\r\nHost: t\r\n" + big, "HTTP/1.1 401 Unauthorized\r\n"},
      {"POST /api/v1/agents/a/results HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + std::string(kAdmin) + "\r\n" + big,
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"POST /api/v1/nowhere HTTP/1.1\r\nHost: t\r\n" + big, "HTTP/1.1 404 Not Found\r\n"},
      {"PUT /healthz HTTP/1.1\r\nHost: t\r\n" + big, "HTTP/1.1 405 Method Not Allowed\r\n"},
      // Open routes that read no body take none, from anyone.
      {"GET /healthz HTTP/1.1\r\nHost: t\r\n" + big, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET /api/v1/agents/a/observed-ip HTTP/1.1\r\nHost: t\r\n" + big, "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& c : cases) {
    std::string got = platform::RawExchange(server.Port(), c.head);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.head << "\n" << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  // The refusals are logged as served requests are.
  EXPECT_EQ(refusals().size(), 2u);
  EXPECT_EQ(log_.with("msg=request method=PUT path=/healthz").size(), 1u);

  // An empty body is no body.
  std::string empty = platform::RawExchange(server.Port(), "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                              "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n")) << empty;

  // With its token the request is admitted and its body read.
  std::string ok = platform::RawExchange(server.Port(), "POST /api/v1/admin/ips HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                           "Authorization: Bearer " + std::string(kAdmin) +
                                           "\r\nContent-Length: 4\r\n\r\n{bad");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 400 Bad Request\r\n")) << ok;
  EXPECT_NE(ok.find("invalid body: "), std::string::npos) << ok;
}

}  // namespace
}  // namespace httpapi
