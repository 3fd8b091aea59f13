// The command line of the control service: one option, -config.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/flags.h"

namespace tolvane {

inline constexpr const char* kDefaultConfigPath = "configs/tolvane.yaml";

struct CommandLine {
  std::string ConfigPath = kDefaultConfigPath;
};

using ParseOutcome = platform::FlagOutcome;

// Reads the options from args (without the program name) in the usual flag
// syntax (platform::ParseFlags): "-config x", "--config x", "-config=x",
// "--config=x"; "-h", "-help" and their "--" forms ask for help.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message);

// The usage text, ending in a newline.
std::string usageText(std::string_view program);

}  // namespace tolvane
