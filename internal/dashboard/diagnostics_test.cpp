/*
 * Sends requests to the diagnostics routes through ServerFixture and checks the HTML and headers
 * that come back, the JSON that reached tolvane and the log lines. Table tests build a new fixture
 * for each case, because a stopped fake cannot be started again and its request log would carry
 * over. The expected strings are literal markup, so a change to the templates has to be matched
 * here.
 */
#include "internal/dashboard/diagnostics.h"

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using testutil::Occurrences;
using testutil::ServerFixture;

const char kForm[] = "application/x-www-form-urlencoded";

// Of the four validators only v1 and v4 are free: v2 has no port and v3 is busy. One hold has
// markup in its note so that escaping can be checked, and the two holds give the count in the
// button that releases all.
void scriptLists(ServerFixture& f) {
  f.tolvane.Script("GET", "/api/v1/admin/diagnostics",
                   {200, R"([{"address":"203.0.113.5","validator_id":"v1","fip_id":"f1","note":"","created_at":"2026-12-01T10:00:00Z"},)"
                         R"({"address":"203.0.113.6","validator_id":"v2","fip_id":"f2","note":"tcpdump <b>","created_at":"2026-12-01T10:00:00Z"}])"});
  f.tolvane.Script("GET", "/api/v1/admin/config/validators",
                   {200, R"([{"validator_id":"v1","os_port_id":"p1","state":"idle"},)"
                         R"({"validator_id":"v2","os_port_id":"","state":"idle"},)"
                         R"({"validator_id":"v3","os_port_id":"p3","state":"busy"},)"
                         R"({"validator_id":"v4","os_port_id":"p4","state":"idle"}])"});
}

// Scripts `reply`, or stops the fake when its status is 0 (tolvane unreachable).
void answerOrStop(ServerFixture& f, const std::string& method, const std::string& path, testutil::Scripted reply) {
  if (reply.status == 0) {
    // The console keeps the URL it was built with, so its next call finds no listener. Nothing can
    // be scripted on this fixture afterwards.
    f.tolvane.Stop();
  } else {
    f.tolvane.Script(method, path, std::move(reply));
  }
}

std::string bodyTo(const ServerFixture& f, const std::string& method, const std::string& path) {
  for (const auto& rq : f.tolvane.Requests()) {
    if (rq.method == method && rq.path == path) return rq.body;
  }
  return "<none>";
}

TEST(DiagnosticsKey, Alphabet) {
  const std::regex re("^[A-Z2-7]{26}$");
  auto a = newOperationKey();
  auto b = newOperationKey();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, re)) << *a;
  // A key carries 26 x 5 = 130 random bits, so two equal ones would mean that the bytes are not
  // fresh, not that chance struck.
  EXPECT_NE(*a, *b);
}

TEST(DiagnosticsPage, HoldsValidatorsAndResume) {
  ServerFixture f;
  scriptLists(f);
  // The query decodes to OP/1. The page must escape the slash again in the poll URL, while the log
  // line shows the plain id.
  auto w = f.Get("/diagnostics?operation=OP%2F1");
  const std::string& b = w.Body();
  for (const std::string& part : std::vector<std::string>{
           std::string(R"(<option value="v1">v1 (p1)</option>)"), std::string(R"(<option value="v4">v4 (p4)</option>)"),
           std::string(R"(data-pending="true" hx-get="/diagnostics/operations/OP%2F1" hx-trigger="load, every 1s")"),
           std::string("Проверяем статус операции…"), std::string("tcpdump &lt;b&gt;"),
           std::string(R"(hx-confirm="Отвязать 203.0.113.5?")"), std::string(R"(hx-confirm="Отвязать все адреса (2)?")"),
           std::string(R"(id="diagnostics-submit" class="btn btn-primary" disabled)"),
       }) {
    EXPECT_NE(b.find(part), std::string::npos) << part;
  }
  // The search includes the option's "(" because v2 also appears in the holds table, where it
  // belongs.
  EXPECT_EQ(b.find(">v2 ("), std::string::npos);
  EXPECT_EQ(b.find(">v3 ("), std::string::npos);
  std::smatch m;
  // A new key is issued even while the page follows an earlier operation.
  ASSERT_TRUE(std::regex_search(b, m, std::regex(R"re(id="diagnostics-key" name="operation_id" value="([A-Z2-7]{26})")re")));
  // One line for each of the two reads, holds and validators.
  EXPECT_EQ(f.Count("diagnostic dashboard request"), 2u);
  EXPECT_EQ(f.Count("operation_id=OP/1 stage=list_holds"), 1u) << testing::PrintToString(f.Lines());
}

