/*
 * Drives BlockPrefetch against a CountingSource that serves predictable bytes, can fail chosen
 * digests and counts every look-up. The cases check bytes and order under several chunk and budget
 * sizes. They also check that blocks an answer leaves out are never read once known, and that a
 * failing look-up does not fail its neighbours. Out-of-order or repeated takes must fall back to
 * single reads.
 */
#include "testsupport/peer/block_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace strova::testsupport {
namespace {

// Block "d<k>" holds `size` copies of the letter of k; `failing` digests
// fail their look-up; every look-up is counted.
class CountingSource final : public DownloadSource {
 public:
  CountingSource(size_t size, std::set<std::string> failing) : size_(size), failing_(std::move(failing)) {}

  std::unique_ptr<DownloadCursor> Entries() const override { return nullptr; }

  Result<std::string> Block(const std::string& digest) const override {
    std::lock_guard lock(mu_);
    ++reads_[digest];
    if (failing_.count(digest) > 0) return Error::New("no block " + digest);
    return Bytes(digest);
  }

  Result<std::vector<std::string>> Blocks(const std::vector<std::string>& digests) const override {
    std::lock_guard lock(mu_);
    // How far reading ran ahead: blocks read in earlier look-ups minus blocks taken, measured as
    // each look-up starts.
    max_ahead_ = std::max(max_ahead_, read_ - taken.load());
    std::vector<std::string> out;
    for (const std::string& d : digests) {
      ++reads_[d];
      // One failing digest fails the whole look-up, after counting the reads before it.
      if (failing_.count(d) > 0) return Error::New("no block " + d);
      out.push_back(Bytes(d));
    }
    read_ += digests.size();
    return out;
  }

  std::string Bytes(const std::string& digest) const {
    // Block "d7" is 'h' repeated size times; "d27" wraps round to 'b'.
    return std::string(size_, static_cast<char>('a' + std::stoi(digest.substr(1)) % 26));
  }
  int Reads(const std::string& digest) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(digest);
    return it == reads_.end() ? 0 : it->second;
  }
  size_t MaxAhead() const {
    std::lock_guard lock(mu_);
    return max_ahead_;
  }
  std::atomic<size_t> taken{0};

 private:
  const size_t size_;
  const std::set<std::string> failing_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> reads_;
  mutable size_t read_ = 0;
  mutable size_t max_ahead_ = 0;
};

std::vector<std::string> Digests(size_t n) {
  std::vector<std::string> out;
  for (size_t k = 0; k < n; ++k) out.push_back("d" + std::to_string(k));
  return out;
}

// Served as a download serves them: each group answered, then its wanted
// blocks taken in order.
struct ServeCase {
  const char* name;
  size_t blocks, group, chunk, budget_blocks;
  size_t keep_every;  // of each group, the blocks whose number is a multiple
};

TEST(BlockPrefetchTest, ServesEveryWantedBlockInOrderWithinItsBudget) {
  const ServeCase cases[] = {
      {"all of one group", 20, 256, 8, 1000, 1},
      {"several groups, budget below a chunk", 100, 16, 8, 3, 1},
      {"one block a chunk, one block of budget", 30, 7, 1, 1, 1},
      {"every third block asked for", 100, 10, 4, 8, 3},
      {"nothing asked for", 40, 10, 8, 8, 0},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = 1000;
    CountingSource source(size, {});
    BlockPrefetch ahead(source, Digests(c.blocks), c.chunk, c.budget_blocks * size);
    for (size_t bs = 0; bs < c.blocks; bs += c.group) {
      const size_t be = std::min(c.blocks, bs + c.group);
      std::vector<size_t> wanted;
      for (size_t k = bs; k < be; ++k) {
        // A keep_every of 0 asks for nothing, so no block is taken and the prefetcher only runs
        // until it is destroyed.
        if (c.keep_every != 0 && k % c.keep_every == 0) wanted.push_back(k);
      }
      ahead.Answered(bs, be, wanted);
      for (size_t k : wanted) {
        auto [data, err] = ahead.Take(k);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(data, source.Bytes("d" + std::to_string(k)));
        ++source.taken;
      }
    }
    // Never more read ahead than the budget and the look-up under way
    // (counted where every block read is also taken).
    if (c.keep_every == 1) {
      // Example: a budget of 3 blocks and a chunk of 8 allow up to 11 blocks read and not yet
      // taken.
      EXPECT_LE(source.MaxAhead(), c.budget_blocks + c.chunk);
    }
  }
}

TEST(BlockPrefetchTest, BlocksAnAnswerLeavesOutAreNotReadOnceItIsKnown) {
  CountingSource source(100, {});
  // A budget of one block: the thread reads its first look-up, then waits.
  BlockPrefetch ahead(source, Digests(40), 4, 100);
  // If the thread already read blocks 0 to 3, this answer drops 0, 1 and 3 at once; block 2 still
  // fills the budget until taken, and then the thread skips straight to 30.
  ahead.Answered(0, 40, {2, 30});
  auto [first, ferr] = ahead.Take(2);
  ASSERT_FALSE(ferr);
  auto [last, lerr] = ahead.Take(30);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(last, source.Bytes("d30"));
  // Blocks 0 to 3 may have been read before the answer arrived, so only the later ones are
  // checked.
  for (size_t k = 4; k < 40; ++k) {
    if (k == 30) continue;
    EXPECT_EQ(source.Reads("d" + std::to_string(k)), 0) << k;
  }
}

TEST(BlockPrefetchTest, AFailedBlockKeepsItsOwnErrorAndSparesTheOthersOfItsLookUp) {
  CountingSource source(10, {"d5"});
  // A chunk of 8 puts all eight digests in one look-up, which d5 makes fail; every Take then reads
  // its block alone, and only d5's read errs.
  BlockPrefetch ahead(source, Digests(8), 8, 1 << 20);
  ahead.Answered(0, 8, {0, 1, 2, 3, 4, 5, 6, 7});
  for (size_t k = 0; k < 8; ++k) {
    auto [data, err] = ahead.Take(k);
    if (k == 5) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("no block d5"), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << k << ": " << err.Text();
    EXPECT_EQ(data, source.Bytes("d" + std::to_string(k)));
  }
}

TEST(BlockPrefetchTest, BlocksTakenOutOfOrderOrTwiceAreReadAgain) {
  CountingSource source(10, {});
  BlockPrefetch ahead(source, Digests(6), 2, 1 << 20);
  ahead.Answered(0, 6, {1, 3, 4});
  // Taking 3 first moves the floor past 1, so block 1 and the second 3 are read alone from the
  // source.
  for (size_t k : {3, 1, 3, 4}) {
    auto [data, err] = ahead.Take(k);
    ASSERT_FALSE(err) << k;
    EXPECT_EQ(data, source.Bytes("d" + std::to_string(k)));
  }
  // Index 6 is past the six digests, so the call errs without waiting.
  EXPECT_TRUE(ahead.Take(6).err);
}

}  // namespace
}  // namespace strova::testsupport
