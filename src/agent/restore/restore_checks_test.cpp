#include "agent/restore/restore_checks.h"

#include <gtest/gtest.h>

#include "tree/node.h"

namespace strova::tasks {
namespace {

constexpr uint64_t kBlock = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);

datatransport::File Entry(const std::string& path, const std::string& name, bool dir = false, uint64_t size = 0) {
  datatransport::File f;
  f.set_path(path);
  f.set_name(name);
  f.set_isdir(dir);
  f.set_size(size);
  return f;
}

TEST(RestoreChecksTest, HostileAndProtectedEntriesAreNeverWritten) {
  const RestoreChecks in_place(std::nullopt, {"/srv/data/docs", "relative/sel"},
                               {"/srv/data/docs/agent", "/srv/data/docs/excluded", "/srv/data/docs/.strova"});
  struct Case {
    datatransport::File f;
    Failure want;
  };
  const std::vector<Case> cases = {
      {Entry("/srv/data/docs/../../../etc", "passwd"), Failure::kEntryRefused},
      {Entry("relative", "x"), Failure::kEntryRefused},
      {Entry("/srv/data/docs", "a/b"), Failure::kEntryRefused},
      {Entry("/srv/data/docs", ".."), Failure::kEntryRefused},
      {Entry("/srv/data/docs", "a\\b"), Failure::kEntryRefused},
      {Entry("/srv/data/docs", "\\"), Failure::kEntryRefused},
      {Entry("/srv/data", "docs2"), Failure::kEntryRefused},
      {Entry("/srv/data", "planted"), Failure::kEntryRefused},
      {Entry("/srv/data/docs", "agent", true), Failure::kProtected},
      {Entry("/srv/data/docs/agent", "config.sqlite"), Failure::kProtected},
      {Entry("/srv/data/docs/excluded/deeper", "f"), Failure::kProtected},
      // Only the tree database named among the protected paths (a volume's)
      // is protected; a user's own folder of that name is restored.
      {Entry("/srv/data/docs/.strova", "tracking.sqlite"), Failure::kProtected},
      {Entry("/srv/data/docs/sub/.strova", "tracking.sqlite"), Failure::kNone},
      // Sizes no file can have: the block count would wrap to nothing.
      {Entry("/srv/data/docs", "huge", false, UINT64_MAX), Failure::kEntryRefused},
      {Entry("/srv/data/docs", "huge", false, uint64_t{1} << 63), Failure::kEntryRefused},
      {Entry("/srv/data/docs", "large", false, (uint64_t{1} << 63) - 1), Failure::kNone},
      {Entry("/srv/data/docs", "agent2"), Failure::kNone},
      {Entry("/srv/data", "docs", true), Failure::kNone},
  };
  for (const Case& c : cases) {
    RestoreEntry e;
    const RestoreFailure got = in_place.Check(c.f, &e);
    EXPECT_EQ(got.kind, c.want) << c.f.path() << " " << c.f.name() << ": " << got.cause.Text();
    EXPECT_EQ(e.ok, c.want == Failure::kNone);
    // Every skipped entry is named with the same warning, and why.
    if (got) {
      EXPECT_STREQ(got.message, "Skipping restored entry");
      EXPECT_TRUE(got.cause);
    }
  }
}

TEST(RestoreChecksTest, BlockCountsDoNotWrap) {
  EXPECT_EQ(BlockCount(0), 0u);
  EXPECT_EQ(BlockCount(1), 1u);
  EXPECT_EQ(BlockCount(kBlock), 1u);
  EXPECT_EQ(BlockCount(kBlock + 1), 2u);
  EXPECT_EQ(BlockCount(UINT64_MAX), UINT64_MAX / kBlock + 1);
}

TEST(RestoreChecksTest, EntriesAreReachedFromTheirSelectionOrTheBase) {
  const RestoreChecks in_place(std::nullopt, {"/srv/data/docs/"}, {});
  RestoreEntry e;
  ASSERT_FALSE(in_place.Check(Entry("/srv/data", "docs", true), &e));
  // The selected folder itself, from its parent.
  EXPECT_TRUE(e.is_root);
  EXPECT_EQ(e.root, "/srv/data");
  EXPECT_EQ(e.name, "docs");
  RestoreEntry f;
  ASSERT_FALSE(in_place.Check(Entry("/srv/data/docs/a/b", "f.txt", false, 10), &f));
  EXPECT_FALSE(f.is_root);
  EXPECT_EQ(f.target, "/srv/data/docs/a/b/f.txt");
  // Below it, from the same folder: the selected folder is entered (and
  // checked) on the way like the others.
  EXPECT_EQ(f.root, "/srv/data");
  EXPECT_EQ(f.rel_dir, "docs/a/b");
  EXPECT_TRUE(f.have_local);

  // Below a base folder the root is the base; the local copy comes from the
  // selection; the recorded agent folders of another machine are ordinary
  // entries there, only the live ones are protected.
  const RestoreChecks below("/r", {"/srv/data/docs"}, {"/srv/data/docs/agent"});
  RestoreEntry g;
  ASSERT_FALSE(below.Check(Entry("/srv/data/docs/agent", "x", false, 1), &g));
  EXPECT_EQ(g.target, "/r/srv/data/docs/agent/x");
  EXPECT_EQ(g.root, "/r");
  EXPECT_EQ(g.rel_dir, "srv/data/docs/agent");
  EXPECT_EQ(g.local_root, "/srv/data/docs");
  EXPECT_EQ(g.local_rel_dir, "agent");
  EXPECT_TRUE(below.Protected("/srv/data/docs/agent/x"));
}

TEST(RestoreChecksTest, BlocksMustBeWholeAndInsideTheirFile) {
  std::vector<RestoreEntry> entries(2);
  std::vector<RestoreEntry> more(1);
  entries.insert(entries.end(), more.begin(), more.end());
  entries[0].ok = true;
  entries[0].plain_file = true;
  entries[0].size = kBlock + 10;
  entries[1].ok = true;
  entries[1].is_dir = true;
  // A link: a backup holds no data of it.
  entries[2].ok = true;
  entries[2].size = 10;
  struct Case {
    uint64_t syn, offset;
    size_t len;
    bool digest, ok;
  };
  const std::vector<Case> cases = {
      {0, 0, 16, true, true},           {0, kBlock, 16, true, true},    {0, 0, 15, true, false},
      {0, 2 * kBlock, 16, true, false}, {0, 100, 16, true, false},      {1, 0, 16, true, false},
      {3, 0, 16, true, false},          {2, 0, 16, true, false},        {2, 0, 10, false, false},
      {0, 0, kBlock, false, true},    {0, kBlock, 10, false, true},
      {0, 0, kBlock - 1, false, false}, {0, kBlock, 11, false, false},  {0, 0, kBlock + 1, false, false},
  };
  for (const Case& c : cases) {
    datatransport::Block b;
    b.set_syn(c.syn);
    b.set_offset(c.offset);
    b.set_data(std::string(c.len, 'x'));
    const RestoreFailure got = RestoreChecks::CheckBlock(b, entries, c.digest);
    EXPECT_EQ(!got, c.ok) << c.syn << " " << c.offset << " " << c.len << " " << c.digest;
    if (got) {
      EXPECT_EQ(got.kind, Failure::kBlockRefused);
      EXPECT_STREQ(got.message, "Skipping restored block");
      EXPECT_TRUE(got.cause);
    }
  }
}

}  // namespace
}  // namespace strova::tasks
