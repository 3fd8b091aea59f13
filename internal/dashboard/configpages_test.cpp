/*
 * Drives the configuration pages through a server whose tolvane is a scripted fake, and checks
 * both the requests that reach the fake and the HTML that comes back. Each test loads the shared
 * tables with scriptTables and then scripts single routes over them to bring about a failure or an
 * empty list; the later script for a route wins, so that order matters. The recorded requests show
 * whether a change was sent and whether the list was read again after it.
 */
#include "internal/dashboard/configpages.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using testutil::Occurrences;
using testutil::ServerFixture;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kForm = "application/x-www-form-urlencoded";

// The configuration tables as tolvane holds them in these tests.
void scriptTables(ServerFixture& f) {
  // The two states matter to TableMarkup: v1 gets a delete button and v2, in diagnostic, does not.
  f.tolvane.Script("GET", "/api/v1/admin/config/validators",
                   {200, R"([{"validator_id":"v1","state":"idle"},{"validator_id":"v2","state":"diagnostic","hostname":"h2"}])"});
  f.tolvane.Script("GET", "/api/v1/admin/config/sites", {200, R"([{"index":1,"site_id":"site-1","state":"unregistered"}])"});
  // The name a/b is there for its slash, which must be encoded in paths and element ids. No check
  // type uses this group.
  f.tolvane.Script("GET", "/api/v1/admin/config/targets",
                   {200, R"([{"name":"g","targets":["https://a","https://b"]},{"name":"a/b","targets":["x"]}])"});
  // Covers the odd cases of the used-by index: tls names ghost, which is not among the groups, and
  // icmp has null for its targets.
  f.tolvane.Script("GET", "/api/v1/admin/config/check-types",
                   {200, R"([{"name":"https","enabled":true,"targets":["g"]},{"name":"tls","enabled":false,"targets":["g","ghost"]},)"
                         R"({"name":"icmp","enabled":true,"targets":null}])"});
}

// Each case sends one request and checks the change that reached tolvane, whether the table was
// read again, the htmx headers and the banner.
TEST(ConfigPages, LocalChecksAndWhatIsSent) {
  struct Case {
    std::string name, method, target, body;
    std::string wantCall;  // "METHOD path"; empty: nothing is changed
    // Compared as parsed JSON, so the order of keys does not matter.
    std::string wantBody;  // the JSON tolvane receives
    // Empty when the change is accepted; the answer must then carry an empty banner.
    std::string wantBanner;
    // The answer leaves the page as it is (a change typed into a row that was
    // not made keeps what was typed); otherwise it redraws the table.
    bool wantKept = false;
  };
  // In the form bodies "+" stands for a blank, %2C for a comma and %0A for a line break, while %zz
  // is no valid escape. The case with letters in the site path also sends %zz: getting the index
  // message, not the form's, proves that the path is checked first.
  const std::vector<Case> cases = {
      {"validator without id", "POST", "/validators", "validator_id=&os_port_id=p", "", "", "validator_id обязателен"},
      {"validator with empty port", "POST", "/validators", "validator_id=+v9&os_port_id=",
       "POST /api/v1/admin/config/validators", R"({"os_port_id":"","validator_id":" v9"})", ""},
      {"validator port change", "PUT", "/validators/v%2F1", "os_port_id=port+1", "PUT /api/v1/admin/config/validators/v%2F1",
       R"({"os_port_id":"port 1"})", ""},
      {"site index letters", "POST", "/sites", "index=x&site_id=s", "", "", "index должен быть числом"},
      {"site index with blanks", "POST", "/sites", "index=+3&site_id=s", "", "", "index должен быть числом"},
      {"site put path letters", "PUT", "/sites/x", "site_id=%zz", "", "", "index должен быть числом", true},
      {"site delete path letters", "DELETE", "/sites/x", "", "", "", "index должен быть числом"},
      {"site create", "POST", "/sites", "index=4&site_id=site-4", "PUT /api/v1/admin/config/sites/4",
       R"({"site_id":"site-4"})", ""},
      {"site put malformed form", "PUT", "/sites/2", "site_id=%zz", "", "", "invalid form: ", true},
      {"group without name", "POST", "/targets", "name=&targets=a", "", "", "имя группы обязательно"},
      {"group targets split", "POST", "/targets", "name=web&targets=a%2Cb%0Ac", "PUT /api/v1/admin/config/targets/web",
       R"({"targets":["a","b","c"]})", ""},
      {"group emptied", "PUT", "/targets/a%2Fb", "targets=", "PUT /api/v1/admin/config/targets/a%2Fb", R"({"targets":[]})", ""},
      {"check type without name", "POST", "/check-types", "name=&enabled=1", "", "", "имя типа проверки обязательно"},
      {"check type without groups", "POST", "/check-types", "name=ssh&enabled=1",
       "PUT /api/v1/admin/config/check-types/ssh", R"({"enabled":true,"targets":null})", ""},
      {"check type created off with groups as sent", "POST", "/check-types", "name=ssh&targets=+g&targets=h",
       "PUT /api/v1/admin/config/check-types/ssh", R"({"enabled":false,"targets":[" g","h"]})", ""},
      {"toggle on without groups", "PUT", "/check-types/icmp", "targets=&enabled=1",
       "PUT /api/v1/admin/config/check-types/icmp", R"({"enabled":true,"targets":[]})", ""},
      {"toggle enabled=0", "PUT", "/check-types/https", "targets=g%2Ch&enabled=0",
       "PUT /api/v1/admin/config/check-types/https", R"({"enabled":false,"targets":["g","h"]})", ""},
      {"toggle enabled=2", "PUT", "/check-types/https", "targets=g&enabled=2", "PUT /api/v1/admin/config/check-types/https",
       R"({"enabled":false,"targets":["g"]})", ""},
      {"toggle enabled=on", "PUT", "/check-types/https", "targets=g&enabled=on", "PUT /api/v1/admin/config/check-types/https",
       R"({"enabled":false,"targets":["g"]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps requests of earlier cases out of the record.
    ServerFixture f;
    scriptTables(f);
    f.tolvane.Script("POST", "/api/v1/admin/config/validators", {201, "{}"});
    // The paths of the accepted PUT cases. Cases refused locally need no script, as they must not
    // get this far.
    for (const char* p : {"/api/v1/admin/config/validators/v%2F1", "/api/v1/admin/config/sites/4",
                          "/api/v1/admin/config/targets/web", "/api/v1/admin/config/targets/a%2Fb",
                          "/api/v1/admin/config/check-types/ssh", "/api/v1/admin/config/check-types/icmp",
                          "/api/v1/admin/config/check-types/https"}) {
      f.tolvane.Script("PUT", p, {200, "{}"});
    }
    auto w = f.Do(c.method, c.target, c.body, {{"Content-Type", kForm}, {"HX-Request", "true"}});
    // Refused changes answer 200 as well; the outcome is told by the headers and the banner.
    ASSERT_EQ(w.Status(), 200);
    std::vector<apiclient::faketolvane::Recorded> changes;
    for (const auto& r : f.tolvane.Requests()) {
      // Reads made for redrawing the table are left out, so what remains is what the request tried
      // to change.
      if (r.method != "GET") changes.push_back(r);
    }
    if (c.wantCall.empty()) {
      EXPECT_TRUE(changes.empty());
    } else {
      // Stops the test on a mismatch, because the next lines read the first element.
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].method + " " + changes[0].path, c.wantCall);
      EXPECT_EQ(nlohmann::json::parse(changes[0].body), nlohmann::json::parse(c.wantBody));
    }
    if (c.wantKept) {
      // With "none" htmx leaves the target of the request alone but still applies out-of-band
      // parts, so the banner appears and the row keeps what was typed.
      EXPECT_EQ(w.Header().Get("HX-Reswap"), "none");
      // A kept answer must not end in a list read. The test for emptiness comes first because
      // back() on an empty record is undefined.
      EXPECT_TRUE(f.tolvane.Requests().empty() || f.tolvane.Requests().back().method != "GET");
    } else {
      EXPECT_EQ(w.Header().Get("HX-Reswap"), "");
      // The last request must be a read: the table is fetched after the change, or after the
      // refusal, not before it.
      EXPECT_EQ(f.tolvane.Requests().back().method, "GET");
    }
    // A create form empties itself only on the answer to an accepted change.
    if (c.method == "POST") {
      EXPECT_EQ(w.Header().Get("HX-Trigger"), c.wantBanner.empty() ? "form-accepted" : "");
    }
    if (c.wantBanner.empty()) {
      EXPECT_THAT(w.Body(), HasSubstr("<div id=\"error-banner\" hx-swap-oob=\"true\"></div>"));
    } else if (c.wantBanner.starts_with("invalid form")) {
      // Just the start of the message is compared, with no closing tag, because the form parser's
      // own text follows it. An unreadable form is shown as danger, a failed check of a field as
      // warning.
      EXPECT_THAT(w.Body(), HasSubstr("<div role=\"alert\" class=\"alert alert-danger\">" + c.wantBanner));
    } else {
      // The console's own check, not tolvane's: no "tolvane:" in front.
      EXPECT_THAT(w.Body(), HasSubstr("<div role=\"alert\" class=\"alert alert-warning\">" + c.wantBanner + "</div>"));
    }
  }
}

// Checks the figures first on loadTargetsPage itself, then as the page shows them, and last in the
// answer to a refused delete.
TEST(ConfigPages, TargetsUsedByAndStats) {
  ServerFixture f;
  scriptTables(f);
  auto [data, err] = loadTargetsPage(platform::Context::Background(), f.server->CA);
  ASSERT_FALSE(err.has_value());
  ASSERT_EQ(data.Items.size(), 2u);
  // Both check types name g, and their tags keep the order of tolvane's list: https, then tls,
  // which is off.
  ASSERT_EQ(data.Items[0].UsedBy.size(), 2u);
  EXPECT_EQ(data.Items[0].UsedBy[0].Name, "https");
  EXPECT_EQ(data.Items[0].UsedBy[1].Name, "tls");
  EXPECT_FALSE(data.Items[0].UsedBy[1].Enabled);
  EXPECT_EQ(data.Stats.Groups, 2);
  // Two targets in g and one in a/b make 3.
  EXPECT_EQ(data.Stats.TotalTargets, 3);
  // https and tls count; icmp, with null targets, does not.
  EXPECT_EQ(data.Stats.CheckTypesUsing, 2);
  // The unused group is a/b. The entry for ghost adds nothing, since only groups that were read
  // are counted.
  EXPECT_EQ(data.Stats.Unused, 1);

  const std::string page = f.Get("/targets").Body();
  EXPECT_THAT(page, HasSubstr("<span class=\"pill pill-success\">https</span> <span class=\"pill pill-neutral\">tls (выкл.)</span>"));
  EXPECT_THAT(page, HasSubstr("не используется ни одним типом проверки"));
  // The slash has to stay encoded, or the name would split into two path segments and miss the
  // route.
  EXPECT_THAT(page, HasSubstr("hx-delete=\"/targets/a%2Fb\""));
  EXPECT_THAT(page, HasSubstr("hx-put=\"/targets/a%2Fb\""));
  EXPECT_THAT(page, HasSubstr("id=\"edit-a%2Fb\""));
  EXPECT_THAT(page, HasSubstr("<span class=\"muted\">2 адреса</span>"));
  // One unused group is enough to turn its card into a warning.
  EXPECT_THAT(page, HasSubstr("<div class=\"stat-card stat-warning\"><div class=\"stat-value\">1</div>"));
  EXPECT_THAT(page, HasSubstr("<textarea class=\"autosize\" name=\"targets\" rows=\"2\">https://a\nhttps://b</textarea>"));

  // A delete answers the table, the statistics out of band and the banner.
  f.tolvane.Script("DELETE", "/api/v1/admin/config/targets/a%2Fb", {409, R"({"error":"group in use"})"});
  auto w = f.Do("DELETE", "/targets/a%2Fb");
  // A delete makes three requests: the DELETE, then the groups, then the check types. Counting
  // three back from the end finds the DELETE whatever came before it.
  EXPECT_EQ(f.tolvane.Requests()[f.tolvane.Requests().size() - 3].path, "/api/v1/admin/config/targets/a%2Fb");
  const std::string& b = w.Body();
  const size_t table = b.find("<table>");
  const size_t stats = b.find("<div id=\"targets-stats-wrap\" hx-swap-oob=\"true\">");
  // Both reads succeed here, so the banner must hold the delete's own failure, with "tolvane:" in
  // front because the refusal came from there.
  const size_t banner = b.find("<div id=\"error-banner\" hx-swap-oob=\"true\"><div role=\"alert\" class=\"alert alert-warning\">tolvane: 409 group in use</div>");
  ASSERT_NE(table, std::string::npos);
  ASSERT_NE(stats, std::string::npos);
  ASSERT_NE(banner, std::string::npos);
  EXPECT_LT(table, stats);
  EXPECT_LT(stats, banner);
}

// One of the two reads behind a page fails while the other succeeds: what was read is shown, and
// what was not is called unknown.
TEST(ConfigPages, PartialReads) {
  ServerFixture f;
  scriptTables(f);
  // Scripted after scriptTables so that it replaces the check types given there.
  f.tolvane.Script("GET", "/api/v1/admin/config/check-types", {500, R"({"error":"db"})"});
  auto [targets, terr] = loadTargetsPage(platform::Context::Background(), f.server->CA);
  ASSERT_TRUE(terr.has_value());
  EXPECT_EQ(targets.Items.size(), 2u);
  // With no check types known both groups count as unused. The figure means nothing then, which is
  // why the page below must show a dash in its place.
  EXPECT_EQ(targets.Stats.Unused, 2);
  const std::string tpage = f.Get("/targets").Body();
  EXPECT_THAT(tpage, HasSubstr("tolvane: 500 db"));
  // The groups are shown; what uses them is not known, and not said.
  EXPECT_EQ(Occurrences(tpage, "не используется ни одним типом проверки"), 0u);
  // Once for each of the two groups.
  EXPECT_EQ(Occurrences(tpage, "<span class=\"muted\">не прочитано</span>"), 2u);
  EXPECT_THAT(tpage, HasSubstr("<div class=\"stat-value\">—</div><div class=\"stat-label\">без типа проверки</div>"));
  EXPECT_THAT(tpage, Not(HasSubstr("stat-warning")));

  // Check types readable, groups not: no form, and no claim that there are
  // no groups.
  ServerFixture g;
  // The mirror case, with a fixture of its own so that the check types are readable again.
  scriptTables(g);
  g.tolvane.Script("GET", "/api/v1/admin/config/targets", {503, R"({"error":"down"})"});
  const std::string cpage = g.Get("/check-types").Body();
  EXPECT_THAT(cpage, HasSubstr("Не удалось прочитать группы целей, поэтому форма нового типа проверки не показана."));
  EXPECT_THAT(cpage, Not(HasSubstr("Сначала создайте хотя бы одну группу целей")));
  // Read and empty, the groups are asked for.
  ServerFixture e;
  scriptTables(e);
  e.tolvane.Script("GET", "/api/v1/admin/config/targets", {200, "[]"});
  const std::string epage = e.Get("/check-types").Body();
  EXPECT_THAT(epage, HasSubstr("Сначала создайте хотя бы одну группу целей"));
  EXPECT_THAT(epage, Not(HasSubstr("Не удалось прочитать группы целей")));
  // Back to the page with unread groups: the heading of the create form must be missing too, while
  // the table of check types is still there.
  EXPECT_THAT(cpage, Not(HasSubstr("Новый тип проверки")));
  EXPECT_THAT(cpage, HasSubstr("tolvane: 503 down"));
  EXPECT_THAT(cpage, HasSubstr("<td class=\"mono\" data-label=\"Имя\">https</td>"));
  // The table fragment reads only the check types.
  g.tolvane.Script("DELETE", "/api/v1/admin/config/check-types/tls", {204, ""});
  // Taken after the page load, so the difference below belongs to the delete alone.
  const size_t before = g.tolvane.Requests().size();
  g.Do("DELETE", "/check-types/tls");
  auto after = g.tolvane.Targets();
  // The two are the DELETE and the read of the check types; a read of the groups would make it
  // three.
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after.back(), "GET /api/v1/admin/config/check-types");
}

