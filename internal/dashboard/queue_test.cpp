/*
 * These tests drive the queue page's load, submit and bulk-address functions against a fake
 * tolvane that records what it receives, then check both the returned data and the exact requests
 * sent. The fixture's fake keeps its request log for a whole test, so tests that loop over cases
 * either count from a baseline or start a fake of their own. Bulk selection is followed from
 * resolving addresses to posting them in chunks. The check of submitted text runs without any
 * server.
 */
#include "internal/dashboard/queue.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/ip.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using apiclient::faketolvane::Recorded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A queue of `total` rows named 10.0.<i/256>.<i%256>, paged by limit and
// offset as tolvane pages it.
std::string listReply(const Recorded& r, int64_t total) {
  auto q = platform::ParseQuery(r.query);
  // The limit is read unconditionally, and stoll throws on text that is not a number, so a list
  // request without a limit cannot pass unnoticed. The offset is optional because the first page
  // is requested without one.
  const int64_t limit = std::stoll(q.Get("limit"));
  const int64_t offset = q.Has("offset") ? std::stoll(q.Get("offset")) : 0;
  nlohmann::json items = nlohmann::json::array();
  // The lower of the two bounds makes the last page short: with total 120, limit 50 and offset 100
  // the rows are 100 to 119. An offset past the end, such as 400, gives no rows but still reports
  // total 120, which is what a caller needs to find the real last page.
  for (int64_t i = offset; i < std::min(total, offset + limit); i++) {
    items.push_back({{"IPAddress", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                     {"State", "queued"}});
  }
  return nlohmann::json{{"items", items}, {"total", total}, {"limit", limit}, {"offset", offset}}.dump();
}

void writeJSON(platform::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

class QueueTest : public ::testing::Test {
 protected:
  Client client() const { return Client(fake_.URL(), 10s, "", http_); }

  // Every request to `path` as "METHOD path?query".
  std::vector<std::string> targets(const std::string& path) const {
    // The log covers everything since the test began, in the order of arrival. A caller that
    // repeats an action must compare against an earlier count.
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.path == path) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }
  // The address lists of every POST to `path`.
  std::vector<std::vector<std::string>> bodies(const std::string& path) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : fake_.Requests()) {
      // GET and POST share the path /api/v1/admin/ips, so the method is checked before the body is
      // parsed: a list request has no address list, and parse or at() would throw on it.
      if (r.method == "POST" && r.path == path) {
        out.push_back(nlohmann::json::parse(r.body).at("addresses").get<std::vector<std::string>>());
      }
    }
    return out;
  }

  apiclient::faketolvane::FakeTolvane fake_;
  std::shared_ptr<const platform::HTTPClient> http_ = std::make_shared<platform::HTTPClient>();
  platform::ContextPtr ctx_ = platform::Context::Background();
};

// Every case expects exactly one list call and compares its query as a whole string, so an extra,
// missing or reordered parameter fails as surely as a wrong value.
TEST_F(QueueTest, FilterReachesTolvaneAsParsed) {
  struct Case {
    std::string query;  // the console request's query
    std::string want;   // the list query tolvane receives
    std::string token;  // the state selector's choice
  };
  // A state list is taken whole or dropped whole: one unknown name, or a space inside the list,
  // removes the filter, while spaces around the entire value are trimmed. The choice "active" is
  // sent as four states, yet the token stays "active" so the selector can show it again. Page 2 at
  // 100 per page gives offset 100; a per_page of 30 falls back to 50, and an unreadable page
  // counts as the first, sent without an offset.
  const std::vector<Case> cases = {
      {"state=result:pass", "limit=50&order=sequence&result=pass", "result:pass"},
      {"state=queued,done", "limit=50&order=sequence&state=queued%2Cdone", "queued,done"},
      {"state=queued,%20done", "limit=50&order=sequence", ""},
      {"state=queued,bogus", "limit=50&order=sequence", ""},
      {"result=PASS", "limit=50&order=sequence", ""},
      {"result=fail&state=done", "limit=50&order=sequence&result=fail&state=done", "done"},
      {"state=active",
       "limit=50&order=sequence&state=assigning_fip%2Cawaiting_self_check%2Cchecking%2Caggregating", "active"},
      {"q=%2010.0%20&state=%20failed%20", "limit=50&order=sequence&q=10.0&state=failed", "failed"},
      {"per_page=30", "limit=50&order=sequence", ""},
      {"per_page=%20100%20&page=%202%20", "limit=100&offset=100&order=sequence", ""},
      {"page=0", "limit=50&order=sequence", ""},
      {"page=x&per_page=25", "limit=25&order=sequence", ""},
  };
  // The total must be large enough for page 2 of 100 to exist. With a small total the load would
  // clamp the page and list a second time, breaking the count of one call per case.
  fake_.Handle("GET", "/api/v1/admin/ips", [](platform::ResponseWriter& w, const Recorded&) {
    writeJSON(w, 200, R"({"items":[],"total":1000})");
  });
  fake_.Reply("GET", "/api/v1/admin/config/orchestrator", 200, R"({"fip_settle_seconds":7})");
  fake_.Reply("GET", "/api/v1/admin/status", 200, R"({"total_ips":5000})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The fixture's fake still holds the requests of earlier cases, so only the growth of the log
    // is checked.
    const size_t before = targets("/api/v1/admin/ips").size();
    auto load = loadIPsData(ctx_, client(), platform::ParseQuery(c.query));
    EXPECT_FALSE(load.Err.has_value());
    auto got = targets("/api/v1/admin/ips");
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), "GET /api/v1/admin/ips?" + c.want);
    EXPECT_EQ(load.Data.Filter.Token(), c.token);
    EXPECT_EQ(load.Data.FIPSettleSeconds, 7);
  }
}

