// CSV downloads: every CSV file the API sends (registry lists, run lists,
// comparison lists) is written here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/http_server.h"

namespace httpapi {

// The whole file: the UTF-8 byte order mark, the header record, then one
// record per row; comma-separated, every record ending in CRLF. A field is
// quoted (inner quotes doubled, CR dropped, LF written as CRLF) when it holds
// a comma, a quote, CR or LF, begins with white space, or is exactly `\.`.
// Row fields that a spreadsheet would run as a formula (first character "=",
// "+", "-", "@", TAB or CR) get a leading "'", unless the field is a decimal
// number such as "-5"; the header record is written as it is.
std::string encodeCSV(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows);

// One record of encodeCSV, CRLF included; `guard` for row fields (the
// formula guard), not for the header.
void appendCSVRecord(std::string& out, std::span<const std::string> fields, bool guard);

// Sends encodeCSV of the list as an attachment named `filename` with status
// 200 and the content type "text/csv; charset=utf-8", record by record
// (tableWriter). The file name is one the caller built from validated parts
// (no quote in it).
void writeCSV(platform::ResponseWriter& w, const std::vector<std::string>& columns,
              const std::vector<std::vector<std::string>>& rows, std::string_view filename);

// A time as CSV cells show it: UTC to the whole second, the fraction cut off
// ("2024-05-01 10:00:00").
std::string csvTime(platform::WallTime t);

// A label as a part of a file name: lower case, every run of characters
// other than a-z and 0-9 made one "-", "-" cut from both ends ("TCP-443:
// таймаут" gives "tcp-443"; Cyrillic alone gives "").
std::string slug(std::string_view label);

}  // namespace httpapi