// A list that could not be read is said to be unread, never drawn as an
// empty one: on the page and in the table a change redraws.
TEST(ConfigPages, AnUnreadListIsNotShownAsEmpty) {
  // For each page: its path, the tolvane list behind it, and the text shown when that list is
  // empty.
  struct Case {
    std::string page, list, empty;
  } cases[] = {
      {"/validators", "/api/v1/admin/config/validators", "Валидаторов нет."},
      {"/sites", "/api/v1/admin/config/sites", "Площадок пока нет"},
      {"/targets", "/api/v1/admin/config/targets", "Групп целей нет."},
      {"/check-types", "/api/v1/admin/config/check-types", "Типов проверок нет."},
  };
  const std::string unread = "Список не удалось прочитать, поэтому он не показан.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ServerFixture f;
    scriptTables(f);
    f.tolvane.Script("GET", c.list, {500, R"({"error":"db"})"});
    const std::string page = f.Get(c.page).Body();
    EXPECT_THAT(page, HasSubstr(unread));
    EXPECT_THAT(page, Not(HasSubstr(c.empty)));
    EXPECT_THAT(page, HasSubstr("tolvane: 500 db"));
    // Read and empty, the list says it is empty.
    f.tolvane.Script("GET", c.list, {200, "[]"});
    const std::string empty = f.Get(c.page).Body();
    EXPECT_THAT(empty, HasSubstr(c.empty));
    EXPECT_THAT(empty, Not(HasSubstr(unread)));
  }
  // The table a change redraws.
  ServerFixture f;
  scriptTables(f);
  f.tolvane.Script("GET", "/api/v1/admin/config/validators", {500, R"({"error":"db"})"});
  f.tolvane.Script("DELETE", "/api/v1/admin/config/validators/v1", {200, R"({"ok":true})"});
  // The delete itself succeeds and the read after it fails; the redrawn table must say so instead
  // of looking as if the last validator was gone.
  EXPECT_THAT(f.Do("DELETE", "/validators/v1").Body(), HasSubstr(unread));
  // Groups unread: no figure of the targets page is a count.
  f.tolvane.Script("GET", "/api/v1/admin/config/targets", {500, R"({"error":"db"})"});
  const std::string targets = f.Get("/targets").Body();
  // The check types are still readable here, but loadTargetsPage returns before asking for them,
  // so the four figures all turn into dashes.
  EXPECT_EQ(Occurrences(targets, "<div class=\"stat-value\">—</div>"), 4u);
}

