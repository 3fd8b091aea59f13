/*
 * Drives an Agent step by step against scripted HTTP servers for tolvane and the echo service, and
 * compares the requests, their order and the log lines with what is expected. Most tests build a
 * Harness, script replies or an assignment, call Make and then run one public step such as
 * pollOnce. Configuration and options are set before Make, while replies may change between polls.
 * Tests of back-off and ticks run the agent on a second thread with a fake clock, and wait until
 * its timers are armed before they advance the time. Request bodies are compared as whole strings,
 * so field order and left-out fields count too.
 */
#include "internal/agentcore/agent.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentcore/agent_testutil.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/json.h"
#include "internal/platform/wait_testutil.h"

namespace agentcore {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using testing::ElementsAre;
using testing::HasSubstr;
using testutil::Eventually;
using testutil::Gate;
using testutil::Harness;
using testutil::Recorded;

// Neither of these two assignments names an attempt, so reports made for them carry no "attempt"
// field and an unanswered self-check report is not kept. They share id and address, so switching
// from one to the other looks like one queue item changing its phase.
constexpr const char* kAwaiting =
    R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"awaiting_self_check","check_config":[]})";
// A null check_config decodes like an empty one: the run has nothing to check and goes on to its
// completion.
constexpr const char* kChecking = R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"checking","check_config":null})";

TEST(DecodeAssignmentTest, FieldsNullsAndWrongTypes) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
  };
  // A null is accepted like a missing field and the unknown key "x" is ignored, but a value of the
  // wrong type is refused: 1.5 is not cut down to 1. For nested values the error gives the full
  // path with indexes, as in check_config[0].targets[0].
  const std::vector<Case> cases = {
      {R"({"ip_id":7,"ip_address":"a","phase":"checking","check_config":[{"type":"https","targets":["u"]}],"x":1})", ""},
      {R"({"ip_id":null,"check_config":null})", ""},
      {R"({"ip_id":"7"})", "json: cannot unmarshal string into field ip_id of type int64"},
      {R"({"ip_id":1.5})", "json: cannot unmarshal number 1.5 into field ip_id of type int64"},
      {R"({"check_config":{}})", "json: cannot unmarshal object into field check_config of type []checkConfigDTO"},
      {R"({"check_config":[{"targets":[1]}]})",
       "json: cannot unmarshal number 1 into field check_config[0].targets[0] of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type assignmentResp"},
  };
  for (const Case& tc : cases) {
    Assignment a;
    // The parse result is dereferenced unchecked, so each case must be well-formed JSON; only
    // wrong types are tried here, not broken syntax.
    auto st = wire::Decode(*platform::ParseJSON(tc.json), a);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.json;
    } else {
      // Fatal on purpose: the next check reads st.error(), which exists only when decoding failed.
      ASSERT_FALSE(st) << tc.json;
      EXPECT_EQ(st.error().text(), tc.error);
    }
  }
  // The loop checks only whether decoding works, so the first case is decoded once more to look at
  // the values. That entry must stay first in the list.
  Assignment a;
  ASSERT_TRUE(wire::Decode(*platform::ParseJSON(cases[0].json), a));
  EXPECT_EQ(a.IPID, 7);
  EXPECT_EQ(a.Phase, "checking");
  ASSERT_EQ(a.Checks.size(), 1u);
  EXPECT_EQ(a.Checks[0].Type, "https");
  EXPECT_THAT(a.Checks[0].Targets, ElementsAre("u"));
}

TEST(IsLocalAddrTest, Ranges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},     {"172.16.0.1", true},  {"172.32.0.1", false},   {"192.168.9.9", true},
      {"127.0.0.1", true},    {"::1", true},         {"169.254.1.1", true},   {"fe80::1", true},
      {"fd00::1", true},      {"::ffff:10.0.0.1", true}, {"203.0.113.10", false}, {"2001:db8::1", false},
      {"not an ip", false},   {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isLocalAddr(text), want) << text;
}

