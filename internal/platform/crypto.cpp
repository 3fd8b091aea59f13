/*
 * Wraps OpenSSL's SHA-256, HMAC, random source and comparison, and converts bytes to hex and to
 * and from unpadded base64url. A failing digest, HMAC or random call becomes an error result, so
 * callers never receive a half-filled buffer. SecretsEqual builds on SHA256 and ConstantTimeEqual.
 * The functions keep no state of their own and need no order of calls.
 */
#include "internal/platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace platform {

Result<SHA256Digest> SHA256(std::string_view data) {
  SHA256Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
    return std::unexpected(Error("sha256: digest failed"));
  }
  return d;
}

Result<std::string> SHA256Hex(std::string_view data) {
  auto d = SHA256(data);
  if (!d) return std::unexpected(d.error());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

Result<SHA256Digest> HMACSHA256(std::string_view key, std::string_view data) {
  SHA256Digest d{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so a longer key would be changed by the cast below.
  if (key.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(Error("hmac-sha256: key too long"));
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), d.data(), &len) == nullptr ||
      len != d.size()) {
    return std::unexpected(Error("hmac-sha256: failed"));
  }
  return d;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable matters: a signed byte of 0x80 or more would give a negative table
  // index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

namespace {

constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Four thirds of the size, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46 and so "TWFu". The uint8_t casts stop sign extension from spilling into the
    // higher bytes.
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out.push_back(kB64URL[(v >> 18) & 63]);
    out.push_back(kB64URL[(v >> 12) & 63]);
    out.push_back(kB64URL[(v >> 6) & 63]);
    out.push_back(kB64URL[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // A last single byte fills two characters, the second padded with four zero bits, and no '='
  // follows: 0xFF becomes "_w".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out.push_back(kB64URL[(v >> 18) & 63]);
    out.push_back(kB64URL[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out.push_back(kB64URL[(v >> 18) & 63]);
    out.push_back(kB64URL[(v >> 12) & 63]);
    out.push_back(kB64URL[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;  // no encoding ends with one lone character
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = b64URLValue(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared; old bits just shift off the top, and at most 12 are pending at once.
    // For "_w" the values 63 and 48 make 0xFF0: the upper eight bits give 0xFF and four zero bits
    // remain. "_x" would leave 0001 and is refused below.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT_MAX)) return std::unexpected(Error("random: too many bytes asked"));
  // Zero bytes asked gives an empty string without calling the source.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(Error("random: source failed"));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return at once, so the time hides only the content, not the length.
  if (a.size() != b.size()) return false;
  // OpenSSL's comparison is written so that the compiler cannot turn it into
  // an early exit.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Comparing digests gives both sides the same length, so inputs of different lengths still go
// through the full comparison. A failed digest counts as unequal, even when both fail.
bool SecretsEqual(std::string_view got, std::string_view want) {
  auto a = SHA256(got);
  auto b = SHA256(want);
  if (!a || !b) return false;
  return ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a->data()), a->size()),
                           std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
}

}  // namespace platform
