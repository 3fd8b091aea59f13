// The site icon: answered at /favicon.ico with or without a session, so that
// no page load ends in a failed request for it.
#include <string>

#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"
#include "internal/dashboard/server.h"

namespace dashboard {
namespace {

using testutil::ServerFixture;

TEST(Favicon, AnsweredWithoutALogin) {
  ServerFixture f;
  const auto icon = staticFS().Read("favicon.ico");
  ASSERT_TRUE(icon);
  // An ICO file: reserved 0, type 1 (icon), at least one image.
  ASSERT_GE(icon->size(), 6u);
  EXPECT_EQ(std::string(icon->substr(0, 4)), std::string("\0\0\1\0", 4));
  struct Case {
    std::string method;
    bool signedIn;
  } cases[] = {{"GET", false}, {"HEAD", false}, {"GET", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.signedIn ? " with a session" : " without a session"));
    auto w = f.Do(c.method, "/favicon.ico", {}, {}, c.signedIn);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "image/x-icon");
    EXPECT_EQ(w.SentHeader().Get("Location"), "");
    // HEAD writes the bytes too; the server sends only their length.
    EXPECT_EQ(w.Body(), std::string(*icon));
  }
  // Only the icon is open: its neighbours still need a login.
  EXPECT_EQ(f.Do("GET", "/favicon.icox", {}, {}, false).Status(), 303);
  EXPECT_EQ(f.Do("GET", "/favicon.ico/x", {}, {}, false).Status(), 303);
}

}  // namespace
}  // namespace dashboard
