/*
 * Compares the JSON helpers' output with exact expected bytes: what ParseJSON accepts and refuses,
 * the compact escaped text of DumpJSON, and the literals of JSONString and JSONQuote. The last
 * test has no literal output of its own: it takes JSONString as the reference for
 * AppendJSONString, so the table that pins JSONString holds up both.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ParseJSON, ReadsOneValue) {
  auto v = ParseJSON(" {\"a\": [1, -2, 3.5, null, true], \"b\": \"x\"} \n");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ((*v)["a"][1].get<int64_t>(), -2);
  EXPECT_TRUE((*v)["a"][3].is_null());
  EXPECT_EQ((*v)["b"], "x");
}

TEST(ParseJSON, MalformedTextIsAnErrorNotAnException) {
  // Trailing data, comments and bad UTF-8 are all refused.
  for (std::string_view text : {"", "{", "{\"a\":}", "1 2", "[1] // c", "\"\xff\"", "nul"}) {
    // Declared outside the macro so that the result can still be examined after ASSERT_NO_THROW.
    Result<nlohmann::json> v;
    ASSERT_NO_THROW(v = ParseJSON(text)) << text;
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_TRUE(v.error().text().starts_with("[json.exception.parse_error.")) << v.error().text();
  }
}

TEST(DumpJSON, EscapesAndCompactForm) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // nlohmann::json sorts object keys, so an input with b before a is expected with a first.
  // Literals are split after a \x escape where the next letter is a hex digit: in "\xff" "byte"
  // the b would otherwise be read as part of the escape.
  const Case cases[] = {
      {nlohmann::json::parse(R"({"b": [1, 2], "a": {}})"), R"({"a":{},"b":[1,2]})"},
      {nlohmann::json::array(), "[]"},
      {nullptr, "null"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {{{"a<b", 1}}, R"({"a\u003cb":1})"},
      {"line\xE2\x80\xA8" "para\xE2\x80\xA9" "end", R"("line\u2028para\u2029end")"},
      // Other characters of the same lead byte stay as they are.
      {"\xE2\x80\x94\xE2\x82\xAC", "\"\xE2\x80\x94\xE2\x82\xAC\""},
      {"q\"b\\n\nt\t\x01", R"("q\"b\\n\nt\t\u0001")"},
      {"bad\xff" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
  };
  for (const Case& c : cases) {
    // The replace handler matters here too: the default one throws on the case with the byte FF.
    EXPECT_EQ(DumpJSON(c.value), c.want) << c.value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

TEST(DumpJSON, OrderedKeepsInsertionOrder) {
  nlohmann::ordered_json v;
  v["z"] = "<";
  v["a"] = 1;
  EXPECT_EQ(DumpJSON(v), R"({"z":"\u003c","a":1})");
}

TEST(DumpJSON, EscapedTextReadsBackToTheSameValue) {
  // The special characters stand in the key as well as in the value, so both must survive the
  // round trip.
  nlohmann::json v = {{"k&<>", "a\xE2\x80\xA8<&>\xE2\x80\xA9"}};
  auto back = ParseJSON(DumpJSON(v));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, v);
}

TEST(JSONString, Literals) {
  struct Case {
    std::string in, want, want_quote;  // JSONString, JSONQuote
  };
  // Only the row "<&>" tells the two functions apart. In "x\xc3(" the lead byte C3 has no
  // continuation byte, so it alone becomes U+FFFD (EF BF BD) and the parenthesis stays.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text 1.2.3.4", R"("plain text 1.2.3.4")", R"("plain text 1.2.3.4")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")", R"("say \"hi\" \\ bye")"},
      {"a\nb\x7f", "\"a\\nb\x7f\"", "\"a\\nb\x7f\""},
      {"<&>", R"("\u003c\u0026\u003e")", R"("<&>")"},
      {"\xE2\x80\xA8", R"("\u2028")", R"("\u2028")"},
      {"x\xc3(", "\"x\xEF\xBF\xBD(\"", "\"x\xEF\xBF\xBD(\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONString(c.in), c.want) << c.in;
    EXPECT_EQ(JSONQuote(c.in), c.want_quote) << c.in;
  }
}

// The fast path writes the same bytes as JSONString for every text: the
// edges of well-formed UTF-8 (overlong forms, surrogates, the largest code
// point, cut sequences) and escapes, and random bytes.
TEST(AppendJSONString, SameBytesAsJSONString) {
  // Limits come in pairs: ED 9F BF is the last code point before the surrogates and ED A0 80 the
  // first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 lies past it.
  std::vector<std::string> texts = {
      "", "plain", "провал", "вне списка подсетей", "https://cdn.example.org/ping", "a\"b", "a\\b", "tab\there",
      "\x01", "\x7f", "<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xC2\x80", "\xC1\xBF",
      "\xDF\xBF", "\xE0\x9F\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF\xBF",
      "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xFF", "\x80", "\xE2\x80", "caf\xC3", "caf\xC3\xA9", "\xF0\x9F\x98\x80 emoji",
  };
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(41);
  const std::string alphabet = std::string("aZ09 -:/.\"\\<>&\n\x01\x7f") + "\xC3\xA9\xD0\xBF\xE2\x80\xA8\xF0\x9F\x98\x80\xFF\xED\xA0";
  for (int i = 0; i < 5000; i++) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; j++) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    // The existing prefix shows that the text is appended and not assigned.
    std::string out = "prefix,";
    AppendJSONString(out, t);
    EXPECT_EQ(out, "prefix," + JSONString(t)) << testing::PrintToString(t);
  }
}

}  // namespace
}  // namespace platform
