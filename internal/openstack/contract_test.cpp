// One table of behaviour that both FloatingIPClient implementations must
// show: the in-memory cloud, and the real client against the fake cloud.
//
// Two differences are known and left out here (each implementation's own
// tests cover its side): the in-memory cloud finds an address whatever the
// project of its record, and it reports an unknown id on disassociation as an
// ordinary error where the real client reports not found.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/openstack/client.h"
#include "internal/openstack/fakecloud/fake_cloud.h"
#include "internal/openstack/mock_client.h"
#include "internal/platform/context.h"

namespace openstack {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Records are seeded under this project, the real client is configured with it, and show() checks
// it on the records it formats. The three uses have to agree, so change the value only here.
constexpr const char* kProject = "fake-project";

struct Seeded {
  std::string id;
  std::string address;
  std::string port;  // "" for none
};

// The contents every case starts from (unless it asks for an empty cloud).
const std::vector<Seeded> kCloud = {
    {"fip-a", "203.0.113.10", "port-1"}, {"fip-b", "203.0.113.11", ""}, {"fip-c", "203.0.113.12", "port-1"},
    {"fip-d", "203.0.113.13", ""},       {"fip-e", "203.0.113.14", "port-2"},
};

// A client over a cloud that the test fills.
class Backend {
 public:
  // The fixture deletes backends through a Backend pointer, so the destructor must be virtual for
  // the mock or fake cloud inside to be destroyed.
  virtual ~Backend() = default;
  virtual void Seed(const std::vector<Seeded>& records) = 0;
  virtual FloatingIPClient& Client() = 0;
  // List page requests made so far.
  virtual int PageRequests() const = 0;
};

class MockBackend : public Backend {
 public:
  // Seeding creates the record first and attaches the port in a second step, through the same
  // AssociateFloatingIP call that the table tests. A record with an empty port skips that step and
  // stays free.
  void Seed(const std::vector<Seeded>& records) override {
    auto ctx = Context::Background();
    for (const auto& r : records) {
      mock_.Seed(r.id, r.address, kProject);
      if (!r.port.empty()) {
        EXPECT_TRUE(mock_.AssociateFloatingIP(ctx, r.id, r.port).has_value());
      }
    }
  }
  FloatingIPClient& Client() override { return mock_; }
  int PageRequests() const override { return mock_.PageCalls(); }

 private:
  MockClient mock_;
};

class RealBackend : public Backend {
 public:
  void Seed(const std::vector<Seeded>& records) override {
    for (const auto& r : records) {
      // The empty string that stands for "no port" in Seeded becomes nullopt here, so the fake
      // cloud's record holds no port at all rather than an empty one.
      fake_.AddFloatingIP(fakecloud::FloatingIPRecord{
          r.id, r.address, r.port.empty() ? std::nullopt : std::optional<std::string>(r.port), kProject, std::nullopt});
    }
  }
  // The client is built on the first call, from the fake cloud's identity URL, and kept. Later
  // calls return the same object.
  FloatingIPClient& Client() override {
    if (!client_) {
      auto c = NewClient(Context::Background(),
                         ClientConfig{.AuthURL = fake_.IdentityURL(),
                                      .Method = "password",
                                      .Username = "fake-user",
                                      .Password = "fake-password",
                                      .UserDomainName = "Default",
                                      .ProjectID = kProject,
                                      .RequestTimeout = 30s});
      EXPECT_TRUE(c.has_value()) << c.error().text();
      if (c) client_ = *c;
    }
    return *client_;
  }
  int PageRequests() const override {
    int n = 0;
    for (const auto& r : fake_.Requests()) {
      // The suffix match counts GETs on the collection only: a path that goes on with an id after
      // "floatingips" does not end this way and is left out.
      if (r.method == "GET" && r.path.ends_with("/v2.0/floatingips")) ++n;
    }
    return n;
  }

