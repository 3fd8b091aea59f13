/*
 * Checks that an error's text, kind, cause and HTTP status come through wrapping, copying and the
 * return macros. Most tests build a chain with Wrap, Wrapf or WithCause and then search it with Is
 * or HTTPStatusOf. The small functions near the end exist to give the macros an enclosing function
 * to return from.
 */
#include "internal/platform/errors.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Constants at namespace scope have static storage, which the kinds need because an Error keeps
// only their address.
constexpr ErrorKind kMissing{"not found"};
constexpr ErrorKind kOtherMissing{"not found"};  // same text, a different kind
constexpr ErrorKind kBusy{"busy"};

TEST(ErrorTest, KindErrorCarriesKindAndText) {
  Error e = kMissing;
  EXPECT_EQ(e.text(), "not found");
  EXPECT_EQ(e.kind(), &kMissing);
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_TRUE(Is(e, kMissing));
  EXPECT_FALSE(Is(e, kBusy));
}

TEST(ErrorTest, KindsAreComparedByIdentityNotText) {
  Error e = kMissing;
  EXPECT_FALSE(Is(e, kOtherMissing));
  // The same kind does match itself, so the failed match above comes from identity and not from a
  // broken kind.
  EXPECT_TRUE(Is(Error(kOtherMissing), kOtherMissing));
  EXPECT_FALSE(Is(Error(kOtherMissing), kMissing));
}

TEST(ErrorTest, ErrorfHasNoKindEvenWhenTextMatchesAKind) {
  Error e = Errorf("not {}", "found");
  EXPECT_EQ(e.text(), "not found");
  EXPECT_EQ(e.kind(), nullptr);
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(Is(e, kMissing));
  EXPECT_FALSE(Is(Error(std::string("not found")), kMissing));
}

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsKind) {
  // kBusy turns into a temporary Error here; the wrapper copies it, so cause() stays valid after
  // the statement.
  Error e = Wrap("open sqlite", kBusy);
  EXPECT_EQ(e.text(), "open sqlite: busy");
  EXPECT_TRUE(Is(e, kBusy));
  EXPECT_FALSE(Is(e, kMissing));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "busy");
  EXPECT_EQ(e.cause()->kind(), &kBusy);
  // The wrapper itself has no kind; only its cause does.
  EXPECT_EQ(e.kind(), nullptr);
}

TEST(ErrorTest, KindSurvivesManyLayersOfAllWrappingForms) {
  Error e = kMissing;
  // The text grows from "not found" to "ip 17: not found", then gets parentheses from WithCause,
  // then the "orchestrator: " prefix. Each step copies the old e into the new chain before e is
  // assigned.
  e = Wrapf(e, "ip {}", 17);
  e = Error::WithCause("claim failed (" + e.text() + ")", e);
  e = Wrap("orchestrator", e);
  for (int i = 0; i < 50; i++) e = Wrap("layer", e);
  // The kind sits 53 wrappings down: three different ones and 50 equal layers.
  EXPECT_TRUE(Is(e, kMissing));
  EXPECT_FALSE(Is(e, kOtherMissing));
  EXPECT_FALSE(Is(e, kBusy));
  std::string want = "orchestrator: claim failed (ip 17: not found)";
  for (int i = 0; i < 50; i++) want = "layer: " + want;
  EXPECT_EQ(e.text(), want);
}

TEST(ErrorTest, WithCauseUsesTextAsGiven) {
  Error e = Error::WithCause("address \"x\" is busy", kBusy);
  EXPECT_EQ(e.text(), "address \"x\" is busy");
  EXPECT_TRUE(Is(e, kBusy));
}

TEST(ErrorTest, WrappingAPlainErrorKeepsNoKind) {
  Error e = Wrap("read", Errorf("short read of {} bytes", 3));
  EXPECT_EQ(e.text(), "read: short read of 3 bytes");
  EXPECT_FALSE(Is(e, kMissing));
}

TEST(ErrorTest, CopiesAreIndependentOfTheOriginal) {
  Error inner = Wrap("inner", kBusy);
  Error outer = Wrap("outer", inner);
  // Replacing inner must not reach into outer, which holds its own copy.
  inner = Errorf("replaced");
  EXPECT_EQ(outer.text(), "outer: inner: busy");
  EXPECT_TRUE(Is(outer, kBusy));
  Error copy = outer;
  // The copy shares the cause with outer, and that shared ownership keeps it alive when outer is
  // replaced.
  outer = Errorf("gone");
  EXPECT_TRUE(Is(copy, kBusy));
  EXPECT_EQ(copy.cause()->text(), "inner: busy");
}

Status maybeFail(bool fail) {
  if (fail) return Fail(Wrap("step", kBusy));
  return OK();
}

Result<int> valueOr(bool fail) {
  if (fail) return Fail(kMissing);
  return 7;
}

Result<int> addOne(bool fail) {
  // The macro expands to several statements and declares v in this scope, so it needs a braced
  // block and cannot be the lone body of an `if`. On success v is 7 and the result 8.
  PLATFORM_ASSIGN_OR_RETURN(int v, valueOr(fail));
  return v + 1;
}

Status chain(bool fail) {
  PLATFORM_RETURN_IF_ERROR(maybeFail(fail));
  // Fails as well, but with another text, so the test can tell an early return from running to the
  // end.
  return Fail(Errorf("reached the end"));
}

TEST(ErrorTest, ReturnMacrosPassErrorsThrough) {
  auto ok = addOne(false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 8);
  auto bad = addOne(true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kMissing));

  Status early = chain(true);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "step: busy");
  EXPECT_TRUE(Is(early.error(), kBusy));
  Status late = chain(false);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "reached the end");
}

TEST(ErrorTest, KindWithOwnTextAndHTTPStatusSurviveWrapping) {
  Error own = Error::OfKind("not found: 10.0.0.1", kMissing);
  Error wrapped = Wrap("outer", Wrap("inner", own));
  EXPECT_EQ(wrapped.text(), "outer: inner: not found: 10.0.0.1");
  EXPECT_TRUE(Is(wrapped, kMissing));
  EXPECT_FALSE(Is(wrapped, kOtherMissing));

  EXPECT_EQ(HTTPStatusOf(Errorf("plain")), 0);
  // WithHTTPStatus can only be called on a temporary or a moved error, hence the chained call.
  Error status = Errorf("status 503").WithHTTPStatus(503);
  // Both wrappers carry 0, so the search goes on to the 503 at the bottom.
  EXPECT_EQ(HTTPStatusOf(Wrap("a", Wrap("b", status))), 503);
  // The nearest status wins.
  EXPECT_EQ(HTTPStatusOf(Wrap("a", status).WithHTTPStatus(429)), 429);
}

}  // namespace
}  // namespace platform
