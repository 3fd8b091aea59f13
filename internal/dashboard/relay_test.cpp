/*
 * Checks how writeProxyError turns an error into a plain-text reply: tolvane's 400, 404 and 409
 * keep their status, and the other cases become 502.
 */
#include "internal/dashboard/relay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dashboard {
namespace {

TEST(Relay, ProxyErrorKeepsOnlyTolvaneRefusals) {
  struct Case {
    std::string name;
    platform::Error err;
    int status;
  };
  // The wrapped 409 shows that the status is found behind a cause; the last case shows that a
  // status alone is not enough, since 404 on an error of another kind gives 502.
  const std::vector<Case> cases = {
      {"tolvane 404", apiErr(404, "unknown list \"x\""), 404},
      {"tolvane 400", apiErr(400, "invalid subnet"), 400},
      {"tolvane 409 behind a wrap", platform::Error::WithCause("list: tolvane: 409 open", apiErr(409, "open")), 409},
      {"tolvane 500", apiErr(500, "boom"), 502},
      {"tolvane 302", apiErr(302, "moved"), 502},
      {"unreachable", apiErr(0, "connection refused"), 502},
      {"not an API error, though it carries a status", platform::Error("decode").WithHTTPStatus(404), 502},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::ResponseWriter w;
    writeProxyError(w, tc.err);
    EXPECT_EQ(w.Status(), tc.status);
    EXPECT_EQ(w.Body(), tc.err.text() + "\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace dashboard
