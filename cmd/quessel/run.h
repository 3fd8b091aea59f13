// The console program's start-up, serving and shut-down, in a library so that
// tests can drive it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"

namespace quessel {

inline constexpr const char* kDefaultConfigPath = "configs/quessel.yaml";
// How long open requests get to finish once a stop is asked for.
inline constexpr platform::Duration kGracefulStop = std::chrono::seconds(10);

struct CommandLine {
  std::string ConfigPath = kDefaultConfigPath;
};

// Reads the one option, -config (platform::ParseFlags syntax).
platform::FlagOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message);
// The usage text, ending in a newline.
std::string usageText(std::string_view program);

// Loads the configuration, reads the secrets from the environment, builds the
// console and serves it until interrupt or terminate; then stops gracefully
// within kGracefulStop. Returns the first failure: loading, building,
// serving (such as a listen address in use), or a stop that ran out of time.
platform::Status run(const std::string& configPath, const std::shared_ptr<platform::Logger>& log);

}  // namespace quessel
