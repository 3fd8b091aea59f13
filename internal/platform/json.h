// JSON reading and writing over nlohmann-json, in the forms the system sends.
//
// Written JSON is compact, replaces invalid UTF-8 with U+FFFD, and escapes
// `<`, `>`, `&`, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028 and
// \u2029, so that the same value always gives the same bytes (event payloads,
// hashes, API replies) and the text is safe to embed in HTML and script.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"

namespace platform {

// Parses one JSON value (surrounding white space allowed, nothing else after
// it). Never throws; a malformed text gives an error holding nlohmann's
// message, e.g. "[json.exception.parse_error.101] parse error at line 1, ...".
Result<nlohmann::json> ParseJSON(std::string_view text);

// The compact text of `value` in the escaped form described above. Never
// throws on invalid UTF-8 in strings.
std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);

// A JSON text in the escaped form described above: `<`, `>`, `&`, U+2028 and
// U+2029 written as \u escapes, every other byte as it stands. For a valid
// JSON text (checked by the caller) the value is unchanged, since those
// characters can only stand inside its strings.
std::string EscapeJSONText(std::string_view json);

// The JSON string literal of `s`, quotes included, in the same escaped form
// (for a quoted text that lands inside a JSON payload).
std::string JSONString(std::string_view s);

// Appends JSONString(s) to `out` (the same bytes), without building a JSON
// value for the common texts: for writing large bodies row by row.
void AppendJSONString(std::string& out, std::string_view s);

// The JSON string literal of `s` for a text of a fixed format (a quoted text
// inside a payload whose bytes are given character for character): ordinary
// text, `<`, `>` and `&` included, stays byte for byte; control characters,
// U+2028 and U+2029 are escaped and invalid UTF-8 is replaced.
std::string JSONQuote(std::string_view s);

}  // namespace platform
