/*
 * Tests the TLS check lists through their public functions: the default rule, the validation and
 * the stored JSON form. The tables hold the exact texts expected, so a changed error wording or
 * key order fails here too.
 */
#include "internal/inbound/tls.h"

#include <gtest/gtest.h>

namespace inbound {
namespace {

using Checks = std::vector<TLSCheck>;
using MaybeChecks = std::optional<Checks>;

TEST(EffectiveTLSChecks, DefaultRuleAndExplicitLists) {
  struct Case {
    const char* name;
    std::vector<int64_t> ports;
    MaybeChecks checks;
    Checks want;
  };
  // The same ports appear with nullopt and with an empty list: with 443 among them the first gives
  // one check of any version, the second gives none.
  const Case cases[] = {
      {"null list with 443", {22, 80, 443}, std::nullopt, {{443, ""}}},
      {"null list without 443", {22, 80}, std::nullopt, {}},
      {"null list, no ports", {}, std::nullopt, {}},
      {"empty list with 443", {22, 80, 443}, Checks{}, {}},
      {"port not among the TCP ports", {22, 80}, Checks{{8443, "1.3"}}, {{8443, "1.3"}}},
      {"list replaces the default", {443}, Checks{{8443, "1.2"}}, {{8443, "1.2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(EffectiveTLSChecks(c.ports, c.checks), c.want) << c.name;
}

TEST(ValidateTLSChecks, FirstFailureInListOrder) {
  struct Case {
    Checks checks;
    std::string want;  // empty: passes
  };
  // Entries with two faults fix the order of the tests: port 70000 with version "x" is reported
  // for its port, and a second 443 with version "x" for its version, not as a duplicate.
  const Case cases[] = {
      {{}, ""},
      {{{443, "1.2"}, {8443, "1.3"}, {1, "1.2"}, {65535, "1.3"}}, ""},
      {{{0, "1.2"}}, "TLS port 0 is outside 1..65535"},
      {{{-1, "1.2"}}, "TLS port -1 is outside 1..65535"},
      {{{65536, "1.3"}}, "TLS port 65536 is outside 1..65535"},
      {{{70000, "x"}}, "TLS port 70000 is outside 1..65535"},
      {{{443, ""}}, "TLS port 443 requires version 1.2 or 1.3"},
      {{{443, "1.2 "}}, "TLS port 443 requires version 1.2 or 1.3"},
      {{{443, "TLS1.3"}}, "TLS port 443 requires version 1.2 or 1.3"},
      {{{443, "1.2"}, {443, "1.3"}}, "duplicate TLS port 443"},
      // Each entry is checked fully before the next one.
      {{{443, "1.2"}, {443, "x"}}, "TLS port 443 requires version 1.2 or 1.3"},
      {{{443, "1.2"}, {0, "x"}, {443, "1.2"}}, "TLS port 0 is outside 1..65535"},
      {{{443, "1.2"}, {8443, "1.2"}, {443, "1.3"}, {9, ""}}, "duplicate TLS port 443"},
  };
  for (const Case& c : cases) {
    platform::Status st = ValidateTLSChecks(c.checks);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      continue;
    }
    // ASSERT ends the test here, because error() below may only be read when there is one.
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(st.error().kind(), nullptr);
    EXPECT_EQ(st.error().cause(), nullptr);
  }
}

TEST(TLSChecksJSON, ThreeFormsRoundTrip) {
  struct Case {
    MaybeChecks checks;
    std::string text;
  };
  // The last case holds an empty version, which validation would refuse; encoding and decoding
  // still carry it unchanged.
  const Case cases[] = {
      {std::nullopt, "null"},
      {Checks{}, "[]"},
      {Checks{{443, "1.2"}}, R"([{"port":443,"version":"1.2"}])"},
      {Checks{{8443, "1.3"}, {443, ""}}, R"([{"port":8443,"version":"1.3"},{"port":443,"version":""}])"},
  };
  for (const Case& c : cases) {
    // The text is compared exactly, which pins "port" before "version" and the absence of spaces.
    EXPECT_EQ(EncodeTLSChecks(c.checks), c.text);
    auto back = DecodeTLSChecks(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.checks) << c.text;
  }
}

TEST(TLSChecksJSON, DecodeIsLenientAboutKeys) {
  // One text joins swapped keys, an unknown key, missing keys and a null entry. Four checks come
  // out in the same order, with port 0 and an empty version where nothing was given.
  auto got = DecodeTLSChecks(R"( [{"version":"1.3","port":8443,"extra":true}, {"port":443}, {}, null] )");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, MaybeChecks(Checks{{8443, "1.3"}, {443, ""}, {0, ""}, {0, ""}}));

  // A key that is present but null counts as missing.
  got = DecodeTLSChecks(R"([{"port":null,"version":null}])");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, MaybeChecks(Checks{{0, ""}}));
}

TEST(TLSChecksJSON, DecodeRefusesWrongTypes) {
  struct Case {
    std::string text, want;
  };
  // Entries are counted from 0, so a fault in the second one reads "TLS check 1". Numbers that do
  // not fit are quoted by value, such as 443.5, while a string or a boolean is named by its type.
  const Case cases[] = {
      {"{}", "TLS checks are an object, not an array"},
      {"443", "TLS checks are a number, not an array"},
      {R"("[]")", "TLS checks are a string, not an array"},
      {"[443]", "TLS check 0 is a number, not an object"},
      {R"([{"port":443,"version":"1.2"},[443]])", "TLS check 1 is an array, not an object"},
      {R"([{"port":"443"}])", "TLS check 0: port is a string, not an integer"},
      {R"([{"port":true}])", "TLS check 0: port is a boolean, not an integer"},
      {R"([{"port":443.5}])", "TLS check 0: port 443.5 is not an integer"},
      {R"([{"port":1e30}])", "TLS check 0: port 1e+30 is not an integer"},
      {R"([{"port":18446744073709551615}])", "TLS check 0: port 18446744073709551615 is out of range"},
      {R"([{"port":443,"version":1.3}])", "TLS check 0: version is a number, not a string"},
  };
  for (const Case& c : cases) {
    auto got = DecodeTLSChecks(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }

  auto bad = DecodeTLSChecks("[{\"port\":443");
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(bad.error().text().starts_with("[json.exception.parse_error.")) << bad.error().text();
}

TEST(TLSChecksJSON, ConversionThrowsTypeErrorForWrongShape) {
  // Code that decodes through nlohmann directly gets its usual exception.
  auto j = nlohmann::json::parse(R"([{"port":"443"}])");
  // get reaches from_json without DecodeTLSChecks in between, so the fault arrives as an
  // exception.
  EXPECT_THROW(j.get<Checks>(), nlohmann::json::type_error);
  // ordered_json is a different type and goes through its own from_json overload.
  auto ok = nlohmann::ordered_json::parse(R"([{"port":443,"version":"1.3"}])");
  EXPECT_EQ(ok.get<Checks>(), Checks({{443, "1.3"}}));
}

}  // namespace
}  // namespace inbound