TEST(DiagnosticsPage, BothReadsFailJoined) {
  ServerFixture f;
  f.tolvane.Stop();
  auto w = f.Get("/diagnostics");
  const std::string& b = w.Body();
  // The first admin API error of the two wins.
  EXPECT_EQ(Occurrences(b, "tolvane недоступен"), 2u) << b;  // banner text and the sidebar's title
  // The holds section is still drawn, as an empty list under the banner.
  EXPECT_NE(b.find("Удерживаемых адресов нет."), std::string::npos);
}

// Covers the three kinds of outcome: accepted, refused for good, and unknown. Only the accepted
// one polls, changes the URL and hands out a new key. Only the unknown ones, 500 and no answer,
// offer the link to check the status, and they leave the form's key alone so that a resend repeats
// it.
TEST(DiagnosticsStart, Outcomes) {
  struct Case {
    std::string name;
    int status;  // tolvane's answer; 0: unreachable
    std::vector<std::string> has, hasNot;
    bool replaceURL;
  };
  const std::vector<Case> cases = {
      {"accepted",
       202,
       {R"(data-pending="true" hx-get="/diagnostics/operations/KEYKEYKEYKEYKEYKEY" hx-trigger="load, every 1s")",
        "<td>A</td><td><span class=\"pill pill-neutral\">В очереди</span>", "<td>C</td>",
        R"(<div id="error-banner" hx-swap-oob="true"></div>)"},
       {"Проверить статус"},
       true},
      {"conflict",
       409,
       {R"(<section id="diagnostics-operation">)", "alert-warning\">tolvane: 409 id reused</div>"},
       {"Проверить статус", "id=\"diagnostics-key\"", "data-pending"},
       false},
      {"server error",
       500,
       {"Запуск операции пока не подтверждён. Можно проверить её статус или повторить отправку. "
        "<a href=\"/diagnostics?operation=KEYKEYKEYKEYKEYKEY\">Проверить статус</a>",
        "alert-danger"},
       {"id=\"diagnostics-key\"", "data-pending"},
       false},
      {"unreachable",
       0,
       {"Запуск операции пока не подтверждён.", "href=\"/diagnostics?operation=KEYKEYKEYKEYKEYKEY\""},
       {"id=\"diagnostics-key\""},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerFixture f;
    answerOrStop(f, "POST", "/api/v1/admin/diagnostics/operations",
                 {tc.status, tc.status < 300 ? R"({"id":"KEYKEYKEYKEYKEYKEY"})" : R"({"error":"id reused"})"});
    // The addresses decode to "A", a newline, then "B, C", so one field exercises the newline, the
    // comma and the space as separators.
    auto w = f.PostForm("/diagnostics/operations",
                        "operation_id=KEYKEYKEYKEYKEYKEY&addresses=A%0AB%2C+C&validator_id=v2&note=n");
    const std::string& b = w.Body();
    for (const auto& part : tc.has) EXPECT_NE(b.find(part), std::string::npos) << part << "\n" << b;
    for (const auto& part : tc.hasNot) EXPECT_EQ(b.find(part), std::string::npos) << part;
    EXPECT_EQ(w.SentHeader().Get("HX-Replace-Url"),
              tc.replaceURL ? "/diagnostics?operation=KEYKEYKEYKEYKEYKEY" : "");
    // With the fake stopped no request was recorded, so there is no body to compare.
    if (tc.status != 0) {
      // The validator goes to A alone; for B and C the field is left out instead of being sent
      // empty.
      EXPECT_EQ(bodyTo(f, "POST", "/api/v1/admin/diagnostics/operations"),
                R"({"id":"KEYKEYKEYKEYKEYKEY","items":[{"address":"A","validator_id":"v2"},{"address":"B"},{"address":"C"}],"note":"n"})");
    }
    if (tc.replaceURL) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          b, m, std::regex(R"re(<input type="hidden" id="diagnostics-key" name="operation_id" value="([A-Z2-7]{26})" hx-swap-oob="true">)re")));
      // A form that kept the accepted key would send its next operation under an id already in
      // use.
      EXPECT_NE(m[1].str(), "KEYKEYKEYKEYKEYKEY");
    }
  }
}

