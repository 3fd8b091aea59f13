/*
 * Drives the mock cloud through its public calls and checks both what they return and the state
 * they leave behind. The fixture gives each test its own mock and a cancellable context on a fake
 * clock. Waits in list calls are either recorded by an injected sleep function or run on that
 * clock: the test starts the listing on a second thread, waits until its timer is set, advances
 * the clock or cancels the context, and joins before reading the results. Table tests that compare
 * call counts case by case build a new mock for each case.
 */
#include "internal/openstack/mock_client.h"

#include <algorithm>
#include <atomic>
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

// 10:00 on 1 May 2024. The tests only move the clock forward by durations or cancel, so no
// expectation depends on this moment.
const platform::WallTime kStart =
    platform::WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h;

std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("198.51.100.{}", i + 1));
  return out;
}

std::vector<std::string> idsOf(const std::vector<FloatingIP>& fips) {
  std::vector<std::string> out;
  for (const FloatingIP& f : fips) out.push_back(f.ID);
  return out;
}

// Keeps the order given and does not sort, so an expected listing must be written in byte order of
// the ids, as in {0, 1, 10, 2}.
std::vector<std::string> mockIDs(std::initializer_list<int> positions) {
  std::vector<std::string> out;
  for (int i : positions) out.push_back(MockFloatingIPID(i));
  return out;
}

// Members are built in the order declared: the clock has to come before root, which is made from
// it, and root before ctx. Tests pass ctx, the cancellable child, to the mock.
class MockClientTest : public testing::Test {
 protected:
  // Lists everything and returns the ids page by page.
  std::vector<std::vector<std::string>> listPages(int page_size, PagesResult* result = nullptr) {
    std::vector<std::vector<std::string>> pages;
    PagesResult r = mock.ListFreeFloatingIPs(ctx, page_size, [&](std::vector<FloatingIP> page) -> Status {
      pages.push_back(idsOf(page));
      return platform::OK();
    });
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A
    // failed listing is reported and the pages seen so far are still returned.
    EXPECT_TRUE(r.status.has_value()) << r.status.error().text();
    EXPECT_EQ(r.pages, static_cast<int>(pages.size()));
    if (result != nullptr) *result = r;
    return pages;
  }

  FakeClock clock{kStart};
  ContextPtr root = Context::Background(clock);
  ContextPtr ctx = Context::WithCancel(root);
  MockClient mock;
};

// Leaves out the project argument, so the default kMockProjectID has to appear in the record.
TEST_F(MockClientTest, SeedAddressesAsStartUpDoes) {
  mock.SeedAddresses({"198.51.100.1", "198.51.100.2"});
  EXPECT_EQ(MockFloatingIPID(0), "mock-fip-0");
  EXPECT_EQ(MockFloatingIPID(10), "mock-fip-10");

  auto fip = mock.GetFloatingIPByAddress(ctx, "198.51.100.2");
  ASSERT_TRUE(fip.has_value()) << fip.error().text();
  EXPECT_EQ(fip->ID, "mock-fip-1");
  EXPECT_EQ(fip->Address, "198.51.100.2");
  EXPECT_EQ(fip->PortID, "");
  EXPECT_EQ(fip->ProjectID, "mock-project");

  auto byID = mock.GetFloatingIP(ctx, "mock-fip-0");
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(byID->Address, "198.51.100.1");
  EXPECT_EQ(mock.IDOfAddress("198.51.100.1"), "mock-fip-0");
  // An empty string means the record exists without a port; the unknown id below gives nullopt
  // instead. Callers have to keep the two apart.
  EXPECT_EQ(mock.PortOf("mock-fip-0"), "");
  EXPECT_EQ(mock.PortOf("mock-fip-9"), std::nullopt);
  EXPECT_EQ(idsOf(mock.Records()), mockIDs({0, 1}));
}

