/*
 * Runs floating IP scans on a real engine over the fixture's database and compares what they leave
 * behind: the status record, the run's result, the queue, the cached ids, the events and the log.
 * A test writes the cloud's pages or seeds the in-memory cloud, builds the engine over it, starts
 * a scan and waits for its run to end before reading the result. The scan works on its own thread,
 * so tests hold it at a gate or on a page delay, and move a manual clock, to look at it midway.
 * Settings go into the configuration before the engine is built, because the helpers build a new
 * engine from it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "internal/orchestrator/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator {
namespace {

using namespace std::chrono_literals;
using openstack::FloatingIP;
using testing::EngineTest;
using testing::Ev;
using testing::Eventually;
using testing::Gate;

// An empty port makes the entry free and any other port makes it attached. The default project is
// the mock's own, so only the cases about project scope need to pass one.
FloatingIP F(std::string id, std::string address, std::string port = "",
             std::string project = openstack::kMockProjectID) {
  return FloatingIP{.ID = std::move(id), .Address = std::move(address), .PortID = std::move(port),
                    .ProjectID = std::move(project)};
}

// A cloud whose listing hands over exactly the pages the test wrote, one
// after another, like a cloud that cannot be interrupted in the middle of a
// page request: beforePage may hold a request, and the context is not looked
// at. Every other call goes to the in-memory cloud.
class PagedClient : public openstack::FloatingIPClient {
 public:
  // The pages are fixed here and never changed afterwards, so the scan's thread can read them
  // without a lock.
  PagedClient(std::shared_ptr<openstack::MockClient> rest, std::vector<std::vector<FloatingIP>> pages)
      : rest_(std::move(rest)), pages_(std::move(pages)) {}

  // Called before page i is requested; set it before the scan starts.
  std::function<void(size_t i)> beforePage;

  // Page requests made so far.
  int Requested() const { return requested_.load(); }
  // This is 0 until the first listing, which is also the value expected when the default size is
  // asked for. Read it only after a scan has listed.
  int AskedPageSize() const { return asked_.load(); }

  platform::Status AssociateFloatingIP(const platform::ContextPtr& ctx, const std::string& fip_id,
                                       const std::string& port_id) override {
    return rest_->AssociateFloatingIP(ctx, fip_id, port_id);
  }
  platform::Status DisassociateFloatingIP(const platform::ContextPtr& ctx, const std::string& fip_id) override {
    return rest_->DisassociateFloatingIP(ctx, fip_id);
  }
  platform::Result<FloatingIP> GetFloatingIP(const platform::ContextPtr& ctx, const std::string& fip_id) override {
    return rest_->GetFloatingIP(ctx, fip_id);
  }
  platform::Result<FloatingIP> GetFloatingIPByAddress(const platform::ContextPtr& ctx,
                                                      const std::string& address) override {
    return rest_->GetFloatingIPByAddress(ctx, address);
  }
  platform::Result<std::vector<FloatingIP>> ListFloatingIPsByPort(const platform::ContextPtr& ctx,
                                                                  const std::string& port_id) override {
    return rest_->ListFloatingIPsByPort(ctx, port_id);
  }
  // The context is left unnamed because it is ignored: a cancelled or expired scan stops here only
  // when fn returns a failure. The page passed to that failing call is still counted in r.pages,
  // and its failure is handed back as the listing's status. With no pages the listing succeeds
  // without calling fn.
  openstack::PagesResult ListFreeFloatingIPs(const platform::ContextPtr&, int page_size,
                                             const openstack::PageCallback& fn) override {
    asked_ = page_size;
    openstack::PagesResult r;
    for (size_t i = 0; i < pages_.size(); i++) {
      // The hook runs on the scan's thread and before the count goes up, so a request held at a
      // gate does not show in Requested() yet.
      if (beforePage) beforePage(i);
      requested_++;
      r.pages++;
      if (auto s = fn(pages_[i]); !s) {
        r.status = s;
        return r;
      }
    }
    return r;
  }

 private:
  // Shares the fixture's in-memory cloud. Floating IPs seeded there are found by the forwarded
  // lookups, but never appear in the listing, which comes from pages_ alone.
  std::shared_ptr<openstack::MockClient> rest_;
  std::vector<std::vector<FloatingIP>> pages_;
  // Both counters are atomic because the scan's thread writes them while the test's thread may
  // read them.
  std::atomic<int> requested_{0};
  std::atomic<int> asked_{0};
};

// A context that ends after `limit` of real time, so that a scan that never
// ends fails the test instead of hanging it.
platform::ContextPtr RealLimit(std::chrono::seconds limit = 60s) {
  // Built on the background context so that it does not depend on the manual clock, which moves
  // only when a test advances it. A limit on that clock would never run out while the test itself
  // is waiting.
  return platform::Context::WithTimeout(platform::Context::Background(), limit);
}

// Adds to the engine fixture what scan tests share: a way to swap the cloud, start-and-wait
// helpers, and readers that turn the queue, the id cache and the events into plain values to
// compare.
class ScanTest : public EngineTest {
 public:
  // A scan still held by the in-memory cloud's page delay is cancelled, so
  // that shut-down can join it.
  void TearDown() override {
    if (o_) (void)o_->CancelScan();
    EngineTest::TearDown();
  }

  // Rebuilds the engine over a cloud that lists these pages.
  std::shared_ptr<PagedClient> UsePages(std::vector<std::vector<FloatingIP>> pages) {
    // The new engine takes cfg_ and mock_ as they are now, so a test changes those before calling
    // this. Anything set on o_ itself, such as FIPScope, must be set afterwards, because the old
    // engine is replaced. The returned client lets the test install beforePage before it starts
    // the scan.
    auto c = std::make_shared<PagedClient>(mock_, std::move(pages));
    o_ = Orchestrator::New(db_, c, cfg_, logs_.Logger());
    return c;
  }

  // Starts a scan that must start, and waits for its end.
  scanStart Run(ScanOptions opts) {
    auto s = o_->startScan(opts);
    EXPECT_TRUE(s.started);
    Finish(s);
    return s;
  }
  // The run's err and result are read only after this wait. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void Finish(const scanStart& s) { ASSERT_TRUE(s.run->wait(RealLimit())) << "the scan did not end"; }

  // Addresses in queue order.
  std::vector<std::string> Queue() {
    std::vector<std::string> out;
    auto r = db_->Query(ctx_, "SELECT ip_address FROM ip_queue ORDER BY sequence", {}, [&](const db::Row& row) {
      out.push_back(row.Text(0));
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // Cached ids by address, of every scope.
  std::map<std::string, std::string> Mappings() {
    // The address alone is the key, so if two scopes had cached the same address, only the row
    // read last would show. Tests that care about the scope query the table directly.
    std::map<std::string, std::string> out;
    auto r = db_->Query(ctx_, "SELECT address, fip_id FROM floating_ip_mappings", {}, [&](const db::Row& row) {
      out[row.Text(0)] = row.Text(1);
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // Returns the raw JSON payloads, so comparisons with them also fix the order of the keys and not
  // just their values.
  std::vector<std::string> EventsOfType(std::string_view type) {
    std::vector<std::string> out;
    for (const auto& e : AllEvents()) {
      if (e.Type == type) out.push_back(e.Payload);
    }
    return out;
  }
  // Seeds `n` free floating IPs 10.1.x.y of the mock's project, in address
  // order; returns the addresses.
  std::vector<std::string> SeedMany(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      std::string a = fmt::format("10.1.{}.{}", i / 256, i % 256);
      mock_->Seed(FIP(a), a, openstack::kMockProjectID);
      out.push_back(a);
    }
    return out;
  }
};

// ---- Status records ---------------------------------------------------------------------

TEST_F(ScanTest, StatusBeforeAnyScanIsIdleAndEmpty) {
  orchestrator::ScanStatus want;
  want.State = "idle";
  EXPECT_EQ(o_->ScanStatus(), want);
  EXPECT_EQ(o_->CancelScan(), false);
  EXPECT_EQ(o_->ScanStatus(), want) << "a cancel without a scan changes nothing";
}

TEST_F(ScanTest, CompletedScanQueuesFreeAddressesAndRecordsTheEvent) {
  // One address of each submission outcome: new, finished, queued, in progress.
  for (const auto& a : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) Submit(a, false);
  Exec("UPDATE ip_queue SET state = 'done', overall_result = 'pass' WHERE ip_address = '10.0.0.2'");
  Exec("UPDATE ip_queue SET state = 'checking' WHERE ip_address = '10.0.0.4'");
  auto c = UsePages({{F("a", "10.0.0.1"), F("b", "10.0.0.2"), F("x", "10.0.0.9", "port-x")},
                     {F("c", "10.0.0.3"), F("d", "10.0.0.4")}});
  // Holding the first page keeps the scan in its listing state while the clock is moved by 3
  // seconds. Without the gate the scan could finish before the move, and FinishedAt would equal
  // StartedAt.
  Gate gate;
  c->beforePage = [&](size_t i) {
    if (i == 0) gate.Pass();
  };
  // The manual clock stands still between this reading and the start, so StartedAt can be compared
  // exactly.
  const auto started_at = db_->Now();

  auto s = o_->startScan({});
  ASSERT_TRUE(s.started);
  EXPECT_EQ(s.status.State, "listing");
  EXPECT_TRUE(s.status.Running);
  EXPECT_EQ(s.status.StartedAt, started_at);
  EXPECT_EQ(s.status.FinishedAt, std::nullopt);
  ASSERT_TRUE(gate.WaitForWaiters(1));
  clock_.Advance(3s);
  gate.Open();
  Finish(s);

  // Here err is a status, not an optional error: having a value means that the scan succeeded, and
  // error() may be read only when it has none.
  ASSERT_TRUE(s.run->err.has_value()) << s.run->err.error().text();
  EXPECT_EQ(s.run->result.Free, 4);
  EXPECT_EQ(s.run->result.Submit.Added, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(s.run->result.Submit.Requeued, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(s.run->result.Submit.Reordered, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(s.run->result.Submit.SkippedInProgress, std::vector<std::string>{"10.0.0.4"});

  orchestrator::ScanStatus want;
  want.State = "done";
  want.Pages = 2;
  want.Discovered = 5;
  want.Free = 4;
  want.Added = want.Requeued = want.Reordered = want.SkippedInProgress = 1;
  want.StartedAt = started_at;
  want.FinishedAt = started_at + 3s;
  EXPECT_EQ(o_->ScanStatus(), want);

  EXPECT_EQ(EventsOfType("fip_scan"),
            std::vector<std::string>{
                R"({"scanned_free":4,"pages":2,"added":1,"requeued":1,"reordered":1,"skipped_in_progress":1})"});
  // A scan without clear-first submits as a manual run. The clear-first test below expects "auto"
  // from the same query.
  EXPECT_EQ(Text("SELECT r.kind FROM ip_queue q JOIN check_runs r ON r.id = q.run_id "
                 "WHERE q.ip_address = '10.0.0.1'"),
            "manual");
  // The attached floating IP is cached too: every unambiguous pair counts.
  EXPECT_EQ(Mappings(), (std::map<std::string, std::string>{{"10.0.0.1", "a"},
                                                             {"10.0.0.2", "b"},
                                                             {"10.0.0.3", "c"},
                                                             {"10.0.0.4", "d"},
                                                             {"10.0.0.9", "x"}}));
  EXPECT_EQ(logs_.Count("floating ip scan did not complete"), 0u);
}

TEST_F(ScanTest, ScanAndWaitReturnsTheListsAndTheFreeCount) {
  UsePages({{F("a", "10.0.0.1"), F("b", "10.0.0.2")}});
  auto r = o_->ScanAndWait(RealLimit(), {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Free, 2);
  EXPECT_EQ(r->Submit.Added, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(ScanTest, PageSizeComesFromTheCloudSection) {
  // A negative size is the paging rule's default (0 or less); one that does
  // not fit an int must not wrap into a small positive size.
  const struct {
    // The last case is -4294967296 + 37 = -4294967259. Its low 32 bits are 37, so a plain
    // narrowing to int would ask for pages of 37, whereas the scan must treat it as negative and
    // ask for 0.
    int64_t configured;
    int asked;
  } cases[] = {{37, 37}, {-5, 0}, {-(int64_t{1} << 32) + 37, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.configured);
    cfg_.OpenStack.ListPageSize = tc.configured;
    auto c = UsePages({{F("a", "10.0.0.1")}});
    Run({});
    EXPECT_EQ(c->AskedPageSize(), tc.asked);
  }
}

TEST_F(ScanTest, ClearFirstEmptiesTheQueueAndSubmitsAsAnAutomaticRun) {
  Submit("10.9.9.9", false);
  UsePages({{F("a", "10.0.0.1")}});
  auto s = o_->startScan({.ClearFirst = true});
  // Nothing holds this scan, so it may already be further on. The check works because startScan
  // returns the status as it was at the start, not a live reading.
  EXPECT_EQ(s.status.State, "clearing");
  Finish(s);
  ASSERT_TRUE(s.run->err.has_value()) << s.run->err.error().text();
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(EventsOfType("queue_cleared"), std::vector<std::string>{R"({"count":1,"addresses":["10.9.9.9"]})"});
  EXPECT_EQ(Text("SELECT r.kind FROM ip_queue q JOIN check_runs r ON r.id = q.run_id "
                 "WHERE q.ip_address = '10.0.0.1'"),
            "auto");
}

TEST_F(ScanTest, DryRunOnlyListsAndCounts) {
  Submit("10.9.9.9", false);
  UsePages({{F("a", "10.0.0.1"), F("b", "10.0.0.2", "port-x")}, {F("c", "10.0.0.3")}});
  // Clear-first is asked for, but a dry run never clears.
  auto s = o_->startScan({.ClearFirst = true, .DryRun = true});
  ASSERT_TRUE(s.started);
  EXPECT_EQ(s.status.State, "listing");
  EXPECT_TRUE(s.status.DryRun);
  Finish(s);

  ASSERT_TRUE(s.run->err.has_value()) << s.run->err.error().text();
  EXPECT_EQ(s.run->result.Free, 2);
  EXPECT_TRUE(s.run->result.Submit.Added.empty());
  auto st = o_->ScanStatus();
  EXPECT_EQ(st.State, "done");
  EXPECT_TRUE(st.DryRun);
  EXPECT_EQ(st.Pages, 2);
  EXPECT_EQ(st.Discovered, 3);
  EXPECT_EQ(st.Free, 2);
  // The counters do not go below zero, so a sum of 0 means that each of the four is 0.
  EXPECT_EQ(st.Added + st.Requeued + st.Reordered + st.SkippedInProgress, 0);
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.9.9.9"});
  EXPECT_TRUE(Mappings().empty());
  EXPECT_TRUE(AllEvents().empty()) << "neither queue_cleared nor fip_scan";
}

// Both entries are attached, so nothing is submitted and no check run is opened, yet the scan
// still ends as done, writes its event with zero counts and caches both ids.
TEST_F(ScanTest, NoFreeAddressStillRecordsAnEmptyScan) {
  UsePages({{F("a", "10.0.0.1", "port-x"), F("b", "10.0.0.2", "port-y")}});
  auto s = Run({});
  ASSERT_TRUE(s.run->err.has_value()) << s.run->err.error().text();
  EXPECT_EQ(o_->ScanStatus().State, "done");
  EXPECT_EQ(EventsOfType("fip_scan"),
            std::vector<std::string>{
                R"({"scanned_free":0,"pages":1,"added":0,"requeued":0,"reordered":0,"skipped_in_progress":0})"});
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0) << "no submission opened a run";
  EXPECT_EQ(Mappings().size(), 2u);
}

// ---- What a page contributes ------------------------------------------------------------

TEST_F(ScanTest, WhichListedFloatingIPsCount) {
  // Each case lists entries for one address at most. Discovered counts every listed entry, repeats
  // included, while an address counts as free and is queued once. An entry lacking an id or an
  // address, or belonging to a project outside the scope, is discovered but otherwise ignored.
  struct Case {
    std::string name;
    std::string scope_project;
    std::vector<std::vector<FloatingIP>> pages;
    int64_t discovered;
    std::vector<std::string> queued;
    // An address seen with two different ids is ambiguous and gets no mapping, even though it is
    // queued when one of them is free. Seeing the first id again does not lift this: a, b, a gives
    // 3 discovered, one queued address and no cached id.
    std::map<std::string, std::string> mappings;
  };
  const std::string x = "10.0.0.1";
  const std::vector<Case> cases = {
      {"same address and id on two pages", "", {{F("a", x)}, {F("a", x)}}, 2, {x}, {{x, "a"}}},
      {"same address and id twice on one page", "", {{F("a", x), F("a", x)}}, 2, {x}, {{x, "a"}}},
      {"attached, then free under the same id", "", {{F("a", x, "port-x")}, {F("a", x)}}, 2, {x}, {{x, "a"}}},
      {"two ids, one of them free", "", {{F("a", x, "port-x"), F("b", x)}}, 2, {x}, {}},
      {"two ids, the first seen again", "", {{F("a", x), F("b", x, "port-x")}, {F("a", x)}}, 3, {x}, {}},
      {"no id", "", {{F("", x)}}, 1, {}, {}},
      {"no address", "", {{F("a", "")}}, 1, {}, {}},
      {"another project than the scope's", openstack::kMockProjectID, {{F("a", x, "", "other")}}, 1, {}, {}},
      {"the scope's project", openstack::kMockProjectID, {{F("a", x)}}, 1, {x}, {{x, "a"}}},
      {"any project without a scope project", "", {{F("a", x, "", "other")}}, 1, {x}, {{x, "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by the previous case would turn an added address
    // into a reordered one and leave old ids among the mappings.
    Exec("DELETE FROM ip_queue");
    Exec("DELETE FROM floating_ip_mappings");
    UsePages(c.pages);
    // Set after UsePages, which has just replaced the engine, and before the scan starts. An empty
    // project accepts entries of every project.
    o_->FIPScope.ProjectID = c.scope_project;
    auto s = Run({});
    ASSERT_TRUE(s.run->err.has_value()) << s.run->err.error().text();
    auto st = o_->ScanStatus();
    EXPECT_EQ(st.Discovered, c.discovered);
    EXPECT_EQ(st.Free, static_cast<int64_t>(c.queued.size()));
    EXPECT_EQ(s.run->result.Free, static_cast<int64_t>(c.queued.size()));
    EXPECT_EQ(Queue(), c.queued);
    EXPECT_EQ(Mappings(), c.mappings);
  }
}

TEST_F(ScanTest, MappingsCarryTheScopeAndTheUncutObservationTime) {
  // The odd fraction of a second shows any rounding: a time cut to milliseconds would end in
  // 123000000 instead of 123456789, and the comparison with confirmed_at below would fail.
  const auto observed = testing::TestEpoch() + 123456789ns;
  clock_.SetWall(observed);
  UsePages({{F("a", "10.0.0.1")}});
  o_->FIPScope = {openstack::kMockProjectID, "region-1"};
  Run({.DryRun = false});
  EXPECT_EQ(Text("SELECT project_id || '/' || region || '/' || fip_id || '/' || confirmed_at "
                 "FROM floating_ip_mappings WHERE address = '10.0.0.1'"),
            fmt::format("{}/region-1/a/{}", openstack::kMockProjectID, observed.time_since_epoch().count()));
}

// ---- Address order ---------------------------------------------------------------------

TEST_F(ScanTest, FreeAddressesAreSubmittedInAddressOrder) {
  UsePages({{F("a", "10.0.0.10"), F("b", "2001:db8::1")},
            {F("c", "bad"), F("d", "10.0.0.9"), F("e", "::ffff:10.0.0.1")}});
  Run({});
  EXPECT_EQ(Queue(), (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "::ffff:10.0.0.1", "2001:db8::1", "bad"}));
}

TEST(SortAddressesTest, Order) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Parsed addresses come first, IPv4 before IPv6, and everything else follows as text. For IPv6
  // the value decides before the zone, so fe80::1%eth1 precedes fe80::2, and no zone precedes any
  // zone. Texts compare as unsigned bytes: \xc3 (195) sorts after "z" (122), where a signed
  // comparison would put it first. Equal addresses keep their input order, which needs a stable
  // sort.
  const std::vector<Case> cases = {
      {"numeric, not textual", {"10.0.0.10", "10.0.0.9", "9.255.255.255"}, {"9.255.255.255", "10.0.0.9", "10.0.0.10"}},
      {"IPv4 before IPv6, mapped ones count as IPv6",
       {"::1", "::ffff:1.2.3.4", "255.255.255.255", "0.0.0.0"},
       {"0.0.0.0", "255.255.255.255", "::1", "::ffff:1.2.3.4"}},
      {"IPv6 by value, then zone", {"fe80::1%eth1", "fe80::2", "fe80::1", "fe80::1%eth0"},
       {"fe80::1", "fe80::1%eth0", "fe80::1%eth1", "fe80::2"}},
      {"addresses before texts, texts by bytes",
       {"zeta", "Alpha", "\xc3\xa9", "10.0.0.1", "alpha"},
       {"10.0.0.1", "Alpha", "alpha", "zeta", "\xc3\xa9"}},
      {"forms that are no address sort as texts",
       {"1.2.3.4%eth0", "fe80::1%", "010.0.0.1", "1.2.3", " 1.2.3.4", "1.2.3.5"},
       {"1.2.3.5", " 1.2.3.4", "010.0.0.1", "1.2.3", "1.2.3.4%eth0", "fe80::1%"}},
      {"equal addresses in other spellings keep their order",
       {"2001:DB8::1", "2001:db8:0::1", "2001:db8::1", "10.0.0.1"},
       {"10.0.0.1", "2001:DB8::1", "2001:db8:0::1", "2001:db8::1"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sort works in place, so it gets a copy and the table stays as written.
    auto got = c.in;
    sortAddressesAscending(got);
    EXPECT_EQ(got, c.want);
  }
}

// ---- Chunks and failures -------------------------------------------------------------------

TEST_F(ScanTest, ManyAddressesGoInChunksOf500) {
  // 1201 makes two full chunks of 500 and a last one of 201. It also makes six full pages of 200
  // and a seventh holding a single address, so neither the last chunk nor the last page is full.
  const auto all = SeedMany(1201);
  auto s = Run({});
  ASSERT_TRUE(s.run->err.has_value()) << s.run->err.error().text();
  EXPECT_EQ(Queue(), all);
  EXPECT_EQ(Mappings().size(), 1201u);
  auto st = o_->ScanStatus();
  EXPECT_EQ(st.Pages, 7) << "pages of 200 from the configuration's default";
  EXPECT_EQ(st.Added, 1201);
  EXPECT_EQ(EventsOfType("fip_scan"),
            std::vector<std::string>{
                R"({"scanned_free":1201,"pages":7,"added":1201,"requeued":0,"reordered":0,"skipped_in_progress":0})"});
}

TEST_F(ScanTest, FailedChunkKeepsTheEarlierOnesAndStopsTheScan) {
  // The store refuses one address; its whole chunk is rolled back, later
  // chunks are never sent, earlier ones stay.
  struct Case {
    int refused;  // index in address order
    size_t queued;
  };
  // The indexes sit on both sides of the chunk borders. 499 is the last of the first chunk, so
  // nothing stays; 500 and 999 are the ends of the second, so the first 500 stay; 1000 opens the
  // third, so 1000 stay.
  for (const Case& c : std::vector<Case>{{499, 0}, {500, 500}, {700, 500}, {999, 500}, {1000, 1000}}) {
    SCOPED_TRACE(c.refused);
    Exec("DELETE FROM ip_queue");
    Exec("DELETE FROM events");
    // The trigger of the previous case refuses a different address and would otherwise still be
    // active. The first case has none to drop, hence IF EXISTS.
    Exec("DROP TRIGGER IF EXISTS refuse_one");
    mock_ = std::make_shared<openstack::MockClient>();
    const auto all = SeedMany(1201);
    o_ = Orchestrator::New(db_, mock_, cfg_, logs_.Logger());
    // RAISE(ABORT) makes the insert fail with the given text, which must come back inside the
    // scan's error. The trigger matches one address only, so the rest of its chunk is missing
    // because of the rollback and not because it was refused too.
    Exec(fmt::format("CREATE TRIGGER refuse_one BEFORE INSERT ON ip_queue WHEN NEW.ip_address = '{}' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                     all[static_cast<size_t>(c.refused)]));
    auto s = Run({});
    ASSERT_FALSE(s.run->err.has_value());
    EXPECT_TRUE(s.run->err.error().text().starts_with("submit scanned ips: ")) << s.run->err.error().text();
    EXPECT_NE(s.run->err.error().text().find("refused by test"), std::string::npos);
    EXPECT_EQ(Queue(), std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(c.queued)));
    auto st = o_->ScanStatus();
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Error, s.run->err.error().text());
    EXPECT_EQ(st.Added, static_cast<int64_t>(c.queued));
    // Free is known once the listing ends and stays at the full number, while Added covers only
    // the chunks that were stored. With 700 refused, the status reads 1201 free and 500 added.
    EXPECT_EQ(st.Free, 1201);
    EXPECT_EQ(s.run->result.Submit.Added.size(), c.queued);
    EXPECT_TRUE(EventsOfType("fip_scan").empty());
  }
}

TEST_F(ScanTest, FailuresEndTheScanInError) {
  struct Case {
    std::string name;
    // Runs after the database and the mock are reset and before the engine is built, so it may
    // change either of them. The fixture is passed in because the table's lambdas capture nothing.
    std::function<void(ScanTest*)> arrange;
    ScanOptions opts;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"clearing the queue",
       [](ScanTest* t) {
         // The queue needs a row here: the trigger fires once for each deleted row, so clearing an
         // empty queue would succeed and the case would not fail.
         t->Submit("10.9.9.9", false);
         t->Exec("CREATE TRIGGER keep BEFORE DELETE ON ip_queue BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
       },
       {.ClearFirst = true}, "clear queue: "},
      {"listing", [](ScanTest* t) { t->mock_->SetListFailure(platform::Error("cloud says no")); }, {},
       "list floating ips: cloud says no"},
      {"caching the ids",
       [](ScanTest* t) {
         t->Exec("CREATE TRIGGER keep BEFORE INSERT ON floating_ip_mappings "
                 "BEGIN SELECT RAISE(ABORT, 'kept by test'); END");
       },
       {}, "save scanned floating ips: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to come before the DELETE on ip_queue below. The trigger of the clearing case
    // aborts exactly such deletes, so it would make the clean-up itself fail.
    Exec("DROP TRIGGER IF EXISTS keep");
    Exec("DELETE FROM ip_queue");
    Exec("DELETE FROM events");
    // Exactly one warning is expected further down, so those of earlier cases must be gone.
    logs_.Clear();
    mock_ = std::make_shared<openstack::MockClient>();
    mock_->Seed("fip-1", "10.0.0.1", openstack::kMockProjectID);
    c.arrange(this);
    o_ = Orchestrator::New(db_, mock_, cfg_, logs_.Logger());
    auto s = Run(c.opts);
    ASSERT_FALSE(s.run->err.has_value());
    const std::string err = s.run->err.error().text();
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
    auto st = o_->ScanStatus();
    EXPECT_EQ(st.State, "error");
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.Error, err);
    EXPECT_TRUE(st.FinishedAt.has_value());
    EXPECT_TRUE(EventsOfType("fip_scan").empty());
    // For the case that cannot cache the ids, this shows that the free address does not stay
    // queued when its id could not be saved.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE ip_address = '10.0.0.1'"), 0);
    auto warn = logs_.With("floating ip scan did not complete");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("level=WARN"), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("state=error"), std::string::npos) << warn[0];
    // Only the start is checked, not the outcome, since the arranged failure has not been removed.
    // The scan is awaited so that it does not run on into the next case's reset.
    auto next = o_->startScan({.DryRun = true});
    EXPECT_TRUE(next.started) << "a new scan starts after a failed one";
    Finish(next);
  }
}

// ---- Time limit --------------------------------------------------------------------------------

TEST_F(ScanTest, TimeLimitComesFromTheConfiguration) {
  struct Case {
    int64_t configured;
    Duration limit;
  };
  // A positive setting is taken as seconds. Zero and negative values fall back to 1800 seconds.
  for (const Case& c : std::vector<Case>{{1, 1s}, {90, 90s}, {0, 1800s}, {-5, 1800s}}) {
    SCOPED_TRACE(c.configured);
    cfg_.Orchestrator.FIPScanTimeoutSeconds = c.configured;
    mock_ = std::make_shared<openstack::MockClient>();
    mock_->Seed("fip-1", "10.0.0.1", openstack::kMockProjectID);
    // Longer than the largest limit in the table, 1800 seconds, so that it is always the limit and
    // not the arriving page that ends the scan.
    mock_->SetPageDelay(3h);
    o_ = Orchestrator::New(db_, mock_, cfg_, logs_.Logger());
    // The limit runs from the start, whether or not the page request has
    // begun its wait yet.
    auto s = o_->startScan({});
    // The two steps pin the limit to the millisecond: still running 1 ms before it, ended once
    // that last millisecond has passed.
    clock_.Advance(c.limit - 1ms);
    EXPECT_TRUE(o_->ScanStatus().Running);
    clock_.Advance(1ms);
    Finish(s);
    ASSERT_FALSE(s.run->err.has_value());
    EXPECT_EQ(s.run->err.error().text(), "scan timed out: list floating ips: context deadline exceeded");
    // The error's text gains prefixes on its way up, but the original error must still be
    // recognisable underneath for callers that test its kind.
    EXPECT_TRUE(platform::Is(s.run->err.error(), platform::ErrDeadlineExceeded));
    auto st = o_->ScanStatus();
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Error, "scan timed out: list floating ips: context deadline exceeded");
  }
}

// ---- Cancelling ---------------------------------------------------------------------------------

TEST_F(ScanTest, CancelDuringTheListingStopsAfterTheCurrentPage) {
  Gate gate;
  auto c = UsePages({{F("a", "10.0.0.1"), F("b", "10.0.0.2")}, {F("c", "10.0.0.3")}, {F("d", "10.0.0.4")}});
  c->beforePage = [&](size_t i) {
    if (i == 1) gate.Pass();
  };
  auto s = o_->startScan({});
  ASSERT_TRUE(gate.WaitForWaiters(1));

  // Readers are answered while a page request is held, and see the counts
  // of the pages so far.
  auto st = o_->ScanStatus();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.State, "listing");
  EXPECT_EQ(st.Pages, 1);
  EXPECT_EQ(st.Discovered, 2);
  EXPECT_EQ(st.Free, 2);

  // CancelScan waits for the scan to end, and the scan is held at the gate that only this thread
  // opens, so the call needs a thread of its own.
  auto cancelled = std::async(std::launch::async, [&] { return o_->CancelScan(); });
  // The gate may open only once the cancel has reached the scan's context. If it opened earlier,
  // the second page could be accepted as usual and a third one requested.
  ASSERT_TRUE(Eventually([&] { return s.run->ctx->Done(); }));
  gate.Open();  // the page in flight still arrives
  EXPECT_TRUE(platform::GetReady(cancelled, "CancelScan"));
  ASSERT_TRUE(s.run->closed());

  EXPECT_EQ(c->Requested(), 2) << "no page after the one in flight";
  st = o_->ScanStatus();
  EXPECT_EQ(st.State, "cancelled");
  EXPECT_EQ(st.Error, "cancelled");
  EXPECT_FALSE(st.Running);
  // The page in flight still counts although it ends the scan: 1 + 1 pages, and 2 + 1 free
  // addresses.
  EXPECT_EQ(st.Pages, 2);
  EXPECT_EQ(st.Free, 3);
  ASSERT_FALSE(s.run->err.has_value());
  // The run's error keeps the cause, while the status record shows the bare word "cancelled".
  EXPECT_EQ(s.run->err.error().text(), "scan cancelled: context canceled");
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(EventsOfType("fip_scan").empty());
  auto warn = logs_.With("floating ip scan did not complete");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("state=cancelled"), std::string::npos) << warn[0];
  EXPECT_EQ(o_->CancelScan(), false) << "nothing runs any more";
}

TEST_F(ScanTest, CancelOfASlowMockPageEndsTheScanAtOnce) {
  mock_->Seed("fip-1", "10.0.0.1", openstack::kMockProjectID);
  mock_->SetPageDelay(1h);
  auto s = o_->startScan({});
  // Called on the test's own thread with no clock movement, which works because the in-memory
  // cloud's page delay, unlike the paged client, gives up when the context ends.
  EXPECT_TRUE(o_->CancelScan());
  ASSERT_TRUE(s.run->closed()) << "the page wait ends with the scan's context";
  EXPECT_EQ(o_->ScanStatus().State, "cancelled");
}

TEST_F(ScanTest, CancelReturnsAfterFiveSecondsWhenTheScanTakesLonger) {
  Gate gate;
  auto c = UsePages({{F("a", "10.0.0.1")}});
  c->beforePage = [&](size_t) { gate.Pass(); };
  auto s = o_->startScan({});
  ASSERT_TRUE(gate.WaitForWaiters(1));
  // The scan may already have timers of its own, so the wait below is for one more than now.
  // Advancing the clock before CancelScan has set its timer would let those five seconds begin too
  // late.
  const size_t before = clock_.PendingTimers();
  auto cancelled = std::async(std::launch::async, [&] { return o_->CancelScan(); });
  ASSERT_TRUE(clock_.WaitForTimers(before + 1)) << "CancelScan waits on the clock";
  clock_.Advance(5s - 1ms);
  EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  // True means that there was a scan to cancel, not that it has ended; the next check finds it
  // still running.
  EXPECT_TRUE(platform::GetReady(cancelled, "CancelScan"));
  EXPECT_TRUE(o_->ScanStatus().Running) << "the scan has not ended yet";
  gate.Open();
  Finish(s);
  EXPECT_EQ(o_->ScanStatus().State, "cancelled");
}

TEST_F(ScanTest, CancelRequestWinsOverAnExpiredTimeLimit) {
  cfg_.Orchestrator.FIPScanTimeoutSeconds = 1;
  Gate gate;
  auto c = UsePages({{F("a", "10.0.0.1")}});
  c->beforePage = [&](size_t) { gate.Pass(); };
  auto s = o_->startScan({});
  ASSERT_TRUE(gate.WaitForWaiters(1));
  clock_.Advance(1s);  // the limit runs out first
  ASSERT_TRUE(s.run->ctx->Done());
  const size_t before = clock_.PendingTimers();
  auto cancelled = std::async(std::launch::async, [&] { return o_->CancelScan(); });
  // The extra timer shows that CancelScan has reached its wait. Opening the gate before that could
  // let the scan end on the deadline alone and report a timeout instead of the cancel.
  ASSERT_TRUE(clock_.WaitForTimers(before + 1));
  gate.Open();  // the page's callback now reports the deadline
  EXPECT_TRUE(platform::GetReady(cancelled, "CancelScan"));
  Finish(s);
  auto st = o_->ScanStatus();
  EXPECT_EQ(st.State, "cancelled");
  EXPECT_EQ(st.Error, "cancelled");
  EXPECT_EQ(s.run->err.error().text(), "scan cancelled: context canceled");
}

TEST_F(ScanTest, ShuttingDownCancelsARunningScan) {
  // The scan's context hangs on this lifetime, which is set before the start, so cancelling it
  // must end the scan with the same status as CancelScan gives.
  auto life = platform::Context::WithCancel(ctx_);
  o_->SetContext(life);
  EXPECT_EQ(o_->lifetimeErr(), std::nullopt);
  mock_->Seed("fip-1", "10.0.0.1", openstack::kMockProjectID);
  mock_->SetPageDelay(1h);
  auto s = o_->startScan({});
  life->Cancel();
  Finish(s);
  auto st = o_->ScanStatus();
  EXPECT_EQ(st.State, "cancelled");
  EXPECT_EQ(st.Error, "cancelled");
  ASSERT_TRUE(o_->lifetimeErr().has_value());
  EXPECT_EQ(o_->lifetimeErr()->text(), "context canceled");
}

// ---- Concurrent starts and waiting ----------------------------------------------------------

TEST_F(ScanTest, StartWhileRunningHandsBackTheRunningScan) {
  Gate gate;
  auto c = UsePages({{F("a", "10.0.0.1")}});
  c->beforePage = [&](size_t) { gate.Pass(); };
  auto first = o_->startScan({});
  ASSERT_TRUE(gate.WaitForWaiters(1));

  auto again = o_->startScan({.ClearFirst = true, .DryRun = true});
  EXPECT_FALSE(again.started);
  // The same run object is handed back, so a second caller can wait for the scan that is already
  // going. The gate keeps that scan still, which makes the status comparison below exact.
  EXPECT_EQ(again.run, first.run);
  EXPECT_EQ(again.status, o_->ScanStatus());
  EXPECT_FALSE(again.status.DryRun) << "the running scan's options stay";
  EXPECT_EQ(again.status.State, "listing");
  auto [status, started] = o_->StartScan({.DryRun = true});
  EXPECT_FALSE(started);
  EXPECT_TRUE(status.Running);

  gate.Open();
  Finish(first);
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"}) << "the running scan was no dry run";
  EXPECT_EQ(c->Requested(), 1);
}

TEST_F(ScanTest, ScanAndWaitJoinsTheRunningClearFirstScan) {
  Submit("10.9.9.9", false);
  Gate gate;
  auto c = UsePages({{F("a", "10.0.0.1")}});
  c->beforePage = [&](size_t) { gate.Pass(); };
  auto first = o_->startScan({.ClearFirst = true});
  ASSERT_TRUE(gate.WaitForWaiters(1));
  // Counted while the scan is held at the gate, so the only thing that can raise it is the joining
  // call. Opening the gate before that could let the scan end first, and ScanAndWait would then
  // start a dry run of its own.
  const long held = first.run.use_count();
  auto joined = std::async(std::launch::async, [&] { return o_->ScanAndWait(RealLimit(), {.DryRun = true}); });
  // The waiter holds the run once it has joined it.
  ASSERT_TRUE(Eventually([&] { return first.run.use_count() > held; }));
  gate.Open();
  auto r = platform::GetReady(joined, "ScanAndWait of the joining caller");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Free, 1);
  EXPECT_EQ(r->Submit.Added, std::vector<std::string>{"10.0.0.1"}) << "the clear-first scan's result, not a dry run";
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(ScanTest, CallerWhoStopsWaitingLeavesTheScanRunning) {
  mock_->Seed("fip-1", "10.0.0.1", openstack::kMockProjectID);
  mock_->SetPageDelay(10min);  // well within the scan's limit
  const size_t base = clock_.PendingTimers();
  // Derived from ctx_, so this limit follows the manual clock, unlike RealLimit, and runs out with
  // the one-second advance below.
  auto caller = platform::Context::WithTimeout(ctx_, 1s);
  auto waited = std::async(std::launch::async, [&] { return o_->ScanAndWait(caller, {}); });
  // The scan must be running before the next start, which is there only to get a handle on the
  // same run. Otherwise it could start the scan itself, and the waiting caller would be the one to
  // join.
  ASSERT_TRUE(Eventually([&] { return o_->ScanStatus().Running; }));
  auto run = o_->startScan({});
  ASSERT_FALSE(run.started);
  clock_.Advance(1s);
  auto r = platform::GetReady(waited, "ScanAndWait of the caller who stops waiting");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_TRUE(o_->ScanStatus().Running);

  // The caller's own timer is gone by now, which leaves two above the base. If the clock moved
  // before the page delay was set, that delay would start after the move and never run out.
  ASSERT_TRUE(clock_.WaitForTimers(base + 2)) << "the scan's limit and its page delay";
  clock_.Advance(10min);
  Finish(run);
  EXPECT_TRUE(run.run->err.has_value());
  EXPECT_EQ(o_->ScanStatus().State, "done");
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(ScanTest, AFinishedScanIsFollowedByANewOne) {
  UsePages({{F("a", "10.0.0.1")}});
  auto first = Run({.DryRun = true});
  auto second = Run({});
  // A finished run is not reused, and the dry-run mark of the first scan does not carry over to
  // the second.
  EXPECT_NE(first.run, second.run);
  EXPECT_FALSE(o_->ScanStatus().DryRun);
  EXPECT_EQ(Queue(), std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace orchestrator
