/*
 * Decodes a section of one key, listen_addr, and sets no default itself.
 */
#include "internal/config/server.h"

namespace config {

platform::Status yamlDecoder<ServerConfig>::decode(const YAML::Node& n, const std::string& path, ServerConfig& c) {
  return decodeYAMLMap(n, path, {field("listen_addr", c.ListenAddr)});
}

}  // namespace config
