/*
 * Tests of CompareTree over a tree built from an in-memory filesystem and a SQLite tree database
 * created in a temporary folder. The fixture's Backup builds, compares and then stores the
 * changes, as the backup does once they are acknowledged, so each backup compares against what the
 * one before it stored. The expected lists are read through Describe, which shows each change as
 * its type value followed by the path. Across the tests, 1 marks an added node, 2 a removed one, 4
 * changed attributes and 8 changed data.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/fakes/memory_filesystem_reader.h"
#include "testsupport/temp_dir.h"
#include "tree/build_tree.h"
#include "tree/matcher/prefix_include_list.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tree {
namespace {

using testsupport::MemoryFilesystemReader;

// Keeps the order of the list, so the expectations check the order of the changes as well as which
// ones there are.
std::vector<std::string> Describe(const ChangeList& list) {
  std::vector<std::string> out;
  for (const Change& c : list.changes)
    out.push_back(std::to_string(c.Type.Value) + " " + c.Node->Path());
  return out;
}

class CompareTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = tmp_.path() + "/";
    // The database lives under the temporary folder's path with a trailing slash; a failure here
    // stops the test before db_ is used.
    auto [p, err] = CreateSQLiteTreeDataProvider(mount_);
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(p);
  }
  // Closing must give no error, so a test that leaves the database unusable fails here.
  void TearDown() override { EXPECT_FALSE(db_->Close()); }

  NodePtr Build() {
    auto [root, err] = BuildTree(Background(), fs_, nullptr);
    EXPECT_FALSE(err) << err.Text();
    return std::move(root);
  }
  ChangeList Compare(Node* root) {
    auto [list, err] = CompareTree(Background(), root, *db_);
    EXPECT_FALSE(err) << err.Text();
    return std::move(list);
  }
  // Acknowledges every change, as the backup does once the storage service
  // has them.
  void Store(const ChangeList& list) {
    // Every change is serialized inside one transaction; a failing serialization fails the test.
    std::vector<Item> items(list.changes.begin(), list.changes.end());
    ASSERT_FALSE(db_->WithTransaction([&] { return SerializeChanges(Background(), items, *db_); }));
  }
  // Builds, compares and stores; gives the changes.
  std::vector<std::string> Backup() {
    // The result of Compare is stored before it is returned, so calling Backup again on an
    // unchanged fs_ gives an empty list.
    NodePtr root = Build();
    ChangeList list = Compare(root.get());
    Store(list);
    return Describe(list);
  }

  testsupport::TempDir tmp_{"comparetree"};
  std::string mount_;
  std::unique_ptr<VolumeIndexProvider> db_;
  // Tests change this between backups to produce the changes they expect.
  MemoryFilesystemReader fs_;
};

TEST_F(CompareTreeTest, EmptyDatabaseReportsEverythingAddedChildrenFirst) {
  fs_.AddFile("\\b", "b");
  fs_.AddFile("\\a\\y", "y");
  fs_.AddFile("\\a\\x", "x");
  // With nothing stored, every node is added, and each folder comes after its children: x before y
  // by name, then \a, then \b, and the root last.
  EXPECT_EQ(Backup(), (std::vector<std::string>{"1 \\a\\x", "1 \\a\\y", "1 \\a", "1 \\b", "1 \\"}));
  // Stored: the same tree again has no change at all.
  EXPECT_EQ(Backup(), std::vector<std::string>{});
}

TEST_F(CompareTreeTest, OrderOfEveryKindOfChange) {
  fs_.AddFile("\\docs\\a.txt", "a");
  fs_.AddFile("\\docs\\b.txt", "b");
  fs_.AddFile("\\old\\x\\y.txt", "y");
  fs_.AddFile("\\old\\z.txt", "z");
  fs_.AddFile("\\only\\report.doc", "r");
  fs_.AddFile("\\deep\\d1\\d2\\d3\\f.txt", "f", 10);
  fs_.AddFile("\\attr.txt", "t", 1, 0x80);
  fs_.AddFile("\\same.txt", "s");
  Backup();
  // Taken before the changes so that the stored tree hash can be checked for movement afterwards.
  const std::string hash_before = db_->GetTreeHash().value;

  fs_.AddFile("\\docs\\c.txt", "c");
  fs_.AddFile("\\new\\n.txt", "n");
  fs_.Remove("\\old");
  // The only file of a folder renamed: without the names in the folder hash
  // nothing but the name would differ and the rename would go unseen.
  fs_.Rename("\\only\\report.doc", "report-final.doc");
  // Only the attributes differ, so this file is reported with type 4 and not 8.
  fs_.Info("\\attr.txt").Attrs = 0x81;  // attributes only
  fs_.Info("\\deep\\d1\\d2\\d3\\f.txt").ModTime = 11;

  // Removals come first, each folder after what was below it. Additions follow, and then attribute
  // and data changes, deepest first, ending with the root.
  EXPECT_EQ(Backup(), (std::vector<std::string>{
                          "2 \\old\\x\\y.txt",
                          "2 \\old\\x",
                          "2 \\old\\z.txt",
                          "2 \\old",
                          "2 \\only\\report.doc",
                          "1 \\new\\n.txt",
                          "1 \\new",
                          "1 \\only\\report-final.doc",
                          "1 \\docs\\c.txt",
                          "4 \\attr.txt",
                          "8 \\deep\\d1\\d2\\d3\\f.txt",
                          "8 \\deep\\d1\\d2\\d3",
                          "8 \\deep\\d1\\d2",
                          "8 \\deep\\d1",
                          "8 \\deep",
                          "8 \\docs",
                          "8 \\only",
                          "8 \\",
                      }));
  // Storing the changes must move the database's tree hash.
  EXPECT_NE(db_->GetTreeHash().value, hash_before);
  EXPECT_EQ(Backup(), std::vector<std::string>{});
}

TEST_F(CompareTreeTest, ChangedNodesCarryStoredIdentifiers) {
  fs_.AddFile("\\a\\f", "f", 1);
  Backup();
  fs_.Info("\\a\\f").ModTime = 2;
  fs_.AddFile("\\a\\g", "g");
  NodePtr root = Build();
  ChangeList list = Compare(root.get());
  for (const Change& c : list.changes) {
    auto [row, err] = db_->GetNode(c.Node->Parent, c.Node->Name);
    ASSERT_FALSE(err);
    if (c.Type.IsAdded()) {
      // An added node has no stored row, so it keeps -1 as its identifier; every other node
      // carries the identifier of its row.
      EXPECT_EQ(c.Node->ID.load(), -1) << c.Node->Path();
    } else {
      ASSERT_NE(row, nullptr) << c.Node->Path();
      EXPECT_EQ(c.Node->ID.load(), row->ID.load()) << c.Node->Path();
    }
  }
}

TEST_F(CompareTreeTest, UnlistableFolderKeepsItsStoredEntries) {
  fs_.AddFile("\\docs\\a.txt", "a");
  fs_.AddFile("\\docs\\sub\\b.txt", "b");
  fs_.AddFile("\\other.txt", "o");
  Backup();

  // The folder's listing now fails while its stored rows stay in the database.
  fs_.FailListing("\\docs", Error::New("permission denied"));
  // Only the root's data hash is written (it now includes the folder's
  // invalid hash, so the next backup looks again); nothing is removed.
  EXPECT_EQ(Backup(), (std::vector<std::string>{"8 \\"}));
  EXPECT_NE(db_->GetNode(nullptr, "\\").value, nullptr);

  // An empty Error clears the listing failure.
  fs_.FailListing("\\docs", Error());
  fs_.AddFile("\\docs\\new.txt", "n");
  EXPECT_EQ(Backup(), (std::vector<std::string>{"1 \\docs\\new.txt", "8 \\docs", "8 \\"}));
  EXPECT_EQ(Backup(), std::vector<std::string>{});
}

TEST_F(CompareTreeTest, UnreadableEntryKeepsItsStoredSubtree) {
  fs_.AddFile("\\keep\\inner\\f.txt", "f");
  fs_.AddFile("\\lost.txt", "l");
  fs_.AddFile("\\z.txt", "z");
  Backup();

  // The listings name these entries but their metadata cannot be read;
  // new.txt has no row either, so nothing at all is known of it.
  fs_.FailEntry("\\keep");
  fs_.FailEntry("\\lost.txt");
  fs_.AddFile("\\new.txt", "n");
  fs_.FailEntry("\\new.txt");
  int64_t read_errors = 0;
  auto [root, err] = BuildTree(Background(), fs_, nullptr, &read_errors);
  ASSERT_FALSE(err);
  // The three entries that the listings name but whose metadata cannot be read are counted as read
  // errors.
  EXPECT_EQ(read_errors, 3);
  ChangeList list = Compare(root.get());
  // Entries that could not be read are neither added nor removed; only the root's data hash
  // changes.
  EXPECT_EQ(Describe(list), (std::vector<std::string>{"8 \\"}));
  Store(list);
  EXPECT_NE(db_->GetNode(nullptr, "\\").value, nullptr);

  // Readable again: the stored rows were kept, so only the new file is new.
  fs_.FailEntry("\\keep", false);
  fs_.FailEntry("\\lost.txt", false);
  fs_.FailEntry("\\new.txt", false);
  EXPECT_EQ(Backup(), (std::vector<std::string>{"1 \\new.txt", "8 \\"}));
}

TEST_F(CompareTreeTest, ExcludedFolderIsRemoved) {
  fs_.AddFile("\\cache\\tmp", "t");
  fs_.AddFile("\\data", "d");
  Backup();
  // Only \data is included, so \cache is left out of the built tree and its stored rows come back
  // as removals.
  auto m = std::make_shared<matcher::PrefixIncludeList>(std::vector<std::string>{"\\data"});
  PathFilter filter{m, nullptr};
  auto [root, err] = BuildTree(Background(), fs_, &filter);
  ASSERT_FALSE(err);
  EXPECT_EQ(Describe(Compare(root.get())),
            (std::vector<std::string>{"2 \\cache\\tmp", "2 \\cache", "8 \\"}));
}

TEST_F(CompareTreeTest, DeepChainAddedAndRemoved) {
  constexpr int kDepth = 1500;
  std::string path;
  for (int i = 0; i < kDepth; ++i) path += "\\d";
  fs_.AddFile(path + "\\leaf", "x");
  std::vector<std::string> added = Backup();
  // The kDepth chain folders, the leaf and the root make kDepth + 2 additions.
  ASSERT_EQ(added.size(), static_cast<size_t>(kDepth + 2));
  EXPECT_EQ(added.front(), "1 " + path + "\\leaf");
  EXPECT_EQ(added.back(), "1 \\");

  fs_.Remove("\\d");
  std::vector<std::string> removed = Backup();
  ASSERT_EQ(removed.size(), static_cast<size_t>(kDepth + 2));
  EXPECT_EQ(removed.front(), "2 " + path + "\\leaf");
  // The leaf and the chain are removed before their folders, so the top folder \d is the last of
  // the kDepth + 1 removals, and the root's data change follows it.
  EXPECT_EQ(removed[kDepth], "2 \\d");
  EXPECT_EQ(removed.back(), "8 \\");
}

TEST_F(CompareTreeTest, CancelledComparisonReturnsNothing) {
  fs_.AddFile("\\a", "a");
  NodePtr root = Build();
  auto [ctx, cancel] = WithCancel(Background());
  // The context is cancelled before the comparison, so the first step already ends on the
  // cancellation error.
  cancel();
  auto [list, err] = CompareTree(ctx, root.get(), *db_);
  EXPECT_TRUE(err.SameAs(kErrCanceled));
  EXPECT_TRUE(list.changes.empty());
}

}  // namespace
}  // namespace strova::tree
