/*
 * Parses, prints, masks and compares IP addresses and prefixes, and splits host:port text. An
 * address is a family tag beside 16 bytes in network order; an IPv4 address keeps its four bytes
 * at the end, behind the ::ffff: prefix, so both families share the masking code. IPAddr::Parse
 * looks at the first telling character to pick the IPv4 or IPv6 parser, and IPPrefix::Parse builds
 * on the same parsers before it reads the length. Failures come back as errors that quote the
 * input, and SplitHostPort works on text alone without checking that the host is an address.
 */
#include "internal/platform/ip.h"

#include <cassert>
#include <limits>

#include <fmt/format.h>

#include "internal/platform/quote.h"

namespace platform {

namespace {

// An address parse failure, worded and quoted like the rest of the system's
// messages: `invalid address "in": msg (at "rest")`.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return Errorf("invalid address {}: {}", Quote(in), msg);
  return Errorf("invalid address {}: {} (at {})", Quote(in), msg, Quote(at));
}

Error prefixError(std::string_view in, std::string_view msg) {
  return Errorf("invalid prefix {}: {}", Quote(in), msg);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the dotted quad in[off:end] into out[0..3]. `in` is the whole input,
// for the messages.
Status parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isDigit(c)) {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) return Fail(addrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      digits++;
      // Checked after each digit, so `val` never gets beyond 2559 and cannot overflow however long
      // the field is.
      if (val > 255) return Fail(addrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // ".1.2.3", "1.2.3.", "1..2.3"
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(addrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      // `pos` counts the dots passed so far; a fourth dot, as in "1.2.3.4.5", would start a fifth
      // field and write past out[3].
      if (pos == 3) return Fail(addrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(addrError(in, "unexpected character", s.substr(i)));
    }
  }
  // The last field has no dot after it, so it is stored here. Empty input also ends up in this
  // check, with `pos` still 0.
  if (pos < 3) return Fail(addrError(in, "IPv4 address too short"));
  out[3] = static_cast<uint8_t>(val);
  return OK();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an IPv6 address, `in` being the whole input. A zone after '%' is
// split off and returned in *zone (empty when none); the caller decides
// whether it may be there.
Result<std::array<uint8_t, 16>> parseIPv6(std::string_view in, std::string_view* zone) {
  std::string_view s = in;
  *zone = {};
  // The split is at the first '%', so "fe80::1%eth0" gives the zone "eth0" and any later '%'
  // belongs to the zone. The zone is a view into `in` and lives no longer than that text.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    *zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone->empty()) return Fail(addrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of the "::" in ip, -1 when none

  // A leading "::" is taken off here because the loop expects each group to start with a digit.
  // "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }

  int i = 0;  // bytes filled
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      // Tested before the fifth digit is added, so `acc` stays within 16 bits.
      if (off > 3) return Fail(addrError(in, "each group must have 4 or less digits", s));
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return Fail(addrError(in, "each colon-separated field must have at least one digit", s));

    // The digits just read as hex turn out to be the first decimal field. `s` has not moved past
    // them yet, so the IPv4 parser reads them again from their start.
    if (off < s.size() && s[off] == '.') {
      // A dotted IPv4 tail: it must take the place of the last two groups.
      if (ellipsis < 0 && i != 12) {
        return Fail(addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // The tail runs to the end of the input, less the zone.
      size_t start = static_cast<size_t>(s.data() - in.data());
      PLATFORM_RETURN_IF_ERROR(parseIPv4Fields(in, start, start + s.size(), &ip[i]));
      s = {};
      i += 4;
      break;
    }

    // High byte first: the group 2001 is stored as 0x20, 0x01.
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;

    if (s[0] != ':') return Fail(addrError(in, "unexpected character, want colon", s));
    // Refuses a single colon at the end, as in "1:", and guarantees that s[0] exists after the
    // colon is removed.
    if (s.size() == 1) return Fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);

    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(addrError(in, "multiple :: in address", s));
      // Remembers where the gap belongs; the groups after it are written directly behind for now
      // and moved once their number is known. A text such as "1::" ends right here.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // Text is left only when all 16 bytes were filled first, as with a ninth group.
  if (!s.empty()) return Fail(addrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(addrError(in, "address string too short"));
    // Move the groups after the "::" to the end and zero the gap.
    int n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13
    // are zeroed. The copy runs from the top down because source and target may overlap, and the
    // zeroing must follow it because it clears the old places.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; j++) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // All eight groups were written out, as in "1:2:3:4::5:6:7:8", which leaves nothing for the
    // "::" to stand for.
    return Fail(addrError(in, "the :: must expand to at least one field of zeros"));
  }
  return ip;
}

// What the text looks like: decided by the first '.', ':' or '%' in it.
enum class Shape { kNone, kV4, kV6, kZoneOnly };

Shape shapeOf(std::string_view s) {
  for (char c : s) {
    if (c == '.') return Shape::kV4;
    if (c == ':') return Shape::kV6;
    if (c == '%') return Shape::kZoneOnly;
  }
  return Shape::kNone;
}

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::array<uint8_t, 16> mapped4(const uint8_t* b4) {
  std::array<uint8_t, 16> b{};
  for (size_t k = 0; k < kV4InV6Prefix.size(); k++) b[k] = kV4InV6Prefix[k];
  for (size_t k = 0; k < 4; k++) b[12 + k] = b4[k];
  return b;
}

// Clears every bit after the first `bits` bits of the address's own width
// (the last 4 bytes for IPv4, all 16 for IPv6).
std::array<uint8_t, 16> maskBytes(std::array<uint8_t, 16> b, int bitLen, int bits) {
  // Starts at byte 12 for IPv4, so the ::ffff: prefix in front is left alone.
  int first = 16 - bitLen / 8;
  for (int k = first; k < 16; k++) {
    int bitStart = (k - first) * 8;
    if (bitStart >= bits) {
      b[k] = 0;
    } else if (bitStart + 8 > bits) {
      // The byte where the mask ends keeps its high bits. For IPv4 and 20 bits, byte 14 starts at
      // bit 16 and keeps four of them (mask 0xf0), and byte 15 is cleared.
      b[k] &= static_cast<uint8_t>(0xff << (8 - (bits - bitStart)));
    }
  }
  return b;
}

void appendV4(std::string& out, const uint8_t* b) {
  out += fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  switch (shapeOf(s)) {
    case Shape::kV4: {
      uint8_t b4[4];
      PLATFORM_RETURN_IF_ERROR(parseIPv4Fields(s, 0, s.size(), b4));
      return IPAddr(kV4, mapped4(b4));
    }
    case Shape::kV6: {
      std::string_view zone;
      PLATFORM_ASSIGN_OR_RETURN(auto b, parseIPv6(s, &zone));
      if (!zone.empty()) return Fail(addrError(s, "IPv6 zones cannot be present"));
      return IPAddr(kV6, b);
    }
    case Shape::kZoneOnly:
      return Fail(addrError(s, "missing IPv6 address"));
    case Shape::kNone:
      break;
  }
  return Fail(addrError(s, "unable to parse IP"));
}

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& b) { return IPAddr(kV4, mapped4(b.data())); }

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& b) { return IPAddr(kV6, b); }

bool IPAddr::Is4In6() const {
  if (family_ != kV6) return false;
  for (size_t k = 0; k < kV4InV6Prefix.size(); k++) {
    if (bytes_[k] != kV4InV6Prefix[k]) return false;
  }
  return true;
}

// Only the family tag changes, since the four IPv4 bytes already sit where an IPv4 address keeps
// them.
IPAddr IPAddr::Unmap() const {
  if (Is4In6()) return IPAddr(kV4, bytes_);
  return *this;
}

int IPAddr::BitLen() const {
  switch (family_) {
    case kV4:
      return 32;
    case kV6:
      return 128;
    case kInvalid:
      break;
  }
  return 0;
}

// The caller must make sure of the family: where assertions are compiled out, any other address
// just yields its last four bytes.
std::array<uint8_t, 4> IPAddr::As4() const {
  assert(Is4() || Is4In6());
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IPAddr::String() const {
  std::string out;
  if (family_ == kInvalid) return "invalid IP";
  if (family_ == kV4) {
    appendV4(out, &bytes_[12]);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, &bytes_[12]);
    return out;
  }
  auto group = [&](int g) { return (static_cast<unsigned>(bytes_[2 * g]) << 8) | bytes_[2 * g + 1]; };
  // The longest run of two or more zero groups; the first one on a tie.
  int zeroStart = -1, zeroEnd = -1;
  for (int g = 0; g < 8; g++) {
    int e = g;
    while (e < 8 && group(e) == 0) e++;
    // A single zero group does not qualify and is printed as 0. The strict comparison keeps the
    // earlier run on a tie: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (e - g >= 2 && e - g > zeroEnd - zeroStart) {
      zeroStart = g;
      zeroEnd = e;
    }
  }
  for (int g = 0; g < 8; g++) {
    // The "::" also serves as the separator, so the group after the run is printed in this same
    // turn without a colon. A run that reaches the end leaves no group to print.
    if (g == zeroStart) {
      out += "::";
      g = zeroEnd;
      if (g >= 8) break;
    } else if (g > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", group(g));
  }
  return out;
}

Result<IPPrefix> IPAddr::Prefix(int bits) const {
  PLATFORM_ASSIGN_OR_RETURN(IPPrefix p, IPPrefix::From(*this, bits));
  return p.Masked();
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  // Splits at the last slash. An earlier one stays in the address text and makes its parse fail.
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(prefixError(s, "no '/'"));
  std::string_view addrText = s.substr(0, slash);

  IPAddr addr;
  if (shapeOf(addrText) == Shape::kV6) {
    // Read the zone here too, so that its presence gets its own message.
    std::string_view zone;
    auto b = parseIPv6(addrText, &zone);
    if (!b) return Fail(prefixError(s, b.error().text()));
    if (!zone.empty()) return Fail(prefixError(s, "IPv6 zones cannot be present in a prefix"));
    addr = IPAddr::From16(*b);
  } else {
    auto a = IPAddr::Parse(addrText);
    if (!a) return Fail(prefixError(s, a.error().text()));
    addr = *a;
  }

  std::string_view bitsText = s.substr(slash + 1);
  auto badBits = [&] { return Fail(prefixError(s, "bad bits after slash: " + Quote(bitsText))); };
  // Decimal digits only: no sign, no blanks, no leading zero.
  if (bitsText.empty() || (bitsText.size() > 1 && bitsText[0] == '0')) return badBits();
  int64_t bits = 0;
  for (char c : bitsText) {
    if (!isDigit(c)) return badBits();
    // Tests for overflow before multiplying. A number too big for 64 bits is reported as bad bits,
    // while one that fits but exceeds the address width is out of range.
    if (bits > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return badBits();
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr.BitLen()) return Fail(prefixError(s, "prefix length out of range"));
  // The address is kept as written, host bits included; Masked gives the network address. The cast
  // cannot lose anything, since `bits` is at most 128 here.
  return IPPrefix(addr, static_cast<int>(bits));
}

Result<IPPrefix> IPPrefix::From(IPAddr addr, int bits) {
  if (!addr.IsValid()) return Fail(Errorf("prefix of an invalid IP"));
  if (bits < 0) return Fail(Errorf("negative Prefix bits"));
  if (bits > addr.BitLen()) {
    return Fail(Errorf("prefix length {} too large for {}", bits, addr.Is4() ? "IPv4" : "IPv6"));
  }
  return IPPrefix(addr, bits);
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  auto b = maskBytes(addr_.As16(), addr_.BitLen(), bits_);
  // Rebuilds the address with its own family, so an IPv4-mapped IPv6 prefix stays IPv6.
  IPAddr masked = addr_.Is4() ? IPAddr::From4({b[12], b[13], b[14], b[15]}) : IPAddr::From16(b);
  return IPPrefix(masked, bits_);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid()) return false;
  if (ip.BitLen() != addr_.BitLen()) return false;
  return maskBytes(ip.As16(), ip.BitLen(), bits_) == maskBytes(addr_.As16(), addr_.BitLen(), bits_);
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

// Valid addresses sort before invalid ones. The text decides only between equal addresses, so two
// spellings of one address still have a fixed order.
bool AddressTextLess(const IPAddr& a_ip, std::string_view a, const IPAddr& b_ip, std::string_view b) {
  if (a_ip.IsValid() != b_ip.IsValid()) return a_ip.IsValid();
  if (a_ip != b_ip) return a_ip < b_ip;
  return a < b;
}

bool AddressTextLess(std::string_view a, std::string_view b) {
  auto a_ip = IPAddr::Parse(a);
  auto b_ip = IPAddr::Parse(b);
  return AddressTextLess(a_ip ? *a_ip : IPAddr(), a, b_ip ? *b_ip : IPAddr(), b);
}

// Different spellings give one text: "2001:DB8:0::1" becomes "2001:db8::1". Surrounding space is
// dropped before parsing.
Result<std::string> CanonicalAddressText(std::string_view s) {
  s = TrimSpace(s);
  auto ip = IPAddr::Parse(s);
  if (!ip) return Fail(Errorf("address {}: {}", Quote(s), ip.error().text()));
  return ip->String();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hostport, why)); };
  // The last colon is taken as the one before the port, and the checks below refuse input where
  // that reading is ambiguous.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. "[::1]:80:90" has a colon there but a
    // later one too, and "[::1]x:80" has something else. The check above has made sure that close
    // + 1 is in range.
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    if (hostport.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    // An IPv6 host must be in brackets; in "::1:80" the port could not be told from the last
    // group.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  // The port is returned as text, not checked as a number, and may be empty, as may the host:
  // ":80" gives "" and "80".
  return std::pair<std::string, std::string>(host, hostport.substr(colon + 1));
}

}  // namespace platform
