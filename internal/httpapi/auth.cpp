#include "internal/httpapi/auth.h"

#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "internal/httpapi/reply.h"
#include "internal/platform/crypto.h"
#include "internal/platform/quote.h"

namespace httpapi {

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

bool Authenticator::check(accessLevel level, platform::ResponseWriter& w, const platform::Request& r) const {
  std::string want = tokenFor(level);
  if (!want.empty()) {
    auto got = bearerToken(r);
    if (got && tokensEqual(*got, want)) return true;
  }
  if (Refusals || Log) {
    std::vector<platform::Attr> attrs{platform::Attr("access", levelText(level)), platform::Attr("method", r.Method()),
                                      platform::Attr("path", r.Path()), platform::Attr("remote", r.RemoteAddr())};
    if (Refusals) {
      Refusals->Warn(platform::ClientKey(platform::RemoteHost(r.RemoteAddr())), "unauthorized request",
                     std::move(attrs));
    } else {
      Log->Log(platform::Level::Warn, "unauthorized request", attrs);
    }
  }
  w.Header().Set("WWW-Authenticate", "Bearer");
  writeError(w, 401, "unauthorized");
  return false;
}

bool Authenticator::vouches(const platform::Request& r) const {
  auto got = bearerToken(r);
  if (!got) return false;
  // Both compared, so the time taken does not tell which token it was.
  const bool agent = !AgentToken.empty() && tokensEqual(*got, AgentToken);
  const bool admin = !AdminToken.empty() && tokensEqual(*got, AdminToken);
  return agent || admin;
}

platform::Handler Authenticator::require(accessLevel level, platform::Handler next) const {
  return [auth = *this, level, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
    if (auth.check(level, w, r)) next(w, r);
  };
}

platform::Admitter Authenticator::admit(accessLevel level) const {
  return [auth = *this, level](platform::ResponseWriter& w, platform::Request& r) { return auth.check(level, w, r); };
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

bool tokensEqual(std::string_view got, std::string_view want) { return platform::SecretsEqual(got, want); }

}  // namespace httpapi
