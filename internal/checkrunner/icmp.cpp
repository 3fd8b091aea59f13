/*
 * Sends ICMPv4 echo requests over a raw socket and decides from the datagrams that come back
 * whether a host answered. ICMPEcho opens the socket, picks the host's first IPv4 address and
 * sends one request at a time, built by EncodeEcho and summed by Checksum. What it reads until the
 * deadline goes to Classify, whose verdict passes the check, ends the wait for this echo or lets
 * reading go on. The process id and the sequence numbers sent so far tie answers to requests, and
 * the latest error becomes the failure text.
 */
#include "internal/checkrunner/icmp.h"

#include <unistd.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "internal/checkrunner/checks.h"
#include "internal/platform/socket.h"

namespace checkrunner {

namespace icmp {

namespace {

constexpr int kEchoReply = 0;
constexpr int kEchoRequest = 8;
constexpr int kProtoICMP = 1;
constexpr size_t kIPv4HeaderMin = 20;
constexpr size_t kICMPHeader = 8;

// Network byte order: 0x12 0x34 gives 0x1234. The caller ensures that `at + 1` is inside `b`. The
// casts keep a byte of 0x80 or more from being sign-extended where char is signed.
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// The ICMP message inside an IPv4 datagram; nullopt when the datagram is too
// short to hold an ICMP header.
std::optional<std::string_view> payload(std::string_view datagram) {
  if (datagram.size() < kIPv4HeaderMin || (static_cast<uint8_t>(datagram[0]) >> 4) != 4) return std::nullopt;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  size_t ihl = static_cast<size_t>(static_cast<uint8_t>(datagram[0]) & 0x0f) * 4;
  // Callers rely on this bound to read message bytes 0 to 7 without checks of their own.
  if (ihl < kIPv4HeaderMin || datagram.size() < ihl + kICMPHeader) return std::nullopt;
  return datagram.substr(ihl);
}

platform::IPAddr addrAt(std::string_view b, size_t at) {
  std::array<uint8_t, 4> a{};
  for (size_t i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(b[at + i]);
  return platform::IPAddr::From4(a);
}

// Any sequence number sent so far is accepted, so a late reply to echo 1 still counts while echo 2
// is waiting.
bool ours(std::string_view msg, uint16_t id, uint16_t last_seq) {
  uint16_t seq = be16(msg, 6);
  return be16(msg, 4) == id && seq >= 1 && seq <= last_seq;
}

}  // namespace

std::string TypeName(int type) {
  switch (type) {
    case 0:
      return "echo reply";
    case 3:
      return "destination unreachable";
    case 5:
      return "redirect";
    case 8:
      return "echo";
    case 9:
      return "router advertisement";
    case 10:
      return "router solicitation";
    case 11:
      return "time exceeded";
    case 12:
      return "parameter problem";
    case 13:
      return "timestamp";
    case 14:
      return "timestamp reply";
    case 40:
      return "photuris";
    case 42:
      return "extended echo request";
    case 43:
      return "extended echo reply";
    default:
      return fmt::format("icmp type {}", type);
  }
}

uint16_t Checksum(std::string_view b) {
  // Carries collect in the upper half and are folded back in at the end: 0xffff + 0x0001 = 0x10000
  // folds to 1, and the result is 0xfffe.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += be16(b, i);
  if (b.size() % 2 == 1) sum += static_cast<uint32_t>(static_cast<uint8_t>(b.back())) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string EncodeEcho(uint16_t id, uint16_t seq, std::string_view data) {
  std::string m(kICMPHeader, '\0');
  m[0] = static_cast<char>(kEchoRequest);
  m[4] = static_cast<char>(id >> 8);
  m[5] = static_cast<char>(id & 0xff);
  m[6] = static_cast<char>(seq >> 8);
  m[7] = static_cast<char>(seq & 0xff);
  m.append(data);
  // The sum covers header and data, so it is taken after the append and while its own field is
  // still zero.
  uint16_t sum = Checksum(m);
  m[2] = static_cast<char>(sum >> 8);
  m[3] = static_cast<char>(sum & 0xff);
  return m;
}

Seen Classify(std::string_view datagram, const platform::IPAddr& from, const platform::IPAddr& target, uint16_t id,
              uint16_t last_seq) {
  auto msg = payload(datagram);
  if (!msg) return {};
  const int type = static_cast<uint8_t>((*msg)[0]);
  if (type == kEchoReply) {
    if (from == target && ours(*msg, id, last_seq)) return {Match::kReply, type};
    return {};
  }
  if (type != 3 && type != 5 && type != 11 && type != 12) return {};
  // The quoted datagram: its IPv4 header and at least the first 8 bytes of
  // the request.
  std::string_view quoted = msg->substr(kICMPHeader);
  auto request = payload(quoted);
  // A successful payload() proves that the quoted header has its 20 bytes, so the protocol at 9
  // and the destination at 16 to 19 can be read only after that test.
  if (!request || static_cast<uint8_t>(quoted[9]) != kProtoICMP || addrAt(quoted, 16) != target) return {};
  if (static_cast<uint8_t>((*request)[0]) != kEchoRequest || !ours(*request, id, last_seq)) return {};
  return {Match::kError, type};
}

}  // namespace icmp

CheckFunc ICMPEcho(std::string host, int count, platform::Duration timeout, Options opts) {
  return [host, count, timeout, resolver = opts.resolver](const platform::ContextPtr& ctx) {
    return Run(ctx, "icmp", host, [&](const platform::ContextPtr& c) -> platform::Status {
      // The socket comes first, so that a missing privilege shows whatever
      // the host.
      auto sock = platform::ICMPSocket::Open();
      if (!sock) return platform::Fail(platform::Wrap("open icmp socket (needs CAP_NET_RAW or root)", sock.error()));
      auto addrs = platform::ResolveHost(c, host, resolver);
      if (!addrs) return platform::Fail(platform::Wrapf(addrs.error(), "resolve {}", host));
      platform::IPAddr dst;
      for (const platform::IPAddr& a : *addrs) {
        if (a.Is4()) {
          dst = a;
          break;
        }
      }
      if (!dst.IsValid()) return platform::Fail(platform::Errorf("resolve {}: no IPv4 address", host));

      // Checks running in one process share this identifier; the address comparisons in Classify
      // keep them apart.
      const auto id = static_cast<uint16_t>(::getpid() & 0xffff);
      std::optional<platform::Error> last;
      std::array<char, 1500> buf{};
      for (int seq = 1; seq <= count; ++seq) {
        if (auto err = c->Err()) return platform::Fail(*err);
        const auto s = static_cast<uint16_t>(seq);
        if (auto sent = sock->SendTo(c, icmp::EncodeEcho(id, s, "halvorn"), dst); !sent) {
          last = platform::Wrap("write echo request", sent.error());
          continue;
        }
        // Each echo waits its share of the time-out.
        platform::Duration share = timeout / count;
        // The division can truncate to zero when `count` is large against a tiny time-out; each
        // echo then gets the whole time-out.
        if (share <= platform::Duration::zero()) share = timeout;
        const platform::MonoTime deadline = platform::RealClock().Mono() + share;
        while (true) {
          // The deadline is fixed before the loop, so skipped datagrams don't lengthen the wait.
          auto got = sock->ReadFrom(c, buf, deadline);
          if (!got) {
            last = platform::Wrap("read echo reply", got.error());
            break;
          }
          icmp::Seen seen = icmp::Classify(std::string_view(buf.data(), got->size), got->from, dst, id, s);
          if (seen.match == icmp::Match::kReply) return platform::OK();
          if (seen.match == icmp::Match::kError) {
            last = platform::Errorf("unexpected icmp type {}", icmp::TypeName(seen.type));
            // Only this echo is given up; a reply to a later one still passes the check.
            break;
          }
        }
      }
      if (last) return platform::Fail(*last);
      return platform::Fail(platform::Error("no reply received"));
    });
  };
}

}  // namespace checkrunner
