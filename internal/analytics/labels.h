// Labels the analytics derive from ids and texts: short validator labels,
// site slots, error classes of failed checks and partial-verdict reasons.
// Every function takes outside text (validator ids come from an open
// registration route, details from agents) and never fails or throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace analytics {

// What validatorNumber and siteIndexOf give when no number reads: 2 to the
// 20th, after every real slot and validator number.
inline constexpr int64_t kNoNumber = 1 << 20;

// The decimal digits that end the id, read as a number ("val-007" gives 7);
// kNoNumber when the id does not end in a digit or the digits do not fit in
// 64 bits.
int64_t validatorNumber(std::string_view validator_id);

// "v" and validatorNumber of the id ("val-007" gives "v7"), or the id itself
// when no number reads (the empty id gives "").
std::string ShortValidator(std::string_view validator_id);

// Site ids by slot number.
using SiteNames = std::map<int64_t, std::string>;

// The slot of a site name: the slot whose site id equals the name; else the
// number after "site-"; else the name read as a number; else kNoNumber.
int64_t siteIndexOf(const SiteNames& names, std::string_view name);

// The site name of an ingress check source "inbound-site-<slot>" (its prefix
// read as db::CheckLevel reads it): the site id of that slot, or "site-<slot>"
// when the slot has none. A slot that does not read as a number is slot 0.
std::string siteNameOf(const SiteNames& names, std::string_view source);

// The failure reason of a failed check, from its detail text (case ignored)
// and, for icmp checks, its type: "таймаут", "отказ в соединении", ...
std::string_view errorReason(std::string_view check_type, std::string_view detail);

// The error class of a failed ingress check: the check type in upper case,
// ": " and errorReason ("TCP-443: таймаут").
std::string ErrorClassOf(std::string_view check_type, std::string_view detail);

// The reason of a partial verdict from what failed.
std::string_view reasonName(bool egress_failed, bool ingress_failed, bool incomplete);

}  // namespace analytics
