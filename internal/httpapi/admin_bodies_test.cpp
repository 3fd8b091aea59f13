// The admin bodies between tolvane and the console, both ways over a real
// socket: tolvane's replies as the console's client reads them, and the
// console's requests as tolvane's routes read them; and the bytes of the
// store's records as tolvane sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/dashboard/client.h"
#include "internal/db/testutil.h"
#include "internal/httpapi/records.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/serving_testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using db::testing::T;

// The store's records go out with their field names as keys, in field
// order; an absent IPID as null; the last three keys of a diagnostic result
// only when not empty.
TEST(AdminBodyBytesTest, StoreRecordsAndDiagnosticResults) {
  // IPID and ValidatorID stay unset: a check sends them as 0 and "", whereas the event below sends
  // its unset IPID as null.
  db::Check c;
  c.ID = 7;
  c.RegistryID = 3;
  c.CycleID = 2;
  c.IPAddress = "10.0.0.1";
  c.AttemptNumber = 1;
  c.Source = "egress";
  c.CheckType = "tcp-443";
  c.Target = "t";
  c.Success = true;
  c.LatencyMS = 5;
  c.Detail = "ok";
  // Half a second must print as `.5`, without padding zeros, and the whole second in CreatedAt
  // without any fraction.
  c.CheckedAt = T("2024-05-01T10:00:00.5Z");
  c.CreatedAt = T("2024-05-01T10:00:01Z");
  EXPECT_EQ(platform::DumpJSON(wire::Encode(toBody(c))),
            R"({"ID":7,"RegistryID":3,"CycleID":2,"IPID":0,"IPAddress":"10.0.0.1","AttemptNumber":1,)"
            R"("ValidatorID":"","Source":"egress","CheckType":"tcp-443","Target":"t","Success":true,"LatencyMS":5,)"
            R"("Detail":"ok","CheckedAt":"2024-05-01T10:00:00.5Z","CreatedAt":"2024-05-01T10:00:01Z"})");

  db::Event e;
  e.ID = 4;
  e.SourceType = "tolvane";
  e.EventType = "force_cancel";
  e.OccurredAt = T("2024-05-01T10:00:00.25Z");
  e.CreatedAt = T("2024-05-01T10:00:01Z");
  EXPECT_EQ(platform::DumpJSON(wire::Encode(toBody(e))),
            R"({"ID":4,"SourceType":"tolvane","SourceID":"","IPID":null,"RegistryID":0,"CycleID":0,)"
            R"("EventType":"force_cancel","Payload":"","OccurredAt":"2024-05-01T10:00:00.25Z",)"
            R"("CreatedAt":"2024-05-01T10:00:01Z"})");
  // Once set, the optional goes out as a plain number and not wrapped in an object or a text.
  e.IPID = 12;
  EXPECT_EQ(wire::Encode(toBody(e))["IPID"], 12);

  // The fields are address, status, validator ID, floating IP ID and reason. Address and status
  // are sent even when empty, as the last row shows, while the other three drop out one by one.
  const std::vector<std::pair<orchestrator::DiagnosticResult, std::string>> results = {
      {{"10.0.0.5", "attached", "v1", "f1", ""},
       R"({"address":"10.0.0.5","status":"attached","validator_id":"v1","fip_id":"f1"})"},
      {{"10.0.0.5", "rejected", "", "", "no"}, R"({"address":"10.0.0.5","status":"rejected","reason":"no"})"},
      {{"", "rejected", "", "", "internal error: x"}, R"({"address":"","status":"rejected","reason":"internal error: x"})"},
  };
  for (const auto& [r, want] : results) EXPECT_EQ(platform::DumpJSON(wire::Encode(toBody(r))), want);
}

