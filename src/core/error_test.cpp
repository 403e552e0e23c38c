/*
 * Tests identity, wrapping, and the code and errno lookups of Error, plus structured binding of
 * Result.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/result.h"

namespace strova {
namespace {

const Error kSentinel = Error::New("function wants to exit");

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.Ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  // Wrapping success stays success, and no node is created.
  EXPECT_TRUE(Wrap(e, "x - ").Ok());
}

TEST(ErrorTest, SentinelFoundThroughWrapping) {
  Error wrapped = Wrap(Wrap(kSentinel, "step: "), "outer - ");
  EXPECT_EQ(wrapped.Text(), "outer - step: function wants to exit");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Same text, other identity.
  EXPECT_FALSE(Is(Error::New("function wants to exit"), kSentinel));
  // %v cuts the chain.
  Error flat = Flatten(kSentinel, "outer - ");
  EXPECT_EQ(flat.Text(), "outer - function wants to exit");
  EXPECT_FALSE(Is(flat, kSentinel));
}

TEST(ErrorTest, CodeAndErrnoSurviveWrapping) {
  // The code sits on the innermost node and is still found through two wrappers.
  Error paused = Error::WithCode(1001, "rpc error: code = 1001 desc = paused");
  Error wrapped = Wrap(Wrap(paused, "failed to approve backup - "), "runner: ");
  ASSERT_TRUE(CodeOf(wrapped).has_value());
  EXPECT_EQ(*CodeOf(wrapped), 1001);
  EXPECT_FALSE(CodeOf(Error::New("plain")).has_value());

  // The message text comes from strerror_r, so only a substring of it is checked.
  Error sys = Wrap(Error::FromErrno(ENOENT, "open x: "), "failed to open file - ");
  EXPECT_EQ(SysErrnoOf(sys), ENOENT);
  EXPECT_NE(sys.Text().find("No such file"), std::string::npos);
}

TEST(ResultTest, StructuredBinding) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Error::New("bad");
    return 7;
  };
  auto [v, err] = f(false);
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(err.Ok());
  auto r = f(true);
  EXPECT_FALSE(r.Ok());
  // A Result built from an Error holds a value-initialized int, 0.
  EXPECT_EQ(r.value, 0);
}

}  // namespace
}  // namespace strova
