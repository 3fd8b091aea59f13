// Configured subnets and the matcher that puts each address into its most
// specific configured subnet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/ip.h"

namespace db {

// One configured subnet. Stored prefixes are in normal form: host bits
// cleared, printed canonically ("10.1.2.0/24").
struct Subnet {
  std::string CIDR;
  std::string Label;
  friend bool operator==(const Subnet&, const Subnet&) = default;
};

// The group of an address that no configured subnet contains, and of a text
// that is not an address.
inline constexpr std::string_view kOutsideSubnets = "вне списка подсетей";

// The group an address falls into and that group's label.
struct SubnetGroup {
  std::string Group;
  std::string Label;
  friend bool operator==(const SubnetGroup&, const SubnetGroup&) = default;
};

// An immutable list of prefixes, longest first (equal lengths in the order
// given), looked up by one hash probe per distinct prefix length. Safe to
// share between threads without a lock.
class SubnetMatcher {
 public:
  // A matcher without subnets: every address goes to its /24 or /64.
  SubnetMatcher() = default;

  // The most specific subnet that contains the address, with its label.
  // Without subnets, the address's own /24 (IPv4) or /64 (IPv6), unlabelled.
  // A text that is not an address, or an address outside every subnet, gets
  // kOutsideSubnets and no label. An IPv4-mapped IPv6 address is IPv6: it
  // never falls into an IPv4 subnet.
  SubnetGroup Lookup(std::string_view address) const;
  // The same for an address already read; the zero value stands for a text
  // that is not an address.
  SubnetGroup Lookup(const platform::IPAddr& ip) const;

  // The number of usable subnets.
  size_t size() const { return entries_.size(); }

 private:
  friend SubnetMatcher NewSubnetMatcher(const std::vector<Subnet>& subnets);
  struct Entry {
    platform::IPPrefix prefix;  // masked
    std::string text;           // prefix in normal form
    std::string label;
  };
  // The 128 bits of an address (IPv4 in its mapped form), network bits kept.
  struct Net {
    uint64_t hi = 0, lo = 0;
    friend bool operator==(const Net&, const Net&) = default;
  };
  struct NetHash {
    size_t operator()(const Net& n) const { return std::hash<uint64_t>{}(n.hi * 0x9E3779B97F4A7C15ULL ^ n.lo); }
  };
  // The networks of one family and length: network -> first entry.
  struct Level {
    bool v4 = false;
    int bits = 0;  // of the 128
    std::unordered_map<Net, uint32_t, NetHash> nets;
  };
  static Net netOf(const platform::IPAddr& ip, int bits);

  std::vector<Entry> entries_;
  std::vector<Level> levels_;  // longest first
};

// Builds a matcher. Entries whose CIDR does not parse are skipped; it never fails.
SubnetMatcher NewSubnetMatcher(const std::vector<Subnet>& subnets);

}  // namespace db
