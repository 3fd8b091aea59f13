// Access levels of the API's routes and the bearer-token check that guards
// the agent and admin levels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http_server.h"
#include "internal/platform/log.h"
#include "internal/platform/client_log.h"

namespace httpapi {

// The access level of a route. Only the three named values are valid.
enum accessLevel : int {
  accessOpen = 1,   // no token
  accessAgent = 2,  // the agent token
  accessAdmin = 3,  // the admin token
};

// "open", "agent", "admin"; "invalid" for any other value. Used in log
// records only.
std::string_view levelText(accessLevel level);

struct Authenticator {
  std::string AdminToken;  // required by admin routes
  std::string AgentToken;  // required by the agent and prober routes (all but the observed address)
  // Refused requests are logged here when set; the server sets it to its own
  // logger when it builds its handler.
  std::shared_ptr<platform::Logger> Log;
  // When set, refusals go here instead, bounded per client and overall and
  // written off the caller's thread (see platform::ClientLog); shared by
  // every copy.
  std::shared_ptr<platform::ClientLog> Refusals = nullptr;

  // The token a level requires: AgentToken for agent, AdminToken for admin,
  // empty for anything else.
  std::string tokenFor(accessLevel level) const;

  // `next` behind the token check of `level`. A request passes when the
  // level's token is not empty and the request's bearer token equals it;
  // otherwise it gets 401 {"error":"unauthorized"} with WWW-Authenticate
  // "Bearer", a WARN "unauthorized request" record (level, method, path,
  // remote) when Log is set, and neither `next` nor a read of its body. The
  // wrapper keeps a copy of this Authenticator: later changes do not reach it.
  platform::Handler require(accessLevel level, platform::Handler next) const;

  // The same check on the request's head, for the server's admission: a
  // request that `require` would refuse gets the same reply and record
  // before its body is read.
  platform::Admitter admit(accessLevel level) const;

  // Whether the request carries the token of `level`; otherwise writes the
  // refusal (and its record).
  bool check(accessLevel level, platform::ResponseWriter& w, const platform::Request& r) const;

  // Whether the request carries the agent or the admin token, whatever its
  // route: the server's priority check (platform::PriorityCheck). Writes and
  // logs nothing; a wrong or stale token is just not vouched for.
  bool vouches(const platform::Request& r) const;
};

// The bearer token of the request: the first Authorization value, at least 8
// bytes, whose first 7 bytes are "bearer " in any letter case; the rest with
// white space trimmed at both ends. Nothing when that rest is empty.
std::optional<std::string> bearerToken(const platform::Request& r);

// Whether two tokens are equal, comparing their SHA-256 digests in constant
// time, so neither the place of a difference nor the length of the
// configured token shows in the time taken.
bool tokensEqual(std::string_view got, std::string_view want);

}  // namespace httpapi
