/*
 * Checks the console's HTTP server at several depths, from whole requests down to single template
 * parts. Each test builds its own ServerFixture, so sessions and counted log lines do not carry
 * over from one test to the next. Route tests send requests through the fixture's handler, the
 * admission and priority tests call those two callbacks directly, and the HEAD test runs both
 * behind a real listening socket. Banner tests turn errors into a message and a client flag, and
 * the render tests follow such banners into full pages and htmx fragments. Rows in the tables
 * carry a name that is printed when they fail.
 */
#include "internal/dashboard/server.h"

#include <future>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/http_server.h"
#include "internal/platform/raw_exchange_testutil.h"
#include "internal/platform/serving_testutil.h"

namespace dashboard {
namespace {

using platform::Request;
using platform::ResponseWriter;
using testutil::Occurrences;
using testutil::ServerFixture;

// Routing and the login gate are checked together. The same unknown path gives 404 to a signed-in
// user but a 303 to the login page to anyone else, with the wanted path escaped into next: /nope
// becomes /login?next=%2Fnope. Static files and the login page answer without a session.
TEST(ServerRoutes, Table) {
  ServerFixture f;
  struct Case {
    std::string name, method, target;
    bool signedIn;
    int status;
    std::string location, contentType, body;
  } cases[] = {
      {"root with a session", "GET", "/", true, 302, "/overview", "", ""},
      {"unknown path with a session", "GET", "/nope", true, 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"unknown path without a session", "GET", "/nope", false, 303, "/login?next=%2Fnope", "", ""},
      {"stylesheet without a session", "HEAD", "/static/dashboard.css", false, 200, "", "text/css; charset=utf-8", ""},
      {"script", "GET", "/static/vendor/htmx.min.js", false, 200, "", "text/javascript; charset=utf-8", ""},
      {"font", "GET", "/static/vendor/fonts/jetbrains-mono-latin-400-normal.woff2", false, 200, "", "font/woff2", ""},
      {"licence", "GET", "/static/vendor/licenses/htmx.LICENSE.txt", false, 200, "", "text/plain; charset=utf-8", ""},
      {"missing static file", "GET", "/static/missing.css", false, 404, "", "", "404 page not found\n"},
      {"static folder", "GET", "/static/", false, 404, "", "", "404 page not found\n"},
      {"dot segments", "GET", "/static/../ips", true, 404, "", "", "404 page not found\n"},
      {"escaped dot segments", "GET", "/static/%2e%2e/x", true, 404, "", "", "404 page not found\n"},
      {"escaped slash", "GET", "/static/vendor%2Fhtmx.min.js", false, 200, "", "text/javascript; charset=utf-8", ""},
      {"login page", "GET", "/login", false, 200, "", "text/html; charset=utf-8", ""},
      {"logout by GET", "GET", "/logout", true, 405, "", "", ""},
  };
  for (const auto& c : cases) {
    auto w = f.Do(c.method, c.target, {}, {}, c.signedIn);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    // Compared for every row, so an empty location in the table demands that the response has no
    // redirect target.
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.name;
    // An empty content type or body in a row means "not checked", unlike the location above.
    if (!c.contentType.empty()) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.contentType) << c.name;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.name;
    }
    if (c.target.starts_with("/static/") && c.status == 200) {
      EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff") << c.name;
      // HEAD writes the bytes too: the server sends only their length.
      EXPECT_FALSE(w.Body().empty()) << c.name;
    }
  }
  // The request log is written after the handler, at DEBUG.
  EXPECT_GE(f.Count("level=DEBUG msg=request method=GET path=/nope"), 2u);
}

