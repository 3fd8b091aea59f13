/*
 * Tests the capture by raising real signals in the test process and watching the context, the
 * noted signal and the installed handlers. The handler only passes a byte to a watcher thread, so
 * a test waits for the context after raising a captured signal. Signal actions and the single
 * capture slot belong to the whole process, so each test has to give both back before the next one
 * runs.
 */
#include "internal/platform/signals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

// Waits (bounded, in real time) until the context ends.
bool waitDone(const ContextPtr& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nobody notifies the variable and the predicate stays false, so the wait ends only when the
  // token is stopped or the time runs out. Done() then tells which it was.
  cv.wait_for(lk, ctx->Token(), std::chrono::seconds(30), [] { return false; });
  return ctx->Done();
}

// The handler currently installed for sig.
void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  // With a null new action, sigaction only reads the current one.
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalCapture, EachCapturedSignalCancelsTheContext) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto cap = SignalCapture::Install(Context::Background(), {SIGINT, SIGTERM});
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    auto& c = **cap;
    EXPECT_FALSE(c.Context()->Done());
    EXPECT_EQ(c.Received(), 0);
    ASSERT_EQ(raise(sig), 0);
    ASSERT_TRUE(waitDone(c.Context()));
    // Safe to read at once: the watcher notes the signal before it cancels the context.
    EXPECT_EQ(c.Received(), sig);
    EXPECT_TRUE(Is(*c.Context()->Err(), ErrCanceled));
    // A second signal during shut-down is absorbed too (the test process
    // would end here otherwise) and does not change the first one noted.
    ASSERT_EQ(raise(sig == SIGINT ? SIGTERM : SIGINT), 0);
    // Stop joins the watcher, so the value checked next can no longer change.
    c.Stop();
    EXPECT_EQ(c.Received(), sig);
  }
}

// What stops a program: interrupt, terminate and hang-up; a hang-up ignored
// from the start (nohup) stays ignored.
TEST(SignalCapture, TheStopSignalsIncludeAHangUpUnlessItIsIgnored) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Destroyed at the end of each round, which frees the slot for the next Install.
    auto cap = SignalCapture::InstallStop(Context::Background());
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    ASSERT_EQ(raise(sig), 0);
    ASSERT_TRUE(waitDone((*cap)->Context()));
    EXPECT_EQ((*cap)->Received(), sig);
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  // Has to come before InstallStop, which looks at the SIGHUP action once, when called, to decide
  // whether to capture it.
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  {
    auto cap = SignalCapture::InstallStop(Context::Background());
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    EXPECT_NE(handlerOf(SIGTERM), SIG_IGN);
    ASSERT_EQ(raise(SIGHUP), 0);  // ignored: the test process goes on
    EXPECT_FALSE((*cap)->Context()->Done());
    EXPECT_EQ((*cap)->Received(), 0);
  }
  ASSERT_EQ(sigaction(SIGHUP, &before, nullptr), 0);
}

TEST(SignalCapture, StopRestoresThePreviousActions) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  // SIGTERM starts out ignored so that putting back the previous action can be told apart from a
  // reset to the default.
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &before), 0);
  const auto intBefore = handlerOf(SIGINT);
  {
    auto cap = SignalCapture::Install(Context::Background(), {SIGINT, SIGTERM});
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    EXPECT_NE(handlerOf(SIGTERM), SIG_IGN);
    EXPECT_NE(handlerOf(SIGINT), intBefore);
    (*cap)->Stop();
    EXPECT_EQ(handlerOf(SIGTERM), SIG_IGN);
    EXPECT_EQ(handlerOf(SIGINT), intBefore);
    (*cap)->Stop();  // twice is harmless
  }
  // The destructor stops a capture that was not stopped.
  {
    auto cap = SignalCapture::Install(Context::Background(), {SIGTERM});
    ASSERT_TRUE(cap.has_value());
  }
  EXPECT_EQ(handlerOf(SIGTERM), SIG_IGN);
  // Puts back the action from before the test, since the ignored SIGTERM would otherwise carry
  // over into later tests.
  sigaction(SIGTERM, &before, nullptr);
}

TEST(SignalCapture, OneCaptureAtATime) {
  auto first = SignalCapture::Install(Context::Background(), {SIGTERM});
  ASSERT_TRUE(first.has_value());
  // Asks for a different signal on purpose: the limit is one capture per process, not one per
  // signal.
  auto second = SignalCapture::Install(Context::Background(), {SIGINT});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "signal capture: already installed");
  (*first)->Stop();
  // The first capture still exists here, so it is Stop that frees the slot, not destruction.
  auto third = SignalCapture::Install(Context::Background(), {SIGINT});
  EXPECT_TRUE(third.has_value()) << "a stopped capture frees the place";
}

TEST(SignalCapture, ContextEndsWithItsParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto cap = SignalCapture::Install(parent, {SIGTERM});
  ASSERT_TRUE(cap.has_value());
  parent->Cancel();
  // Checked without waiting: cancelling the parent reaches the child directly, not through the
  // watcher thread.
  EXPECT_TRUE((*cap)->Context()->Done());
  // Zero tells an end through the parent from one through a signal.
  EXPECT_EQ((*cap)->Received(), 0);
}

TEST(SignalCapture, AnUnchangeableSignalFailsAndLeavesNothingChanged) {
  const auto intBefore = handlerOf(SIGINT);
  // SIGKILL's action cannot be changed. SIGINT comes first, so its handler is already replaced
  // when the failure occurs and has to be rolled back.
  auto cap = SignalCapture::Install(Context::Background(), {SIGINT, SIGKILL});
  ASSERT_FALSE(cap.has_value());
  EXPECT_NE(cap.error().text().find("sigaction"), std::string::npos) << cap.error().text();
  EXPECT_EQ(handlerOf(SIGINT), intBefore);
  EXPECT_TRUE(SignalCapture::Install(Context::Background(), {SIGINT}).has_value()) << "nothing stays installed";
}

}  // namespace
}  // namespace platform