TEST(PollTest, NoWorkSendsNothingElse) {
  Harness h;
  auto agent = h.Make();
  agent->pollOnce(Context::Background());
  // Without work the poll returns before it sets the busy flag, and with nothing kept from an
  // earlier run there is no report of dropped data to send, so the GET stands alone.
  EXPECT_THAT(h.Calls(), ElementsAre("GET /api/v1/agents/v1/assignment"));
  EXPECT_EQ(agent->lastHandledIPID(), 0);
  EXPECT_FALSE(agent->busy());
}

TEST(PollTest, AwaitingSelfCheckReportsInOrder) {
  Harness h;
  h.Assign(kAwaiting);
  auto agent = h.Make();
  agent->pollOnce(Context::Background());
  // The order matters as much as the content: the self_check_result event follows only once
  // tolvane has answered the self-check post, and the completion comes last. The self-check line
  // needs the raw-string delimiter j because its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_THAT(h.Calls(),
              ElementsAre("GET /api/v1/agents/v1/assignment",
                          R"(POST /api/v1/agents/v1/events {"event_type":"config_received","ip_id":7,"payload":""})",
                          R"j(POST /api/v1/agents/v1/self-check {"ip_id":7,"detected_egress_ip":"203.0.113.10","success":true,"detail":"matched (ip_echo)"})j",
                          R"(POST /api/v1/agents/v1/events {"event_type":"self_check_result","ip_id":7,"payload":"{\"success\":true}"})",
                          R"(POST /api/v1/agents/v1/complete {"ip_id":7})"));
  EXPECT_EQ(agent->lastHandledIPID(), 7);
  EXPECT_FALSE(agent->busy());
}

TEST(PollTest, FailedSelfCheckIsReportedAndNotRun) {
  Harness h;
  h.Assign(R"({"ip_id":8,"ip_address":"203.0.113.11","phase":"awaiting_self_check","check_config":[]})");
  auto agent = h.Make();
  agent->pollOnce(Context::Background());
  // The backslashes are real characters in this raw string: the detail contains quotes, and the
  // JSON body carries them escaped.
  const std::string detail = R"(ip_echo: egress ip \"203.0.113.10\" does not match assigned fip \"203.0.113.11\")";
  EXPECT_THAT(h.Calls(),
              ElementsAre("GET /api/v1/agents/v1/assignment",
                          R"(POST /api/v1/agents/v1/events {"event_type":"config_received","ip_id":8,"payload":""})",
                          R"(POST /api/v1/agents/v1/self-check {"ip_id":8,"detected_egress_ip":"203.0.113.10","success":false,"detail":")" +
                              detail + R"("})",
                          R"(POST /api/v1/agents/v1/events {"event_type":"self_check_result","ip_id":8,"payload":"{\"success\":false}"})"));
  // The id is recorded for a finished run only. Had the failure set it, a later hand-out of this
  // address for its checks would be skipped.
  EXPECT_EQ(agent->lastHandledIPID(), 0);
  EXPECT_EQ(h.logs.Matching("self-check failed").size(), 1u);
}

