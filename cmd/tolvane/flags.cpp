#include "cmd/tolvane/flags.h"

#include <fmt/format.h>

namespace tolvane {

ParseOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + arg;
      return ParseOutcome::Bad;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return ParseOutcome::Help;
    if (name != "config") {
      message = "flag provided but not defined: -" + name;
      return ParseOutcome::Bad;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name;
        return ParseOutcome::Bad;
      }
      value = args[++i];
    }
    out.ConfigPath = value;
  }
  return ParseOutcome::Run;
}

std::string usageText(std::string_view program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tpath to tolvane config file (default \"{}\")\n", program,
                     kDefaultConfigPath);
}

}  // namespace tolvane
