/*
 * Exercises Client over HTTP on the loopback address and checks what callers rely on: the returned
 * flag, the error text and its status, the retry decision and the bytes sent. A typical test
 * scripts a route on the fake, calls Do, then compares the result with the requests the fake
 * recorded. The ClientTest fixture gives each test its own fake and HTTP client, so routes and
 * records do not carry over to the next test. Path building is also checked on its own, without a
 * server.
 */
#include "internal/apiclient/client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/http_server.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace apiclient {
namespace {

using faketolvane::FakeTolvane;
using faketolvane::Recorded;
using platform::Context;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The caller's record of a reply: one id, or "unset".
struct IDReply {
  // No reply in these tests carries -1, so finding it after a call shows that the decoder never
  // wrote here.
  int64_t id = -1;
};

// The decoder keeps a reference to `out`, so the record must outlive it. The tests pass it as a
// temporary that ends with the Do call.
ReplyDecoder decodeID(IDReply& out) {
  return [&out](const nlohmann::json& v) -> platform::Status {
    // find gives end() for a value that is not an object instead of throwing, so it may come
    // before the is_object check.
    auto it = v.find("ip_id");
    if (!v.is_object() || it == v.end() || !it->is_number_integer()) {
      return platform::Fail(platform::Error("ip_id is not an integer"));
    }
    // Written only after the checks, so a refused reply leaves the record as it was.
    out.id = it->get<int64_t>();
    return platform::OK();
  };
}

class ClientTest : public ::testing::Test {
 protected:
  Client client(std::string token = "") const {
    return Client{fake_.URL(), http_, std::chrono::seconds(10), std::move(token)};
  }

  FakeTolvane fake_;
  // One HTTP client serves all the clients of a test, as Client only holds a shared pointer to it.
  std::shared_ptr<const platform::HTTPClient> http_ = std::make_shared<platform::HTTPClient>();
  platform::ContextPtr ctx_ = Context::Background();
};

TEST_F(ClientTest, RepliesByStatus) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string method;
    bool want_flag;
    int64_t want_id;        // the record after the call; -1 when untouched
    std::string want_error;  // exact text; empty for success
  };
  // The error text ends with the body as received: the trailing newline stays, and an empty body
  // leaves "status 500: " with its final space. "no content" and "empty 200" both leave the record
  // untouched, so only the flag tells them apart.
  const std::vector<Case> cases = {
      {"no content", 204, "", "GET", false, -1, ""},
      {"empty 200", 200, "", "GET", true, -1, ""},
      {"record", 200, R"({"ip_id":7,"extra":true})", "GET", true, 7, ""},
      {"created", 201, R"({"ip_id":8})", "POST", true, 8, ""},
      {"unauthorized", 401, "{\"error\":\"unauthorized\"}\n", "POST", false, -1,
       "POST /p: status 401: {\"error\":\"unauthorized\"}\n"},
      {"server error without body", 500, "", "POST", false, -1, "POST /p: status 500: "},
      {"not found", 404, "{\"error\":\"unknown ip_id\"}\n", "GET", false, -1,
       "GET /p: status 404: {\"error\":\"unknown ip_id\"}\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the reply of an earlier case with the same method, so all cases can use the one
    // path.
    fake_.Reply(tc.method, "/p", tc.status, tc.body);
    IDReply out;
    auto got = client().Do(ctx_, tc.method, "/p", std::nullopt, decodeID(out));
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, tc.want_flag);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), tc.want_error);
      EXPECT_EQ(platform::HTTPStatusOf(got.error()), tc.status);
      // A refusal would be refused again; a failing server may recover.
      EXPECT_EQ(Retryable(got.error()), tc.status >= 500);
    }
    EXPECT_EQ(out.id, tc.want_id);
  }
}

TEST_F(ClientTest, ReplyThatDoesNotDecodeFails) {
  const std::string path = AgentPath("v", "assignment");
  // The first body parses but is refused by decodeID; the other two already fail in the JSON
  // parser. The last one is an unclosed object that arrives in full, so it counts as a decode
  // failure and not as a transport failure.
  for (std::string body : {R"({"ip_id":"x"})", "not json", "{\"ip_id\":1"}) {
    SCOPED_TRACE(body);
    fake_.Reply("GET", path, 200, body);
    IDReply out;
    auto got = client().Do(ctx_, "GET", path, std::nullopt, decodeID(out));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith("GET /api/v1/agents/v/assignment: decode response: "));
    // tolvane answered: not a failure worth sending again.
    EXPECT_EQ(platform::HTTPStatusOf(got.error()), 200);
    EXPECT_FALSE(Retryable(got.error()));
  }
  // Without a record to fill, the body is not looked at.
  auto got = client().Do(ctx_, "GET", path);
  // The route still answers with the loop's last body, the unclosed object. Success here shows
  // that Do did not even parse it.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
}