// A finished run is not repeated until a poll finds no work; an address
// handed out again for its self-check is checked again at once.
TEST(PollTest, LastHandledIDSkipsOnlyCheckingPhase) {
  Harness h;
  auto agent = h.Make();
  auto ctx = Context::Background();
  // Counts over all calls since the Harness was made, so the expected numbers below add up from
  // poll to poll.
  auto completes = [&] {
    int n = 0;
    for (const std::string& c : h.Calls()) n += c.starts_with("POST /api/v1/agents/v1/complete");
    return n;
  };
  h.Assign(kChecking);
  agent->pollOnce(ctx);
  EXPECT_EQ(completes(), 1);
  // Id, attempt and phase all equal those of the finished run, so pollOnce returns early; nothing
  // was left unsent, so nothing is posted either.
  agent->pollOnce(ctx);
  EXPECT_EQ(completes(), 1) << "the same checking address runs once";

  // The phase differs now, which is enough to get past the early return although id and attempt
  // are unchanged. The self-check matches and its run brings the second completion.
  h.Assign(kAwaiting);
  agent->pollOnce(ctx);
  EXPECT_EQ(completes(), 2) << "a self-check request for the same id is handled";

  h.Assign(kChecking);
  agent->pollOnce(ctx);
  EXPECT_EQ(completes(), 2);
  // A 204 means no work. It resets the remembered id and attempt to 0, which is what lets the same
  // assignment run again below.
  h.tolvane.Reply("GET", "/api/v1/agents/v1/assignment", 204);
  agent->pollOnce(ctx);
  EXPECT_EQ(agent->lastHandledIPID(), 0);
  h.Assign(kChecking);
  agent->pollOnce(ctx);
  EXPECT_EQ(completes(), 3) << "after a poll without work the address runs again";
}

// A self-check report that finds no answer (tolvane failing, or its answer
// lost) starts no egress run: tolvane may not have it, and the address may
// still await its self-check. The polls that hand out the same attempt
// awaiting it send the same report again, without measuring again; the
// poll that hands the attempt out for its checks starts the run, since
// tolvane took it. Another attempt drops it; an attempt tolvane does not
// name keeps nothing, and the self-check is made again.
TEST(PollTest, AnUnansweredSelfCheckReportGoesAgainAndNoRunStartsBeforeTolvaneHasIt) {
  // Naming the attempt is what makes the report keepable: a kept report is matched to later
  // assignments by id and attempt together.
  const std::string awaiting4 = R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"awaiting_self_check",)"
                                R"("attempt":4,"check_config":[]})";
  const std::string report4 = R"(POST /api/v1/agents/v1/self-check {"ip_id":7,"detected_egress_ip":"203.0.113.10",)"
                              R"j("success":true,"detail":"matched (ip_echo)","attempt":4})j";
  const std::string config4 = R"(POST /api/v1/agents/v1/events {"event_type":"config_received","ip_id":7,)"
                              R"("attempt":4,"payload":""})";
  struct Case {
    std::string name;
    std::string next;  // the assignment of the poll after two unanswered reports
    std::vector<std::string> after;  // the calls of that poll after its GET
  };
  // In the first case the kept report meets the checking phase, so it is taken as answered:
  // neither config_received nor the self-check is posted again. In the second, attempt 5 differs
  // from the kept 4, so the report is dropped and the whole sequence starts from config_received.
  const std::vector<Case> cases = {
      {"tolvane took it: the attempt is checking",
       R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"checking","attempt":4,"check_config":[]})",
       {R"(POST /api/v1/agents/v1/events {"event_type":"self_check_result","ip_id":7,"attempt":4,)"
        R"("payload":"{\"success\":true}"})",
        R"(POST /api/v1/agents/v1/complete {"ip_id":7,"attempt":4})"}},
      {"the address went round again: attempt 5 awaits a self-check of its own",
       R"({"ip_id":7,"ip_address":"203.0.113.10","phase":"awaiting_self_check","attempt":5,"check_config":[]})",
       {R"(POST /api/v1/agents/v1/events {"event_type":"config_received","ip_id":7,"attempt":5,"payload":""})",
        R"(POST /api/v1/agents/v1/self-check {"ip_id":7,"detected_egress_ip":"203.0.113.10","success":true,)"
        R"j("detail":"matched (ip_echo)","attempt":5})j",
        R"(POST /api/v1/agents/v1/events {"event_type":"self_check_result","ip_id":7,"attempt":5,)"
        R"("payload":"{\"success\":true}"})",
        R"(POST /api/v1/agents/v1/complete {"ip_id":7,"attempt":5})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A 5xx is a failure worth another try, so the report is kept. A refusal for good would drop
    // it instead.
    h.tolvane.Reply("POST", "/api/v1/agents/v1/self-check", 503, R"({"error":"database is locked"})");
    h.Assign(awaiting4);
    auto agent = h.Make();
    ContextPtr ctx = Context::Background();
    agent->pollOnce(ctx);
    agent->pollOnce(ctx);
    // The second poll goes straight to the kept report, without a new config_received event. No
    // self_check_result event appears in either poll, since that waits for tolvane's answer.
    EXPECT_THAT(h.Calls(), ElementsAre("GET /api/v1/agents/v1/assignment", config4, report4,
                                       "GET /api/v1/agents/v1/assignment", report4));
    EXPECT_EQ(h.echo.Requests().size(), 1u) << "measured once";
    // Only the second case posts a self-check again and needs this reply; the first one goes on
    // without asking.
    h.tolvane.Reply("POST", "/api/v1/agents/v1/self-check", 200, R"({"ok":true})");
    h.Assign(c.next);
    const size_t before = h.Calls().size();
    agent->pollOnce(ctx);
    auto calls = h.Calls();
    // Cuts off the earlier calls and the GET of the last poll. Five calls came before it, so the
    // first six go and what is left compares directly with c.after.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before) + 1);
    EXPECT_EQ(calls, c.after);
  }

  // Without an attempt named nothing is kept: the next poll self-checks anew.
  Harness h;
  // A fresh Harness, so the request counts below start from zero.
  h.tolvane.Reply("POST", "/api/v1/agents/v1/self-check", 503, R"({"error":"database is locked"})");
  h.Assign(kAwaiting);
  auto agent = h.Make();
  agent->pollOnce(Context::Background());
  agent->pollOnce(Context::Background());
  // One measurement for each of the two polls, against a single one for both when the attempt is
  // named.
  EXPECT_EQ(h.echo.Requests().size(), 2u);
  for (const std::string& call : h.Calls()) EXPECT_THAT(call, testing::Not(HasSubstr("/complete")));
  EXPECT_EQ(h.logs.Matching("self-check report not answered: no egress run; the self-check is made again").size(),
            2u);
}

