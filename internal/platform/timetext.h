// The time text forms of the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace platform {

// RFC 3339 in UTC with the fraction's trailing zeros dropped and no point on
// a whole second: "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.12Z".
std::string FormatTimeText(WallTime t);

// Reads a time text. Accepts RFC 3339 with any fraction and "Z" or a numeric
// offset, and SQLite's forms: date and time separated by a blank or "T", with
// an optional fraction and optional offset; date and time to the minute; a date
// alone. A missing offset means UTC.
Result<WallTime> ParseTimeText(std::string_view s);

// Reads only the form FormatTimeText writes ("2024-05-01T10:00:00Z", with a
// fraction of 1 to 9 digits or none), years 1970 to 2261, and answers what
// ParseTimeText answers for it. Anything else gives none: the caller then
// reads the text with ParseTimeText. A quick path for stored times.
std::optional<WallTime> ParseCanonicalTimeText(std::string_view s);

// Reads RFC 3339 strictly, as a peer's report states a time:
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or
// a numeric offset "+hh:mm"/"-hh:mm". A date alone, a blank in place of
// "T", a missing seconds field or offset, and more than nine fraction digits
// are refused. Errors are those of ParseTimeText.
Result<WallTime> ParseRFC3339(std::string_view s);
// Local time with milliseconds and the zone's offset ("Z" for UTC), as log
// lines carry it: "2024-05-01T12:00:00.000+02:00".
std::string FormatLogTime(WallTime t);

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace platform
