/*
 * Tests routing in memory: requests and response writers are built by hand and passed straight to
 * the router, with no socket in between. The fixture registers patterns whose handlers answer with
 * their own pattern, so a reply body names the route that won, or carries the router's own text
 * when none did. The body-limit test calls only Admit, which either writes a refusal or sets the
 * request's limit. The remaining tests leave the router aside and pin down the query, header,
 * response and body types that handlers work with.
 */
#include "internal/platform/router.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A router whose handlers answer with their own pattern and the path values
// they were given, so a test sees which route served a request.
class RouterTest : public testing::Test {
 protected:
  // A failed ASSERT in here returns from this helper only, so the calling test goes on without the
  // route.
  void add(const std::string& pattern) {
    // The pattern is captured by copy: callers pass literals, and the temporary string made from
    // them is gone by the time the handler runs.
    auto st = router_.Handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Method", r.Method());
      w.Write(pattern);
    });
    ASSERT_TRUE(st.has_value()) << pattern << ": " << st.error().text();
  }

  ResponseWriter serve(const std::string& method, const std::string& target, Request* out = nullptr) {
    Request r(method, target);
    ResponseWriter w;
    router_.ServeHTTP(w, r);
    // Copied after ServeHTTP, because the router sets the path values on the request while it
    // routes.
    if (out != nullptr) *out = r;
    return w;
  }

  // GoogleTest builds a new fixture for each test, so patterns added in one test cannot conflict
  // with those of another.
  Router router_;
};

