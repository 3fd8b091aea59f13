/*
 * Drives an EpisodeLog with a clock moved by hand and checks both the bool its calls return and
 * the lines that reach the log. The first failure of a kind opens an episode with an ERROR line,
 * later ones are counted, and a success closes it with an INFO line. Lines gathers the log text
 * and is emptied between checks, so a check sees just what was written since the previous Take.
 */
#include "internal/platform/episode_log.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Lines {
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Logger> Log(Clock& clock) {
    // The sink holds its own reference to the vector instead of `this`, so it stays valid even
    // after the Lines object is gone.
    auto g = got;
    return std::make_shared<Logger>([g](std::string_view l) { g->emplace_back(l); }, Level::Info, &clock);
  }
  // Empties the vector in place: the sink still points at the same one, so later lines are caught
  // too.
  std::vector<std::string> Take() { return std::exchange(*got, {}); }
};

TEST(EpisodeLogTest, OneErrorPerEpisodeACountAtMostEveryPeriodAndOneInfoAtTheEnd) {
  FakeClock clock(WallTime{});
  Lines lines;
  EpisodeLog ep(lines.Log(clock), clock, 60s);
  const Error full("database or disk is full");

  EXPECT_TRUE(ep.Failure("write/full", "store write failed", full, {Attr("path", "/d/t.db")}));
  for (int i = 0; i < 100; i++) {
    clock.Advance(500ms);
    EXPECT_FALSE(ep.Failure("write/full", "store write failed", full, {Attr("path", "/d/t.db")}));
  }
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 1u) << "a crowd of failures within one period writes only the first";
  EXPECT_THAT(got[0], HasSubstr(R"(level=ERROR msg="store write failed" path=/d/t.db err="database or disk is full")"));

  // 50 s so far: the next failure past 60 s since the first line is counted in one WARN.
  clock.Advance(10s);
  // At exactly 60 s the count line is due, with 1 + 100 + 1 = 102 failures. The result is still
  // false, as true marks the failure that opens an episode.
  EXPECT_FALSE(ep.Failure("write/full", "store write failed", full));
  clock.Advance(1s);
  // At 61 s this one is counted but not written; it shows up in the closing line as failures=103
  // for=1m1s.
  EXPECT_FALSE(ep.Failure("write/full", "store write failed", full));
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("level=WARN msg=\"store write failed\" failures=102 for=1m0s"));

  EXPECT_TRUE(ep.Open("write/full"));
  EXPECT_TRUE(ep.Success("write/full", "store writes succeed again", {Attr("path", "/d/t.db")}));
  EXPECT_FALSE(ep.Success("write/full", "store writes succeed again"));
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("level=INFO msg=\"store writes succeed again\" path=/d/t.db failures=103 for=1m1s"));

  // A new failure after the end is a new episode with its own ERROR.
  EXPECT_TRUE(ep.Failure("write/full", "store write failed", full));
  EXPECT_THAT(lines.Take(), ElementsAre(HasSubstr("level=ERROR")));
}

TEST(EpisodeLogTest, KindsAreApartAndACrowdOfKindsSharesOneEpisode) {
  FakeClock clock(WallTime{});
  Lines lines;
  EpisodeLog ep(lines.Log(clock), clock, 60s, /*max_kinds=*/2);
  const Error e("connection refused");
  EXPECT_TRUE(ep.Failure("list/v1", "list floating ips of validator port", e));
  EXPECT_TRUE(ep.Failure("list/v2", "list floating ips of validator port", e));
  // Beyond two kinds, the others share one episode: one line for all of them.
  EXPECT_TRUE(ep.Failure("list/v3", "list floating ips of validator port", e));
  EXPECT_FALSE(ep.Failure("list/v4", "list floating ips of validator port", e));
  EXPECT_FALSE(ep.Failure("list/v5", "list floating ips of validator port", e));
  EXPECT_EQ(lines.Take().size(), 3u);
  // v1, v2 and the shared episode.
  EXPECT_EQ(ep.OpenCount(), 3u);
  EXPECT_TRUE(ep.Open(EpisodeLog::kOverflowKind));

  EXPECT_TRUE(ep.Success("list/v1", "neutron answers again"));
  // v1 is closed already, so this ends v2 and the shared episode, whose count of 3 is v3, v4 and
  // v5.
  EXPECT_EQ(ep.SuccessAll("neutron answers again", "list/"), 2u);
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got, Contains(HasSubstr("kinds=several failures=3")));
  EXPECT_EQ(ep.OpenCount(), 0u);
}

TEST(EpisodeLogTest, WithoutALoggerTheEpisodesAreStillKept) {
  FakeClock clock(WallTime{});
  EpisodeLog ep(nullptr, clock);
  EXPECT_TRUE(ep.Failure("k", "m", Error("x")));
  EXPECT_FALSE(ep.Failure("k", "m", Error("x")));
  EXPECT_TRUE(ep.Success("k", "ok"));
}

}  // namespace
}  // namespace platform
