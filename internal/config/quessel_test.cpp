/*
 * Checks LoadQuessel from both sides: what a file turns into, compared as a whole record, and what
 * it is refused for. Two helpers carry most cases: one builds the record expected when only the
 * base URL is given, the other builds a file that is valid except for the key under test. The base
 * URL has to be in each such file, because the loader refuses its absence before it looks at any
 * range. The last test applies the same expected record to the shipped file.
 */
#include "internal/config/quessel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/config/config_testutil.h"

namespace config {
namespace {

// The record a file with only this base URL must load as. The braces fill fields in declaration
// order, so {20, 5} is the completed count and then the poll period; reordering those two fields
// in the header would still compile and swap them.
Quessel withBaseURL(std::string url) {
  Quessel c;
  c.Server.ListenAddr = ":8090";
  c.Tolvane = {std::move(url), 10, "QUESSEL_TOLVANE_TOKEN"};
  c.Overview = {20, 5};
  c.Auth = {"QUESSEL_USERNAME", "QUESSEL_PASSWORD", "QUESSEL_SESSION_SECRET", 480};
  return c;
}

class LoadQuesselTest : public testing::ConfigFileTest {};

// A file with tolvane.base_url and `key` set to `value`.
std::string withBase(const std::string& key, const std::string& value) {
  // base_url comes last in its section, so an indented line added after it still belongs to
  // tolvane.
  const std::string base = "tolvane:\n  base_url: \"http://127.0.0.1:1\"\n";
  // Drops the 8 characters of "tolvane." and continues the section already open:
  // tolvane.timeout_seconds with 3601 adds "  timeout_seconds: 3601". Opening a second tolvane
  // section would repeat the key.
  if (key.starts_with("tolvane.")) return base + "  " + key.substr(8) + ": " + value + "\n";
  return base + testing::nested(key, value);
}

TEST_F(LoadQuesselTest, DefaultsFillAbsentZeroAndEmptyKeys) {
  const Quessel want = withBaseURL("http://127.0.0.1:8080");
  // The first text leaves out all keys with a default; the second writes each of them as zero or
  // empty and adds an unknown section. Both must give the same record.
  for (const char* text : {
           "tolvane: {base_url: \"http://127.0.0.1:8080\"}\n",
           "server: {listen_addr: \"\"}\n"
           "tolvane: {base_url: \"http://127.0.0.1:8080\", timeout_seconds: 0, token_env: \"\"}\n"
           "overview: {last_completed_count: 0, poll_interval_seconds: 0}\n"
           "auth: {username_env: \"\", password_env: \"\", session_secret_env: \"\", session_ttl_minutes: 0}\n"
           "unknown: {x: 1}\n",
       }) {
    auto got = LoadQuessel(write(text));
    ASSERT_TRUE(got.has_value()) << text << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST_F(LoadQuesselTest, EveryKeyReachesItsField) {
  // Each value differs from its default and from the others, so a key that is not read, or lands
  // in the wrong field, breaks the comparison. 3600, 1000 and 1 are also ends of their ranges,
  // which must be accepted.
  auto got = LoadQuessel(write(R"(
server: {listen_addr: "127.0.0.1:9090"}
tolvane: {base_url: "http://10.0.0.1:8080/", timeout_seconds: 3600, token_env: T}
overview: {last_completed_count: 1000, poll_interval_seconds: 1}
auth: {username_env: U, password_env: P, session_secret_env: S, session_ttl_minutes: 43200}
)"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  Quessel want;
  want.Server.ListenAddr = "127.0.0.1:9090";
  want.Tolvane = {"http://10.0.0.1:8080/", 3600, "T"};
  want.Overview = {1000, 1};
  want.Auth = {"U", "P", "S", 43200};
  EXPECT_EQ(*got, want);
}

// Once the defaults are in, every number must lie in its range: a negative
// poll period (which would render "every -5s"), values past the top and the
// edge of 64 bits are refused with the file, the key, the value and the
// range.
TEST_F(LoadQuesselTest, ValuesOutsideTheirRangeAreRefused) {
  // The third column is the range as the message words it: "above" where there is no bottom,
  // brackets where there is. The poll limit is the last whole second that fits the browser's
  // timer: 2147483 s is 2147483000 ms, below 2^31 - 1 = 2147483647, and 2147484 s is past it.
  expectOutOfRange(LoadQuessel,
                   {
                       {"tolvane.timeout_seconds", "3601", "above 3600"},
                       {"overview.last_completed_count", "1001", "above 1000"},
                       {"overview.poll_interval_seconds", "-5", "[1, 2147483]"},
                       {"overview.poll_interval_seconds", "2147484", "[1, 2147483]"},
                       {"overview.poll_interval_seconds", "9223372036854775807", "[1, 2147483]"},
                       {"auth.session_ttl_minutes", "576001", "above 576000"},
                       {"auth.session_ttl_minutes", "9223372036854775807", "above 576000"},
                   },
                   [](const testing::OutOfRange& c) { return withBase(c.key, c.value); });
}

// Values the console gives a meaning to load as written: a call limit below
// 1 is 10 s (dashboard::BuildConfig), a count of completed addresses below 1
// shows 20, a session lifetime below 1 lasts 8 hours, and a session of 90
// days is the operator's to choose.
TEST_F(LoadQuesselTest, ValuesWithAMeaningLoadAsWritten) {
  struct Case {
    std::string key, value;
    std::function<int64_t(const Quessel&)> get;
  };
  // The negative rows show that only zero is replaced by a default. In minutes, 129600 is 90 days
  // and 576000 is 400 days, the top of the range; 2147483 is the top for the poll period.
  const Case cases[] = {
      {"tolvane.timeout_seconds", "-3", [](const Quessel& c) { return c.Tolvane.TimeoutSeconds; }},
      {"overview.last_completed_count", "-1", [](const Quessel& c) { return c.Overview.LastCompletedCount; }},
      {"auth.session_ttl_minutes", "-5", [](const Quessel& c) { return c.Auth.SessionTTLMinutes; }},
      {"auth.session_ttl_minutes", "-9223372036854775808", [](const Quessel& c) { return c.Auth.SessionTTLMinutes; }},
      {"auth.session_ttl_minutes", "129600", [](const Quessel& c) { return c.Auth.SessionTTLMinutes; }},
      {"auth.session_ttl_minutes", "576000", [](const Quessel& c) { return c.Auth.SessionTTLMinutes; }},
      {"overview.poll_interval_seconds", "2147483", [](const Quessel& c) { return c.Overview.PollIntervalSeconds; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.value);
    const Quessel got = loadOK(LoadQuessel, withBase(c.key, c.value));
    // Comparing with the text from the file shows that nothing was clamped or rounded on the way.
    EXPECT_EQ(std::to_string(c.get(got)), c.value);
  }
}

TEST_F(LoadQuesselTest, Failures) {
  struct Case {
    std::string text, want;
  };
  // Setting other keys does not make up for a missing base URL. In the last row the URL is
  // present, so the error comes from decoding the number.
  const Case cases[] = {
      {"", "tolvane.base_url is required"},
      {"server: {listen_addr: \"\"}\ntolvane: {timeout_seconds: 5}\n", "tolvane.base_url is required"},
      {"tolvane: {base_url: x, timeout_seconds: abc}\n", "tolvane.timeout_seconds: cannot read \"abc\" as an integer"},
  };
  for (const auto& c : cases) {
    auto got = LoadQuessel(write(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    // Only a part is matched, because a decoding error puts the file's path before the key.
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
}

TEST(LoadQuesselDefaultFile, TheShippedFileLoads) {
  auto got = LoadQuessel(HALVORN_DEFAULT_QUESSEL_CONFIG);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The shipped file may spell out defaults but not change them; a new default in the loader has
  // to be matched in withBaseURL, and in the file if it states the old value.
  EXPECT_EQ(*got, withBaseURL("http://127.0.0.1:8080"));
}

}  // namespace
}  // namespace config
