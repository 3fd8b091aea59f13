/*
 * Tests the settings routes from form text to the admin request and back to the drawn HTML. The
 * parsers are called directly; the page and change tests go through ServerFixture, whose fake
 * tolvane serves scripted replies and records the requests it gets. The usual order is to script
 * the four reads, script the change, send the form, then check both the recorded request and the
 * returned body. Refusals are checked from both sides: those made before any admin call, and those
 * tolvane itself answers with.
 */
#include "internal/dashboard/settings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using testutil::Occurrences;
using testutil::ServerFixture;

// The pairs around the limits matter most: 1000000 passes and 1000001 doesn't, and 0.0125 minutes
// (0.75 seconds) rounds to 1 while its negative rounds to -1.
TEST(SettingsParse, Minutes) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;  // none: an error
  };
  const std::vector<Case> cases = {
      {"1,5", 90},   {"0.5", 30},     {"0.01", 1},    {"0", 0},           {" 2 ", 120},  {"+3", 180},
      {"-1", -60},   {"0.0125", 1},   {"-0.0125", -1}, {"1e3", 60000},     {"1000000", 60000000},
      {"1e7", {}},   {"1000001", {}}, {"NaN", {}},    {"Inf", {}},        {"", {}},      {"x", {}},
      {"1.5m", {}},  {"++1", {}},     {"+-1", {}},    {"1,5,5", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("text=" + tc.text);
    auto got = parseMinutes(tc.text);
    if (!tc.seconds) {
      ASSERT_FALSE(got);
      // The message must hold the text as typed: "1,5,5" keeps its commas although the parser
      // turns them into points.
      EXPECT_EQ(got.error().text(), "not a number of minutes: \"" + tc.text + "\"");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *tc.seconds);
    }
  }
}

TEST(SettingsParse, PortsAndSubnets) {
  auto ports = parsePortsField(" 22, 80,,443 ");
  ASSERT_TRUE(ports);
  // The first star opens the result, the second the optional list inside it.
  EXPECT_EQ(**ports, (std::vector<int64_t>{22, 80, 443}));
  auto none = parsePortsField(" , ");
  // Commas alone are a success without a list, not an error, so both levels are checked.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = parsePortsField("22 80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "порты должны быть целыми числами через запятую");

  // One input covers a doubled blank, a CRLF ending, an empty line, a missing label, a tab and a
  // final line feed, which must not add a fourth entry.
  subnetList s = parseSubnetsField("10.0.0.0/8  office\r\n\n192.0.2.0/24\n10.1.0.0/16\tx\n");
  ASSERT_EQ(s.Subnets.size(), 3u);
  EXPECT_EQ(s.Subnets[0].CIDR, "10.0.0.0/8");
  EXPECT_EQ(s.Subnets[0].Label, "office");
  EXPECT_EQ(s.Subnets[1].CIDR, "192.0.2.0/24");
  EXPECT_EQ(s.Subnets[1].Label, "");
  EXPECT_EQ(s.Subnets[2].CIDR, "10.1.0.0/16\tx");  // only a blank separates the label
}

// The four settings as the fake serves them.
void scriptReads(ServerFixture& f) {
  // The values are picked to be recognisable in the page: 90 seconds must come out as 1.5 minutes,
  // one subnet has no label, and the other's label holds markup that must be escaped.
  f.tolvane.Script("GET", "/api/v1/admin/config/orchestrator",
                   {200, R"({"fip_settle_seconds":7,"history_retention_cycles":30,"self_check_max_attempts":5})"});
  f.tolvane.Script("GET", "/api/v1/admin/config/inbound-checks",
                   {200, R"({"ports":[22,443],"icmp":true,"tls_checks":[{"port":8443,"version":"1.2"}]})"});
  f.tolvane.Script("GET", "/api/v1/admin/auto-cycle",
                   {200, R"({"enabled":true,"interval_seconds":90,"max_run_seconds":0,"phase":"waiting",)"
                         R"("last_outcome":"completed","last_scanned_free":12,"runs_total":3})"});
  f.tolvane.Script("GET", "/api/v1/admin/config/subnets",
                   {200, R"({"subnets":[{"cidr":"10.0.0.0/8","label":"офис <a>"},{"cidr":"192.0.2.0/24"}]})"});
}

