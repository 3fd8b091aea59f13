/*
 * Drives the queue page's routes through a server fixture with a scripted tolvane, checking both
 * the HTML that comes back and the calls that went out. The QueuePages constructor scripts working
 * answers for the page's four reads, and a test changes one by scripting the same method and path
 * again. Replies are tied to the path and not to the query, so the same two rows come back for any
 * filter or page. The log of calls grows for as long as a fixture lives, which is why the cases
 * sharing one look only at what was added since they began.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/url.h"

namespace dashboard {
namespace {

using testutil::Occurrences;
using testutil::Scripted;
using testutil::ServerFixture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves as the path of both the list read and the submit; the single-address, clear and scan
// paths extend it.
constexpr const char* kList = "/api/v1/admin/ips";

// A fixture whose tolvane answers the reads of the queue page.
struct QueuePages : ::testing::Test {
  QueuePages() {
    // Two rows with a total of 120 make three pages at the default 50, so pages 2 and 3 are valid
    // and are not clamped. One row is finished and one is still being checked, to get both kinds
    // of row action, and the second address carries slashes and dot segments to test URL escaping.
    f.tolvane.Script("GET", kList, {200, R"({"items":[{"IPAddress":"203.0.113.7","State":"done","OverallResult":"pass"},)"
                                         R"({"IPAddress":"1.2.3.4/../../validators/v1","State":"checking"}],"total":120})"});
    f.tolvane.Script("GET", "/api/v1/admin/config/orchestrator", {200, R"({"fip_settle_seconds":30})"});
    // Differs from the list's 120 so that a text showing the whole queue's size can be told from
    // one showing the filtered count.
    f.tolvane.Script("GET", "/api/v1/admin/status", {200, R"({"total_ips":500})"});
    f.tolvane.Script("GET", "/api/v1/admin/ips/scan", {200, R"({"state":"idle"})"});
  }
  // Targets read as "METHOD path?query", so a prefix also matches longer paths below it.
  std::vector<std::string> calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& t : f.tolvane.Targets()) {
      if (t.starts_with(prefix)) out.push_back(t);
    }
    return out;
  }
  ServerFixture f;
};

// The same URL asked for in three ways. A history restore carries HX-Request as well, but htmx
// then rebuilds the page from the answer, so the table alone would not be enough.
TEST_F(QueuePages, WholePageOrTableAlone) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"browser load", {}, true},
      {"htmx table request", {{"HX-Request", "true"}}, false},
      {"history restore", {{"HX-Request", "true"}, {"HX-History-Restore-Request", "true"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.Do("GET", "/ips?state=result:pass&per_page=25", {}, c.headers);
    ASSERT_EQ(w.Status(), 200);
    const std::string& body = w.Body();
    EXPECT_EQ(body.find("<!DOCTYPE html>") != std::string::npos, c.whole);
    EXPECT_EQ(body.find("id=\"scan-progress\"") != std::string::npos, c.whole);
    // Exactly one in either form: the id is a swap target and must be unique in the document.
    EXPECT_EQ(Occurrences(body, "id=\"ips-table-wrap\""), 1u);
    // The table alone carries the banner and the sidebar's link state.
    EXPECT_EQ(Occurrences(body, "hx-swap-oob=\"true\""), c.whole ? 0u : 2u);
    if (c.whole) {
      // The prefix makes a round trip: parseIPsFilter moves "pass" into Result, and Token puts
      // "result:" back so that this option is the selected one.
      EXPECT_THAT(body, HasSubstr("<option value=\"result:pass\" selected>результат: pass</option>"));
      EXPECT_THAT(body, HasSubstr("<option value=\"25\" selected>25</option>"));
    }
  }
}

// A filtered second page, where the row links, confirmation texts, context fields and pager all
// depend on the request.
TEST_F(QueuePages, TableMarkup) {
  auto w = f.Get("/ips?state=queued&page=2");
  const std::string& body = w.Body();
  // A stored address with dot segments stays one path segment in every URL.
  EXPECT_THAT(body, HasSubstr("hx-delete=\"/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1\""));
  EXPECT_THAT(body, HasSubstr("href=\"/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1\""));
  EXPECT_THAT(body, Not(HasSubstr("=\"/ips/1.2.3.4/")));
  // Finished rows offer a recheck, others a cancel; both send only the context fields.
  EXPECT_THAT(body, HasSubstr("hx-post=\"/ips/203.0.113.7/recheck\" hx-params=\"page,per_page,q,state,result\""));
  EXPECT_THAT(body, HasSubstr("hx-post=\"/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1/cancel\""));
  // Text for people shows the address as stored; only URLs carry the percent-encoded form.
  EXPECT_THAT(body, HasSubstr("hx-confirm=\"Остановить проверку 1.2.3.4/../../validators/v1?\""));
  EXPECT_THAT(body, HasSubstr("hx-confirm=\"Удалить 203.0.113.7 без возможности восстановления?\""));
  // The 120 here is Total from the list, while the 500 in the next check is QueueTotal, which
  // loadIPsData takes from the status because a state filter is set.
  EXPECT_THAT(body, HasSubstr("hx-confirm=\"Удалить ВСЕ 120 адресов по текущему фильтру, включая идущие проверки? Действие необратимо.\""));
  EXPECT_THAT(body, HasSubstr("hx-confirm=\"Удалить ВСЕ 500 адресов из очереди, включая идущие проверки? Действие необратимо.\""));
  EXPECT_THAT(body, HasSubstr("Выбраны все 120 адресов по фильтру (не только на этой странице)."));
  EXPECT_THAT(body, HasSubstr("<span class=\"pill pill-success\">pass</span>"));
  // These hidden fields are what hx-params lets an action send, so the redraw after it stays on
  // the same page with the same filter.
  EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" class=\"ips-ctx\" name=\"page\" value=\"2\">"));
  EXPECT_THAT(body, HasSubstr("<input type=\"hidden\" class=\"ips-ctx\" name=\"state\" value=\"queued\">"));
  // A link to the current page names the default per_page although the request did not, and keeps
  // the filter. The ampersands are escaped because the URL stands in an attribute.
  EXPECT_THAT(body, HasSubstr("hx-get=\"/ips?page=2&amp;per_page=50&amp;state=queued\""));
  // Page 2 at 50 a page starts at offset 50, hence rows 51 to 100, and 120 / 50 rounds up to 3
  // pages. The range follows from paging, not from the two rows returned.
  EXPECT_THAT(body, HasSubstr("Показано 51–100 из 120"));
  EXPECT_THAT(body, HasSubstr("<span class=\"pager-pos\">2 / 3</span>"));
}

// A null item list has to read as an empty one. Which text appears depends on whether a filter is
// active: a plain /ips says the queue is empty, while q=10. says nothing matched.
TEST_F(QueuePages, EmptyTableTexts) {
  f.tolvane.Script("GET", kList, {200, R"({"items":null,"total":0})"});
  EXPECT_THAT(f.Fragment("/ips").Body(), HasSubstr("Очередь пуста."));
  EXPECT_THAT(f.Fragment("/ips?q=10.").Body(), HasSubstr("Ничего не найдено по текущему фильтру."));
}

// The full page treats the scan status as optional: a failure is logged and the panel is drawn
// from a default scanProgressData, whose Poll is false. The status route differs, as it keeps
// polling on a 503.
TEST_F(QueuePages, ScanStatusFailureOnTheFullPage) {
  f.tolvane.Script("GET", "/api/v1/admin/ips/scan", {503, R"({"error":"busy"})"});
  auto w = f.Get("/ips");
  EXPECT_EQ(f.Count("level=WARN msg=\"ips: scan status unavailable\" err=\"tolvane: 503 busy\""), 1u)
      << ::testing::PrintToString(f.Lines());
  EXPECT_THAT(w.Body(), HasSubstr("Найти все свободные Floating IP проекта и поставить их в очередь."));
  EXPECT_THAT(w.Body(), Not(HasSubstr("every 2s")));
  // The table's load went well, so no banner.
  EXPECT_THAT(w.Body(), Not(HasSubstr("role=\"alert\"")));
}

// Each case sends one request and expects at most one change, followed by the list read of the
// redraw. All cases share the fixture, so their calls pile up in one log.
TEST_F(QueuePages, SubmitAndActions) {
  f.tolvane.Script("POST", kList, {200, "{}"});
  // Scripted under the encoded path, because that is how the address has to arrive: as one
  // segment.
  f.tolvane.Script("DELETE", "/api/v1/admin/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1", {204, ""});
  f.tolvane.Script("POST", "/api/v1/admin/ips/203.0.113.7/cancel", {409, R"({"error":"not cancellable"})"});
  f.tolvane.Script("POST", "/api/v1/admin/ips/clear", {200, R"({"count":3})"});
  struct Case {
    std::string name, method, target, body;
    std::string wantCall;    // the change tolvane receives; empty: none
    std::string wantBanner;  // empty: the banner is cleared
    std::string wantList;    // the redraw's list query; empty: the page is left as it is
    bool wantAccepted = false;  // the submit form may empty itself
  };
  const std::vector<Case> cases = {
      {"only blanks and commas", "POST", "/ips", "addresses=+%2C+%0A%2C&page=2&state=queued", "",
       "<div role=\"alert\" class=\"alert alert-warning\">укажите хотя бы один адрес</div>", ""},
      {"one entry that is no address sends nothing", "POST", "/ips",
       "addresses=203.0.113.5%0D%0A203.0.113.6%2C+100.64.30.x+%0A%0A10.0.0.1%2F24", "",
       "<div role=\"alert\" class=\"alert alert-warning\">Ничего не отправлено: записи не являются IP-адресами — "
       "строка 2: «100.64.30.x»; строка 4: «10.0.0.1/24». Исправьте их и отправьте список снова.</div>",
       ""},
      {"submit keeps duplicates", "POST", "/ips", "addresses=203.0.113.5%0D203.0.113.5%2C2001:DB8::1&per_page=25",
       "POST /api/v1/admin/ips", "", "GET /api/v1/admin/ips?limit=25&order=sequence", true},
      {"delete reads its context from the query", "DELETE",
       "/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1?page=2&state=queued", "",
       "DELETE /api/v1/admin/ips/1.2.3.4%2F..%2F..%2Fvalidators%2Fv1", "",
       "GET /api/v1/admin/ips?limit=50&offset=50&order=sequence&state=queued"},
      {"cancel refused", "POST", "/ips/203.0.113.7/cancel", "q=203", "POST /api/v1/admin/ips/203.0.113.7/cancel",
       "<div role=\"alert\" class=\"alert alert-warning\">tolvane: 409 not cancellable</div>",
       "GET /api/v1/admin/ips?limit=50&order=sequence&q=203"},
      {"delete selected without boxes", "POST", "/ips/delete", "page=1&scope=", "",
       "<div role=\"alert\" class=\"alert alert-warning\">ничего не выбрано</div>",
       "GET /api/v1/admin/ips?limit=50&order=sequence"},
      {"clear", "POST", "/ips/clear", "page=3", "POST /api/v1/admin/ips/clear", "",
       "GET /api/v1/admin/ips?limit=50&offset=100&order=sequence"},
      {"malformed body", "POST", "/ips", "addresses=%zz", "", "invalid form: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks where this case's calls begin in the shared log.
    const size_t before = f.tolvane.Requests().size();
    auto w = f.Do(c.method, c.target, c.body, {{"Content-Type", "application/x-www-form-urlencoded"}, {"HX-Request", "true"}});
    // Refusals answer 200 too: by default htmx does not swap content from an error status, so the
    // banner would not be shown.
    ASSERT_EQ(w.Status(), 200);
    std::vector<std::string> made;
    auto all = f.tolvane.Targets();
    for (size_t i = before; i < all.size(); i++) made.push_back(all[i]);
    std::vector<std::string> want;
    if (!c.wantCall.empty()) want.push_back(c.wantCall);
    if (!c.wantList.empty()) want.push_back(c.wantList);
    // A redraw goes on to read the settings, and the status when a filter is set, so only the
    // leading calls are compared. Checking the size first means the resize can only shorten the
    // list.
    ASSERT_GE(made.size(), want.size());
    made.resize(want.size());
    EXPECT_EQ(made, want);
    EXPECT_EQ(w.Header().Get("HX-Trigger"), c.wantAccepted ? "form-accepted" : "");
    // With HX-Reswap "none" htmx leaves the target alone but still applies out-of-band parts, so
    // the banner arrives while the table and the typed text stay.
    if (c.wantList.empty()) {
      // Nothing was done, so nothing is redrawn and every field keeps its text.
      EXPECT_EQ(w.Header().Get("HX-Reswap"), "none");
      EXPECT_THAT(w.Body(), Not(HasSubstr("id=\"ips-table-wrap\"")));
    } else {
      EXPECT_THAT(w.Body(), HasSubstr("id=\"ips-table-wrap\""));
    }
    if (c.wantBanner.empty()) {
      // Success sends an empty banner instead of none, which removes the message of an earlier
      // failure.
      EXPECT_THAT(w.Body(), HasSubstr("<div id=\"error-banner\" hx-swap-oob=\"true\"></div>"));
    } else {
      EXPECT_THAT(w.Body(), HasSubstr(c.wantBanner));
    }
  }
  // Searches the log of all cases. Every POST to the list path must carry exactly these three
  // addresses, so a refused submit that sent something would fail here as well. `found` keeps the
  // loop from passing when no such call was made.
  auto posted = f.tolvane.Requests();
  bool found = false;
  for (const auto& r : posted) {
    if (r.method == "POST" && r.path == kList) {
      // As typed (trimmed), duplicates kept: tolvane writes each address its own way.
      EXPECT_EQ(nlohmann::json::parse(r.body)["addresses"], nlohmann::json({"203.0.113.5", "203.0.113.5", "2001:DB8::1"}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// tolvane refusing a chunk, or not answering, leaves the text to the operator:
// the form is not told to empty itself, and the table shows what was taken.
TEST_F(QueuePages, SubmitFailureKeepsTheText) {
  // The x delimiter is needed because the message holds a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  f.tolvane.Script("POST", kList, {400, R"x({"error":"too many addresses (max 1000)"})x"});
  // Sent without HX-Request: the actions answer with the table fragment whatever that header says,
  // unlike GET /ips.
  auto w = f.Do("POST", "/ips", "addresses=203.0.113.5", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(w.Header().Get("HX-Trigger"), "");
  EXPECT_THAT(w.Body(), HasSubstr("id=\"ips-table-wrap\""));
  EXPECT_THAT(w.Body(), HasSubstr("alert-warning\">tolvane: 400 too many addresses (max 1000)</div>"));
}

// A full page of 200 ticked IPv6 addresses. Each box adds about 63 bytes once its seven colons are
// escaped, roughly 12600 in all, and the size assertion keeps the body long if the sample
// addresses change.
TEST_F(QueuePages, LongSelectionsTravelInTheBody) {
  f.tolvane.Script("POST", kList, {200, "{}"});
  std::string body = "page=1&per_page=200";
  std::vector<std::string> boxes;
  for (int i = 0; i < 200; i++) {
    boxes.push_back("2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i));
    body += "&addresses=" + platform::QueryEscape(boxes.back());
  }
  ASSERT_GT(body.size(), 8192u);
  auto w = f.Do("POST", "/ips/recheck", body, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_THAT(w.Body(), HasSubstr("<div id=\"error-banner\" hx-swap-oob=\"true\"></div>"));
  auto posts = calls("POST /api/v1/admin/ips");
  // 200 addresses fit into one chunk of kBulkChunk (500), so a single call must carry them all,
  // unescaped and in form order.
  ASSERT_EQ(posts.size(), 1u);
  for (const auto& r : f.tolvane.Requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(nlohmann::json::parse(r.body)["addresses"], nlohmann::json(boxes));
    }
  }
}

// Checks when the panel polls again and when it announces the end of a scan.
TEST_F(QueuePages, ScanPanel) {
  struct Case {
    std::string name, method, target;
    Scripted reply;
    bool wantPoll;
    bool wantFinished;
    std::string wantCall;
  };
  // After a good answer polling follows `running`. After a failure only the status route may go
  // on, and only for a tolvane error without a status code or with one of 500 and above: 503
  // continues, 404 stops, and the same 503 on a start stops. The dry_run comparison is exact, so
  // "True" starts a real scan and no parameter is passed on.
  const std::vector<Case> cases = {
      {"status 503 keeps polling", "GET", "/ips/scan/status", {503, R"({"error":"down"})"}, true, false,
       "GET /api/v1/admin/ips/scan"},
      {"status 404 stops", "GET", "/ips/scan/status", {404, R"({"error":"nope"})"}, false, false,
       "GET /api/v1/admin/ips/scan"},
      {"status not JSON stops", "GET", "/ips/scan/status", {200, "<html>", std::chrono::seconds(0), "text/html"},
       false, false, "GET /api/v1/admin/ips/scan"},
      {"running polls", "GET", "/ips/scan/status", {200, R"({"state":"enqueuing","running":true,"free":10,"added":4})"},
       true, false, "GET /api/v1/admin/ips/scan"},
      {"done finishes", "GET", "/ips/scan/status", {200, R"({"state":"done","running":false,"free":10,"added":10})"},
       false, true, "GET /api/v1/admin/ips/scan"},
      {"a start failure never polls", "POST", "/ips/scan", {503, R"({"error":"down"})"}, false, false,
       "POST /api/v1/admin/ips/scan"},
      {"dry run only for exactly true", "POST", "/ips/scan?dry_run=true", {202, R"({"state":"listing","running":true,"dry_run":true})"},
       true, false, "POST /api/v1/admin/ips/scan?dry_run=true"},
      {"dry_run=True is a real scan", "POST", "/ips/scan?dry_run=True", {202, R"({"state":"listing","running":true})"},
       true, false, "POST /api/v1/admin/ips/scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps replies and calls apart. Only the scan path is scripted, as
    // these two handlers make no other call.
    ServerFixture g;
    g.tolvane.Script(c.method, "/api/v1/admin/ips/scan", c.reply);
    auto w = g.Do(c.method, c.target);
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body().find("hx-trigger=\"every 2s\"") != std::string::npos, c.wantPoll);
    EXPECT_EQ(w.SentHeader().Get("HX-Trigger"), c.wantFinished ? "scan-finished" : "");
    // The "?" is added only for a non-empty query, so the last case also proves that dry_run was
    // not forwarded.
    EXPECT_EQ(g.tolvane.Last().method + " " + g.tolvane.Last().path +
                  (g.tolvane.Last().query.empty() ? "" : "?" + g.tolvane.Last().query),
              c.wantCall);
    // The out-of-band banner comes with every outcome, filled after a failure and empty otherwise.
    EXPECT_THAT(w.Body(), HasSubstr("hx-swap-oob=\"true\""));
  }
}

// Two snapshots of the panel: a dry run in progress, then a scan that ended in an error.
TEST_F(QueuePages, ScanPanelDetails) {
  f.tolvane.Script("GET", "/api/v1/admin/ips/scan",
                   {200, R"({"state":"enqueuing","running":true,"dry_run":true,"pages":2,"discovered":9,"free":8,)"
                         R"("added":3,"requeued":1,"reordered":0,"skipped_in_progress":0})"});
  auto w = f.Get("/ips/scan/status");
  const std::string& b = w.Body();
  // The bar's maximum is the 8 free addresses, and its value 4 matches 3 added plus 1 requeued
  // plus 0 reordered.
  EXPECT_THAT(b, HasSubstr("<progress class=\"scan-bar\" max=\"8\" value=\"4\"></progress>"));
  EXPECT_THAT(b, HasSubstr("пробный запуск: очередь не меняется"));
  // The closing tag right after the reordered count shows that a zero skipped count and an unknown
  // duration are left out.
  EXPECT_THAT(b, HasSubstr("прочитано страниц: 2 · найдено адресов: 9 · свободных: 8 · добавлено: 3 · повторно: 1 · переупорядочено: 0</p>"));
  // Two controls are disabled while a scan runs; the check at the end of the test expects none
  // once it has stopped.
  EXPECT_EQ(Occurrences(b, " disabled>"), 2u);

  f.tolvane.Script("GET", "/api/v1/admin/ips/scan",
                   {200, R"({"state":"error","running":false,"skipped_in_progress":2,"error":"<b>boom</b>",)"
                         R"("started_at":"2023-11-14T22:13:00Z","finished_at":"2023-11-14T22:14:05Z"})"});
  const std::string e = f.Get("/ips/scan/status").Body();
  // From 22:13:00 to 22:14:05 is 65 seconds, shown as 1 min 05 s with the seconds padded. The
  // skipped count appears now that it is 2.
  EXPECT_THAT(e, HasSubstr(" · уже в работе: 2 · время: 1 мин 05 с</p>"));
  // The error text comes from tolvane's answer, so its markup must be shown as text and not become
  // part of the page.
  EXPECT_THAT(e, HasSubstr("<div class=\"alert alert-danger\">&lt;b&gt;boom&lt;/b&gt;</div>"));
  EXPECT_THAT(e, Not(HasSubstr("<progress")));
  EXPECT_EQ(Occurrences(e, " disabled>"), 0u);
}

}  // namespace
}  // namespace dashboard
