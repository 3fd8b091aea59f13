// Every body between the agents and tolvane, each in the bytes its peers of
// earlier builds read, from one side to the other and back: tolvane reads
// a request as an ordered JSON value (httpapi's readJSON), the agents read a
// reply through platform::ParseJSON, and both decode with the one
// definition.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/wire/agent_bodies.h"
#include "internal/wire/prober_bodies.h"

namespace wire {
namespace {

// `sent` encodes to exactly `bytes`, and both readers give `sent` back.
template <typename T>
void roundTrip(const T& sent, const std::string& bytes) {
  // Labels each failure with the expected text, since the many calls from one test would otherwise
  // share the same line numbers.
  SCOPED_TRACE(bytes);
  const std::string text = platform::DumpJSON(Encode(sent));
  // A mismatch here does not stop the helper: both decodings below still run, on the text really
  // encoded rather than on `bytes`.
  EXPECT_EQ(text, bytes);

  T byTolvane;
  auto st = Decode(nlohmann::ordered_json::parse(text), byTolvane);
  // ASSERT returns from this helper only, so the calls after a failing one still run.
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(byTolvane == sent) << "tolvane read " << platform::DumpJSON(Encode(byTolvane));

  auto parsed = platform::ParseJSON(text);
  ASSERT_TRUE(parsed.has_value());
  // A second fresh record is needed because absent keys keep a field's old value; reusing
  // byTolvane would hide a field this reader misses.
  T byAgent;
  // Picks the nlohmann::json form of Decode, where key order is already lost, so fields must be
  // found by name alone.
  st = Decode(*parsed, byAgent);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(byAgent == sent) << "the agent read " << platform::DumpJSON(Encode(byAgent));
}

// Records are filled by position: swapping two members of one type in a header would put their
// values under each other's keys, and the byte comparison shows it.
TEST(AgentBodiesTest, EveryBodyRoundTripsInItsBytes) {
  // Both agents.
  roundTrip(RegisteredReply{true, 5}, R"({"ok":true,"poll_interval_seconds":5})");
  roundTrip(ResultsReply{true, 0, {}}, R"({"ok":true})");
  // Inside a refused row nothing is left out: the second one still writes attempt 0 and an empty
  // reason.
  roundTrip(ResultsReply{true, 3, {{7, 1, 2, "attempt 1 is over: the address is in attempt 2"}, {8, 0, 1, ""}}},
            R"({"ok":true,"ignored":3,"refused":[{"ip_id":7,"attempt":1,"results":2,)"
            R"("reason":"attempt 1 is over: the address is in attempt 2"},)"
            R"({"ip_id":8,"attempt":0,"results":1,"reason":""}]})");

  // pellick.
  roundTrip(AgentRegistration{"v1", "validator-host", "dev"},
            R"({"validator_id":"v1","hostname":"validator-host","agent_version":"dev"})");
  roundTrip(AgentRegistration{}, R"({"validator_id":"","hostname":"","agent_version":""})");
  roundTrip(Heartbeat{"idle", ""}, R"({"local_state":"idle"})");
  roundTrip(Heartbeat{"checking", "203.0.113.10"},
            R"({"local_state":"checking","current_ip_address":"203.0.113.10"})");
  // The attempt comes last among the members but before check_config in the bytes, since key order
  // follows the Bind calls. The icmp check keeps its empty targets as [].
  roundTrip(AgentAssignment{7, "203.0.113.10", "awaiting_self_check",
                            {{"https", {"https://a.test/", "b.test"}}, {"icmp", {}}}, 2},
            R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"awaiting_self_check","attempt":2,)"
            R"("check_config":[{"type":"https","targets":["https://a.test/","b.test"]},{"type":"icmp","targets":[]}]})");
  roundTrip(AgentAssignment{7, "203.0.113.10", "checking", {}, 0},
            R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"checking","attempt":0})");
  roundTrip(ObservedIP{"2001:db8::5", "remote_addr"}, R"({"ip":"2001:db8::5","source":"remote_addr"})");
  // The delimiter x is needed because the detail ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  roundTrip(SelfCheckReport{8, "203.0.113.10", true, "matched (tolvane)", KnownAttempt(2)},
            R"x({"ip_id":8,"detected_egress_ip":"203.0.113.10","success":true,"detail":"matched (tolvane)",)x"
            R"("attempt":2})");
  // KnownAttempt(0) writes no key, so it must equal what a fresh record holds when attempt is
  // absent; otherwise the comparison after decoding fails.
  roundTrip(SelfCheckReport{8, "", false, "", KnownAttempt(0)},
            R"({"ip_id":8,"detected_egress_ip":"","success":false,"detail":""})");
  // The payload is a text that holds JSON, not a nested object, so its quotes go out escaped.
  roundTrip(AgentEvent{"traceroute_result", 7, KnownAttempt(3), R"({"target":"https://a.test/"})"},
            R"({"event_type":"traceroute_result","ip_id":7,"attempt":3,"payload":"{\"target\":\"https://a.test/\"}"})");
  // An ip_id of 0 is written as 0 and stays apart from the null of the next event.
  roundTrip(AgentEvent{"config_received", 0, KnownAttempt(0), ""},
            R"({"event_type":"config_received","ip_id":0,"payload":""})");
  roundTrip(AgentEvent{"registered", std::nullopt, std::nullopt, ""},
            R"({"event_type":"registered","ip_id":null,"payload":""})");
  const EgressResult full{7, 2, "https", "https://a.test/", false, 1500, "Get \"https://a.test/\": EOF",
                          "2024-05-01T10:00:00.25Z"};
  // The sparse row: attempt, target and detail lose their keys when unset or empty, but latency_ms
  // 0 and an empty checked_at are written.
  const EgressResult bare{7, std::nullopt, "icmp", "", true, 0, "", ""};
  roundTrip(EgressResults{{full, bare}, {}},
            R"({"results":[{"ip_id":7,"attempt":2,"check_type":"https","target":"https://a.test/","success":false,)"
            R"("latency_ms":1500,"detail":"Get \"https://a.test/\": EOF","checked_at":"2024-05-01T10:00:00.25Z"},)"
            R"({"ip_id":7,"check_type":"icmp","success":true,"latency_ms":0,"checked_at":""}]})");
  roundTrip(EgressResults{}, R"({"results":[]})");
  // The reports alone: the list even when empty, the number lost when any.
  roundTrip(EgressResults{{}, {std::vector<DroppedReport>{{7, 2, 5, 1, true}, {8, std::nullopt, 4, 0, false}}, 2}},
            R"({"results":[],"dropped":[{"ip_id":7,"attempt":2,"results":5,"events":1,"complete":true},)"
            R"({"ip_id":8,"results":4,"events":0,"complete":false}],"reports_lost":2})");
  // A list that is set but empty gives []; the unset one of EgressResults{} above gives no key.
  // The count of 0 lost reports is left out in both.
  roundTrip(EgressResults{{}, {std::vector<DroppedReport>{}, 0}}, R"({"results":[],"dropped":[]})");
  roundTrip(AgentCompletion{7, KnownAttempt(2)}, R"({"ip_id":7,"attempt":2})");
  roundTrip(AgentCompletion{7, KnownAttempt(0)}, R"({"ip_id":7})");

  // The prober.
  roundTrip(ProberRegistration{"site-1", ""}, R"({"site_id":"site-1","hostname":""})");
  // The three TLS forms stay apart.
  roundTrip(std::vector<ProberAssignment>{
                {11, "203.0.113.5", {22, 443}, true, std::nullopt, 1},
                {12, "203.0.113.6", {}, false, std::vector<inbound::TLSCheck>{}, 0},
                {13, "2001:db8::6", {443}, false, std::vector<inbound::TLSCheck>{{8443, "1.3"}, {443, ""}}, 2}},
            R"([{"ip_id":11,"ip_address":"203.0.113.5","ports":[22,443],"icmp":true,"tls_checks":null,"attempt":1},)"
            R"({"ip_id":12,"ip_address":"203.0.113.6","ports":[],"icmp":false,"tls_checks":[],"attempt":0},)"
            R"({"ip_id":13,"ip_address":"2001:db8::6","ports":[443],"icmp":false,)"
            R"("tls_checks":[{"port":8443,"version":"1.3"},{"port":443,"version":""}],"attempt":2}])");
  roundTrip(std::vector<ProberAssignment>{}, "[]");
  // Both rows belong to ip_id 11 and only the second is complete; the flag is written when false
  // too, unlike detail, which goes when empty.
  roundTrip(IngressResults{std::vector<IngressResult>{{11, 3, "127.0.0.1", "tcp-22", true, 4, "ok",
                                                       "2024-05-01T10:00:00Z", false},
                                                      {11, std::nullopt, "127.0.0.1", "icmp", false, 0, "", "", true}},
                           {}},
            R"({"results":[{"ip_id":11,"attempt":3,"ip_address":"127.0.0.1","check_type":"tcp-22","success":true,)"
            R"("latency_ms":4,"detail":"ok","checked_at":"2024-05-01T10:00:00Z","complete":false},)"
            R"({"ip_id":11,"ip_address":"127.0.0.1","check_type":"icmp","success":false,"latency_ms":0,)"
            R"("checked_at":"","complete":true}]})");
  // An address without checks: a null list, which is not the [] of a post
  // of reports alone.
  roundTrip(IngressResults{}, R"({"results":null})");
  roundTrip(IngressResults{std::vector<IngressResult>{}, {std::vector<DroppedReport>{{9, 1, 6, 0, false}}, 0}},
            R"({"results":[],"dropped":[{"ip_id":9,"attempt":1,"results":6,"events":0,"complete":false}]})");
}

// What peers of earlier builds send that the one form never writes still
// reads as they meant it.
TEST(AgentBodiesTest, OlderAndLooserFormsStillRead) {
  AgentEvent event;
  ASSERT_TRUE(Decode(nlohmann::ordered_json::parse(R"({"event_type":"x"})"), event));
  // Rests on the record's own default, as decoding never touches a field without a key.
  EXPECT_EQ(event.IPID, std::nullopt) << "an absent ip_id is an event of no address";
  IngressResults results;
  ASSERT_TRUE(Decode(nlohmann::ordered_json::parse("{}"), results));
  EXPECT_EQ(results.Results, std::nullopt);
  EXPECT_EQ(results.Held, HeldReports{});
  AgentAssignment a;
  // A null empties check_config and leaves attempt at the fresh record's 0; neither is an error.
  ASSERT_TRUE(Decode(nlohmann::json::parse(R"({"ip_id":7,"check_config":null,"attempt":null})"), a));
  // The parentheses keep the commas between the braces from splitting the macro's arguments.
  EXPECT_EQ(a, (AgentAssignment{7, "", "", {}, 0}));
}

}  // namespace
}  // namespace wire
