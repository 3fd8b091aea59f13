/*
 * Feeds one PassOverruns a fixed sequence of pass times on a fake clock and checks after each pass
 * which line, if any, reached the log. The rows share the spell, the counters and the time of the
 * last line, so moving or removing one changes what later rows must expect.
 */
#include "internal/orchestrator/pass_overruns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/fake_clock.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;

// Passes of a 5 s interval, one every 10 s: what each one logs.
TEST(PassOverrunsTest, ASpellIsToldAtItsStartOnceAMinuteAndAtItsEnd) {
  platform::FakeClock clock(testing::TestEpoch());
  testing::LogCapture logs;
  PassOverruns overruns(logs.Logger(), clock, 5s);
  PassSteps steps{.Reconcile = 10ms, .Claims = 5800ms, .Window = 30ms, .Leases = 20ms, .Finalize = 1ms, .Claimed = 480};

  struct Pass {
    platform::Duration took;
    std::vector<std::string> want;  // substrings of the one line it logs; empty: none
  };
  // The first 6s pass comes at 20 s and the 8s pass at 80 s, exactly one summary period later,
  // which is enough for a line. It covers the six overruns 7, 9, 6, 6, 6 and 8, hence passes=6 and
  // longest=9s.
  const std::vector<Pass> passes = {
      {4s, {}},
      {5s, {}},  // exactly the interval is within it
      {6s,
       {"level=WARN", "msg=\"orchestrator pass took longer than its interval\"", "took=6s", "interval=5s",
        "reconcile=10ms", "claims=5.8s", "claimed=480", "window=30ms", "leases=20ms", "finalize=1ms"}},
      {7s, {}},
      {9s, {}},
      {6s, {}},
      {6s, {}},
      {6s, {}},
      {8s,  // a minute after the first line
       {"level=WARN", "msg=\"orchestrator passes took longer than their interval\"", "passes=6", "longest=9s",
        "interval=5s", "claims=5.8s"}},
      {7s, {}},
      {3s, {"level=INFO", "msg=\"orchestrator passes within their interval again\"", "passes=1", "longest=7s"}},
      {3s, {}},
      {6s, {"level=WARN", "msg=\"orchestrator pass took longer than its interval\"", "took=6s"}},
      {2s, {"level=INFO", "msg=\"orchestrator passes within their interval again\"", "passes=0"}},
  };
  for (size_t i = 0; i < passes.size(); i++) {
    SCOPED_TRACE(i);
    // Clearing first ties whatever is captured to this pass alone.
    logs.Clear();
    overruns.Note(passes[i].took, steps);
    const auto lines = logs.All();
    if (passes[i].want.empty()) {
      // The streamed message is evaluated only on failure, so front() is not called on an empty
      // list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // ASSERT rather than EXPECT, since the loop below reads lines[0].
      ASSERT_EQ(lines.size(), 1u);
      for (const auto& part : passes[i].want) EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
    }
    clock.Advance(10s);
  }
}

}  // namespace
}  // namespace orchestrator
