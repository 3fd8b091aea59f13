// The command line of the control service: one option, -config.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr const char* kDefaultConfigPath = "configs/tolvane.yaml";

struct CommandLine {
  std::string ConfigPath = kDefaultConfigPath;
};

enum class ParseOutcome {
  Run,   // options read; go on
  Help,  // help was asked for: print the usage, exit 0
  Bad,   // malformed: print the message and the usage, exit 2
};

// Reads the options from args (without the program name) the way the usual
// flag syntax goes: "-config x", "--config x", "-config=x", "--config=x";
// "-h", "-help" and their "--" forms ask for help; the first argument that is
// not an option, or "--", ends the options, and the rest are not used. For
// Bad, `message` tells what was wrong ("flag provided but not defined: -x",
// "flag needs an argument: -config", "bad flag syntax: ---x").
ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message);

// The usage text, ending in a newline.
std::string usageText(std::string_view program);

}  // namespace tolvane
