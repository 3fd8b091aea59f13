/*
 * Checks command-line parsing through a table of argument lists, each with its expected outcome,
 * and the usage text against an exact string. Every row is parsed into a fresh CommandLine; the
 * path is compared for Run rows and the message for Bad rows, so Help rows check the outcome
 * alone.
 */
#include "cmd/tolvane/flags.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(CommandLine, Options) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome want;
    std::string wantPath;     // for Run
    std::string wantMessage;  // for Bad
  };
  // A repeated option keeps its last value, and only the first = splits name from value, so
  // --config=a=b.yaml yields a=b.yaml. An undefined option is reported with a single dash: --cfg=x
  // becomes -cfg.
  const Case cases[] = {
      {{}, ParseOutcome::Run, "configs/tolvane.yaml", ""},
      {{"-config", "a.yaml"}, ParseOutcome::Run, "a.yaml", ""},
      {{"--config", "a.yaml"}, ParseOutcome::Run, "a.yaml", ""},
      {{"-config=a.yaml"}, ParseOutcome::Run, "a.yaml", ""},
      {{"--config=a=b.yaml"}, ParseOutcome::Run, "a=b.yaml", ""},
      {{"-config="}, ParseOutcome::Run, "", ""},
      {{"-config", "a.yaml", "-config", "b.yaml"}, ParseOutcome::Run, "b.yaml", ""},
      // The options end at the first other argument or at "--".
      {{"serve", "-config", "a.yaml"}, ParseOutcome::Run, "configs/tolvane.yaml", ""},
      {{"-config", "a.yaml", "extra", "-bogus"}, ParseOutcome::Run, "a.yaml", ""},
      {{"--", "-config", "a.yaml"}, ParseOutcome::Run, "configs/tolvane.yaml", ""},
      {{"-"}, ParseOutcome::Run, "configs/tolvane.yaml", ""},
      // A value that looks like an option is still the value.
      {{"-config", "-h"}, ParseOutcome::Run, "-h", ""},
      {{"-h"}, ParseOutcome::Help, "", ""},
      {{"-help"}, ParseOutcome::Help, "", ""},
      {{"--help"}, ParseOutcome::Help, "", ""},
      {{"-config", "a.yaml", "-h"}, ParseOutcome::Help, "", ""},
      {{"-bogus"}, ParseOutcome::Bad, "", "flag provided but not defined: -bogus"},
      {{"--cfg=x"}, ParseOutcome::Bad, "", "flag provided but not defined: -cfg"},
      {{"-Config", "a.yaml"}, ParseOutcome::Bad, "", "flag provided but not defined: -Config"},
      {{"-config"}, ParseOutcome::Bad, "", "flag needs an argument: -config"},
      {{"---config", "x"}, ParseOutcome::Bad, "", "bad flag syntax: ---config"},
      {{"-=x"}, ParseOutcome::Bad, "", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep the argument boundaries visible in a failure: -config and a.yaml show as
    // [-config][a.yaml].
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // Starts at the default path, which Run rows without the option expect back.
    CommandLine cmd;
    std::string message;
    EXPECT_EQ(parseCommandLine(c.args, cmd, message), c.want);
    if (c.want == ParseOutcome::Run) {
      EXPECT_EQ(cmd.ConfigPath, c.wantPath);
    }
    if (c.want == ParseOutcome::Bad) {
      EXPECT_EQ(message, c.wantMessage);
    }
  }
}

TEST(CommandLine, UsageNamesTheOptionItsMeaningAndDefault) {
  // The whole text is compared, so spacing, the tab and the final newline count too.
  EXPECT_EQ(usageText("tolvane"),
            "Usage of tolvane:\n"
            "  -config string\n"
            "    \tpath to tolvane config file (default \"configs/tolvane.yaml\")\n");
}

}  // namespace
}  // namespace tolvane
