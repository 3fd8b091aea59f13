// The `server` section that the control service and the console share.
#pragma once

#include <string>

#include "internal/config/load.h"

namespace config {

// Section `server`: where the program's HTTP server listens. Its default differs per program
// (":8080" for tolvane, ":8090" for quessel) and is filled by each loader.
struct ServerConfig {
  std::string ListenAddr;  // listen_addr

  bool operator==(const ServerConfig&) const = default;
};

template <>
struct yamlDecoder<ServerConfig> {
  static platform::Status decode(const YAML::Node& n, const std::string& path, ServerConfig& c);
};

}  // namespace config
