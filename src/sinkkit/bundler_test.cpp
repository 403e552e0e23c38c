/*
 * Drives Bundler with integer items of one fixed weight and records each handed-over batch,
 * checking batch sizes, item order and behaviour after a failed hand-over.
 */
#include "sinkkit/bundler.h"

#include <gtest/gtest.h>

#include <string>

namespace strova::sinkkit {
namespace {

struct Recorder {
  std::vector<std::vector<int>> batches;
  Error fail;  // returned (once) instead of taking the batch

  Bundler<int> Make(uint64_t max, uint64_t weight) {
    Bundler<int> b;
    b.OnBundle = [this](std::vector<int>& batch) {
      // std::exchange clears fail as it returns it, so only the next hand-over fails and a retry
      // succeeds.
      if (fail) return std::exchange(fail, Error());
      batches.push_back(std::move(batch));
      return Error();
    };
    b.Stat = [weight](const int&) { return weight; };
    b.MaxSize = max;
    return b;
  }
};

TEST(BundlerTest, BatchesByWeight) {
  // Read stage: eight items of 262144 reach exactly 2097152, so the ninth starts a new batch,
  // giving 8 and 1; weight 1 under limit 8 gives 8, 8, 3; items of 11 above 10 each sit alone.
  struct Case {
    const char* name;
    uint64_t max, weight;
    int items;
    std::vector<size_t> sizes_after_flush;
  } cases[] = {
      {"read stage", 2097152, 262144, 9, {8, 1}},
      {"acknowledge stage", 8, 1, 19, {8, 8, 3}},
      {"heavier than the limit", 10, 11, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    Recorder r;
    Bundler<int> b = r.Make(c.max, c.weight);
    for (int i = 0; i < c.items; ++i) ASSERT_FALSE(b.Add(i)) << c.name;
    ASSERT_FALSE(b.Flush());
    ASSERT_FALSE(b.Flush()) << "a second flush calls nothing";
    std::vector<size_t> sizes;
    int next = 0;
    for (const auto& batch : r.batches) {
      sizes.push_back(batch.size());
      // Items must come out in the order added, with none lost or repeated across batches.
      for (int x : batch) EXPECT_EQ(x, next++) << c.name;
    }
    EXPECT_EQ(sizes, c.sizes_after_flush) << c.name;
  }
}

// An item heavier than MaxSize is held rather than handed over at once; the next Add sends it.
TEST(BundlerTest, HeavyItemWaitsForNextAdd) {
  Recorder r;
  Bundler<int> b = r.Make(10, 11);
  ASSERT_FALSE(b.Add(1));
  EXPECT_TRUE(r.batches.empty());
  EXPECT_EQ(b.Pending(), std::vector<int>{1});
  ASSERT_FALSE(b.Add(2));
  EXPECT_EQ(r.batches, (std::vector<std::vector<int>>{{1}}));
}

// With MaxSize 2 and weight 1, adding 3 to [1, 2] triggers a hand-over; when that fails 3 is not
// added, and retrying hands over [1, 2] and keeps 3.
TEST(BundlerTest, CallbackFailureKeepsBatch) {
  Recorder r;
  Bundler<int> b = r.Make(2, 1);
  ASSERT_FALSE(b.Add(1));
  ASSERT_FALSE(b.Add(2));
  const Error boom = Error::New("send failed");
  r.fail = boom;
  EXPECT_TRUE(b.Add(3).SameAs(boom));
  EXPECT_EQ(b.Pending(), (std::vector<int>{1, 2}));
  ASSERT_FALSE(b.Add(3));
  EXPECT_EQ(r.batches, (std::vector<std::vector<int>>{{1, 2}}));

  r.fail = boom;
  EXPECT_TRUE(b.Flush().SameAs(boom));
  EXPECT_EQ(b.Pending(), std::vector<int>{3});
  ASSERT_FALSE(b.Flush());
  EXPECT_EQ(r.batches.back(), std::vector<int>{3});
}

TEST(MapTest, TransformsInOrder) {
  std::vector<int> in = {3, 1, 2};
  int calls = 0;
  auto out = Map(in, [&](const int& x) { return std::to_string(x * 10 + calls++); });
  EXPECT_EQ(out, (std::vector<std::string>{"30", "11", "22"}));
  EXPECT_TRUE(Map(std::vector<int>{}, [](const int& x) { return x; }).empty());
}

}  // namespace
}  // namespace strova::sinkkit
