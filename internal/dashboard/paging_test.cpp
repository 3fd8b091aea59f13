/*
 * Pins down the edge cases of paging and list splitting with tables of inputs and expected
 * results: fallbacks for bad numbers, saturation at the int64 maximum, and line counting across
 * mixed line ends.
 */
#include "internal/dashboard/paging.h"

#include <gtest/gtest.h>

namespace dashboard {
namespace {

// 75 is a valid page but not an offered page size, so only the size falls back to 50. The 20-digit
// number does not fit int64, so both fall back.
TEST(Paging, ParsePerPageAndPage) {
  struct Case {
    std::string in;
    int64_t perPage, page;
  } cases[] = {
      {"75", 50, 75}, {"abc", 50, 1}, {"", 50, 1}, {" 100 ", 100, 100}, {"0", 50, 1},
      {"-3", 50, 1},  {"25", 25, 25}, {"9223372036854775807", 50, 9223372036854775807},
      {"99999999999999999999", 50, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePerPage(c.in), c.perPage) << c.in;
    EXPECT_EQ(parsePage(c.in), c.page) << c.in;
  }
}

TEST(Paging, PageURL) {
  // The empty state must vanish from the link, and the old page 7 must give way to the page asked
  // for.
  platform::QueryValues params{{"q", {"10.0 x"}}, {"state", {""}}, {"page", {"7"}}};
  EXPECT_EQ(pageURL("/ips", params, 1, 50), "/ips?per_page=50&q=10.0+x");
  EXPECT_EQ(pageURL("/ips", params, 2, 50), "/ips?page=2&per_page=50&q=10.0+x");
}

// A page size of 0 still counts as one page, with From 1 and To 0. For the huge page the offset
// saturates, so From is the int64 maximum while To stops at the total of 10.
TEST(Paging, NewPager) {
  struct Case {
    int64_t page, perPage, total;
    int64_t pages, from, to;
    bool prev, next;
  } cases[] = {
      {1, 50, 0, 1, 0, 0, false, false},
      {3, 50, 101, 3, 101, 101, true, false},
      {1, 50, 101, 3, 1, 50, false, true},
      {2, 0, 10, 1, 1, 0, true, false},
      // A huge page number must not overflow.
      {9223372036854775807, 50, 10, 1, 9223372036854775807, 10, true, false},
  };
  for (const auto& c : cases) {
    PagerData p = newPager("/ips", "ips-wrap", {}, c.page, c.perPage, c.total);
    EXPECT_EQ(p.Pages, c.pages) << c.page << "/" << c.total;
    EXPECT_EQ(p.From, c.from) << c.page << "/" << c.total;
    EXPECT_EQ(p.To, c.to) << c.page << "/" << c.total;
    EXPECT_EQ(!p.PrevURL.empty(), c.prev) << c.page << "/" << c.total;
    EXPECT_EQ(!p.NextURL.empty(), c.next) << c.page << "/" << c.total;
    EXPECT_EQ(p.Wrap, "ips-wrap");
  }
  EXPECT_EQ(newPager("/ips", "w", {}, 3, 50, 101).PrevURL, "/ips?page=2&per_page=50");
}

TEST(Paging, SplitList) {
  EXPECT_EQ(splitList(" 10.0.0.1 ,\r\n\r\n10.0.0.2,,\n 10.0.0.3 ,"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(splitList(" ,\n").empty());
}

TEST(Paging, SplitListLines) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, int64_t>> want;
  } cases[] = {
      // CR LF, a lone CR and a lone LF each end one line; commas do not.
      {"a,b\r\nc\rd\ne", {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}}},
      {"\n\n  x  ,\r\n\r\n,y", {{"x", 3}, {"y", 5}}},
      {"a\r", {{"a", 1}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // listEntry has no equality operator, so the entries are copied into pairs that can be
    // compared.
    std::vector<std::pair<std::string, int64_t>> got;
    for (const listEntry& e : splitListLines(c.text)) got.emplace_back(e.Text, e.Line);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace dashboard
