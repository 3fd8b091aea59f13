/*
 * Runs ParseFlags over a table of command lines and compares the usage text byte for byte.
 * TwoOptions owns the strings that its option table points to, so each case starts with a new one
 * and reads the results from its fields.
 */
#include "internal/platform/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A program with two options, one without a default.
struct TwoOptions {
  // A value no case expects, so a default that was not written would show.
  std::string config = "stale";
  std::string ports = "stale";
  // The entries point into this object, so it must outlive the table and stay in place. They are
  // listed out of name order, which lets the usage test see the sorting.
  std::vector<FlagOption> table() {
    return {{"stub-ports", "", "ports to answer on", &ports},
            {"config", "configs/p.yaml", "path to p config file", &config}};
  }
};

TEST(FlagsTest, TableOfOptions) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome want;
    std::string config;   // for Run
    std::string ports;    // for Run
    std::string message;  // for Bad
  };
  // In the third case "--stub-ports=" sets an empty value and "-config" swallows "-stub-ports" as
  // its value. In the fourth "rest" ends the options, so the later "-config x" is ignored and the
  // default stays.
  const std::vector<Case> cases = {
      // Defaults replace whatever the targets held.
      {{}, FlagOutcome::Run, "configs/p.yaml", "", ""},
      {{"-stub-ports", "80,443", "--config=x.yaml"}, FlagOutcome::Run, "x.yaml", "80,443", ""},
      {{"--stub-ports=", "-config", "-stub-ports"}, FlagOutcome::Run, "-stub-ports", "", ""},
      {{"-stub-ports", "1", "rest", "-config", "x"}, FlagOutcome::Run, "configs/p.yaml", "1", ""},
      {{"-stub-ports"}, FlagOutcome::Bad, "", "", "flag needs an argument: -stub-ports"},
      {{"-stub_ports", "1"}, FlagOutcome::Bad, "", "", "flag provided but not defined: -stub_ports"},
      {{"-stub-ports", "1", "--help"}, FlagOutcome::Help, "", "", ""},
  };
  for (const Case& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    TwoOptions p;
    std::string message;
    auto table = p.table();
    EXPECT_EQ(ParseFlags(table, tc.args, message), tc.want);
    // Bad and Help rows leave config and ports blank, since the targets are not checked for them.
    if (tc.want == FlagOutcome::Run) {
      EXPECT_EQ(p.config, tc.config);
      EXPECT_EQ(p.ports, tc.ports);
    }
    if (tc.want == FlagOutcome::Bad) {
      EXPECT_EQ(message, tc.message);
    }
  }
}

TEST(FlagsTest, AnOptionNamedHIsAnOption) {
  std::string host;
  const std::vector<FlagOption> table = {{"h", "", "host", &host}};
  std::string message;
  EXPECT_EQ(ParseFlags(table, {"-h", "x"}, message), FlagOutcome::Run);
  EXPECT_EQ(host, "x");
  // Only "h" is in the table, so "help" still asks for help.
  EXPECT_EQ(ParseFlags(table, {"-help"}, message), FlagOutcome::Help);
}

TEST(FlagsTest, UsageListsOptionsByNameWithQuotedDefaults) {
  TwoOptions p;
  // The temporary table lives until the end of the full expression, long enough for the span made
  // from it.
  EXPECT_EQ(FlagUsage("/usr/bin/p", p.table()),
            "Usage of /usr/bin/p:\n"
            "  -config string\n"
            "    \tpath to p config file (default \"configs/p.yaml\")\n"
            "  -stub-ports string\n"
            "    \tports to answer on\n");
  std::string v;
  const std::vector<FlagOption> quoted = {{"x", "a \"b\"", "u", &v}};
  EXPECT_EQ(FlagUsage("p", quoted), "Usage of p:\n  -x string\n    \tu (default \"a \\\"b\\\"\")\n");
}

}  // namespace
}  // namespace platform