// Routes declare the body they read, and admission holds them to it on the
// head: the routes open to anyone take no body or a small form, whoever
// sends it; the pages behind the login take forms up to the server's cap.
TEST(ServerRoutes, EveryRouteReadsOnlyTheBodyItDeclares) {
  ServerFixture f;
  // The callback returns true to let the request go on. When it returns false it has already
  // written the refusal to the response writer, which is why the status can be read from w below.
  auto admit = f.server->Admitter();
  // The cookie is issued by this fixture's own server, so its signature is valid there. Issue
  // returns a pair whose first part is the cookie value.
  const std::string cookie = "session=" + f.server->Auth().Issue(std::string(ServerFixture::kUser)).first;
  // The lengths sit on both sides of each limit. The login form passes at 4096 bytes and gets 400
  // at 4097, while a form to /ips passes at 8 << 20 = 8388608 bytes and gets 413 at one byte more.
  struct Case {
    std::string name, method, target;
    int64_t length;  // -1: chunked
    bool signedIn;
    int status;  // 0: admitted
  } cases[] = {
      {"login page", "GET", "/login", 8 << 20, false, 413},
      // A chunked body declares no length: the server reads it up to the
      // route's limit of none (one with bytes in it gets 413 there).
      {"login page, chunked", "GET", "/login", -1, false, 0},
      {"login page, empty body", "GET", "/login", 0, false, 0},
      {"stylesheet", "GET", "/static/dashboard.css", 1, false, 413},
      {"site icon", "GET", "/favicon.ico", 1, false, 413},
      {"logout", "POST", "/logout", 8 << 20, false, 413},
      {"logout, a small form", "POST", "/logout", 100, false, 0},
      {"login form over its limit", "POST", "/login", 4097, false, 400},
      {"login form", "POST", "/login", 4096, false, 0},
      {"login form, chunked", "POST", "/login", -1, false, 0},
      {"a page behind the login", "GET", "/ips", 1, true, 413},
      {"a form behind the login", "POST", "/ips", 8 << 20, true, 0},
      {"a form behind the login, over the cap", "POST", "/ips", (8 << 20) + 1, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r(c.method, c.target);
    r.Header().Set("Host", std::string(ServerFixture::kHost));
    // The origin names the same host as the request, so the rows differ only in method, path,
    // session and body length.
    r.Header().Set("Origin", "http://" + std::string(ServerFixture::kHost));
    if (c.signedIn) r.Header().Set("Cookie", cookie);
    // No source is given because the decision must come from the declared length alone, before any
    // body byte is read.
    r.SetBodySource(c.length, nullptr);
    ResponseWriter w;
    const bool admitted = admit(w, r);
    EXPECT_EQ(admitted, c.status == 0);
    // The status is looked at only after a refusal, as an admitted request has not been answered
    // yet.
    if (!admitted) {
      EXPECT_EQ(w.Status(), c.status);
    }
  }
}

// The server's priority check vouches for a request with a valid session
// cookie, on any path, the open ones included; not for one without, with a
// forged cookie, or with one signed for another console.
TEST(ServerRoutes, ThePriorityCheckVouchesForAValidSession) {
  ServerFixture f;
  auto priority = f.server->Priority();
  const std::string cookie = "session=" + f.server->Auth().Issue(std::string(ServerFixture::kUser)).first;
  for (const char* path : {"/login", "/static/dashboard.css", "/", "/ips", "/nowhere"}) {
    SCOPED_TRACE(path);
    Request r("GET", path);
    // The same request is judged before and after it gets the cookie, so the cookie alone accounts
    // for the change in the answer.
    EXPECT_FALSE(priority(r));
    r.Header().Set("Cookie", cookie);
    EXPECT_TRUE(priority(r));
    Request forged("GET", path);
    // One extra character makes the value differ from the one that was issued, and that must be
    // enough to lose the priority.
    forged.Header().Set("Cookie", cookie + "x");
    EXPECT_FALSE(priority(forged));
  }
  // This cookie is properly issued, but by a server with a different session secret. It shows that
  // the check depends on the secret and not just on the shape of the value.
  ServerFixture other([](Config& c) { c.SessionSecret = "another-console-session-secret"; });
  Request elsewhere("GET", "/");
  elsewhere.Header().Set("Cookie", "session=" + other.server->Auth().Issue("someone").first);
  EXPECT_FALSE(priority(elsewhere));
}

// Over a real server, HEAD of every GET route answers the status and header
// fields GET does, Content-Length included, and no body: the pages, their
// fragments, the CSV downloads and the static files, with tolvane answering
// nothing the pages could show.
TEST(ServerRoutes, HeadOfEveryRouteCarriesTheFieldsOfGet) {
  ServerFixture f;
  platform::HTTPServerOptions opts;
  // Both callbacks come from the server whose handler is being served, so a request passes the
  // same admission and priority checks that the tests above call directly.
  opts.admit = f.server->Admitter();
  opts.priority = f.server->Priority();
  platform::HTTPServer http(f.handler, std::move(opts));
  // Port 0 lets the system choose a free port, which http.Port() reports later. If listening fails
  // the test stops here, before anything tries to serve or connect.
  ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
  // Declared after http and the fixture, so it is destroyed before them and they outlive it.
  platform::Serving serving(http, "the console's server");
  const std::string cookie = "session=" + f.server->Auth().Issue(std::string(ServerFixture::kUser)).first;
  // One target for each GET route.
  const std::vector<std::string> targets = {
      "/login", "/", "/static/dashboard.css", "/static/vendor/htmx.min.js", "/favicon.ico", "/overview",
      "/overview/fragment", "/ips", "/ips/203.0.113.5", "/ips/scan/status", "/registry/203.0.113.5", "/registry",
      "/registry/breakdown/list", "/registry/breakdown/csv", "/analytics/compare",
      "/analytics/compare/lists/pass", "/analytics/compare/csv/pass", "/validators", "/sites", "/targets",
      "/check-types", "/analytics", "/analytics/lists/verdict_pass", "/analytics/csv/verdict_pass", "/diagnostics",
      "/diagnostics/holds", "/diagnostics/validators", "/diagnostics/operations/op-1", "/settings",
  };
  // Extra fields are passed as raw header text, so the line needs its own CRLF.
  const std::string fields = "Cookie: " + cookie + "\r\n";
  for (const std::string& target : targets) {
    // An empty result means the two answers agree. Comparing it with an empty string, instead of
    // testing a flag, lets a failure print the difference.
    EXPECT_EQ(platform::HeadDiffersFromGet(http.Port(), target, fields), "") << target;
  }
}

TEST(ServerStatic, ServesTheEmbeddedBytes) {
  ServerFixture f;
  auto w = f.Get("/static/dashboard.css");
  ASSERT_EQ(w.Status(), 200);
  // The embedded name is relative to the static root: /static/dashboard.css in the URL is
  // dashboard.css here.
  EXPECT_EQ(w.Body(), std::string(*staticFS().Read("dashboard.css")));
  // Equality alone would also hold for two empty files, so a piece of the real stylesheet is
  // looked for as well.
  EXPECT_NE(w.Body().find("prefers-color-scheme: dark"), std::string::npos);
}

TEST(ServerNew, EveryFramePartIsDefined) {
  ServerFixture f;
  // The loop dereferences the server, so a failed construction has to end the test here.
  ASSERT_TRUE(f.server);
  for (std::string_view name : {"html_head", "page_start", "page_end", "sidebar_nav", "topbar_mobile", "banner_inner",
                                "error_banner", "login_page"}) {
    EXPECT_TRUE(f.server->Templates().Has(name)) << name;
  }
}

// Covers how errors become a banner. A 404 sets the client flag, but a 401 does not, since it
// means the console's own token was refused. Status 0 stands for no answer at all and gives the
// "недоступен" text. In a list the first API error decides, so with "a", down and notFound the
// plain "a" is passed over and the later 404 does not set the flag; with no API error the texts
// are joined by newlines.
TEST(ServerBanner, ErrorKinds) {
  const platform::Error notFound = apiErr(404, "ip not found");
  const platform::Error down = apiErr(0, "Get \"http://x\": connection refused");
  struct Case {
    std::string name;
    std::vector<platform::Error> errs;
    std::string message;
    bool client;
  } cases[] = {
      {"none", {}, "", false},
      {"client error", {notFound}, "tolvane: 404 ip not found", true},
      {"server error", {apiErr(500, "boom")}, "tolvane: 500 boom", false},
      {"the console's token refused", {apiErr(401, "unauthorized")}, "tolvane: 401 unauthorized", false},
      {"unreachable", {down}, "tolvane недоступен: Get \"http://x\": connection refused", false},
      {"wrapped shows its own text", {platform::Wrap("load overview", notFound)}, "tolvane: 404 ip not found", true},
      {"plain error", {platform::Error("decode response from GET /x: bad")}, "decode response from GET /x: bad", false},
      {"joined: first api error wins", {platform::Error("a"), down, notFound}, down.text(), false},
      {"joined plain errors", {platform::Error("a"), platform::Error("b")}, "a\nb", false},
  };
  for (const auto& c : cases) {
    // The span is built explicitly to pick the overload that takes a list; the optional and Result
    // overloads are tried after the loop.
    bannerData b = bannerFor(std::span<const platform::Error>(c.errs));
    EXPECT_EQ(b.Message, c.message) << c.name;
    EXPECT_EQ(b.Client, c.client) << c.name;
  }
  // An absent error and a successful result, even one holding a value, must both give the empty
  // banner. A failed result is unwrapped and judged like the bare error.
  EXPECT_EQ(bannerFor(std::optional<platform::Error>()).Message, "");
  EXPECT_EQ(bannerFor(platform::Result<int>(7)).Message, "");
  EXPECT_TRUE(bannerFor(platform::Result<int>(platform::Fail(notFound))).Client);
}

// A minimal page that uses the frame, rendered through renderPage.
htmltmpl::Record framePage(const bannerData& banner, std::string nav) {
  // The last two fields stay false and empty here. PageFrame adds AuthEnabled and User to the
  // record itself, while PageGetsTheSignedInUser relies on renderPage to fill in the user from the
  // request.
  return pageRecord(PageData{banner, std::move(nav), false, ""});
}

// Executes only the page_start template, first with different banners and then once to check the
// head and the navigation. A client error shows a warning but keeps the connection marked as up;
// an unreachable tolvane changes both the alert and the link in the sidebar.
TEST(ServerRender, PageFrame) {
  ServerFixture f;
  platform::Request r("GET", "/x");
  r.SetUser("admin");

  // The absent list matters as much as the wanted one: it catches a page that shows the alert or
  // the "нет связи" mark when it should not.
  struct Case {
    std::string name;
    bannerData banner;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"no banner",
       {},
       {"<div id=\"error-banner\"></div>", "title=\"Связь с tolvane в порядке\"", ">tolvane</span>"},
       {"нет связи", "role=\"alert\""}},
      {"client error: warning, connection up",
       {"tolvane: 404 x", true},
       {"<div role=\"alert\" class=\"alert alert-warning\">tolvane: 404 x</div>", "Связь с tolvane в порядке"},
       {"нет связи"}},
      {"unreachable: error, connection down",
       {"tolvane недоступен: <refused>", false},
       {"class=\"alert alert-danger\">tolvane недоступен: &lt;refused&gt;</div>",
        "title=\"Нет связи с tolvane: tolvane недоступен: &lt;refused&gt;\"", "tolvane · нет связи</span>",
        "class=\"conn conn-down\""},
       {}},
  };
  for (const auto& c : cases) {
    std::string out;
    htmltmpl::Record page = framePage(c.banner, "sites");
    page.Add("AuthEnabled", true).Add("User", "admin");
    ASSERT_TRUE(f.server->Templates().Execute(out, "page_start", htmltmpl::Value(page))) << c.name;
    for (const auto& s : c.want) EXPECT_NE(out.find(s), std::string::npos) << c.name << ": " << s << "\n" << out;
    for (const auto& s : c.absent) EXPECT_EQ(out.find(s), std::string::npos) << c.name << ": " << s;
  }

  std::string out;
  htmltmpl::Record page = framePage({}, "check-types");
  // The "<" in the user name is there to prove escaping, which is checked near the end of the
  // test.
  page.Add("AuthEnabled", true).Add("User", "ad<min");
  ASSERT_TRUE(f.server->Templates().Execute(out, "page_start", htmltmpl::Value(page)));
  // Head in order.
  const char* head[] = {"<meta charset=\"utf-8\">", "name=\"viewport\"", "<title>Halvorn — Admin</title>",
                        "/static/vendor/fonts.css", "/static/dashboard.css", "localStorage",
                        "<script src=\"/static/vendor/htmx.min.js\"></script>",
                        "<script defer src=\"/static/vendor/alpine.min.js\"></script>", "<html lang=\"ru\">"};
  // Marks where the last match began. Each search starts from it, so the pieces must appear in the
  // listed order and not merely somewhere in the page.
  size_t at = 0;
  for (const char* s : head) {
    // The html tag comes before everything else in the list, so it is searched for from the start
    // and leaves the position alone.
    if (std::string_view(s) == "<html lang=\"ru\">") {
      EXPECT_NE(out.find(s), std::string::npos);
      continue;
    }
    size_t found = out.find(s, at);
    EXPECT_NE(found, std::string::npos) << s;
    // The position moves only on a match. Storing npos would make every later search fail too and
    // hide which piece is really missing.
    if (found != std::string::npos) at = found;
  }
  // The navigation: both groups, every entry in order, one current entry.
  const char* nav[] = {"Мониторинг", "href=\"/overview\"", ">Обзор<", "href=\"/ips\"", ">Очередь IP<",
                       "href=\"/registry\"", ">Реестр<", "href=\"/analytics\"", ">Аналитика<",
                       "href=\"/diagnostics\"", ">Диагностика<", "Настройка", "href=\"/validators\"",
                       ">Валидаторы<", "href=\"/sites\"", ">Площадки<", "href=\"/targets\"", ">Цели<",
                       "href=\"/check-types\" class=\"nav-link active\" aria-current=\"page\">Типы проверок<",
                       "href=\"/settings\"", ">Настройки<"};
  // The search starts at the navigation itself, so equal text earlier in the page cannot satisfy
  // it. Without that start the lookups below mean nothing, hence the assert.
  at = out.find("<nav aria-label=\"Разделы\">");
  ASSERT_NE(at, std::string::npos);
  for (const char* s : nav) {
    size_t found = out.find(s, at);
    EXPECT_NE(found, std::string::npos) << s;
    if (found != std::string::npos) at = found;
  }
  // The list above shows that check-types is marked as current; the count shows that no other
  // entry is.
  EXPECT_EQ(Occurrences(out, "aria-current=\"page\""), 1u);
  // The name is printed twice, as an attribute and as text, and "ad<min" must come out as
  // "ad&lt;min" in both places.
  EXPECT_NE(out.find("title=\"ad&lt;min\">ad&lt;min</span>"), std::string::npos);
  // Logout has to be a form that posts, because GET /logout is answered with 405.
  EXPECT_NE(out.find("<form method=\"post\" action=\"/logout\">"), std::string::npos);
  EXPECT_NE(out.find(">Выйти</button>"), std::string::npos);
  EXPECT_NE(out.find("id=\"themeToggle\""), std::string::npos);
  // The checkbox and its label are tied by the id nav-toggle, so a click on the label switches the
  // box without any script.
  EXPECT_NE(out.find("<input type=\"checkbox\" id=\"nav-toggle\""), std::string::npos);
  EXPECT_NE(out.find("<label for=\"nav-toggle\""), std::string::npos);
}