// Pins the attributes htmx acts on and the fields the row forms send, since the update handlers
// depend on their exact names and values.
TEST(ConfigPages, TableMarkup) {
  ServerFixture f;
  scriptTables(f);
  const std::string v = f.Get("/validators").Body();
  EXPECT_THAT(v, HasSubstr("hx-delete=\"/validators/v1\""));
  EXPECT_THAT(v, HasSubstr("hx-confirm=\"Удалить валидатор v1?\""));
  // A validator in diagnostic gets no delete button.
  EXPECT_THAT(v, Not(HasSubstr("hx-delete=\"/validators/v2\"")));
  EXPECT_THAT(v, HasSubstr("<a href=\"/diagnostics\">Диагностика</a>"));
  EXPECT_THAT(v, HasSubstr("<span class=\"pill pill-warning\">diagnostic</span>"));
  const std::string s = f.Get("/sites").Body();
  EXPECT_THAT(s, HasSubstr("hx-confirm=\"Удалить слот 1 (site-1)?\""));
  EXPECT_THAT(s, HasSubstr("hx-put=\"/sites/1\""));
  const std::string c = f.Get("/check-types").Body();
  // The tls row is off, so its button sends 1. The hidden field carries its groups joined by a
  // comma, ghost included, because the update replaces the whole list and a group left out would
  // be lost by the toggle.
  EXPECT_THAT(c, HasSubstr("<input type=\"hidden\" name=\"targets\" value=\"g,ghost\">\n<button type=\"submit\" name=\"enabled\" value=\"1\" class=\"btn btn-ghost btn-sm\">Включить</button>"));
  // A row that is on sends 0, which handleCheckTypeUpdate takes as off.
  EXPECT_THAT(c, HasSubstr("<button type=\"submit\" name=\"enabled\" value=\"0\" class=\"btn btn-ghost btn-sm\">Выключить</button>"));
  // The create form has one checkbox for each group, all under the same field name, so the names
  // arrive as separate values and need no splitting. The value is the plain name, not the encoded
  // one.
  EXPECT_THAT(c, HasSubstr("<input type=\"checkbox\" name=\"targets\" value=\"a/b\"> a/b</label>"));

  f.tolvane.Script("GET", "/api/v1/admin/config/validators", {200, "[]"});
  // A JSON null in place of the list counts as read and empty, not as a failed read.
  f.tolvane.Script("GET", "/api/v1/admin/config/sites", {200, "null"});
  EXPECT_THAT(f.Get("/validators").Body(), HasSubstr("Валидаторов нет."));
  EXPECT_THAT(f.Get("/sites").Body(), HasSubstr("Площадок пока нет — добавьте первую формой выше."));
}

}  // namespace
}  // namespace dashboard
