/*
 * Tests LoadPellick on small YAML files written by the fixture, comparing either the whole record
 * or the exact error text. Most cases append a fragment to kIdentity, the least a file needs to
 * load, and expect defaults() with a few members changed. The refusal tests also pin which error
 * wins when a file has several. Range errors name the file, so their expected text can be built
 * only after the load has written it and put its path in files_. The last test loads a real
 * configuration file instead.
 */
#include "internal/config/pellick.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/config_testutil.h"

namespace config {
namespace {

// The identity every loadable file here starts with.
constexpr const char* kIdentity = "validator_id: v1\ntolvane_url: http://127.0.0.1:1\n";

// The record a file holding only kIdentity gives.
Pellick defaults() {
  // The numbers are written out here and not taken from the loader, so a default changed in
  // applyDefaults fails the tests until it is changed here too. The URL list is the exception: it
  // comes from kDefaultIPEchoURLs itself, and an edit to that constant goes unnoticed.
  Pellick c;
  c.ValidatorID = "v1";
  c.TolvaneURL = "http://127.0.0.1:1";
  c.TolvaneTokenEnv = "TOLVANE_AGENT_TOKEN";
  c.PollIntervalSeconds = 5;
  // The braced lists here and below fill members in declaration order. Swapping two int64_t
  // members of TracerouteCfg would still compile and would put the values in the wrong places.
  c.SelfCheck = {10, {"ip_echo"}, kDefaultIPEchoURLs};
  c.Checks.HTTPSTimeoutSeconds = 10;
  c.Checks.ICMPTimeoutSeconds = 5;
  c.Checks.ICMPCount = 3;
  c.Checks.SSH = {false, 5};
  c.Checks.HTTPSAttempts = 3;
  c.Checks.HTTPSRetryDelaySeconds = 2;
  c.Checks.ResultsFlushSeconds = 5;
  // nullopt and true both mean that traceroutes run, but operator== tells them apart, so this must
  // be nullopt for a file without the key.
  c.Checks.Traceroute = {std::nullopt, 90, 30, 5};
  return c;
}

using testing::nested;

class LoadPellickTest : public testing::ConfigFileTest {
 protected:
  Pellick load(const std::string& text) { return loadOK(LoadPellick, text); }
  std::string fail(const std::string& text) { return loadError(LoadPellick, text); }
};

TEST_F(LoadPellickTest, IdentityAloneGivesEveryDefault) {
  EXPECT_EQ(load(kIdentity), defaults());
  // A null section, an empty mapping and an unknown key must each leave the record as if they were
  // not written.
  EXPECT_EQ(load(std::string(kIdentity) + "self_check:\nchecks: {ssh: ~, traceroute: {}}\nunknown_key: 1\n"),
            defaults());
}

// Each number takes its default by its own rule and must then lie in its
// range: a negative value under the rule "zero" (but the count of echoes,
// which sends none and fails), a value past the range's top and one at the
// edge of 64 bits are refused with the file, the key, the value and the
// range.
TEST_F(LoadPellickTest, NumbersTakeTheirDefaultByTheirOwnRuleAndStayInRange) {
  struct Case {
    std::string key;
    std::function<int64_t(const Pellick&)> get;
    int64_t absent;                // also for an empty value and for 0
    std::optional<int64_t> minus;  // for -2; nullopt: the load fails
    int64_t max;                   // the top of the range (the bottom is 1)
  };
  // Holds a row for each integer key of the file; a new one needs its own row. In `minus`, nullopt
  // marks the keys that keep -2 and are refused for it, 3 or a like default those that replace it,
  // and -2 the one that accepts it.
  const std::vector<Case> cases = {
      {"poll_interval_seconds", [](const Pellick& c) { return c.PollIntervalSeconds; }, 5, std::nullopt, 3600},
      {"self_check.timeout_seconds", [](const Pellick& c) { return c.SelfCheck.TimeoutSeconds; }, 10, std::nullopt,
       3600},
      {"checks.https_timeout_seconds", [](const Pellick& c) { return c.Checks.HTTPSTimeoutSeconds; }, 10, std::nullopt,
       3600},
      {"checks.icmp_timeout_seconds", [](const Pellick& c) { return c.Checks.ICMPTimeoutSeconds; }, 5, std::nullopt,
       3600},
      {"checks.icmp_count", [](const Pellick& c) { return c.Checks.ICMPCount; }, 3, -2, 100},
      {"checks.ssh.timeout_seconds", [](const Pellick& c) { return c.Checks.SSH.TimeoutSeconds; }, 5, std::nullopt,
       3600},
      {"checks.https_attempts", [](const Pellick& c) { return c.Checks.HTTPSAttempts; }, 3, 3, 100},
      {"checks.https_retry_delay_seconds", [](const Pellick& c) { return c.Checks.HTTPSRetryDelaySeconds; }, 2, 2,
       3600},
      {"checks.results_flush_seconds", [](const Pellick& c) { return c.Checks.ResultsFlushSeconds; }, 5, 5, 3600},
      {"checks.traceroute.timeout_seconds", [](const Pellick& c) { return c.Checks.Traceroute.TimeoutSeconds; }, 90, 90,
       3600},
      {"checks.traceroute.max_hops", [](const Pellick& c) { return c.Checks.Traceroute.MaxHops; }, 30, 30, 255},
      {"checks.traceroute.poll_interval_seconds",
       [](const Pellick& c) { return c.Checks.Traceroute.PollIntervalSeconds; }, 5, 5, 3600},
  };
  // A range whose bottom is open (the count of echoes) is told by its top.
  auto refusal = [&](const std::string& value, int64_t max, bool openBelow) {
    return openBelow ? fmt::format("config {}: {} is above {}", files_.back(), value, max)
                     : fmt::format("config {}: {} is out of range [1, {}]", files_.back(), value, max);
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(tc.get(load(kIdentity)), tc.absent);
    EXPECT_EQ(tc.get(load(kIdentity + nested(tc.key, "~"))), tc.absent);
    EXPECT_EQ(tc.get(load(kIdentity + nested(tc.key, "0"))), tc.absent);
    // 7 lies in every range and is nobody's default, so getting it back proves that the file's
    // value was kept.
    EXPECT_EQ(tc.get(load(kIdentity + nested(tc.key, "7"))), 7);
    EXPECT_EQ(tc.get(load(kIdentity + nested(tc.key, std::to_string(tc.max)))), tc.max);
    if (tc.minus) {
      EXPECT_EQ(tc.get(load(kIdentity + nested(tc.key, "-2"))), *tc.minus);
    } else {
      // Loaded in a statement of its own: as arguments of one call, fail() and refusal() could run
      // in either order, and refusal() might name the previous file.
      const std::string err = fail(kIdentity + nested(tc.key, "-2"));
      EXPECT_EQ(err, refusal(tc.key + ": -2", tc.max, false));
    }
    // True just for the count of echoes; an empty optional compares unequal to -2.
    const bool openBelow = tc.minus == -2;
    // The first value is one past the top, such as 3601; the second is the largest int64_t, which
    // still decodes as an integer and so must be stopped by the range check.
    for (const std::string& big : {std::to_string(tc.max + 1), std::string("9223372036854775807")}) {
      const std::string err = fail(kIdentity + nested(tc.key, big));
      EXPECT_EQ(err, refusal(tc.key + ": " + big, tc.max, openBelow));
    }
  }
}

TEST_F(LoadPellickTest, TextsAndLists) {
  struct Case {
    std::string text;
    std::function<void(Pellick&)> want;  // changes to defaults()
  };
  // Lists must come back in the file's order with repeats kept, and a given list replaces the
  // default instead of adding to it.
  const std::vector<Case> cases = {
      {"tolvane_token_env: ''\n", [](Pellick&) {}},
      {"tolvane_token_env: MY_TOKEN\n", [](Pellick& c) { c.TolvaneTokenEnv = "MY_TOKEN"; }},
      {"self_check: {methods: []}\n", [](Pellick&) {}},
      {"self_check: {methods: ~}\n", [](Pellick&) {}},
      {"self_check: {methods: [tolvane, ip_echo, tolvane]}\n",
       [](Pellick& c) { c.SelfCheck.Methods = {"tolvane", "ip_echo", "tolvane"}; }},
      {"self_check: {ip_echo_urls: []}\n", [](Pellick&) {}},
      {"self_check: {ip_echo_urls: ['http://127.0.0.1:9/b', 'http://127.0.0.1:9/a']}\n",
       [](Pellick& c) { c.SelfCheck.IPEchoURLs = {"http://127.0.0.1:9/b", "http://127.0.0.1:9/a"}; }},
      {"checks: {ssh: {enabled: true}}\n", [](Pellick& c) { c.Checks.SSH.Enabled = true; }},
      // Whether traceroutes run: only an explicit false turns them off.
      {"checks: {traceroute: {max_hops: 5}}\n", [](Pellick& c) { c.Checks.Traceroute.MaxHops = 5; }},
      {"checks:\n  traceroute:\n    enabled:\n", [](Pellick&) {}},
      {"checks: {traceroute: {enabled: ~}}\n", [](Pellick&) {}},
      {"checks: {traceroute: {enabled: true}}\n", [](Pellick& c) { c.Checks.Traceroute.Enabled = true; }},
      {"checks: {traceroute: {enabled: false}}\n", [](Pellick& c) { c.Checks.Traceroute.Enabled = false; }},
  };
  for (const Case& tc : cases) {
    Pellick want = defaults();
    tc.want(want);
    Pellick got = load(kIdentity + tc.text);
    EXPECT_EQ(got, want) << tc.text;
    // An empty optional != false is true, so the expected side works out "on unless false" without
    // calling IsEnabled().
    EXPECT_EQ(got.Checks.Traceroute.IsEnabled(), want.Checks.Traceroute.Enabled != false) << tc.text;
  }
}

// Pins the order method names, validator_id, tolvane_url, poll interval, other numbers: files with
// two faults must report the earlier one. CONFIG stands for "config <path>" because the path is
// not known when the table is built. The byte 0xFF goes raw into the file and must come back as
// the four characters \xff.
TEST_F(LoadPellickTest, ChecksComeInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "validator_id is required"},
      {"# nothing\n", "validator_id is required"},
      // The method check runs first, on the list with its default filled in.
      {"self_check: {methods: [ip_echo, dns]}\n",
       R"(self_check.methods: unknown method "dns" (allowed: ip_echo, tolvane))"},
      {"self_check: {methods: [dns, also_bad]}\n",
       R"(self_check.methods: unknown method "dns" (allowed: ip_echo, tolvane))"},
      {"self_check: {methods: []}\n", "validator_id is required"},
      {"self_check: {methods: [Tolvane]}\n",
       R"(self_check.methods: unknown method "Tolvane" (allowed: ip_echo, tolvane))"},
      {"self_check: {methods: ['ip_echo ']}\n",
       R"(self_check.methods: unknown method "ip_echo " (allowed: ip_echo, tolvane))"},
      {"self_check: {methods: [\"a\\tb\"]}\n",
       R"(self_check.methods: unknown method "a\tb" (allowed: ip_echo, tolvane))"},
      {"tolvane_url: http://127.0.0.1:1\n", "validator_id is required"},
      {"validator_id: ''\ntolvane_url: http://127.0.0.1:1\n", "validator_id is required"},
      {"validator_id: v1\n", "tolvane_url is required"},
      {"validator_id: v1\npoll_interval_seconds: -1\n", "tolvane_url is required"},
      {"poll_interval_seconds: -1\n", "validator_id is required"},
      {"validator_id: \"v\xff\"\npoll_interval_seconds: -1\n", "CONFIG: validator_id: \"v\\xff\" is not valid UTF-8"},
      {std::string(kIdentity) + "poll_interval_seconds: -1\n", "CONFIG: poll_interval_seconds: -1 is out of range [1, 3600]"},
      {std::string(kIdentity) + "poll_interval_seconds: -1\nchecks: {icmp_count: -1}\n",
       "CONFIG: poll_interval_seconds: -1 is out of range [1, 3600]"},
  };
  for (const auto& [text, want] : cases) {
    const std::string got = fail(text);
    std::string expected = want;
    // Replaces the six letters of CONFIG; fail() has run by now, so files_.back() is this case's
    // file.
    if (expected.starts_with("CONFIG")) expected.replace(0, 6, "config " + files_.back());
    EXPECT_EQ(got, expected) << text;
  }
}

