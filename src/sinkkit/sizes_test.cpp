/*
 * Checks FormatSize at each unit boundary, just below the first ones, and past PB, where 2^60 and
 * the uint64 maximum stay in PB, and checks that ReadableSize appends the exact byte count.
 */
#include "sinkkit/sizes.h"

#include <gtest/gtest.h>

#include <limits>

namespace strova::sinkkit {
namespace {

TEST(SizesTest, FormatSize) {
  struct Case {
    uint64_t size;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842624, "1.00 PB"},
      {uint64_t{1} << 60, "1024.00 PB"},
      {std::numeric_limits<uint64_t>::max(), "16384.00 PB"},
  };
  // Streaming the size names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.size), c.want) << c.size;
}

TEST(SizesTest, ReadableSize) {
  EXPECT_EQ(ReadableSize(1536), "1.50 KB (1536 bytes)");
  EXPECT_EQ(ReadableSize(512), "512 B (512 bytes)");
}

}  // namespace
}  // namespace strova::sinkkit
