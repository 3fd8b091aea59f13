/*
 * Tests the paging loop, its backoff, its context-aware wait and its error test without a network
 * or real time. A scripted cloud plays the fetcher and logs its requests, a page log plays the
 * callback, and a recorded or fake-clock wait stands in for sleeping. Most tests set the knobs of
 * these helpers, run paginate once and compare requests, pages and status. Where the real wait is
 * used, the call runs on a second thread while the test thread waits for its timer to appear and
 * then moves the clock or cancels the context.
 */
#include "internal/openstack/paging.h"

#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace openstack {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::FakeClock;

// A fixed start for the fake clocks, so that no result depends on when the tests run. The tests
// measure only steps from it.
const platform::WallTime kStart =
    platform::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h;

// The status is attached to the error as well as printed in it. The text holds none of the
// retryable fragments, so the answer for such an error rests on the status alone.
Error withStatus(int code) {
  return Error(fmt::format("openstack: list floating ips: unexpected status {}", code)).WithHTTPStatus(code);
}

// A listing of n records with ids "fip-0000", "fip-0001", ... that answers
// like the cloud does, with knobs for the ways a cloud can differ, and a log
// of every request.
struct ScriptedCloud {
  // Logged before the outcome is decided, so failed requests are counted too and a retry has an
  // entry of its own.
  struct Request {
    std::string marker;
    int limit;
  };

  // Four digits with leading zeros make string order equal to listing order, which the marker
  // comparison in fetcher() relies on. It holds up to 10000 records.
  explicit ScriptedCloud(int n) {
    for (int i = 0; i < n; ++i) ids.push_back(fmt::format("fip-{:04d}", i));
  }

  std::vector<std::string> ids;
  int cap = 0;             // above 0: never more than this many records per page
  int extra = 0;           // records beyond the limit in every page
  bool next_links = false; // HasNext whenever records follow the page
  // Each request starts at the first record again, so a full page ends with the same ID every
  // time.
  bool ignore_marker = false;
  // Outcome of request i (from 0): an error fails it; nullopt or past the
  // end lets it through.
  std::vector<std::optional<Error>> script;
  std::function<void()> on_request;  // runs first in every request
  std::vector<Request> requests;

  // The returned function holds a pointer to this object, so the object must outlive it and stay
  // where it is. Changes made to the knobs after this call still take effect.
  pageFetcher fetcher() {
    return [this](const ContextPtr&, const std::string& marker, int limit) -> Result<fetchedPage> {
      // Taken before the request is logged, so the first request has index 0 and matches
      // script[0].
      size_t i = requests.size();
      requests.push_back({marker, limit});
      // A paging that never ends fails here instead of hanging the test.
      if (requests.size() > 1000) return platform::Fail(Error("runaway paging"));
      // Runs before the scripted outcome, so a hook can cancel the context or move the clock while
      // the request is still under way, and the failure then arrives at a context that has already
      // ended.
      if (on_request) on_request();
      if (i < script.size() && script[i]) return platform::Fail(*script[i]);
      // The cap is applied after the extra records: limit 200 with cap 50 gives 50, and limit 2
      // with extra 1 gives 3.
      size_t take = static_cast<size_t>(limit + extra);
      if (cap > 0 && take > static_cast<size_t>(cap)) take = static_cast<size_t>(cap);
      size_t from = 0;
      // Skips the records up to and including the marker. After "fip-0049" the page starts at
      // index 50; after the last ID it is empty.
      if (!ignore_marker && !marker.empty()) {
        while (from < ids.size() && ids[from] <= marker) ++from;
      }
      fetchedPage page;
      size_t to = std::min(ids.size(), from + take);
      for (size_t k = from; k < to; ++k) {
        // The remainder keeps the last part of the address between 0 and 249, so the addresses
        // repeat after 250 records. The tests tell records apart by ID.
        page.Records.push_back({.ID = ids[k], .Address = "198.51.100." + std::to_string(k % 250),
                                .PortID = "", .ProjectID = "p"});
      }
      // False on the page that reaches the end of the listing, even with next_links set.
      page.HasNext = next_links && to < ids.size();
      return page;
    };
  }
};

