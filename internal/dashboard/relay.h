// The console's list and CSV routes pass tolvane's replies to the browser as
// they came; these helpers write such a reply, or tolvane's failure.
#pragma once

#include <string_view>

#include "internal/dashboard/client.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace dashboard {

// Writes a list reply: application/json, never cached, the body unchanged.
void relayJSON(platform::ResponseWriter& w, std::string_view body);

// Writes a CSV export: text/csv, tolvane's Content-Disposition when it sent
// one, never cached, the body unchanged (its byte order mark included).
void relayCSV(platform::ResponseWriter& w, const csvReply& csv);

// Writes a failed relay as a plain-text error holding the error's text. A
// tolvane answer of 400..499 keeps its status, so the browser sees tolvane's
// refusal as a refusal; anything else (no answer, 5xx, a console-side
// failure) is 502.
void writeProxyError(platform::ResponseWriter& w, const platform::Error& err);

// A list call's or CSV call's outcome: the relayed reply, or the error.
void relayResult(platform::ResponseWriter& w, const platform::Result<std::string>& body);
void relayResult(platform::ResponseWriter& w, const platform::Result<csvReply>& csv);

// The status writeProxyError answers `err` with.
int proxyStatus(const platform::Error& err);

}  // namespace dashboard