TEST(DiagnosticsStart, NoAddressNoCall) {
  ServerFixture f;
  // Decodes to a space, a comma, CR LF and a comma: a field that is not empty yet holds no
  // address.
  auto w = f.PostForm("/diagnostics/operations", "operation_id=K&addresses=+%2C%0D%0A%2C");
  EXPECT_NE(w.Body().find("alert-warning\">укажите хотя бы один адрес</div>"), std::string::npos) << w.Body();
  // The refusal is the console's own, made before any call to tolvane.
  EXPECT_TRUE(f.tolvane.Requests().empty());
}

// Checks when polling goes on and when it ends. It goes on while an item is unfinished or tolvane
// may recover (503, no answer). It ends on a settled operation, on 404 or 400, and on a 200 whose
// body is not JSON, since asking again is not expected to help there.
TEST(DiagnosticsOperation, Polls) {
  struct Case {
    std::string name;
    int status;  // 0: unreachable
    std::string body;
    bool poll;
    std::string message;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"settled", 200,
       R"({"id":"OP1","items":[{"address":"A","status":"attached","validator_id":"v1"},{"address":"B","status":"rejected","reason":"no free validator"}]})",
       false, "", true},
      {"one running", 200, R"({"id":"OP1","items":[{"address":"A","status":"attached"},{"address":"B","status":"running"}]})",
       true, "", false},
      {"unknown", 404, R"({"error":"not found"})", false, "Операция не найдена.", false},
      {"refused", 400, R"({"error":"bad id"})", false, "Не удалось получить статус операции.", false},
      {"tolvane failing", 503, R"({"error":"busy"})", true, "Статус временно недоступен. Продолжаем проверять…", false},
      {"unreachable", 0, "", true, "Статус временно недоступен. Продолжаем проверять…", false},
      {"not JSON", 200, "oops", false, "Не удалось получить статус операции.", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerFixture f;
    answerOrStop(f, "GET", "/api/v1/admin/diagnostics/operations/OP1", {tc.status, tc.body});
    auto w = f.Fragment("/diagnostics/operations/OP1");
    const std::string& b = w.Body();
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
    // A failed poll reports inside its own fragment and leaves the page's banner alone.
    EXPECT_EQ(b.find("error-banner"), std::string::npos);
    EXPECT_EQ(b.find("load,"), std::string::npos);  // a poll never asks again at once
    EXPECT_EQ(b.find(R"(hx-trigger="every 1s")") != std::string::npos, tc.poll) << b;
    if (!tc.message.empty()) {
      EXPECT_NE(b.find(tc.message), std::string::npos);
    }
    // The lists are told to reload only by a settled operation. A poll that ends on an error, such
    // as the 404, sends no event.
    EXPECT_EQ(w.SentHeader().Get("HX-Trigger-After-Swap"),
              tc.settled ? R"({"diagnostics-changed":{"operation":"OP1"}})" : "");
    if (tc.settled) {
      EXPECT_NE(b.find(R"(<span class="pill pill-success">привязан к v1</span>)"), std::string::npos);
      EXPECT_NE(b.find(R"(<span class="pill pill-danger">отказ</span> no free validator)"), std::string::npos);
    }
  }
}

