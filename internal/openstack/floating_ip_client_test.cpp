/*
 * Pins down how a missing floating IP is recognised: by the kind its error carries, which survives
 * wrapping, and not by matching text or an HTTP status. One table feeds lookalike errors to
 * IsNotFound; the other tests fix the text that ErrNotFound gives, alone and under wrapping, and
 * the answers for a success status.
 */
#include "internal/openstack/floating_ip_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/context.h"

namespace openstack {
namespace {

// Another package's not-found kind with the same words (as the store has).
constexpr platform::ErrorKind kOtherNotFound{"not found"};

TEST(ErrNotFoundTest, TextNamesTheAddress) {
  EXPECT_EQ(ErrNotFound("203.0.113.7").text(), "floating ip not found: 203.0.113.7");
  EXPECT_EQ(ErrNotFound("fip-1").text(), "floating ip not found: fip-1");
  // An empty address leaves the prefix with its trailing space; nothing is put in its place.
  EXPECT_EQ(ErrNotFound("").text(), "floating ip not found: ");
}

TEST(IsNotFoundTest, Cases) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const Error nf = ErrNotFound("203.0.113.7");
  const std::vector<Case> cases = {
      {"itself", nf, true},
      {"wrapped once", platform::Wrap("resolve floating ip", nf), true},
      {"wrapped twice", platform::Wrap("assign 12", platform::Wrap("resolve floating ip", nf)), true},
      // A "%v" of the error keeps only its text.
      {"text only", Error(platform::Wrap("resolve", nf).text()), false},
      {"same text, no kind", Error("floating ip not found: 203.0.113.7"), false},
      {"the words not found", Error("not found"), false},
      {"another package's not-found kind", Error(kOtherNotFound), false},
      {"another kind wrapped", platform::Wrap("lookup", Error(kOtherNotFound)), false},
      {"cancellation", Error(platform::ErrCanceled), false},
      {"a status 404", Error("openstack: get floating ip: status 404").WithHTTPStatus(404), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNotFound(c.err), c.want) << c.name;
    // The answer has to be the same when the error is carried in a failed Status.
    EXPECT_EQ(IsNotFound(Status(platform::Fail(c.err))), c.want) << c.name << " (as a status)";
  }
}

TEST(IsNotFoundTest, WrappedTextEndsWithTheAddress) {
  // The outermost wrap comes first in the text, so the address stays at the end; Wrapf formats its
  // argument into the prefix and keeps the kind.
  Error err = platform::Wrapf(platform::Wrap("resolve floating ip", ErrNotFound("203.0.113.7")),
                              "assign {}", 12);
  EXPECT_EQ(err.text(), "assign 12: resolve floating ip: floating ip not found: 203.0.113.7");
  EXPECT_TRUE(IsNotFound(err));
}

TEST(IsNotFoundTest, SuccessIsNotNotFound) {
  EXPECT_FALSE(IsNotFound(platform::OK()));
  EXPECT_FALSE(IsRetryableRequestError(platform::OK()));
}

}  // namespace
}  // namespace openstack
