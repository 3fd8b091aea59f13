// ICMPv4 echo messages: building requests and telling which received
// datagrams answer them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/ip.h"

namespace checkrunner::icmp {

// The lower-case name of an ICMP type ("destination unreachable",
// "time exceeded"); "icmp type N" for a number without a name.
std::string TypeName(int type);

// The Internet checksum (RFC 1071) of `b`; an odd length is padded with a zero byte.
uint16_t Checksum(std::string_view b);

// An Echo Request (type 8, code 0) with its checksum.
std::string EncodeEcho(uint16_t id, uint16_t seq, std::string_view data);

enum class Match {
  kSkip,   // not an answer to this check
  kReply,  // an Echo Reply to one of this check's requests
  kError,  // an ICMP error that quotes one of this check's requests
};

struct Seen {
  Match match = Match::kSkip;
  int type = -1;
};

// Reads one datagram as a raw IPv4 socket returns it (IPv4 header first).
// An Echo Reply counts when it carries `id`, a sequence number from 1 to
// `last_seq` and comes from `target`. A destination unreachable, redirect,
// time exceeded or parameter problem counts, from any sender, when the
// datagram it quotes is an Echo Request to `target` with `id` and such a
// sequence number. Everything else, this host's own requests included, is
// skipped.
Seen Classify(std::string_view datagram, const platform::IPAddr& from, const platform::IPAddr& target, uint16_t id,
              uint16_t last_seq);

}  // namespace checkrunner::icmp
