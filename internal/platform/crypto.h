#pragma once

// Hashes, message authentication, base64url and secure randomness over OpenSSL's EVP layer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace platform {

using SHA256Digest = std::array<unsigned char, 32>;

// SHA-256 of data. OpenSSL fails only when its provider is missing; that is an error here.
Result<SHA256Digest> SHA256(std::string_view data);

// Lower-case hexadecimal of SHA-256 of data (64 characters).
Result<std::string> SHA256Hex(std::string_view data);

// HMAC-SHA-256 of data under key.
Result<SHA256Digest> HMACSHA256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// Base64url without padding (RFC 4648 section 5).
std::string Base64URLEncode(std::string_view bytes);

// Strict decoding of unpadded base64url: only the URL alphabet, no padding, no white space, a
// length that a real encoding can have, and zero bits where the last character carries fewer
// than six. Anything else is nullopt, so every byte string has exactly one accepted text.
std::optional<std::string> Base64URLDecode(std::string_view text);

// n bytes from the operating system's secure random source.
Result<std::string> RandomBytes(size_t n);

// Compares two byte strings in time that depends only on their lengths. Texts of different
// lengths are unequal; callers comparing secrets hash both sides first (SecretsEqual).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Compares two secrets without revealing through timing where or whether they differ, or how long
// the expected one is: both are hashed, then the digests compared in constant time. A failed hash
// never matches.
bool SecretsEqual(std::string_view got, std::string_view want);

}  // namespace platform