// tolvane's API on a real socket and the console's client in front of it.
class AdminBodiesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so without this check
    // the lines below would go on with a half-built `server_` and `h_`.
    if (HasFatalFailure()) return;
    platform::HTTPServerOptions opts;
    opts.admit = server_->Admitter();
    http_ = std::make_unique<platform::HTTPServer>(h_, std::move(opts));
    // Port 0 lets the system pick a free port, which `Port()` then tells the client; a fixed port
    // could clash with another test running at the same time.
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").has_value());
    serving_.emplace(*http_, "the API server");
    console_ = std::make_unique<dashboard::Client>(fmt::format("http://127.0.0.1:{}", http_->Port()), 60s,
                                                   testing::kAdminToken);
  }
  void TearDown() override {
    // Serving ends before the base fixture is torn down, because the HTTP server was built on the
    // base's `h_` and `server_`.
    serving_.reset();
    RouteTest::TearDown();
  }

  // The value of a call that must succeed (a zero value when it failed).
  template <typename R>
  static auto Must(R r) {
    // `EXPECT` and not `ASSERT`, since a fatal assertion cannot be used in a function that returns
    // a value. The error text is read only on failure, when there is one; the test then carries on
    // with an empty value.
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.has_value() ? std::move(*r) : decltype(std::move(*r)){};
  }

  // Declared before `serving_`, which is given a reference to it: members are destroyed in reverse
  // order, so the server outlives its user.
  std::unique_ptr<platform::HTTPServer> http_;
  std::optional<platform::Serving> serving_;
  std::unique_ptr<dashboard::Client> console_;
  platform::ContextPtr cctx_ = platform::Context::Background();
};

