// The bytes of every body pellick sends, as a peer of an earlier build
// reads them.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/agent_testutil.h"
#include "internal/platform/fake_clock.h"

namespace agentcore {
namespace {

using platform::Context;
using testing::ElementsAre;
using testutil::Harness;

// What tolvane got, heartbeats included, with the refused port of the check
// target written as PORT.
std::vector<std::string> calls(const Harness& h, int port) {
  std::vector<std::string> out;
  for (std::string c : h.Calls(true)) {
    out.push_back(std::regex_replace(c, std::regex(std::to_string(port)), "PORT"));
  }
  return out;
}

TEST(BodiesTest, EveryRequestGoesOutInItsOneForm) {
  Harness h;
  h.cfg.Checks.Traceroute.Enabled = false;
  const int port = testutil::FreePort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // A fake clock: every check takes 0 ms and is made at one time.
  platform::FakeClock clock{platform::WallTime{} + std::chrono::seconds(1714557600) + std::chrono::milliseconds(250)};
  auto ctx = Context::Background(clock);
  auto agent = h.Make();

  ASSERT_TRUE(agent->registerAgent(ctx));
  ASSERT_TRUE(agent->sendHeartbeat(ctx));
  // An attempt named: every report of it names it too.
  h.Assign(R"({"ip_id":8,"ip_address":"203.0.113.10","phase":"awaiting_self_check","attempt":2,)"
           R"("check_config":[{"type":"https","targets":[")" + refused + R"("]}]})");
  agent->pollOnce(ctx);
  // No attempt named (a tolvane of an earlier build): none is sent back.
  h.Assign(R"({"ip_id":9,"ip_address":"203.0.113.11","phase":"awaiting_self_check"})");
  agent->pollOnce(ctx);

  const std::string results =
      R"(POST /api/v1/agents/v1/results {"results":[{"ip_id":8,"attempt":2,"check_type":"https",)"
      R"("target":"http://127.0.0.1:PORT/x","success":false,"latency_ms":0,)"
      R"x("detail":"Get \"http://127.0.0.1:PORT/x\": connection refused (1/1 attempts failed)",)x"
      R"("checked_at":"2024-05-01T10:00:00.25Z"}]})";
  EXPECT_THAT(
      calls(h, port),
      ElementsAre(
          R"(POST /api/v1/agents/register {"validator_id":"v1","hostname":"validator-host","agent_version":"dev"})",
          R"(POST /api/v1/agents/v1/heartbeat {"local_state":"idle"})",
          "GET /api/v1/agents/v1/assignment",
          R"(POST /api/v1/agents/v1/events {"event_type":"config_received","ip_id":8,"attempt":2,"payload":""})",
          R"(POST /api/v1/agents/v1/self-check {"ip_id":8,"detected_egress_ip":"203.0.113.10","success":true,)"
          R"x("detail":"matched (ip_echo)","attempt":2})x",
          R"(POST /api/v1/agents/v1/events {"event_type":"self_check_result","ip_id":8,"attempt":2,)"
          R"("payload":"{\"success\":true}"})",
          results, R"(POST /api/v1/agents/v1/complete {"ip_id":8,"attempt":2})",
          "GET /api/v1/agents/v1/assignment",
          R"(POST /api/v1/agents/v1/events {"event_type":"config_received","ip_id":9,"payload":""})",
          R"(POST /api/v1/agents/v1/self-check {"ip_id":9,"detected_egress_ip":"203.0.113.10","success":false,)"
          R"("detail":"ip_echo: egress ip \"203.0.113.10\" does not match assigned fip \"203.0.113.11\""})",
          R"(POST /api/v1/agents/v1/events {"event_type":"self_check_result","ip_id":9,)"
          R"("payload":"{\"success\":false}"})"));
}

}  // namespace
}  // namespace agentcore
