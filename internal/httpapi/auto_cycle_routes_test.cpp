/*
 * Drives the automatic cycle's routes and the subnet routes with admin requests and compares whole
 * replies, stored rows and recorded events. The fixture supplies the store, the engine, a settable
 * clock and an in-memory cloud, so a due time or a scan held in mid-page comes out the same on
 * each run. The table tests send their cases one after another to one store: a case starts from
 * what the case before it left, so moving or dropping one changes what the later ones must expect.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpapi/testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;

// Adds two things to the shared route fixture: a tear-down that releases a held scan, and helpers
// that read a reply or the event log.
class AutoCycleRoutesTest : public testing::RouteTest {
 protected:
  // The cancel has to come before the base tear-down. AStopDuringTheScanCancelsIt sets a page
  // delay of an hour, and a failed assertion there can leave the scan waiting in it.
  void TearDown() override {
    // A scan still held by the in-memory cloud's page delay ends, so that
    // shut-down can join it.
    if (o_) (void)o_->CancelScan();
    RouteTest::TearDown();
  }

  // The reply's state as a record.
  static nlohmann::ordered_json Parse(const platform::ResponseWriter& w) {
    // The false turns exceptions off: text that is not JSON gives a discarded value here instead
    // of throwing a parse error.
    return nlohmann::ordered_json::parse(w.Body(), nullptr, false);
  }
  // Keeps the types that begin with "auto_cycle_", in the order AllEvents returns them, so events
  // of other kinds, such as those of a scan, cannot upset a comparison.
  std::vector<std::string> CycleEvents() {
    std::vector<std::string> out;
    for (const auto& e : AllEvents()) {
      if (e.Type.starts_with("auto_cycle_")) out.push_back(e.Type);
    }
    return out;
  }
};

TEST_F(AutoCycleRoutesTest, TheStateHasTheTwelveFieldsOfTheRow) {
  auto w = Admin("GET", "/api/v1/admin/auto-cycle");
  EXPECT_EQ(w.Status(), 200);
  // The body is compared as text, not as parsed JSON. That pins the order of the fields, the null
  // for a time that is not set, the empty string for no outcome or error, and the newline at the
  // end.
  EXPECT_EQ(w.Body(),
            R"({"enabled":false,"interval_seconds":3600,"max_run_seconds":0,"phase":"idle","run_started_at":null,)"
            R"("next_run_at":null,"last_run_started_at":null,"last_run_finished_at":null,"last_outcome":"",)"
            R"("last_error":"","last_scanned_free":0,"runs_total":0})"
            "\n");
  // A missing row is the store's not-found: 404, never 500.
  Exec("DELETE FROM auto_cycle");
  w = Admin("GET", "/api/v1/admin/auto-cycle");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "{\"error\":\"not found\"}\n");
}

// The cases share one row, which starts at 3600 and 0. The interval and max_run of a case are the
// values after its request, so for a refused case they repeat those of the case before.
TEST_F(AutoCycleRoutesTest, ParametersAreCheckedBeforeEitherIsWritten) {
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string error;  // empty on success
    int64_t interval;   // stored afterwards
    int64_t max_run;
  };
  // The fourth case shows the check before the write: 120 is a valid interval, but the -1 beside
  // it refuses both, and the row stays at 60 and 600 from the case before. A field that is absent
  // or null keeps its stored value, so {"max_run_seconds":600} leaves the interval at 60, and a
  // request with no body at all succeeds and changes nothing.
  const std::vector<Case> cases = {
      {R"({"interval_seconds":59,"max_run_seconds":10})", 400,
       "interval_seconds must be >= 60: validation failed", 3600, 0},
      {R"({"interval_seconds":60})", 200, "", 60, 0},
      {R"({"max_run_seconds":600})", 200, "", 60, 600},
      {R"({"interval_seconds":120,"max_run_seconds":-1})", 400, "max_run_seconds must be >= 0: validation failed", 60,
       600},
      {R"({"max_run_seconds":0})", 200, "", 60, 0},
      {"{}", 200, "", 60, 0},
      {R"({"interval_seconds":null,"max_run_seconds":null})", 200, "", 60, 0},
      {std::nullopt, 200, "", 60, 0},
      {R"({"interval_seconds":"60"})", 400,
       "invalid body: json: cannot unmarshal string into field interval_seconds of type int64", 60, 0},
  };
  for (const auto& c : cases) {
    const std::string label = c.body.value_or("<none>");
    auto w = Admin("PUT", "/api/v1/admin/auto-cycle", c.body);
    EXPECT_EQ(w.Status(), c.status) << label << " -> " << w.Body();
    auto got = Parse(w);
    if (c.error.empty()) {
      EXPECT_EQ(got["interval_seconds"], c.interval) << label;
      EXPECT_EQ(got["max_run_seconds"], c.max_run) << label;
      EXPECT_EQ(got["enabled"], false) << label;
      EXPECT_EQ(got["phase"], "idle") << label;
    } else {
      EXPECT_EQ(got["error"], c.error) << label;
    }
    // A refusal's reply carries just the error, so the row is read from the store to show that
    // neither value moved.
    auto stored = db_->GetAutoCycle(ctx_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->IntervalSeconds, c.interval) << label;
    EXPECT_EQ(stored->MaxRunSeconds, c.max_run) << label;
  }
}

TEST_F(AutoCycleRoutesTest, StartAndStopAreIdempotentWithOneEventEach) {
  // Stop while off: the state as it is, no event.
  auto w = Admin("POST", "/api/v1/admin/auto-cycle/stop");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(Parse(w)["enabled"], false);
  EXPECT_TRUE(CycleEvents().empty());

  auto first = Admin("POST", "/api/v1/admin/auto-cycle/start");
  EXPECT_EQ(first.Status(), 200);
  auto on = Parse(first);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["phase"], "idle");
  EXPECT_EQ(on["next_run_at"], "2024-05-01T10:00:00Z") << "due at once";
  // The clock moves so that a second start which set the due time again would show: next_run_at
  // would become 10:00:05, and the body would differ from the first.
  clock_.Advance(5s);
  auto second = Admin("POST", "/api/v1/admin/auto-cycle/start");
  EXPECT_EQ(second.Status(), 200);
  EXPECT_EQ(second.Body(), first.Body()) << "the second start changes nothing";
  EXPECT_EQ(CycleEvents(), std::vector<std::string>{"auto_cycle_started"});

  auto off = Admin("POST", "/api/v1/admin/auto-cycle/stop");
  EXPECT_EQ(off.Status(), 200);
  EXPECT_EQ(Parse(off)["enabled"], false);
  // Stopping clears the due time as well as the flag.
  EXPECT_EQ(Parse(off)["next_run_at"], nullptr);
  EXPECT_EQ(Admin("POST", "/api/v1/admin/auto-cycle/stop").Body(), off.Body());
  // Two starts and three stops were sent, and the log holds one event of each: a request that
  // finds the cycle already in the wanted state records none.
  EXPECT_EQ(CycleEvents(), (std::vector<std::string>{"auto_cycle_started", "auto_cycle_stopped"}));
}

TEST_F(AutoCycleRoutesTest, AStopDuringTheScanCancelsIt) {
  mock_->Seed("fip-free", "198.51.100.20", openstack::kMockProjectID);
  // An hour per page keeps the scan running for the rest of the test. Without the delay it could
  // finish before the stop arrives, and there would be nothing to cancel.
  mock_->SetPageDelay(1h);
  ASSERT_EQ(Admin("POST", "/api/v1/admin/auto-cycle/start").Status(), 200);
  // Start just makes the cycle due. The step is what begins the run, so the phase is still idle
  // until this call.
  o_->AutoCycleStep(ctx_);
  ASSERT_EQ(Parse(Admin("GET", "/api/v1/admin/auto-cycle"))["phase"], "scanning");
  ASSERT_TRUE(o_->ScanStatus().Running);

  auto w = Admin("POST", "/api/v1/admin/auto-cycle/stop");
  EXPECT_EQ(w.Status(), 200);
  auto got = Parse(w);
  EXPECT_EQ(got["enabled"], false);
  EXPECT_EQ(got["phase"], "idle");
  // A stop by request has its own outcome and leaves last_error empty, so it does not read as a
  // failed run.
  EXPECT_EQ(got["last_outcome"], "stopped");
  EXPECT_EQ(got["last_error"], "");
  // The scan's own state is checked too, since the row alone could say idle while the scan went
  // on.
  EXPECT_EQ(o_->ScanStatus().State, "cancelled");
}

TEST_F(AutoCycleRoutesTest, SubnetsAreReplacedNormalisedAndOrdered) {
  const std::string path = "/api/v1/admin/config/subnets";
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string reply;  // of the PUT; a success is also what GET shows next
  };
  const std::string stored = R"({"subnets":[{"cidr":"10.0.0.0/8","label":"b"},{"cidr":"10.1.2.0/24"},)"
                             R"({"cidr":"10.1.2.0/25","label":" x "},{"cidr":"2001:db8::/32","label":"v6"}]})"
                             "\n";
  // A PUT replaces the whole list, so no body, {}, null and [] each empty it. For a refused case
  // the reply is just the beginning of the expected text.
  const std::vector<Case> cases = {
      {std::nullopt, 200, "{\"subnets\":[]}\n"},
      // Prefixes are trimmed and masked, labels kept untrimmed, the later of two
      // equal prefixes wins, and the list comes back ordered.
      {R"({"subnets":[{"cidr":"2001:db8::1/32","label":"v6"},{"cidr":" 10.1.2.3/24 "},)"
       R"({"cidr":"10.1.2.0/25","label":" x "},{"cidr":"10.0.0.0/8","label":"a"},{"cidr":"10.1.0.0/8","label":"b"}]})",
       200, stored},
      {R"({"subnets":[{"cidr":"10.0.0.0/33"}]})", 400, "{\"error\":\"subnet \\\"10.0.0.0/33\\\": "},
      {R"({"subnets":[{"cidr":" nonsense "}]})", 400, "{\"error\":\"subnet \\\"nonsense\\\": "},
      {R"({"subnets":"10.0.0.0/8"})", 400, "{\"error\":\"invalid body: "},
      {"{}", 200, "{\"subnets\":[]}\n"},
      {R"({"subnets":[{"cidr":"192.0.2.0/24","label":"lab"}]})", 200,
       R"({"subnets":[{"cidr":"192.0.2.0/24","label":"lab"}]})"
       "\n"},
      {R"({"subnets":null})", 200, "{\"subnets\":[]}\n"},
      {R"({"subnets":[{"cidr":"10.0.0.0/8"}]})", 200, R"({"subnets":[{"cidr":"10.0.0.0/8"}]})"
                                                      "\n"},
      {R"({"subnets":[]})", 200, "{\"subnets\":[]}\n"},
  };
  // The list GET must show at this point. It moves on a success alone, so after a refusal the
  // check at the end of the loop compares with the last list accepted.
  std::string last = "{\"subnets\":[]}\n";
  for (const auto& c : cases) {
    const std::string label = c.body.value_or("<none>");
    auto w = Admin("PUT", path, c.body);
    EXPECT_EQ(w.Status(), c.status) << label << " -> " << w.Body();
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), c.reply) << label;
      last = c.reply;
    } else {
      // The reason inside the message is left open: the beginning, with the prefix already trimmed
      // in it, and the ending are what is pinned.
      EXPECT_TRUE(w.Body().starts_with(c.reply)) << label << " -> " << w.Body();
      // This picks out the store's refusals of a prefix. The "invalid body: " case fails while
      // decoding, before the store is asked, and does not carry the validation ending.
      if (c.status == 400 && c.reply.find("subnet") != std::string::npos) {
        EXPECT_TRUE(w.Body().ends_with(": validation failed\"}\n")) << w.Body();
      }
    }
    // A refused list leaves the stored one as it was.
    EXPECT_EQ(Admin("GET", path).Body(), last) << "after " << label;
  }
}

}  // namespace
}  // namespace httpapi
