/*
 * Tests IndexedHandle with an opener that counts its calls and opens /dev/null, or fails when
 * asked. The call count shows when the handle really reopens. The tests check that an index is
 * opened once, that a new index or a return to an earlier one opens again, and that a failed
 * opening is not tried again for its index.
 */
#include "agent/restore/indexed_handle.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace strova::helpers {
namespace {

using platform::fs::UniqueFd;

// Fn captures the counter by pointer, so every opener it returns adds to the same calls and reads
// fail as it stands when called.
struct CountingOpener {
  int calls = 0;
  bool fail = false;
  IndexedHandle::Opener Fn() {
    return [this]() -> Result<UniqueFd> {
      ++calls;
      if (fail) return Error::New("cannot open");
      return platform::fs::Open("/dev/null", O_RDONLY);
    };
  }
};

TEST(IndexedHandleTest, OpensOncePerIndex) {
  IndexedHandle h;
  EXPECT_EQ(h.syn(), -1);
  EXPECT_FALSE(h.HasHandle());
  CountingOpener o;
  ASSERT_FALSE(h.OpenHandle(3, o.Fn()));
  int first = h.GetHandle();
  EXPECT_GE(first, 0);
  ASSERT_FALSE(h.OpenHandle(3, o.Fn()));
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(h.GetHandle(), first);

  // A new index closes the file and opens again; going back opens again too.
  ASSERT_FALSE(h.OpenHandle(4, o.Fn()));
  ASSERT_FALSE(h.OpenHandle(3, o.Fn()));
  EXPECT_EQ(o.calls, 3);
  EXPECT_EQ(h.syn(), 3);

  h.Close();
  EXPECT_FALSE(h.HasHandle());
  EXPECT_EQ(h.syn(), 3);
  // Closed but the same index: still nothing to do.
  ASSERT_FALSE(h.OpenHandle(3, o.Fn()));
  EXPECT_EQ(o.calls, 3);
}

TEST(IndexedHandleTest, AFailedOpeningIsRememberedForItsIndex) {
  IndexedHandle h;
  CountingOpener o;
  ASSERT_FALSE(h.OpenHandle(1, o.Fn()));
  o.fail = true;
  Error err = h.OpenHandle(2, o.Fn());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot open");
  EXPECT_FALSE(h.HasHandle());
  EXPECT_EQ(h.GetHandle(), -1);
  EXPECT_FALSE(h.OpenHandle(2, o.Fn()));
  EXPECT_EQ(o.calls, 2);
  EXPECT_FALSE(h.HasHandle());
}

}  // namespace
}  // namespace strova::helpers
