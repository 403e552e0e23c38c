/*
 * Tests the bound, copy and cut, and a concurrent copy-then-cut loop against a writer thread.
 */
#include "sinkkit/linebuffer/linebuffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace strova::linebuffer {
namespace {

using Lines = std::vector<std::string>;

TEST(LineBufferTest, BoundedCopyAndCut) {
  // With a cap of 2, line "c" is dropped.
  auto b = NewLineBuffer(2);
  b->AddLine("a");
  b->AddLine("b");
  b->AddLine("c");
  EXPECT_EQ(b->CopyLines(5), (Lines{"a", "b"}));
  EXPECT_EQ(b->CopyLines(1), (Lines{"a"}));
  EXPECT_EQ(b->CopyLines(0), Lines{});
  b->CutLines(0);
  EXPECT_EQ(b->CopyLines(5), (Lines{"a", "b"}));
  b->CutLines(1);
  EXPECT_EQ(b->CopyLines(5), (Lines{"b"}));
  // The cut of "a" made room, so "d" is kept after "b".
  b->AddLine("d");
  EXPECT_EQ(b->CopyLines(5), (Lines{"b", "d"}));
  b->CutLines(10);
  EXPECT_EQ(b->CopyLines(5), Lines{});
}

// Lines added between a copy and the cut of what was sent stay.
TEST(LineBufferTest, ConcurrentAddAndCut) {
  LineBuffer b(10000);
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) b.AddLine(std::to_string(i));
  });
  size_t taken = 0;
  std::vector<std::string> seen;
  // Cutting exactly as many lines as were copied keeps any lines added in between. Every line is
  // seen once, in the order written.
  while (taken < 5000) {
    Lines got = b.CopyLines(1000);
    seen.insert(seen.end(), got.begin(), got.end());
    b.CutLines(static_cast<int64_t>(got.size()));
    taken += got.size();
    // When nothing is copied, yields so the writer can run.
    if (got.empty()) std::this_thread::yield();
  }
  writer.join();
  ASSERT_EQ(seen.size(), 5000u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

}  // namespace
}  // namespace strova::linebuffer
