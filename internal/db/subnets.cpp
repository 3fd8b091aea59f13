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
  return m;
}

SubnetGroup SubnetMatcher::Lookup(std::string_view address) const {
  auto ip = IPAddr::Parse(address);
  if (!ip) return {std::string(kOutsideSubnets), ""};
  if (entries_.empty()) {
    auto own = ip->Prefix(ip->Is4() ? 24 : 64);
    if (!own) return {std::string(kOutsideSubnets), ""};  // cannot happen for a parsed address
    return {own->String(), ""};
  }
  for (const auto& e : entries_) {
    if (e.prefix.Contains(*ip)) return {e.text, e.label};
  }
  return {std::string(kOutsideSubnets), ""};
}

}  // namespace db