// tolvane refusing the agent token on the heartbeat and the assignment
// too: one ERROR for the whole refusal, whichever routes meet it and however
// often, and one INFO once the token is taken again.
TEST(PollTest, ARefusedTokenIsSaidOnceForEveryRoute) {
  Harness h;
  // An atomic cannot be copied, so both routes watch this one flag, and clearing it ends the
  // refusal for both at once.
  std::atomic<bool> refuse{true};
  h.tolvane.RefuseTokenWhile("GET", "/api/v1/agents/v1/assignment", refuse);
  h.tolvane.RefuseTokenWhile("POST", "/api/v1/agents/v1/heartbeat", refuse);
  auto agent = h.Make();
  ContextPtr ctx = Context::Background();
  // Six refused calls in all. The poll goes first in each round, which is why the single ERROR
  // names the assignment route and not the heartbeat.
  for (int i = 0; i < 3; i++) {
    agent->pollOnce(ctx);
    // The caller still gets the error each time; only the logging is left to the gate.
    EXPECT_FALSE(agent->sendHeartbeat(ctx));
  }
  refuse = false;
  agent->pollOnce(ctx);
  EXPECT_TRUE(agent->sendHeartbeat(ctx));
  auto errors = h.logs.Matching("level=ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("msg=\"tolvane refused the agent token: check the token variable\""));
  EXPECT_THAT(errors[0], HasSubstr("GET /api/v1/agents/v1/assignment: status 401"));
  // The first accepted call, the poll, brings this line. The heartbeat after it finds the token
  // already taken and adds nothing.
  EXPECT_EQ(h.logs.Matching("msg=\"tolvane accepts the agent token again\"").size(), 1u);
  // pollOnce returns as soon as the gate reports a refusal, before it reaches its own error line.
  EXPECT_TRUE(h.logs.Matching("get assignment").empty());
}