// Collects the pages a paging hands over; `fail_on` (from 1) makes that page's
// callback fail.
struct PageLog {
  std::vector<std::vector<std::string>> pages;
  // At 0 no callback fails, because the count it is compared with is at least 1.
  int fail_on = 0;
  std::function<void()> on_page;

  // The page is recorded before the hook runs and before a failure is returned, so a page whose
  // callback fails is in the log as well. Like the fetcher, the function points back to this
  // object, which must outlive it.
  PageCallback callback() {
    return [this](std::vector<FloatingIP> page) -> Status {
      std::vector<std::string> ids;
      for (const FloatingIP& f : page) ids.push_back(f.ID);
      pages.push_back(std::move(ids));
      if (on_page) on_page();
      if (static_cast<int>(pages.size()) == fail_on) return platform::Fail(Error("scan cancelled"));
      return platform::OK();
    };
  }
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

// A wait function that records what it was asked to wait and returns at once.
struct RecordedWaits {
  std::vector<Duration> waits;
  SleepFunc fn() {
    return [this](const ContextPtr&, Duration d) -> Status {
      waits.push_back(d);
      return platform::OK();
    };
  }
};

// The members depend on their order: they are initialised as declared, root is built from the
// clock and ctx from root. A test can cancel ctx or derive another context from root without
// touching the other tests, since each one gets a new fixture.
class PaginateTest : public testing::Test {
 protected:
  FakeClock clock{kStart};
  ContextPtr root = Context::Background(clock);
  ContextPtr ctx = Context::WithCancel(root);
};

// With no next links, a full page always costs one more request. For 400 records the markers are
// empty, "fip-0199" and "fip-0399"; the third request brings nothing, so there are three requests
// but two pages. For 399 records the second page has 199, which is short, and ends the paging
// without a third request.
TEST_F(PaginateTest, PageSizesAndTheEndOfPaging) {
  struct Case {
    std::string name;
    int records;
    int page_size;
    int want_limit;
    size_t want_requests;
    std::vector<size_t> want_page_sizes;
  };
  const std::vector<Case> cases = {
      {"no records", 0, 200, 200, 1, {}},
      {"exactly two full pages end on an empty one", 400, 200, 200, 3, {200, 200}},
      {"one short of two pages", 399, 200, 200, 2, {200, 199}},
      {"one over a page", 201, 200, 200, 2, {200, 1}},
      {"size 0 means 200", 250, 0, 200, 2, {200, 50}},
      {"negative size means 200", 5, -7, 200, 1, {5}},
      {"size 1", 3, 1, 1, 4, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCloud cloud(c.records);
    PageLog log;
    PagesResult r = paginate(ctx, c.page_size, pageRetry{}, cloud.fetcher(), log.callback());
    ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
    // Compared with the pages handed over, not with the requests: an empty last page is requested
    // but not counted.
    EXPECT_EQ(r.pages, static_cast<int>(c.want_page_sizes.size()));
    ASSERT_EQ(cloud.requests.size(), c.want_requests);
    std::vector<size_t> sizes;
    for (const auto& p : log.pages) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.want_page_sizes);
    EXPECT_EQ(log.all(), cloud.ids) << "every record once, in listing order";
    // Each request asks for the records after the previous page's last id.
    std::string want_marker;
    for (size_t i = 0; i < cloud.requests.size(); ++i) {
      EXPECT_EQ(cloud.requests[i].limit, c.want_limit) << "request " << i;
      EXPECT_EQ(cloud.requests[i].marker, want_marker) << "request " << i;
      // The bound matters for a closing empty page, which has a request but no entry in the log.
      if (i < log.pages.size()) want_marker = log.pages[i].back();
    }
  }
}

// Both cases get 50 records where 200 were asked for, so each page is short and HasNext alone
// decides. Without it the paging stops after 50 of the 120 records. With it the third page holds
// the last 20, reports no next page and ends the paging.
TEST_F(PaginateTest, ShortPagesEndPagingOnlyWithoutANextPage) {
  struct Case {
    std::string name;
    bool next_links;
    size_t want_requests;
    std::vector<size_t> want_page_sizes;
  };
  // The cloud gives at most 50 records a page, whatever the limit.
  const std::vector<Case> cases = {
      {"no next page: the first short page ends it", false, 1, {50}},
      {"next pages are followed by marker", true, 3, {50, 50, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCloud cloud(120);
    cloud.cap = 50;
    cloud.next_links = c.next_links;
    PageLog log;
    PagesResult r = paginate(ctx, 200, pageRetry{}, cloud.fetcher(), log.callback());
    ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
    ASSERT_EQ(cloud.requests.size(), c.want_requests);
    std::vector<size_t> sizes;
    for (const auto& p : log.pages) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.want_page_sizes);
    EXPECT_EQ(r.pages, static_cast<int>(sizes.size()));
    // The other case stops early, so it has neither the whole listing nor a second request to look
    // at.
    if (c.next_links) {
      EXPECT_EQ(log.all(), cloud.ids);
      EXPECT_EQ(cloud.requests[1].marker, "fip-0049");
      EXPECT_EQ(cloud.requests[2].marker, "fip-0099");
    }
  }
}

// An empty page has no last record to take a marker from, so it must end the paging before HasNext
// is considered.
TEST_F(PaginateTest, EmptyPageEndsPagingEvenWithANextPage) {
  int requests = 0;
  pageFetcher fetch = [&](const ContextPtr&, const std::string&, int) -> Result<fetchedPage> {
    ++requests;
    return fetchedPage{.Records = {}, .HasNext = true};
  };
  PageLog log;
  PagesResult r = paginate(ctx, 10, pageRetry{}, fetch, log.callback());
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.pages, 0);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(log.pages.empty());
}

// Three records for a limit of 2 is not a short page, so paging goes on from the third record's
// ID. The second page has the two remaining records, which is exactly full, so a third request is
// needed to find the end.
TEST_F(PaginateTest, OversizePageDoesNotEndPaging) {
  ScriptedCloud cloud(5);
  cloud.extra = 1;  // three records when two are asked for
  PageLog log;
  PagesResult r = paginate(ctx, 2, pageRetry{}, cloud.fetcher(), log.callback());
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(log.pages, (std::vector<std::vector<std::string>>{{"fip-0000", "fip-0001", "fip-0002"},
                                                              {"fip-0003", "fip-0004"}}));
  ASSERT_EQ(cloud.requests.size(), 3u);
  EXPECT_EQ(cloud.requests[1].marker, "fip-0002");
  EXPECT_EQ(cloud.requests[2].marker, "fip-0004");
  EXPECT_EQ(r.pages, 2);
}

// The first page ends with "fip-0003", which becomes the marker. The second request brings the
// same four records, a full page whose last ID equals that marker, and the paging fails before the
// callback sees it.
TEST_F(PaginateTest, CloudThatDoesNotMoveOnEndsWithAnError) {
  ScriptedCloud cloud(10);
  cloud.ignore_marker = true;  // every request brings the first page again
  PageLog log;
  PagesResult r = paginate(ctx, 4, pageRetry{}, cloud.fetcher(), log.callback());
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "openstack: list page after marker \"fip-0003\" did not advance");
  // The error carries no status or transient kind, and its text matches no fragment, so a caller
  // that applies the same test does not start the listing over.
  EXPECT_FALSE(IsRetryableRequestError(r.status.error()));
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(log.pages.size(), 1u) << "the repeated page is not handed over";
  EXPECT_EQ(cloud.requests.size(), 2u);
}

