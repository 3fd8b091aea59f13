/*
 * Parses a signed decimal by gathering its digits in an unsigned magnitude, bounded by a limit
 * that depends on the sign.
 */
#include "internal/platform/numbers.h"

#include <limits>

namespace platform {

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  const uint64_t limit = neg ? kMax + 1 : kMax;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing: for a positive number, v = 922337203685477580
    // still takes a 7 but not an 8.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace platform