 private:
  // Declared before client_, because members are destroyed in reverse order: the backend lets go
  // of its client while the fake cloud still exists.
  fakecloud::FakeCloud fake_;
  std::shared_ptr<openstack::Client> client_;
};

enum class Kind { kMock, kReal };

enum class Op { kGet, kGetByAddress, kByPort, kAssociate, kDisassociate, kScan };
enum class Want { kOK, kNotFound, kError };

// The table fills this with designated initializers, which must name fields in declaration order,
// so moving a field here means reordering the entries of kCases. A field that an entry leaves out
// keeps its default.
struct ContractCase {
  const char* name = "";  // a test name: letters and digits
  Op op = Op::kGet;
  std::string arg{};   // the id, address or port
  std::string port{};  // kAssociate: the port
  Want want = Want::kOK;
  std::string not_found{};             // kNotFound: the whole text
  std::vector<std::string> records{};  // kGet, kGetByAddress, kByPort: "id address port", by id
  // An empty optional skips the read-back, while "" demands that the address ends up with no port.
  std::optional<std::string> port_after{};  // kAssociate, kDisassociate: the port read back
  int page_size = 0;                       // kScan
  // Pages count from 1. The default 0 matches no page, since the count is compared after the
  // current page has been added.
  int fail_on_page = 0;                    // kScan: the callback fails on this page
  bool empty_cloud = false;
  std::vector<std::vector<std::string>> pages{};  // kScan: "id@port" of each record, page by page
  // This can exceed the number of pages handed over. With five records and a page size of 5, the
  // first page is full, so a second request is needed to learn that nothing follows; the callback
  // runs once and two requests are counted. With a page size of 2 the third page is short and ends
  // the scan after three requests.
  int page_requests = -1;                         // kScan: when not -1
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ContractCase. Failure output then shows the case name instead of a dump of the object.
void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

// Besides formatting, this checks the project of the record. The check is non-fatal, so the text
// is still returned and compared.
std::string show(const FloatingIP& f) {
  EXPECT_EQ(f.ProjectID, kProject) << f.ID;
  return fmt::format("{} {} {}", f.ID, f.Address, f.PortID);
}

const std::vector<ContractCase> kCases = {
    {.name = "GetAttached", .op = Op::kGet, .arg = "fip-a", .records = {"fip-a 203.0.113.10 port-1"}},
    {.name = "GetFree", .op = Op::kGet, .arg = "fip-b", .records = {"fip-b 203.0.113.11 "}},
    {.name = "GetUnknown",
     .op = Op::kGet,
     .arg = "fip-z",
     .want = Want::kNotFound,
     .not_found = "floating ip not found: fip-z"},
    {.name = "ByAddress", .op = Op::kGetByAddress, .arg = "203.0.113.12", .records = {"fip-c 203.0.113.12 port-1"}},
    {.name = "ByAddressUnknown",
     .op = Op::kGetByAddress,
     .arg = "203.0.113.99",
     .want = Want::kNotFound,
     .not_found = "floating ip not found: 203.0.113.99"},
    {.name = "ByPort",
     .op = Op::kByPort,
     .arg = "port-1",
     .records = {"fip-a 203.0.113.10 port-1", "fip-c 203.0.113.12 port-1"}},
    {.name = "ByPortWithoutFloatingIPs", .op = Op::kByPort, .arg = "port-3"},
    {.name = "ByEmptyPortListsTheFreeOnes",
     .op = Op::kByPort,
     .arg = "",
     .records = {"fip-b 203.0.113.11 ", "fip-d 203.0.113.13 "}},
    {.name = "AssociateFree", .op = Op::kAssociate, .arg = "fip-b", .port = "port-9", .port_after = "port-9"},
    {.name = "AssociateReplacesThePort", .op = Op::kAssociate, .arg = "fip-a", .port = "port-2", .port_after = "port-2"},
    {.name = "AssociateUnknown", .op = Op::kAssociate, .arg = "fip-z", .port = "port-9", .want = Want::kError},
    {.name = "DisassociateAttached", .op = Op::kDisassociate, .arg = "fip-a", .port_after = ""},
    {.name = "DisassociateFree", .op = Op::kDisassociate, .arg = "fip-b", .port_after = ""},
    {.name = "ScanPagesOfTwo",
     .op = Op::kScan,
     .page_size = 2,
     .pages = {{"fip-a@port-1", "fip-b@"}, {"fip-c@port-1", "fip-d@"}, {"fip-e@port-2"}},
     .page_requests = 3},
    {.name = "ScanExactPageEndsOnAnEmptyOne",
     .op = Op::kScan,
     .page_size = 5,
     .pages = {{"fip-a@port-1", "fip-b@", "fip-c@port-1", "fip-d@", "fip-e@port-2"}},
     .page_requests = 2},
    {.name = "ScanPageSizeZero",
     .op = Op::kScan,
     .page_size = 0,
     .pages = {{"fip-a@port-1", "fip-b@", "fip-c@port-1", "fip-d@", "fip-e@port-2"}},
     .page_requests = 1},
    {.name = "ScanEmptyProject", .op = Op::kScan, .page_size = 10, .empty_cloud = true, .pages = {}, .page_requests = 1},
    {.name = "ScanCallbackFailsOnPageOne",
     .op = Op::kScan,
     .want = Want::kError,
     .page_size = 2,
     .fail_on_page = 1,
     .pages = {{"fip-a@port-1", "fip-b@"}},
     .page_requests = 1},
    {.name = "ScanCallbackFailsOnPageTwo",
     .op = Op::kScan,
     .want = Want::kError,
     .page_size = 2,
     .fail_on_page = 2,
     .pages = {{"fip-a@port-1", "fip-b@"}, {"fip-c@port-1", "fip-d@"}},
     .page_requests = 2},
};

// GoogleTest makes a new fixture for each parameter, so each case gets its own backend and a case
// that changes ports cannot affect another.
class ContractTest : public ::testing::TestWithParam<std::tuple<Kind, ContractCase>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Kind::kMock) {
      backend_ = std::make_unique<MockBackend>();
    } else {
      backend_ = std::make_unique<RealBackend>();
    }
  }

  std::unique_ptr<Backend> backend_;
  ContextPtr ctx_ = Context::Background();
};