// Ids compare as text, so mock-fip-10 sorts between mock-fip-1 and mock-fip-2. Eleven records at
// size 2 make five full pages and a last page with only mock-fip-9, six requests in all. At size
// 11 the single page is full, so paginate asks once more and gets nothing: one page is delivered
// but two requests are counted.
TEST_F(MockClientTest, ListingFollowsIDTextOrder) {
  struct Case {
    std::string name;
    int caller_size;
    // 0 leaves the mock's own size off, so the caller's applies.
    int mock_page_size;
    std::vector<std::vector<std::string>> want;
    // Requests made, which can exceed the pages delivered when the last request comes back empty.
    int want_calls;
  };
  const std::vector<Case> cases = {
      {"caller's size 2",
       2, 0,
       {mockIDs({0, 1}), mockIDs({10, 2}), mockIDs({3, 4}), mockIDs({5, 6}), mockIDs({7, 8}), mockIDs({9})},
       6},
      {"the mock's size wins over the caller's",
       200, 2,
       {mockIDs({0, 1}), mockIDs({10, 2}), mockIDs({3, 4}), mockIDs({5, 6}), mockIDs({7, 8}), mockIDs({9})},
       6},
      {"caller's size 0 means 200", 0, 0, {mockIDs({0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9})}, 1},
      {"a full last page is followed by an empty one", 11, 0, {mockIDs({0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9})}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mock for each case, so that PageCalls starts from 0 and no page size carries over.
    MockClient fresh;
    fresh.SeedAddresses(addresses(11));
    fresh.SetPageSize(c.mock_page_size);
    std::vector<std::vector<std::string>> pages;
    PagesResult r = fresh.ListFreeFloatingIPs(ctx, c.caller_size, [&](std::vector<FloatingIP> page) -> Status {
      pages.push_back(idsOf(page));
      return platform::OK();
    });
    ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
    EXPECT_EQ(pages, c.want);
    EXPECT_EQ(r.pages, static_cast<int>(c.want.size()));
    EXPECT_EQ(fresh.PageCalls(), c.want_calls);
  }
}

// Calls FetchPage directly, without paginate, to check where a page starts and when it reports a
// next one. std::string compares its characters as unsigned bytes, which gives the order 0x42,
// 0x61, 0x62, 0xc3 for the four ids seeded here out of order.
TEST_F(MockClientTest, FetchPageTakesIDsAfterTheMarkerByBytes) {
  mock.Seed("b", "198.51.100.2", "p");
  mock.Seed("a", "198.51.100.1", "p");
  mock.Seed("B", "198.51.100.3", "p");  // upper case sorts first
  mock.Seed("\xc3\xa9", "198.51.100.4", "p");  // a byte above 0x7f sorts last
  struct Case {
    std::string marker;
    int limit;
    std::vector<std::string> want;
    bool want_next;
  };
  // The marker "aa" sorts after "a" and before "b", so a limit of 1 returns "b" and the id after
  // it makes HasNext true. Starting from the last id gives an empty page, which is a success and
  // not an error.
  const std::vector<Case> cases = {
      {"", 10, {"B", "a", "b", "\xc3\xa9"}, false},
      {"", 2, {"B", "a"}, true},
      {"B", 2, {"a", "b"}, true},
      {"a", 5, {"b", "\xc3\xa9"}, false},
      {"aa", 1, {"b"}, true},  // a marker that is no id
      {"\xc3\xa9", 5, {}, false},
  };
  for (const Case& c : cases) {
    auto page = mock.FetchPage(ctx, c.marker, c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(idsOf(page->Records), c.want) << "marker " << c.marker << " limit " << c.limit;
    EXPECT_EQ(page->HasNext, c.want_next) << "marker " << c.marker << " limit " << c.limit;
  }
  // Each direct call counts as one request, the one with an empty page included.
  EXPECT_EQ(mock.PageCalls(), static_cast<int>(cases.size()));
}

// Finding out that there is nothing takes one request, but an empty page is neither counted in
// pages nor handed to the callback.
TEST_F(MockClientTest, EmptyCloudListsNoPages) {
  int calls = 0;
  PagesResult r = mock.ListFreeFloatingIPs(ctx, 50, [&](std::vector<FloatingIP>) -> Status {
    ++calls;
    return platform::OK();
  });
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.pages, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(mock.PageCalls(), 1);
}

// Five records at size 2 would need three requests. The callback's error stops the listing after
// the first and comes back with its text unchanged; the page it refused still counts in pages.
TEST_F(MockClientTest, CallbackErrorOnTheFirstPage) {
  mock.SeedAddresses(addresses(5));
  PagesResult r = mock.ListFreeFloatingIPs(
      ctx, 2, [](std::vector<FloatingIP>) -> Status { return platform::Fail(Error("scan cancelled")); });
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "scan cancelled");
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(mock.PageCalls(), 1);
}

// Despite the method's name, attached records are listed too, with their port filled in. A caller
// that wants free ones has to look at PortID itself.
TEST_F(MockClientTest, ListingIncludesAttachedFloatingIPs) {
  mock.SeedAddresses(addresses(3));
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-1", "port-a").has_value());
  std::vector<FloatingIP> all;
  PagesResult r = mock.ListFreeFloatingIPs(ctx, 10, [&](std::vector<FloatingIP> page) -> Status {
    all.insert(all.end(), page.begin(), page.end());
    return platform::OK();
  });
  ASSERT_TRUE(r.status.has_value());
  ASSERT_EQ(idsOf(all), mockIDs({0, 1, 2}));
  EXPECT_EQ(all[1].PortID, "port-a");
  EXPECT_EQ(all[0].PortID, "");
}

// Follows three records through ports: 0 and 1 go to port-a, then 0 moves to port-b, and 2 is left
// alone. A port is stored only on the record, so a move needs no disassociation first and the old
// port loses the record at once.
TEST_F(MockClientTest, AssociateMovesBetweenPorts) {
  mock.SeedAddresses(addresses(3));
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-0", "port-a").has_value());
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-1", "port-a").has_value());
  // Already on port-a: moves without error.
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-0", "port-b").has_value());
  EXPECT_EQ(mock.PortOf("mock-fip-0"), "port-b");

  auto onA = mock.ListFloatingIPsByPort(ctx, "port-a");
  ASSERT_TRUE(onA.has_value());
  EXPECT_EQ(idsOf(*onA), mockIDs({1}));
  auto onB = mock.ListFloatingIPsByPort(ctx, "port-b");
  ASSERT_TRUE(onB.has_value());
  ASSERT_EQ(onB->size(), 1u);
  EXPECT_EQ((*onB)[0].ID, "mock-fip-0");
  EXPECT_EQ((*onB)[0].Address, "198.51.100.1");
  EXPECT_EQ((*onB)[0].PortID, "port-b");

  auto none = mock.ListFloatingIPsByPort(ctx, "port-c");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // An empty port id matches every unattached floating IP.
  auto free = mock.ListFloatingIPsByPort(ctx, "");
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(idsOf(*free), mockIDs({2}));

  ASSERT_TRUE(mock.DisassociateFloatingIP(ctx, "mock-fip-0").has_value());
  EXPECT_EQ(mock.PortOf("mock-fip-0"), "");
  free = mock.ListFloatingIPsByPort(ctx, "");
  ASSERT_TRUE(free.has_value());
  // The freed record comes back in id order, ahead of mock-fip-2, and not in the order of release.
  EXPECT_EQ(idsOf(*free), mockIDs({0, 2}));
  // Disassociating an unattached floating IP is no error.
  EXPECT_TRUE(mock.DisassociateFloatingIP(ctx, "mock-fip-2").has_value());
  // Three associations, the move included, and two disassociations, the one that had nothing to
  // clear included.
  EXPECT_EQ(mock.AssociateCalls(), 3);
  EXPECT_EQ(mock.DisassociateCalls(), 2);
}

// With the setting on, a port held by another record refuses a newcomer, while the holder itself
// can be set again. The test then moves the holder away to show that the port becomes free without
// a disassociation.
TEST_F(MockClientTest, OneFloatingIPPerPortRefusesASecondOneAsNetworkingDoes) {
  mock.SeedAddresses(addresses(3));
  mock.SetOneFloatingIPPerPort(true);
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-0", "port-a").has_value());
  auto refused = mock.AssociateFloatingIP(ctx, "mock-fip-1", "port-a");
  ASSERT_FALSE(refused.has_value());
  // The refusal has its own kind, so callers can tell it from other failures without reading the
  // text.
  EXPECT_TRUE(IsPortHasFloatingIP(refused.error()));
  EXPECT_EQ(refused.error().text(), "mock openstack: port port-a already has floating ip mock-fip-0");
  EXPECT_EQ(mock.PortOf("mock-fip-1"), "") << "a refusal changes nothing";
  // The floating IP the port holds may be set again, or moved away, and the
  // port then takes another.
  EXPECT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-0", "port-a").has_value());
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-0", "port-b").has_value());
  EXPECT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-1", "port-a").has_value());
  // Five calls were made; the refused one counts like the four that succeeded.
  EXPECT_EQ(mock.AssociateCalls(), 5);
}

// Seeds two ids in turns to check that the address index follows the newest seed and that
// replacing a record removes only an index entry that is still its own.
TEST_F(MockClientTest, SeedingAgain) {
  mock.Seed("fip-old", "198.51.100.1", "p1");
  ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "fip-old", "port-a").has_value());

  // A second id for the same address: lookups find the newer one, both stay.
  mock.Seed("fip-new", "198.51.100.1", "p2");
  auto fip = mock.GetFloatingIPByAddress(ctx, "198.51.100.1");
  ASSERT_TRUE(fip.has_value());
  EXPECT_EQ(fip->ID, "fip-new");
  EXPECT_EQ(fip->ProjectID, "p2");
  // Both records are listed although they share an address, because the listing goes through ids;
  // "fip-new" sorts before "fip-old".
  EXPECT_EQ(listPages(10), (std::vector<std::vector<std::string>>{{"fip-new", "fip-old"}}));
  EXPECT_EQ(mock.PortOf("fip-old"), "port-a");

  // The same id again replaces its record: a new address, no port.
  mock.Seed("fip-old", "198.51.100.9", "p1");
  EXPECT_EQ(mock.PortOf("fip-old"), "");
  fip = mock.GetFloatingIPByAddress(ctx, "198.51.100.9");
  ASSERT_TRUE(fip.has_value());
  EXPECT_EQ(fip->ID, "fip-old");
  // Seeding a known id replaces its record and adds none, so there are still two.
  EXPECT_EQ(mock.Records().size(), 2u);
  // The first address still belongs to fip-new, not to the replaced record.
  EXPECT_EQ(mock.IDOfAddress("198.51.100.1"), "fip-new");

  // Replacing fip-new's address drops the address it had.
  mock.Seed("fip-new", "198.51.100.10", "p2");
  // fip-old has moved to .9 and fip-new to .10, so the shared first address now leads nowhere.
  auto gone = mock.GetFloatingIPByAddress(ctx, "198.51.100.1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));
}

