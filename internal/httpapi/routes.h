// The API's fixed route table and its registration on a router.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "internal/httpapi/auth.h"
#include "internal/httpapi/server.h"
#include "internal/platform/errors.h"
#include "internal/platform/router.h"

namespace httpapi {

using handlerMethod = void (Server::*)(platform::ResponseWriter&, platform::Request&);

// One row of the route table.
struct route {
  std::string_view Pattern;  // "METHOD /path" with {name} segments
  handlerMethod Handler;
  accessLevel Access;
  // The largest request body the route reads: platform::kNoBody for none
  // (a request that declares one is refused on its head with 413).
  size_t MaxBody;
};

// The 64 routes of the API, in their fixed order: /healthz, the agent and
// prober routes, then the admin routes.
std::span<const route> routeTable();

// Registers the rows of `table` on `router` in order, each serving through
// `s` with the body it reads: open rows as they are, agent and admin rows
// behind s->Auth.require of their level, and decided on their head by
// s->Auth.admit of it. A row of any other level stops the registration with
// "httpapi: route registered without a valid access level".
platform::Status routes(platform::Router& router, const std::shared_ptr<Server>& s, std::span<const route> table);

}  // namespace httpapi
