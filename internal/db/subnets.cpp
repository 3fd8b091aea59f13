/*
 * Reads and replaces the stored subnet list, and finds the most specific configured subnet for an
 * address. Masked prefixes are the common form throughout, so texts that differ only in host bits
 * count as one network. The matcher is built once from a list: its entries are sorted by length
 * and then indexed in one hash table per family and length. A lookup masks the address to each
 * length in turn and stops at the first hit, so its result depends on that sort.
 */
#include "internal/db/subnets.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::IPAddr;
using platform::IPPrefix;
using platform::OK;

Result<std::vector<Subnet>> DB::ListSubnets(const ContextPtr& ctx) {
  struct Keyed {
    std::optional<IPPrefix> net;  // none for a stored text that does not parse
    Subnet s;
  };
  std::vector<Keyed> rows;
  PLATFORM_RETURN_IF_ERROR(Query(ctx, "SELECT cidr, label FROM subnets", {}, [&](const Row& r) {
    Keyed k{std::nullopt, Subnet{r.Text(0), r.Text(1)}};
    if (auto p = IPPrefix::Parse(k.s.CIDR)) k.net = p->Masked();
    rows.push_back(std::move(k));
    return OK();
  }));
  // By network address (IPv4 first, then numerically), then shorter length
  // first. A stored text that does not parse (only a hand-edited file has
  // one) goes last, by text.
  std::sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    if (a.net.has_value() != b.net.has_value()) return a.net.has_value();
    if (a.net && *a.net != *b.net) return *a.net < *b.net;
    return a.s.CIDR < b.s.CIDR;
  });
  std::vector<Subnet> out;
  out.reserve(rows.size());
  for (auto& k : rows) out.push_back(std::move(k.s));
  return out;
}

Status DB::ReplaceSubnets(const ContextPtr& ctx, const std::vector<Subnet>& subnets) {
  // Normal form -> label; of several entries with one network, the last wins.
  std::map<std::string, std::string> normalized;
  // Every entry is parsed before the transaction opens, so one bad CIDR rejects the whole list
  // with the stored rows untouched.
  for (const auto& s : subnets) {
    auto p = IPPrefix::Parse(s.CIDR);
    if (!p) {
      return Fail(Error::WithCause(
          fmt::format("subnet {}: {}: {}", platform::Quote(s.CIDR), p.error().text(), ErrValidation.text()),
          Error(ErrValidation)));
    }
    normalized[p->Masked().String()] = s.Label;
  }
  return InTx(ctx, [&](Tx& tx) -> Status {
    PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM subnets"));
    for (const auto& [cidr, label] : normalized) {
      PLATFORM_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO subnets (cidr, label) VALUES (?, ?)", {cidr, label}));
    }
    return OK();
  });
}

SubnetMatcher::Net SubnetMatcher::netOf(const IPAddr& ip, int bits) {
  const auto& b = ip.As16();
  Net n;
  for (int i = 0; i < 8; i++) {
    n.hi = n.hi << 8 | b[i];
    n.lo = n.lo << 8 | b[i + 8];
  }
  // Zero bits must return early, because shifting a 64-bit value by 64 is undefined. At 64 the
  // last mask clears all of lo. For an IPv4 /24, bits is 120, the shift is 56, and only the lowest
  // byte is cleared.
  if (bits <= 0) return Net{};
  if (bits < 64) return Net{n.hi & ~(~uint64_t{0} >> bits), 0};
  if (bits < 128) n.lo &= ~(~uint64_t{0} >> (bits - 64));
  return n;
}

SubnetMatcher NewSubnetMatcher(const std::vector<Subnet>& subnets) {
  SubnetMatcher m;
  for (const auto& s : subnets) {
    auto p = IPPrefix::Parse(s.CIDR);
    if (!p) continue;
    IPPrefix net = p->Masked();
    m.entries_.push_back({net, net.String(), s.Label});
  }
  std::stable_sort(m.entries_.begin(), m.entries_.end(),
                   [](const auto& a, const auto& b) {
                     return a.prefix.Bits() > b.prefix.Bits();
                   });
  for (uint32_t i = 0; i < m.entries_.size(); i++) {
    const IPPrefix& p = m.entries_[i].prefix;
    const bool v4 = p.Addr().Is4();
    // The mapped form puts 96 fixed bits before an IPv4 address, so a /24 becomes 120.
    const int bits = p.Bits() + (v4 ? 96 : 0);
    auto level = std::find_if(m.levels_.begin(), m.levels_.end(),
                              [&](const auto& l) { return l.v4 == v4 && l.bits == bits; });
    if (level == m.levels_.end()) {
      m.levels_.push_back({v4, bits, {}});
      // The push may reallocate the vector, so the iterator is taken afresh.
      level = std::prev(m.levels_.end());
    }
    // Of equal networks the first given wins.
    level->nets.emplace(SubnetMatcher::netOf(p.Addr(), bits), i);
  }
  // Entries come longest first, so the levels do too.
  return m;
}

SubnetGroup SubnetMatcher::Lookup(std::string_view address) const {
  auto ip = IPAddr::Parse(address);
  return Lookup(ip ? *ip : IPAddr());
}

SubnetGroup SubnetMatcher::Lookup(const IPAddr& ip) const {
  if (!ip.IsValid()) return {std::string(kOutsideSubnets), ""};
  // This also covers a list in which no entry parsed.
  if (entries_.empty()) {
    auto own = ip.Prefix(ip.Is4() ? 24 : 64);
    if (!own) return {std::string(kOutsideSubnets), ""};  // cannot happen for a parsed address
    return {own->String(), ""};
  }
  const bool v4 = ip.Is4();
  for (const auto& l : levels_) {
    // A mapped IPv6 address has the same 128 bits as its IPv4 counterpart, so only this test keeps
    // them apart.
    if (l.v4 != v4) continue;
    if (auto it = l.nets.find(netOf(ip, l.bits)); it != l.nets.end()) {
      const Entry& e = entries_[it->second];
      return {e.text, e.label};
    }
  }
  return {std::string(kOutsideSubnets), ""};
}

}  // namespace db
