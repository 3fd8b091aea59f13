// Tests of the queue's read-only views: the counts, the unfinished test, and
// the filtered, ordered and paged listing.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using Addrs = std::vector<std::string>;

// An IPFilter for cases, every field defaulted so that a designated
// initializer names only what a case sets.
struct Filter {
  // A field left empty sets no condition: a Filter{} gets every row back. An empty verdict
  // therefore cannot be searched for through Result.
  std::vector<std::string> States = {};
  std::string Query = "";
  std::string Result = "";
  std::string Order = "";
  // Lets a case pass a Filter straight to List and on to ListIPsPage. The initializer is
  // positional and its last three values are all strings, so swapping two of them would still
  // compile and filter by the wrong field.
  operator IPFilter() const { return IPFilter{States, Query, Result, Order}; }
};

class QueueListTest : public testing::StoreTest {
 protected:
  // A queue row written directly, so that state, verdict and aggregation
  // time can be anything.
  void Add(const std::string& addr, int64_t seq, std::string_view state = "queued", std::string_view result = "",
           std::optional<std::string> aggregated = std::nullopt) {
    // The timestamps are the same in every row, so they cannot account for an order a test sees. A
    // missing `aggregated` is stored as NULL, which is a different case from passing empty text.
    Exec(
        "INSERT INTO ip_queue (ip_address, sequence, state, overall_result, aggregated_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')",
        {addr, seq, state, result, aggregated});
  }

  struct Page {
    std::vector<IPQueueItem> rows;
    // No listing counts -1 rows, so the empty Page that List returns after an error cannot pass
    // for a real result with a total of 0.
    int64_t total = -1;
    Addrs addrs() const {
      Addrs out;
      for (const auto& r : rows) out.push_back(r.IPAddress);
      return out;
    }
  };

  // Runs the paged listing and splits its pair of rows and total into a Page. The defaults ask for
  // all matches, since a limit of 0 turns paging off. A failure is recorded with EXPECT, because
  // ASSERT cannot be used in a function that returns a value, and the test goes on with an empty
  // Page.
  Page List(const Filter& f, int64_t limit = 0, int64_t offset = 0) {
    auto r = db_->ListIPsPage(ctx_, f, limit, offset);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return {};
    return Page{std::move(r->first), r->second};
  }
};

