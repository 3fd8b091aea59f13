/*
 * Sends admin requests to the diagnostics endpoints and checks the exact status, headers and body,
 * together with the rows they leave in the store. An operation is stored as queued by its POST and
 * carried out later by a worker, while attach and detach give their results in the same reply. The
 * worker runs on a second thread and shares the engine and the fake clock with the test. No test
 * here moves that clock, so a sleeping worker goes on only when a request wakes it. Addresses that
 * are to be attached must first be seeded in the mock cloud.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpapi/records.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace httpapi {
namespace {

using orchestrator::testing::Eventually;

const std::string kOps = "/api/v1/admin/diagnostics/operations";
const std::string kAttach = "/api/v1/admin/diagnostics/attach";
const std::string kDetach = "/api/v1/admin/diagnostics/detach";
const std::string kList = "/api/v1/admin/diagnostics";

// Adds an optional worker thread and shorthands for the mock cloud and the diagnostic tables to
// the route fixture. Only StartWorker sets wctx_ and worker_, so a test that never calls it has no
// thread to stop.
class DiagnosticsRoutesTest : public testing::RouteTest {
 protected:
  // The worker runs on the engine that belongs to the base fixture, so it has to be gone before
  // RouteTest::TearDown runs. Without a started worker both steps are skipped, since wctx_ was
  // never set.
  void TearDown() override {
    if (worker_.joinable()) {
      // Cancelling comes first: the worker runs until its context ends, so a join before this
      // would wait on a thread that has no reason to stop.
      wctx_->Cancel();
      worker_.join("the operations worker");
    }
    RouteTest::TearDown();
  }
  // Runs the operations worker on a thread of its own; returns once it
  // sleeps (the worker is the only user of the fake clock's timers).
  void StartWorker() {
    // A context derived from ctx_ lets TearDown stop the worker alone; ctx_ itself stays usable
    // for the test's own store calls.
    wctx_ = platform::Context::WithCancel(ctx_);
    // The engine and the context are captured as copies, so the new thread does not read the
    // fixture's members.
    worker_ = platform::TestThread([engine = o_, c = wctx_] { engine->RunDiagnosticOperations(c); });
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  void Cloud(const std::string& addr) { mock_->Seed(FIP(addr), addr, openstack::kMockProjectID); }
  // "status|validator" of every item of the operation, or the error body.
  std::string Items(const std::string& id) {
    // Reads the store directly rather than through the route, so it can be polled while the worker
    // runs without adding requests.
    auto op = db_->GetDiagnosticOperation(ctx_, id);
    if (!op) return op.error().text();
    std::string out;
    // An item without a validator keeps its bar, so a queued one reads "queued|". Two items are
    // joined by a comma, as in "attached|v1,queued|".
    for (const auto& it : op->Items) out += (out.empty() ? "" : ",") + it.Status + "|" + it.ValidatorID;
    return out;
  }
  // Counts the whole table, so operations a test stores without the route are included.
  int64_t Operations() { return Int("SELECT COUNT(*) FROM diagnostic_operations"); }
  int64_t Holds() { return Int("SELECT COUNT(*) FROM diagnostic_holds"); }

  platform::ContextPtr wctx_;
  platform::TestThread worker_;
};

// Pins both the text that is hashed and the hash itself. A change in key order, spacing or
// escaping would give a repeated request a different hash, and it would then be taken for another
// request under the same id.
TEST(DiagnosticRequestHashTest, KnownAnswerOverTheTrimmedItemsAndTheEscapedNote) {
  const std::vector<orchestrator::DiagnosticItem> items = {{"192.0.2.7", "val-a"}, {"192.0.2.8", ""}};
  EXPECT_EQ(diagnosticRequestText(items, "a<b&c"),
            R"({"Items":[{"Address":"192.0.2.7","ValidatorID":"val-a"},{"Address":"192.0.2.8","ValidatorID":""}],)"
            R"("Note":"a\u003cb\u0026c"})");
  auto hash = diagnosticRequestHash(items, "a<b&c");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, "2bb669ca5eda63a6048788601b5bd0f649eb835ae7628d82b0922ed40f6ec488");
  EXPECT_NE(*diagnosticRequestHash(items, "a<b&c "), *hash) << "the note is hashed as sent";
  EXPECT_NE(*diagnosticRequestHash({items[1], items[0]}, "a<b&c"), *hash) << "the item order counts";
}

// Items are judged before the id, so the bodies with the id "bad" get the error of their items.
// Ids of 16 and 80 characters pass, 15 and 81 do not. The ids ending in a dot, a blank or a
// newline are 16 characters long, so only the character can be what refuses them.
TEST_F(DiagnosticsRoutesTest, OperationBodiesAreCheckedBeforeTheID) {
  const std::string ok16(16, 'a');
  // 78 letters and two signs make 80, the longest id accepted, and show that "_" and "-" are
  // allowed.
  const std::string ok80 = std::string(78, 'Z') + "_-";
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: accepted
  };
  // The id is pasted in without escaping, so a case can pass a JSON escape: "\\n" in the C++ text
  // reaches the parser as \n and becomes a real newline in the id.
  auto body = [](const std::string& id, const std::string& items = R"([{"address":"203.0.113.9"}])") {
    return R"({"id":")" + id + R"(","items":)" + items + "}";
  };
  std::string many = "[";
  // The loop runs from 0 to 10000 inclusive and so makes 10001 items, one more than the limit.
  for (int i = 0; i <= 10000; i++) many += std::string(i ? "," : "") + R"({"address":"10.0.0.1"})";
  many += "]";
  const std::vector<Case> cases = {
      {body(std::string(15, 'a')), 400, "invalid operation ID"},
      {body(std::string(81, 'a')), 400, "invalid operation ID"},
      {body(std::string(15, 'a') + "."), 400, "invalid operation ID"},
      {body(std::string(15, 'a') + " "), 400, "invalid operation ID"},
      {body(std::string(15, 'a') + "\\n"), 400, "invalid operation ID"},
      {body([] {
         std::string s;
         // Sixteen of these are 16 characters and 32 bytes in UTF-8. Both counts lie within 16 to
         // 80, so the refusal is for the character and not the length.
         for (int i = 0; i < 16; i++) s += "é";
         return s;
       }()),
       400, "invalid operation ID"},
      {R"({"items":[{"address":"203.0.113.9"}]})", 400, "invalid operation ID"},
      {body("bad", "[]"), 400, "items must not be empty"},
      {R"({"id":"bad"})", 400, "items must not be empty"},
      {body("bad", R"([{"address":"203.0.113.9"},{"address":"   "}])"), 400, "address must not be empty"},
      {body("bad", many), 400, "too many addresses (max 10000)"},
      {R"({"id":"x","items":{}})", 400,
       "invalid body: json: cannot unmarshal object into field items of type []object"},
      {body(ok16), 202, ""},
      {body(ok80), 202, ""},
  };
  for (const auto& c : cases) {
    // The body with 10001 items is about 230,000 characters long, so failure messages show only
    // its start.
    const std::string label = c.body.substr(0, 120);
    auto w = Admin("POST", kOps, c.body);
    EXPECT_EQ(w.Status(), c.status) << label << " -> " << w.Body();
    if (c.error.empty()) {
      continue;
    }
    EXPECT_EQ(w.Body(), "{\"error\":\"" + c.error + "\"}\n") << label;
    EXPECT_FALSE(w.SentHeader().Has("Location")) << label;
  }
  // Only the two accepted ids left a row; none of the refused bodies stored anything.
  EXPECT_EQ(Operations(), 2);
  // No worker runs in this test, so the accepted operations stay queued and hold nothing.
  EXPECT_EQ(Holds(), 0);
}

// Follows one id through its first request, an equal repeat, three conflicting repeats and a final
// poll. The second operation exists only to make the wake of the repeat visible.
TEST_F(DiagnosticsRoutesTest, TheSameOperationTwiceIsOneOperationAndWakesTheWorkerEachTime) {
  Cloud("203.0.113.9");
  Cloud("203.0.113.10");
  const std::string id = "op-0000000000000001";
  const std::string req = R"({"id":")" + id + R"(","items":[{"address":" 203.0.113.9 ","validator_id":" v1 "}],)"
                          R"("note":"look <here>"})";
  auto first = Admin("POST", kOps, req);
  EXPECT_EQ(first.Status(), 202);
  EXPECT_EQ(first.Body(), "{\"id\":\"" + id + "\"}\n");
  EXPECT_EQ(first.SentHeader().Get("Location"), kOps + "/" + id);
  // The validator asked for is not shown while the item is queued; the field is filled once the
  // item is attached.
  EXPECT_EQ(Items(id), "queued|");

  // The worker takes the first operation, then sleeps.
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return Items(id) == "attached|v1"; })) << Items(id);
  // The worker must be asleep again before the second operation is stored. Otherwise it might
  // still find that operation in its current pass, and the test would succeed without any wake.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // An operation stored without a wake waits for the worker's next tick; the
  // clock does not move, so only the repeated request's wake can start it.
  db::DiagnosticOperationItem other;
  other.Address = "203.0.113.10";
  // The hash "h" can be any text, because no request repeats this id.
  ASSERT_TRUE(db_->CreateDiagnosticOperation(ctx_, "op-other-00000000001", "", "h", {other}).has_value());

  // Blanks around the address and the validator do not change the hash.
  auto again = Admin("POST", kOps,
                     R"({"id":")" + id + R"(","items":[{"address":"203.0.113.9","validator_id":"v1"}],)"
                                         R"("note":"look <here>"})");
  EXPECT_EQ(again.Status(), 202) << again.Body();
  EXPECT_EQ(again.SentHeader().Get("Location"), kOps + "/" + id);
  // One row is the first operation and the other was stored directly above; the repeat added none.
  EXPECT_EQ(Operations(), 2);
  EXPECT_TRUE(Eventually([&] { return Items("op-other-00000000001") == "attached|v2"; }))
      << Items("op-other-00000000001");

  // A changed note or item under the same id is another request.
  for (const char* changed :
       {R"("items":[{"address":"203.0.113.9","validator_id":"v1"}],"note":"look <here> ")",
        R"("items":[{"address":"203.0.113.9","validator_id":"v2"}],"note":"look <here>")",
        R"("items":[{"address":"203.0.113.9","validator_id":"v1"},{"address":"203.0.113.10"}],"note":"look <here>")"}) {
    // Each variant changes one thing: a blank at the end of the note, v2 in place of v1, or a
    // second item.
    auto w = Admin("POST", kOps, R"({"id":")" + id + R"(",)" + changed + "}");
    EXPECT_EQ(w.Status(), 409) << changed;
    EXPECT_EQ(w.Body(), "{\"error\":\"operation ID already used for a different request: conflict\"}\n");
  }
  EXPECT_EQ(Operations(), 2);

  auto poll = Admin("GET", kOps + "/" + id);
  EXPECT_EQ(poll.Status(), 200);
  EXPECT_EQ(poll.SentHeader().Get("Cache-Control"), "no-store");
  // The address and validator come back without the blanks they were first sent with, and the note
  // is not part of the reply.
  EXPECT_EQ(poll.Body(), "{\"id\":\"" + id +
                             R"(","items":[{"address":"203.0.113.9","status":"attached","validator_id":"v1",)"
                             R"("fip_id":"fip-203.0.113.9"}]})"
                             "\n");
}

// The header matters on the 404 as well: HTTP lets caches keep a 404, and a client could then go
// on seeing "not found" after the operation was stored.
TEST_F(DiagnosticsRoutesTest, OperationReadsAreNeverCached) {
  // A read does not check the form of the id. "x" is too short for a POST to accept, yet here it
  // is simply not found.
  for (const std::string id : {"nothing-like-this-id", "x", "a%20b"}) {
    auto w = Admin("GET", kOps + "/" + id);
    EXPECT_EQ(w.Status(), 404) << id;
    EXPECT_EQ(w.Body(), "{\"error\":\"not found\"}\n") << id;
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store") << id;
  }
  // A queued item has no validator, floating IP or reason yet: those keys are left out.
  db::DiagnosticOperationItem item;
  item.Address = "203.0.113.9";
  // An id of five characters can only get in through the store, since the route asks for at least
  // 16.
  ASSERT_TRUE(db_->CreateDiagnosticOperation(ctx_, "short", "", "h", {item}).has_value());
  auto w = Admin("GET", kOps + "/short");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.Body(), R"({"id":"short","items":[{"address":"203.0.113.9","status":"queued"}]})"
                      "\n");
}

// The cases run in order and build on each other: the one successful attach leaves the hold that
// the list and the detach of all addresses then work on. No worker is started, so the results come
// from the requests themselves.
TEST_F(DiagnosticsRoutesTest, AttachDetachAndListInTheRequest) {
  Cloud("203.0.113.9");
  EXPECT_EQ(Admin("GET", kList).Body(), "[]\n");
  struct Case {
    std::string target;
    // nullopt sends no body at all, which is answered like "{}".
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {kAttach, "{}", 400, R"({"error":"items must not be empty"})"},
      {kAttach, std::nullopt, 400, R"({"error":"items must not be empty"})"},
      {kAttach, R"({"items":[{"address":"203.0.113.9"},{"address":""}]})", 400,
       R"({"error":"address must not be empty"})"},
      // Each item's failure is its rejected result; the id is ignored.
      {kAttach, R"({"id":"?","items":[{"address":"198.51.100.77"}]})", 200,
       R"({"results":[{"address":"198.51.100.77","status":"rejected","reason":"floating ip not found in the project"}]})"},
      {kAttach, R"({"items":[{"address":" 203.0.113.9 ","validator_id":"v2"}],"note":" kept "})", 200,
       R"({"results":[{"address":"203.0.113.9","status":"attached","validator_id":"v2","fip_id":"fip-203.0.113.9"}]})"},
      {kDetach, "{}", 400, R"({"error":"addresses or all=true is required"})"},
      {kDetach, R"({"addresses":[]})", 400, R"({"error":"addresses or all=true is required"})"},
      {kDetach, [] {
         std::string many = R"({"addresses":[)";
         for (int i = 0; i <= 10000; i++) many += std::string(i ? "," : "") + R"("10.0.0.1")";
         return many + "]}";
       }(),
       400, R"j({"error":"too many addresses (max 10000)"})j"},
      // Detach takes addresses as sent.
      {kDetach, R"({"addresses":[" 203.0.113.9"]})", 200,
       R"({"results":[{"address":" 203.0.113.9","status":"rejected","reason":"address is not on diagnostic"}]})"},
  };
  for (const auto& c : cases) {
    auto w = Admin("POST", c.target, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.target << " " << c.body.value_or("<none>");
    EXPECT_EQ(w.Body(), c.reply + "\n") << c.target << " " << c.body.value_or("<none>");
  }
  // The note keeps its blanks although the address lost them. The single entry also shows that the
  // rejected attach left no hold. The creation time can be compared exactly because the fake clock
  // stands still.
  EXPECT_EQ(Admin("GET", kList).Body(),
            R"([{"address":"203.0.113.9","validator_id":"v2","fip_id":"fip-203.0.113.9","note":" kept ",)"
            R"("created_at":"2024-05-01T10:00:00Z"}])"
            "\n");
  auto all = Admin("POST", kDetach, R"({"all":true})");
  EXPECT_EQ(all.Status(), 200);
  EXPECT_EQ(all.Body(),
            R"({"results":[{"address":"203.0.113.9","status":"detached","validator_id":"v2","fip_id":"fip-203.0.113.9"}]})"
            "\n");
  // With nothing left to detach, all=true gives an empty result list, not the error that a body
  // without addresses gets.
  EXPECT_EQ(Admin("POST", kDetach, R"({"all":true})").Body(), "{\"results\":[]}\n");
  EXPECT_EQ(Admin("GET", kList).Body(), "[]\n");
}

}  // namespace
}  // namespace httpapi
