#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/node_hashes.h"
#include "testsupport/temp_dir.h"
#include "tree/build_tree.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tree {
namespace {

// Short, for the many hashes below.
constexpr auto kH = testsupport::FilledHash;

class SerializeChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = tmp_.path() + "/";
    auto [p, err] = CreateSQLiteTreeDataProvider(mount_);
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(p);
    root_.AttrHash = kH(1);
    root_.DataHash = kH(2);
    ASSERT_FALSE(db_->CreateNode(&root_).err);
  }
  void TearDown() override { EXPECT_FALSE(db_->Close()); }

  Node* Child(Node& parent, std::string name, uint64_t size = 0) {
    parent.Children.push_back(std::make_unique<Node>(std::move(name), &parent, size));
    return parent.Children.back().get();
  }
  Block BlockOf(Node* n, int64_t offset, uint8_t hash) {
    Block b;
    b.Node = n;
    b.Offset = offset;
    b.Hash = kH(hash);
    return b;
  }
  int64_t Count(const char* table) {
    auto [raw, err] = sinkkit::CreateSQLiteDatabase(mount_ + ".strova/tracking.sqlite", TreeDatabaseMigrations());
    int64_t n = -1;
    EXPECT_FALSE(raw->GetExecuter().QueryRow(std::string("SELECT count(*) FROM ") + table).Scan(&n));
    EXPECT_FALSE(raw->Close());
    return n;
  }

  testsupport::TempDir tmp_{"serialize"};
  std::string mount_;
  std::unique_ptr<VolumeIndexProvider> db_;
  Node root_{std::string(kRootName), nullptr, 0};
};

TEST_F(SerializeChangesTest, AddedFileCreatesItsFolderRowFirst) {
  Node* dir = Child(root_, "dir");
  dir->AttrHash = kH(3);
  dir->DataHash = kH(4);
  Node* file = Child(*dir, "f", 10);
  file->AttrHash = kH(5);
  file->DataHash = kH(6);

  std::vector<Item> items = {Change{NODE_ADDED, file}};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  auto [dir_row, err] = db_->GetNode(&root_, "dir");
  ASSERT_NE(dir_row, nullptr);
  EXPECT_EQ(dir_row->ID.load(), dir->ID.load());
  EXPECT_EQ(dir_row->AttrHash.Load(), InvalidNodeHash);
  EXPECT_EQ(dir_row->DataHash.Load(), InvalidNodeHash);
  auto file_row = db_->GetNode(dir, "f").value;
  ASSERT_NE(file_row, nullptr);
  EXPECT_EQ(file_row->DataHash.Load(), kH(6));

  // The folder's own change, later in the list, gives it its hashes.
  items = {Change{NODE_ADDED, dir}};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  dir_row = db_->GetNode(&root_, "dir").value;
  EXPECT_EQ(dir_row->AttrHash.Load(), kH(3));
  EXPECT_EQ(dir_row->DataHash.Load(), kH(4));
}

TEST_F(SerializeChangesTest, FlagsInOrder) {
  Node* f = Child(root_, "f");
  ASSERT_FALSE(db_->CreateNode(f).err);
  f->AttrHash = kH(7);
  f->DataHash = kH(8);
  std::vector<Item> items = {Change{NODE_ATTR_CHANGED | NODE_DATA_CHANGED, f}};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  auto row = db_->GetNode(&root_, "f").value;
  EXPECT_EQ(row->AttrHash.Load(), kH(7));
  EXPECT_EQ(row->DataHash.Load(), kH(8));

  items = {Change{NODE_REMOVED, f}};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  EXPECT_EQ(db_->GetNode(&root_, "f").value, nullptr);
  // The row is gone: writing its hash again is the database's no-rows error.
  items = {Change{NODE_DATA_CHANGED, f}};
  EXPECT_TRUE(Is(SerializeChanges(Background(), items, *db_), sinkkit::kErrNoRows));
}

TEST_F(SerializeChangesTest, BlocksOfBlockableFilesOnly) {
  Node* small = Child(root_, "small", 100);
  Node* big = Child(root_, "big", 300000);
  std::vector<Item> items = {BlockOf(small, 0, 1), BlockOf(big, 262144, 2), BlockOf(big, 262144, 3)};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  EXPECT_EQ(small->ID.load(), -1);  // no row made for it either
  EXPECT_EQ(Count("blocks"), 1);
  auto [b, err] = db_->GetBlock(big, 262144);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Hash, kH(3));
}

