#include "internal/apiclient/token_gate.h"

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/fake_clock.h"

#include "internal/apiclient/lines_testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

using testutil::Lines;

platform::Result<bool> status(int code) {
  if (code < 300) return true;
  return platform::Fail(platform::Errorf("POST /p: status {}: x", code).WithHTTPStatus(code));
}
platform::Result<bool> noAnswer() { return platform::Fail(platform::Error("POST /p: connection refused")); }

// The gate over a series of outcomes: when it opens again, and what it says.
TEST(TokenGateTest, WaitsDoubleUpToTheCapAndAnAnswerEndsThem) {
  Lines lines;
  TokenGate gate("AGENT_TOKEN_VAR", lines.Logger(), 5s, 1min);
  const platform::MonoTime t0{};
  EXPECT_TRUE(gate.Open(t0));
  gate.Note(noAnswer(), t0);
  gate.Note(status(500), t0);
  gate.Note(status(404), t0);
  EXPECT_TRUE(gate.Open(t0)) << "only a refused token closes it";
  EXPECT_FALSE(gate.Refused());

  struct Step {
    platform::Duration at;  // since t0
    std::function<platform::Result<bool>()> outcome;
    platform::Duration closed_until;  // since t0; 0: open at once
  };
  const std::vector<Step> steps = {
      {0s, [] { return status(401); }, 5s},
      {5s, [] { return status(401); }, 15s},
      {15s, [] { return noAnswer(); }, 15s},  // nothing learnt: no longer wait
      {15s, [] { return status(401); }, 35s},
      {35s, [] { return status(401); }, 75s},
      {75s, [] { return status(401); }, 135s},
      {135s, [] { return status(401); }, 195s},  // at most a minute
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    ASSERT_TRUE(gate.Open(t0 + s.at));
    gate.Note(s.outcome(), t0 + s.at);
    EXPECT_TRUE(gate.Refused());
    EXPECT_FALSE(gate.Open(t0 + s.closed_until - 1ms));
    EXPECT_TRUE(gate.Open(t0 + s.closed_until));
  }
  // Two calls let through together, both refused: one wait, not two.
  gate.Note(status(401), t0 + 195s);
  gate.Note(status(401), t0 + 195s + 10ms);
  EXPECT_TRUE(gate.Open(t0 + 255s));
  // Any answer that is not a refusal ends it.
  gate.Note(status(503), t0 + 255s);
  EXPECT_FALSE(gate.Refused());
  EXPECT_TRUE(gate.Open(t0 + 255s));
  // A new refusal starts from the first wait again.
  gate.Note(status(401), t0 + 300s);
  EXPECT_FALSE(gate.Open(t0 + 305s - 1ms));
  EXPECT_TRUE(gate.Open(t0 + 305s));

  lines.Expect({"level=ERROR msg=\"tolvane refused the agent token: check the token variable\" "
                "env=AGENT_TOKEN_VAR retry_in=5s err=\"POST /p: status 401: x\"",
                "level=INFO msg=\"tolvane accepts the agent token again\" env=AGENT_TOKEN_VAR",
                "level=ERROR msg=\"tolvane refused the agent token"});
}

// Heartbeats and polls are not held back, but a refusal of theirs is the
// same one ERROR as a refused post: one line while the token is refused,
// however many routes find it out and however often, and one INFO once no
// route is refused any more.
TEST(TokenGateTest, EveryRouteSaysARefusedTokenOnce) {
  Lines lines;
  TokenGate gate("T", lines.Logger(), 5s);
  const platform::MonoTime t0{};
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(gate.NoteUngated("heartbeat", status(401)));
    EXPECT_TRUE(gate.NoteUngated("assignment", status(401)));
    EXPECT_FALSE(gate.NoteUngated("assignment", noAnswer()));
  }
  EXPECT_TRUE(gate.Open(t0)) << "the posts find out for themselves";
  gate.Note(status(401), t0);
  EXPECT_FALSE(gate.Open(t0 + 1s));
  EXPECT_FALSE(gate.NoteUngated("heartbeat", status(200)));
  EXPECT_FALSE(gate.NoteUngated("assignment", status(503)));
  EXPECT_EQ(lines.Get().size(), 1u) << "the posts are still refused";
  gate.Note(status(200), t0 + 5s);
  // Refused again on one route only, then taken there.
  EXPECT_TRUE(gate.NoteUngated("heartbeat", status(401)));
  EXPECT_FALSE(gate.NoteUngated("heartbeat", status(200)));

  lines.Expect({"level=ERROR msg=\"tolvane refused the agent token: check the token variable\" "
                "env=T err=\"POST /p: status 401: x\"",
                "level=INFO msg=\"tolvane accepts the agent token again\"", "level=ERROR", "level=INFO"});
}

TEST(TokenGateTest, HeldBackCallsAreNotMadeAndCountAsRetryable) {
  faketolvane::FakeTolvane fake;
  fake.Reply("POST", "/p", 401, "{\"error\":\"unauthorized\"}\n");
  platform::FakeClock clock{platform::WallTime{}};
  auto ctx = platform::Context::Background(clock);
  Client client{fake.URL(), std::make_shared<platform::HTTPClient>(), 10s, "t"};
  Lines lines;
  TokenGate gate("T", lines.Logger(), 1s);
  auto first = gate.Do(ctx, client, "POST", "/p", nlohmann::ordered_json::object());
  ASSERT_FALSE(first);
  EXPECT_TRUE(TokenRefused(first.error()));
  auto held = gate.Do(ctx, client, "POST", "/p", nlohmann::ordered_json::object());
  ASSERT_FALSE(held);
  EXPECT_TRUE(platform::Is(held.error(), ErrHeldBack));
  EXPECT_EQ(fake.Requests().size(), 1u) << "no call while held back";
  clock.Advance(1s);
  fake.Reply("POST", "/p", 200, "{}");
  EXPECT_TRUE(gate.Do(ctx, client, "POST", "/p", nlohmann::ordered_json::object()));
  EXPECT_FALSE(gate.Refused());
  EXPECT_EQ(fake.Requests().size(), 2u);

  EXPECT_TRUE(Retryable(platform::Error(ErrHeldBack)));
  EXPECT_FALSE(TokenRefused(platform::Error(ErrHeldBack)));
  EXPECT_TRUE(TokenRefused(status(401).error()));
  EXPECT_FALSE(TokenRefused(status(403).error()));
}

}  // namespace
}  // namespace apiclient
