// Start-up and shut-down of the machine agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/flags.h"
#include "internal/platform/log.h"

namespace pellick {

inline constexpr const char* kDefaultConfigPath = "configs/pellick.yaml";

struct CommandLine {
  std::string ConfigPath = kDefaultConfigPath;
  std::string StubPorts;
};

// Reads the options (-config, -stub-ports) from args, without the program
// name, in the usual flag syntax (platform::ParseFlags).
platform::FlagOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message);

// The usage text, ending in a newline.
std::string usageText(std::string_view program);

// Loads the configuration, starts the stub listeners, and runs the agent
// until SIGINT or SIGTERM. Returns the exit status: 0 after a stop by
// signal, 1 when the configuration does not load ("load config") or the
// agent stops with another error ("agent stopped").
int run(const CommandLine& cmd, const std::shared_ptr<platform::Logger>& log);

}  // namespace pellick
