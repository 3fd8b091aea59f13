/*
 * Pins down how wire records become JSON and how JSON is decoded back into them, by exact text and
 * by value. Both directions go through a record's bindFields, where a Bind ties a key to a member
 * and may name a policy for empty values. The encoding tests compare the output under the three
 * policies, the round trip passes records through text and back, and the decoding table starts
 * from a filled record, which tells untouched fields from reset ones. A changed key order, number
 * form or error wording fails here.
 */
#include "internal/wire/fields.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"

namespace wire {
namespace {

using nlohmann::ordered_json;
using platform::WallTime;

struct inner {
  std::string Name;
  int64_t N = 0;
  // The name decode errors give this type: an array sent for rec is reported as "of type
  // innerDTO", and a vector of these as "[]innerDTO".
  static constexpr std::string_view kTypeName = "innerDTO";
  // Self is deduced, so one list of keys can bind a const record, to be read, or a mutable one, to
  // be filled.
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("name", self.Name);
    f.Bind("n", self.N, Empty::Omit);
  }
  bool operator==(const inner&) const = default;
};

// One field of every type, each under every policy: "<type>" written
// always, "<type>_omit" left out when empty, "<type>_null" null when empty.
struct everyType {
  int64_t Int = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  bool Flag = false;
  std::string Text;
  WallTime At{};
  std::optional<int64_t> Maybe;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Counts;
  ordered_json Raw;
  inner Rec;

  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    // Binds one member under three keys, so in decoding several keys can land in the same member.
    // The round trip needs them to agree: for Int 0 the text holds "int":0 and "int_null":null,
    // and the null leaves the 0 alone.
    auto all = [&f](const char* name, auto& field) {
      f.Bind(name, field);
      f.Bind(std::string(name) + "_omit", field, Empty::Omit);
      f.Bind(std::string(name) + "_null", field, Empty::Null);
    };
    all("int", self.Int);
    all("port", self.Port);
    all("ratio", self.Ratio);
    all("flag", self.Flag);
    all("text", self.Text);
    all("at", self.At);
    all("maybe", self.Maybe);
    all("list", self.List);
    all("counts", self.Counts);
    all("raw", self.Raw);
    all("rec", self.Rec);
  }
  bool operator==(const everyType&) const = default;
};