// A file whose data follows its change is stored with an invalid data hash
// (added or changed) until the block that completes it is written; a small
// file's single block keeps no row but still completes it.
TEST_F(SerializeChangesTest, DataHashWaitsForTheCompletingBlock) {
  Node* big = Child(root_, "big", 300000);
  Node* small = Child(root_, "small", 100);
  big->AttrHash = kH(5);
  big->DataHash = kH(6);
  small->DataHash = kH(7);
  ASSERT_FALSE(db_->CreateNode(small).err);
  Change added{NODE_ADDED, big};
  added.data_follows = true;
  Change changed{NODE_DATA_CHANGED, small};
  changed.data_follows = true;
  std::vector<Item> items = {added, BlockOf(big, 0, 1), changed};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  EXPECT_EQ(db_->GetNode(&root_, "big").value->DataHash.Load(), InvalidNodeHash);
  EXPECT_EQ(db_->GetNode(&root_, "big").value->AttrHash.Load(), kH(5));
  EXPECT_EQ(db_->GetNode(&root_, "small").value->DataHash.Load(), InvalidNodeHash);

  Block last = BlockOf(big, 262144, 2);
  last.completes_file = true;
  Block whole = BlockOf(small, 0, 3);
  whole.completes_file = true;
  items = {last, whole};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  EXPECT_EQ(db_->GetNode(&root_, "big").value->DataHash.Load(), kH(6));
  EXPECT_EQ(db_->GetNode(&root_, "small").value->DataHash.Load(), kH(7));
  EXPECT_EQ(Count("blocks"), 2);
}

// A file whose data changed keeps no block rows at or beyond its new size:
// the service drops those blocks, and a row left there would let a later
// backup skip a block it no longer holds.
TEST_F(SerializeChangesTest, ChangedFileDropsBlockRowsBeyondItsSize) {
  Node* f = Child(root_, "f", 4 * 262144);
  f->Type = filesystem::FILE_FILE;
  ASSERT_FALSE(db_->CreateNode(f).err);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(db_->SetBlock(BlockOf(f, i * 262144, 1), kH(static_cast<uint8_t>(i + 1))));
  f->Size = 262144 + 5;
  std::vector<Item> items = {Change{NODE_DATA_CHANGED, f}};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  EXPECT_TRUE(db_->GetBlock(f, 0).value.has_value());
  EXPECT_TRUE(db_->GetBlock(f, 262144).value.has_value());
  EXPECT_FALSE(db_->GetBlock(f, 2 * 262144).value.has_value());
  EXPECT_FALSE(db_->GetBlock(f, 3 * 262144).value.has_value());
}

