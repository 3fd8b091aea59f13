#include "internal/platform/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// What a target text names as its host: the parsed host name, or the text
// itself when it does not parse or has no host (the rule of callers that
// shorten check targets).
std::string hostOrText(const std::string& target) {
  auto u = ParseURL(target);
  if (!u || u->Hostname().empty()) return target;
  return u->Hostname();
}

TEST(URLTest, HostnameOfTargets) {
  struct Case {
    std::string in;
    bool parses;
    std::string hostname;  // of the parsed URL
  };
  const std::vector<Case> cases = {
      {"https://[2001:db8::1]:8443/x", true, "2001:db8::1"},
      {"https://u@h.example:8443/p", true, "h.example"},
      {"ssh://h:22", true, "h"},
      {"//h/p", true, "h"},
      {"git.example.org:22", true, ""},  // scheme "git.example.org", opaque "22"
      {"10.0.0.1:22", false, ""},        // a colon in the first path segment
      {"9.9.9.9", true, ""},             // a path
      {"https://198.18.0.10:8443/x", true, "198.18.0.10"},
      {"https://H.Example/", true, "H.Example"},  // the host keeps its case
      {"http://[::1]/", true, "::1"},
      {"http://[fe80::1%25eth0]:80/", true, "fe80::1%eth0"},
      {"http://h:/p", true, "h"},  // an empty port
      {"", true, ""},
  };
  for (const Case& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_EQ(u.has_value(), tc.parses) << tc.in << ": " << (u ? "" : u.error().text());
    if (u) {
      EXPECT_EQ(u->Hostname(), tc.hostname) << tc.in;
    }
  }
}

TEST(URLTest, HostOrTextRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"https://u@h.example:8443/p", "h.example"},
      {"ssh://h:22", "h"},
      {"//h/p", "h"},
      {"git.example.org:22", "git.example.org:22"},
      {"10.0.0.1:22", "10.0.0.1:22"},
      {"9.9.9.9", "9.9.9.9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOrText(in), want) << in;
}

TEST(URLTest, Components) {
  struct Case {
    std::string in;
    URL want;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"HTTPS://user:p%40ss@h.example:8443/a%2Fb/c?x=1&y=%20#frag%21",
       {.Scheme = "https", .UserInfo = "user:p@ss", .HasUserInfo = true, .Host = "h.example:8443",
        .Path = "/a/b/c", .RawPath = "/a%2Fb/c", .RawQuery = "x=1&y=%20", .Fragment = "frag!"},
       "8443"},
      {"mailto:someone@example.org?subject=x",
       {.Scheme = "mailto", .Opaque = "someone@example.org", .RawQuery = "subject=x"}, ""},
      {"git.example.org:22", {.Scheme = "git.example.org", .Opaque = "22"}, ""},
      {"host:2222/x", {.Scheme = "host", .Opaque = "2222/x"}, ""},
      {"http://h?", {.Scheme = "http", .Host = "h", .ForceQuery = true}, ""},
      {"http://h/p?a?b", {.Scheme = "http", .Host = "h", .Path = "/p", .RawPath = "/p", .RawQuery = "a?b"}, ""},
      {"http://@h/", {.Scheme = "http", .HasUserInfo = true, .Host = "h", .Path = "/", .RawPath = "/"}, ""},
      {"http://a@b@h/", {.Scheme = "http", .UserInfo = "a@b", .HasUserInfo = true, .Host = "h", .Path = "/", .RawPath = "/"}, ""},
      {"///p", {.Path = "///p", .RawPath = "///p"}, ""},  // no scheme: three slashes are a path
      {"file:///etc/hosts", {.Scheme = "file", .Path = "/etc/hosts", .RawPath = "/etc/hosts"}, ""},
      {"a/b:c", {.Path = "a/b:c", .RawPath = "a/b:c"}, ""},  // the colon is past the first segment
      {"*", {.Path = "*", .RawPath = "*"}, ""},
      {"http://[::1]:8080", {.Scheme = "http", .Host = "[::1]:8080"}, "8080"},
      {"//h:99999", {.Host = "h:99999"}, "99999"},  // the port is not range-checked
  };
  for (const Case& tc : cases) {
    auto u = ParseURL(tc.in);
    ASSERT_TRUE(u) << tc.in << ": " << u.error().text();
    EXPECT_EQ(u->Scheme, tc.want.Scheme) << tc.in;
    EXPECT_EQ(u->Opaque, tc.want.Opaque) << tc.in;
    EXPECT_EQ(u->UserInfo, tc.want.UserInfo) << tc.in;
    EXPECT_EQ(u->HasUserInfo, tc.want.HasUserInfo) << tc.in;
    EXPECT_EQ(u->Host, tc.want.Host) << tc.in;
    EXPECT_EQ(u->Path, tc.want.Path) << tc.in;
    EXPECT_EQ(u->RawPath, tc.want.RawPath) << tc.in;
    EXPECT_EQ(u->RawQuery, tc.want.RawQuery) << tc.in;
    EXPECT_EQ(u->ForceQuery, tc.want.ForceQuery) << tc.in;
    EXPECT_EQ(u->Fragment, tc.want.Fragment) << tc.in;
    EXPECT_EQ(u->Port(), tc.port) << tc.in;
  }
}