TEST_F(QueueListTest, EmptyQueue) {
  auto by_state = db_->CountIPsByState(ctx_);
  ASSERT_TRUE(by_state.has_value()) << by_state.error().text();
  EXPECT_TRUE(by_state->first.empty());
  EXPECT_EQ(by_state->second, 0);

  auto by_result = db_->CountIPsByResult(ctx_);
  ASSERT_TRUE(by_result.has_value()) << by_result.error().text();
  EXPECT_TRUE(by_result->empty());

  auto any = db_->AnyNonTerminalIP(ctx_);
  ASSERT_TRUE(any.has_value()) << any.error().text();
  EXPECT_FALSE(*any);

  // One filter sets nothing and the other sets every field, so the empty answer is checked both
  // without conditions and with all of them joined.
  for (const Filter& f : {Filter{}, Filter{{"queued"}, "10.", "pass", std::string(kOrderAggregatedAtDesc)}}) {
    Page p = List(f, 10, 0);
    EXPECT_TRUE(p.rows.empty());
    EXPECT_EQ(p.total, 0);
  }

  // The plain listing tells an empty queue apart: no list at all.
  auto all = db_->ListIPs(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // The check above is for a successful read, this one for the presence of a list, so a caller has
  // to test both before dereferencing twice.
  EXPECT_FALSE(all->has_value());
}

TEST_F(QueueListTest, CountsLeaveOutZeroEntriesAndEmptyVerdicts) {
  Add("10.0.0.1", 1, "queued");
  Add("10.0.0.2", 2, "queued");
  Add("10.0.0.3", 3, "checking");
  Add("10.0.0.4", 4, "done", "pass");
  Add("10.0.0.5", 5, "done", "partial");
  Add("10.0.0.6", 6, "failed", "fail");
  Add("10.0.0.7", 7, "done", "pass");
  Add("10.0.0.8", 8, "occupied");

  auto by_state = db_->CountIPsByState(ctx_);
  ASSERT_TRUE(by_state.has_value()) << by_state.error().text();
  // The maps are compared whole, so a state without rows, such as "aggregating", must be absent
  // rather than present with 0. The counts add up to the total: 2 + 1 + 3 + 1 + 1 = 8.
  EXPECT_EQ(by_state->first,
            (std::map<std::string, int64_t>{{"queued", 2}, {"checking", 1}, {"done", 3}, {"failed", 1}, {"occupied", 1}}));
  EXPECT_EQ(by_state->second, 8);

  auto by_result = db_->CountIPsByResult(ctx_);
  ASSERT_TRUE(by_result.has_value()) << by_result.error().text();
  // These counts add up to 4, not 8: the two queued rows, the checking one and the occupied one
  // have an empty verdict and get no entry.
  EXPECT_EQ(*by_result, (std::map<std::string, int64_t>{{"pass", 2}, {"partial", 1}, {"fail", 1}}));
}

// The three states that count as finished come first and must give false together. Each of the
// other five is then added alone to the same rows and must turn the answer to true.
TEST_F(QueueListTest, AnyNonTerminalIP) {
  Add("10.0.0.1", 1, "done");
  Add("10.0.0.2", 2, "failed");
  Add("10.0.0.3", 3, "occupied");
  auto any = db_->AnyNonTerminalIP(ctx_);
  ASSERT_TRUE(any.has_value()) << any.error().text();
  EXPECT_FALSE(*any);

  for (std::string_view state : {"queued", "assigning_fip", "awaiting_self_check", "checking", "aggregating"}) {
    SCOPED_TRACE(state);
    Add("10.0.1.1", 4, state);
    any = db_->AnyNonTerminalIP(ctx_);
    ASSERT_TRUE(any.has_value()) << any.error().text();
    EXPECT_TRUE(*any);
    // Without this delete the row of an earlier state would keep the answer true and hide a later
    // state that is not recognized.
    Exec("DELETE FROM ip_queue WHERE ip_address = '10.0.1.1'");
  }
}

TEST_F(QueueListTest, StateFilterPagesInSequenceOrderWithTheTotalOfAllMatches) {
  // Inserted out of sequence order, so that id order and queue order differ.
  Add("10.0.0.6", 60, "queued");
  Add("10.0.0.1", 10, "queued");
  Add("10.0.0.3", 30, "done");
  Add("10.0.0.2", 20, "checking");
  Add("10.0.0.5", 50, "checking");
  Add("10.0.0.4", 40, "queued");
  Add("10.0.0.7", 70, "failed");

  Page p = List({.States = {"queued", "checking"}}, 2, 2);
  EXPECT_EQ(p.addrs(), (Addrs{"10.0.0.4", "10.0.0.5"}));
  EXPECT_EQ(p.total, 5);

  // Past the end: an empty page, still with the total.
  p = List({.States = {"queued", "checking"}}, 2, 10);
  EXPECT_TRUE(p.rows.empty());
  EXPECT_EQ(p.total, 5);

  // The state list is matched exactly; an unknown state matches nothing.
  p = List({.States = {"Queued", "bogus"}});
  EXPECT_TRUE(p.rows.empty());
  EXPECT_EQ(p.total, 0);
}

TEST_F(QueueListTest, LimitZeroOrBelowReturnsEveryMatchAndIgnoresTheOffset) {
  for (int i = 1; i <= 4; i++) Add("10.0.0." + std::to_string(i), i);
  for (int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    // The offset of 5 lies past the four rows, so applying it would give an empty page.
    Page p = List({}, limit, 5);
    EXPECT_EQ(p.addrs(), (Addrs{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
    EXPECT_EQ(p.total, 4);
  }
  // A negative offset with a limit starts at the beginning.
  EXPECT_EQ(List({}, 2, -3).addrs(), (Addrs{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(QueueListTest, QueryIsAPlainCaseSensitiveSubstring) {
  Add("10.0.1.5", 1);
  Add("110.0.1.9", 2);
  Add("10.1.0.1", 3);
  Add("2001:db8::1", 4);
  Add("2001:DB8::2", 5);  // not canonical, but stored as given
  Add("192.168.1.1", 6);

  struct Case {
    std::string query;
    Addrs want;
  };
  const Case cases[] = {
      {"10.0.1", {"10.0.1.5", "110.0.1.9"}},
      {"db8", {"2001:db8::1"}},
      {"DB8", {"2001:DB8::2"}},
      {"%", {}},         // no wildcard
      {"10_0", {}},      // '_' is itself, not any character
      {"1%.1", {}},
      {"192.168.1.1", {"192.168.1.1"}},
      {".1.", {"10.0.1.5", "110.0.1.9", "10.1.0.1", "192.168.1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Page p = List({.Query = c.query});
    EXPECT_EQ(p.addrs(), c.want);
    // The total has to obey the same condition as the rows, or a pager would offer pages that do
    // not exist.
    EXPECT_EQ(p.total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(QueueListTest, FiltersAreJoinedWithAnd) {
  Add("10.0.0.1", 1, "done", "pass");
  Add("10.0.0.2", 2, "done", "fail");
  Add("10.0.0.3", 3, "failed", "fail");
  Add("10.9.0.4", 4, "failed", "fail");
  Add("10.0.0.5", 5, "queued");

  EXPECT_EQ(List({.Result = "fail"}).addrs(), (Addrs{"10.0.0.2", "10.0.0.3", "10.9.0.4"}));
  EXPECT_EQ(List({.States = {"failed"}, .Result = "fail"}).addrs(), (Addrs{"10.0.0.3", "10.9.0.4"}));
  Page p = List({.States = {"failed", "done"}, .Query = "10.0.", .Result = "fail"});
  EXPECT_EQ(p.addrs(), (Addrs{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(p.total, 2);
  // The verdict is matched exactly.
  EXPECT_TRUE(List({.Result = "Fail"}).rows.empty());
}

// Comparing the stored text would give another order: the +02:00 row would come first, and the
// forms with a space would sort below those with a T.
TEST_F(QueueListTest, AggregatedOrderComparesInstantsNewestFirstWithUnaggregatedRowsLast) {
  Add("10.0.0.1", 1, "done", "pass", "2024-05-01T10:00:00Z");
  Add("10.0.0.2", 2, "queued");  // never aggregated
  Add("10.0.0.3", 3, "done", "pass", "2024-05-01T10:00:00.5Z");
  Add("10.0.0.4", 4, "done", "pass", "2024-05-01 10:00:00.250");     // SQLite's form
  Add("10.0.0.5", 5, "done", "pass", "2024-05-01T12:00:00+02:00");  // the same instant as 10.0.0.1
  Add("10.0.0.6", 6, "queued", "", "");                             // empty text: no time
  Add("10.0.0.7", 7, "done", "pass", "2024-05-01 09:59:59");
  // Beyond the millisecond the time does not count: a tie, in queue order.
  Add("10.0.0.8", 0, "done", "pass", "2024-05-01T10:00:00.0001Z");

  const Addrs want = {"10.0.0.3", "10.0.0.4", "10.0.0.8", "10.0.0.1", "10.0.0.5",
                      "10.0.0.7", "10.0.0.2", "10.0.0.6"};
  Page p = List({.Order = std::string(kOrderAggregatedAtDesc)});
  EXPECT_EQ(p.addrs(), want);
  EXPECT_EQ(p.total, 8);

  // Paging works on that order.
  EXPECT_EQ(List({.Order = std::string(kOrderAggregatedAtDesc)}, 3, 4).addrs(),
            (Addrs{"10.0.0.5", "10.0.0.7", "10.0.0.2"}));

  // Every other order value is the queue order.
  for (std::string order : {"", "sequence", "aggregated_at", "AGGREGATED_AT_DESC"}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(List({.Order = order}).addrs(), (Addrs{"10.0.0.8", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                                     "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  }
}

TEST_F(QueueListTest, ListIPsReturnsEveryRowBySequence) {
  Add("10.0.0.3", 3, "done", "pass", "2024-05-01T10:00:00.5Z");
  Add("10.0.0.1", 1, "queued");
  Add("10.0.0.2", 2, "checking");
  auto all = db_->ListIPs(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  ASSERT_TRUE(all->has_value());
  const auto& rows = **all;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].IPAddress, "10.0.0.1");
  EXPECT_EQ(rows[1].State, "checking");
  EXPECT_EQ(rows[2].OverallResult, "pass");
  // The half second has to survive the read, not just the whole seconds.
  EXPECT_EQ(rows[2].AggregatedAt, testing::T("2024-05-01T10:00:00.5Z"));
  EXPECT_EQ(rows[2].Sequence, 3);
}

// One unreadable aggregated_at makes both listings return an error; the row is neither skipped nor
// shown without its time.
TEST_F(QueueListTest, ARowThatCannotBeReadFailsTheListing) {
  Add("10.0.0.1", 1, "done", "pass", "not a time");
  auto page = db_->ListIPsPage(ctx_, {}, 0, 0);
  EXPECT_FALSE(page.has_value());
  auto all = db_->ListIPs(ctx_);
  EXPECT_FALSE(all.has_value());
}

TEST(IsValidResultTest, ExactlyTheFourVerdicts) {
  for (std::string_view v : {"pass", "partial", "fail", "cancelled"}) EXPECT_TRUE(IsValidResult(v)) << v;
  // The empty text is refused although unfinished queue rows hold it as their verdict, and "done"
  // is a state, not a verdict.
  for (std::string_view v : {"", "Pass", " pass", "pass ", "canceled", "done"}) EXPECT_FALSE(IsValidResult(v)) << v;
}

}  // namespace
}  // namespace db
