/*
 * Turns validator ids, site names, check sources and failure details into short labels. Unreadable
 * input gets a fallback instead of an error: kNoNumber, the id itself, slot 0 or a general reason,
 * depending on the function. ShortValidator builds on validatorNumber and ErrorClassOf on
 * errorReason. No state is kept between calls, so they may come in any order.
 */
#include "internal/analytics/labels.h"

#include <charconv>

#include "internal/analytics/texts.h"
#include "internal/db/check_class.h"
#include "internal/platform/numbers.h"

namespace analytics {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside A-Z pass through unchanged, so UTF-8 text keeps its form and the locale plays no
// part.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

int64_t validatorNumber(std::string_view validator_id) {
  size_t start = validator_id.size();
  while (start > 0 && isDigit(validator_id[start - 1])) start--;
  // For "val-007" start stops at 4 and "007" is parsed; an id made up of digits takes start down
  // to 0.
  if (start == validator_id.size()) return kNoNumber;
  int64_t n = 0;
  const char* first = validator_id.data() + start;
  const char* last = validator_id.data() + validator_id.size();
  auto [end, ec] = std::from_chars(first, last, n);
  // On overflow from_chars reports an error and leaves n at 0, so without this check a too long
  // number would pass for validator 0.
  if (ec != std::errc() || end != last) return kNoNumber;
  return n;
}

std::string ShortValidator(std::string_view validator_id) {
  int64_t n = validatorNumber(validator_id);
  if (n == kNoNumber) return std::string(validator_id);
  std::string out = "v";  // appended, not "v" + ...: g++ 12 warns falsely (-Wrestrict) on that in Release
  out += std::to_string(n);
  return out;
}

int64_t siteIndexOf(const SiteNames& names, std::string_view name) {
  // Configured ids go first, so a slot 3 named "site-7" gives 3 and not 7. If two slots share an
  // id, the lower one wins, as the map runs in slot order.
  for (const auto& [slot, id] : names) {
    if (id == name) return slot;
  }
  if (name.starts_with("site-")) {
    if (auto n = platform::ParseInt64(name.substr(5))) return *n;
  }
  if (auto n = platform::ParseInt64(name)) return *n;
  return kNoNumber;
}

std::string siteNameOf(const SiteNames& names, std::string_view source) {
  int64_t slot = platform::ParseInt64(db::IngressSlotText(source)).value_or(0);
  // Slot 0 from an unreadable source is looked up like any other, so it takes a configured name if
  // slot 0 has one.
  if (auto it = names.find(slot); it != names.end() && !it->second.empty()) return it->second;
  return "site-" + std::to_string(slot);
}

std::string_view errorReason(std::string_view check_type, std::string_view detail) {
  std::string d(detail);
  for (char& c : d) c = lowerASCII(c);
  auto has = [&](std::string_view part) { return d.find(part) != std::string::npos; };
  const bool icmp = equalFoldASCII(check_type, "icmp");
  // The first match wins, so the order matters: a banner detail that also contains "timeout" stays
  // a banner error. The parts are in lower case because d is.
  if (has("unexpected banner prefix")) return has("not allo") ? texts::kErrBannerNotAllowed : texts::kErrUnexpectedBanner;
  if (has("no route to host")) return texts::kErrNoRoute;
  if (has("time exceeded")) return texts::kErrTimeExceeded;
  if (has("connection refused")) return texts::kErrRefused;
  if (has("timeout") || has("deadline exceeded")) return icmp ? texts::kErrNoReply : texts::kErrTimeout;
  return icmp ? texts::kErrNoReply : texts::kErrOther;
}

std::string ErrorClassOf(std::string_view check_type, std::string_view detail) {
  std::string out(check_type);
  for (char& c : out) c = upperASCII(c);
  out += ": ";
  out += errorReason(check_type, detail);
  return out;
}

std::string_view reasonName(bool egress_failed, bool ingress_failed, bool incomplete) {
  if (egress_failed && ingress_failed) return incomplete ? texts::kReasonAll : texts::kReasonIngressEgress;
  if (egress_failed) return incomplete ? texts::kReasonEgressIncomplete : texts::kReasonEgressOnly;
  if (ingress_failed) return incomplete ? texts::kReasonIngressIncomplete : texts::kReasonIngressOnly;
  return incomplete ? texts::kReasonIncompleteOnly : texts::kReasonOther;
}

}  // namespace analytics