TEST(URLTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1:22", R"(parse "10.0.0.1:22": first path segment in URL cannot contain colon)"},
      {"1h:2222/x", R"(parse "1h:2222/x": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},  // ASCII may not be escaped in a host
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a\"b@h/", R"(parse "http://a\"b@h/": net/url: invalid userinfo)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      // The quoted text stops before the fragment unless the fragment is at fault.
      {"10.0.0.1:22#f", R"(parse "10.0.0.1:22": first path segment in URL cannot contain colon)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text(), want) << in;
  }
}

TEST(URLTest, Escaping) {
  struct Case {
    std::string in;
    std::string query;
    std::string path;
    std::string percent;
  };
  const std::vector<Case> cases = {
      {"az-AZ_09.~", "az-AZ_09.~", "az-AZ_09.~", "az-AZ_09.~"},
      {"a b", "a+b", "a%20b", "a%20b"},
      {"/?#%;,", "%2F%3F%23%25%3B%2C", "%2F%3F%23%25%3B%2C", "%2F%3F%23%25%3B%2C"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A", "%21%27%28%29%2A"},
      {"é\x01\xff", "%C3%A9%01%FF", "%C3%A9%01%FF", "%C3%A9%01%FF"},
      {"", "", "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(QueryEscape(tc.in), tc.query) << tc.in;
    EXPECT_EQ(PathEscape(tc.in), tc.path) << tc.in;
    EXPECT_EQ(PercentEncode(tc.in), tc.percent) << tc.in;
  }
}

TEST(URLTest, EscapedTextsParseBack) {
  // A path segment escaped with PathEscape stays one segment and decodes back.
  for (std::string id : {"v1", "a/b", "x?y#z", "50%", " v 1 ", "../.."}) {
    auto u = ParseURL("http://h/api/" + PathEscape(id) + "/tail");
    ASSERT_TRUE(u) << id;
    EXPECT_EQ(u->Path, "/api/" + id + "/tail") << id;
    EXPECT_EQ(u->RawQuery, "") << id;
    EXPECT_EQ(u->Fragment, "") << id;
  }
}

TEST(URLTest, EncodeQuery) {
  struct Case {
    QueryValues in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"per_page", {"50"}}, {"q", {"a b"}}, {"page", {"2"}}}, "page=2&per_page=50&q=a+b"},
      {{{"b", {"2", "1"}}, {"a", {"x&y=z"}}}, "a=x%26y%3Dz&b=2&b=1"},
      {{{"k", {}}, {"", {""}}}, "="},  // a key without values is left out
  };
  for (const Case& tc : cases) EXPECT_EQ(EncodeQuery(tc.in), tc.want);
}

}  // namespace
}  // namespace platform