TEST_F(LoadPellickTest, FileErrorsComeBeforeEveryCheck) {
  // This file also has an unknown method and no identity, yet the unreadable integer is reported,
  // because loadYAML returns before LoadPellick checks anything.
  std::string path = write("self_check: {methods: [dns]}\nchecks: {icmp_count: x}\n");
  auto got = LoadPellick(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "parse config " + path + R"(: checks.icmp_count: cannot read "x" as an integer)");

  path = write("checks: {traceroute: {enabled: maybe}}\n");
  got = LoadPellick(path);
  ASSERT_FALSE(got);
  // Only the file and key path are pinned here; the wording for a bad boolean is left open.
  EXPECT_TRUE(got.error().text().starts_with("parse config " + path + ": checks.traceroute.enabled: "))
      << got.error().text();

  std::string missing = dir_ + "/missing.yaml";
  got = LoadPellick(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read config " + missing + ": open " + missing + ": no such file or directory");
}

// Keeps the default configuration file in step with defaults(). A key missing from that file
// passes as well, since the loader fills it in.
TEST(DefaultPellickFile, ShowsTheDefaults) {
  auto got = LoadPellick(HALVORN_DEFAULT_PELLICK_CONFIG);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Pellick want = defaults();
  // The identity has no default to compare with, so it is copied over and the comparison below
  // covers the rest; the URL gets its own check at the end.
  want.ValidatorID = got->ValidatorID;
  want.TolvaneURL = got->TolvaneURL;
  want.Checks.Traceroute.Enabled = true;  // the file shows the key
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(got->TolvaneURL.starts_with("http://127.0.0.1:")) << got->TolvaneURL;
}

}  // namespace
}  // namespace config