// A fragment is followed by elements marked hx-swap-oob, which htmx places by their id wherever
// they are in the page, apart from the target of the request. That is how one poll can refresh
// both its own part and the banner.
TEST(ServerRender, FragmentBanner) {
  ServerFixture f;
  // Any template serves as the fragment; "banner_inner" prints its message.
  const std::string fragment = "<div role=\"alert\" class=\"alert alert-warning\">frag</div>";
  // The sidebar's link to tolvane rides along with every banner, so one poll
  // sets both: down for a failure of tolvane's, up for a refusal or success.
  const std::string up =
      "<span id=\"tolvane-link\" hx-swap-oob=\"true\" class=\"conn\" title=\"Связь с tolvane в порядке\">"
      "<span class=\"conn-dot\" aria-hidden=\"true\"></span>tolvane</span>";
  struct Case {
    std::string name;
    std::optional<platform::Error> err;
    std::string banner;
  } cases[] = {
      {"success clears the banner", std::nullopt, "<div id=\"error-banner\" hx-swap-oob=\"true\"></div>" + up},
      {"failure brings it", apiErr(500, "busy"),
       "<div id=\"error-banner\" hx-swap-oob=\"true\"><div role=\"alert\" class=\"alert alert-danger\">"
       "tolvane: 500 busy</div></div>"
       "<span id=\"tolvane-link\" hx-swap-oob=\"true\" class=\"conn conn-down\" title=\"Нет связи с tolvane: tolvane: 500 "
       "busy\"><span class=\"conn-dot\" aria-hidden=\"true\"></span>tolvane · нет связи</span>"},
      {"a refusal leaves the link up", apiErr(404, "unknown ip: x"),
       "<div id=\"error-banner\" hx-swap-oob=\"true\"><div role=\"alert\" class=\"alert alert-warning\">"
       "tolvane: 404 unknown ip: x</div></div>" + up},
  };
  for (const auto& c : cases) {
    platform::ResponseWriter w;
    f.server->renderFragment(w, "banner_inner", toValue(bannerData{"frag", true}), c.err);
    // The status stays 200 even when the error is a 500 from tolvane, since htmx by default does
    // not swap in the content of an error response and the banner would be lost.
    EXPECT_EQ(w.Status(), 200) << c.name;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
    // The whole body is compared, which fixes the order as well: the fragment, then the banner,
    // then the link.
    EXPECT_EQ(w.Body(), fragment + c.banner) << c.name;
  }
  // A fragment that fails to render is logged and sends no banner.
  platform::ResponseWriter w;
  // An error is passed along on purpose: there would be a banner to send, so the empty body shows
  // that the failed fragment held it back.
  f.server->renderFragment(w, "no_such_fragment", htmltmpl::Value(), apiErr(500, "x"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(f.Count("level=ERROR msg=\"render fragment\" template=no_such_fragment"), 1u);
}

// Follows one login from start to end: the empty form, a wrong password, a right one, then logout.
// The next target must survive the first three steps. The query value %2Fips%3Fstate%3Dqueued is
// decoded to /ips?state=queued in the hidden field, and the form sends it back.
TEST(ServerRender, LoginPage) {
  ServerFixture f;
  auto w = f.Do("GET", "/login?next=%2Fips%3Fstate%3Dqueued", {}, {}, false);
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  const std::string& body = w.Body();
  for (const char* s : {"<html lang=\"ru\">", "<h1>Halvorn — вход</h1>", "<form class=\"panel login-form\" method=\"post\" action=\"/login\">",
                        "<input type=\"hidden\" name=\"next\" value=\"/ips?state=queued\">",
                        "<span class=\"field-label\">Логин</span>",
                        "name=\"username\" autocomplete=\"username\" autofocus required",
                        "<span class=\"field-label\">Пароль</span>",
                        "type=\"password\" name=\"password\" autocomplete=\"current-password\" required",
                        ">Войти</button>"}) {
    EXPECT_NE(body.find(s), std::string::npos) << s;
  }
  // The login page has its own layout without the navigation, and shows no alert before anything
  // has been submitted.
  EXPECT_EQ(body.find("sidebar"), std::string::npos);
  EXPECT_EQ(body.find("role=\"alert\""), std::string::npos);

  auto bad = f.PostForm("/login", "username=admin&password=wrong&next=%2Fips");
  // A wrong password gives the form again with a message, not an error status, and keeps next so
  // that the second try still leads to /ips.
  EXPECT_EQ(bad.Status(), 200);
  EXPECT_NE(bad.Body().find("<div class=\"alert alert-warning\" role=\"alert\">Неверный логин или пароль</div>"),
            std::string::npos);
  EXPECT_NE(bad.Body().find("name=\"next\" value=\"/ips\""), std::string::npos);

  // Sent without a session, so the cookie checked below can come only from the name and password
  // in the form.
  auto good = f.Do("POST", "/login", "username=admin&password=secret-pass&next=%2Fips",
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, false);
  EXPECT_EQ(good.Status(), 303);
  EXPECT_EQ(good.SentHeader().Get("Location"), "/ips");
  EXPECT_TRUE(good.SentHeader().Get("Set-Cookie").starts_with("session="));

  auto out = f.Do("POST", "/logout");
  // A 303 makes the browser fetch the login page with GET after the POST.
  EXPECT_EQ(out.Status(), 303);
  EXPECT_EQ(out.SentHeader().Get("Location"), "/login");
}

TEST(ServerRender, PageErrorKeepsWhatWasRendered) {
  ServerFixture f;
  platform::Request r("GET", "/overview");
  platform::ResponseWriter w;
  // The frame renders, then the overview content misses its fields.
  f.server->renderPage(w, r, "overview_page", framePage({}, "overview"));
  // The error comes when part of the page is already written, so the status stays 200. The missing
  // closing tag below shows that the output stopped there, and the log line is what tells of the
  // failure.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("<div id=\"error-banner\"></div>"), std::string::npos);
  EXPECT_EQ(w.Body().find("</html>"), std::string::npos);
  EXPECT_EQ(f.Count("level=ERROR msg=\"render page\" template=overview_page"), 1u);
}

TEST(ServerRender, PageGetsTheSignedInUser) {
  ServerFixture f;
  platform::Request r("GET", "/x");
  // The record from framePage carries an empty user, so the name found in the output can come only
  // from this request.
  r.SetUser("admin");
  platform::ResponseWriter w;
  // Any template reading the four head fields shows what renderPage set.
  f.server->renderPage(w, r, "sidebar_nav", framePage({}, "overview"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("title=\"admin\">admin</span>"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find(">Выйти</button>"), std::string::npos);
}

}  // namespace
}  // namespace dashboard