TEST_F(ClientTest, HeadersAndBody) {
  fake_.Reply("POST", "/api/v1/agents/register", 200, "{}");
  fake_.Reply("GET", "/api/v1/agents/v/assignment", 204);
  nlohmann::ordered_json body = {{"validator_id", "v"}, {"hostname", "<h>"}, {"agent_version", "dev"}};
  ASSERT_TRUE(client("secret").Do(ctx_, "POST", "/api/v1/agents/register", body));
  ASSERT_TRUE(client("").Do(ctx_, "GET", "/api/v1/agents/v/assignment"));
  ASSERT_TRUE(client("").Do(ctx_, "POST", "/api/v1/agents/register", nlohmann::ordered_json::object()));

  // The three calls ran one after another, so the index of a record is the index of its call.
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.Values("Authorization"), std::vector<std::string>{"Bearer secret"});
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"validator_id":"v","hostname":"\u003ch\u003e","agent_version":"dev"})");
  // An empty token sends no header at all, not an empty bearer.
  EXPECT_FALSE(seen[1].headers.Has("Authorization"));
  EXPECT_FALSE(seen[1].headers.Has("Content-Type"));
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[2].headers.Has("Authorization"));
  // An empty object is still a body and goes out as two bytes, while the call without a body above
  // sent none and no Content-Type.
  EXPECT_EQ(seen[2].body, "{}");
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  fake_.Handle("GET", "/p", [&](platform::ResponseWriter& w, const Recorded&) {
    w.Header().Set("Location", fake_.URL() + "/elsewhere");
    w.WriteHeader(302);
  });
  // The target would answer with a good record. If the redirect were followed, Do would succeed,
  // the id would become 1 and a second request would be recorded.
  fake_.Reply("GET", "/elsewhere", 200, R"({"ip_id":1})");
  IDReply out;
  auto got = client("secret").Do(ctx_, "GET", "/p", std::nullopt, decodeID(out));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GET /p: status 302: ");
  EXPECT_EQ(platform::HTTPStatusOf(got.error()), 302);
  EXPECT_EQ(out.id, -1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(ClientTest, PathIsAppendedToTheBaseAsItStands) {
  Client c = client();
  // The base now ends in a slash and the path starts with one, so the request goes to
  // "//api/v1/...". No route has that raw path, hence the router's 404.
  c.BaseURL += "/";
  auto got = c.Do(ctx_, "GET", "/api/v1/agents/v/assignment");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GET /api/v1/agents/v/assignment: status 404: 404 page not found\n");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].path, "//api/v1/agents/v/assignment");
}

TEST_F(ClientTest, TransportFailuresNameMethodAndPath) {
  const platform::RefusedPort gone;
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(gone.port());
  Client c{closed_url, http_, std::chrono::seconds(10), "t"};
  auto got = c.Do(ctx_, "POST", "/api/v1/agents/register", nlohmann::ordered_json::object());
  ASSERT_FALSE(got);
  // Do puts the method and path in front; the part from "Post" on is the HTTP client's own text
  // with the full URL.
  EXPECT_EQ(got.error().text(),
            "POST /api/v1/agents/register: Post \"" + closed_url + "/api/v1/agents/register\": connection refused");
  // With no reply there is no status, and it is this 0 that Retryable reads as "no answer".
  EXPECT_EQ(platform::HTTPStatusOf(got.error()), 0);
  EXPECT_TRUE(Retryable(got.error())) << "no answer may be followed by one";

  // Cancelled before the call, so the outcome does not depend on timing. The cause must still be
  // found through the text Do wraps around it.
  auto cancelled = Context::WithCancel(ctx_);
  cancelled->Cancel();
  got = client().Do(cancelled, "GET", "/p");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("GET /p: Get \""));
  EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled)) << got.error().text();
}

TEST_F(ClientTest, TimeLimitOfEachRequest) {
  // Shared with the handler, which the fixture's server may run only after
  // the client has given up and this test has ended (a busy machine can
  // take that long to hand the request to a worker).
  auto release = std::make_shared<platform::TestGate>();
  fake_.Handle("GET", "/slow", [release](platform::ResponseWriter& w, const Recorded&) {
    release->Wait(std::chrono::seconds(20));
    w.WriteHeader(204);
  });
  Client c = client();
  c.Timeout = std::chrono::milliseconds(200);
  auto got = c.Do(ctx_, "GET", "/slow");
  // Opened before the assertions: a failing ASSERT leaves the test at once, and the handler would
  // then stay blocked while the fixture shuts the server down.
  release->Open();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("GET /slow: Get \""));
  EXPECT_THAT(got.error().text(), HasSubstr("i/o timeout"));
}

