/*
 * Pins the CSV output byte for byte: single cells, whole records, the download reply, and the time
 * and slug helpers. The expected strings are written out by hand, so any change in quoting, guard
 * or line ends shows up here.
 */
#include "internal/httpapi/csv.h"

#include <gtest/gtest.h>

#include "internal/platform/timetext.h"

#include <string>
#include <vector>

namespace httpapi {
namespace {

const std::string kBOM = "\xEF\xBB\xBF";

// One row cell and the bytes it becomes.
TEST(CSVTest, Fields) {
  // Some rows mark a border: "x " stays bare since only leading white space asks for quotes, and
  // "-1." is guarded since a dot without digits after it makes no number.
  const struct {
    std::string cell;
    std::string bytes;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\r\nb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {"a\rb", "\"ab\""},
      {" x", "\" x\""},
      {"\u00A0x", "\"\u00A0x\""},  // a no-break space is white space too
      {"\u3000x", "\"\u3000x\""},
      {"x ", "x "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"", ""},
      {"Задержка, мс", "\"Задержка, мс\""},
      {"провал, в вердикте", "\"провал, в вердикте\""},
      // Spreadsheet formulas are neutralised; numbers stay numbers.
      {"=1+1", "'=1+1"},
      {"+cmd", "'+cmd"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'x\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"-5", "-5"},
      {"+7", "+7"},
      {"-1.5", "-1.5"},
      {"-1.", "'-1."},
      {"-", "'-"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) {
    // The header "h" needs neither quotes nor guard, so a mismatch comes from the cell.
    std::string want = kBOM + "h\r\n" + c.bytes + "\r\n";
    EXPECT_EQ(encodeCSV({"h"}, {{c.cell}}), want) << "[" << c.cell << "]";
  }
}

TEST(CSVTest, Records) {
  // "-x" in the header stays as it is, while "=a" in a row gets the apostrophe.
  EXPECT_EQ(encodeCSV({"Адрес", "Задержка, мс", "-x"}, {{"10.0.0.1", "5", ""}, {"=a", "-3", "b"}}),
            kBOM + "Адрес,\"Задержка, мс\",-x\r\n10.0.0.1,5,\r\n'=a,-3,b\r\n");
  // No rows still gives a file with its header.
  EXPECT_EQ(encodeCSV({"a", "b"}, {}), kBOM + "a,b\r\n");
}

TEST(CSVTest, Download) {
  platform::ResponseWriter w;
  writeCSV(w, {"a"}, {{"1"}}, "error-tcp-443_run007.csv");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"error-tcp-443_run007.csv\"");
  EXPECT_EQ(w.Body(), kBOM + "a\r\n1\r\n");
}

TEST(CSVTest, TimesAndSlugs) {
  EXPECT_EQ(csvTime(*platform::ParseTimeText("2024-05-01T10:00:00.999Z")), "2024-05-01 10:00:00");
  // A time before 1970 must be cut towards the past, not towards zero, which would give 1970-01-01
  // 00:00:00.
  EXPECT_EQ(csvTime(*platform::ParseTimeText("1969-12-31T23:59:59.5Z")), "1969-12-31 23:59:59");
  const struct {
    std::string label, want;
  } slugs[] = {
      {"TCP-443: таймаут", "tcp-443"}, {"таймаут", ""}, {"203.0.113.5", "203-0-113-5"},
      {"--A__b--", "a-b"},             {"", ""},        {"Ü-x", "x"},
  };
  for (const auto& c : slugs) EXPECT_EQ(slug(c.label), c.want) << c.label;
}

}  // namespace
}  // namespace httpapi