// Page 9 of 50 asks for offset 400 and gets no rows, but the reply's total of 120 gives three
// pages. The load then reads again at offset 100 and receives rows 100 to 119, which the pager
// shows as 101 to 120.
TEST_F(QueueTest, PageBeyondTheEndIsReadAgainClamped) {
  fake_.Handle("GET", "/api/v1/admin/ips",
               [](platform::ResponseWriter& w, const Recorded& r) { writeJSON(w, 200, listReply(r, 120)); });
  fake_.Reply("GET", "/api/v1/admin/config/orchestrator", 200, "{}");
  auto load = loadIPsData(ctx_, client(), platform::ParseQuery("page=9&per_page=50"));
  ASSERT_FALSE(load.Err.has_value());
  EXPECT_THAT(targets("/api/v1/admin/ips"), ElementsAre("GET /api/v1/admin/ips?limit=50&offset=400&order=sequence",
                                                        "GET /api/v1/admin/ips?limit=50&offset=100&order=sequence"));
  EXPECT_EQ(load.Data.Page, 3);
  ASSERT_EQ(load.Data.Items.size(), 20u);
  EXPECT_EQ(load.Data.Items.front().IPAddress, "10.0.0.100");
  EXPECT_EQ(load.Data.Pager.From, 101);
  EXPECT_EQ(load.Data.Pager.To, 120);
  EXPECT_EQ(load.Data.Pager.Pages, 3);
  EXPECT_EQ(load.Data.SelfURL, "/ips?page=3&per_page=50");
  // No filter: the totals call is not made.
  EXPECT_TRUE(targets("/api/v1/admin/status").empty());
}