// Ids and addresses are looked up in separate maps, so a value of one sort is not found as the
// other. The error names exactly what the caller asked for.
TEST_F(MockClientTest, LookupsAndTheirNotFound) {
  mock.Seed("fip-1", "198.51.100.1", "someone-else");
  // The project plays no part in the lookup by address.
  auto fip = mock.GetFloatingIPByAddress(ctx, "198.51.100.1");
  ASSERT_TRUE(fip.has_value());
  EXPECT_EQ(fip->ProjectID, "someone-else");

  struct Case {
    std::string name;
    Result<FloatingIP> got;
    std::string want_text;
  };
  // The lookups run while the table is being built, so the loop below only inspects stored
  // results.
  const std::vector<Case> cases = {
      {"by id", mock.GetFloatingIP(ctx, "fip-2"), "floating ip not found: fip-2"},
      {"by address", mock.GetFloatingIPByAddress(ctx, "198.51.100.2"), "floating ip not found: 198.51.100.2"},
      {"an id is no address", mock.GetFloatingIPByAddress(ctx, "fip-1"), "floating ip not found: fip-1"},
      {"an address is no id", mock.GetFloatingIP(ctx, "198.51.100.1"), "floating ip not found: 198.51.100.1"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_TRUE(IsNotFound(c.got.error())) << c.name;
    EXPECT_EQ(c.got.error().text(), c.want_text) << c.name;
  }
}

// Changing the port of an unknown id must fail in a way that neither IsNotFound nor the retry
// check accepts, unlike a lookup of the same id.
TEST_F(MockClientTest, UnknownIDOnAssociationIsAnOrdinaryError) {
  struct Case {
    std::string name;
    std::function<Status()> call;
  };
  // The id contains quote marks to show that the message quotes and escapes it: fip-"x" appears as
  // "fip-\"x\"".
  const std::vector<Case> cases = {
      {"associate", [&] { return mock.AssociateFloatingIP(ctx, "fip-\"x\"", "port-a"); }},
      {"disassociate", [&] { return mock.DisassociateFloatingIP(ctx, "fip-\"x\""); }},
  };
  for (const Case& c : cases) {
    Status s = c.call();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().text(), "mock openstack: unknown floating ip \"fip-\\\"x\\\"\"") << c.name;
    EXPECT_FALSE(IsNotFound(s.error())) << c.name;
    EXPECT_FALSE(IsRetryableRequestError(s.error())) << c.name;
  }
  // A failed call must not create a record for the id it was given.
  EXPECT_TRUE(mock.Records().empty());
}

