// Picking the floating IP client at start-up: the OpenStack client in mode
// "real" (exact spelling), the in-memory cloud seeded from the configured
// addresses otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/config/tolvane.h"
#include "internal/openstack/floating_ip_client.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"

namespace tolvane {

// Reads an environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
// The process environment.
std::string processEnv(const std::string& name);

// The mode that selects the real cloud; any other text selects the mock.
inline constexpr const char* kModeReal = "real";
// The in-memory cloud's own word for its mode (the configuration's default).
inline constexpr const char* kModeMock = "mock";

// Logs the start line (INFO "starting": the configuration file, the cloud,
// the database file and the listen address; for the real cloud its Identity
// URL and project id, never a credential), and a WARN when the mode is
// neither "real" nor "mock", since the in-memory cloud then stands in for
// the project the operator may have meant.
void logStart(platform::Logger& log, const std::string& configPath, const config::Tolvane& cfg,
              const EnvLookup& env = processEnv);

// The client for cfg.OpenStack.Mode. The in-memory cloud holds one free
// floating IP per entry of ip_addresses, in list order, with id
// "mock-fip-<i>" in project "mock-project"; it cannot fail.
platform::Result<std::shared_ptr<openstack::FloatingIPClient>> newOpenStackClient(
    const platform::ContextPtr& ctx, const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log,
    const EnvLookup& env = processEnv);

// The OpenStack client from the variables that the `openstack` section
// names. The auth method is checked first, then its credentials, then the
// Identity URL and the project; then the client authenticates (under ctx).
platform::Result<std::shared_ptr<openstack::FloatingIPClient>> newRealOpenStackClient(
    const platform::ContextPtr& ctx, const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log,
    const EnvLookup& env = processEnv);

}  // namespace tolvane
