/*
 * Builds values, maps, records and lists directly and checks what their accessors give back, so no
 * template, renderer or other fixture is involved. The tests share no state. Between them they pin
 * how a C++ type picks its kind, how replacing an entry affects order, and what a lookup gives for
 * a missing name.
 */
#include "internal/htmltmpl/value.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace htmltmpl {
namespace {

TEST(HTMLValueTest, KindsAndTruth) {
  struct Case {
    Value v;
    Kind kind;
    bool truthy;
  };
  Map empty_map;
  Map one;
  one.Set("a", 1);
  // Each literal must reach its own constructor: `""` has to become a Text, not a Bool through
  // pointer conversion, and an empty optional has to become Null.
  const Case cases[] = {
      {Value(), Kind::Null, false},
      {nullptr, Kind::Null, false},
      {false, Kind::Bool, false},
      {true, Kind::Bool, true},
      {0, Kind::Int, false},
      {size_t{3}, Kind::Int, true},
      {int64_t{-1}, Kind::Int, true},
      {0.0, Kind::Double, false},
      {0.5, Kind::Double, true},
      {"", Kind::Text, false},
      {std::string("x"), Kind::Text, true},
      {platform::WallTime{}, Kind::Time, true},
      {List{}, Kind::List, false},
      {List{1}, Kind::List, true},
      {empty_map, Kind::Map, false},
      {one, Kind::Map, true},
      {Record(), Kind::Record, true},
      {SafeHTML{""}, Kind::HTML, false},
      {TrustedJSON{"null"}, Kind::JSON, true},
      {std::optional<std::string>(), Kind::Null, false},
      {std::optional<int>(7), Kind::Int, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KindName(c.kind));
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.Truthy(), c.truthy);
  }
}

TEST(HTMLValueTest, MapZeroElementAndOrder) {
  Map m{Value(0)};
  // The second "b" replaces 2 by 3 and adds no entry, so three calls leave two entries, walked as
  // a, b although "b" came first.
  m.Set("b", 2).Set("a", 1).Set("b", 3);
  std::string keys;
  for (const auto& [k, v] : m.entries()) keys += k + "=" + std::to_string(v.AsInt()) + ";";
  EXPECT_EQ(keys, "a=1;b=3;");
  EXPECT_EQ(m.Get("missing").AsInt(), 0);
  EXPECT_EQ(m.Find("missing"), nullptr);
  EXPECT_TRUE(Map().Get("missing").IsNull());
}

TEST(HTMLValueTest, RecordFieldsKeepTheirOrderWhenReplaced) {
  Record head;
  head.Add("Banner", "b").Add("ActiveNav", "overview");
  Record page;
  // `Extend` overwrites "old" in its slot and appends Banner behind it; the later `AddMethod`
  // likewise takes over Banner's slot, ahead of Rows.
  page.Add("ActiveNav", "old").Extend(head).Add("Rows", List{});
  page.AddMethod("Banner", []() -> platform::Result<Value> { return Value("from method"); });
  std::string names;
  for (const Record::Field& f : page.fields()) names += f.name + ",";
  EXPECT_EQ(names, "ActiveNav,Banner,Rows,");
  EXPECT_EQ(page.Get("ActiveNav")->value().AsText(), "overview");
  EXPECT_EQ(page.Get("Banner")->value().AsText(), "from method");
  EXPECT_FALSE(page.Get("Nope").has_value());
  EXPECT_TRUE(page.Has("Rows"));
}

TEST(HTMLValueTest, ListOf) {
  List texts = ListOf(std::vector<std::string>{"a", "b"});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].AsText(), "b");
  List doubled = ListOf(std::vector<int>{1, 2}, [](int i) { return i * 2; });
  ASSERT_EQ(doubled.size(), 2u);
  EXPECT_EQ(doubled[1].AsInt(), 4);
}

}  // namespace
}  // namespace htmltmpl