TEST(PollTest, FailedPollIsLogged) {
  Harness h;
  // The status is 200 but the body does not decode. That counts as a failed poll just like a
  // failed request, so nothing of the assignment is acted on.
  h.tolvane.Reply("GET", "/api/v1/agents/v1/assignment", 200, R"({"ip_id":"x"})");
  auto agent = h.Make();
  agent->pollOnce(Context::Background());
  auto lines = h.logs.Matching("get assignment");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("GET /api/v1/agents/v1/assignment: decode response: json: cannot unmarshal string"));
  EXPECT_THAT(h.Calls(), ElementsAre("GET /api/v1/agents/v1/assignment"));
}

// The self-check methods against scripted echo services and tolvane's
// observed-address route.
TEST(SelfCheckTest, Methods) {
  struct Case {
    std::string name;
    std::vector<std::string> methods;
    // Become the echo URLs in this order; the ip_echo method tries them one after another.
    std::vector<std::string> echo_paths;
    // Empty in the cases that do not configure the tolvane method, where nobody asks for it.
    std::string observed;  // tolvane's observed-ip body
    std::string assigned;
    SelfCheckOutcome want;
  };
  // One Harness serves all cases. The echo routes are scripted once, while methods, URLs and
  // tolvane's reply are replaced for each case.
  Harness h;
  h.echo.Reply("GET", "/500", 500, "");
  h.echo.Reply("GET", "/503", 503, "");
  // The blanks and the line break around the address are deliberate: the expected texts below show
  // it trimmed.
  h.echo.Handle("GET", "/other", [](platform::ResponseWriter& w, const Recorded&) { w.Write(" 198.51.100.7 \n"); });
  h.echo.Handle("GET", "/junk", [](platform::ResponseWriter& w, const Recorded&) { w.Write("hello"); });
  h.echo.Handle("GET", "/302", [&h](platform::ResponseWriter& w, const Recorded&) {
    w.Header().Set("Location", h.EchoURL("/ip"));
    w.WriteHeader(302);
  });
  const std::string url503 = h.EchoURL("/503");
  const std::vector<Case> cases = {
      {"second url answers", {"ip_echo"}, {"/500", "/ip"}, "", "203.0.113.10", {"203.0.113.10", "matched (ip_echo)", true}},
      {"redirect followed", {"ip_echo"}, {"/302"}, "", "203.0.113.10", {"203.0.113.10", "matched (ip_echo)", true}},
      {"both urls fail: the last one's error only",
       {"ip_echo"},
       {"/500", "/503"},
       "",
       "203.0.113.10",
       {"", "ip_echo: ip echo request failed: " + url503 + ": unexpected status 503", false}},
      {"not an address",
       {"ip_echo"},
       {"/junk"},
       "",
       "203.0.113.10",
       {"", "ip_echo: ip echo request failed: " + h.EchoURL("/junk") + R"(: response is not a valid IP: "hello")",
        false}},
      {"tolvane sees a private address",
       {"tolvane"},
       {},
       R"({"ip":"10.1.2.3"})",
       "203.0.113.10",
       {"10.1.2.3",
        R"j(tolvane: egress ip "10.1.2.3" does not match assigned fip "203.0.113.10" (tolvane sees a private address; it is reachable over the internal network, self-check via tolvane is not possible, use ip_echo))j",
        false}},
      {"first answering url ends ip_echo, tolvane matches",
       {"ip_echo", "tolvane"},
       {"/other", "/ip"},
       R"({"ip":"203.0.113.10"} trailing)",
       "203.0.113.10",
       {"203.0.113.10", "matched (tolvane)", true}},
      {"both mismatch: last detected, lines joined",
       {"ip_echo", "tolvane"},
       {"/other"},
       R"({"ip":"198.51.100.8"})",
       "203.0.113.10",
       {"198.51.100.8",
        R"(ip_echo: egress ip "198.51.100.7" does not match assigned fip "203.0.113.10"; tolvane: egress ip "198.51.100.8" does not match assigned fip "203.0.113.10")",
        false}},
      {"addresses compared as addresses",
       {"ip_echo"},
       {"/ip"},
       "",
       "::ffff:203.0.113.10",
       {"203.0.113.10", "matched (ip_echo)", true}},
      {"tolvane answers junk",
       {"tolvane"},
       {},
       R"({"ip":"nope"})",
       "203.0.113.10",
       {"", R"(tolvane: response is not a valid IP: "nope")", false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    h.cfg.SelfCheck.Methods = tc.methods;
    h.cfg.SelfCheck.IPEchoURLs.clear();
    for (const std::string& p : tc.echo_paths) h.cfg.SelfCheck.IPEchoURLs.push_back(h.EchoURL(p));
    h.tolvane.Reply("GET", "/api/v1/agents/v1/observed-ip", 200, tc.observed);
    // An agent keeps its own constant configuration, so each case needs a new one for its changes
    // to take effect.
    auto agent = h.Make();
    SelfCheckOutcome got = agent->runSelfCheckMethods(Context::Background(), tc.assigned);
    EXPECT_EQ(got.Detected, tc.want.Detected);
    EXPECT_EQ(got.Detail, tc.want.Detail);
    EXPECT_EQ(got.Success, tc.want.Success);
  }
}

TEST(SelfCheckTest, EchoAnswerEndsBeforeTolvaneIsAsked) {
  Harness h;
  // The methods run in the listed order and the first match ends them, so tolvane's route must
  // stay untouched although it is configured.
  h.cfg.SelfCheck.Methods = {"ip_echo", "tolvane"};
  auto agent = h.Make();
  EXPECT_TRUE(agent->runSelfCheckMethods(Context::Background(), "203.0.113.10").Success);
  for (const Recorded& r : h.tolvane.Requests()) EXPECT_NE(r.path, "/api/v1/agents/v1/observed-ip");
}

// The observed-address request goes without the token, over a connection of
// its own each time, to the URL without its trailing slashes.
TEST(SelfCheckTest, ObservedAddressRequest) {
  Harness h;
  // Both additions must disappear into a clean path: the extra slashes are taken off and the space
  // in the id is sent as %20.
  h.cfg.TolvaneURL += "//";
  h.cfg.ValidatorID = "v 1";
  h.tolvane.Reply("GET", "/api/v1/agents/v%201/observed-ip", 200, R"({"ip":"203.0.113.10"})");
  h.tolvane.Reply("POST", "/api/v1/agents/v%201/heartbeat", 200, "{}");
  // A token is set so that its absence on the observed-address request means something; without
  // one the check below would pass whatever the code did.
  auto agent = h.Make("secret");
  auto ctx = Context::Background();
  // The agent's own client: its connection stays open between requests.
  ASSERT_TRUE(agent->sendHeartbeat(ctx));
  ASSERT_TRUE(agent->detectViaTolvane(ctx));
  ASSERT_TRUE(agent->detectViaTolvane(ctx));
  std::vector<Recorded> observed;
  std::set<std::string> others;
  for (const Recorded& r : h.tolvane.Requests()) {
    if (r.path.ends_with("/observed-ip")) {
      observed.push_back(r);
    } else {
      // The remote address identifies the connection: requests over one kept-open connection share
      // it, and a new connection shows another.
      others.insert(r.remote);
      EXPECT_EQ(r.headers.Get("Authorization"), "Bearer secret");
    }
  }
  ASSERT_EQ(observed.size(), 2u);
  for (const Recorded& r : observed) {
    EXPECT_EQ(r.headers.Get("Authorization"), "");
    EXPECT_FALSE(others.count(r.remote)) << r.remote;
  }
  // Two different remotes show that the second request did not reuse the first one's connection,
  // and the loop above that neither used the agent's own.
  EXPECT_NE(observed[0].remote, observed[1].remote);
}

// A method that hangs ends at its own time limit and the next one runs.
TEST(SelfCheckTest, HangingMethodEndsAtItsLimit) {
  Harness h;
  Gate gate;
  h.echo.Handle("GET", "/hang", [&gate](platform::ResponseWriter& w, const Recorded&) {
    gate.Wait();
    w.Write("203.0.113.10");
  });
  // The context runs on the real clock here, so this test really waits about a second for the
  // limit.
  h.cfg.SelfCheck.TimeoutSeconds = 1;
  h.cfg.SelfCheck.Methods = {"ip_echo", "tolvane"};
  h.cfg.SelfCheck.IPEchoURLs = {h.EchoURL("/hang")};
  h.tolvane.Reply("GET", "/api/v1/agents/v1/observed-ip", 200, R"({"ip":"203.0.113.10"})");
  auto agent = h.Make();
  SelfCheckOutcome got = agent->runSelfCheckMethods(Context::Background(), "203.0.113.10");
  // Lets the blocked handler finish. Its answer would have matched, but it comes after the method
  // was given up.
  gate.Open();
  EXPECT_TRUE(got.Success);
  EXPECT_EQ(got.Detail, "matched (tolvane)");
}

TEST(RegisterTest, BodyAndHostnameFallback) {
  Harness h;
  // An empty name that was fetched without an error must be replaced too, not just a failed
  // lookup.
  h.opts.hostname = [] { return platform::Result<std::string>(""); };
  auto agent = h.Make();
  ASSERT_TRUE(agent->registerAgent(Context::Background()));
  EXPECT_THAT(h.Calls(), ElementsAre(R"(POST /api/v1/agents/register {"validator_id":"v1","hostname":"unknown","agent_version":"dev"})"));
  EXPECT_EQ(h.logs.Matching("msg=registered validator_id=v1").size(), 1u);
}

// Waits of 3, 6, 12, 24, 30 and 30 seconds on the context's clock, each
// logged before it starts; a stop during a wait ends the retries.
TEST(RegisterTest, BackOffOnFakeClock) {
  Harness h;
  h.tolvane.Reply("POST", "/api/v1/agents/register", 503, R"({"error":"busy"})");
  auto agent = h.Make();
  platform::FakeClock clock(platform::WallTime{});
  ContextPtr ctx = Context::WithCancel(Context::Background(clock));
  platform::Status result;
  // registerWithRetry blocks until it succeeds or the context ends, so it needs a thread of its
  // own while this one moves the clock.
  platform::TestThread runner([&] { result = agent->registerWithRetry(ctx); });
  // Each wait is twice the last one, capped at 30 seconds: 3, 6, 12, 24, then 48 cut to 30, where
  // it stays.
  const std::vector<std::string> waits = {"3s", "6s", "12s", "24s", "30s", "30s"};
  for (size_t i = 0; i < waits.size(); i++) {
    // An armed timer shows that the agent has reached its wait. The warning is logged before that,
    // so exactly i + 1 lines exist by now.
    ASSERT_TRUE(clock.WaitForTimers(1));
    auto lines = h.logs.Matching("registration failed, will retry");
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_THAT(lines.back(), HasSubstr("retry_in=" + waits[i]));
    EXPECT_THAT(lines.back(), HasSubstr(R"(status 503: {\"error\":\"busy\"})"));
    // The last wait is left running so that the cancel below falls inside it. std::stoi reads the
    // leading digits of "12s" and stops at the letter.
    if (i + 1 < waits.size()) clock.Advance(std::chrono::seconds(std::stoi(waits[i])));
  }
  ctx->Cancel();
  runner.join("the agent's run");
  ASSERT_FALSE(result);
  EXPECT_TRUE(platform::Is(result.error(), platform::ErrCanceled));
  // One try before each of the six waits and none after the cancel.
  EXPECT_EQ(h.Calls().size(), waits.size());
}

// While a self-check waits on a hanging echo service, the heartbeat that
// falls due says "checking".
TEST(RunTest, HeartbeatDuringSelfCheckSaysChecking) {
  Harness h;
  Gate gate;
  h.echo.Handle("GET", "/hang", [&gate](platform::ResponseWriter& w, const Recorded&) {
    gate.Wait();
    w.Write("203.0.113.10");
  });
  h.cfg.SelfCheck.IPEchoURLs = {h.EchoURL("/hang")};
  h.Assign(kAwaiting);
  auto agent = h.Make();
  platform::FakeClock clock(platform::WallTime{});
  ContextPtr ctx = Context::WithCancel(Context::Background(clock));
  platform::Status result;
  platform::TestThread runner([&] { result = agent->Run(ctx); });

  auto heartbeats = [&] {
    std::vector<std::string> out;
    for (const Recorded& r : h.tolvane.Requests()) {
      if (r.path.ends_with("/heartbeat")) out.push_back(r.body);
    }
    return out;
  };
  // A request held at the gate means that the self-check is under way and the busy flag is set.
  ASSERT_TRUE(gate.WaitForArrivals(1));
  // The first heartbeat races with the first poll and may say either state, so it has to be out
  // before the clock moves; only the second one's text is checked.
  ASSERT_TRUE(Eventually([&] { return !heartbeats().empty(); }));
  // The heartbeat ticker and the self-check's limit (its one method's limit
  // is the same instant and needs no timer of its own).
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(5s);
  EXPECT_TRUE(Eventually([&] { return heartbeats().size() >= 2; }));
  gate.Open();
  // The flag is cleared when pollOnce returns, so the self-check and what follows it are over
  // before the stop.
  EXPECT_TRUE(Eventually([&] { return !agent->busy(); }));
  ctx->Cancel();
  runner.join("the agent's run");
  ASSERT_GE(heartbeats().size(), 2u);
  EXPECT_EQ(heartbeats()[1], R"({"local_state":"checking"})");
  ASSERT_FALSE(result);
  // Run ends only through its context, so a stop comes back as the cancel error and not as
  // success.
  EXPECT_TRUE(platform::Is(result.error(), platform::ErrCanceled));
  EXPECT_TRUE(h.logs.Matching("msg=heartbeat").empty()) << "a stop is not a heartbeat failure";
}

// Polls at once and at every tick; heartbeats likewise.
TEST(RunTest, PollsAndHeartbeatsOnTicks) {
  Harness h;
  auto agent = h.Make();
  platform::FakeClock clock(platform::WallTime{});
  ContextPtr ctx = Context::WithCancel(Context::Background(clock));
  platform::TestThread runner([&] { (void)agent->Run(ctx); });
  auto count = [&](const std::string& suffix) {
    int n = 0;
    for (const Recorded& r : h.tolvane.Requests()) n += r.path.ends_with(suffix);
    return n;
  };
  // Both threads act once before their first tick, so these calls need no movement of the clock.
  ASSERT_TRUE(Eventually([&] { return count("/assignment") == 1 && count("/heartbeat") == 1; }));
  // One timer for the poll and one for the heartbeat. Advancing before both are armed could pass a
  // tick that nobody is waiting for yet, and the counts below would fall short.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(5s);
  EXPECT_TRUE(Eventually([&] { return count("/assignment") == 2 && count("/heartbeat") == 2; }));
  ctx->Cancel();
  runner.join("the agent's run");
  // Registration belongs to the start of Run; the ticks do not repeat it.
  EXPECT_EQ(count("/register"), 1);
}

}  // namespace
}  // namespace agentcore
