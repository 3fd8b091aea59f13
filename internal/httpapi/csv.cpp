/*
 * Turns rows of text into CSV bytes. A field first gets the formula guard, if it is a row field,
 * and then the quoting, and appendCSVRecord joins the fields into a record. encodeCSV collects the
 * records in one string, while writeCSV passes columns and rows to a tableWriter. The time and
 * slug helpers prepare cell text and file name parts and share no state with the rest.
 */
#include "internal/httpapi/csv.h"

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "internal/httpapi/server.h"
#include "internal/httpapi/stream.h"
#include "internal/platform/quote.h"

namespace httpapi {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits, and an optional fraction: "-5", "+3", "12.50".
bool isDecimalNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) i++;
  // At least one digit must come before the dot, so "-" and "-.5" are not numbers and keep the
  // guard.
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.' || i + 1 == s.size()) return false;
  for (i++; i < s.size(); i++) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

bool mayRunAsFormula(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return !isDecimalNumber(s);
    default:
      return false;
  }
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return false;
  // Some readers take a lone \. as an end-of-data mark, PostgreSQL's COPY among them.
  if (s == "\\.") return true;
  if (s.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return platform::IsSpaceRune(platform::DecodeRune(s).rune);
}

void appendField(std::string& out, std::string_view s) {
  if (!needsQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\"\"";
        break;
      // Dropping CR and writing LF as CRLF gives the same bytes for "a\nb" and "a\r\nb".
      case '\r':
        break;
      case '\n':
        out += "\r\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

}  // namespace

void appendCSVRecord(std::string& out, std::span<const std::string> fields, bool guard) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    if (guard && mayRunAsFormula(fields[i])) {
      // The apostrophe goes in before quoting, so it ends up inside the quotes: CR followed by x
      // becomes "'x", quotes included.
      appendField(out, "'" + fields[i]);
    } else {
      appendField(out, fields[i]);
    }
  }
  out += "\r\n";
}

std::string encodeCSV(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  appendCSVRecord(out, columns, false);
  for (const auto& row : rows) appendCSVRecord(out, row, true);
  return out;
}

std::string csvTime(platform::WallTime t) {
  using namespace std::chrono;
  // floor, not a cast: half a second before 1970 must give 23:59:59 of the day before, and a cast
  // would round up to midnight. The day is floored too, which keeps the time of day from going
  // negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string slug(std::string_view label) {
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out = std::regex_replace(lower, nonSlug(), "-");
  const size_t first = out.find_first_not_of('-');
  // Without this return, substr would throw for a label that leaves only dashes or nothing.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

void writeCSV(platform::ResponseWriter& w, const std::vector<std::string>& columns,
              const std::vector<std::vector<std::string>>& rows, std::string_view filename) {
  tableWriter t(w, tableWriter::Format::kCSV, {}, columns, filename);
  for (const auto& row : rows) t.Row(row);
  t.Finish();
}

}  // namespace httpapi
