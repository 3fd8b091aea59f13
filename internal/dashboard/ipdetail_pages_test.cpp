/*
 * Drives the two address pages through a ServerFixture: a scripted tolvane reply goes in, and the
 * tests look for pieces of HTML in the body. They cover a full reply, failed reads, cycle order,
 * verdicts restored from events, and the escaping of event text. A reply has to be scripted before
 * the page that asks for it is fetched.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using testutil::Occurrences;
using testutil::ServerFixture;
using ::testing::HasSubstr;
using ::testing::Not;

// The traceroute payload is JSON held inside a JSON string, which is why its quotes carry
// backslashes. The note event has plain text as payload and covers the path where nothing is
// decoded.
TEST(IPDetailPage, ShowsTheCurrentAttempt) {
  ServerFixture f;
  f.tolvane.Script(
      "GET", "/api/v1/admin/ips/203.0.113.5",
      {200, R"({"ip":{"IPAddress":"203.0.113.5","State":"checking","AttemptNumber":2,"RetryCount":1,"OwnerValidatorID":"v3"},)"
            R"("checks":[{"Source":"egress","CheckType":"https","Target":"https://x","Success":true,"LatencyMS":12}],)"
            R"("events":[{"EventType":"traceroute_result","SourceType":"validator","SourceID":"v3",)"
            R"("Payload":"{\"target\":\"https://x\",\"host\":\"x\",\"ip\":\"198.51.100.1\",\"status\":\"ok\",\"duration_ms\":40,\"output\":\"<script>alert(1)</script>\"}"},)"
            R"({"EventType":"note","Payload":"<script>raw</script>"}],"self_check_failed_on":["v1","v2"]})"});
  auto w = f.Get("/ips/203.0.113.5");
  ASSERT_EQ(w.Status(), 200);
  const std::string& b = w.Body();
  EXPECT_THAT(b, HasSubstr("<a href=\"/ips\">← К очереди</a>"));
  EXPECT_THAT(b, HasSubstr("<span class=\"mono\">203.0.113.5</span> <span class=\"pill pill-info\">checking</span>"));
  EXPECT_THAT(b, HasSubstr("href=\"/registry/203.0.113.5\">Полная история проверок этого адреса за всё время →</a>"));
  EXPECT_THAT(b, HasSubstr("попытка 2 (повторов: 1) · валидатор v3"));
  EXPECT_THAT(b, HasSubstr("Self-check не прошёл на: v1, v2"));
  EXPECT_THAT(b, HasSubstr("<h3>Проверки (попытка 2)</h3>"));
  // The target, host, address, status and duration come from the decoded payload, and the output
  // must appear escaped inside the pre element.
  EXPECT_THAT(b, HasSubstr("цель https://x (x) · IP 198.51.100.1 · ok · 40 мс<pre class=\"trace-output\">&lt;script&gt;alert(1)&lt;/script&gt;</pre>"));
  EXPECT_THAT(b, HasSubstr("&lt;script&gt;raw&lt;/script&gt;"));
  // The checks for escaped text would still pass if a raw copy were printed elsewhere on the page;
  // these two rule that out.
  EXPECT_THAT(b, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(b, Not(HasSubstr("<script>raw")));
}

// The page itself answers 200; the 404 from tolvane appears in the banner, as a warning.
TEST(IPDetailPage, FailedReadShowsTheBannerAndNoBody) {
  ServerFixture f;
  f.tolvane.Script("GET", "/api/v1/admin/ips/10.9.9.9", {404, R"({"error":"unknown ip: 10.9.9.9"})"});
  auto w = f.Get("/ips/10.9.9.9");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_THAT(w.Body(), HasSubstr("<div role=\"alert\" class=\"alert alert-warning\">tolvane: 404 unknown ip: 10.9.9.9</div>"));
  EXPECT_THAT(w.Body(), Not(HasSubstr("Проверки")));
  EXPECT_THAT(w.Body(), HasSubstr("aria-current=\"page\">Очередь IP</a>"));
}

// The slash in "a/b" stays encoded as %2F in both the page path and the scripted API path, so the
// address remains one segment. Both stored verdicts are empty, so the results come from the
// aggregated events, one of which spells its key "Result" to check that letter case does not
// matter.
TEST(RegistryDetailPage, CyclesNewestFirst) {
  ServerFixture f;
  f.tolvane.Script(
      "GET", "/api/v1/admin/registry/a%2Fb",
      {200, R"({"registry":{"ip_address":"a/b","total_cycles":3,"last_result":"partial"},)"
            R"("checks":[{"CycleID":1,"AttemptNumber":1,"Success":true,"CheckedAt":"2024-05-01T10:00:00Z"},)"
            R"({"CycleID":1,"AttemptNumber":1,"Success":false,"CheckedAt":"2024-05-01T10:00:05Z"}],)"
            R"("events":[{"CycleID":2,"SourceType":"tolvane","EventType":"aggregated","Payload":"{\"Result\":\"partial\"}","OccurredAt":"2024-05-02T10:00:00Z"},)"
            R"({"CycleID":1,"SourceType":"tolvane","EventType":"aggregated","Payload":"{\"result\":\"pass\"}","OccurredAt":"2024-05-01T11:00:00Z"}],)"
            R"("cycles":[{"cycle_id":1,"run_id":7,"verdict":""},{"cycle_id":2,"run_id":0,"verdict":""}],)"
            R"("self_check_failed_on":null})"});
  auto w = f.Get("/registry/a%2Fb");
  const std::string& b = w.Body();
  EXPECT_THAT(b, HasSubstr("<span class=\"mono\">a/b</span> <span class=\"pill pill-warning\">partial</span> <span class=\"pill pill-neutral\">не в очереди</span>"));
  EXPECT_THAT(b, HasSubstr("всего циклов проверки: 3"));
  // Cycle 2: known from one event only; cycle 1: checks plus a restored pass.
  const size_t c2 = b.find("Цикл №2");
  const size_t c1 = b.find("Запуск №7 · Цикл №1");
  // find gives npos, the largest size_t, for a missing text, so without these two checks a missing
  // cycle 1 would still pass the order test.
  ASSERT_NE(c2, std::string::npos);
  ASSERT_NE(c1, std::string::npos);
  EXPECT_LT(c2, c1);
  // Cycle 2 has no checks, so its time is that of its aggregated event.
  EXPECT_THAT(b, HasSubstr("<time datetime=\"2024-05-02T10:00:00Z\">"));
  EXPECT_THAT(b, HasSubstr("Цикл №2</span> <span class=\"pill pill-warning\">partial</span> · Проверок нет</summary>"));
  EXPECT_THAT(b, HasSubstr("Цикл №1</span> <span class=\"pill pill-success\">pass</span> · Успешно 1 из 2</summary>"));
  EXPECT_THAT(b, HasSubstr("попытка — (повторов: —)"));
  // The reply counts 3 cycles in total but its checks and events yield two, which calls for this
  // note.
  EXPECT_THAT(b, HasSubstr("показаны только сохранённые циклы — более старые уже вытеснены."));
  EXPECT_THAT(b, HasSubstr("aria-current=\"page\">Реестр</a>"));
}

// A queued address whose cycle 4 has no checks or events gets no cycle entry, so the page says
// there are no checks yet.
TEST(RegistryDetailPage, QueuedAndFailed) {
  ServerFixture f;
  f.tolvane.Script("GET", "/api/v1/admin/registry/10.0.0.1",
                   {200, R"({"registry":{"ip_address":"10.0.0.1"},"current_ip":{"IPAddress":"10.0.0.1","State":"queued","CycleID":4}})"});
  const std::string queued = f.Get("/registry/10.0.0.1").Body();
  EXPECT_THAT(queued, HasSubstr("<a class=\"pill pill-info\" href=\"/ips/10.0.0.1\">queued · в очереди</a>"));
  EXPECT_THAT(queued, HasSubstr("<p class=\"muted\">Проверок пока нет.</p>"));

  // A 503 is expected in a danger banner, where the 404 of the queue page gets a warning.
  f.tolvane.Script("GET", "/api/v1/admin/registry/10.0.0.2", {503, R"({"error":"store busy"})"});
  const std::string failed = f.Get("/registry/10.0.0.2").Body();
  EXPECT_THAT(failed, HasSubstr("<div role=\"alert\" class=\"alert alert-danger\">tolvane: 503 store busy</div>"));
  // Nothing is known of the address, so nothing is claimed about it.
  EXPECT_THAT(failed, Not(HasSubstr("Проверок пока нет.")));
  // Cycles are drawn as collapsible blocks, so a failed read must leave none.
  EXPECT_EQ(Occurrences(failed, "<details"), 0u);
}

}  // namespace
}  // namespace dashboard