TEST_F(QueueTest, FailuresOfTheLoad) {
  struct Case {
    std::string name;
    int listStatus;
    int settingsStatus;
    int statusStatus;
    std::string query;
    std::string wantErr;  // empty: none
    int64_t wantQueueTotal;
    bool wantStatusCall;
  };
  // The three numbers are the statuses of the list, settings and totals replies. A list error wins
  // over a settings error, and either one prevents the totals call. QueueTotal starts as the
  // list's own total, 3, and becomes 99 only when the totals call succeeds; if that call fails, 3
  // stays and no error is reported.
  const std::vector<Case> cases = {
      {"list fails: its error, settings error hidden", 503, 500, 200, "q=x", "tolvane: 503 list down", 0, false},
      {"settings fail after a good list", 200, 500, 200, "q=x", "tolvane: 500 settings down", 3, false},
      {"totals fail silently", 200, 200, 500, "q=x", "", 3, true},
      {"totals give the whole queue", 200, 200, 200, "q=x", "", 99, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake per case gives each one its own replies and an empty log; with a shared log, a status
    // call from one case would be seen in the next.
    apiclient::faketolvane::FakeTolvane fake;
    fake.Reply("GET", "/api/v1/admin/ips", c.listStatus,
               c.listStatus == 200 ? R"({"items":[{"IPAddress":"a"}],"total":3})" : R"({"error":"list down"})");
    fake.Reply("GET", "/api/v1/admin/config/orchestrator", c.settingsStatus,
               c.settingsStatus == 200 ? "{}" : R"({"error":"settings down"})");
    fake.Reply("GET", "/api/v1/admin/status", c.statusStatus,
               c.statusStatus == 200 ? R"({"total_ips":99})" : R"({"error":"x"})");
    // Page 4 is beyond the end of a three-row list, which matters for the failing case: without a
    // total there is nothing to clamp against.
    auto load = loadIPsData(ctx_, Client(fake.URL(), 10s, "", http_), platform::ParseQuery(c.query + "&page=4"));
    EXPECT_EQ(load.Err ? load.Err->text() : "", c.wantErr);
    EXPECT_EQ(load.Data.QueueTotal, c.wantQueueTotal);
    bool statusCalled = false;
    for (const auto& r : fake.Requests()) statusCalled |= r.path == "/api/v1/admin/status";
    EXPECT_EQ(statusCalled, c.wantStatusCall);
    // After a failed list the requested page number is kept as it was, while items and totals stay
    // empty.
    if (c.listStatus != 200) {
      EXPECT_TRUE(load.Data.Items.empty());
      EXPECT_EQ(load.Data.Total, 0);
      EXPECT_EQ(load.Data.Page, 4);
      EXPECT_EQ(load.Data.Pager.Total, 0);
    }
  }
}

// The 1201 addresses split into chunks of 500, 500 and 201. The second is answered with 409, so
// the third must never be sent, and the error returned is that of the failing chunk.
TEST_F(QueueTest, SubmissionStopsAtTheFirstFailingChunk) {
  // Atomic so that the handler may run on another thread than the test body, which sets the
  // counter again further down.
  std::atomic<int> calls{0};
  fake_.Handle("POST", "/api/v1/admin/ips", [&calls](platform::ResponseWriter& w, const Recorded&) {
    if (++calls == 2) return writeJSON(w, 409, R"({"error":"queue busy"})");
    writeJSON(w, 200, "{}");
  });
  std::vector<std::string> list;
  for (int i = 0; i < 1201; i++) list.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  // The boundary check below depends on this too: if the repeat were dropped, the second chunk
  // would start at list[501] instead of list[500].
  list[1] = list[0];  // a repeated address is sent as it is
  auto st = submitChunked(ctx_, client(), list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "tolvane: 409 queue busy");
  auto sent = bodies("/api/v1/admin/ips");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 500u);
  EXPECT_EQ(sent[1].size(), 500u);
  EXPECT_EQ(sent[0][0], sent[0][1]);
  EXPECT_EQ(sent[1].front(), list[500]);

  calls = 10;  // no more failures: three calls of 500, 500 and 201
  ASSERT_TRUE(submitChunked(ctx_, client(), list));
  sent = bodies("/api/v1/admin/ips");
  // The log still holds the two bodies of the first attempt, so the three new ones make five and
  // the short chunk is at index 4.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].size(), 201u);
  EXPECT_EQ(sent[4].back(), list.back());
}

// With scope=all the posted addresses are ignored and the filter is resolved by listing 1000 rows
// at a time: 1000, 1000 and 500. All pages are read before any delete, since removing rows in
// between would shift the offsets of those not yet read.
TEST_F(QueueTest, FilterScopeListsEveryMatchBeforeDeleting) {
  // The fake returns the same 2500 rows whatever the filter, so that q and state were passed on is
  // shown only by the request targets below.
  fake_.Handle("GET", "/api/v1/admin/ips",
               [](platform::ResponseWriter& w, const Recorded& r) { writeJSON(w, 200, listReply(r, 2500)); });
  fake_.Reply("POST", "/api/v1/admin/ips/delete", 200, "{}");
  auto form = platform::ParseQuery("scope=all&state=queued&q=10.&addresses=ignored");
  auto addresses = bulkAddresses(ctx_, client(), form);
  ASSERT_TRUE(addresses);
  EXPECT_EQ(addresses->size(), 2500u);
  EXPECT_THAT(targets("/api/v1/admin/ips"),
              ElementsAre("GET /api/v1/admin/ips?limit=1000&order=sequence&q=10.&state=queued",
                          "GET /api/v1/admin/ips?limit=1000&offset=1000&order=sequence&q=10.&state=queued",
                          "GET /api/v1/admin/ips?limit=1000&offset=2000&order=sequence&q=10.&state=queued"));
  ASSERT_TRUE(deleteChunked(ctx_, client(), *addresses));
  auto sent = bodies("/api/v1/admin/ips/delete");
  // 2500 addresses in chunks of 500 make five full posts, with no empty sixth.
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& s : sent) EXPECT_EQ(s.size(), 500u);
}

