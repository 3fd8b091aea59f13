/*
 * Drives the agent endpoints with HTTP requests and compares the status and exact reply text with
 * what the database holds afterwards. A test first brings a queue row to the state it needs, then
 * posts as a validator, then reads the row, its checks, its events or the captured log. The reply
 * alone proves little, because several refused reports are still answered with ok. Results count
 * only after the row has been associated with a validator and its self-check has passed. When an
 * address is submitted again it keeps its row id but gets a new attempt and cycle, so many tests
 * look at where a late report is filed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpapi/testutil.h"
#include "internal/platform/json.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using orchestrator::testing::Ev;

// The helpers either read the database straight, past the routes under test, or build request
// bodies as text, so a body can also hold values that a typed builder would not let through.
class AgentRoutesTest : public testing::RouteTest {
 protected:
  // The events of no queue row, in the order written: type, source and payload.
  std::vector<std::string> LooseEvents() {
    // Each entry has the form "type source/id payload". With an empty payload the entry still ends
    // in the blank before it, which is why expected values such as "registered pellick/v9 " have a
    // trailing space.
    std::vector<std::string> out;
    auto r = db_->Query(ctx_,
                        "SELECT event_type || ' ' || source_type || '/' || source_id || ' ' || payload FROM events "
                        "WHERE ip_id IS NULL ORDER BY id",
                        {}, [&](const db::Row& row) {
                          out.push_back(row.Text(0));
                          return platform::OK();
                        });
    // This has to be an EXPECT: the ASSERT macros return without a value, which does not compile
    // in a function that returns a vector.
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // Counts the checks of all rows, so a zero shows that a refused batch left nothing behind under
  // any address.
  int64_t Checks() { return Int("SELECT COUNT(*) FROM checks"); }

  // One egress result of the row, as an agent posts it.
  static std::string Result(int64_t ip_id, const std::string& target, const std::string& checked_at = "") {
    // Doubled braces are fmt's escape for a literal brace. The target and time are pasted in
    // unescaped, so they must not hold quotes or backslashes. No attempt is named here, and
    // checked_at is sent even when it is empty.
    return fmt::format(R"({{"ip_id":{},"check_type":"https","target":"{}","success":true,"latency_ms":12,)"
                       R"("detail":"ok","checked_at":"{}"}})",
                       ip_id, target, checked_at);
  }
  static std::string Batch(const std::vector<std::string>& results) {
    std::string out = R"({"results":[)";
    // The comma goes before each item but the first, so two results give [a,b] and an empty vector
    // gives a valid empty array.
    for (size_t i = 0; i < results.size(); i++) out += (i ? "," : "") + results[i];
    return out + "]}";
  }
};

TEST_F(AgentRoutesTest, RegisterCreatesOrUpdatesAndKeepsTheOperatorsPort) {
  // A missing validator_id and an empty one must get the same answer; neither may leave an event,
  // which the comparison of loose events at the end would show.
  for (const char* body : {"{}", R"({"validator_id":""})"}) {
    auto w = Agent("POST", "/api/v1/agents/register", std::string(body));
    EXPECT_EQ(w.Status(), 400) << body;
    EXPECT_EQ(w.Body(), "{\"error\":\"validator_id is required\"}\n");
  }
  EXPECT_EQ(Agent("POST", "/api/v1/agents/register", std::string("{bad")).Status(), 400);

  auto w = Agent("POST", "/api/v1/agents/register", std::string(R"({"validator_id":"v9"})"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\":true,\"poll_interval_seconds\":5}\n");
  auto v9 = Validator("v9");
  EXPECT_EQ(v9.State, "idle");
  EXPECT_EQ(v9.OSPortID, "");
  EXPECT_EQ(v9.LastHeartbeatAt, std::nullopt) << "registration is no heartbeat";

  // An operator gave v3 its port; the agent's registration keeps it, also
  // when it registers again after a restart.
  ASSERT_TRUE(db_->AdminCreateValidator(ctx_, "v3", "p3").has_value());
  // The body names no port, so p3 can survive only if registration leaves the stored port alone.
  // The second round takes the path of a validator that already has the agent's host name and
  // version.
  for (int i = 0; i < 2; i++) {
    w = Agent("POST", "/api/v1/agents/register",
              std::string(R"({"validator_id":"v3","hostname":"vm-3","agent_version":"1.2"})"));
    EXPECT_EQ(w.Status(), 200);
  }
  auto v3 = Validator("v3");
  EXPECT_EQ(v3.OSPortID, "p3");
  EXPECT_EQ(v3.Hostname, "vm-3");
  EXPECT_EQ(v3.AgentVersion, "1.2");
  // One event is written per accepted registration, repeats included: one for v9 and two for v3.
  // The three refused bodies at the start add none, and the validator an operator created adds
  // none of its own here.
  EXPECT_EQ(LooseEvents(), (std::vector<std::string>{"registered pellick/v9 ", "registered pellick/v3 ",
                                                      "registered pellick/v3 "}));
}

// A validator that went unreachable while holding a row must come back as assigned to that same
// row. Were it to come back as idle, the row would name an owner that no longer knows of it.
TEST_F(AgentRoutesTest, RegisterRevivesAnUnreachableValidatorThatHoldsARow) {
  int64_t id = Associated("203.0.113.5");
  ASSERT_EQ(Row(id).OwnerValidatorID.value_or(""), "v1");
  ASSERT_TRUE(db_->MarkValidatorUnreachable(ctx_, "v1").has_value());
  EXPECT_EQ(Agent("POST", "/api/v1/agents/register", std::string(R"({"validator_id":"v1"})")).Status(), 200);
  EXPECT_EQ(Holder("v1"), fmt::format("assigned/{}", id));
  // The registration body has no port here either, so the port the fixture gave v1 must still be
  // there.
  EXPECT_EQ(Validator("v1").OSPortID, "port-v1");
}

TEST_F(AgentRoutesTest, HeartbeatIgnoresItsBodyAndRefusesUnknownValidators) {
  struct Case {
    std::string name;
    testing::Call call;
    int status;
    std::string body;
  };
  const std::string known = "/api/v1/agents/v1/heartbeat";
  // The calls below are built by hand to control body and transfer form, so the bearer token has
  // to be added to each of them.
  const std::vector<std::pair<std::string, std::string>> token = {testing::bearer(testing::kAgentToken)};
  // The first four cases differ only in the body, from none at all to valid JSON, and must get the
  // same reply: a heartbeat counts because it arrived. In the chunked case the server cannot tell
  // from a length that the body is empty.
  const std::vector<Case> cases = {
      {"no body", {"POST", known, token}, 200, "{\"ok\":true}\n"},
      {"not json", {"POST", known, token, std::string("not json")}, 200, "{\"ok\":true}\n"},
      {"chunked and empty", {"POST", known, token, std::string(""), true}, 200, "{\"ok\":true}\n"},
      {"a heartbeat body", {"POST", known, token, std::string(R"({"local_state":"idle"})")}, 200, "{\"ok\":true}\n"},
      {"unknown validator", {"POST", "/api/v1/agents/nope/heartbeat", token, std::string("{}")}, 404,
       "{\"error\":\"unknown validator: nope\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = testing::serve(h_, c.call);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
  // Looks at the stored time as well, since a reply of ok would also come from a handler that
  // recorded nothing.
  EXPECT_TRUE(Validator("v1").LastHeartbeatAt.has_value());
}

TEST_F(AgentRoutesTest, AssignmentWaitsForTheSettleDelayAndCarriesTheCheckConfig) {
  // With nothing to do the answer is 204 with neither body nor Content-Type, so an agent can tell
  // it from an assignment by the status alone.
  auto idle = Agent("GET", "/api/v1/agents/v1/assignment");
  EXPECT_EQ(idle.Status(), 204);
  EXPECT_EQ(idle.Body(), "");
  EXPECT_FALSE(idle.SentHeader().Has("Content-Type"));
  EXPECT_EQ(Agent("GET", "/api/v1/agents/nope/assignment").Body(), "{\"error\":\"unknown validator: nope\"}\n");

  // The delay is set before the address is associated. The three polls then fall at 0, 29 and 30
  // seconds: the first two get 204 and the third gets the row, so the limit itself already counts
  // as settled.
  ASSERT_TRUE(db_->SetFIPSettleSeconds(ctx_, 30).has_value());
  int64_t id = Associated("203.0.113.5");
  EXPECT_EQ(Agent("GET", "/api/v1/agents/v1/assignment").Status(), 204) << "not settled";
  clock_.Advance(29s);
  EXPECT_EQ(Agent("GET", "/api/v1/agents/v1/assignment").Status(), 204) << "not settled";
  clock_.Advance(1s);
  // No enabled check type: no check_config key at all.
  auto w = Agent("GET", "/api/v1/agents/v1/assignment");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            fmt::format(R"({{"ip_id":{},"ip_address":"203.0.113.5","phase":"awaiting_self_check","attempt":1}})", id) +
                "\n");

  ASSERT_TRUE(db_->UpsertTargetGroup(ctx_, "web", {"https://a.test/", "b.test"}).has_value());
  ASSERT_TRUE(db_->UpsertCheckType(ctx_, "https", true, std::vector<std::string>{"web"}).has_value());
  // The disabled ssh type points at the same target group as https, so its absence from the reply
  // below can only come from the enabled flag. The group's name is replaced by its targets, in the
  // order they were stored.
  ASSERT_TRUE(db_->UpsertCheckType(ctx_, "ssh", false, std::vector<std::string>{"web"}).has_value());
  w = Agent("GET", "/api/v1/agents/v1/assignment");
  EXPECT_EQ(w.Body(), fmt::format(R"({{"ip_id":{},"ip_address":"203.0.113.5","phase":"awaiting_self_check",)"
                                  R"("attempt":1,)"
                                  R"("check_config":[{{"type":"https","targets":["https://a.test/","b.test"]}}]}})",
                                  id) +
                          "\n");
  EXPECT_EQ(Agent("GET", "/api/v1/agents/v2/assignment").Status(), 204) << "v2 holds nothing";
}

// The observed address comes from the connection alone; it needs no token.
TEST_F(AgentRoutesTest, ObservedIPIsTheConnectionsAddress) {
  struct Case {
    std::string remote;
    int status;
    std::string body;
  };
  // An IPv4 address mapped into IPv6 must be reported in its plain IPv4 form, as the first case
  // shows. The last two have no port to split off, so they end in a 500 that quotes the address as
  // received.
  const std::vector<Case> cases = {
      {"[::ffff:203.0.113.5]:4000", 200, R"({"ip":"203.0.113.5","source":"remote_addr"})"},
      {"[2001:db8::5]:4000", 200, R"({"ip":"2001:db8::5","source":"remote_addr"})"},
      {"198.51.100.7:1234", 200, R"({"ip":"198.51.100.7","source":"remote_addr"})"},
      {"bogus", 500, R"({"error":"parse remote address \"bogus\": address bogus: missing port in address"})"},
      {"[::1]", 500, R"({"error":"parse remote address \"[::1]\": address [::1]: missing port in address"})"},
  };
  for (const auto& c : cases) {
    // The forwarding headers carry .99 and .98, which appear in no expected body, so a handler
    // that listened to them would fail each case.
    auto w = testing::serve(h_, {"GET",
                                 "/api/v1/agents/v1/observed-ip",
                                 {{"X-Forwarded-For", "198.51.100.99"}, {"X-Real-IP", "198.51.100.98"}},
                                 std::nullopt,
                                 false,
                                 c.remote});
    EXPECT_EQ(w.Status(), c.status) << c.remote;
    EXPECT_EQ(w.Body(), c.body + "\n") << c.remote;
  }
  auto unknown = Open("GET", "/api/v1/agents/nope/observed-ip");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"unknown validator: nope\"}\n");
}

TEST_F(AgentRoutesTest, SelfCheckPassesTheDetectedAddressInItsDetail) {
  int64_t id = Associated("203.0.113.5");
  struct Case {
    std::string detected, detail, want;
  };
  // From v2, which does not hold the row: recorded, and the row stays.
  const std::vector<Case> cases = {
      {"198.51.100.1", "mismatch", "detected_egress_ip=198.51.100.1 mismatch"},
      {"", "timeout", "timeout"},
      {"198.51.100.1", "", "detected_egress_ip=198.51.100.1 "},
      {"", "", ""},
  };
  // The prefix is written only when a detected address was sent, and the blank after it stays even
  // when the detail is empty, as in the third case. Each report claims success, so the unchanged
  // state is due to the sender and not to the outcome.
  for (const auto& c : cases) {
    auto w = Agent("POST", "/api/v1/agents/v2/self-check",
                   fmt::format(R"({{"ip_id":{},"detected_egress_ip":"{}","success":true,"detail":"{}"}})", id,
                               c.detected, c.detail));
    EXPECT_EQ(w.Status(), 200) << c.want;
    EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
    // The expected payload is built with the store's own function, so this checks the detail text
    // that the route passes on and not the layout of the payload.
    EXPECT_EQ(Events(id).back(), (Ev{"self_check_result", db::SelfCheckResultPayload(true, c.want)}));
    EXPECT_EQ(State(id), "awaiting_self_check") << "not the holder";
  }
  // The holder's success moves the row on.
  auto w = Agent("POST", "/api/v1/agents/v1/self-check",
                 fmt::format(R"({{"ip_id":{},"detected_egress_ip":"203.0.113.5","success":true,"detail":"ok"}})", id));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(State(id), "checking");

  // An id without a row gives a 500 here, whereas the results route answers 404 for one. The route
  // does not swallow the failure as it does for events and completions.
  auto unknown = Agent("POST", "/api/v1/agents/v1/self-check", std::string(R"({"ip_id":999,"success":true})"));
  EXPECT_EQ(unknown.Status(), 500);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(Agent("POST", "/api/v1/agents/v1/self-check", std::string("[")).Status(), 400);
}

// A self-check report sent again after its answer was lost, while the
// address went round again: the report of attempt 1 neither moves attempt 2
// on nor lands in its cycle; the report of attempt 2 does.
TEST_F(AgentRoutesTest, ASelfCheckIsJudgedByTheAttemptItNames) {
  const std::string addr = "203.0.113.5";
  const int64_t id = Associated(addr);
  const int64_t cycle1 = Row(id).CycleID;
  // Cancelling ends attempt 1. Associating the same address again reuses the row, so the id stays
  // and only the attempt and the cycle tell the two rounds apart.
  ASSERT_TRUE(o_->ForceCancel(ctx_, addr).has_value());
  ASSERT_EQ(Associated(addr), id);
  const db::IPQueueItem second = Row(id);
  ASSERT_EQ(second.AttemptNumber, 2);
  // The holder is read from the row and not assumed, because the second round may go to another
  // validator. A report from the wrong one would be passed over for that reason, and the attempt
  // would not be tested.
  const std::string holder = second.OwnerValidatorID.value_or("");
  // The detail carries the attempt number, a1 or a2, so that the reports can be found again in the
  // event payloads.
  auto report = [&](int64_t attempt) {
    return Agent("POST", "/api/v1/agents/" + holder + "/self-check",
                 fmt::format(R"({{"ip_id":{},"attempt":{},"success":true,"detail":"a{}"}})", id, attempt, attempt));
  };
  auto reports = [&](int64_t cycle) {
    // In LIKE the underscore stands for one character, so the pattern matches both "a1" and "a2".
    // The cycle in the query is what separates them.
    return Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND cycle_id = ? AND event_type = 'self_check_result' "
               "AND payload LIKE '%\"a_\"%'",
               {id, cycle});
  };
  // The agent is told ok although the row does not move. The late report is still recorded, in the
  // cycle it was made in, and one log line notes that it was ignored.
  EXPECT_EQ(report(1).Body(), "{\"ok\":true}\n");
  EXPECT_EQ(State(id), "awaiting_self_check");
  EXPECT_EQ(reports(cycle1), 1);
  EXPECT_EQ(reports(second.CycleID), 0);
  EXPECT_EQ(logs_.Count("ignoring a self-check of another attempt"), 1u);
  EXPECT_EQ(report(2).Body(), "{\"ok\":true}\n");
  EXPECT_EQ(State(id), "checking");
  EXPECT_EQ(reports(second.CycleID), 1);
}

TEST_F(AgentRoutesTest, EventsAreStoredAsSent) {
  int64_t id = Submit("203.0.113.5");
  auto empty = Agent("POST", "/api/v1/agents/v1/events", std::string(R"({"payload":"{}"})"));
  EXPECT_EQ(empty.Status(), 400);
  EXPECT_EQ(empty.Body(), "{\"error\":\"event_type is required\"}\n");

  // A missing ip_id and a null one both mean an event without an address. Zero is a value, so it
  // is taken as the id of a row that does not exist.
  for (const char* body : {R"({"event_type":"config_received"})", R"({"event_type":"config_received","ip_id":null})",
                           R"({"event_type":"traceroute_result","ip_id":0,"payload":"{\"hops\":3}"})"}) {
    auto w = Agent("POST", "/api/v1/agents/v1/events", std::string(body));
    EXPECT_EQ(w.Status(), 200) << body;
    EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  }
  // ip_id 0 names no queue row: the store refuses it, the engine logs it,
  // and the agent is told ok all the same.
  EXPECT_EQ(LooseEvents(), (std::vector<std::string>{"config_received pellick/v1 ", "config_received pellick/v1 "}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = 0"), 0);
  EXPECT_EQ(logs_.Count("insert event"), 1u);

  // The payload is an opaque string to this route: text that is not JSON is stored unchanged under
  // the row.
  auto w = Agent("POST", "/api/v1/agents/v1/events",
                 fmt::format(R"({{"event_type":"config_received","ip_id":{},"payload":"not json"}})", id));
  EXPECT_EQ(w.Status(), 200);
  ASSERT_FALSE(Events(id).empty());
  EXPECT_EQ(Events(id).back(), (Ev{"config_received", "not json"}));
}

TEST_F(AgentRoutesTest, ABatchWithAnUnknownItemWritesNothing) {
  int64_t a = Checking("203.0.113.5");
  // The unknown id stands between two good results. This catches both a handler that writes until
  // it meets the bad item and one that skips it and carries on.
  auto w = Agent("POST", "/api/v1/agents/v1/results", Batch({Result(a, "t1"), Result(999, "t2"), Result(a, "t3")}));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "{\"error\":\"unknown ip_id\"}\n");
  EXPECT_EQ(Checks(), 0);
  EXPECT_EQ(EventTypes(a).back(), "self_check_result") << "no result_dropped";
}

TEST_F(AgentRoutesTest, RefusedResultsAreCountedPerItemWithOneEventEach) {
  int64_t a = Checking("203.0.113.5");  // held by v1
  int64_t b = Checking("203.0.113.6");  // held by v2
  ASSERT_EQ(Row(a).OwnerValidatorID.value_or(""), "v1");
  ASSERT_EQ(Row(b).OwnerValidatorID.value_or(""), "v2");

  // The items of the two rows alternate, so the two refusals for b are not neighbours. They must
  // still be gathered into one entry with results 2 and into one event, while both results for a
  // are stored.
  auto w = Agent("POST", "/api/v1/agents/v1/results",
                 Batch({Result(a, "t1"), Result(b, "t1"), Result(a, "t2"), Result(b, "t2")}));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), fmt::format(R"({{"ok":true,"ignored":2,"refused":[{{"ip_id":{},"attempt":1,"results":2,)"
                                  R"("reason":"the address is not held by this validator"}}]}})",
                                  b) +
                          "\n");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id = ?", {a}), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM checks WHERE ip_id = ?", {b}), 0);
  EXPECT_EQ(Events(b).back(), (Ev{"result_dropped", R"({"source":"egress","dropped":2})"}));
  EXPECT_NE(EventTypes(a).back(), "result_dropped");
  // This query names no row and can do so only while a single result_dropped event exists, so it
  // has to run before the second batch. The event's source is the validator that posted, not the
  // one that holds b.
  EXPECT_EQ(Text("SELECT source_type || '/' || source_id FROM events WHERE event_type = 'result_dropped'"),
            "pellick/v1");

  // The stored checks carry the item's address and attempt, the path's
  // validator and the egress source.
  EXPECT_EQ(Text("SELECT ip_address || ' ' || attempt_number || ' ' || validator_id || ' ' || source || ' ' || "
                 "check_type || ' ' || target || ' ' || success || ' ' || latency_ms || ' ' || detail "
                 "FROM checks WHERE ip_id = ? AND target = 't1'",
                 {a}),
            "203.0.113.5 1 v1 egress https t1 1 12 ok");

  // Once the item is aggregating every result is refused: one event for all.
  ASSERT_TRUE(db_->SetAggregating(ctx_, a).has_value());
  // The sender still holds the row, so the reason must now speak of its state. Two checks for a
  // are already stored; what is new is one event that counts all three refusals.
  w = Agent("POST", "/api/v1/agents/v1/results", Batch({Result(a, "t1"), Result(a, "t2"), Result(a, "t3")}));
  EXPECT_EQ(w.Body(), fmt::format(R"({{"ok":true,"ignored":3,"refused":[{{"ip_id":{},"attempt":1,"results":3,)"
                                  R"("reason":"the address is aggregating, not checking"}}]}})",
                                  a) +
                          "\n");
  EXPECT_EQ(Events(a).back(), (Ev{"result_dropped", R"({"source":"egress","dropped":3})"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND event_type = 'result_dropped'", {a}), 1);
}

TEST_F(AgentRoutesTest, ResultsBeforeTheSelfCheckPassedAreRefused) {
  // The row is held by the sender but its self-check is still open, so holding an address is not
  // enough to have results taken.
  int64_t a = Associated("203.0.113.5");
  auto w = Agent("POST", "/api/v1/agents/v1/results", Batch({Result(a, "t1")}));
  EXPECT_EQ(w.Body(), fmt::format(R"({{"ok":true,"ignored":1,"refused":[{{"ip_id":{},"attempt":1,"results":1,)"
                                  R"("reason":"the address is awaiting_self_check, not checking"}}]}})",
                                  a) +
                          "\n");
  EXPECT_EQ(Checks(), 0);
}

TEST_F(AgentRoutesTest, AnEmptyBatchRecordsNothing) {
  // The count is taken after the fixture's setup, so the comparison at the end does not depend on
  // how many events that setup wrote.
  const size_t events = AllEvents().size();
  // The list covers an empty array, a null, a missing key, no body and a body of length zero.
  // Unlike an opening brace cut short on other routes, an empty body is no error here.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(R"({"results":[]})"), std::optional<std::string>(R"({"results":null})"),
        std::optional<std::string>("{}"), std::optional<std::string>(), std::optional<std::string>("")}) {
    auto w = Agent("POST", "/api/v1/agents/v1/results", body);
    EXPECT_EQ(w.Status(), 200) << body.value_or("<none>");
    EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  }
  EXPECT_EQ(AllEvents().size(), events);
}

TEST_F(AgentRoutesTest, CheckedAtIsStrictRFC3339OrTheTimeOfIntake) {
  int64_t a = Checking("203.0.113.5");
  // Moves the clock off the moment of the setup, so that the stored time must be that of intake
  // and not the start of checking. The half second also shows that the fraction is kept.
  clock_.Advance(1500ms);
  const std::string now = db::timeToDB(db_->Now());
  struct Case {
    std::string sent, stored;
  };
  // The rejected forms are an empty text, a word, a date alone, a blank in place of the T and a
  // time without an offset. Valid times are stored in UTC, so 14:00 at +03:00 becomes 11:00Z, and
  // nine digits of fraction survive.
  const std::vector<Case> cases = {
      {"", now},
      {"x", now},
      {"2024-05-01", now},
      {"2024-05-01 12:00:00Z", now},
      {"2024-05-01T12:00:00", now},
      {"2024-05-01T14:00:00+03:00", "2024-05-01T11:00:00Z"},
      {"2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:00.123456789Z"},
  };
  std::vector<std::string> results;
  // The index becomes the target, t0 to t6, which is how each stored check is matched with its
  // case after one shared batch. A bad time must not cost the other items their place.
  for (size_t i = 0; i < cases.size(); i++) results.push_back(Result(a, fmt::format("t{}", i), cases[i].sent));
  auto w = Agent("POST", "/api/v1/agents/v1/results", Batch(results));
  ASSERT_EQ(w.Body(), "{\"ok\":true}\n");
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(Text("SELECT checked_at FROM checks WHERE target = ?", {fmt::format("t{}", i)}), cases[i].stored)
        << cases[i].sent;
  }
}

TEST_F(AgentRoutesTest, CompleteMarksOnlyTheHoldersItem) {
  int64_t a = Checking("203.0.113.5");  // held by v1
  // The three posts are a validator that does not hold the row, an id without a row and no id at
  // all. Each is answered with ok, so the mark is read after every one of them.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/agents/v2/complete", fmt::format(R"({{"ip_id":{}}})", a)},
           {"/api/v1/agents/v1/complete", R"({"ip_id":999})"},
           {"/api/v1/agents/v1/complete", "{}"}}) {
    auto w = Agent("POST", path, body);
    EXPECT_EQ(w.Status(), 200) << path << body;
    EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
    EXPECT_FALSE(Row(a).EgressComplete) << path << body;
  }
  EXPECT_EQ(Agent("POST", "/api/v1/agents/v1/complete", std::string("{")).Status(), 400);
  EXPECT_EQ(Agent("POST", "/api/v1/agents/v1/complete", fmt::format(R"({{"ip_id":{}}})", a)).Status(), 200);
  EXPECT_TRUE(Row(a).EgressComplete);
}

// Cancelled and submitted again while its agent held reports of the first
// attempt: what names attempt 1 is never filed with attempt 2 (events of
// that attempt go to its own cycle, results and run events are refused),
// and what names attempt 2, or no attempt as older agents send it, is taken
// whatever time the agent's clock gave it.
TEST_F(AgentRoutesTest, ReportsAreJudgedByTheAttemptTheyName) {
  const int64_t id = Checking("203.0.113.5");
  const int64_t cycle1 = Row(id).CycleID;
  // Brings the address back to checking in attempt 2 under the same row. The checks that follow
  // make sure v1 holds it again; otherwise reports would be refused for the holder and not for the
  // attempt.
  const db::IPQueueItem second = Rechecked("203.0.113.5");
  ASSERT_EQ(second.ID, id);
  ASSERT_EQ(second.AttemptNumber, 2);
  ASSERT_EQ(second.OwnerValidatorID.value_or(""), "v1");
  // The value is set because the row is checking. Dereferencing it would be undefined for a row
  // that had not got that far.
  const platform::WallTime start = *second.CheckingStartedAt;
  // An agent's clock a minute behind tolvane's, or three minutes ahead.
  const std::string behind = db::timeToDB(start - 60s), ahead = db::timeToDB(start + 180s);
  // Puts intake at one second after the start, so neither sent time, 60 seconds before or 180
  // after, can be mistaken for it.
  clock_.Advance(1s);
  // Gives the key with its trailing comma, or nothing, so the text can be dropped into the middle
  // of an object. The attempt is a string so that an empty one can stand for no key at all.
  auto attemptKey = [](const std::string& attempt) {
    return attempt.empty() ? std::string() : R"("attempt":)" + attempt + ",";
  };
  auto result = [&](const std::string& attempt, const std::string& checked_at, const std::string& target) {
    return Batch({fmt::format(R"({{"ip_id":{},{}"check_type":"https","target":"{}","success":true,"latency_ms":1,)"
                              R"("checked_at":"{}"}})",
                              id, attemptKey(attempt), target, checked_at)});
  };
  // The payload is JSON inside a JSON string, so its quotes are sent with backslashes. Once
  // parsed, it reads {"target":"t1"} for target t1.
  auto event = [&](const std::string& type, const std::string& attempt, const std::string& target) {
    return fmt::format(R"({{"event_type":"{}","ip_id":{},{}"payload":"{{\"target\":\"{}\"}}"}})", type, id,
                       attemptKey(attempt), target);
  };
  // The reply must repeat the attempt that the post named, not the one the address is in.
  auto refused = [&](int64_t attempt, const std::string& reason) {
    return fmt::format(R"({{"ok":true,"ignored":1,"refused":[{{"ip_id":{},"attempt":{},"results":1,"reason":"{}"}}]}})",
                       id, attempt, reason) +
           "\n";
  };
  // Checks and events whose target (or payload) names `target`, in a cycle.
  auto filed = [&](int64_t cycle, const std::string& target) {
    // The quotes around the target keep the search to a whole JSON string. Each case has its own
    // target, so what earlier cases stored does not add to the count; dropped-result events do not
    // match, as they name no target.
    return Int("SELECT COUNT(*) FROM checks WHERE ip_id = ? AND cycle_id = ? AND target = ?", {id, cycle, target}) +
           Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND cycle_id = ? AND payload LIKE ?",
               {id, cycle, "%\"" + target + "\"%"});
  };
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    std::string name;
    std::string route, body;
    std::string reply;
    std::string target;      // what the post names; "" for a completion
    int64_t in1, in2;        // stored with attempt 1's cycle, and with attempt 2's
    bool complete;           // attempt 2's egress-complete mark afterwards
  };
  // The cases share one row and run in order. The completion of attempt 2 must come last, since it
  // sets a mark that the cases before it expect to be unset. The five refused results are attempts
  // 1, 0, -1, 3 and 2^62.
  const std::vector<Case> cases = {
      {"results of attempt 1", "results", result("1", behind, "r1"),
       refused(1, "attempt 1 is over: the address is in attempt 2"), "r1", 0, 0, false},
      {"results of attempt 0", "results", result("0", behind, "r0"),
       refused(0, "attempt 0 is no attempt: attempts count from 1, and the address is in attempt 2"), "r0", 0, 0,
       false},
      {"results of attempt -1", "results", result("-1", behind, "rm"),
       refused(-1, "attempt -1 is no attempt: attempts count from 1, and the address is in attempt 2"), "rm", 0, 0,
       false},
      {"results of attempt 3, not begun", "results", result("3", behind, "rf"),
       refused(3, "attempt 3 has not begun: the address is in attempt 2"), "rf", 0, 0, false},
      {"results of attempt 2^62", "results", result("4611686018427387904", behind, "rh"),
       refused(int64_t{1} << 62, "attempt 4611686018427387904 has not begun: the address is in attempt 2"), "rh", 0,
       0, false},
      {"a traceroute of attempt 1", "events", event("traceroute_result", "1", "t1"), ok, "t1", 0, 0, false},
      {"the completion of attempt 1", "complete", fmt::format(R"({{"ip_id":{},"attempt":1}})", id), ok, "", 0, 0,
       false},
      {"another event of attempt 1", "events", event("config_received", "1", "e1"), ok, "e1", 1, 0, false},
      {"an event of an attempt the address never had", "events", event("config_received", "3", "e3"), ok, "e3", 0,
       0, false},
      {"results of attempt 2 from a clock behind", "results", result("2", behind, "r2"), ok, "r2", 0, 1, false},
      {"results of attempt 2 from a clock ahead", "results", result("2", ahead, "r3"), ok, "r3", 0, 1, false},
      {"results without an attempt", "results", result("", behind, "r4"), ok, "r4", 0, 1, false},
      {"a traceroute of attempt 2", "events", event("traceroute_result", "2", "t2"), ok, "t2", 0, 1, false},
      {"a traceroute without an attempt", "events", event("traceroute_result", "", "t3"), ok, "t3", 0, 1, false},
      {"an event of attempt 2", "events", event("config_received", "2", "e2"), ok, "e2", 0, 1, false},
      {"the completion of attempt 2", "complete", fmt::format(R"({{"ip_id":{},"attempt":2}})", id), ok, "", 0, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Agent("POST", "/api/v1/agents/v1/" + c.route, c.body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.reply);
    // A completion stores nothing that names a target, so for it the mark on the row is the only
    // evidence.
    if (!c.target.empty()) {
      EXPECT_EQ(filed(cycle1, c.target), c.in1);
      EXPECT_EQ(filed(second.CycleID, c.target), c.in2);
    }
    EXPECT_EQ(Row(id).EgressComplete, c.complete);
  }
  // The checked_at values are the agent's, stored as sent.
  EXPECT_EQ(Text("SELECT checked_at FROM checks WHERE target = 'r3'"), ahead);
  // The refused results count in attempt 1's cycle, where they were made;
  // those of attempts the address never had, in its current cycle.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND cycle_id = ? AND event_type = 'result_dropped'",
                {id, cycle1}),
            1);
  // Four of the five refused batches count here: attempts 0, -1, 3 and 2^62. None of them has a
  // cycle of its own, so they go to the cycle the address is in now.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND cycle_id = ? AND event_type = 'result_dropped'",
                {id, second.CycleID}),
            4);
  // Two events were filed in neither cycle, the traceroute of attempt 1 and the event of attempt
  // 3. Their replies were ok, so the log is where the refusal shows.
  EXPECT_EQ(logs_.Count("agent event refused"), 2u);
}

// A traceroute belongs to an egress run: while the address still awaits
// its self-check, or for a validator that does not hold it, it is refused,
// so that the run's own traceroute of that target is the one kept.
TEST_F(AgentRoutesTest, ATracerouteOfAnAddressThatIsNotCheckingIsRefused) {
  const int64_t id = Associated("203.0.113.5");  // held by v1, awaiting its self-check
  // Both payloads have the same target and differ in the status. If the early one were stored, the
  // real one would be dropped later as a repeat of it.
  const std::string early = R"({"target":"https://x.test/","status":"early"})";
  const std::string real = R"({"target":"https://x.test/","status":"real"})";
  auto post = [&](const std::string& validator, const std::string& payload) {
    // The payload is handed over as a string value and the JSON library escapes it, which avoids
    // writing the inner quotes by hand.
    nlohmann::ordered_json body = {{"event_type", "traceroute_result"}, {"ip_id", id}, {"attempt", 1},
                                   {"payload", payload}};
    EXPECT_EQ(Agent("POST", "/api/v1/agents/" + validator + "/events", platform::DumpJSON(body)).Body(),
              "{\"ok\":true}\n");
  };
  post("v1", early);
  ASSERT_TRUE(o_->SelfCheckResult(ctx_, "v1", id, true, "ok", 1).has_value());
  ASSERT_EQ(State(id), "checking");
  // The row is checking by now and the attempt is right, so the holder is the one thing that can
  // get this post refused.
  post("v2", early);
  post("v1", real);
  // Joins the payloads of all stored traceroutes. The text equals the real payload only if that
  // one was kept, once, and neither early one was.
  EXPECT_EQ(Text("SELECT GROUP_CONCAT(payload, ' ') FROM events WHERE event_type = 'traceroute_result'"), real);
}

// A traceroute sent again (its reply was lost, or the transport sent the
// request twice) is kept once per address, cycle and target.
TEST_F(AgentRoutesTest, ATracerouteSentAgainIsKeptOnce) {
  const std::string addr = "203.0.113.5";
  int64_t id = Checking(addr);
  // This body names no attempt, so the report is taken for whichever attempt the address is in
  // when it arrives. The same post can therefore be used again after the recheck.
  auto post = [&](const std::string& payload) {
    nlohmann::ordered_json body = {{"event_type", "traceroute_result"}, {"ip_id", id}, {"payload", payload}};
    EXPECT_EQ(Agent("POST", "/api/v1/agents/v1/events", platform::DumpJSON(body)).Status(), 200) << payload;
  };
  auto traces = [&] { return Int("SELECT COUNT(*) FROM events WHERE event_type = 'traceroute_result'"); };
  const std::string x = R"({"target":"https://x.test/","host":"x.test","status":"timeout"})";
  // The second post gets a 200 like the first, so an agent that repeats itself has no reason to go
  // on repeating.
  post(x);
  post(x);
  EXPECT_EQ(traces(), 1);
  post(R"({"target":"https://y.test/","host":"y.test","status":"completed"})");
  EXPECT_EQ(traces(), 2) << "another target";
  // Without a target there is nothing to know it by: stored as sent, each time.
  post("not json");
  post("not json");
  post(R"({"host":"z.test"})");
  EXPECT_EQ(traces(), 5);
  // The search for an earlier report must get past rows whose payload does not parse. The count
  // stays at 5: one for x, one for y and three without a target.
  post(x);
  EXPECT_EQ(traces(), 5) << "stored payloads that are not JSON do not hide the first one";
  // The next cycle of the address takes its own report of that target.
  ASSERT_EQ(Rechecked(addr).ID, id);
  post(x);
  EXPECT_EQ(traces(), 6);
  // Six events are stored in all, but the two for x.test must lie in different cycles. A second
  // copy within the first cycle would also give six, and this count would then be 1.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT cycle_id) FROM events WHERE event_type = 'traceroute_result' "
                "AND payload LIKE '%x.test%'"),
            2);
  EXPECT_EQ(logs_.Count("insert event"), 0u);
}

// What an agent gave up on is recorded once per queue item it names, with
// the counts and the attempt the agent sent; an item that does not exist
// is passed over and does not fail the post.
TEST_F(AgentRoutesTest, ADroppedReportIsRecordedPerItem) {
  int64_t a = Checking("203.0.113.5");
  // An agent that could not deliver everything says how much it dropped. The empty results list
  // shows that such a notice needs no results beside it, and id 999 shows that one bad item does
  // not spoil the rest.
  auto w = Agent("POST", "/api/v1/agents/v1/results",
                 fmt::format(R"({{"results":[],"dropped":[{{"ip_id":{},"attempt":1,"results":5,"events":3,)"
                             R"("complete":true}},{{"ip_id":999,"results":1}}]}})",
                             a));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  EXPECT_EQ(Events(a).back(),
            (Ev{"result_dropped", R"({"source":"egress","dropped":5,"events":3,"complete":true,"attempt":1})"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_type = 'result_dropped'"), 1);
  EXPECT_EQ(Text("SELECT source_type || '/' || source_id FROM events WHERE event_type = 'result_dropped'"),
            "pellick/v1");
  EXPECT_EQ(logs_.Count("insert event"), 0u);

  // Once the address has gone round again, a report of attempt 1 goes with
  // attempt 1's cycle; one without an attempt, or with one the address never
  // had, with the current one. Reports the agent had to give up on are told
  // once, with no address to file them under.
  const int64_t cycle1 = Row(a).CycleID;
  // The first cycle's id has to be read before this call, because afterwards the row carries the
  // new one.
  const int64_t cycle2 = Rechecked("203.0.113.5").CycleID;
  // The format string uses {0} three times, so one argument fills each ip_id. The counts 1, 2 and
  // 3 differ so that each notice can be recognised by its number below.
  w = Agent("POST", "/api/v1/agents/v1/results",
            fmt::format(R"({{"dropped":[{{"ip_id":{0},"attempt":1,"results":1}},{{"ip_id":{0},"results":2}},)"
                        R"({{"ip_id":{0},"attempt":9,"results":3}}],"reports_lost":4}})",
                        a));
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  auto droppedIn = [&](int64_t cycle) {
    // The inner query sorts by id and the outer one joins the numbers, so the text lists the
    // dropped counts in the order they were written.
    return Text("SELECT GROUP_CONCAT(n, ',') FROM (SELECT json_extract(payload, '$.dropped') AS n FROM events "
                "WHERE ip_id = ? AND cycle_id = ? AND event_type = 'result_dropped' ORDER BY id)",
                {a, cycle});
  };
  // The 5 comes from the first post and the 1 from the late notice of attempt 1. The notice
  // without an attempt and the one for attempt 9 make up the 2,3 of the current cycle.
  EXPECT_EQ(droppedIn(cycle1), "5,1");
  EXPECT_EQ(droppedIn(cycle2), "2,3");
  EXPECT_EQ(LooseEvents().back(), R"(result_dropped pellick/v1 {"source":"egress","reports_lost":4})");
  EXPECT_EQ(logs_.Count("an agent gave up reports of what it dropped before tolvane took them"), 1u);
}

// The whole protocol of one agent against the service, through to the
// verdict.
TEST_F(AgentRoutesTest, AnAgentRunsItsWholeProtocol) {
  // One check type with one target means that a single result covers the whole egress run.
  ASSERT_TRUE(db_->UpsertTargetGroup(ctx_, "web", {"https://a.test/"}).has_value());
  ASSERT_TRUE(db_->UpsertCheckType(ctx_, "https", true, std::vector<std::string>{"web"}).has_value());
  // The address is queued before the agent registers. It is the first Tick, after the registration
  // and the heartbeat, that leaves v1 with an assignment to fetch.
  int64_t id = Submit("203.0.113.5");
  ASSERT_EQ(Agent("POST", "/api/v1/agents/register", std::string(R"({"validator_id":"v1","hostname":"h"})")).Status(),
            200);
  ASSERT_EQ(Agent("POST", "/api/v1/agents/v1/heartbeat", std::string("{}")).Status(), 200);
  Tick();
  auto assignment = platform::ParseJSON(Agent("GET", "/api/v1/agents/v1/assignment").Body());
  ASSERT_TRUE(assignment.has_value());
  ASSERT_EQ((*assignment)["ip_id"], id);
  // The self-check sends neither an attempt nor a detail, and both may be left out. Its success
  // has to come before the results, which would otherwise be refused.
  ASSERT_EQ(Agent("POST", "/api/v1/agents/v1/self-check",
                  fmt::format(R"({{"ip_id":{},"detected_egress_ip":"203.0.113.5","success":true}})", id))
                .Status(),
            200);
  // The agent learns of the new phase by asking for the same assignment again; the self-check
  // reply itself says nothing about it.
  EXPECT_EQ((*platform::ParseJSON(Agent("GET", "/api/v1/agents/v1/assignment").Body()))["phase"], "checking");
  ASSERT_EQ(Agent("POST", "/api/v1/agents/v1/results", Batch({Result(id, "https://a.test/")})).Body(),
            "{\"ok\":true}\n");
  ASSERT_EQ(Agent("POST", "/api/v1/agents/v1/complete", fmt::format(R"({{"ip_id":{}}})", id)).Status(), 200);
  // The completion by itself only marks the row, so this second Tick is needed to turn the stored
  // result into a verdict.
  Tick();
  EXPECT_EQ(State(id), "done");
  EXPECT_EQ(Row(id).OverallResult, "pass");
}

}  // namespace
}  // namespace httpapi
