/*
 * Checks the progress estimate on hand-built data, and the page and its fragment through a fixture
 * whose backend answers from scripted replies. The fixture starts with a healthy reply for the
 * paths the page reads; a test replaces what it needs before its request, then looks for exact
 * pieces of HTML, recorded calls or log lines. Replies are scripted by path without the query, so
 * the one for /ips serves the active, queued and completed lists alike, and the same rows can show
 * in several tables. The HTML is compared as literal text, so a change in markup or wording breaks
 * these tests.
 */
#include "internal/dashboard/overview.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"
#include "internal/platform/tz_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace dashboard {
namespace {

using nlohmann::json;
using testutil::Occurrences;
using testutil::Scripted;
using testutil::ServerFixture;

// A fixed instant keeps the sample times, and so the estimates, independent of the clock of the
// machine running the tests.
const WallTime kBase = WallTime{} + std::chrono::seconds(1'790'000'000);

// A finished, passed item whose only varying part is its aggregation time; nullopt gives one that
// is done but carries no time for the estimate to use.
ipQueueItem completedAt(std::optional<WallTime> t) {
  ipQueueItem it;
  it.State = "done";
  it.OverallResult = "pass";
  it.AggregatedAt = t;
  return it;
}

// Completed items newest first, `n` of them spread evenly over `span`.
std::vector<ipQueueItem> spread(int n, Duration span) {
  std::vector<ipQueueItem> out;
  // n items have n - 1 gaps between them, so five over 60 s stand at 0, 15, 30, 45 and 60 s before
  // kBase. A single item has no gap, and the check keeps it from dividing by zero.
  for (int i = 0; i < n; i++) out.push_back(completedAt(kBase - (n > 1 ? span / (n - 1) * i : Duration::zero())));
  return out;
}

// A status with active + queued addresses still to do. The 7 added to the total are the finished
// ones below (5 done, 1 failed, 1 occupied), so the states add up to TotalIPs.
statusResponse remaining(int64_t active, int64_t queued) {
  statusResponse s;
  s.TotalIPs = active + queued + 7;
  s.IPsByState = {{"checking", active}, {"queued", queued}, {"done", 5}, {"failed", 1}, {"occupied", 1}};
  return s;
}

// The expected times follow from the gap between completions times the addresses left. Five items
// over 60 s give 60 / 4 = 15 s each: 10 left take 150 s, which is 2 min 30 s, and 500 left take
// 7500 s, which is 2 h 05 min. Four items are fewer than kETAMinSamples, and equal times give no
// pace, so both leave the text empty. In the last case the product exceeds the int64 nanosecond
// range and the answer stays at its maximum, 2562047 h 47 min.
TEST(OverviewProgress, Estimate) {
  struct Case {
    std::string name;
    std::vector<ipQueueItem> completed;
    statusResponse status;
    bool allowed;
    std::string eta;
  } cases[] = {
      {"four timed items", spread(4, std::chrono::seconds(60)), remaining(5, 5), true, ""},
      {"five over 60 s, 10 left", spread(5, std::chrono::seconds(60)), remaining(4, 6), true, "2 мин 30 с"},
      {"five over 60 s, 500 left", spread(5, std::chrono::seconds(60)), remaining(100, 400), true, "2 ч 05 мин"},
      {"five equal times", spread(5, Duration::zero()), remaining(4, 6), true, ""},
      {"nothing left", spread(5, std::chrono::seconds(60)), remaining(0, 0), true, ""},
      // A queue that nobody works on has no pace, however fast it went before.
      {"queued but nothing in work", spread(5, std::chrono::seconds(60)), remaining(0, 12'345), true, ""},
      {"not allowed (filter or search)", spread(5, std::chrono::seconds(60)), remaining(4, 6), false, ""},
      {"untimed items are skipped",
       [] {
         auto v = spread(5, std::chrono::seconds(60));
         // The untimed item goes in the middle, so the first and last times and the count of timed
         // items stay as in the plain five-item case, and the estimate must come out the same.
         v.insert(v.begin() + 2, completedAt(std::nullopt));
         return v;
       }(),
       remaining(4, 6), true, "2 мин 30 с"},
      {"290 years and a million left saturate", spread(5, std::chrono::hours(24 * 365 * 290)), remaining(1'000'000, 0),
       true, "2562047 ч 47 мин"},
  };
  for (const auto& c : cases) {
    overviewProgress p = computeProgress(c.status, c.completed, c.allowed);
    EXPECT_EQ(p.ETA, c.eta) << c.name;
  }
}

// An occupied address counts as done and an aggregating one as in work. The share is cut, not
// rounded: 2 of 3 is 66.7 %, shown as 66. An empty status has a total of 0 and must give 0 percent
// instead of a division by zero.
TEST(OverviewProgress, Totals) {
  statusResponse s;
  s.TotalIPs = 3;
  s.IPsByState = {{"done", 1}, {"occupied", 1}, {"aggregating", 1}};
  overviewProgress p = computeProgress(s, {}, true);
  EXPECT_EQ(p.Total, 3);
  EXPECT_EQ(p.Done, 2);
  EXPECT_EQ(p.Active, 1);
  EXPECT_EQ(p.Queued, 0);
  EXPECT_EQ(p.Percent, 66);
  EXPECT_EQ(computeProgress(statusResponse{}, {}, true).Percent, 0);
}

// One address as the backend's JSON lists it. The owner is null, which the page shows as a dash,
// and ID is 1 in each item, so tests tell rows apart by address.
json item(const std::string& ip, const std::string& state, const std::string& result = "",
          const std::string& aggregated = "") {
  json j = {{"ID", 1},           {"IPAddress", ip},        {"State", state},
            {"OverallResult", result}, {"OwnerValidatorID", nullptr}, {"AttemptNumber", 2}};
  // Without a time the key is left out altogether, not sent as an empty string.
  if (!aggregated.empty()) j["AggregatedAt"] = aggregated;
  return j;
}

// A server fixture with a consistent backend state: the four states add up to the total of 12, and
// done plus failed make the 7 finished addresses that the progress line counts.
struct OverviewFixture : ServerFixture {
  explicit OverviewFixture(const std::function<void(Config&)>& edit = {}) : ServerFixture(edit) {
    // ips_by_state arrives unsorted.
    Script("/status", R"({"total_ips":12,"ips_by_state":{"queued":3,"checking":2,"failed":1,"done":6},)"
                      R"("total_validators":4,"results_by_overall":{"pass":5,"fail":2}})");
    // One item in work and one completed, so the rows cover both an item without a result and one
    // with a result and a time.
    json items = json::array({item("10.0.0.1", "checking"), item("10.0.0.2", "done", "pass", "2026-11-05T11:03:00Z")});
    Script("/ips", platform::DumpJSON(json{{"items", items}, {"total", 2}}));
    Script("/auto-cycle", R"({"enabled":true,"phase":"waiting","next_run_at":null})");
    Script("/ips/scan", R"({"running":true,"state":"listing","dry_run":true,"pages":3,"discovered":40,"free":7})");
    Script("/diagnostics", R"([{"address":"10.0.0.9"},{"address":"10.0.0.8"}])");
  }
  // Scripts the reply to a GET below the admin prefix. Tests call it again for a path the
  // constructor has already set, and rely on the later reply being the one served.
  void Script(const std::string& path, std::string body, int status = 200) {
    tolvane.Script("GET", "/api/v1/admin" + path, Scripted{status, std::move(body)});
  }
  // The calls made, in sorted order: they are made at once, so they arrive
  // in any order.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (auto& t : tolvane.Targets()) {
      const size_t at = t.find("/api/v1/admin");
      // Cuts out the 13 characters of the admin prefix but keeps the method, so "GET
      // /api/v1/admin/status" becomes "GET /status".
      out.push_back(t.substr(0, at) + t.substr(at + 13));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Expected targets are compared as whole strings, so parameter order and escaping count: keys are
// sorted, and the commas between states are sent as %2C. The limit of 100 is kOverviewActiveLimit,
// and the 10 below is kOverviewQueueLimit.
const std::string kActive =
    "GET /ips?limit=100&order=sequence&state=assigning_fip%2Cawaiting_self_check%2Cchecking%2Caggregating";
const std::string kQueued = "GET /ips?limit=10&order=sequence&state=queued";
// These three are requested whatever the filter or search, so each case of CallsByFilter expects
// them.
const std::string kNotes[] = {"GET /auto-cycle", "GET /ips/scan", "GET /diagnostics"};

// The seven calls are all in flight at once: each answer waits until the
// others have arrived (or, made one after another, until its bound is
// over), so the page waits for the slowest call, not for their sum.
TEST(OverviewPage, TheSevenCallsAreMadeAtOnce) {
  OverviewFixture f;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, most = 0;
  // Five paths stand for seven calls, because /ips is asked three times, once for each list.
  const std::map<std::string, std::string> bodies = {
      {"/status", R"({"total_ips":0,"ips_by_state":{},"total_validators":0,"results_by_overall":{}})"},
      {"/ips", R"({"items":[],"total":0})"},
      {"/auto-cycle", R"({"enabled":false,"phase":"idle","next_run_at":null})"},
      {"/ips/scan", R"({"running":false})"},
      {"/diagnostics", "[]"},
  };
  for (const auto& [path, body] : bodies) {
    f.tolvane.Handle("GET", "/api/v1/admin" + path, [&, body](platform::ResponseWriter& w, const testutil::Recorded&) {
      std::unique_lock lk(mu);
      most = std::max(most, ++arrived);
      cv.notify_all();
      // Waiting releases the mutex, so the next handler can enter and count itself. The condition
      // holds from the seventh arrival on, and the bound keeps the test from hanging if fewer
      // calls come.
      cv.wait_for(lk, platform::kTestWaitBound, [&] { return arrived >= 7; });
      // The reply is written without the lock, so handlers that wake together do not have to wait
      // for each other's writes.
      lk.unlock();
      w.Header().Set("Content-Type", "application/json");
      w.Write(body);
    });
  }
  EXPECT_EQ(f.Get("/overview").Status(), 200);
  EXPECT_EQ(f.Calls().size(), 7u);
  // The handlers change the counters under this mutex, so the test reads them under it too.
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 7) << "calls in flight together";
}

// A known status drops the active and queued lists and adds result=fail to the completed one, an
// unknown status changes nothing, and a search goes into all three. In "?q=+10.0+" the plus signs
// decode to blanks, which must be trimmed before the text is passed on.
TEST(OverviewPage, CallsByFilter) {
  struct Case {
    std::string name, query;
    std::vector<std::string> lists;
  } cases[] = {
      {"no filter", "", {kActive, kQueued, "GET /ips?limit=20&order=aggregated_at_desc&state=done%2Cfailed"}},
      {"status filter fetches only the completed list",
       "?status=fail",
       {"GET /ips?limit=20&order=aggregated_at_desc&result=fail&state=done%2Cfailed"}},
      {"unknown status is ignored",
       "?status=bogus",
       {kActive, kQueued, "GET /ips?limit=20&order=aggregated_at_desc&state=done%2Cfailed"}},
      {"search on every list",
       "?q=+10.0+",
       {"GET /ips?limit=100&order=sequence&q=10.0&state=assigning_fip%2Cawaiting_self_check%2Cchecking%2Caggregating",
        "GET /ips?limit=10&order=sequence&q=10.0&state=queued",
        "GET /ips?limit=20&order=aggregated_at_desc&q=10.0&state=done%2Cfailed"}},
  };
  for (const auto& c : cases) {
    // Recorded calls pile up in a fixture, so each case needs its own for the exact comparison
    // below.
    OverviewFixture f;
    auto w = f.Get("/overview" + c.query);
    EXPECT_EQ(w.Status(), 200) << c.name;
    std::vector<std::string> want = {"GET /status"};
    want.insert(want.end(), c.lists.begin(), c.lists.end());
    want.insert(want.end(), std::begin(kNotes), std::end(kNotes));
    // Calls() returns sorted targets, so the expected list has to be sorted the same way before
    // the two are compared.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f.Calls(), want) << c.name;
    EXPECT_EQ(f.tolvane.Last().headers.Get("Authorization"), "Bearer admin-token") << c.name;
  }
}

TEST(OverviewPage, FilteredTables) {
  OverviewFixture f;
  // With all lists empty, the tests below can tell the message for a filter without matches from
  // the ones for an idle queue.
  f.Script("/ips", R"({"items":[],"total":0})");
  auto failed = f.Get("/overview?status=fail");
  const std::string& body = failed.Body();
  EXPECT_EQ(body.find("В очереди:"), std::string::npos);
  // The filter message stands twice, where the plain page below has separate texts for nothing in
  // work and nothing completed.
  EXPECT_EQ(Occurrences(body, "Ничего не найдено по текущему фильтру."), 2u);
  EXPECT_EQ(body.find("осталось"), std::string::npos);
  EXPECT_NE(body.find("<option value=\"fail\" selected>fail</option>"), std::string::npos);

  auto plain = f.Get("/overview");
  EXPECT_NE(plain.Body().find("Сейчас нет адресов в обработке."), std::string::npos);
  EXPECT_NE(plain.Body().find("Пока ничего не завершено."), std::string::npos);
  EXPECT_NE(plain.Body().find("В очереди: <b>0</b> · <a href=\"/ips?state=queued\">открыть весь список</a>"),
            std::string::npos);

  auto searched = f.Get("/overview?q=10.0");
  // The link to the full queue keeps the search text, and its ampersand is escaped because it
  // stands inside an HTML attribute.
  EXPECT_NE(searched.Body().find("<a href=\"/ips?state=queued&amp;q=10.0\">открыть весь список</a>"), std::string::npos);
  EXPECT_NE(searched.Body().find("value=\"10.0\""), std::string::npos);
}

TEST(OverviewPage, Content) {
  // A POSIX zone name counts hours west of Greenwich as positive, so "MSK-3" is UTC+3 and the item
  // aggregated at 11:03 UTC must show as 14:03.
  platform::ScopedTz tz("MSK-3");
  OverviewFixture f;
  auto w = f.Get("/overview");
  ASSERT_EQ(w.Status(), 200);
  const std::string& body = w.Body();
  // Cards: totals, then the states in alphabetical order.
  const char* cards[] = {">12</div><div class=\"stat-label\">всего IP<", ">4</div><div class=\"stat-label\">валидаторов<",
                         "stat-accent\"><div class=\"stat-value\">2</div><div class=\"stat-label\">checking<",
                         ">6</div><div class=\"stat-label\">done<",
                         "stat-danger\"><div class=\"stat-value\">1</div><div class=\"stat-label\">failed<",
                         ">3</div><div class=\"stat-label\">queued<"};
  // Each search starts where the last card was found, which checks the order as well as the
  // presence. A missing card leaves the position alone, so the ones after it are still tested.
  size_t at = 0;
  for (const char* c : cards) {
    size_t found = body.find(c, at);
    EXPECT_NE(found, std::string::npos) << c;
    if (found != std::string::npos) at = found;
  }
  // The figures follow from the fixture: 6 done + 1 failed = 7 of 12, and 58.3 % is cut to 58.
  // Results the status does not name, partial and cancelled, show as 0, while a null next run or
  // validator shows as a dash. The "pass 1" breakdown counts the listed items, unlike the "pass 5"
  // of the status. The banner element is present though empty, so that a later fragment has a
  // place to put an error.
  for (const char* s : {
           "Готово 7 из 12 (58%) · в работе 2 · в очереди 3</div>",
           "<progress max=\"12\" value=\"7\" aria-label=\"Готово\"></progress>",
           "Итоги проверок: pass 5 · partial 0 · fail 2 · cancelled 0",
           "На диагностике: <a href=\"/diagnostics\">2</a>",
           "Сканирование: читаются страницы (пробное) · прочитано страниц 3, найдено адресов 40, свободных 7 · <a "
           "href=\"/ips\">подробнее</a>",
           "<span class=\"pill pill-info\">Автоцикл активен</span> · ",
           " · следующий запуск: —</div>",
           "<h2>Последние 20 завершённых</h2>",
           "pass <b>1</b> · partial <b>0</b> · fail <b>0</b> · cancelled <b>0</b>",
           "<td class=\"addr\" data-label=\"Адрес\"><a href=\"/ips/10.0.0.1\">10.0.0.1</a></td>",
           "<td data-label=\"Состояние\"><span class=\"pill pill-info\">checking</span></td>",
           "<td class=\"mono\" data-label=\"Валидатор\">—</td><td class=\"num\" data-label=\"Попытка\">2</td>",
           "<td data-label=\"Итог\"><span class=\"pill pill-success\">pass</span></td><td data-label=\"Завершено\">2026-11-05 "
           "14:03:00</td>",
           "hx-trigger=\"every 5s\"",
           "class=\"nav-link active\" aria-current=\"page\">Обзор<",
           "<div id=\"error-banner\"></div>",
           "onsubmit=\"return false\"",
       }) {
    EXPECT_NE(body.find(s), std::string::npos) << s;
  }
  // Two items but a total of 2: no "shown n of m" lines.
  EXPECT_EQ(body.find("Показано"), std::string::npos);
  EXPECT_EQ(body.find("Показаны ближайшие"), std::string::npos);
}

TEST(OverviewPage, LongListsAndCount) {
  // A count of -1 is not usable, and the request checked at the end must fall back to
  // kDefaultLastCompleted, giving limit=20.
  OverviewFixture f([](Config& c) { c.LastCompletedCount = -1; });
  json items = json::array();
  for (int i = 0; i < 100; i++) items.push_back(item("10.1.0." + std::to_string(i), "checking"));
  // The total of 150 exceeds the 100 rows sent, which brings out the "shown n of m" lines. The
  // queue note also says 100, not its limit of 10, because it reports the rows received.
  f.Script("/ips", platform::DumpJSON(json{{"items", items}, {"total", 150}}));
  auto w = f.Get("/overview");
  EXPECT_NE(w.Body().find("Показано 100 из 150 · <a href=\"/ips?state=active\">все в работе</a>"), std::string::npos);
  EXPECT_NE(w.Body().find("Показаны ближайшие 100 из 150."), std::string::npos);
  const auto calls = f.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GET /ips?limit=20&order=aggregated_at_desc&state=done%2Cfailed"),
            calls.end());
}

// Digits are grouped in the cards, the progress line and the list notes alike, from four digits
// up: 1000 becomes "1 000". The share is 1222235 of 1234580, just above 99 %, and is cut to 99.
TEST(OverviewPage, CountsGroupedInThrees) {
  OverviewFixture f;
  f.Script("/status", R"({"total_ips":1234580,"ips_by_state":{"queued":12345,"done":1222235},)"
                      R"("total_validators":1000,"results_by_overall":{"pass":1222235}})");
  json items = json::array();
  for (int i = 0; i < 10; i++) items.push_back(item("10.1.0." + std::to_string(i), "queued"));
  f.Script("/ips", platform::DumpJSON(json{{"items", items}, {"total", 12345}}));
  auto w = f.Get("/overview");
  // The UTF-8 bytes of a no-break space, which keeps a browser from wrapping a number between its
  // groups.
  const std::string nb = "\xC2\xA0";
  for (const std::string& s : {
           ">1" + nb + "234" + nb + "580</div><div class=\"stat-label\">всего IP<",
           ">1" + nb + "000</div><div class=\"stat-label\">валидаторов<",
           ">12" + nb + "345</div><div class=\"stat-label\">queued<",
           "Готово 1" + nb + "222" + nb + "235 из 1" + nb + "234" + nb + "580 (99%) · в работе 0 · в очереди 12" + nb + "345",
           "Итоги проверок: pass 1" + nb + "222" + nb + "235 · ",
           "В очереди: <b>12" + nb + "345</b>",
           "Показаны ближайшие 10 из 12" + nb + "345.",
           "Показано 10 из 12" + nb + "345 · ",
       }) {
    EXPECT_NE(w.Body().find(s), std::string::npos) << s;
  }
}

// The fragment is the tables first, then the banner and the totals marked hx-swap-oob, which htmx
// puts in place by their ids outside the swapped target. The page frame must not come along, or it
// would be nested inside the page.
TEST(OverviewFragment, Parts) {
  OverviewFixture f;
  auto w = f.Fragment("/overview/fragment");
  ASSERT_EQ(w.Status(), 200);
  const std::string& body = w.Body();
  const size_t tables = body.find("<h2>В работе</h2>");
  const size_t banner = body.find("<div id=\"error-banner\" hx-swap-oob=\"true\"></div>");
  const size_t stats = body.find("<div id=\"overview-stats\" hx-swap-oob=\"true\">");
  // npos is the largest size_t, so a missing part could still pass the order checks below; these
  // assertions stop the test first.
  ASSERT_NE(tables, std::string::npos);
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(stats, std::string::npos);
  EXPECT_LT(tables, banner);
  EXPECT_LT(banner, stats);
  EXPECT_EQ(body.find("<html"), std::string::npos);
  EXPECT_EQ(body.find("sidebar"), std::string::npos);
}

// A failure of the totals or the lists shows in the banner, while a failed note is only left out
// and logged.
TEST(OverviewFragment, Failures) {
  {
    OverviewFixture f;
    f.Script("/status", R"({"error":"store closed"})", 500);
    auto w = f.Fragment("/overview/fragment?q=10.0&status=fail");
    // The failed load still answers 200, since htmx by default does not swap in an error reply and
    // the banner would never appear.
    EXPECT_EQ(w.Status(), 200);
    const std::string& body = w.Body();
    EXPECT_NE(body.find("<div id=\"error-banner\" hx-swap-oob=\"true\"><div role=\"alert\" class=\"alert "
                        "alert-danger\">tolvane: 500 store closed</div></div>"),
              std::string::npos);
    // Nothing is known of the queue: its figures are "—", and no list says
    // it is empty or that the filter found nothing.
    EXPECT_EQ(body.find("Сейчас нет адресов в обработке."), std::string::npos);
    EXPECT_EQ(body.find("Пока ничего не завершено."), std::string::npos);
    EXPECT_EQ(body.find("Ничего не найдено по текущему фильтру."), std::string::npos);
    EXPECT_NE(body.find("<h2>Последние 20 завершённых</h2>"), std::string::npos);
    EXPECT_NE(body.find(">—</div><div class=\"stat-label\">всего IP<"), std::string::npos);
    EXPECT_NE(body.find(">—</div><div class=\"stat-label\">валидаторов<"), std::string::npos);
    EXPECT_NE(body.find("pass <b>—</b> · partial <b>—</b> · fail <b>—</b> · cancelled <b>—</b>"), std::string::npos);

    // The full page keeps polling at the configured interval after a failure.
    auto page = f.Get("/overview?q=10.0");
    EXPECT_NE(page.Body().find("В очереди: <b>—</b>"), std::string::npos);
    EXPECT_EQ(page.Body().find("Сейчас нет адресов в обработке."), std::string::npos);
    EXPECT_NE(page.Body().find("hx-trigger=\"every 5s\""), std::string::npos);
    // The input with a placeholder comes back empty after the failed load, although the request
    // carried q=10.0.
    EXPECT_NE(page.Body().find("value=\"\" placeholder"), std::string::npos);
    EXPECT_NE(page.Body().find("tolvane · нет связи"), std::string::npos);
  }
  {
    OverviewFixture f;
    // The body is not JSON, so it is shown as it came, line feed included, after the status: hence
    // "404 404". A 404 gives a warning without the "no connection" mark, where the 500 above gives
    // an error with it.
    f.Script("/ips", "404 page not found\n", 404);
    auto w = f.Get("/overview");
    EXPECT_NE(w.Body().find("class=\"alert alert-warning\">tolvane: 404 404 page not found\n</div>"), std::string::npos);
    EXPECT_EQ(w.Body().find("нет связи"), std::string::npos);
  }
  {
    OverviewFixture f;
    f.Script("/auto-cycle", R"({"error":"boom"})", 500);
    // This call succeeds, but a scan that is not running gets no note, whatever its last state.
    f.Script("/ips/scan", R"({"running":false,"state":"done"})");
    f.tolvane.Script("GET", "/api/v1/admin/diagnostics", Scripted{503, "down"});
    auto w = f.Fragment("/overview/fragment");
    EXPECT_EQ(w.Body().find("overview-auto-cycle"), std::string::npos);
    EXPECT_EQ(w.Body().find("overview-scan"), std::string::npos);
    EXPECT_EQ(w.Body().find("overview-diagnostics"), std::string::npos);
    // The totals and lists loaded, so the banner stays empty even though two of the notes failed.
    EXPECT_NE(w.Body().find("<div id=\"error-banner\" hx-swap-oob=\"true\"></div>"), std::string::npos);
    EXPECT_EQ(f.Count("level=WARN msg=\"overview: auto-cycle status unavailable\" err=\"tolvane: 500 boom\""), 1u);
    EXPECT_EQ(f.Count("level=WARN msg=\"overview: diagnostics list unavailable\" err=\"tolvane: 503 down\""), 1u);
  }
}

}  // namespace
}  // namespace dashboard
