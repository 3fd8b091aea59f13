#include "internal/httpapi/auth.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "internal/httpapi/reply.h"
#include "internal/platform/quote.h"

namespace httpapi {
namespace {

using Digest = std::array<unsigned char, 32>;

std::optional<Digest> sha256(std::string_view s) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::string_view levelText(accessLevel level) {
  switch (level) {
    case accessOpen: return "open";
    case accessAgent: return "agent";
    case accessAdmin: return "admin";
  }
  return "invalid";
}

std::string Authenticator::tokenFor(accessLevel level) const {
  switch (level) {
    case accessAgent: return AgentToken;
    case accessAdmin: return AdminToken;
    default: return "";
  }
}

platform::Handler Authenticator::require(accessLevel level, platform::Handler next) const {
  return [auth = *this, level, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
    std::string want = auth.tokenFor(level);
    if (!want.empty()) {
      auto got = bearerToken(r);
      if (got && tokensEqual(*got, want)) {
        next(w, r);
        return;
      }
    }
    if (auth.Log) {
      auth.Log->Warn("unauthorized request", {platform::Attr("level", levelText(level)),
                                              platform::Attr("method", r.Method()),
                                              platform::Attr("path", r.Path()),
                                              platform::Attr("remote", r.RemoteAddr())});
    }
    w.Header().Set("WWW-Authenticate", "Bearer");
    writeError(w, 401, "unauthorized");
  };
}

std::optional<std::string> bearerToken(const platform::Request& r) {
  std::string h = r.Header().Get("Authorization");
  if (h.size() < 8) return std::nullopt;
  static constexpr std::string_view kScheme = "bearer ";
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view token = platform::TrimSpace(std::string_view(h).substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool tokensEqual(std::string_view got, std::string_view want) {
  auto a = sha256(got);
  auto b = sha256(want);
  if (!a || !b) return false;  // no digest, no match
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a->size(); i++) diff = diff | ((*a)[i] ^ (*b)[i]);
  return diff == 0;
}

}  // namespace httpapi