// The body of the last request to `path`; empty with a failure when none.
std::string sentTo(const ServerFixture& f, const std::string& method, const std::string& path) {
  // Returns at the first match in the order Requests() gives, so a test should send only one such
  // request per fixture.
  for (const auto& rq : f.tolvane.Requests()) {
    if (rq.method == method && rq.path == path) return rq.body;
  }
  ADD_FAILURE() << "no " << method << " " << path;
  // ADD_FAILURE doesn't leave the function, and the ASSERT macros can't be used in one that
  // returns a value, so an empty body is returned after the failure is noted.
  return {};
}

// Unlike sentTo, a missing request is just `false` here and records no failure.
bool called(const ServerFixture& f, const std::string& method, const std::string& path) {
  for (const auto& rq : f.tolvane.Requests()) {
    if (rq.method == method && rq.path == path) return true;
  }
  return false;
}

TEST(SettingsPage, ShowsStoredValues) {
  ServerFixture f;
  scriptReads(f);
  auto w = f.Get("/settings");
  ASSERT_EQ(w.Status(), 200);
  const std::string& b = w.Body();
  // Attributes are matched together with their neighbours, so a value in the wrong input doesn't
  // count. The subnet text shows the stored list as lines, with "<a>" escaped and no blank after
  // an entry without a label.
  for (const std::string& part : std::vector<std::string>{
           std::string(R"(name="fip_settle_seconds" min="0" step="1" required value="7")"),
           std::string(R"(name="interval_minutes" min="1" step="any" required value="1.5")"),
           std::string(R"(name="max_run_minutes" min="0" step="any" required value="0")"),
           std::string(R"(value="22, 443")"), std::string(R"(name="icmp" checked)"),
           std::string(R"(<option value="custom" selected>)"), std::string("<fieldset data-tls-fields>"),
           std::string(R"(name="tls_port" min="1" max="65535" step="1" required value="8443")"),
           std::string(R"(<option value="1.2" selected>TLS 1.2</option>)"),
           std::string("Автоцикл включён"), std::string("Выключить"), std::string("пауза между циклами"),
           std::string(R"(<span class="pill pill-success">завершён</span>)"),
           std::string("10.0.0.0/8 офис &lt;a&gt;\n192.0.2.0/24\n</textarea>"),
           std::string(R"(<script src="/static/settings-inbound.js"></script>)"),
       }) {
    // EXPECT rather than ASSERT, so one run lists every missing part.
    EXPECT_NE(b.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(Occurrences(b, "data-tls-row>"), 2u);  // the stored row and the template's
}

// A panel whose read failed says so and offers no form: saving it would
// write zeros, or an empty list, over what tolvane stores.
TEST(SettingsPage, AFailedReadShowsNoForm) {
  // Each case breaks one read and names the panel that must lose its form; the other three cases
  // then serve as the list of panels that must keep theirs.
  struct Case {
    std::string read;   // the failing read
    std::string panel;  // its panel's id
    std::string field;  // a field of its form
  };
  const std::vector<Case> cases = {
      {"/api/v1/admin/config/orchestrator", "check-settings-panel", R"(name="fip_settle_seconds")"},
      {"/api/v1/admin/config/inbound-checks", "inbound-settings-panel", R"(name="tls_mode")"},
      {"/api/v1/admin/auto-cycle", "auto-cycle-panel", R"(name="interval_minutes")"},
      {"/api/v1/admin/config/subnets", "subnet-settings-panel", R"(name="subnets")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    ServerFixture f;
    scriptReads(f);
    // Scripted after scriptReads, so it takes the place of the good reply for this one path.
    f.tolvane.Script("GET", c.read, {500, R"({"error":"store closed"})"});
    // The change itself succeeds, so renderSettings goes on to the reads and meets the failing one
    // there.
    f.tolvane.Script("POST", "/api/v1/admin/auto-cycle/start", {200, "{}"});
    for (bool fragment : {false, true}) {
      // The page, and the form as a change that was made redraws it.
      auto w = fragment ? f.Do("POST", "/settings/auto-cycle/start", "", {{"HX-Request", "true"}}) : f.Get("/settings");
      const std::string& b = w.Body();
      // Cuts the body from the panel's id to the next closing section tag, so a form in a
      // neighbouring panel can't affect the result.
      auto panelOf = [&](const std::string& id) {
        const size_t at = b.find(R"(id=")" + id + "\"");
        if (at == std::string::npos) return std::string();
        return b.substr(at, b.find("</section>", at) - at);
      };
      const std::string panel = panelOf(c.panel);
      // Without this check a missing panel would give an empty string, and the test for no form
      // below would pass on it.
      ASSERT_FALSE(panel.empty()) << b;
      EXPECT_NE(panel.find("Не удалось прочитать настройки этого раздела, поэтому форма не показана: tolvane: 500 store closed."),
                std::string::npos)
          << panel;
      EXPECT_EQ(panel.find("<form"), std::string::npos) << panel;
      // Searched in the whole body, so the field may not turn up outside its panel either.
      EXPECT_EQ(b.find(c.field), std::string::npos);
      // The same error must also be in the page banner, which shows the first failed read.
      EXPECT_NE(b.find("alert-danger\">tolvane: 500 store closed</div>"), std::string::npos);
      // The other panels keep their forms.
      for (const Case& other : cases) {
        if (other.panel == c.panel) continue;
        EXPECT_NE(panelOf(other.panel).find("<form"), std::string::npos) << other.panel;
      }
    }
  }
}

TEST(SettingsChange, SentBodies) {
  // The first group is what the browser sends, the second what tolvane must receive, compared as
  // exact text, so key order and left-out keys count too.
  struct Case {
    std::string name, method, target, form;
    std::string apiMethod, apiPath, sent;
  };
  // In the form bodies "+" stands for a blank and "%2B" for a plus, so "%2B5" is read as +5 and
  // sent as 5. The ingress cases cover the four forms of tls_checks: key left out, null, [] and
  // rows in order. "icmp=yes" must be sent as false, since only "on" counts.
  const std::vector<Case> cases = {
      {"interval with a comma", "PUT", "/settings/auto-cycle", "interval_minutes=1%2C5&max_run_minutes=0", "PUT",
       "/api/v1/admin/auto-cycle", R"({"interval_seconds":90,"max_run_seconds":0})"},
      {"interval rounded", "PUT", "/settings/auto-cycle", "interval_minutes=0.01&max_run_minutes=0.5", "PUT",
       "/api/v1/admin/auto-cycle", R"({"interval_seconds":1,"max_run_seconds":30})"},
      {"check parameters as they stand", "PUT", "/settings",
       "fip_settle_seconds=%2B5&history_retention_cycles=0&self_check_max_attempts=0", "PUT",
       "/api/v1/admin/config/orchestrator",
       R"({"fip_settle_seconds":5,"history_retention_cycles":0,"self_check_max_attempts":0})"},
      {"ports and tls left out", "PUT", "/settings/inbound-checks", "ports=+22%2C+80%2C%2C443+&icmp=on", "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":[22,80,443],"icmp":true})"},
      {"no ports, auto", "PUT", "/settings/inbound-checks", "ports=&tls_mode=auto", "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":null,"icmp":false,"tls_checks":null})"},
      {"disabled", "PUT", "/settings/inbound-checks", "ports=443&icmp=yes&tls_mode=disabled", "PUT",
       "/api/v1/admin/config/inbound-checks", R"({"ports":[443],"icmp":false,"tls_checks":[]})"},
      {"custom rows in order", "PUT", "/settings/inbound-checks",
       "ports=443&tls_mode=custom&tls_port=443&tls_version=1.3&tls_port=8443&tls_version=1.2", "PUT",
       "/api/v1/admin/config/inbound-checks",
       R"({"ports":[443],"icmp":false,"tls_checks":[{"port":443,"version":"1.3"},{"port":8443,"version":"1.2"}]})"},
      {"subnets, second without label", "PUT", "/settings/subnets",
       "subnets=10.0.0.0%2F8++office%0A%0A192.0.2.0%2F24", "PUT", "/api/v1/admin/config/subnets",
       R"({"subnets":[{"cidr":"10.0.0.0/8","label":"office"},{"cidr":"192.0.2.0/24"}]})"},
      {"empty subnets", "PUT", "/settings/subnets", "subnets=", "PUT", "/api/v1/admin/config/subnets",
       R"({"subnets":[]})"},
      {"start", "POST", "/settings/auto-cycle/start", "", "POST", "/api/v1/admin/auto-cycle/start", ""},
      {"stop", "POST", "/settings/auto-cycle/stop", "", "POST", "/api/v1/admin/auto-cycle/stop", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fixture for each case keeps earlier requests out of what sentTo searches.
    ServerFixture f;
    // The reads are needed although a change is tested, because an accepted change redraws all the
    // forms from them.
    scriptReads(f);
    // Scripted under the change's own method, next to the GET reply that some of these paths
    // already have.
    f.tolvane.Script(tc.apiMethod, tc.apiPath, {200, "{}"});
    auto w = f.Do(tc.method, tc.target, tc.form, {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(sentTo(f, tc.apiMethod, tc.apiPath), tc.sent);
    // The whole form comes back with the stored values and a cleared banner.
    EXPECT_NE(w.Body().find(R"(id="check-settings-panel")"), std::string::npos);
    EXPECT_NE(w.Body().find(R"(<div id="error-banner" hx-swap-oob="true"></div>)"), std::string::npos);
  }
}

// Covers input refused before any admin call. Several cases have more than one bad field, to fix
// which message wins.
TEST(SettingsChange, Refusals) {
  struct Case {
    std::string name, target, form;
    std::string message;
    bool inPanel;  // inside the ingress panel rather than the page banner
  };
  // In "settle first" the lone "+" decodes to a blank, and the two bad fields after it must go
  // unreported. In "history untrimmed" the value is " 3 ", refused because these fields aren't
  // trimmed, unlike the pieces of the ports field. The TLS cases with a bad port check that rows
  // are counted from 1.
  const std::vector<Case> cases = {
      {"interval not a number", "/settings/auto-cycle", "interval_minutes=NaN&max_run_minutes=0",
       "интервал должен быть числом минут", false},
      {"interval too large", "/settings/auto-cycle", "interval_minutes=1e7&max_run_minutes=0",
       "интервал должен быть числом минут", false},
      {"max run", "/settings/auto-cycle", "interval_minutes=5&max_run_minutes=x",
       "максимальная длительность должна быть числом минут (0 — без лимита)", false},
      {"settle first", "/settings", "fip_settle_seconds=+&history_retention_cycles=x&self_check_max_attempts=x",
       "пауза должна быть целым числом секунд", false},
      {"history untrimmed", "/settings", "fip_settle_seconds=1&history_retention_cycles=+3+&self_check_max_attempts=x",
       "глубина истории должна быть целым числом циклов", false},
      {"attempts fraction", "/settings", "fip_settle_seconds=1&history_retention_cycles=3&self_check_max_attempts=1.5",
       "потолок провалов self-check должен быть целым числом", false},
      {"bad form escape", "/settings/subnets", "subnets=%zz", "invalid form: invalid URL escape &#34;%zz&#34;", false},
      {"ports with a blank", "/settings/inbound-checks", "ports=22+80", "порты должны быть целыми числами через запятую",
       true},
      {"custom without rows", "/settings/inbound-checks", "tls_mode=custom",
       "добавьте хотя бы одну TLS-проверку с портом и версией", true},
      {"custom counts differ", "/settings/inbound-checks", "tls_mode=custom&tls_port=443",
       "добавьте хотя бы одну TLS-проверку с портом и версией", true},
      {"custom bad port in row 2", "/settings/inbound-checks",
       "tls_mode=custom&tls_port=443&tls_version=1.3&tls_port=x&tls_version=1.2",
       "порт в строке TLS 2 должен быть целым числом", true},
      {"custom port untrimmed", "/settings/inbound-checks", "tls_mode=custom&tls_port=+443+&tls_version=1.3",
       "порт в строке TLS 1 должен быть целым числом", true},
      {"unknown mode", "/settings/inbound-checks", "tls_mode=weird", "выберите режим TLS", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerFixture f;
    scriptReads(f);
    // No reply for the PUT is scripted, since none of these forms should get as far as tolvane.
    auto w = f.Do("PUT", tc.target, tc.form, {{"Content-Type", "application/x-www-form-urlencoded"}});
    // A refusal is still answered with 200; the alert and the HX-Reswap header carry the outcome.
    ASSERT_EQ(w.Status(), 200);
    const std::string& b = w.Body();
    // The console's own refusals are warnings; a body that does not read is
    // an error.
    const bool unread = tc.message.starts_with("invalid form");
    // Includes the opening and closing tags, so the class and the whole message must match, not
    // just a part of it.
    const std::string alert = std::string("<div role=\"alert\" class=\"alert ") +
                              (unread ? "alert-danger\">" : "alert-warning\">") + tc.message + "</div>";
    const size_t panel = b.find(R"(<div id="inbound-error" hx-swap-oob="true">)");
    const size_t banner = b.find(R"(<div id="error-banner" hx-swap-oob="true">)");
    const size_t at = b.find(alert);
    ASSERT_NE(at, std::string::npos) << b;
    if (tc.inPanel) {
      EXPECT_TRUE(panel != std::string::npos && at > panel) << b;
      // An ingress refusal must leave the page banner alone, so its element may not be in the
      // reply at all.
      EXPECT_EQ(banner, std::string::npos) << b;
    } else {
      // Also fails when the banner is missing: find then gives npos, the largest size_t, and no
      // position is greater.
      EXPECT_GT(at, banner);
    }
    // Nothing was changed, so the forms are left with what was typed.
    EXPECT_EQ(w.Header().Get("HX-Reswap"), "none");
    EXPECT_EQ(b.find(R"(id="check-settings-panel")"), std::string::npos);
    // Reads are allowed here, but any other method would mean that a refused form had changed
    // something.
    for (const auto& rq : f.tolvane.Requests()) EXPECT_EQ(rq.method, "GET") << rq.path;
  }
}

// These forms pass the console's own parsing, so the refusal has to come from tolvane. The last
// part stops the fake to check a server that can't be reached.
TEST(SettingsChange, TolvaneRefusals) {
  ServerFixture f;
  scriptReads(f);
  f.tolvane.Script("PUT", "/api/v1/admin/config/orchestrator", {400, R"({"error":"self_check_max_attempts must be 1..50"})"});
  f.tolvane.Script("PUT", "/api/v1/admin/config/inbound-checks", {400, R"({"error":"duplicate port 22"})"});

  // An attempts value of 0 is a whole number and passes handleSettingsPut, which checks no range;
  // the scripted 400 supplies the limit.
  auto w = f.Do("PUT", "/settings", "fip_settle_seconds=1&history_retention_cycles=3&self_check_max_attempts=0",
                {{"Content-Type", "application/x-www-form-urlencoded"}});
  // A 400 is drawn as a warning, with the status and tolvane's own reason in the text.
  EXPECT_NE(w.Body().find(R"(<div id="error-banner" hx-swap-oob="true"><div role="alert" class="alert alert-warning">)"
                          "tolvane: 400 self_check_max_attempts must be 1..50</div></div>"),
            std::string::npos)
      << w.Body();

  EXPECT_EQ(w.Header().Get("HX-Reswap"), "none");

  // parsePortsField keeps duplicates, so "22,22" is sent on and refused by the reply.
  auto in = f.Do("PUT", "/settings/inbound-checks", "ports=22,22", {{"Content-Type", "application/x-www-form-urlencoded"}});
  const std::string& b = in.Body();
  const size_t at = b.find("tolvane: 400 duplicate port 22");
  // Must stop the test here: npos is greater than any position, so the order check below would
  // pass without the message.
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(at, b.find(R"(<div id="inbound-error" hx-swap-oob="true">)"));
  EXPECT_EQ(in.Header().Get("HX-Reswap"), "none");
  // Shows that the message came from a real call and not from the console's form checks.
  EXPECT_TRUE(called(f, "PUT", "/api/v1/admin/config/inbound-checks"));

  // tolvane not reached: the typed values stay, the banner and the sidebar
  // say why.
  f.tolvane.Stop();
  // A valid form, so the failed connection is the only reason for a refusal. It is drawn as an
  // error, where the 400 above was a warning.
  auto down = f.Do("PUT", "/settings/subnets", "subnets=203.0.113.0%2F24", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(down.Header().Get("HX-Reswap"), "none");
  EXPECT_NE(down.Body().find("alert-danger\">tolvane недоступен: "), std::string::npos) << down.Body();
  EXPECT_NE(down.Body().find("tolvane · нет связи"), std::string::npos) << down.Body();
}

}  // namespace
}  // namespace dashboard