// The 300 records make a page of 200 and a short one of 100, so an undisturbed run takes two
// requests. Each failed request that is retried adds one more.
TEST_F(PaginateTest, RetriesOfFailedPages) {
  const Error e503 = withStatus(503);
  const Error e403 = withStatus(403);
  const Error eof = Error::OfKind("Get \"http://127.0.0.1:1/v2.0/floatingips\": EOF", platform::ErrEOF);
  // The text contains a retryable fragment while the status is final, so a retry would show that
  // the text had been consulted.
  const Error e404timeout = Error("openstack: list floating ips: timeout of the backend").WithHTTPStatus(404);
  const std::nullopt_t ok = std::nullopt;
  struct Case {
    std::string name;
    int retries;
    std::vector<std::optional<Error>> script;  // per request; 300 records, pages of 200
    size_t want_requests;
    std::vector<Duration> want_waits;
    std::optional<Error> want_err;  // nullopt: success with both pages
    int want_pages;
  };
  // In the first case one good request, one failed request and five retries make 7. In the case
  // with separate counts, page 1 fails twice and waits 1 s and 2 s; page 2 then fails once and
  // waits 1 s again, because its count starts from zero.
  const std::vector<Case> cases = {
      {"503 every time on page 2, 5 retries",
       5, {ok, e503, e503, e503, e503, e503, e503}, 7, {1s, 2s, 4s, 8s, 16s}, e503, 1},
      {"503 five times, then success", 5, {e503, e503, e503, e503, e503}, 7, {1s, 2s, 4s, 8s, 16s}, {}, 2},
      {"403 is not retried", 5, {ok, e403}, 2, {}, e403, 1},
      {"no retries", 0, {e503}, 1, {}, e503, 0},
      {"negative retries", -2, {e503}, 1, {}, e503, 0},
      {"each page counts its own retries", 2, {e503, e503, ok, e503}, 5, {1s, 2s, 1s}, {}, 2},
      {"429 is retried", 1, {withStatus(429)}, 3, {1s}, {}, 2},
      {"500 is retried", 1, {withStatus(500)}, 3, {1s}, {}, 2},
      {"a cut-off reply is retried", 1, {eof}, 3, {1s}, {}, 2},
      {"a status decides over the text", 3, {e404timeout}, 1, {}, e404timeout, 0},
      {"retries spent on page 1", 1, {e503, e503}, 2, {1s}, e503, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCloud cloud(300);
    cloud.script = c.script;
    RecordedWaits waits;
    PageLog log;
    PagesResult r =
        paginate(ctx, 200, pageRetry{.Retries = c.retries, .Sleep = waits.fn()}, cloud.fetcher(), log.callback());
    EXPECT_EQ(cloud.requests.size(), c.want_requests);
    EXPECT_EQ(waits.waits, c.want_waits);
    EXPECT_EQ(r.pages, c.want_pages);
    EXPECT_EQ(log.pages.size(), static_cast<size_t>(c.want_pages));
    if (c.want_err) {
      ASSERT_FALSE(r.status.has_value());
      // Returned as it came: same text, same status, nothing put in front.
      EXPECT_EQ(r.status.error().text(), c.want_err->text());
      EXPECT_EQ(platform::HTTPStatusOf(r.status.error()), platform::HTTPStatusOf(*c.want_err));
    } else {
      ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
      EXPECT_EQ(log.all(), cloud.ids);
    }
    // A retry asks for the same page again.
    for (size_t i = 1; i < cloud.requests.size(); ++i) {
      // Request i is a retry exactly when the script failed request i - 1. Requests past the end
      // of the script succeed, so the one after them moves to a new marker.
      if (i - 1 < c.script.size() && c.script[i - 1]) {
        EXPECT_EQ(cloud.requests[i].marker, cloud.requests[i - 1].marker) << "request " << i;
      }
    }
  }
}

// A 502 is retryable and three retries are allowed, so the paging gets as far as the wait. The
// wait's own error then replaces the 502, and the request is not made again.
TEST_F(PaginateTest, WaitErrorEndsPaging) {
  ScriptedCloud cloud(10);
  cloud.script = {withStatus(502)};
  SleepFunc failing = [](const ContextPtr&, Duration) -> Status { return platform::Fail(Error("wait broke")); };
  PageLog log;
  PagesResult r = paginate(ctx, 5, pageRetry{.Retries = 3, .Sleep = failing}, cloud.fetcher(), log.callback());
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "wait broke");
  EXPECT_EQ(cloud.requests.size(), 1u);
  EXPECT_EQ(r.pages, 0);
}

