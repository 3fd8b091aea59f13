#include "internal/httpapi/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpapi/testutil.h"

namespace httpapi {
namespace {

using testing::CapturedLog;
using testing::serve;

TEST(BearerTokenTest, SchemeWordBlankAndTrimmedRest) {
  struct Case {
    std::vector<std::string> values;  // Authorization values in order
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {{"Bearer tok"}, "tok"},
      {{"bearer  tok "}, "tok"},
      {{"BEARER tok"}, "tok"},
      {{"bEaReR tok"}, "tok"},
      {{"Bearer t o k"}, "t o k"},                 // inner blanks belong to the token
      {{"Bearer \t tok\r\n"}, "tok"},              // white space of any kind at the ends
      {{"Bearer \xC2\xA0tok\xC2\xA0"}, "tok"},     // Unicode white space too
      {{"Bearer tok\xC2"}, "tok\xC2"},             // a broken UTF-8 tail is not white space
      {{"Bearer x"}, "x"},                         // exactly 8 bytes
      {{"Bearer\ttok"}, std::nullopt},             // a tab is not the blank
      {{"Bearer"}, std::nullopt},
      {{"Bearer "}, std::nullopt},
      {{"Bearer   "}, std::nullopt},
      {{"Basic tok"}, std::nullopt},
      {{"Bearertok"}, std::nullopt},
      {{"Token tok"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
      {{"Basic abc", "Bearer tok"}, std::nullopt},  // only the first value counts
      {{"Bearer tok", "Bearer other"}, "tok"},
  };
  for (const auto& c : cases) {
    platform::Request r("GET", "/");
    for (const auto& v : c.values) r.Header().Add("Authorization", v);
    auto got = bearerToken(r);
    std::string label = c.values.empty() ? "(none)" : c.values[0];
    EXPECT_EQ(got, c.token) << label;
  }
}

TEST(TokensEqualTest, ComparesWholeTokens) {
  EXPECT_TRUE(tokensEqual("s3cret-token", "s3cret-token"));
  EXPECT_FALSE(tokensEqual("s3cret-token", "s3cret-tokeN"));
  EXPECT_FALSE(tokensEqual("s3cret", "s3cret-token"));  // a prefix is not enough
  EXPECT_FALSE(tokensEqual("s3cret-token", "s3cret"));
  EXPECT_FALSE(tokensEqual("", "x"));
  EXPECT_TRUE(tokensEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(tokensEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(AccessLevelTest, TextForms) {
  EXPECT_EQ(levelText(accessOpen), "open");
  EXPECT_EQ(levelText(accessAgent), "agent");
  EXPECT_EQ(levelText(accessAdmin), "admin");
  EXPECT_EQ(levelText(static_cast<accessLevel>(0)), "invalid");
  EXPECT_EQ(levelText(static_cast<accessLevel>(4)), "invalid");

  Authenticator a{"admin-t", "agent-t", nullptr};
  EXPECT_EQ(a.tokenFor(accessAdmin), "admin-t");
  EXPECT_EQ(a.tokenFor(accessAgent), "agent-t");
  EXPECT_EQ(a.tokenFor(accessOpen), "");
  EXPECT_EQ(a.tokenFor(static_cast<accessLevel>(9)), "");
}

TEST(RequireTest, PassesOnlyTheLevelsOwnToken) {
  CapturedLog log;
  Authenticator auth{"admin-t", "agent-t", log.logger()};
  struct Case {
    accessLevel level;
    std::optional<std::string> header;
    bool passes;
  };
  const std::vector<Case> cases = {
      {accessAdmin, "Bearer admin-t", true},
      {accessAdmin, "bearer   admin-t  ", true},
      {accessAdmin, "Bearer agent-t", false},
      {accessAdmin, "Bearer admin-", false},
      {accessAdmin, std::nullopt, false},
      {accessAgent, "Bearer agent-t", true},
      {accessAgent, "Bearer admin-t", false},
      // Open and invalid levels want the empty token, which nothing matches.
      {accessOpen, "Bearer ", false},
      {static_cast<accessLevel>(7), "Bearer admin-t", false},
  };
  for (const auto& c : cases) {
    log.clear();
    bool ran = false;
    auto h = auth.require(c.level, [&](platform::ResponseWriter& w, platform::Request&) {
      ran = true;
      w.WriteHeader(204);
    });
    testing::Call call{"POST", "/api/v1/admin/x%20y?q=1"};
    if (c.header) call.headers.push_back({"Authorization", *c.header});
    call.body = "{not json";
    platform::Request seen("", "/");
    auto w = serve(h, call, &seen);
    std::string label = std::string(levelText(c.level)) + " " + c.header.value_or("(none)");
    EXPECT_EQ(ran, c.passes) << label;
    if (c.passes) {
      EXPECT_EQ(w.Status(), 204) << label;
      EXPECT_TRUE(log.lines().empty()) << label;
      continue;
    }
    EXPECT_EQ(w.Status(), 401) << label;
    EXPECT_EQ(w.Body(), "{\"error\":\"unauthorized\"}\n") << label;
    EXPECT_EQ(w.SentHeader().Get("WWW-Authenticate"), "Bearer") << label;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json") << label;
    EXPECT_FALSE(seen.BodyRead()) << label;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_NE(lines[0].find(" level=WARN msg=\"unauthorized request\" access=" + std::string(levelText(c.level)) +
                            " method=POST path=\"/api/v1/admin/x y\" remote=127.0.0.1:40000\n"),
              std::string::npos)
        << lines[0];
  }
}

TEST(RequireTest, AnEmptyTokenRefusesItsWholeLevel) {
  Authenticator auth{"", "agent-t", nullptr};  // no logger: refusals are still answered
  for (const char* header : {"Bearer ", "Bearer x", "Bearer  ", "Basic "}) {
    bool ran = false;
    auto h = auth.require(accessAdmin, [&](platform::ResponseWriter&, platform::Request&) { ran = true; });
    auto w = serve(h, {"GET", "/api/v1/admin/status", {{"Authorization", header}}});
    EXPECT_FALSE(ran) << header;
    EXPECT_EQ(w.Status(), 401) << header;
  }
  auto agent = auth.require(accessAgent, [](platform::ResponseWriter& w, platform::Request&) { w.WriteHeader(204); });
  EXPECT_EQ(serve(agent, {"POST", "/x", {testing::bearer("agent-t")}}).Status(), 204);
}

TEST(RequireTest, TheWrapperKeepsTheTokensItWasBuiltWith) {
  Authenticator auth{"old", "agent-t", nullptr};
  auto h = auth.require(accessAdmin, [](platform::ResponseWriter& w, platform::Request&) { w.WriteHeader(204); });
  auth.AdminToken = "new";
  EXPECT_EQ(serve(h, {"GET", "/", {testing::bearer("old")}}).Status(), 204);
  EXPECT_EQ(serve(h, {"GET", "/", {testing::bearer("new")}}).Status(), 401);
}

// The server's priority check: the agent or the admin token on any route,
// with the bearer forms the check takes; a wrong, stale or missing token,
// or an empty configured one, is not vouched for.
TEST(VouchesTest, EitherTokenOnAnyRouteAndNothingElse) {
  Authenticator auth{"admin-t", "agent-t", nullptr};
  auto vouched = [&](const Authenticator& a, const std::string& path, const std::string& header) {
    platform::Request r("GET", path);
    if (!header.empty()) r.Header().Add("Authorization", header);
    return a.vouches(r);
  };
  for (const char* path : {"/healthz", "/api/v1/agents/register", "/api/v1/admin/status", "/nowhere"}) {
    EXPECT_TRUE(vouched(auth, path, "Bearer agent-t")) << path;
    EXPECT_TRUE(vouched(auth, path, "bearer  admin-t ")) << path;
    EXPECT_FALSE(vouched(auth, path, "Bearer stale-t")) << path;
    EXPECT_FALSE(vouched(auth, path, "Basic agent-t")) << path;
    EXPECT_FALSE(vouched(auth, path, "")) << path;
  }
  Authenticator none{"", "", nullptr};
  EXPECT_FALSE(vouched(none, "/healthz", "Bearer "));
  EXPECT_FALSE(vouched(none, "/healthz", "Bearer x"));
}

}  // namespace
}  // namespace httpapi
