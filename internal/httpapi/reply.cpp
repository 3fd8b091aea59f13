/*
 * Turns results and failures into JSON replies, and query text into paging values. Every reply
 * passes through writeBody: writeDBError and writeTooManyAddresses go by writeError, which goes by
 * writeJSON. Nothing is kept between calls, and parsePaging writes no reply itself but hands its
 * failure back.
 */
#include "internal/httpapi/reply.h"

#include "internal/db/db.h"
#include "internal/httpapi/server.h"
#include "internal/platform/json.h"
#include "internal/platform/numbers.h"

namespace httpapi {
namespace {

void writeBody(platform::ResponseWriter& w, int status, std::string text) {
  // Set before WriteHeader, so that the sent head carries it.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  text.push_back('\n');
  w.Write(text);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const errorResponse& v) { j = nlohmann::ordered_json{{"error", v.Error}}; }

void to_json(nlohmann::ordered_json& j, const okResponse&) { j = nlohmann::ordered_json{{"ok", true}}; }

void writeJSON(platform::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeBody(w, status, platform::DumpJSON(value));
}

void writeJSON(platform::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeBody(w, status, platform::DumpJSON(value));
}

void writeError(platform::ResponseWriter& w, int status, std::string_view message) {
  // An errorResponse picks the template writeJSON, which converts it with the to_json above and
  // then calls the ordered_json overload.
  writeJSON(w, status, errorResponse{std::string(message)});
}

void writeTooManyAddresses(platform::ResponseWriter& w) {
  writeError(w, 400, "too many addresses (max " + std::to_string(maxAddressesPerRequest) + ")");
}

void writeDBError(platform::ResponseWriter& w, const platform::Error& err) {
  // A kind not tested below keeps 500, so a new kind in db is a server error until it is listed.
  int status = 500;
  if (platform::Is(err, db::ErrNotFound)) {
    status = 404;
  } else if (platform::Is(err, db::ErrConflict) || platform::Is(err, db::ErrBusy) ||
             platform::Is(err, db::ErrInUse) || platform::Is(err, db::ErrInvalidState)) {
    status = 409;
  } else if (platform::Is(err, db::ErrValidation)) {
    status = 400;
  }
  writeError(w, status, err.text());
}

platform::Result<paging> parsePaging(const platform::Values& query) {
  paging p;
  std::string limit = query.Get("limit");
  if (!limit.empty()) {
    auto n = platform::ParseInt64(limit);
    if (!n || *n < 1 || *n > maxPageLimit) {
      return platform::Fail(platform::Errorf("limit must be an integer in 1..{}", maxPageLimit));
    }
    p.Limit = *n;
    p.Paged = true;
  }
  std::string offset = query.Get("offset");
  if (!offset.empty()) {
    // Tested before the number is parsed, so offset=x alone is told about the missing limit.
    if (!p.Paged) return platform::Fail(platform::Error("offset requires limit"));
    auto n = platform::ParseInt64(offset);
    if (!n || *n < 0) return platform::Fail(platform::Error("offset must be an integer >= 0"));
    p.Offset = *n;
  }
  return p;
}

}  // namespace httpapi
