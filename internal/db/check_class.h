// How a check row is classified: its direction (level) by its source, its
// family by its check type, and its key within its direction (the site for
// ingress, the target otherwise). The rule is the constants below; the C++
// functions and the SQL expressions over a check row (the summary tables'
// triggers and builder, the batch upsert, the registry filters) are both made
// from them here, so that the listing, the statistics and the analytics count
// every check under the same direction and family. check_class_test.cpp has
// SQLite evaluate the SQL forms against the C++ forms.
//
// The rule:
//   direction  "egress" for the source "egress" exactly; "ingress" for a
//              source that begins with "inbound-site-" in ASCII letters of
//              either case (what follows may be anything, nothing included);
//              "" (no direction) for any other source
//   family     the check type's text before its first hyphen in ASCII lower
//              case ("TCP-443": "tcp"); the whole type as it stands when it
//              has no hyphen or begins with one ("TCP": "TCP", "-x": "-x")
//   key        the source of an ingress check, the target of any other
//
// tolvane writes the sources itself ("egress", InboundSource) and its agents
// the check types ("https", "icmp", "ssh", "tcp-<port>", "tls-<port>"), all
// in lower case; the folding only decides where the spellings of other
// writers count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace db {

// ---- The rule ------------------------------------------------------------------

// The directions of a check, as the listing, the statistics and their filters
// name them.
inline constexpr std::string_view kLevelEgress = "egress";
inline constexpr std::string_view kLevelIngress = "ingress";

// The source of every egress check, matched exactly.
inline constexpr std::string_view kEgressSource = "egress";

// The beginning of an ingress check's source, "inbound-site-<slot>", matched
// with ASCII letters folded. Lower case ASCII without a quote, so that it
// stands in SQL as it is.
inline constexpr std::string_view kIngressSourcePrefix = "inbound-site-";

// What ends the family of a check type ("tcp-443": "tcp").
inline constexpr char kFamilySeparator = '-';

// ---- C++ forms -------------------------------------------------------------------

// The direction of a check source: "egress", "ingress" or "".
std::string CheckLevel(std::string_view source);

// The family of a check type.
std::string CheckFamily(std::string_view check_type);

// The key of a check within its direction: its source when it is an ingress
// check, else its target.
std::string_view CheckKey(std::string_view source, std::string_view target);

// What follows kIngressSourcePrefix in an ingress source (the slot, as
// text); any other source as it stands.
std::string_view IngressSlotText(std::string_view source);

// The check source of a site slot: "inbound-site-<slot>".
std::string InboundSource(int64_t slot);

// ---- SQL forms over a check row ------------------------------------------------------

// Each takes `x`, the name of a row with the columns of checks (a table
// alias, NEW or OLD), and gives an SQL expression over its source, check_type
// and target.

// Whether the row's source is that of an egress / an ingress check.
std::string checkIsEgressSQL(std::string_view x);
std::string checkIsIngressSQL(std::string_view x);

// CheckLevel, CheckFamily and CheckKey of the row.
std::string checkLevelSQL(std::string_view x);
std::string checkFamilySQL(std::string_view x);
std::string checkKeySQL(std::string_view x);

// Whether the row's family is `family`, an SQL expression (a parameter) whose
// value is lower case ASCII letters and digits only, as the filters' families
// are: checkFamilySQL(x) = family, in a form SQLite reads several times
// faster. Names `family` twice.
std::string checkFamilyIsSQL(std::string_view x, std::string_view family);

// The column of the row that holds its key when the row's direction is
// `level` ("egress" or "ingress"): what checkKeySQL gives for such a row,
// without looking at the source again.
std::string checkKeyColumnSQL(std::string_view x, std::string_view level);

}  // namespace db