TEST_P(ContractTest, Behaves) {
  const ContractCase& tc = std::get<1>(GetParam());
  if (!tc.empty_cloud) backend_->Seed(kCloud);
  FloatingIPClient& client = backend_->Client();

  // Stays empty when the operation succeeds. The branches below only record the outcome, and it is
  // judged in one place after the switch.
  std::optional<Error> err;
  std::vector<std::string> records;
  switch (tc.op) {
    case Op::kGet:
    case Op::kGetByAddress: {
      auto got = tc.op == Op::kGet ? client.GetFloatingIP(ctx_, tc.arg) : client.GetFloatingIPByAddress(ctx_, tc.arg);
      if (got) records.push_back(show(*got));
      else err = got.error();
      break;
    }
    case Op::kByPort: {
      auto got = client.ListFloatingIPsByPort(ctx_, tc.arg);
      if (got) {
        for (const auto& f : *got) records.push_back(show(f));
        // Each text starts with the id, so sorting the texts puts them in id order, which is how
        // the table lists them.
        std::sort(records.begin(), records.end());  // no order is promised
      } else {
        err = got.error();
      }
      break;
    }
    case Op::kAssociate:
    case Op::kDisassociate: {
      Status s = tc.op == Op::kAssociate ? client.AssociateFloatingIP(ctx_, tc.arg, tc.port)
                                         : client.DisassociateFloatingIP(ctx_, tc.arg);
      if (!s) err = s.error();
      break;
    }
    case Op::kScan: {
      std::vector<std::vector<std::string>> pages;
      const Error stop("stop here");
      PagesResult r = client.ListFreeFloatingIPs(ctx_, tc.page_size, [&](std::vector<FloatingIP> page) -> Status {
        std::vector<std::string> shown;
        // The port is shown because the expected pages hold attached addresses as well as free
        // ones, for example "fip-a@port-1" beside "fip-b@".
        for (const auto& f : page) shown.push_back(f.ID + "@" + f.PortID);
        pages.push_back(std::move(shown));
        // The page is recorded before the failure is returned, so the failing page belongs in the
        // expected pages. With fail_on_page = 2, the second call makes the size 2 and fails; two
        // pages and two requests are expected, and the third page is never fetched.
        if (static_cast<int>(pages.size()) == tc.fail_on_page) return platform::Fail(stop);
        return platform::OK();
      });
      EXPECT_EQ(pages, tc.pages);
      // The reported count includes the page whose callback failed.
      EXPECT_EQ(r.pages, static_cast<int>(tc.pages.size()));
      if (!r.status) {
        err = r.status.error();
        // The callback's error comes back as it was.
        if (tc.fail_on_page > 0) {
          EXPECT_EQ(err->text(), "stop here");
        }
      }
      // Checked right after the scan, before any other call on the client could add to the
      // counter.
      if (tc.page_requests >= 0) {
        EXPECT_EQ(backend_->PageRequests(), tc.page_requests);
      }
      break;
    }
  }

  switch (tc.want) {
    case Want::kOK:
      // The streamed text is evaluated only when the expectation fails, which is when err holds a
      // value.
      EXPECT_FALSE(err.has_value()) << err->text();
      break;
    case Want::kNotFound:
      // ASSERT leaves the test body on failure, so the lines below never dereference an empty
      // optional.
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(IsNotFound(*err)) << err->text();
      EXPECT_EQ(err->text(), tc.not_found);
      break;
    case Want::kError:
      ASSERT_TRUE(err.has_value());
      // An ordinary error must not pass as not found: associating the unknown fip-z has to fail,
      // but with a different kind of error.
      EXPECT_FALSE(IsNotFound(*err)) << err->text();
      break;
  }
  // Scans compare their pages above, and the two port changes return no records. For a lookup that
  // should fail, both lists are empty.
  if (tc.op != Op::kScan && tc.op != Op::kAssociate && tc.op != Op::kDisassociate) {
    EXPECT_EQ(records, tc.records);
  }
  // Reads the address back through the client, so a change that reports success without taking
  // effect is caught. For fip-a, associated with port-2, the old port-1 must be gone.
  if (tc.port_after) {
    auto after = client.GetFloatingIP(ctx_, tc.arg);
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_EQ(after->PortID, *tc.port_after);
  }
}

// Builds names such as "Mock_GetAttached". GoogleTest needs them unique within the suite, so two
// cases must not share a name.
std::string caseName(const ::testing::TestParamInfo<ContractTest::ParamType>& info) {
  return std::string(std::get<0>(info.param) == Kind::kMock ? "Mock_" : "Real_") + std::get<1>(info.param).name;
}

// Combine pairs both kinds with every entry of kCases, so a case added to the table runs against
// both clients.
INSTANTIATE_TEST_SUITE_P(BothClients, ContractTest,
                         ::testing::Combine(::testing::Values(Kind::kMock, Kind::kReal), ::testing::ValuesIn(kCases)),
                         caseName);

}  // namespace
}  // namespace openstack