// The 1000 records would fill five pages, so stopping after one or two is the callback's doing.
// The failing page counts, which makes the page count equal to fail_on.
TEST_F(PaginateTest, CallbackErrorStopsPagingAndCountsItsPage) {
  for (int fail_on : {1, 2}) {
    SCOPED_TRACE(fail_on);
    ScriptedCloud cloud(1000);
    PageLog log;
    log.fail_on = fail_on;
    PagesResult r = paginate(ctx, 200, pageRetry{}, cloud.fetcher(), log.callback());
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().text(), "scan cancelled");
    EXPECT_EQ(r.pages, fail_on);
    EXPECT_EQ(cloud.requests.size(), static_cast<size_t>(fail_on)) << "no further page is requested";
  }
}

// Covers the two context checks outside the wait: before a page is requested and after a request
// has failed.
TEST_F(PaginateTest, EndedContextStopsPaging) {
  struct Case {
    std::string name;
    // Sets the case up on a fresh cloud, log and context.
    std::function<void(ScriptedCloud&, PageLog&, const ContextPtr&)> arrange;
    size_t want_requests;
    int want_pages;
  };
  // In the second case the callback itself succeeds and the page is full, so only the check at the
  // top of the next round can stop the paging. In the third the 503 would otherwise be retried, as
  // five retries are allowed.
  const std::vector<Case> cases = {
      {"ended before the first page", [](ScriptedCloud&, PageLog&, const ContextPtr& c) { c->Cancel(); }, 0, 0},
      {"ended by the callback of a full page",
       [](ScriptedCloud&, PageLog& log, const ContextPtr& c) { log.on_page = [c] { c->Cancel(); }; }, 1, 1},
      // The request fails because the context ended: no wait, no retry, and
      // the context's error rather than the request's.
      {"ended during a failed request",
       [](ScriptedCloud& cloud, PageLog&, const ContextPtr& c) {
         cloud.script = {withStatus(503)};
         cloud.on_request = [c] { c->Cancel(); };
       },
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, because a cancelled one stays cancelled.
    ContextPtr cctx = Context::WithCancel(root);
    ScriptedCloud cloud(500);
    PageLog log;
    c.arrange(cloud, log, cctx);
    RecordedWaits waits;
    PagesResult r = paginate(cctx, 200, pageRetry{.Retries = 5, .Sleep = waits.fn()}, cloud.fetcher(), log.callback());
    ASSERT_FALSE(r.status.has_value());
    EXPECT_TRUE(platform::Is(r.status.error(), platform::ErrCanceled));
    EXPECT_EQ(r.status.error().text(), "context canceled");
    EXPECT_EQ(cloud.requests.size(), c.want_requests);
    EXPECT_EQ(r.pages, c.want_pages);
    EXPECT_TRUE(waits.waits.empty());
  }
}

// The request's error is of a retryable kind and retries are left, so without the context check a
// wait would be recorded. The expected text has no request prefix, which shows that the context's
// error is returned and not the fetcher's.
TEST_F(PaginateTest, PassedDeadlineReturnsTheContextsError) {
  ContextPtr dctx = Context::WithTimeout(root, 10s);
  ScriptedCloud cloud(10);
  // The transport gives up as the deadline passes.
  cloud.on_request = [&] { clock.Advance(10s); };
  cloud.script = {Error::WithCause("Get \"http://127.0.0.1:1/\": context deadline exceeded",
                                   Error(platform::ErrDeadlineExceeded))};
  RecordedWaits waits;
  PageLog log;
  PagesResult r = paginate(dctx, 5, pageRetry{.Retries = 5, .Sleep = waits.fn()}, cloud.fetcher(), log.callback());
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "context deadline exceeded");
  EXPECT_EQ(cloud.requests.size(), 1u);
  EXPECT_TRUE(waits.waits.empty());
}