// Runs the same steps for five calls: inject a failure for one key, see another key succeed, see
// the failure once with nothing changed, and then see the same call succeed.
TEST_F(MockClientTest, InjectedFailuresFailOneCallEach) {
  // The status is set so that the test can check that it comes back along with the text.
  const Error boom = Error("cloud says no").WithHTTPStatus(409);
  struct Case {
    std::string name;
    std::function<void()> inject;         // for fip-1 (or its address, or port-a)
    std::function<Status(const std::string& id)> call;  // then checks nothing changed on failure
    std::string want_port_after_success;
  };
  const std::vector<Case> cases = {
      {"associate", [&] { mock.SetAssociateFailure("fip-1", boom); },
       [&](const std::string& id) { return mock.AssociateFloatingIP(ctx, id, "port-b"); }, "port-b"},
      {"disassociate", [&] { mock.SetDisassociateFailure("fip-1", boom); },
       [&](const std::string& id) { return mock.DisassociateFloatingIP(ctx, id); }, ""},
      {"get by id", [&] { mock.SetGetFailure("fip-1", boom); },
       [&](const std::string& id) -> Status {
         auto r = mock.GetFloatingIP(ctx, id);
         if (!r) return platform::Fail(r.error());
         return platform::OK();
       },
       "port-a"},
      {"get by address", [&] { mock.SetGetFailure("198.51.100.1", boom); },
       [&](const std::string& id) -> Status {
         // This call is keyed by address, so the id is translated first: fip-1 meets the injected
         // failure and fip-2 does not.
         auto r = mock.GetFloatingIPByAddress(ctx, id == "fip-1" ? "198.51.100.1" : "198.51.100.2");
         if (!r) return platform::Fail(r.error());
         return platform::OK();
       },
       "port-a"},
      {"list by port", [&] { mock.SetPortListFailure("port-a", boom); },
       [&](const std::string& id) -> Status {
         // Failures of this call are keyed by port, so any port other than port-a stands for the
         // unaffected key.
         auto r = mock.ListFloatingIPsByPort(ctx, id == "fip-1" ? "port-a" : "port-z");
         if (!r) return platform::Fail(r.error());
         return platform::OK();
       },
       "port-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one mock. Seeding again replaces both records and clears their ports, so
    // each case starts from the same state.
    mock.Seed("fip-1", "198.51.100.1", "p");
    mock.Seed("fip-2", "198.51.100.2", "p");
    // Must come before the injection: in the first case this call would otherwise take the failure
    // meant for the call under test.
    ASSERT_TRUE(mock.AssociateFloatingIP(ctx, "fip-1", "port-a").has_value());
    c.inject();

    // Another id is not affected.
    EXPECT_TRUE(c.call("fip-2").has_value());

    Status failed = c.call("fip-1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "cloud says no");  // unchanged
    EXPECT_EQ(platform::HTTPStatusOf(failed.error()), 409);
    EXPECT_EQ(mock.PortOf("fip-1"), "port-a") << "a failed call changes nothing";

    // The same call again, now without a failure, has its normal effect: port-b after associating,
    // no port after disassociating, and port-a still after the three reads.
    Status next = c.call("fip-1");
    EXPECT_TRUE(next.has_value()) << "the failure is used up";
    EXPECT_EQ(mock.PortOf("fip-1"), c.want_port_after_success);
  }
}

// Changes what four kinds of read return, by id, by address, through the page callback and through
// Records, and then checks that the mock's own state is untouched.
TEST_F(MockClientTest, RecordsAreCopies) {
  mock.SeedAddresses(addresses(2));
  auto fip = mock.GetFloatingIP(ctx, "mock-fip-0");
  ASSERT_TRUE(fip.has_value());
  fip->PortID = "port-x";
  fip->Address = "changed";
  auto byAddress = mock.GetFloatingIPByAddress(ctx, "198.51.100.1");
  ASSERT_TRUE(byAddress.has_value());
  byAddress->ID = "changed";

  // The callback takes the page by value and may change it freely.
  PagesResult r = mock.ListFreeFloatingIPs(ctx, 10, [](std::vector<FloatingIP> page) -> Status {
    for (FloatingIP& f : page) f.PortID = "port-y";
    return platform::OK();
  });
  ASSERT_TRUE(r.status.has_value());
  auto records = mock.Records();
  records[1].PortID = "port-z";

  auto again = mock.GetFloatingIP(ctx, "mock-fip-0");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Address, "198.51.100.1");
  EXPECT_EQ(again->PortID, "");
  EXPECT_EQ(mock.PortOf("mock-fip-1"), "");
  // The index by address is unaffected too, although the id in the returned copy was overwritten.
  EXPECT_EQ(mock.IDOfAddress("198.51.100.1"), "mock-fip-0");
}

// Shows how the script, the retry count and the kind of error decide the number of requests. Each
// request takes one entry from the front, and once the script is empty requests go on normally.
TEST_F(MockClientTest, ScriptedListFailures) {
  const Error e503 = Error("mock list: unexpected status 503").WithHTTPStatus(503);
  const Error e403 = Error("mock list: unexpected status 403").WithHTTPStatus(403);
  struct Case {
    std::string name;
    std::vector<std::optional<Error>> script;
    int retries;
    bool want_ok;
    std::vector<Duration> want_waits;
    int want_calls;
    size_t want_left;
  };
  // Waits double from 1s. In the last case two 503s use up both entries and both retries, after
  // waits of 1s and 2s, and the third request succeeds. Without retries the listing ends at the
  // first 503 and the nullopt entry stays, hence one left. A 403 ends it at once, although three
  // retries are allowed.
  const std::vector<Case> cases = {
      {"a retryable failure, then a request let through", {e503, std::nullopt}, 1, true, {1s}, 2, 0},
      {"the same without retries", {e503, std::nullopt}, 0, false, {}, 1, 1},
      {"a lasting failure is not retried", {e403}, 3, false, {}, 1, 0},
      {"two failures spend two retries", {e503, e503}, 2, true, {1s, 2s}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockClient fresh;
    fresh.SeedAddresses(addresses(3));
    fresh.SetListFailures(c.script);
    fresh.SetPageRetries(c.retries);
    std::vector<Duration> waits;
    // Records each wait and returns at once, so the case runs on one thread and the clock is not
    // moved.
    fresh.SetSleep([&](const ContextPtr&, Duration d) -> Status {
      waits.push_back(d);
      return platform::OK();
    });
    std::vector<std::string> listed;
    PagesResult r = fresh.ListFreeFloatingIPs(ctx, 10, [&](std::vector<FloatingIP> page) -> Status {
      for (const FloatingIP& f : page) listed.push_back(f.ID);
      return platform::OK();
    });
    EXPECT_EQ(r.status.has_value(), c.want_ok);
    if (c.want_ok) {
      EXPECT_EQ(listed, mockIDs({0, 1, 2}));
    } else {
      // In both failing cases the first scripted error is the one that ends the listing, so its
      // text must come back unchanged.
      EXPECT_EQ(r.status.error().text(), c.script[0]->text());
      EXPECT_TRUE(listed.empty());
    }
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_EQ(fresh.PageCalls(), c.want_calls);
    EXPECT_EQ(fresh.ListFailuresLeft(), c.want_left);
  }
}

// Unlike a scripted entry, this failure is not used up: with two retries the first request and
// both repeats fail, which makes three requests and waits of 1s and 2s.
TEST_F(MockClientTest, ListFailureFailsEveryRequestUntilCleared) {
  mock.SeedAddresses(addresses(3));
  // The network kind is what makes this failure worth a retry; the error has no HTTP status.
  mock.SetListFailure(Error::OfKind("mock: connection reset", platform::ErrNetwork));
  mock.SetPageRetries(2);
  std::vector<Duration> waits;
  mock.SetSleep([&](const ContextPtr&, Duration d) -> Status {
    waits.push_back(d);
    return platform::OK();
  });
  PagesResult r = mock.ListFreeFloatingIPs(ctx, 10, [](std::vector<FloatingIP>) { return platform::OK(); });
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "mock: connection reset");
  EXPECT_EQ(mock.PageCalls(), 3);
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s}));

  mock.SetListFailure(std::nullopt);
  EXPECT_EQ(listPages(10), (std::vector<std::vector<std::string>>{mockIDs({0, 1, 2})}));
  // The count runs on from the three failed requests, and the listing after clearing needs just
  // one more.
  EXPECT_EQ(mock.PageCalls(), 4);
}

