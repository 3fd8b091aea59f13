#include "internal/platform/client_log.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The lines a logger wrote, and the threads that wrote them.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::thread::id> writers;
  std::shared_ptr<Logger> log = std::make_shared<Logger>([this](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
    writers.push_back(std::this_thread::get_id());
  });
  // The records not logged, as the count lines tell them.
  long notLogged() {
    std::lock_guard lk(mu);
    const std::string key = "msg=\"client records not logged\" count=";
    long n = 0;
    for (const auto& l : lines) {
      const size_t at = l.find(key);
      if (at != std::string::npos) n += std::stol(l.substr(at + key.size()));
    }
    return n;
  }
  size_t count(std::string_view part) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
};

// A crowd of many addresses gets a bounded number of records a window and
// one count of the rest; the count comes once a window while there is one,
// and the records are written by the log's own thread.
TEST(ClientLogTest, ACrowdOfAddressesGetsABoundedNumberOfRecordsAndACount) {
  Captured cap;
  FakeClock clock(WallTime{});
  ClientLogLimits limits;
  limits.per_client = 2;
  limits.overall = 10;
  limits.window = 10s;
  ClientLog log(cap.log, clock, limits);
  for (int i = 0; i < 3000; i++) log.Warn(fmt::format("10.0.{}.{}", i / 250, i % 250), "refused", {Attr("n", i)});
  log.Flush();
  EXPECT_EQ(cap.count("msg=refused"), 10u);
  EXPECT_EQ(cap.count("client records not logged"), 0u);  // not before a window has passed

  clock.Advance(10s);
  log.Flush();
  EXPECT_EQ(cap.count("msg=\"client records not logged\" count=2990 window=10s"), 1u);
  log.Flush();
  EXPECT_EQ(cap.count("client records not logged"), 1u);  // nothing more to count

  // One address alone is held to its own bound within the overall one; an
  // empty client key skips it.
  clock.Advance(10s);
  for (int i = 0; i < 5; i++) log.Warn("10.9.9.9", "one", {});
  for (int i = 0; i < 5; i++) log.Warn("", "unkeyed", {});
  log.Flush();
  EXPECT_EQ(cap.count("msg=one"), 2u);
  EXPECT_EQ(cap.count("msg=unkeyed"), 5u);
  clock.Advance(10s);
  log.Flush();
  EXPECT_EQ(cap.notLogged(), 2993);
  // At most one count a window (this one's may have come in two parts).
  EXPECT_LE(cap.count("client records not logged"), 3u);

  std::lock_guard lk(cap.mu);
  for (const auto& id : cap.writers) EXPECT_NE(id, std::this_thread::get_id());
}

// Records past the queue are counted, not kept; what waits is written and
// the count logged when the log ends.
TEST(ClientLogTest, TheQueueIsBoundedAndTheEndWritesTheCount) {
  Captured cap;
  FakeClock clock(WallTime{});
  std::mutex block;
  // A sink that blocks holds the writer, so the queue fills.
  std::unique_lock held(block);
  auto slow = std::make_shared<Logger>([&](std::string_view l) {
    std::lock_guard lk(block);
    std::lock_guard c(cap.mu);
    cap.lines.emplace_back(l);
  });
  ClientLogLimits limits;
  limits.overall = 1000;
  limits.queue = 4;
  {
    ClientLog log(slow, clock, limits);
    for (int i = 0; i < 100; i++) log.Warn("", "r", {});
    held.unlock();
  }
  // At most the queue's four waited, and as many the writer had taken.
  EXPECT_GE(cap.count("msg=r"), 4u);
  EXPECT_LE(cap.count("msg=r"), 8u);
  EXPECT_EQ(cap.count("client records not logged"), 1u);
}

}  // namespace
}  // namespace platform