TEST_F(QueueTest, FilterScopeEdges) {
  struct Case {
    std::string name;
    // The call number starts at 1, which lets a case answer the second page differently from the
    // first.
    std::function<void(platform::ResponseWriter&, const Recorded&, int call)> list;
    std::string wantErr;
    size_t wantAddresses;
    size_t wantCalls;
  };
  // A failure on page two discards the 1000 addresses already read, so a bulk action never runs on
  // part of a selection. An empty page ends the listing even though the total still says 2500; a
  // loop trusting the total alone would keep asking. A filter with no match gives the same error
  // as ticking nothing.
  const std::vector<Case> cases = {
      {"second page fails: nothing resolved",
       [](auto& w, const Recorded& r, int call) {
         if (call == 2) return writeJSON(w, 502, R"({"error":"gone"})");
         writeJSON(w, 200, listReply(r, 2500));
       },
       "tolvane: 502 gone", 0, 2},
      {"queue shrinks: stops at the first empty page",
       [](auto& w, const Recorded& r, int call) {
         if (call == 2) return writeJSON(w, 200, R"({"items":[],"total":2500})");
         writeJSON(w, 200, listReply(r, 2500));
       },
       "", 1000, 2},
      {"no match", [](auto& w, const Recorded&, int) { writeJSON(w, 200, R"({"items":[],"total":0})"); },
       "ничего не выбрано", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apiclient::faketolvane::FakeTolvane fake;
    std::atomic<int> calls{0};
    fake.Handle("GET", "/api/v1/admin/ips",
                [&](platform::ResponseWriter& w, const Recorded& r) { c.list(w, r, ++calls); });
    auto got = bulkAddresses(ctx_, Client(fake.URL(), 10s, "", http_), platform::ParseQuery("scope=all"));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), c.wantAddresses);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
    // This counts requests of every kind, so it also shows that resolving a selection makes no
    // call besides the listing.
    EXPECT_EQ(fake.Requests().size(), c.wantCalls);
  }
}

// Ticked values are form-decoded but neither trimmed nor checked: the leading space survives and
// a%2Fb becomes a/b. An empty scope acts like a missing one, and neither path contacts tolvane.
TEST_F(QueueTest, TickedBoxesAreTakenAsSent) {
  auto got = bulkAddresses(ctx_, client(), platform::ParseQuery("addresses=%201.2.3.4&addresses=a%2Fb&page=2"));
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(" 1.2.3.4", "a/b"));
  auto none = bulkAddresses(ctx_, client(), platform::ParseQuery("page=2&scope="));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "ничего не выбрано");
  EXPECT_EQ(platform::HTTPStatusOf(none.error()), 400);
  EXPECT_TRUE(fake_.Requests().empty());
}

// The submit form's text: every entry is checked by tolvane's own address
// rule before anything is sent; one bad entry sends nothing and is named.
TEST(SubmittedAddresses, TolvanesRuleBeforeAnythingIsSent) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;  // the addresses sent, as typed
    std::string wantErr;            // empty: accepted
  };
  std::string many;
  // One entry per line, so the nth bad entry is reported on line n and the message can stop after
  // ten with a count of the remaining two.
  for (int i = 1; i <= 12; i++) many += "bad" + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"IPv4 and IPv6 in any spelling", " 203.0.113.5 ,2001:DB8::1\r\n::ffff:10.0.0.1", {"203.0.113.5", "2001:DB8::1", "::ffff:10.0.0.1"}, ""},
      {"one bad entry among good ones", "203.0.113.5\n203.0.113.6\n100.64.30.x", {},
       "Ничего не отправлено: запись не является IP-адресом — строка 3: «100.64.30.x». Исправьте их и отправьте список снова."},
      {"short forms, prefixes, zones and leading zeros are tolvane's refusals too", "10.1\n10.0.0.0/8,fe80::1%eth0\n010.0.0.1", {},
       "Ничего не отправлено: записи не являются IP-адресами — строка 1: «10.1»; строка 2: «10.0.0.0/8»; "
       "строка 2: «fe80::1%eth0»; строка 3: «010.0.0.1». Исправьте их и отправьте список снова."},
      {"more than ten named", many, {},
       "Ничего не отправлено: записи не являются IP-адресами — строка 1: «bad1»; строка 2: «bad2»; строка 3: «bad3»; "
       "строка 4: «bad4»; строка 5: «bad5»; строка 6: «bad6»; строка 7: «bad7»; строка 8: «bad8»; строка 9: «bad9»; "
       "строка 10: «bad10» и ещё 2. Исправьте их и отправьте список снова."},
      {"a long entry is cut at a character", std::string(70, 'x') + "я", {},
       "Ничего не отправлено: запись не является IP-адресом — строка 1: «" + std::string(64, 'x') +
           "…». Исправьте их и отправьте список снова."},
      {"nothing but separators", " ,\n,", {}, "укажите хотя бы один адрес"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = submittedAddresses(c.text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
      // Each is one tolvane takes.
      for (const auto& a : *got) EXPECT_TRUE(platform::CanonicalAddressText(a)) << a;
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantErr);
    EXPECT_TRUE(platform::Is(got.error(), ErrInput));
    EXPECT_EQ(platform::HTTPStatusOf(got.error()), 400);
  }
}

}  // namespace
}  // namespace dashboard