// No sleep function is set here, so the wait before the retry has to run on the fake clock. The
// listing blocks in it, which is why it needs its own thread.
TEST_F(MockClientTest, RetryWaitsOnTheContextsClockWithoutSleep) {
  mock.SeedAddresses(addresses(2));
  mock.AddListFailure(Error::OfKind("EOF", platform::ErrEOF));
  mock.SetPageRetries(1);
  PagesResult r;
  platform::TestThread t([&] { r = mock.ListFreeFloatingIPs(ctx, 10, [](std::vector<FloatingIP>) { return platform::OK(); }); });
  // Wait until the listing has set its timer before advancing; a clock moved too early would leave
  // it waiting for a second that had already passed.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(mock.PageCalls(), 1);
  clock.Advance(1s);
  // The result is written by the other thread and may be read only after the join.
  t.join("the listing");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(mock.PageCalls(), 2);
}

// Keeps a listing inside a one-hour page delay while this thread uses the mock. If the delay held
// the lock, these calls would block, and the Cancel further down that ends the delay would not be
// reached.
TEST_F(MockClientTest, PageDelayHoldsNoLockAndEndsWithTheContext) {
  mock.SeedAddresses(addresses(3));
  mock.SetPageDelay(1h);
  PagesResult r;
  platform::TestThread t([&] { r = mock.ListFreeFloatingIPs(ctx, 10, [](std::vector<FloatingIP>) { return platform::OK(); }); });
  ASSERT_TRUE(clock.WaitForTimers(1));

  // The listing waits in its page delay; every other call goes on meanwhile.
  auto fip = mock.GetFloatingIP(ctx, "mock-fip-1");
  ASSERT_TRUE(fip.has_value());
  EXPECT_TRUE(mock.AssociateFloatingIP(ctx, "mock-fip-1", "port-a").has_value());
  mock.Seed("mock-fip-3", "198.51.100.4", "mock-project");
  mock.SetPageSize(1);
  EXPECT_EQ(mock.PageCalls(), 0) << "a request counts once its delay is over";

  // Cancelling ends the delay early, so the hour on the fake clock never has to pass.
  ctx->Cancel();
  t.join("the listing");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(platform::Is(r.status.error(), platform::ErrCanceled));
  EXPECT_EQ(r.pages, 0);
  EXPECT_EQ(mock.PageCalls(), 0);
  // The interrupted wait must take its timer with it.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Three records at size 2 need two requests, and each waits 5s first. The second page is short, so
// no third request follows and two advances are enough to finish.
TEST_F(MockClientTest, PageDelayBeforeEveryPage) {
  mock.SeedAddresses(addresses(3));
  mock.SetPageDelay(5s);
  mock.SetPageSize(2);
  std::vector<std::vector<std::string>> pages;
  PagesResult r;
  platform::TestThread t([&] {
    r = mock.ListFreeFloatingIPs(ctx, 10, [&](std::vector<FloatingIP> page) {
      pages.push_back(idsOf(page));
      return platform::OK();
    });
  });
  for (int page = 1; page <= 2; ++page) {
    ASSERT_TRUE(clock.WaitForTimers(1)) << "page " << page;
    // The request now waiting is not counted yet: 0 while the first one waits, 1 while the second
    // does.
    EXPECT_EQ(mock.PageCalls(), page - 1);
    clock.Advance(5s);
  }
  t.join("the listing");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{mockIDs({0, 1}), mockIDs({2})}));
  EXPECT_EQ(mock.PageCalls(), 2);
}

