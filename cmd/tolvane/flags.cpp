/*
 * Builds one option table for both parsing and usage text, so the help cannot drift from what is
 * accepted.
 */
#include "cmd/tolvane/flags.h"

#include <array>

namespace tolvane {
namespace {

std::array<platform::FlagOption, 1> optionTable(std::string* config_path) {
  return {{{"config", kDefaultConfigPath, "path to tolvane config file", config_path}}};
}

}  // namespace

ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message) {
  return platform::ParseFlags(optionTable(&out.ConfigPath), args, message);
}

std::string usageText(std::string_view program) {
  // Only gives the table a target to point at.
  std::string unused;
  return platform::FlagUsage(program, optionTable(&unused));
}

}  // namespace tolvane