// No block row survives a change that makes it describe other data: a file
// of one block or less is sent whole, and an entry that is no longer a file
// has no blocks at all.
TEST_F(SerializeChangesTest, EntryNoLongerBlockTrackedLosesEveryBlockRow) {
  struct Case {
    const char* name;
    filesystem::FileType type;
    uint64_t size;
    ChangeType change;
  } cases[] = {
      {"one block", filesystem::FILE_FILE, 262144, NODE_DATA_CHANGED},
      {"less than a block", filesystem::FILE_FILE, 1, NODE_DATA_CHANGED},
      {"empty", filesystem::FILE_FILE, 0, NODE_DATA_CHANGED},
      {"a link", filesystem::FILE_SYMLINK, 300000, NODE_ATTR_CHANGED | NODE_DATA_CHANGED},
      {"a link, same time and size", filesystem::FILE_SYMLINK, 4 * 262144, NODE_ATTR_CHANGED},
      {"a folder", filesystem::FILE_DIRECTORY, 0, NODE_ATTR_CHANGED | NODE_DATA_CHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Children.clear();
    Node* f = Child(root_, "f", 4 * 262144);
    f->Type = filesystem::FILE_FILE;
    ASSERT_FALSE(db_->CreateNode(f).err);
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(db_->SetBlock(BlockOf(f, i * 262144, 1), kH(static_cast<uint8_t>(i + 1))));
    f->Type = c.type;
    f->Size = c.size;
    std::vector<Item> items = {Change{c.change, f}};
    ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
    EXPECT_EQ(Count("blocks"), 0);
    ASSERT_FALSE(db_->DeleteNode(*f));
    f->ID = -1;
  }
}

// The size the data was read with wins over the walk's, and a file that
// ended early drops the rows from what its data covers.
TEST_F(SerializeChangesTest, BlockRowsFollowTheSizeTheDataWasReadWith) {
  Node* f = Child(root_, "f", 4 * 262144);
  f->Type = filesystem::FILE_FILE;
  ASSERT_FALSE(db_->CreateNode(f).err);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(db_->SetBlock(BlockOf(f, i * 262144, 1), kH(static_cast<uint8_t>(i + 1))));
  Change c{NODE_DATA_CHANGED, f};
  c.attr = std::make_shared<filesystem::FileInfo>();
  c.attr->Size = 3 * 262144;  // read at this size
  Block last = BlockOf(f, 262144, 9);
  last.Size = 262144;
  last.completes_file = true;
  last.redeclare = 262144 + 10;  // and ended within its second block
  std::vector<Item> items = {c, BlockOf(f, 0, 8), last};
  ASSERT_FALSE(SerializeChanges(Background(), items, *db_));
  EXPECT_EQ(db_->GetBlock(f, 0).value->Hash, kH(8));
  EXPECT_EQ(db_->GetBlock(f, 262144).value->Hash, kH(9));
  EXPECT_FALSE(db_->GetBlock(f, 2 * 262144).value.has_value());
  EXPECT_FALSE(db_->GetBlock(f, 3 * 262144).value.has_value());
}

// The rule for a batch the service received but the database did not
// store: every entry it names ends up with a row that claims nothing and no
// block rows, and the folders above it with an invalid data hash.
TEST_F(SerializeChangesTest, UnacknowledgedEntriesClaimNothing) {
  Node* dir = Child(root_, "dir");
  dir->AttrHash = kH(3);
  dir->DataHash = kH(4);
  ASSERT_FALSE(db_->CreateNode(dir).err);
  Node* gone = Child(*dir, "gone", 2 * 262144);  // a removal that was rolled back
  gone->AttrHash = kH(5);
  gone->DataHash = kH(6);
  ASSERT_FALSE(db_->CreateNode(gone).err);
  ASSERT_FALSE(db_->SetBlock(BlockOf(gone, 0, 1), kH(1)));
  Node* sub = Child(*dir, "sub");                  // an addition rolled back, with its folder
  Node* added = Child(*sub, "added", 10);
  Node* other = Child(root_, "other", 5);          // untouched
  other->AttrHash = kH(7);
  other->DataHash = kH(8);
  ASSERT_FALSE(db_->CreateNode(other).err);

  std::vector<Node*> nodes = {gone, added, added};  // a removal, an addition and its block
  ASSERT_FALSE(MarkUnacknowledged(nodes, *db_));

  for (const char* name : {"gone", "sub"}) {
    NodePtr row = db_->GetNode(dir, name).value;
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->AttrHash.Load(), InvalidNodeHash) << name;
    EXPECT_EQ(row->DataHash.Load(), InvalidNodeHash) << name;
  }
  NodePtr added_row = db_->GetNode(sub, "added").value;
  ASSERT_TRUE(added_row);
  EXPECT_EQ(added_row->DataHash.Load(), InvalidNodeHash);
  EXPECT_FALSE(db_->GetBlock(gone, 0).value.has_value());
  EXPECT_EQ(db_->GetNode(&root_, "dir").value->DataHash.Load(), InvalidNodeHash);
  EXPECT_EQ(db_->GetNode(&root_, "dir").value->AttrHash.Load(), kH(3));
  EXPECT_EQ(db_->GetNode(nullptr, std::string(kRootName)).value->DataHash.Load(), InvalidNodeHash);
  EXPECT_EQ(db_->GetNode(&root_, "other").value->DataHash.Load(), kH(8));
}

TEST_F(SerializeChangesTest, CancelledBeforeTheFirstItemWritesNothing) {
  Node* f = Child(root_, "f");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::vector<Item> items = {Change{NODE_ADDED, f}};
  EXPECT_TRUE(SerializeChanges(ctx, items, *db_).SameAs(kErrCanceled));
  EXPECT_EQ(Count("tree"), 1);
}

// A batch whose acknowledgement fails is rolled back; the identifiers it
// handed out must go with it, or the next batch would write to rows that no
// longer exist (or, once the identifiers are reused, to someone else's).
TEST_F(SerializeChangesTest, RolledBackBatchLeavesNoStaleIdentifiers) {
  Node* dir = Child(root_, "dir");
  Node* f = Child(*dir, "f");
  Node* g = Child(*dir, "g", 300000);
  const Error refused = Error::New("hash not accepted");
  std::vector<Item> first = {Change{NODE_ADDED, f}};
  Error err = db_->WithTransaction([&]() -> Error {
    if (Error e = SerializeChanges(Background(), first, *db_)) return e;
    return refused;
  });
  ASSERT_TRUE(err.SameAs(refused));
  EXPECT_EQ(dir->ID.load(), -1);
  EXPECT_EQ(f->ID.load(), -1);

  std::vector<Item> second = {Change{NODE_ADDED, g}, BlockOf(g, 0, 9)};
  ASSERT_FALSE(db_->WithTransaction([&] { return SerializeChanges(Background(), second, *db_); }));
  auto dir_row = db_->GetNode(&root_, "dir").value;
  ASSERT_NE(dir_row, nullptr);
  EXPECT_EQ(dir_row->ID.load(), dir->ID.load());
  EXPECT_NE(db_->GetNode(dir, "g").value, nullptr);
  EXPECT_TRUE(db_->GetBlock(g, 0).value.has_value());
  EXPECT_EQ(db_->GetNode(dir, "f").value, nullptr);
}

}  // namespace
}  // namespace strova::tree
