/*
 * Exercises the stub listeners over real loopback sockets. A helper connects and turns what it
 * meets into a short text, which the tests compare before and after shutdown. One test covers port
 * parsing, log lines, a port conflict and closing through the context; the other calls Stop
 * directly.
 */
#include "internal/agentcore/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentcore/agent_testutil.h"

namespace agentcore {
namespace {

using platform::Context;
using testing::HasSubstr;

// Connects to 127.0.0.1:port and reads once: "eof" when the peer closed
// without a byte, "refused" when nothing listens, else what happened.
std::string knock(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    out = errno == ECONNREFUSED ? "refused" : "connect errno " + std::to_string(errno);
  } else {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // A recv of 0 means the peer closed in order; an error shows as "read -1".
    out = n == 0 ? "eof" : "read " + std::to_string(n);
  }
  ::close(fd);
  return out;
}

TEST(StubListenersTest, PortsFromTheOption) {
  testutil::LogCapture logs;
  const int p1 = testutil::FreePort();
  const int p2 = testutil::FreePort();
  auto ctx = Context::WithCancel(Context::Background());
  {
    // Mixes two good ports with a non-number, an empty piece and a number above 65535, to show
    // that bad pieces do not stop the later ones.
    StubListeners stubs(ctx, " " + std::to_string(p1) + ", x,,70000 , " + std::to_string(p2) + " ", *logs.logger(),
                        "127.0.0.1");
    EXPECT_EQ(stubs.Ports(), (std::vector<int>{p1, p2}));
    EXPECT_EQ(knock(p1), "eof");
    // A second knock shows that the accept loop goes on after its first connection.
    EXPECT_EQ(knock(p1), "eof");
    EXPECT_EQ(knock(p2), "eof");
    auto invalid = logs.Matching("invalid stub port");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_THAT(invalid[0], HasSubstr(R"(value=x err="strconv.Atoi: parsing \"x\": invalid syntax")"));
    // The closing quote in the pattern keeps "stub listener up" lines out of the count.
    auto failed = logs.Matching("msg=\"stub listener\"");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr(R"(port=70000 err="listen tcp: address 70000: invalid port")"));
    EXPECT_EQ(logs.Matching("stub listener up").size(), 2u);

    // A port taken already.
    StubListeners again(ctx, std::to_string(p1), *logs.logger(), "127.0.0.1");
    EXPECT_TRUE(again.Ports().empty());
    // The last match is taken because the failure for 70000 is already in the log.
    EXPECT_THAT(logs.Matching("msg=\"stub listener\"").back(), HasSubstr("bind: address already in use"));

    // The knocks follow without a wait, so the listeners must be shut down by the time Cancel
    // returns.
    ctx->Cancel();  // the program's stop closes them
    EXPECT_EQ(knock(p1), "refused");
    EXPECT_EQ(knock(p2), "refused");
  }
}

TEST(StubListenersTest, StopWithoutContext) {
  testutil::LogCapture logs;
  const int p = testutil::FreePort();
  StubListeners stubs(Context::Background(), std::to_string(p), *logs.logger(), "127.0.0.1");
  EXPECT_EQ(knock(p), "eof");
  // The destructor calls Stop once more afterwards, which must do nothing.
  stubs.Stop();
  EXPECT_EQ(knock(p), "refused");
}

}  // namespace
}  // namespace agentcore