TEST_F(ClientTest, RequestsThatCannotBeBuilt) {
  struct Case {
    std::string base;
    std::string method;
    std::string want;
  };
  // Each case breaks one thing, because Do checks the method before it parses the URL. These
  // errors lack the "GET /p" prefix since they arise before anything is sent, so the port in the
  // last case is never contacted.
  const std::vector<Case> cases = {
      {"http://[::1", "GET", R"(build request: parse "http://[::1/p": missing ']' in host)"},
      {"127.0.0.1:8080", "GET", R"(build request: parse "127.0.0.1:8080/p": first path segment in URL cannot contain colon)"},
      {"http://127.0.0.1:1", "BAD METHOD", R"(build request: net/http: invalid method "BAD METHOD")"},
  };
  for (const Case& tc : cases) {
    Client c{tc.base, http_, std::chrono::seconds(1), ""};
    auto got = c.Do(ctx_, tc.method, "/p");
    ASSERT_FALSE(got) << tc.base;
    EXPECT_EQ(got.error().text(), tc.want);
  }
}

TEST_F(ClientTest, SharedByManyThreads) {
  // Sends back the body it got, so a reply handed to the wrong call would show up as a foreign id.
  fake_.Handle("POST", "/echo", [](platform::ResponseWriter& w, const Recorded& r) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(r.body);
  });
  const Client c = client("t");
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  // One slot per thread: each thread writes only its own, so the counts need no lock.
  std::vector<int> wrong(kThreads, 0);
  {
    // The jthreads join when this block ends, so the counts and the recorded requests are read
    // only after every call is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          IDReply out;
          // Unique over all calls as long as kCalls stays at or below 1000: thread 3, call 5 sends
          // 3005.
          int64_t id = t * 1000 + i;
          auto got = c.Do(ctx_, "POST", "/echo", nlohmann::ordered_json{{"ip_id", id}}, decodeID(out));
          if (!got || !*got || out.id != id) ++wrong[t];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(fake_.Requests().size(), size_t{kThreads * kCalls});
}

TEST_F(ClientTest, EscapedIDsArriveAsSent) {
  for (std::string id : {"a/b", "..", ".", "x?y#z %", "v+1@h"}) {
    const std::string path = AgentPath(id, "heartbeat");
    // The fake matches the raw path, so this reply is found only if the escapes arrive unchanged;
    // a folded ".." would get a 404.
    fake_.Reply("POST", path, 200, "{}");
    auto got = client().Do(ctx_, "POST", path, nlohmann::ordered_json::object());
    ASSERT_TRUE(got) << id << ": " << got.error().text();
    ASSERT_FALSE(fake_.Requests().empty());
    const std::string seen = fake_.Requests().back().path;
    EXPECT_EQ(seen, path) << id;
    // The segment between "agents/" and "/heartbeat" decodes to the id.
    std::string seg = seen.substr(std::string("/api/v1/agents/").size());
    // Cuts the fixed ends off: "/api/v1/agents/%2E%2E/heartbeat" leaves "%2E%2E", which decodes to
    // "..".
    seg.resize(seg.size() - std::string("/heartbeat").size());
    EXPECT_EQ(platform::PercentDecode(seg), id);
  }
}

TEST(PathsTest, IDsAreOnePathSegment) {
  struct Case {
    std::string id;
    std::string agent;
    std::string prober;
  };
  // Only "." and ".." have their dots escaped; "..." is an ordinary segment and stays as it is. A
  // slash becomes "%2F", so "a/b" cannot turn into two segments.
  const std::vector<Case> cases = {
      {"validator-1", "/api/v1/agents/validator-1/heartbeat", "/api/v1/probers/validator-1/heartbeat"},
      {"a/b", "/api/v1/agents/a%2Fb/heartbeat", "/api/v1/probers/a%2Fb/heartbeat"},
      {"x?y#z %", "/api/v1/agents/x%3Fy%23z%20%25/heartbeat", "/api/v1/probers/x%3Fy%23z%20%25/heartbeat"},
      {"..", "/api/v1/agents/%2E%2E/heartbeat", "/api/v1/probers/%2E%2E/heartbeat"},
      {".", "/api/v1/agents/%2E/heartbeat", "/api/v1/probers/%2E/heartbeat"},
      {"...", "/api/v1/agents/.../heartbeat", "/api/v1/probers/.../heartbeat"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(AgentPath(tc.id, "heartbeat"), tc.agent);
    EXPECT_EQ(ProberPath(tc.id, "heartbeat"), tc.prober);
  }
}

}  // namespace
}  // namespace apiclient
