#include "internal/httpapi/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpapi/csv.h"
#include "internal/httpapi/reply.h"

namespace httpapi {
namespace {

using ojson = nlohmann::ordered_json;

// Texts that test the encoders: escapes, HTML-sensitive characters, line
// separators, Cyrillic, bad UTF-8, CSV quoting and formula guards.
std::vector<std::string> cellTexts() {
  return {"",         "10.1.2.3", "успешно", "вне списка подсетей", "a,b", "say \"hi\"", "x\\y", "<b>&amp;</b>",
          "line\nnext", "tab\tx",  "\xE2\x80\xA8", "bad \xC3(", "=1+1",  "-5",        " lead",   "\\."};
}

// Tables of every shape the routes send: no rows, one, and enough to pass a
// piece of the stream several times.
std::vector<std::vector<std::vector<std::string>>> tables(size_t width) {
  std::mt19937 rng(7);
  const auto texts = cellTexts();
  std::vector<std::vector<std::vector<std::string>>> out(3);
  out[1].push_back(std::vector<std::string>(width, "одна строка"));
  for (int i = 0; i < 3000; i++) {
    std::vector<std::string> row;
    for (size_t c = 0; c < width; c++) row.push_back(texts[rng() % texts.size()] + std::to_string(i));
    out[2].push_back(std::move(row));
  }
  return out;
}

// A table written row by row has the bytes of the whole-body helpers: JSON
// as writeJSON of the value (head members in order, empty ones left out),
// CSV as encodeCSV, with the same status and headers.
TEST(TableWriterTest, SameBytesAsTheWholeBody) {
  const std::vector<std::string> columns = {"Адрес", "Подсеть", "Задержка, мс", "=x", "<k>"};
  const struct {
    std::string what;
    tableWriter::Head head;
  } heads[] = {
      {"no head", {}},
      {"a run list", {{"kind", "error"}, {"class", "TCP-443: таймаут"}}},
      {"a class left out", {{"kind", "verdict_pass"}, {"class", ""}}},
      {"a comparison list", {{"group", "changed"}, {"indicator", "egress_https_any"}}},
  };
  for (const auto& rows : tables(columns.size())) {
    for (const auto& h : heads) {
      SCOPED_TRACE(h.what + ", " + std::to_string(rows.size()) + " rows");
      platform::ResponseWriter streamed;
      tableWriter t(streamed, tableWriter::Format::kJSON, h.head, columns);
      for (const auto& row : rows) t.Row(row);
      t.Finish();

      ojson whole = ojson::object();
      for (const auto& [k, v] : h.head) {
        if (!v.empty()) whole[std::string(k)] = v;
      }
      whole["columns"] = columns;
      whole["rows"] = ojson::array();
      for (const auto& row : rows) whole["rows"].push_back(row);
      platform::ResponseWriter want;
      writeJSON(want, 200, whole);
      EXPECT_EQ(streamed.Status(), 200);
      EXPECT_EQ(streamed.SentHeader().Get("Content-Type"), want.SentHeader().Get("Content-Type"));
      EXPECT_TRUE(streamed.Body() == want.Body()) << "the JSON bodies differ";
    }
    platform::ResponseWriter csv;
    tableWriter t(csv, tableWriter::Format::kCSV, {}, columns, "list_run7.csv");
    for (const auto& row : rows) t.Row(row);
    t.Finish();
    EXPECT_EQ(csv.Status(), 200);
    EXPECT_EQ(csv.SentHeader().Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.SentHeader().Get("Content-Disposition"), "attachment; filename=\"list_run7.csv\"");
    EXPECT_TRUE(csv.Body() == encodeCSV(columns, rows)) << "the CSV bodies differ";
  }
}

}  // namespace
}  // namespace httpapi
