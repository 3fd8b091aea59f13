// The compact text form of durations used in log lines and messages:
// "1h2m3.5s", "1m30s", "250ms", "1.5µs", "0s".
#pragma once

#include <string>

#include "internal/platform/clock.h"

namespace platform {

std::string FormatDuration(Duration d);

}  // namespace platform
