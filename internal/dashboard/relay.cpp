/*
 * Writes the outcome of a tolvane call to the browser: a reply goes out with status 200 and its
 * body unchanged, an error as plain text under the status proxyStatus picks. The reply writers set
 * all their headers before WriteHeader and write the body last.
 */
#include "internal/dashboard/relay.h"

namespace dashboard {

namespace {

void noStore(platform::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  // Holds the browser to the declared type instead of letting it guess one from relayed content.
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

void relayJSON(platform::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  noStore(w);
  w.WriteHeader(200);
  w.Write(body);
}

void relayCSV(platform::ResponseWriter& w, const csvReply& csv) {
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  if (!csv.ContentDisposition.empty()) w.Header().Set("Content-Disposition", csv.ContentDisposition);
  noStore(w);
  w.WriteHeader(200);
  w.Write(csv.Body);
}

int proxyStatus(const platform::Error& err) {
  // Other errors carry no answer from tolvane, so they skip the status check and become 502.
  if (platform::Is(err, ErrAdminAPI)) {
    const int status = platform::HTTPStatusOf(err);
    if (status >= 400 && status <= 499) return status;
  }
  return 502;
}

void writeProxyError(platform::ResponseWriter& w, const platform::Error& err) {
  platform::WritePlainError(w, proxyStatus(err), err.text());
}

void relayResult(platform::ResponseWriter& w, const platform::Result<std::string>& body) {
  if (!body) return writeProxyError(w, body.error());
  relayJSON(w, *body);
}

void relayResult(platform::ResponseWriter& w, const platform::Result<csvReply>& csv) {
  if (!csv) return writeProxyError(w, csv.error());
  relayCSV(w, *csv);
}

}  // namespace dashboard