TEST_F(MockClientTest, Remove) {
  mock.SeedAddresses(addresses(2));
  EXPECT_TRUE(mock.Remove("mock-fip-0"));
  // A second removal finds nothing and reports that with false, not with an error.
  EXPECT_FALSE(mock.Remove("mock-fip-0"));
  // The address has to go together with the record, or a lookup would follow an index entry to a
  // missing id.
  auto byAddress = mock.GetFloatingIPByAddress(ctx, "198.51.100.1");
  ASSERT_FALSE(byAddress.has_value());
  EXPECT_TRUE(IsNotFound(byAddress.error()));
  EXPECT_EQ(mock.Find("mock-fip-0"), std::nullopt);
  EXPECT_EQ(idsOf(mock.Records()), mockIDs({1}));
}

// Many callers at once, as the orchestrator's tasks are; run under the thread
// sanitizer to catch unguarded state.
TEST_F(MockClientTest, ConcurrentCallers) {
  // Four workers start 10 ids apart and run 50 rounds each over 40 ids, so they meet on the same
  // records.
  constexpr int kFIPs = 40;
  mock.SeedAddresses(addresses(kFIPs));
  mock.SetPageSize(7);
  std::atomic<int> listed_ok{0};
  std::vector<platform::TestThread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 50; ++round) {
        std::string id = MockFloatingIPID((w * 10 + round) % kFIPs);
        std::string port = fmt::format("port-{}", w);
        // Another worker may move this record between any two of these calls, so the loop checks
        // only that they succeed and not which port the record has.
        EXPECT_TRUE(mock.AssociateFloatingIP(ctx, id, port).has_value());
        auto mine = mock.ListFloatingIPsByPort(ctx, port);
        EXPECT_TRUE(mine.has_value());
        EXPECT_TRUE(mock.GetFloatingIP(ctx, id).has_value());
        EXPECT_TRUE(mock.DisassociateFloatingIP(ctx, id).has_value());
      }
    });
  }
  for (int l = 0; l < 2; ++l) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        int seen = 0;
        // The caller's size of 0 gives way to the mock's 7, so 40 records come as five full pages
        // and one of 5. Associations change ports but not ids, so the markers hold and a complete
        // listing sees exactly 40.
        PagesResult r = mock.ListFreeFloatingIPs(ctx, 0, [&](std::vector<FloatingIP> page) {
          seen += static_cast<int>(page.size());
          return platform::OK();
        });
        // Two threads add to this count, which is why it is atomic.
        if (r.status.has_value() && seen == kFIPs) ++listed_ok;
      }
    });
  }
  // Changes list settings while listings run. The appended entries are nullopt, so they let
  // requests through and cannot make a listing fail.
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      mock.SetPageRetries(round % 3);
      mock.AddListFailure(std::nullopt);
      (void)mock.PageCalls();
    }
  });
  for (auto& t : threads) t.join("a thread calling the mock");
  // Two listing threads with ten rounds each, and every round has to be complete.
  EXPECT_EQ(listed_ok.load(), 20);
  auto free = mock.ListFloatingIPsByPort(ctx, "");
  ASSERT_TRUE(free.has_value());
  // Each worker disassociates an id after associating it, so however the threads interleave, the
  // last change to a record clears its port.
  EXPECT_EQ(free->size(), static_cast<size_t>(kFIPs));
  // Four workers with 50 rounds each make 200 calls of either sort; a lower number would mean that
  // updates of the counter were lost.
  EXPECT_EQ(mock.AssociateCalls(), 200);
  EXPECT_EQ(mock.DisassociateCalls(), 200);
}

}  // namespace
}  // namespace openstack