// An unset Sleep selects sleepCtx, which blocks until the fake clock moves, so the paging needs a
// thread of its own.
TEST_F(PaginateTest, DefaultWaitRunsOnTheContextsClock) {
  ScriptedCloud cloud(3);
  cloud.script = {withStatus(503)};
  PageLog log;
  PagesResult r;
  platform::TestThread t([&] { r = paginate(ctx, 10, pageRetry{.Retries = 2, .Sleep = nullptr}, cloud.fetcher(), log.callback()); });
  // The clock may move only once the wait's timer exists. A step made earlier would not count
  // towards the wait, and the paging would then stay blocked.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(999ms);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "the first wait is a whole second";
  clock.Advance(1ms);
  // r is written on the other thread, so it may be read only after this join. The same holds for
  // the requests logged in cloud.
  t.join("the paging or its sleep");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(cloud.requests.size(), 2u);
}

// The script fails ten requests, more than the six that five retries allow. If the cancelled wait
// were taken for a finished one, another request would be logged or the 503 returned.
TEST_F(PaginateTest, CancelDuringAWaitReturnsAtOnce) {
  ScriptedCloud cloud(3);
  cloud.script = std::vector<std::optional<Error>>(10, withStatus(503));
  PageLog log;
  PagesResult r;
  platform::TestThread t([&] { r = paginate(ctx, 10, pageRetry{.Retries = 5, .Sleep = nullptr}, cloud.fetcher(), log.callback()); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ctx->Cancel();  // the clock never moves: only the cancellation can end the wait
  t.join("the paging or its sleep");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "context canceled");
  EXPECT_EQ(cloud.requests.size(), 1u);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the wait's timer is stopped";
}

// INT_MIN checks that values below 1 count as 1, and INT_MAX that the doubling stops at the cap
// instead of running on or overflowing. The step to the cap lies between 5 and 6: 16 s doubled is
// 32 s, which becomes 30 s.
TEST(RetryBackoffTest, DoublesFromOneSecondUpToThirty) {
  struct Case {
    int n;
    Duration want;
  };
  const std::vector<Case> cases = {
      {INT_MIN, 1s}, {-1, 1s}, {0, 1s}, {1, 1s}, {2, 2s},   {3, 4s},      {4, 8s},
      {5, 16s},      {6, 30s}, {7, 30s}, {31, 30s}, {64, 30s}, {INT_MAX, 30s},
  };
  for (const Case& c : cases) EXPECT_EQ(retryBackoff(c.n), c.want) << "n = " << c.n;
}

// The blocks share one clock, so a timer left behind by one would disturb the timer counts of
// those after it. Each wait that has to block runs on a second thread, and its status is read
// after the join.
TEST(SleepCtxTest, EndsAfterTheDurationOrWithTheContext) {
  FakeClock clock(kStart);
  ContextPtr root = Context::Background(clock);

  {
    SCOPED_TRACE("the duration passes");
    ContextPtr ctx = Context::WithCancel(root);
    Status s;
    platform::TestThread t([&] { s = sleepCtx(ctx, 5s); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5s);
    t.join("the paging or its sleep");
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    SCOPED_TRACE("cancelled during the wait");
    ContextPtr ctx = Context::WithCancel(root);
    Status s;
    // The clock does not move in this block, so the hour cannot pass and the cancellation is what
    // ends the wait.
    platform::TestThread t([&] { s = sleepCtx(ctx, 1h); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    ctx->Cancel();
    t.join("the paging or its sleep");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), platform::ErrCanceled));
    EXPECT_EQ(clock.PendingTimers(), 0u) << "the timer is stopped";
  }
  {
    SCOPED_TRACE("the deadline passes during the wait");
    ContextPtr ctx = Context::WithTimeout(root, 2s);
    Status s;
    platform::TestThread t([&] { s = sleepCtx(ctx, 10s); });
    // Waiting for both timers makes sure that the sleep has begun before the clock moves. After 2
    // s the deadline has passed while the 10 s wait has 8 s left, so the outcome is not a matter
    // of chance.
    ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline's and the wait's
    clock.Advance(2s);
    t.join("the paging or its sleep");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), platform::ErrDeadlineExceeded));
    // The error test accepts a passed deadline, yet paginate does not retry after one of its own
    // waits ends this way: it returns a wait's error without testing it.
    EXPECT_TRUE(IsRetryableRequestError(s.error()));
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  {
    SCOPED_TRACE("already ended");
    ContextPtr ctx = Context::WithCancel(root);
    ctx->Cancel();
    // Called on the test thread, where nobody is left to move the clock, so it has to return
    // without waiting.
    Status s = sleepCtx(ctx, 1s);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), platform::ErrCanceled));
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

