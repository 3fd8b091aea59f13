/*
 * Checks how BuildConfig turns loaded settings into the dashboard's Config: the token, user,
 * password and secret are fetched through a lookup by the names the settings hold, and plain
 * numbers become durations. A full configuration is built first, then the same settings are reused
 * with other timeouts and session lifetimes.
 */
#include "internal/dashboard/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "internal/platform/duration.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;

TEST(BuildConfig, EnvironmentAndLimits) {
  const std::map<std::string, std::string> env{{"TOK", "t"}, {"U", "admin"}, {"P", "pw"}, {"S", "sec"}};
  auto lookup = [&](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  config::Quessel q;
  q.Tolvane = {"http://127.0.0.1:8080", 60, "TOK"};
  q.Overview = {20, 5};
  q.Auth = {"U", "P", "S", 480};
  Config c = BuildConfig(q, lookup);
  EXPECT_EQ(c.TolvaneBaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(c.TolvaneTimeout, 60s);
  EXPECT_EQ(c.TolvaneToken, "t");
  EXPECT_EQ(c.Username, "admin");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.SessionSecret, "sec");
  EXPECT_EQ(c.SessionTTL, 480min);
  EXPECT_EQ(c.LastCompletedCount, 20);
  EXPECT_EQ(c.OverviewPollIntervalS, 5);

  // A timeout of 0 or -5 gives 10s, while a lifetime of -1 is kept as -1min: the default belongs
  // to the timeout alone.
  struct Case {
    int64_t timeout, ttl;
    platform::Duration wantTimeout, wantTTL;
  } cases[] = {
      {0, 480, 10s, 480min},
      {-5, -1, 10s, -1min},
      // Past what the loader accepts: held at the saturating cap, never wrapped.
      {1'000'000'000'000, 1'000'000'000'000, platform::CappedSeconds(INT64_MAX), platform::CappedMinutes(INT64_MAX)},
      {300, 1, 300s, 1min},
  };
  // The lookup here finds nothing, so the token must come out empty.
  for (const auto& cs : cases) {
    q.Tolvane.TimeoutSeconds = cs.timeout;
    q.Auth.SessionTTLMinutes = cs.ttl;
    Config got = BuildConfig(q, [](const std::string&) { return std::string(); });
    EXPECT_EQ(got.TolvaneTimeout, cs.wantTimeout) << cs.timeout;
    EXPECT_EQ(got.SessionTTL, cs.wantTTL) << cs.ttl;
    EXPECT_EQ(got.TolvaneToken, "");
  }
}

}  // namespace
}  // namespace dashboard
