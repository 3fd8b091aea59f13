// The JSON document that the analytics and comparison pages embed for their
// scripts: {"meta": the console's additions, "report": tolvane's reply}.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"

namespace dashboard {

// `{"meta":<meta>,"report":<report>}` ready to stand inside a
// `<script type="application/json">` element. The report keeps tolvane's
// bytes, except that `<`, `>`, `&`, U+2028 and U+2029 are written as \u
// escapes: in valid JSON they can only stand inside strings, where the escape
// reads as the same character, and unescaped they could end the script
// element early. tolvane's own replies are already written that way, so they
// pass byte for byte. A report that is not exactly one JSON value fails.
platform::Result<std::string> embedDocument(const nlohmann::ordered_json& meta, std::string_view report);

}  // namespace dashboard
