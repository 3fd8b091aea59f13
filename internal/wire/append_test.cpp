/*
 * Compares two writers of the same body: AppendJSON, which puts text straight into a string, and
 * Encode followed by platform::DumpJSON. `row` gathers many kinds of values and all three Empty
 * policies, with `inner` nested in its list; both writers run the same bindFields, so the test is
 * about how values are written, not about the field list. A second test takes a Given field from
 * text to record and back.
 */
#include "internal/wire/append.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/timetext.h"
#include "internal/wire/given.h"

namespace wire {
namespace {

struct inner {
  std::string Name{};
  std::optional<int64_t> N{};
  bool operator==(const inner&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("name", self.Name);
    f.Bind("n", self.N, Empty::Omit);
  }
};

struct row {
  std::string Text{};
  int64_t Int = 0;
  uint64_t Big = 0;
  double Real = 0;
  bool Flag = false;
  platform::WallTime At{};
  std::optional<platform::WallTime> Maybe{};
  std::vector<inner> List{};
  std::map<std::string, int64_t> Counts{};
  nlohmann::ordered_json Raw{};
  Given<std::vector<std::string>> Sent{};
  std::vector<std::string> Texts{};
  bool operator==(const row&) const = default;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("text", self.Text);
    f.Bind("int", self.Int, Empty::Omit);
    f.Bind("big", self.Big);
    f.Bind("real", self.Real);
    f.Bind("flag", self.Flag, Empty::Null);
    f.Bind("at", self.At);
    f.Bind("maybe", self.Maybe);
    f.Bind("list", self.List, Empty::Null);
    f.Bind("counts", self.Counts);
    f.Bind("raw", self.Raw);
    f.Bind("sent", self.Sent, Empty::Omit);
    f.Bind("texts", self.Texts, Empty::Omit);
    // Binds Text a second time, so decoding sets that field twice with the same value and the
    // record read back still matches.
    f.Bind("odd <key>", self.Text);  // a key that is not a plain name is escaped as a text
  }
};

// The appended text of a record is the compact text of its encoded body,
// escapes and every policy included, and it reads back as the same record.
TEST(AppendJSONTest, GivesTheBytesOfTheEncodedBody) {
  row odd;
  odd.Text = "<a&b> \u2028 \xff tab\t \"q\" \\";
  // -9007199254740993 is one past -2^53, which a double cannot hold, and the next value, 2^64 - 1,
  // is past int64_t; both must keep their digits.
  odd.Int = -9007199254740993;
  odd.Big = 18446744073709551615u;
  odd.Real = 0.1;
  odd.Flag = true;
  odd.At = *platform::ParseTimeText("2024-05-01T10:00:00.123456789Z");
  odd.Maybe = platform::WallTime{};
  // The first n is a set 0 and is written despite Omit; the second is unset and gets no key.
  odd.List = {{"x", 0}, {"", std::nullopt}};
  // Goes out in the map's order <, a, b; the key < takes the escaping path of appendKey.
  odd.Counts = {{"b", 2}, {"a", 1}, {"<", 0}};
  odd.Raw = nlohmann::ordered_json::parse(R"({"z":[1,2.5,null],"a":"<"})");
  odd.Sent = Given<std::vector<std::string>>::Of({"10.0.0.1"});
  odd.Texts = {"", "é"};
  row nulls;
  nulls.Sent = Given<std::vector<std::string>>::Null();
  const std::vector<std::pair<std::string, row>> cases = {{"empty", row{}}, {"odd", odd}, {"nulls", nulls}};
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    // The bracket is there first to show that AppendJSON adds to the text and does not replace it.
    std::string appended = "[";
    AppendJSON(appended, r);
    appended += "]";
    const std::string dumped = "[" + platform::DumpJSON(Encode(r)) + "]";
    EXPECT_EQ(appended, dumped);
    if (name == "odd") continue;  // the invalid UTF-8 of the odd text does not read back as sent
    row back;
    auto parsed = platform::ParseJSON(platform::DumpJSON(Encode(r)));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(Decode(*parsed, back).has_value());
    EXPECT_EQ(back, r);
  }
}

struct givenBody {
  Given<int64_t> V{};
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("v", self.V, Empty::Omit);
  }
};

// The three inputs of a Given field stay apart on both ways.
TEST(GivenTest, AbsentNullAndValueStayApart) {
  const std::vector<std::pair<std::string, Given<int64_t>>> cases = {
      {"{}", Given<int64_t>::Absent()}, {R"({"v":null})", Given<int64_t>::Null()}, {R"({"v":0})", Given<int64_t>::Of(0)}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    givenBody b;
    ASSERT_TRUE(Decode(nlohmann::ordered_json::parse(text), b).has_value());
    EXPECT_EQ(b.V, want);
    // Under Omit only the absent value loses its key; 0 is written, though a plain int64_t of 0
    // would be left out.
    EXPECT_EQ(platform::DumpJSON(Encode(b)), text);
  }
  givenBody b;
  auto st = Decode(nlohmann::ordered_json::parse(R"({"v":"x"})"), b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into field v of type int64");
}

}  // namespace
}  // namespace wire
