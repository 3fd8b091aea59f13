/*
 * Joins the console's metadata and a report into one JSON text by concatenation, parsing the
 * report just to refuse malformed input, so spellings such as 2.50 survive.
 */
#include "internal/dashboard/embedded_doc.h"

#include "internal/platform/json.h"

namespace dashboard {

platform::Result<std::string> embedDocument(const nlohmann::ordered_json& meta, std::string_view report) {
  auto parsed = platform::ParseJSON(report);
  if (!parsed) return platform::Fail(platform::Error::WithCause("encode report: " + parsed.error().text(), parsed.error()));
  std::string out = "{\"meta\":";
  out += platform::DumpJSON(meta);
  out += ",\"report\":";
  out += platform::EscapeJSONText(report);
  out += "}";
  return out;
}

}  // namespace dashboard
