/*
 * Pins down how LoadProber treats a file: which defaults it fills, which numbers it accepts, and
 * the exact text and order of its errors. Cases start from a minimal valid identity, add or break
 * one thing, and go through the fixture's load and fail. The fixture's list of written files
 * supplies the path expected in messages, so it must be read after the load that wrote the file.
 * The last test needs no fixture, as it loads the default file in place.
 */
#include "internal/config/prober.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/config_testutil.h"

namespace config {
namespace {

// The two required keys and nothing else. It ends in a newline so that tests can append further
// top-level keys.
constexpr const char* kIdentity = "site_id: s1\ntolvane_url: http://127.0.0.1:1\n";

// Values go in by position: the 5 after the token name is the poll interval, and the inner braces
// end with the echo count of 3.
Prober defaults() { return {"s1", "http://127.0.0.1:1", "TOLVANE_AGENT_TOKEN", 5, {5, 5, 3}}; }

class LoadProberTest : public testing::ConfigFileTest {
 protected:
  Prober load(const std::string& text) { return loadOK(LoadProber, text); }
  std::string fail(const std::string& text) { return loadError(LoadProber, text); }
};

TEST_F(LoadProberTest, IdentityAloneGivesEveryDefault) {
  EXPECT_EQ(load(kIdentity), defaults());
  // An empty text and a null section count as absent, and an unknown key is ignored even when it
  // holds a list.
  EXPECT_EQ(load(std::string(kIdentity) + "tolvane_token_env: ''\nchecks: ~\nextra: [1]\n"), defaults());
  Prober named = defaults();
  named.TolvaneTokenEnv = "SITE_TOKEN";
  EXPECT_EQ(load(std::string(kIdentity) + "tolvane_token_env: SITE_TOKEN\n"), named);
}

// A number takes its default only at zero, and must then lie in its range:
// negative values (but a count of echoes, which sends none and fails), values
// past the top and the edge of 64 bits are refused with the file, the key,
// the value and the range.
TEST_F(LoadProberTest, NumbersTakeTheirDefaultOnlyAtZeroAndStayInRange) {
  struct Case {
    std::string section;  // "" or "checks"
    std::string key;
    std::function<int64_t(const Prober&)> get;
    int64_t absent;
    int64_t max;  // the top of the range (the bottom is 1)
    bool openBelow = false;  // no bottom: negative values load as they are
  };
  const std::vector<Case> cases = {
      {"checks", "tcp_timeout_seconds", [](const Prober& c) { return c.Checks.TCPTimeoutSeconds; }, 5, 3600},
      {"checks", "icmp_timeout_seconds", [](const Prober& c) { return c.Checks.ICMPTimeoutSeconds; }, 5, 3600},
      {"checks", "icmp_count", [](const Prober& c) { return c.Checks.ICMPCount; }, 3, 100, true},
      {"", "poll_interval_seconds", [](const Prober& c) { return c.PollIntervalSeconds; }, 5, 3600},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    // For checks, icmp_count and 7 this appends "checks:", then an indented "icmp_count: 7"; a key
    // without a section goes at the top level.
    auto with = [&](const std::string& v) {
      return std::string(kIdentity) + (tc.section.empty() ? "" : tc.section + ":\n  ") + tc.key + ": " + v + "\n";
    };
    EXPECT_EQ(tc.get(load(kIdentity)), tc.absent);
    EXPECT_EQ(tc.get(load(with("~"))), tc.absent);
    EXPECT_EQ(tc.get(load(with("0"))), tc.absent);
    EXPECT_EQ(tc.get(load(with("7"))), 7);
    // The top itself must load, since the range includes both ends.
    EXPECT_EQ(tc.get(load(with(std::to_string(tc.max)))), tc.max);
    const std::string key = tc.section.empty() ? tc.key : tc.section + "." + tc.key;
    for (const std::string& low : {std::string("-2"), std::string("-9223372036854775808")}) {
      if (tc.openBelow) {
        // Compared as text, so the lowest 64-bit value must come back digit for digit.
        EXPECT_EQ(std::to_string(tc.get(load(with(low)))), low);
      } else {
        const std::string err = fail(with(low));
        EXPECT_EQ(err, fmt::format("config {}: {}: {} is out of range [1, {}]", files_.back(), key, low, tc.max));
      }
    }
    // One past the top, then the largest 64-bit value, which must be refused and not wrap.
    for (const std::string& high : {std::to_string(tc.max + 1), std::string("9223372036854775807")}) {
      const std::string err = fail(with(high));
      const std::string file = files_.back();
      // A range without a bottom has its own wording: icmp_count 101 gives "is above 100", while a
      // timeout of 3601 gives "is out of range [1, 3600]".
      EXPECT_EQ(err, tc.openBelow ? fmt::format("config {}: {}: {} is above {}", file, key, high, tc.max)
                                  : fmt::format("config {}: {}: {} is out of range [1, {}]", file, key, high, tc.max));
    }
  }
}

TEST_F(LoadProberTest, ChecksComeInTheirOrder) {
  // Files with several faults show which is reported first: site_id, then tolvane_url, then the
  // ranges. The last text cuts a three-byte UTF-8 sequence after two bytes, and the message must
  // spell those bytes as escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "site_id is required"},
      {"tolvane_url: http://127.0.0.1:1\npoll_interval_seconds: -1\n", "site_id is required"},
      {"site_id: s1\npoll_interval_seconds: -1\n", "tolvane_url is required"},
      {"site_id: s1\ntolvane_url: ''\n", "tolvane_url is required"},
      // pellick's keys mean nothing here.
      {"validator_id: v1\ntolvane_url: http://127.0.0.1:1\nself_check: {methods: [dns]}\n", "site_id is required"},
      {"site_id: \"s\xe2\x82\"\n", "CONFIG: site_id: \"s\\xe2\\x82\" is not valid UTF-8"},
  };
  for (const auto& [text, want] : cases) {
    const std::string got = fail(text);
    std::string expected = want;
    // The path is known only once fail has written the file, so the six letters of CONFIG stand in
    // for "config " and that path until here.
    if (expected.starts_with("CONFIG")) expected.replace(0, 6, "config " + files_.back());
    EXPECT_EQ(got, expected) << text;
  }

  // A value of the wrong kind fails while decoding, before the checks above, and its message opens
  // with "parse config".
  std::string path = write("site_id: [a]\n");
  auto got = LoadProber(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "parse config " + path + ": site_id: cannot read a list as a text");
}

TEST(DefaultProberFile, ShowsTheDefaults) {
  auto got = LoadProber(HALVORN_DEFAULT_PROBER_CONFIG);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Prober want = defaults();
  // The identity belongs to the file, so it is copied from the result and the comparison covers
  // only the remaining fields. The URL is then held to a loopback address with any port.
  want.SiteID = got->SiteID;
  want.TolvaneURL = got->TolvaneURL;
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(got->TolvaneURL.starts_with("http://127.0.0.1:")) << got->TolvaneURL;
}

}  // namespace
}  // namespace config