// The patterns live in one router so that they compete. For GET /a/b/c the literal "b" leads only
// to "d", so the match has to back up and take {x}, which does lead to "c". POST /ips/scan/cancel
// backs out of the literal "scan" in the same way.
TEST_F(RouterTest, PicksTheMostLiteralRouteThatServesTheMethod) {
  for (const char* p : {"GET /ips/scan", "POST /ips/scan", "GET /ips/{ip}", "DELETE /ips/{ip}",
                        "POST /ips/{ip}/cancel", "POST /ips/delete", "GET /registry/trend",
                        "GET /registry/{ip}", "GET /a/{x}/c", "GET /a/b/d", "GET /files/{path...}",
                        "GET /{$}", "/any", "GET /dir/{$}"}) {
    add(p);
  }
  struct Case {
    std::string method, target;
    int status;
    std::string route;  // the pattern that served it, or the router's own body
  };
  // "/files/" is served and "/files" is not: {path...} may match nothing, but the slash before it
  // has to be there. "//ips/scan" fails because its first segment is empty. "/ips/%zz" would fit
  // {ip} by shape, yet the bad escape gives 400.
  const std::vector<Case> cases = {
      {"GET", "/ips/scan", 200, "GET /ips/scan"},
      {"POST", "/ips/scan", 200, "POST /ips/scan"},
      {"GET", "/ips/10.0.0.1", 200, "GET /ips/{ip}"},
      // The literal "scan" has no DELETE route; the named segment has.
      {"DELETE", "/ips/scan", 200, "DELETE /ips/{ip}"},
      {"DELETE", "/ips/delete", 200, "DELETE /ips/{ip}"},
      {"POST", "/ips/delete", 200, "POST /ips/delete"},
      {"POST", "/ips/scan/cancel", 200, "POST /ips/{ip}/cancel"},
      {"GET", "/registry/trend", 200, "GET /registry/trend"},
      {"GET", "/registry/trends", 200, "GET /registry/{ip}"},
      // Decoding happens per segment, literals compare decoded text.
      {"GET", "/ips/sc%61n", 200, "GET /ips/scan"},
      // A literal that leads nowhere gives way to the wildcard beside it.
      {"GET", "/a/b/c", 200, "GET /a/{x}/c"},
      {"GET", "/a/b/d", 200, "GET /a/b/d"},
      {"GET", "/files/", 200, "GET /files/{path...}"},
      {"GET", "/files/css/site.css", 200, "GET /files/{path...}"},
      {"GET", "/", 200, "GET /{$}"},
      {"GET", "/dir/", 200, "GET /dir/{$}"},
      {"PATCH", "/any", 200, "/any"},
      {"GET", "/any", 200, "/any"},
      // Whole-path matches only: no prefixes, no empty named segments, no
      // implied trailing slash.
      {"GET", "/ips", 404, "404 page not found\n"},
      {"GET", "/ips/", 404, "404 page not found\n"},
      {"GET", "/ips/scan/", 404, "404 page not found\n"},
      {"GET", "/dir", 404, "404 page not found\n"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/a/b/c/d", 404, "404 page not found\n"},
      {"GET", "//ips/scan", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"PUT", "/ips/scan", 405, "Method Not Allowed\n"},
      {"POST", "/registry/trend", 405, "Method Not Allowed\n"},
      {"GET", "/ips/%zz", 400, "400 Bad Request: invalid URL escape\n"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the later ones; the streamed
  // method and target tell which case it was.
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.route) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, HeadIsServedByTheGetRouteUnlessOneIsNamed) {
  add("GET /page");
  add("GET /both");
  add("HEAD /both");
  auto w = serve("HEAD", "/page");
  EXPECT_EQ(w.Status(), 200);
  // The writer keeps the body even for HEAD, which is what lets the test see the pattern that
  // answered.
  EXPECT_EQ(w.Body(), "GET /page");
  EXPECT_EQ(w.SentHeader().Get("X-Method"), "HEAD");  // the handler sees the real method
  EXPECT_EQ(serve("HEAD", "/both").Body(), "HEAD /both");
  EXPECT_EQ(serve("GET", "/both").Body(), "GET /both");
}

TEST_F(RouterTest, RouterRepliesArePlainText) {
  add("GET /ips/scan");
  add("POST /ips/scan");
  add("GET /ips/{ip}");
  add("DELETE /ips/{ip}");
  add("HEAD /only-head");

  auto nf = serve("GET", "/missing");
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
  EXPECT_EQ(nf.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");

  // PUT /ips/scan matches the two literal routes and the two {ip} routes.
  auto na = serve("PUT", "/ips/scan");
  EXPECT_EQ(na.Status(), 405);
  // The literals give GET and POST, the {ip} routes GET and DELETE. The union names GET once, and
  // GET brings HEAD with it.
  EXPECT_EQ(na.SentHeader().Get("Allow"), "DELETE, GET, HEAD, POST");
  EXPECT_EQ(na.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  // This address does not match the literal "scan", so POST drops out of the list.
  EXPECT_EQ(serve("PUT", "/ips/1.2.3.4").SentHeader().Get("Allow"), "DELETE, GET, HEAD");
  // A HEAD route alone does not make GET allowed.
  EXPECT_EQ(serve("GET", "/only-head").SentHeader().Get("Allow"), "HEAD");
}

TEST_F(RouterTest, PathValuesAreDecodedPerSegment) {
  add("GET /ips/{ip}");
  add("POST /runs/{id}/lists/{kind}");
  add("GET /static/{path...}");
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> values;
  };
  // "a%2Fb" gives "a/b" as one value only if the path is split before it is decoded; the other
  // order would make two segments, which /ips/{ip} does not match. For {path...} each segment is
  // decoded first and then joined with '/'.
  const std::vector<Case> cases = {
      {"GET", "/ips/10.0.0.1", {{"ip", "10.0.0.1"}}},
      {"GET", "/ips/a%2Fb", {{"ip", "a/b"}}},  // an escaped slash stays inside its segment
      {"GET", "/ips/%20x+y", {{"ip", " x+y"}}},  // '+' is not a blank in a path
      {"GET", "/ips/%D0%B0", {{"ip", "\xD0\xB0"}}},
      {"POST", "/runs/7/lists/pass%3Fx", {{"id", "7"}, {"kind", "pass?x"}}},
      {"GET", "/static/css/a%20b.css", {{"path", "css/a b.css"}}},
      {"GET", "/static/", {{"path", ""}}},
  };
  for (const auto& c : cases) {
    // A placeholder; serve overwrites it with the routed request.
    Request r("", "/");
    auto w = serve(c.method, c.target, &r);
    // ASSERT, because path values mean nothing when the route's handler was not reached.
    ASSERT_EQ(w.Status(), 200) << c.target;
    for (const auto& [k, v] : c.values) EXPECT_EQ(r.PathValue(k), v) << c.target << " " << k;
  }
}

TEST_F(RouterTest, MalformedAndConflictingPatternsAreRefused) {
  add("GET /a/{x}");
  add("POST /a/{x}");  // same shape, other method: fine
  add("/b");
  add("GET /b");  // a route for every method and one for GET can live together
  // The last two patterns are well formed and fail only against those added above: "GET /a/{y}"
  // has the shape of "GET /a/{x}", since a wildcard's name is no part of the shape, and "/b" is a
  // plain duplicate. The others break the pattern syntax, for example a repeated name, a {x...}
  // that is not last, or an empty segment in the middle.
  for (const char* p : {"", "GET", "GET a", "GET  ", "/a/{x", "/a/x{y}", "/a/{x}y", "/{a}/{a}", "/{x...}/b",
                        "/a//b", "/{$}/a", "/{1x}", "/{}", "G(T /x", "GET /a/{y}", "/b"}) {
    auto st = router_.Handle(p, [](ResponseWriter&, Request&) {});
    EXPECT_FALSE(st.has_value()) << "accepted " << p;
  }
  // The loop has already tried this pattern once. The message still names {x}, the route that was
  // accepted.
  auto st = router_.Handle("GET /a/{y}", [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "pattern GET /a/{y} conflicts with pattern GET /a/{x}");
  // The pattern is valid and unused, so the refusal can only come from the empty handler.
  EXPECT_FALSE(router_.Handle("GET /c", Handler()).has_value());
}

// The body a route reads is decided on the head: more than the route
// declares is refused with 413, what fits becomes the request's limit.
TEST(RouterBodyTest, RoutesDeclareTheBodyTheyRead) {
  Router router;
  // Never runs here, as the test stops at Admit; it only makes the registrations valid.
  auto ok = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  ASSERT_TRUE(router.Handle("POST /none", ok, RouteOptions{.max_body = kNoBody}));
  ASSERT_TRUE(router.Handle("POST /small", ok, RouteOptions{.max_body = 16}));
  ASSERT_TRUE(router.Handle("POST /any", ok));
  // A route's own admitter decides first: its refusal stands whatever the body.
  ASSERT_TRUE(router.Handle("POST /guarded", ok, RouteOptions{.max_body = kNoBody, .admit = [](ResponseWriter& w, Request&) {
                                                               WritePlainError(w, 401, "unauthorized");
                                                               return false;
                                                             }}));
  // Unscoped, so that std::to_string accepts it in the trace below: "/small / 4" is the
  // seventeen-byte case.
  enum Body { kNone, kZero, kOne, kSixteen, kSeventeen, kChunked };
  struct Case {
    std::string path;
    Body body;
    int status;                   // 0: admitted
    std::optional<size_t> limit;  // the request's body limit once admitted
  };
  // Sixteen bytes on a limit of 16 pass and seventeen do not, so the limit is inclusive. A chunked
  // body declares no length, so the head gives no ground to refuse it, and the request just takes
  // the route's limit, 0 on /none. /guarded answers 401 instead of 413 although its body is too
  // large.
  const Case cases[] = {
      {"/none", kNone, 0, 0},        {"/none", kZero, 0, 0},          {"/none", kOne, 413, {}},
      {"/none", kChunked, 0, 0},     {"/small", kSixteen, 0, 16},     {"/small", kSeventeen, 413, {}},
      {"/small", kChunked, 0, 16},   {"/any", kSeventeen, 0, {}},     {"/any", kChunked, 0, {}},
      {"/guarded", kOne, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + std::to_string(c.body));
    Request r("POST", c.path);
    switch (c.body) {
      case kNone: break;
      case kZero: r.SetBody(""); break;
      case kOne: r.SetBody("x"); break;
      case kSixteen: r.SetBody(std::string(16, 'x')); break;
      case kSeventeen: r.SetBody(std::string(17, 'x')); break;
      case kChunked: r.SetChunkedBody("x"); break;
    }
    ResponseWriter w;
    const bool admitted = router.Admit(w, r);
    EXPECT_EQ(admitted, c.status == 0);
    if (!admitted) {
      EXPECT_EQ(w.Status(), c.status);
      // Only the 413 text is the router's own; the 401 is written by the route's admitter.
      if (c.status == 413) {
        EXPECT_EQ(w.Body(), "request body too large\n");
      }
    } else {
      // Compares optionals: a limit of 0 (no body) differs from an unset one, where the route
      // declared nothing.
      EXPECT_EQ(r.BodyLimit(), c.limit);
    }
  }
}

TEST(HTTPTypesTest, QueryParsing) {
  // Pairs are split at '&' before decoding, and a repeated key keeps its values in order, with Get
  // returning the first.
  Values v = ParseQuery("a=1&b=x+y&c=%2F&d&e=%zz&f;g=1&&a=2&=v&h=");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_EQ(v.Get("c"), "/");
  EXPECT_TRUE(v.Has("d"));
  EXPECT_EQ(v.Get("d"), "");
  EXPECT_FALSE(v.Has("e"));  // invalid escape: the pair is dropped
  EXPECT_FALSE(v.Has("f"));  // a ';' drops the pair
  EXPECT_FALSE(v.Has("f;g"));
  // The value comes from "=v". Had the empty piece between the two '&' been stored as a pair, the
  // first value of the empty key would be empty instead.
  EXPECT_EQ(v.Get(""), "v");
  EXPECT_TRUE(v.Has("h"));
  EXPECT_FALSE(v.Has("A"));  // keys match exactly

  Request r("GET", "/p%20q?limit=10&offset=");
  EXPECT_EQ(r.RawPath(), "/p%20q");
  EXPECT_EQ(r.Path(), "/p q");
  EXPECT_EQ(r.RawQuery(), "limit=10&offset=");
  EXPECT_EQ(r.Query().Get("limit"), "10");
  EXPECT_TRUE(r.Query().Has("offset"));
  // Path has no way to report an error, so a path with a bad escape comes back undecoded.
  EXPECT_EQ(Request("GET", "/bad%zz").Path(), "/bad%zz");
}

TEST(HTTPTypesTest, HeadersMatchNamesWithoutCase) {
  Headers h;
  h.Add("Authorization", "Bearer a");
  h.Add("authorization", "Bearer b");
  h.Add("X-Other", "1");
  EXPECT_EQ(h.Get("AUTHORIZATION"), "Bearer a");
  EXPECT_EQ(h.Values("Authorization"), (std::vector<std::string>{"Bearer a", "Bearer b"}));
  // Set replaces both values added above, whatever spelling they were added under.
  h.Set("AuthoriZation", "c");
  EXPECT_EQ(h.Values("authorization"), (std::vector<std::string>{"c"}));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(HTTPTypesTest, ResponseWriterKeepsTheFirstStatusAndItsHeaders) {
  ResponseWriter w;
  EXPECT_FALSE(w.WroteHeader());
  // 200 is also what an untouched writer reports, so only WroteHeader tells whether a status was
  // set.
  EXPECT_EQ(w.Status(), 200);
  w.Header().Set("Content-Type", "application/json");
  // Fixes the status and the headers as they stand now; later changes through Header() do not
  // reach SentHeader().
  w.WriteHeader(409);
  w.Header().Set("Content-Type", "text/html");  // too late
  w.WriteHeader(200);                           // ignored
  w.Write("a");
  w.Write("b");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "ab");

  ResponseWriter implicit;
  implicit.Write("x");
  EXPECT_TRUE(implicit.WroteHeader());
  EXPECT_EQ(implicit.Status(), 200);

  ResponseWriter bad;
  // 42 is not a three-digit HTTP status, so the writer turns it into 500.
  bad.WriteHeader(42);
  EXPECT_EQ(bad.Status(), 500);
}

TEST(HTTPTypesTest, HandMadeBodies) {
  Request none("POST", "/");
  EXPECT_EQ(none.ContentLength(), 0);
  EXPECT_EQ(none.ReadBody().value(), "");

  Request fixed("POST", "/");
  fixed.SetBody("{}");
  EXPECT_EQ(fixed.ContentLength(), 2);
  EXPECT_FALSE(fixed.BodyRead());
  EXPECT_EQ(fixed.ReadBody().value(), "{}");
  EXPECT_TRUE(fixed.BodyRead());
  EXPECT_EQ(fixed.ReadBody().value(), "{}");  // the same bytes again

  Request chunked("POST", "/");
  // Even an empty chunked body reports -1, not 0: its length is unknown until it is read.
  chunked.SetChunkedBody("");
  EXPECT_EQ(chunked.ContentLength(), -1);
  EXPECT_EQ(chunked.ReadBody().value(), "");
}

}  // namespace
}  // namespace platform
