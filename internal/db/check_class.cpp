#include "internal/db/check_class.h"

#include <fmt/format.h>

namespace db {

namespace {

constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The SQL forms put the texts of the rule between quotes and into LIKE
// patterns as they stand, and fold with LIKE and lower(), which fold ASCII
// letters only.
constexpr bool plainLowerSQLText(std::string_view s) {
  for (char c : s) {
    if (c == '\'' || c == '%' || c == '_' || c < 0x20 || c > 0x7e || lowerASCII(c) != c) return false;
  }
  return true;
}
static_assert(plainLowerSQLText(kEgressSource) && plainLowerSQLText(kIngressSourcePrefix));
static_assert(plainLowerSQLText(std::string_view(&kFamilySeparator, 1)));

bool isIngressSource(std::string_view source) {
  if (source.size() < kIngressSourcePrefix.size()) return false;
  for (size_t i = 0; i < kIngressSourcePrefix.size(); i++) {
    if (lowerASCII(source[i]) != kIngressSourcePrefix[i]) return false;
  }
  return true;
}

// A column read as bytes (CAST AS BLOB), as the C++ forms read it: substr()
// and instr() on text count characters and substr() stops at a NUL, so a
// check type that is no valid UTF-8 or holds a NUL (it is the reporter's
// text) would be cut elsewhere. lower() of bytes is text again.
std::string bytesOf(std::string_view x, std::string_view column) {
  return fmt::format("CAST({}.{} AS BLOB)", x, column);
}

}  // namespace

std::string CheckLevel(std::string_view source) {
  if (source == kEgressSource) return std::string(kLevelEgress);
  if (isIngressSource(source)) return std::string(kLevelIngress);
  return "";
}

std::string CheckFamily(std::string_view check_type) {
  const size_t sep = check_type.find(kFamilySeparator);
  if (sep == std::string_view::npos || sep == 0) return std::string(check_type);
  std::string out(check_type.substr(0, sep));
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string_view CheckKey(std::string_view source, std::string_view target) {
  return isIngressSource(source) ? source : target;
}

std::string_view IngressSlotText(std::string_view source) {
  return isIngressSource(source) ? source.substr(kIngressSourcePrefix.size()) : source;
}

std::string InboundSource(int64_t slot) { return fmt::format("{}{}", kIngressSourcePrefix, slot); }

std::string checkIsEgressSQL(std::string_view x) { return fmt::format("{}.source = '{}'", x, kEgressSource); }

// LIKE folds ASCII letters (the store never sets case_sensitive_like) and
// compares the text's first bytes with the pattern's: no byte of a longer
// UTF-8 character, nor of bytes that are none, reads as an ASCII one. Several
// times as fast as lower(substr(...)), and the filters run it per check.
std::string checkIsIngressSQL(std::string_view x) {
  return fmt::format("{}.source LIKE '{}%'", x, kIngressSourcePrefix);
}

std::string checkLevelSQL(std::string_view x) {
  return fmt::format("(CASE WHEN {} THEN '{}' WHEN {} THEN '{}' ELSE '' END)", checkIsEgressSQL(x), kLevelEgress,
                     checkIsIngressSQL(x), kLevelIngress);
}

std::string checkFamilySQL(std::string_view x) {
  const std::string sep =
      fmt::format("instr({}, X'{:02X}')", bytesOf(x, "check_type"), static_cast<int>(kFamilySeparator));
  return fmt::format("(CASE WHEN {0} > 1 THEN lower(substr({1}, 1, {0} - 1)) ELSE {2}.check_type END)", sep,
                     bytesOf(x, "check_type"), x);
}

std::string checkFamilyIsSQL(std::string_view x, std::string_view family) {
  return fmt::format("({0}.check_type = {1} OR {0}.check_type LIKE {1} || '{2}%')", x, family, kFamilySeparator);
}

std::string checkKeySQL(std::string_view x) {
  return fmt::format("(CASE WHEN {1} THEN {0}.source ELSE {0}.target END)", x, checkIsIngressSQL(x));
}

std::string checkKeyColumnSQL(std::string_view x, std::string_view level) {
  return fmt::format("{}.{}", x, level == kLevelIngress ? "source" : "target");
}

}  // namespace db
