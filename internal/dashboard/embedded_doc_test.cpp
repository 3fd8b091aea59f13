/*
 * Checks that the embedded document keeps the report's spelling, escapes characters that matter to
 * HTML, and refuses input that is not one JSON value. A table of reports runs against one fixed
 * metadata object.
 */
#include "internal/dashboard/embedded_doc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json.h"

namespace dashboard {
namespace {

TEST(EmbeddedDocument, ReportBytesStayAndMarkupCannotEscape) {
  struct Case {
    std::string name;
    std::string report;
    std::string want;  // the "report" part; empty: refused
  };
  const std::vector<Case> cases = {
      {"tolvane's own form passes byte for byte", R"({"a":"\u003c/script\u003e","n":[1,2.50,null]})",
       R"({"a":"\u003c/script\u003e","n":[1,2.50,null]})"},
      {"raw markup in a string is escaped", "{\"a\":\"</script><!--<script>&\"}",
       R"({"a":"\u003c/script\u003e\u003c!--\u003cscript\u003e\u0026"})"},
      {"line separators", "[\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA6\"]", "[\"\\u2028\\u2029\xE2\x80\xA6\"]"},
      {"not JSON", "{\"a\":", ""},
      {"two values", "{} {}", ""},
      {"empty", "", ""},
  };
  // "z" stands before "a" to show that insertion order is kept, and "<b>" shows that the metadata
  // is escaped too.
  const nlohmann::ordered_json meta{{"z", "<b>"}, {"a", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = embedDocument(meta, tc.report);
    if (tc.want.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, R"({"meta":{"z":"\u003cb\u003e","a":1},"report":)" + tc.want + "}");
    // Escaping must still leave a document that parses as a whole.
    EXPECT_TRUE(platform::ParseJSON(*got));
  }
}

}  // namespace
}  // namespace dashboard
