/*
 * Covers strict query parsing, the choice between body and query in ParseForm, and the reading and
 * writing of cookies. Most tests loop over rows of input and expected text. Parsed pairs are
 * flattened into one string, so a single comparison checks names, values, order and repeats.
 */
#include "internal/platform/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/cookie.h"

namespace platform {
namespace {

std::string pairsText(const Values& v) {
  std::string out;
  for (const auto& [k, val] : v.Pairs()) out += "[" + k + "=" + val + "]";
  return out;
}

TEST(ParseQueryStrict, Cases) {
  // An empty err marks a row that must parse. In "&&a&=v&" the empty pairs vanish, "a" gets an
  // empty value and "=v" an empty name. "a%4=1" is split at '=' first, so the bad escape is "%4"
  // and not "%4=".
  struct Case {
    std::string raw, want, err;
  } cases[] = {
      {"a=1&b=x+y&c=%2F", "[a=1][b=x y][c=/]", ""},
      {"&&a&=v&", "[a=][=v]", ""},
      {"a=1;b=2", "", "invalid semicolon separator in query"},
      {"a=%zz", "", "invalid URL escape \"%zz\""},
      {"a%4=1", "", "invalid URL escape \"%4\""},
      {"a=%", "", "invalid URL escape \"%\""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseQueryStrict(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().text();
      EXPECT_EQ(pairsText(*got), c.want) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().text(), c.err) << c.raw;
    }
  }
}

TEST(ParseForm, BodyThenQueryAndPostFormOnlyBody) {
  // In the first row `next` comes from both sides: All holds the body's "/b" before the query's
  // "/q", while Post holds the body's alone. The PUT row shows that letter case and a charset
  // parameter do not matter.
  struct Case {
    std::string method, contentType, target, body;
    std::string wantAll, wantPost;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", "/login?next=/q&a=2", "a=1&next=%2Fb",
       "[a=1][next=/b][next=/q][a=2]", "[a=1][next=/b]"},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "/s", "k=v", "[k=v]", "[k=v]"},
      {"PATCH", "application/x-www-form-urlencoded", "/s", "k=v", "[k=v]", "[k=v]"},
      // Bodies of other methods and other types are not read.
      {"DELETE", "application/x-www-form-urlencoded", "/ips/x?ip=1", "k=v", "[ip=1]", ""},
      {"POST", "application/json", "/s?x=1", "k=v", "[x=1]", ""},
      {"GET", "application/x-www-form-urlencoded", "/s?x=1", "k=v", "[x=1]", ""},
  };
  for (const auto& c : cases) {
    Request r(c.method, c.target);
    r.Header().Set("Content-Type", c.contentType);
    r.SetBody(c.body);
    auto got = ParseForm(r);
    ASSERT_TRUE(got) << c.method << " " << c.target << ": " << got.error().text();
    EXPECT_EQ(pairsText(got->All), c.wantAll) << c.method << " " << c.target;
    EXPECT_EQ(pairsText(got->Post), c.wantPost) << c.method << " " << c.target;
  }
}

TEST(ParseForm, Failures) {
  // The first two rows are one byte over the cap: one declares its length, the other is chunked
  // and so has none to declare. The last row has a good body and no cap, and fails on its query.
  struct Case {
    std::string target, body;
    bool chunked;
    size_t cap;
    std::string err;
  } cases[] = {
      {"/login", std::string(4097, 'a'), false, 4096, "http: request body too large"},
      {"/login", std::string(4097, 'a'), true, 4096, "http: request body too large"},
      {"/login", "a=%zz", false, 4096, "invalid URL escape \"%zz\""},
      {"/login?a=1;b", "a=1", false, 0, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    Request r("POST", c.target);
    r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
    if (c.chunked) {
      r.SetChunkedBody(c.body);
    } else {
      r.SetBody(c.body);
    }
    auto got = ParseForm(r, c.cap);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().text(), c.err) << c.target;
  }
  // Exactly at the cap is accepted.
  Request r("POST", "/login");
  r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
  // 2 + 4094 = 4096 bytes, and only a larger body is refused.
  r.SetBody("u=" + std::string(4094, 'a'));
  EXPECT_TRUE(ParseForm(r, 4096));
}

TEST(Cookies, ParseRequestHeaders) {
  Request r("GET", "/");
  // Quotes around a whole value are removed, as for session. Four entries are dropped: a name with
  // a space, one without '=', one without a name, and a value with a quote inside.
  r.Header().Add("Cookie", "a=1; session=\"x.y\"; bad name=2; noeq; =v; c=q\"r");
  r.Header().Add("Cookie", "session=second");
  auto all = RequestCookies(r);
  std::string text;
  for (const auto& [n, v] : all) text += "[" + n + "=" + v + "]";
  EXPECT_EQ(text, "[a=1][session=x.y][session=second]");
  // With the name sent twice, the first one wins.
  EXPECT_EQ(RequestCookie(r, "session"), "x.y");
  EXPECT_EQ(RequestCookie(r, "missing"), std::nullopt);
}

TEST(Cookies, SetCookieText) {
  using namespace std::chrono;
  // 1994-11-06 08:49:37 UTC, a Sunday.
  WallTime t = sys_days{year{1994} / November / 6} + 8h + 49min + 37s + 999ms;
  // The 999 ms are cut off, not rounded up to 38 s.
  EXPECT_EQ(HTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // An unset Expires or Max-Age and an empty path leave their attributes out. A Max-Age of 0 is a
  // set value and must be written, since it tells the browser to drop the cookie.
  struct Case {
    Cookie c;
    std::string want;
  } cases[] = {
      {{"session", "abc", "/", t, 28800, true, true, SameSite::Strict},
       "session=abc; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=28800; HttpOnly; Secure; SameSite=Strict"},
      {{"session", "", "/", std::nullopt, 0, true, false, SameSite::Strict},
       "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {{"k", "v", "", std::nullopt, std::nullopt, false, false, SameSite::Lax}, "k=v; SameSite=Lax"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSetCookie(c.c), c.want);
}

}  // namespace
}  // namespace platform
