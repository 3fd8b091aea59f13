// Reply helpers shared by every route: JSON replies, error replies, the
// mapping of store failures to statuses, and the paging parameters of lists.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace httpapi {

// The largest `limit` that list routes accept.
inline constexpr int64_t maxPageLimit = 1000;

// The body of every error reply: {"error": "..."}.
struct errorResponse {
  std::string Error;
};
void to_json(nlohmann::ordered_json& j, const errorResponse& v);

// The body of plain successes: {"ok": true}.
struct okResponse {};
void to_json(nlohmann::ordered_json& j, const okResponse& v);

// A JSON reply: Content-Type "application/json" (replacing any value), the
// status, then the value's compact text and a newline, with <, > and &
// written as \u003c, \u003e and \u0026 inside strings. Object keys keep the
// order of an ordered_json (a record's fields) and are sorted in a json (a
// key/value map).
void writeJSON(platform::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void writeJSON(platform::ResponseWriter& w, int status, const nlohmann::json& value);
// A record with a to_json(nlohmann::ordered_json&, const T&) of its own.
template <typename T>
void writeJSON(platform::ResponseWriter& w, int status, const T& value) {
  writeJSON(w, status, nlohmann::ordered_json(value));
}

// writeJSON of an errorResponse holding `message`.
void writeError(platform::ResponseWriter& w, int status, std::string_view message);

// 400 "too many addresses (max 10000)": a request naming more than
// maxAddressesPerRequest addresses. The console sends 500 at a time; a larger
// list would hold the store's one connection (or the request's task) for
// long and stall every agent.
void writeTooManyAddresses(platform::ResponseWriter& w);

// The reply for a failed store or orchestrator operation: the status of the
// first store failure kind it carries, through any wrapping, tested in the
// order not found 404, conflict 409, busy 409, in use 409, invalid state 409,
// validation failed 400, anything else (the file failures of the store
// included: full, locked, read-only, corrupt, I/O) 500; the body holds
// the whole error text.
void writeDBError(platform::ResponseWriter& w, const platform::Error& err);

// The paging parameters of a list route.
struct paging {
  int64_t Limit = 0;   // 0 when not paged
  int64_t Offset = 0;
  bool Paged = false;  // whether `limit` was given
};

// Reads `limit` and `offset` (first value of each). `limit` absent or empty:
// no paging; else a decimal integer in 1..maxPageLimit ("limit must be an
// integer in 1..1000"). `offset` absent or empty: 0; else it needs `limit`
// ("offset requires limit") and is a decimal integer >= 0 ("offset must be
// an integer >= 0"). Routes answer a failure with 400 and its text.
platform::Result<paging> parsePaging(const platform::Values& query);

}  // namespace httpapi
