// IP addresses and CIDR prefixes as value types.
//
// IPAddr holds one IPv4 or IPv6 address without a zone; IPPrefix holds an
// address and a prefix length. Both parse strictly (no short IPv4 forms, no
// leading zeros, no zones, no brackets, no blanks) and print canonical text.
// A default-constructed value is the invalid "zero" value: it parses from
// nothing, prints as "invalid IP" / "invalid Prefix", and contains nothing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors.h"

namespace platform {

class IPPrefix;

class IPAddr {
 public:
  // The invalid zero value (IsValid() is false, BitLen() is 0).
  IPAddr() = default;

  // Reads an address. IPv4 only as a dotted quad of four decimal fields
  // 0..255 without leading zeros; IPv6 in the RFC 4291 text forms: 1 to 4 hex
  // digits per group in either case, at most one "::", and an optional dotted
  // IPv4 tail in place of the last two groups. Zones, brackets and blanks are
  // refused. Errors read `invalid address "<input quoted>": <reason>`.
  static Result<IPAddr> Parse(std::string_view s);

  // The IPv4 address with these four bytes, most significant first.
  static IPAddr From4(const std::array<uint8_t, 4>& b);
  // The IPv6 address with these sixteen bytes. Always IPv6, even when the
  // bytes are an IPv4-mapped address (use Unmap for the IPv4 form).
  static IPAddr From16(const std::array<uint8_t, 16>& b);

  // Whether this is an address rather than the zero value.
  bool IsValid() const { return family_ != kInvalid; }
  // Whether this is an IPv4 address (an IPv4-mapped IPv6 address is not).
  bool Is4() const { return family_ == kV4; }
  // Whether this is an IPv6 address, IPv4-mapped ones included.
  bool Is6() const { return family_ == kV6; }
  // Whether this is an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 form of an IPv4-mapped IPv6 address; any other value unchanged.
  IPAddr Unmap() const;
  // 32 for IPv4, 128 for IPv6, 0 for the zero value.
  int BitLen() const;

  // The four bytes of an IPv4 address or of an IPv4-mapped IPv6 address.
  // Calling it on any other value is a programming error (asserted).
  std::array<uint8_t, 4> As4() const;
  // The sixteen bytes of the address; an IPv4 address gives its IPv4-mapped
  // IPv6 form, the zero value gives all zeros.
  const std::array<uint8_t, 16>& As16() const { return bytes_; }

  // Canonical text: dotted decimal for IPv4; for IPv6 lower-case hex without
  // leading zeros, the longest run of two or more zero groups written as "::"
  // (the first such run on a tie), and "::ffff:a.b.c.d" for IPv4-mapped
  // addresses (RFC 5952). The zero value gives "invalid IP".
  std::string String() const;

  // The network of this address with `bits` leading bits kept and the rest
  // cleared. Fails when bits is negative or above BitLen(), or on the zero value.
  Result<IPPrefix> Prefix(int bits) const;

  // Order: the zero value, then every IPv4 address, then every IPv6 address
  // (IPv4-mapped ones included), each family by numeric value. An IPv4
  // address and its IPv4-mapped form are different and not equal.
  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  // Declared in comparison order: family first, then the bytes.
  enum Family : uint8_t { kInvalid = 0, kV4 = 1, kV6 = 2 };
  IPAddr(Family f, const std::array<uint8_t, 16>& b) : family_(f), bytes_(b) {}

  Family family_ = kInvalid;
  // IPv4 is kept in its IPv4-mapped form; all zeros for the zero value.
  std::array<uint8_t, 16> bytes_{};
};

class IPPrefix {
 public:
  // The invalid zero value (IsValid() is false, Bits() is -1).
  IPPrefix() = default;

  // Reads "address/bits": the address as IPAddr::Parse reads it (no zone),
  // the length in decimal without sign or leading zeros, 0..32 for IPv4 and
  // 0..128 for IPv6. Host bits may be set; they are kept (see Masked).
  // Errors read `invalid prefix "<input quoted>": <reason>`.
  static Result<IPPrefix> Parse(std::string_view s);

  // The prefix of `addr` with length `bits`, host bits kept as given. Fails
  // when addr is the zero value or bits is outside 0..addr.BitLen().
  static Result<IPPrefix> From(IPAddr addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  // The address as given, host bits included.
  IPAddr Addr() const { return addr_; }
  // The prefix length; -1 for the zero value.
  int Bits() const { return bits_; }

  // The same prefix with all host bits cleared: the canonical network.
  // The zero value stays the zero value.
  IPPrefix Masked() const;

  // Whether `ip` lies inside the prefix. Host bits of the prefix are
  // ignored. Different families never match: an IPv4-mapped IPv6 address is
  // not inside an IPv4 prefix, and an IPv4 address is not inside an IPv6
  // prefix such as ::ffff:0:0/96. False for zero values.
  bool Contains(const IPAddr& ip) const;

  // "address/bits" with the address as given (not masked), in canonical
  // text: "10.1.2.3/8". Masked().String() gives the network. The zero value
  // gives "invalid Prefix".
  std::string String() const;

  // Order: by address (IPAddr order), then by length, shorter first.
  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}

  IPAddr addr_;
  int bits_ = -1;
};

// The address order of texts that may or may not be addresses: texts that
// read as addresses (IPAddr::Parse) come first, IPv4 before IPv6, each by
// numeric value, with different spellings of one address ordered by their
// text; every other text follows, by bytes. A strict total order, unlike
// comparing numerically only when both sides happen to read.
bool AddressTextLess(std::string_view a, std::string_view b);
// The same order with both texts already read: `a_ip` and `b_ip` are the
// parsed addresses, or the zero value for a text that does not read.
bool AddressTextLess(const IPAddr& a_ip, std::string_view a, const IPAddr& b_ip, std::string_view b);

// The canonical text (IPAddr::String) of the address in `s`, blanks at both
// ends ignored. Fails with `address "<trimmed text>": <parse error>` when
// the rest is no address.
Result<std::string> CanonicalAddressText(std::string_view s);

// Splits "host:port" or "[host]:port" into host and port, as a connection's
// address is written; the port is not checked. Fails with
// "address <text>: missing port in address", "... too many colons in
// address" or "... missing ']' in address" / "unexpected '[' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace platform
