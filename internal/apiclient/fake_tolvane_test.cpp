/*
 * Tests the fake's own body check by posting good and bad bodies through a real Client. Each case
 * goes to the same fake, which either gives the scripted 200 or refuses with 400 and keeps the
 * reason; the test then compares the kept reasons with the refused cases, in order.
 */
#include "internal/apiclient/faketolvane/fake_tolvane.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiclient/client.h"
#include "internal/platform/http_client.h"

namespace apiclient::faketolvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// With the bodies checked, a body the wire definition of its route does not
// write byte for byte is refused and kept; other paths are left alone.
TEST(FakeTolvaneTest, BodiesNotInTheirDefinitionsOneFormAreRefused) {
  FakeTolvane fake;
  fake.CheckBodies();
  // All three routes are scripted to succeed, so a 400 can only come from the body check, which
  // runs before the scripted reply. The last path is neither an agent's nor a prober's.
  for (const char* path : {"/api/v1/agents/v1/complete", "/api/v1/probers/s1/heartbeat", "/api/v1/other"}) {
    fake.Reply("POST", path, 200, R"({"ok":true})");
  }
  const Client client{fake.URL(), std::make_shared<platform::HTTPClient>(), std::chrono::seconds(10), ""};
  auto post = [&](const std::string& path, const char* body) {
    // Parsing into ordered_json keeps the key order of the text, so the case with swapped keys
    // reaches the fake still swapped.
    auto got = client.Do(platform::Context::Background(), "POST", path,
                         body ? std::optional(nlohmann::ordered_json::parse(body)) : std::nullopt);
    // Do does not report which 2xx it got, so any success counts as 200; a transport failure would
    // give 0 and match no case.
    return got ? 200 : platform::HTTPStatusOf(got.error());
  };
  struct Case {
    std::string path;
    const char* body;  // null: none
    int status;
  };
  // An unknown key is dropped when decoding, so "atempt" is noticed only because encoding again
  // gives {"ip_id":7}, which differs from what was sent.
  const std::vector<Case> cases = {
      {"/api/v1/agents/v1/complete", R"({"ip_id":7,"attempt":2})", 200},
      {"/api/v1/agents/v1/complete", R"({"ip_id":7})", 200},
      {"/api/v1/agents/v1/complete", R"({"ip_id":7,"atempt":2})", 400},    // a renamed key
      {"/api/v1/agents/v1/complete", R"({"attempt":2,"ip_id":7})", 400},   // another order
      {"/api/v1/agents/v1/complete", R"({"ip_id":7,"attempt":null})", 400},  // null where it is left out
      {"/api/v1/agents/v1/complete", R"({"ip_id":"7"})", 400},
      {"/api/v1/probers/s1/heartbeat", nullptr, 200},
      {"/api/v1/probers/s1/heartbeat", R"({})", 400},
      {"/api/v1/other", R"({"anything":1})", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.path, c.body), c.status) << c.path << " " << (c.body ? c.body : "");
  // One entry for each of the five cases with 400, in the order posted; accepted bodies add
  // nothing. The string id fails while decoding, so its entry holds the decoder's error instead of
  // the two forms.
  EXPECT_THAT(fake.BodyMismatches(),
              ElementsAre(R"(POST /api/v1/agents/v1/complete: sent {"ip_id":7,"atempt":2}, )"
                          R"(its definition writes {"ip_id":7})",
                          HasSubstr(R"(sent {"attempt":2,"ip_id":7}, its definition writes {"ip_id":7,"attempt":2})"),
                          HasSubstr(R"(its definition writes {"ip_id":7})"),
                          "POST /api/v1/agents/v1/complete: json: cannot unmarshal string into field ip_id "
                          "of type int64",
                          "POST /api/v1/probers/s1/heartbeat: a prober's heartbeat has no body"));
}

}  // namespace
}  // namespace apiclient::faketolvane
