// Whole numbers read from text, as Go's strconv reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// A decimal integer as strconv.Atoi reads it: an optional "+" or "-", then
// one or more digits and nothing else, within int64 ("+7" and "007" are 7).
// None for anything else, an overflow included. Never throws.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace platform