// The rows follow the order of the tests in the function: status, kind, cancellation, then bare
// text. The statuses lie on both sides of the limits, with 499 final and 500 retryable. The text
// rows have neither status nor kind, so they reach the fragment search, and their mixed case shows
// that the text is lower-cased first.
TEST(IsRetryableRequestErrorTest, Cases) {
  using platform::Wrap;
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const Error canceled(platform::ErrCanceled);
  const std::vector<Case> cases = {
      {"status 429", withStatus(429), true},
      {"status 500", withStatus(500), true},
      {"status 503 wrapped", Wrap("list floating ips", withStatus(503)), true},
      {"status 599", withStatus(599), true},
      {"status 400", withStatus(400), false},
      {"status 403", withStatus(403), false},
      {"status 404 whose text says timeout", Error("openstack: gateway timeout").WithHTTPStatus(404), false},
      {"status 409 whose text says connection reset", Error("connection reset").WithHTTPStatus(409), false},
      {"status 499", withStatus(499), false},
      {"EOF", Error::OfKind("Get \"http://127.0.0.1:9/\": EOF", platform::ErrEOF), true},
      {"unexpected EOF wrapped",
       Wrap("openstack: list", Error::OfKind("read body: cut", platform::ErrUnexpectedEOF)), true},
      {"network failure", Error::OfKind("Get \"http://127.0.0.1:9/\": dial failed", platform::ErrNetwork), true},
      {"deadline", Error(platform::ErrDeadlineExceeded), true},
      {"deadline wrapped", Wrap("openstack: list floating ips", Error(platform::ErrDeadlineExceeded)), true},
      {"cancellation", canceled, false},
      {"cancellation wrapped twice", Wrap("scan", Wrap("list floating ips", canceled)), false},
      // A cancellation decides before a status does.
      {"cancellation under a 503", Wrap("x", Error::WithCause("context canceled", canceled)).WithHTTPStatus(503),
       false},
      {"text: Connection Reset by peer", Error("read tcp 127.0.0.1:1: Connection Reset by peer"), true},
      {"text: RemoteDisconnected", Error("RemoteDisconnected('closed')"), true},
      {"text: remote end closed connection", Error("Remote end closed connection without response"), true},
      {"text: connection refused", Error("dial tcp 127.0.0.1:1: connection refused"), true},
      {"text: broken pipe", Error("write: Broken pipe"), true},
      {"text: unexpected eof", Error("unexpected EOF"), true},
      {"text: eof", Error("read: EOF"), true},
      {"text: i/o timeout", Error("dial tcp 127.0.0.1:1: i/o timeout"), true},
      {"text: tls handshake", Error("TLS handshake failed"), true},
      {"other text", Error("openstack: extract floating ips: bad json"), false},
      {"empty text", Error(""), false},
      {"not found", ErrNotFound("203.0.113.7"), false},
  };
  // Both functions get the same error, so the test used for pages cannot drift from the one that
  // outside callers use.
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryableRequestError(c.err), c.want) << c.name;
    EXPECT_EQ(IsRetryableListError(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace openstack
