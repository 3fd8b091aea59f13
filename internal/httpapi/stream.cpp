/*
 * Writes a table reply into the buffer of out_ and lets it leave in pieces. The constructor sends
 * the status and headers and opens the body, Row appends one record and offers the buffer for
 * sending, and Finish closes the JSON and flushes the rest. Finish must be called once after the
 * last row, since no destructor does it.
 */
#include "internal/httpapi/stream.h"

#include <fmt/format.h>

#include "internal/httpapi/csv.h"
#include "internal/platform/json.h"

namespace httpapi {

void appendJSONStrings(std::string& out, std::span<const std::string> texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) out += ',';
    platform::AppendJSONString(out, texts[i]);
  }
  out += ']';
}

tableWriter::Format tableWriter::FormatOf(const platform::Request& r) {
  return r.Query().Get("format") == "csv" ? Format::kCSV : Format::kJSON;
}

tableWriter::tableWriter(platform::ResponseWriter& w, Format format, const Head& head,
                         std::span<const std::string> columns, std::string_view filename)
    : out_(w), csv_(format == Format::kCSV) {
  std::string& b = out_.Buffer();
  if (csv_) {
    w.Header().Set("Content-Type", "text/csv; charset=utf-8");
    w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
    w.WriteHeader(200);
    b += "\xEF\xBB\xBF";
    appendCSVRecord(b, columns, false);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  b += '{';
  for (const auto& [key, value] : head) {
    if (value.empty()) continue;
    platform::AppendJSONString(b, key);
    b += ':';
    platform::AppendJSONString(b, value);
    // A comma may follow each kept member, because "columns" comes after the head in every case.
    b += ',';
  }
  b += "\"columns\":";
  appendJSONStrings(b, columns);
  b += ",\"rows\":[";
}

void tableWriter::Row(std::span<const std::string> cells) {
  std::string& b = out_.Buffer();
  if (csv_) {
    appendCSVRecord(b, cells, true);
  } else {
    // The comma goes before a row, so Row need not know whether another follows.
    if (!first_) b += ',';
    appendJSONStrings(b, cells);
  }
  first_ = false;
  out_.Maybe();
}

void tableWriter::Finish() {
  if (!csv_) out_.Buffer() += "]}\n";
  out_.Flush();
}

}  // namespace httpapi
