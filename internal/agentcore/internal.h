// Helpers shared by the agent's source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/wire/agent_bodies.h"

namespace agentcore {

inline constexpr std::string_view kPhaseAwaitingSelfCheck = "awaiting_self_check";
inline constexpr std::string_view kPhaseChecking = "checking";

// A configured number of seconds as a duration, clamped far from overflow.
platform::Duration secondsOf(int64_t s);

// The body of an event post; the attempt is left out when 0 (not known).
wire::AgentEvent eventBody(int64_t ip_id, int64_t attempt, const std::string& type, const std::string& payload);

}  // namespace agentcore