TEST(DiagnosticsDetach, Bodies) {
  struct Case {
    std::string name, form, query;
    std::string sent;  // empty: no call
  };
  // In the first case the body joins a repeated field with a comma-separated one. In the second,
  // all wins and the addresses are dropped from the request. In the last, "all=" is empty and so
  // unset, and "+" decodes to a space, which is no address.
  const std::vector<Case> cases = {
      {"values split and joined", "addresses=A&addresses=B%2CC", "", R"({"addresses":["A","B","C"]})"},
      {"all only", "all=yes&addresses=A", "", R"({"all":true})"},
      {"query addresses ignored", "", "?addresses=A", ""},
      {"nothing", "all=&addresses=+", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerFixture f;
    f.tolvane.Script("POST", "/api/v1/admin/diagnostics/detach",
                     {200, R"({"results":[{"address":"A","status":"detached"}]})"});
    auto w = f.PostForm("/diagnostics/detach" + tc.query, tc.form);
    const std::string& b = w.Body();
    if (tc.sent.empty()) {
      // The route is scripted in these cases as well, so the empty log shows that the console
      // refused by itself.
      EXPECT_TRUE(f.tolvane.Requests().empty());
      EXPECT_NE(b.find("alert-warning\">выберите хотя бы один адрес</div>"), std::string::npos) << b;
      // Nothing was asked of tolvane, so the lists have no reason to reload.
      EXPECT_EQ(w.SentHeader().Get("HX-Trigger-After-Swap"), "");
    } else {
      EXPECT_EQ(bodyTo(f, "POST", "/api/v1/admin/diagnostics/detach"), tc.sent);
      EXPECT_NE(b.find(R"(<span class="pill pill-success">отвязан</span>)"), std::string::npos) << b;
      EXPECT_EQ(w.SentHeader().Get("HX-Trigger-After-Swap"), R"({"diagnostics-changed":{"operation":""}})");
    }
  }
}

// After a 500 some addresses may have been released all the same, so the reply must carry both the
// error and the reload event.
TEST(DiagnosticsDetach, FailedCallStillReloads) {
  ServerFixture f;
  f.tolvane.Script("POST", "/api/v1/admin/diagnostics/detach", {500, R"({"error":"cloud down"})"});
  auto w = f.PostForm("/diagnostics/detach", "addresses=A");
  EXPECT_NE(w.Body().find("alert-danger\">tolvane: 500 cloud down</div>"), std::string::npos) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("HX-Trigger-After-Swap"), R"({"diagnostics-changed":{"operation":""}})");
}

TEST(DiagnosticsLists, Refresh) {
  ServerFixture f;
  scriptLists(f);
  auto holds = f.Fragment("/diagnostics/holds?operation=OP1");
  // rfind with position 0 matches only at the start, so this proves that the reply is the bare
  // fragment with no page around it.
  EXPECT_EQ(holds.Body().rfind(R"(<div id="diagnostics-wrap")", 0), 0u) << holds.Body();
  EXPECT_EQ(holds.Body().find("error-banner"), std::string::npos);
  auto vals = f.Fragment("/diagnostics/validators?operation=OP1");
  EXPECT_EQ(vals.Body().rfind(R"(<select id="diag-validator")", 0), 0u);
  // The route does not use the operation to choose validators; it only ties the log line to the
  // operation that caused the reload.
  EXPECT_EQ(f.Count("operation_id=OP1 stage=list_validators"), 1u);

  // Scripts the same route again on the running fake; the test relies on the later reply taking
  // over.
  f.tolvane.Script("GET", "/api/v1/admin/diagnostics", {500, R"({"error":"db locked"})"});
  auto bad = f.Fragment("/diagnostics/holds");
  // With the swap turned off, the old list stays and only the out-of-band parts of the reply take
  // effect: the banner and the connection state checked below.
  EXPECT_EQ(bad.SentHeader().Get("HX-Reswap"), "none");
  EXPECT_EQ(bad.Body().rfind(
                R"(<div id="error-banner" hx-swap-oob="true"><div role="alert" class="alert alert-danger">tolvane: 500 db locked</div></div>)",
                0),
            0u)
      << bad.Body();
  EXPECT_NE(bad.Body().find("tolvane · нет связи"), std::string::npos);
}

}  // namespace
}  // namespace dashboard
