#include "agent/restore/local_copy.h"

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

class LocalCopyTest : public ::testing::Test {
 protected:
  RestoreEntry Entry(uint64_t size) {
    RestoreEntry e;
    e.ok = true;
    e.plain_file = true;
    e.size = size;
    e.have_local = true;
    e.local_root = tmp_.path();
    e.local_name = "copy";
    e.recorded = tmp_.path() + "/copy";
    return e;
  }

  datatransport::Block Digest(uint64_t offset, std::string_view data) {
    auto [hash, err] = tree::HashBlock(static_cast<int64_t>(offset), data);
    EXPECT_FALSE(err);
    datatransport::Block b;
    b.set_syn(0);
    b.set_offset(offset);
    b.set_data(std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
    return b;
  }

  testsupport::TempDir tmp_{"strova-local-copy"};
  RootFolders roots_;
  RestoreTally tally_;
  datatransport::File f_;
  LocalCopy::OwnerFn owner_ = [] { return std::optional<uint32_t>(); };
};

// Only the block's recorded length is compared: a local copy that grew past
// its recorded size still matches in its last block.
TEST_F(LocalCopyTest, MatchesOnlyTheBlockItHolds) {
  testsupport::WriteFile(tmp_.path() + "/copy", "recorded data and more");
  const RestoreEntry e = Entry(13);
  LocalCopy local(roots_, /*in_place=*/false, tally_);
  LocalCopy::InPlace in_place;
  auto [match, err] = local.Compare(Digest(0, "recorded data"), e, f_, 0, owner_, in_place);
  ASSERT_FALSE(err);
  ASSERT_TRUE(match);
  EXPECT_EQ(*match, "recorded data");
  EXPECT_FALSE(local.Compare(Digest(0, "recorded dat!"), e, f_, 0, owner_, in_place).value);
  // Below another folder the local copy is never the target.
  EXPECT_FALSE(in_place.id);
  EXPECT_EQ(tally_.stats().local_reads_failed, 0u);
}

TEST_F(LocalCopyTest, AMissingCopyHoldsNothingAndIsNoFailure) {
  const RestoreEntry e = Entry(13);
  LocalCopy local(roots_, /*in_place=*/true, tally_);
  LocalCopy::InPlace in_place;
  EXPECT_FALSE(local.Compare(Digest(0, "recorded data"), e, f_, 0, owner_, in_place).value);
  EXPECT_FALSE(in_place.id);
  EXPECT_EQ(tally_.stats().local_reads_failed, 0u);
}

// A copy shorter than the block it is asked for cannot be read there: its
// block is asked for, and the read is counted.
TEST_F(LocalCopyTest, AShortCopyIsAFailedRead) {
  testsupport::WriteFile(tmp_.path() + "/copy", "short");
  const uint64_t block = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);
  const RestoreEntry e = Entry(block + 4);
  LocalCopy local(roots_, /*in_place=*/false, tally_);
  LocalCopy::InPlace in_place;
  EXPECT_FALSE(local.Compare(Digest(block, "data"), e, f_, 0, owner_, in_place).value);
  EXPECT_EQ(tally_.stats().local_reads_failed, 1u);
}

}  // namespace
}  // namespace strova::tasks
