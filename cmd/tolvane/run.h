// Start-up, waiting and shut-down of the control service.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/config/tolvane.h"
#include "internal/platform/clock.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"

namespace tolvane {

// How long requests in progress may run on after an interrupt or terminate.
inline constexpr platform::Duration kGracefulStop = std::chrono::seconds(10);
// How long shut-down waits for the loop and for the engine's background tasks
// once their context has ended. They check it often; what still runs after
// this is cut off when the process ends (their store calls fail after Close).
inline constexpr platform::Duration kTaskStopBound = std::chrono::seconds(5);

// What start-up refuses in a configuration that loaded (the loader has
// checked the ranges): a seed address that is no IP address
// ("ip_addresses[i]: address "x": ..."). Writes the seed addresses in their
// canonical form (blanks trimmed). The error text without the
// "load config: " prefix.
platform::Status checkConfig(config::Tolvane& cfg);

// Starts the service from the configuration file at `configPath`, serves
// until SIGINT or SIGTERM, and shuts down: the HTTP server gracefully within
// kGracefulStop, then the diagnostic operations worker, then the loop and the
// engine's tasks (bounded), then the store; signal capture ends last. Returns
// the first start-up failure ("load config: ...", "open database: ...",
// "bootstrap database: ...", "init openstack client: ..."), the server's
// failure as it is (a taken port), the graceful stop's time-out, or nothing.
//
// Work that may still run when run returns holds shared pointers to what it
// uses; the caller ends the process without running static destructors.
platform::Status run(const std::string& configPath, const std::shared_ptr<platform::Logger>& log);

}  // namespace tolvane