// Nanos count forward from seconds, also when these are negative: at(-1, 999999999) is one
// nanosecond before the epoch.
WallTime at(int64_t seconds, int64_t nanos = 0) {
  return WallTime{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
}

platform::Result<ordered_json> parse(const std::string& text) {
  auto v = platform::ParseJSON(text);
  if (!v) return platform::Fail(v.error());
  return ordered_json(*v);
}

// An optional without a value is null even with no policy given. A record does not count as empty,
// so rec_omit and rec_null still appear.
TEST(EncodeTest, EmptyValuesFollowTheirFieldsPolicy) {
  // Keys in Bind order; the record's own omitted "n" is left out too.
  EXPECT_EQ(platform::DumpJSON(Encode(everyType{})),
            R"({"int":0,"int_null":null,"port":0,"port_null":null,"ratio":0.0,"ratio_null":null,)"
            R"("flag":false,"flag_null":null,"text":"","text_null":null,)"
            R"("at":"1970-01-01T00:00:00Z","at_null":null,"maybe":null,"maybe_null":null,)"
            R"("list":[],"list_null":null,"counts":{},"counts_null":null,"raw":null,"raw_null":null,)"
            R"("rec":{"name":""},"rec_omit":{"name":""},"rec_null":{"name":""}})");
}

TEST(EncodeTest, ValuesThatAreNotEmptyAreWrittenWhateverThePolicy) {
  everyType v;
  v.Int = -7;
  v.Port = 443;
  v.Ratio = 0.5;
  v.Flag = true;
  v.Text = "a<b";
  // 2024-05-01T10:00:00Z plus 120000000 nanoseconds, which are written as .12 without trailing
  // zeros.
  v.At = at(1714557600, 120000000);
  v.Maybe = 0;  // a value, even a zero one, is not empty
  v.List = {"x", ""};
  v.Counts = {{"b", 2}, {"a", 1}};
  // z comes before a so that sorted keys would show up in the dumped text.
  v.Raw = ordered_json::parse(R"({"z":1,"a":[true]})");
  v.Rec = {"r", 3};
  const ordered_json got = Encode(v);
  // at() throws on a missing key, so a value left out under one of the policies fails the test as
  // well.
  for (const char* suffix : {"", "_omit", "_null"}) {
    const std::string s = suffix;
    EXPECT_EQ(got.at("int" + s), -7);
    EXPECT_EQ(got.at("port" + s), 443);
    EXPECT_EQ(got.at("ratio" + s), 0.5);
    EXPECT_EQ(got.at("flag" + s), true);
    EXPECT_EQ(got.at("text" + s), "a<b");
    EXPECT_EQ(got.at("at" + s), "2024-05-01T10:00:00.12Z");
    EXPECT_EQ(got.at("maybe" + s), 0);
    EXPECT_EQ(platform::DumpJSON(got.at("list" + s)), R"(["x",""])");
    EXPECT_EQ(platform::DumpJSON(got.at("counts" + s)), R"({"a":1,"b":2})");  // a map's sorted order
    EXPECT_EQ(platform::DumpJSON(got.at("raw" + s)), R"({"z":1,"a":[true]})");  // as it is
    EXPECT_EQ(platform::DumpJSON(got.at("rec" + s)), R"({"name":"r","n":3})");
  }
}

TEST(EncodeTest, WhatIsEncodedDecodesToTheSameValues) {
  everyType v;
  v.Int = INT64_MIN;
  v.Port = 65535;
  v.Ratio = -1.25;
  v.Flag = true;
  v.Text = "ünïcode \"quoted\"";
  v.At = at(-1, 999999999);  // before 1970, to the nanosecond
  v.Maybe = 9;
  v.List = {"", "b"};
  // INT64_MAX has no exact double; a detour through floating point would round it to 2^63 and
  // break the comparison.
  v.Counts = {{"k", INT64_MAX}};
  v.Raw = ordered_json::array({1, "2", nullptr});
  v.Rec = {"", 0};
  // The default record covers the empty side: keys omitted from its text leave the defaults in
  // back, which equal what was sent.
  for (const everyType& sent : {v, everyType{}}) {
    auto text = platform::DumpJSON(Encode(sent));
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    everyType back;
    auto st = Decode(*parsed, back);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(back, sent) << text;
  }
}

TEST(DecodeTest, NullAbsentAndWrongTypesOfEachKind) {
  struct Case {
    std::string body;
    std::string error;  // "" for none
    // Null in the error cases, where it is not called.
    std::function<void(const everyType&)> check;
  };
  everyType start;
  start.Int = 5;
  start.Text = "kept";
  start.At = at(60);
  start.Maybe = 1;
  start.List = {"old"};
  start.Counts = {{"old", 1}};
  start.Rec = {"kept", 2};
  // Keys match whatever their case: "AT" and "N" reach at and n. 10:00 at +02:00 is 08:00 UTC,
  // hence 1714550400.
  const std::vector<Case> cases = {
      {R"({})", "", [&](const everyType& v) { EXPECT_EQ(v, start); }},
      {R"({"int":null,"text":null,"at":null,"rec":null})", "",
       [&](const everyType& v) { EXPECT_EQ(v, start); }},  // null leaves these alone
      {R"({"maybe":null,"list":null,"counts":null})", "",
       [](const everyType& v) {
         EXPECT_FALSE(v.Maybe.has_value());
         EXPECT_TRUE(v.List.empty());
         EXPECT_TRUE(v.Counts.empty());
       }},
      {R"({"raw":null,"counts":{"new":2}})", "",
       [](const everyType& v) {
         EXPECT_TRUE(v.Raw.is_null());
         EXPECT_EQ(v.Counts, (std::map<std::string, int64_t>{{"new", 2}, {"old", 1}}));  // maps merge
       }},
      {R"({"AT":"2024-05-01 10:00:00+02:00"})", "",
       [](const everyType& v) { EXPECT_EQ(v.At, at(1714550400)); }},  // the time forms ParseTimeText reads
      {R"({"rec":{"N":4}})", "",
       [](const everyType& v) { EXPECT_EQ(v.Rec, (inner{"kept", 4})); }},  // a record's absent keys keep theirs
      {R"({"at":1})", "json: cannot unmarshal number 1 into field at of type time", nullptr},
      {R"({"at":"yesterday"})", R"(json: field at: parse time "yesterday": not a supported time form)", nullptr},
      {R"({"maybe":"1"})", "json: cannot unmarshal string into field maybe of type int64", nullptr},
      {R"({"flag":0})", "json: cannot unmarshal number 0 into field flag of type bool", nullptr},
      {R"({"rec":[1]})", "json: cannot unmarshal array into field rec of type innerDTO", nullptr},
      {R"({"rec":{"n":true}})", "json: cannot unmarshal bool into field rec.n of type int64", nullptr},
      {R"({"list":[1]})", "json: cannot unmarshal number 1 into field list[0] of type string", nullptr},
      {R"({"counts":{"a":-1.5}})", "json: cannot unmarshal number -1.5 into field counts.a of type int64", nullptr},
      {R"({"raw":{"any":"thing"},"port":-1})", "json: cannot unmarshal number -1 into field port of type uint16",
       nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body;
    // Decode changes the record in place and merges maps, so a shared one would carry values from
    // one case into the next.
    everyType v = start;
    auto st = Decode(*parsed, v);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().text();
      c.check(v);
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().text(), c.error) << c.body;
    }
  }
  // A list of records names the element and the key.
  std::vector<inner> list;
  // With no enclosing field the path starts at the index, as in [1].name; a mismatch of the whole
  // body has no path, and the error says "value" instead of "field".
  auto st = Decode(ordered_json::parse(R"([{"name":"a"},{"name":2}])"), list);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number 2 into field [1].name of type string");
  EXPECT_EQ(Decode(ordered_json::parse("{}"), list).error().text(),
            "json: cannot unmarshal object into value of type []innerDTO");
}

}  // namespace
}  // namespace wire
