/*
 * Feeds lists of seed addresses straight to checkConfig and checks either the list as rewritten in
 * place or how the refusal begins.
 */
#include "cmd/tolvane/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

TEST(CheckConfigTest, SeedAddressesAreAddressesInTheirCanonicalForm) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;  // the addresses afterwards, when accepted
    std::string err;                // the refusal, else ""
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{"127.0.0.10", " 127.0.0.11 ", "2001:DB8::0:1"}, {"127.0.0.10", "127.0.0.11", "2001:db8::1"}, ""},
      {{"127.0.0.10", "127.0.0.1;x"}, {}, "ip_addresses[1]: address \"127.0.0.1;x\": "},
      {{""}, {}, "ip_addresses[0]: address \"\": "},
  };
  for (const auto& c : cases) {
    config::Tolvane cfg;
    // No loader runs here, so the interval is set by hand, inside the loader's range of 1 to 3600.
    cfg.Orchestrator.PollIntervalSeconds = 5;
    cfg.IPAddresses = c.in;
    auto st = checkConfig(cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(cfg.IPAddresses, c.want);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // Only the start is compared: the reason after the quoted address is left open, while the
    // zero-based index must match.
    EXPECT_TRUE(st.error().text().starts_with(c.err)) << st.error().text();
  }
}

}  // namespace
}  // namespace tolvane
