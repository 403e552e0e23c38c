/*
 * Checks chunk offsets and filtering, and that a failing callback leaves the offset where it was.
 */
#include "sinkkit/block_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace strova::sinkkit {
namespace {

TEST(BlockWriterTest, NumbersChunksAndFilters) {
  std::vector<std::pair<int64_t, std::string>> written;
  BlockWriter w;
  // Only five-byte chunks are kept, so the ten-byte first chunk is dropped but still counted.
  w.FilterBlock = [](int64_t, std::string_view b) -> Result<bool> { return b.size() == 5; };
  w.OnWriteBlock = [&](int64_t off, std::string_view b) {
    written.emplace_back(off, std::string(b));
    return Error();
  };
  auto r1 = w.Write("0123456789");
  EXPECT_FALSE(r1.err);
  EXPECT_EQ(r1.value, 10u);
  auto r2 = w.Write("abcde");
  EXPECT_EQ(r2.value, 5u);
  // Only the second chunk reaches OnWriteBlock, at offset 10 because the dropped bytes advanced
  // the offset.
  EXPECT_EQ(written, (std::vector<std::pair<int64_t, std::string>>{{10, "abcde"}}));
  EXPECT_EQ(w.Offset(), 15);
}

TEST(BlockWriterTest, CallbackErrorsLeaveOffset) {
  const Error filter_err = Error::New("filter");
  const Error write_err = Error::New("write");
  struct Case {
    const char* name;
    Error filter, write;
  } cases[] = {{"filter fails", filter_err, {}}, {"write fails", {}, write_err}};
  for (const auto& c : cases) {
    BlockWriter w;
    w.FilterBlock = [&](int64_t, std::string_view) -> Result<bool> { return {true, c.filter}; };
    w.OnWriteBlock = [&](int64_t, std::string_view) { return c.write; };
    auto r = w.Write("abc");
    EXPECT_EQ(r.value, 0u) << c.name;
    // The returned error is the very object the failing callback returned.
    EXPECT_TRUE(r.err.SameAs(c.filter ? c.filter : c.write)) << c.name;
    EXPECT_EQ(w.Offset(), 0) << c.name;
  }
}

}  // namespace
}  // namespace strova::sinkkit