// Every reply the console reads comes out as the value tolvane's store
// holds, odd values included: absent times and owners, fractions of a
// second down to the nanosecond, the zero time, empty and null lists, texts
// that HTML escapes; and every request the console sends reaches the store
// as the operator gave it, the three forms of the TLS list and the absent
// lists included.
TEST_F(AdminBodiesTest, EveryAdminBodyCrossesBothWays) {
  // ---- The queue: one bare row, one with every optional field ----
  const int64_t bare = Submit("203.0.113.5");
  const int64_t full = Submit("203.0.113.6");
  // Written straight into the table so that one row holds every optional value at once. The epoch
  // in `assigned_at` is a time that is present but zero, which must not be confused with an absent
  // one, and the lease carries all nine digits of a fraction.
  Exec("UPDATE ip_queue SET state = 'checking', owner_validator_id = 'v1', fip_id = '<fip&1>', attempt_number = 1, "
       "retry_count = 2, lease_expires_at = '2024-05-01T10:00:00.123456789Z', egress_complete = 1, "
       "assigned_at = '1970-01-01T00:00:00Z', checking_started_at = '2024-05-01T10:00:01Z', "
       "fip_associated_at = '2024-05-01T10:00:02.5Z', fip_released_at = '2024-05-01T10:00:03Z' WHERE id = ?",
       {full});
  db::Check chk;
  chk.IPID = full;
  chk.IPAddress = "203.0.113.6";
  // Must equal the `attempt_number` set on the row above: the detail route lists only the checks
  // of the row's current attempt, so another number would leave the list empty.
  chk.AttemptNumber = 1;
  chk.ValidatorID = "v1";
  chk.Source = "egress";
  chk.CheckType = "https";
  chk.Target = "https://a.example/<x>";
  chk.Success = true;
  chk.LatencyMS = 12;
  // U+2028 is legal in JSON but is often escaped by encoders, so the text must survive whichever
  // form is sent.
  chk.Detail = "\u2028 ok";
  chk.CheckedAt = T("2024-05-01T10:00:04.000000001Z");
  ASSERT_EQ(Must(db_->UpsertChecksIfOpen(ctx_, {chk})), std::vector<bool>{true});
  db::Event ev;
  ev.SourceType = "tolvane";
  ev.IPID = full;
  ev.EventType = "fip_associated";
  ev.Payload = db::FIPAssociatedPayload("<fip&1>", "v1");
  ev.OccurredAt = T("2024-05-01T10:00:05Z");
  ASSERT_TRUE(db_->InsertEvent(ctx_, ev).has_value());

  const wire::admin::Status status = Must(console_->Status(cctx_));
  // The two maps differ in what they leave out: states appear only as the store counts them, while
  // the route first sets each verdict to 0, so all four are present though no address has a result
  // yet.
  EXPECT_EQ(status.IPsByState, (std::map<std::string, int64_t>{{"checking", 1}, {"queued", 1}}));
  EXPECT_EQ(status.ResultsByOverall, (std::map<std::string, int64_t>{{"cancelled", 0}, {"fail", 0}, {"partial", 0},
                                                                    {"pass", 0}}));
  EXPECT_EQ(status.TotalIPs, 2);
  EXPECT_EQ(status.TotalValidators, 2);

  db::IPFilter by_sequence;
  // The route falls back to this order when the query names none, so the store is asked for the
  // same one; otherwise the two lists could hold equal rows in different places.
  by_sequence.Order = std::string(db::kOrderSequence);
  auto stored = Must(db_->ListIPsPage(ctx_, by_sequence, 10, 0));
  ASSERT_EQ(stored.first.size(), 2u);
  const dashboard::ipsPage page = Must(console_->ListIPsPage(cctx_, dashboard::ipsQuery{.Limit = 10}));
  EXPECT_EQ(page, (wire::admin::IPsPage{toBodies(stored.first), 2, 10, 0}));
  // The first item is the bare row, whose owner must arrive as absent and not as an empty text.
  // The second must keep its epoch time as a present zero value.
  EXPECT_FALSE(page.Items[0].OwnerValidatorID.has_value());
  EXPECT_EQ(page.Items[1].AssignedAt, platform::WallTime{});

  for (const char* address : {"203.0.113.5", "203.0.113.6"}) {
    auto item = Must(db_->GetIPByAddress(ctx_, address));
    const int64_t id = item.ID;
    SCOPED_TRACE(item.IPAddress);
    const auto run = Must(db_->GetIPRunID(ctx_, id));
    // The expected body is put together from the same store calls as the route makes, so a
    // difference points at the encoding, the transport or the decoding.
    const wire::admin::IPDetail want{toBody(item), toBodies(Must(db_->ListChecksForAttempt(ctx_, id, item.AttemptNumber))),
                                     toBodies(Must(db_->ListEventsForIP(ctx_, id))),
                                     Must(db_->ListSelfCheckFailedOn(ctx_, item.RegistryID, run))};
    EXPECT_EQ(Must(console_->GetIP(cctx_, item.IPAddress)), want);
    // Guards against comparing two empty lists in both rounds: the full row must really have
    // brought its check along, and the bare one must have none.
    EXPECT_EQ(want.Checks.empty(), id == bare);

    // The registry's row and history of the same address.
    const auto reg = Must(db_->GetRegistryByAddress(ctx_, item.IPAddress));
    // The history passes 0 where the detail above passes the row's run, and it ends with the
    // address's current queue row.
    const wire::admin::RegistryHistory history{toBody(reg),
                                               toBodies(Must(db_->ListChecksForRegistry(ctx_, reg.Item.ID))),
                                               Must(db_->ListSelfCheckFailedOn(ctx_, reg.Item.ID, 0)),
                                               toBodies(Must(db_->ListEventsForRegistry(ctx_, reg.Item.ID))),
                                               toBodies(Must(db_->ListRegistryCycles(ctx_, reg.Item.ID))),
                                               toBody(item)};
    EXPECT_EQ(Must(console_->GetRegistryHistory(cctx_, item.IPAddress)), history);
  }
  // With a limit of 1, one item comes back but the total still counts both addresses.
  const dashboard::registryPage reg_page = Must(console_->ListRegistryPage(cctx_, dashboard::registryQuery{.Limit = 1}));
  EXPECT_EQ(reg_page.Total, 2);
  EXPECT_EQ(reg_page.Limit, 1);
  ASSERT_EQ(reg_page.Items.size(), 1u);
  // The expected row is looked up by the address received, so the test does not depend on which of
  // the two is listed first.
  EXPECT_EQ(reg_page.Items[0], toBody(Must(db_->GetRegistryByAddress(ctx_, reg_page.Items[0].IPAddress))));
  const dashboard::registryBreakdown breakdown = Must(
      console_->GetRegistryBreakdown(cctx_, dashboard::registryQuery{.Direction = "egress", .Protocol = "https"}));
  EXPECT_EQ(breakdown.Group, "target");
  EXPECT_EQ(breakdown.Addresses, 1);
  EXPECT_EQ(breakdown.Rows, (std::vector<wire::admin::BreakdownRow>{{"https://a.example/<x>", "a.example/<x>", 1, 1}}));

  // The client returns its own type derived from the wire body; the cast compares just the wire
  // part with what the engine reports.
  EXPECT_EQ(static_cast<const wire::admin::ScanStatus&>(Must(console_->ScanStatus(cctx_))), toBody(o_->ScanStatus()));
  EXPECT_EQ(Must(console_->ListAnalyticsRuns(cctx_)), toBodies(Must(db_->ListRuns(ctx_))));

  // ---- Submitting and deleting ----
  EXPECT_EQ(Must(console_->SubmitIPs(cctx_, std::vector<std::string>{"203.0.113.7", "203.0.113.5"})),
            (wire::admin::SubmitResult{{"203.0.113.7"}, {}, {"203.0.113.5"}, {}}));
  // An absent list is no addresses, which the store refuses.
  auto none_sent = console_->SubmitIPs(cctx_, std::nullopt);
  // The route turns the absent list into an empty one and passes it on, so the refusal comes from
  // the store. The client puts its own prefix and the status code in front of the text.
  ASSERT_FALSE(none_sent.has_value());
  EXPECT_EQ(none_sent.error().text(), "tolvane: 400 addresses must not be empty: validation failed");
  // The first address was queued a moment ago and is deleted; the second was never submitted and
  // is reported as not found without failing the request.
  EXPECT_EQ(Must(console_->DeleteIPs(cctx_, std::vector<std::string>{"203.0.113.7", "198.51.100.1"})),
            (wire::admin::DeleteIPsResult{{"203.0.113.7"}, {"198.51.100.1"}}));

  // ---- Configuration: what the console sends is what the store then holds ----
  ASSERT_TRUE(console_->CreateValidator(cctx_, "v3", "port-<3>").has_value());
  ASSERT_TRUE(console_->UpdateValidator(cctx_, "v3", "port-4").has_value());
  auto validators = Must(db_->ListValidators(ctx_));
  // The listing is compared with rows that have been through the engine's heartbeat overlay, not
  // with the store's bare rows; the sites below are handled alike.
  for (auto& v : validators) o_->OverlayValidatorHeartbeat(v);
  EXPECT_EQ(Must(console_->ListValidators(cctx_)), bodiesOf(validators, configBody));
  // Checks the update and not just the creation: v3 is expected last in the list, with port-4 in
  // place of `port-<3>`.
  EXPECT_EQ(Must(console_->ListValidators(cctx_)).back().OSPortID, "port-4");

  ASSERT_TRUE(console_->PutSite(cctx_, 1, "site-<b>").has_value());
  auto sites = Must(db_->ListSites(ctx_));
  for (auto& s : sites) o_->OverlaySiteHeartbeat(s);
  EXPECT_EQ(Must(console_->ListSites(cctx_)), toBodies(sites));

  ASSERT_TRUE(console_->PutTargetGroup(cctx_, "g", std::vector<std::string>{"https://a.example/"}).has_value());
  auto no_targets = console_->PutTargetGroup(cctx_, "empty", std::nullopt);
  ASSERT_FALSE(no_targets.has_value());
  EXPECT_EQ(no_targets.error().text(), "tolvane: 400 target group \"empty\" must have at least one target: validation failed");
  const auto groups = Must(console_->ListTargetGroups(cctx_));
  EXPECT_EQ(groups, bodiesOf(Must(db_->ListTargetGroups(ctx_)), [](const db::TargetGroup& g) {
              return wire::admin::TargetGroup{g.Name, g.Targets};
            }));
  // Looks for the group instead of comparing the whole list, as the store may hold others. The
  // equality above already covers the rest.
  EXPECT_NE(std::find(groups.begin(), groups.end(), wire::admin::TargetGroup{"g", {"https://a.example/"}}), groups.end());

  ASSERT_TRUE(console_->PutCheckType(cctx_, "https", true, std::vector<std::string>{"g"}).has_value());
  ASSERT_TRUE(console_->PutCheckType(cctx_, "tcp", false, std::nullopt).has_value());
  const auto types = Must(console_->ListCheckTypes(cctx_));
  EXPECT_EQ(types, bodiesOf(Must(db_->ListCheckTypes(ctx_)), [](const db::CheckType& t) {
              return wire::admin::CheckTypeConfig{t.Name, t.Enabled, t.TargetGroups};
            }));
  // The absent group list must come back as null. An empty vector would not compare equal to
  // `std::nullopt`, so the two forms cannot be mixed up unnoticed.
  EXPECT_NE(std::find(types.begin(), types.end(), wire::admin::CheckTypeConfig{"tcp", false, std::nullopt}),
            types.end());

  EXPECT_EQ(Must(console_->PutOrchestratorSettings(cctx_, 3, 7, 4)), (wire::admin::OrchestratorSettings{3, 7, 4}));
  EXPECT_EQ(Must(console_->GetOrchestratorSettings(cctx_)), toBody(Must(db_->GetSettings(ctx_))));

  using TLSList = std::optional<std::vector<inbound::TLSCheck>>;
  const TLSList some = std::vector<inbound::TLSCheck>{{8443, "1.3"}};
  const TLSList none = std::nullopt;
  const TLSList empty = std::vector<inbound::TLSCheck>{};
  struct tlsCase {
    std::string name;
    std::optional<std::vector<int64_t>> ports;
    // A pointer to an optional gives four cases: nullptr leaves the field out of the request, a
    // pointer to `nullopt` sends null, and the others send an empty or a filled list.
    const TLSList* sent;
    TLSList stored;
  };
  // The cases share one store and must run in this order: the second sends no TLS list and expects
  // the one stored by the first, `{8443, "1.3"}`, to be kept.
  for (const tlsCase& tc : std::vector<tlsCase>{{"a list", std::vector<int64_t>{22, 443}, &some, some},
                                                {"not sent: kept", std::vector<int64_t>{22}, nullptr, some},
                                                {"an empty list", std::nullopt, &empty, empty},
                                                {"null: the default rule", std::vector<int64_t>{443}, &none, none}}) {
    SCOPED_TRACE(tc.name);
    const dashboard::inboundChecksDTO got = Must(console_->PutInboundChecks(cctx_, tc.ports, true, tc.sent));
    const auto held = Must(db_->GetInboundChecks(ctx_));
    // Absent ports are stored as an empty list. Unlike the TLS list, they have no "kept" form: the
    // third case clears the 22 set by the second.
    EXPECT_EQ(held.Ports, tc.ports.value_or(std::vector<int64_t>{}));
    EXPECT_EQ(held.TLSChecks, tc.stored);
    EXPECT_EQ(static_cast<const wire::admin::InboundChecks&>(got), toBody(held));
  }

  const dashboard::autoCycleDTO cycle = Must(console_->PutAutoCycle(cctx_, 600, 1200));
  EXPECT_EQ(static_cast<const wire::admin::AutoCycle&>(cycle), toBody(Must(db_->GetAutoCycle(ctx_))));
  EXPECT_EQ(cycle.IntervalSeconds, 600);
  EXPECT_EQ(cycle.MaxRunSeconds, 1200);

  const wire::admin::SubnetList subnets{{{"10.0.0.0/24", "офис <1>"}, {"10.1.0.0/16", ""}}};
  EXPECT_EQ(Must(console_->PutSubnets(cctx_, subnets)), subnets);
  EXPECT_EQ(Must(db_->ListSubnets(ctx_)), (std::vector<db::Subnet>{{"10.0.0.0/24", "офис <1>"}, {"10.1.0.0/16", ""}}));
  // A put replaces the whole list, so an empty one removes both subnets and does not leave them as
  // they were.
  EXPECT_EQ(Must(console_->PutSubnets(cctx_, {})), wire::admin::SubnetList{});

  // ---- Diagnostics ----
  EXPECT_EQ(Must(console_->ListDiagnostics(cctx_)), toBodies(Must(o_->DiagnosticList(ctx_))));
  // The second address is sent with spaces around it and must come back trimmed. Results are read
  // by position, so they have to follow the order of the request.
  const auto attached = Must(console_->DiagnosticAttach(cctx_, {{"198.51.100.9", ""}, {" 198.51.100.8 ", "v1"}}, "n"));
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].Address, "198.51.100.9");
  EXPECT_EQ(attached[1].Address, "198.51.100.8");
  // Listed again because the attach may have changed the list; the earlier comparison was made
  // before this test attached anything.
  EXPECT_EQ(Must(console_->ListDiagnostics(cctx_)), toBodies(Must(o_->DiagnosticList(ctx_))));
  ASSERT_TRUE(console_->StartDiagnosticOperation(cctx_, "op-0123456789abcdef", {{"198.51.100.10", "v2"}}, "note <x>").has_value());
  const auto op = console_->GetDiagnosticOperation(cctx_, "op-0123456789abcdef");
  // This call returns a struct holding both the outcome and the operation, so `Must` does not fit
  // and the outcome has to be checked before the operation is read.
  ASSERT_TRUE(op.Err.has_value()) << op.Err.error().text();
  EXPECT_EQ(static_cast<const wire::admin::DiagnosticOperation&>(op.Operation),
            toBody(Must(db_->GetDiagnosticOperation(ctx_, "op-0123456789abcdef"))));
  EXPECT_EQ(op.Operation.Items.at(0).Address, "198.51.100.10");
  // This address was never attached, so the call as a whole succeeds and the refusal is found in
  // the address's own result.
  const auto detached = Must(console_->DiagnosticDetach(cctx_, std::vector<std::string>{"198.51.100.11"}, false));
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].Address, "198.51.100.11");
  EXPECT_EQ(detached[0].Status, "rejected");
  // No addresses and a true flag this time. Just an upper bound is checked, so the line holds
  // whether zero, one or two results come back.
  EXPECT_TRUE(Must(console_->DiagnosticDetach(cctx_, std::nullopt, true)).size() <= 2u);
}

}  // namespace
}  // namespace httpapi
