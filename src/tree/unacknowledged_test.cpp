#include "tree/unacknowledged.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/boot.h"
#include "testsupport/fakes/failing_tree_database.h"
#include "testsupport/node_hashes.h"
#include "testsupport/temp_dir.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tree {
namespace {

constexpr auto kH = testsupport::FilledHash;

class UnacknowledgedTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Open(); }
  void TearDown() override {
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }

  std::unique_ptr<VolumeIndexProvider> Open() {
    auto [p, err] = CreateSQLiteTreeDataProvider(mount_);
    EXPECT_FALSE(err) << err.Text();
    return std::move(p);
  }

  // A stored row under `parent` (null: the root row) with the given hashes.
  Node* Row(Node* parent, const std::string& name, uint8_t seed) {
    auto owned = std::make_unique<Node>(name, parent, 0);
    Node* n = owned.get();
    n->AttrHash.Store(kH(seed));
    n->DataHash.Store(kH(static_cast<uint8_t>(seed + 1)));
    EXPECT_FALSE(db_->CreateNode(n).err);
    if (parent != nullptr) {
      parent->Children.push_back(std::move(owned));
    } else {
      roots_.push_back(std::move(owned));
    }
    return n;
  }
  // The stored row at a path below the root ("" for the root).
  NodePtr Stored(const std::vector<std::string>& names) {
    NodePtr n = db_->GetNode(nullptr, "\\").value;
    for (const std::string& name : names) {
      if (!n) return nullptr;
      n = db_->GetNode(n.get(), name).value;
    }
    return n;
  }
  static Item Changed(Node* n) { return Change{NODE_DATA_CHANGED, n}; }
  static Item Blk(Node* n, int64_t offset) {
    Block b;
    b.Node = n;
    b.Offset = offset;
    return b;
  }

  testsupport::TempDir tmp_{"unacked"};
  const std::string mount_ = tmp_.path() + "/";
  std::unique_ptr<VolumeIndexProvider> db_;
  std::vector<NodePtr> roots_;
};

TEST_F(UnacknowledgedTest, EntriesAreEncodedOncePerEntryInOrder) {
  Node root("\\", nullptr, 0);
  Node docs("docs", &root, 0);
  Node a("a.bin", &docs, 0);
  Node b("b", &root, 0);
  std::vector<Item> items = {Blk(&a, 1 << 18), Changed(&b), Blk(&b, 0), Blk(&b, 1 << 18), Changed(&docs),
                             Changed(&root)};
  EXPECT_EQ(DecodeSentEntries(EncodeSentEntries(items)),
            (std::vector<std::string>{"\\docs\\a.bin", "\\b", "\\docs", "\\"}));
  EXPECT_TRUE(DecodeSentEntries(EncodeSentEntries({})).empty());
}

// The record lives in a file of its own: the sender writes it while the
// acknowledgement holds the tree database for writing, and it survives the
// handle (and the process) that wrote it.
TEST_F(UnacknowledgedTest, RecordIsWrittenBesideAnOpenWriteTransaction) {
  Row(nullptr, "\\", 1);
  ASSERT_FALSE(db_->StartTransaction());
  ASSERT_FALSE(db_->SetValue("held", "for writing"));
  auto sender = Open();
  ASSERT_FALSE(sender->RecordSent(0, "\\a"));
  ASSERT_FALSE(sender->RecordSent(1, "\\b"));
  ASSERT_FALSE(sender->RecordSent(1, std::string("\\c\0\\d", 5)));  // replaced
  ASSERT_FALSE(sender->ForgetSent(0, 0));
  EXPECT_FALSE(sender->Close());
  ASSERT_FALSE(db_->CommitTransaction());

  auto later = Open();
  auto [records, err] = later->SentRecords();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Bundle, 1);
  EXPECT_EQ(DecodeSentEntries(records[0].entries), (std::vector<std::string>{"\\c", "\\d"}));
  EXPECT_FALSE(later->Close());
  // The record is no part of the tree hash.
  const std::string before = db_->GetTreeHash().value;
  ASSERT_FALSE(db_->RecordSent(7, "\\x"));
  EXPECT_EQ(db_->GetTreeHash().value, before);
}

// What was recorded beyond the settled bundle is marked as the service may
// hold it: a stored file claims nothing and loses its block rows, the
// folders above it claim no data; an entry without a row (an addition the
// service may hold) gets one, with its folders. Settled records are left
// as they are, and afterwards nothing is recorded or settled.
TEST_F(UnacknowledgedTest, RecordsBeyondTheSettledBundleAreMarked) {
  Node* root = Row(nullptr, "\\", 1);
  Node* docs = Row(root, "docs", 3);
  Node* big = Row(docs, "big.bin", 5);
  Node* kept = Row(root, "kept.txt", 7);
  Node* done = Row(root, "done.txt", 9);
  Block blk;
  blk.Node = big;
  blk.Offset = 1 << 18;
  ASSERT_FALSE(db_->SetBlock(blk, kH(11)));

  ASSERT_FALSE(db_->RecordSent(0, EncodeSentEntries(std::vector<Item>{Changed(done)})));
  ASSERT_FALSE(db_->RecordSent(1, EncodeSentEntries(std::vector<Item>{Changed(big), Blk(big, 1 << 18)})));
  ASSERT_FALSE(db_->RecordSent(2, std::string("\\new\\deep\\n.txt\0", 16)));
  ASSERT_FALSE(db_->SetValue(kSettledBundleKey, "0"));

  ASSERT_FALSE(MarkRecordedUnacknowledged(*db_));

  NodePtr b = Stored({"docs", "big.bin"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->AttrHash.Load(), InvalidNodeHash);
  EXPECT_EQ(b->DataHash.Load(), InvalidNodeHash);
  EXPECT_FALSE(db_->GetBlock(b.get(), 1 << 18).value);
  EXPECT_EQ(Stored({"docs"})->DataHash.Load(), InvalidNodeHash);
  EXPECT_EQ(Stored({"docs"})->AttrHash.Load(), kH(3));
  EXPECT_EQ(Stored({})->DataHash.Load(), InvalidNodeHash);
  std::vector<std::string> path;
  for (const char* name : {"new", "deep", "n.txt"}) {
    path.push_back(name);
    NodePtr n = Stored(path);
    ASSERT_TRUE(n) << name;
    EXPECT_EQ(n->AttrHash.Load(), InvalidNodeHash) << name;
    EXPECT_EQ(n->DataHash.Load(), InvalidNodeHash) << name;
  }
  // Settled with bundle 0, and untouched by the marks.
  EXPECT_EQ(Stored({"done.txt"})->DataHash.Load(), done->DataHash.Load());
  EXPECT_EQ(Stored({"kept.txt"})->DataHash.Load(), kept->DataHash.Load());

  EXPECT_TRUE(db_->SentRecords().value.empty());
  EXPECT_TRUE(Is(db_->GetValue(kSettledBundleKey).err, sinkkit::ErrConfigNoValue));
}

TEST_F(UnacknowledgedTest, WithoutASettledBundleEveryRecordIsMarked) {
  Node* root = Row(nullptr, "\\", 1);
  Node* a = Row(root, "a", 3);
  ASSERT_FALSE(db_->RecordSent(0, EncodeSentEntries(std::vector<Item>{Changed(a)})));
  ASSERT_FALSE(MarkRecordedUnacknowledged(*db_));
  EXPECT_EQ(Stored({"a"})->DataHash.Load(), InvalidNodeHash);
  EXPECT_TRUE(db_->SentRecords().value.empty());

  // Nothing recorded: nothing changes, and a settled bundle left by the last
  // pipeline is forgotten, as the next one numbers its bundles from 0.
  const std::string hash = db_->GetTreeHash().value;
  ASSERT_FALSE(db_->SetValue(kSettledBundleKey, "12"));
  ASSERT_FALSE(MarkRecordedUnacknowledged(*db_));
  EXPECT_EQ(db_->GetTreeHash().value, hash);
  EXPECT_TRUE(Is(db_->GetValue(kSettledBundleKey).err, sinkkit::ErrConfigNoValue));
}

TEST_F(UnacknowledgedTest, RegisteredHashIsTheLastAcceptedOne) {
  Row(nullptr, "\\", 1);
  const std::string own = db_->GetTreeHash().value;
  EXPECT_EQ(RegisteredTreeHash(*db_).value, own);  // none accepted yet
  ASSERT_FALSE(db_->SetValue(kAcceptedHashKey, "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(RegisteredTreeHash(*db_).value, "0123456789abcdef0123456789abcdef");
  // While the older definition is in force, the service knows the database
  // by that one.
  ASSERT_FALSE(db_->SetValue(kMigrateHashKey, "true"));
  EXPECT_EQ(RegisteredTreeHash(*db_).value, db_->GetTreeHash().value);
  EXPECT_NE(RegisteredTreeHash(*db_).value, own);
  // A full backup's reset forgets it with everything else.
  ASSERT_FALSE(ResetIndex(Background(), *db_));
  EXPECT_EQ(RegisteredTreeHash(*db_).value, db_->GetTreeHash().value);
}

// A hash the service accepted that the database could not store is
// registered in place of the stored one while the database still holds what
// it held when the hash was kept, and stored by that registration when the
// database takes the write; once the database holds another accepted hash
// (a later report was stored), the kept one is out of date and dropped.
TEST_F(UnacknowledgedTest, KeptAcceptedHashIsRegisteredUntilTheDatabaseMovesOn) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  Row(nullptr, "\\", 1);
  ASSERT_FALSE(db_->SetValue(kAcceptedHashKey, a));
  UnstoredAcceptedHashes kept;
  kept.Keep("vol-1", b, a);
  kept.Keep("vol-2", d, a);

  // Still unwritable: registered, and kept for the next registration.
  auto faults = std::make_shared<testsupport::TreeDatabaseFaults>();
  std::unique_ptr<VolumeIndexProvider> full = faults->Wrap(Open(), mount_);
  faults->Fill(mount_);
  EXPECT_EQ(RegisteredTreeHash(*full, &kept, "vol-1").value, b);
  EXPECT_EQ(db_->GetValue(kAcceptedHashKey).value, a);
  EXPECT_FALSE(full->Close());

  EXPECT_EQ(RegisteredTreeHash(*db_, &kept, "vol-1").value, b);
  EXPECT_EQ(db_->GetValue(kAcceptedHashKey).value, b);
  EXPECT_EQ(RegisteredTreeHash(*db_, &kept, "vol-1").value, b);

  // vol-2's database moved on to c: its kept d is out of date, and stays
  // dropped when the database comes back to what it held.
  ASSERT_FALSE(db_->SetValue(kAcceptedHashKey, c));
  EXPECT_EQ(RegisteredTreeHash(*db_, &kept, "vol-2").value, c);
  ASSERT_FALSE(db_->SetValue(kAcceptedHashKey, a));
  EXPECT_EQ(RegisteredTreeHash(*db_, &kept, "vol-2").value, a);
}

// A record the tree database expects (a pipeline may have sent through it)
// is lost when it no longer carries the database's stamp: removed or
// emptied. One that holds nothing because everything was settled is not,
// and neither is one no backup expects.
TEST_F(UnacknowledgedTest, LostRecordIsToldFromASettledOne) {
  const std::string record = mount_ + std::string(kTreeDataFolder) + "/" + std::string(kTreeSentFile);
  enum class Then { kNothing, kRemove, kEmpty };
  struct Case {
    const char* name;
    bool expected;  // ExpectSentRecord ran
    bool settled;   // then SettleSentRecord with nothing recorded
    Then then;
    bool lost;
  } cases[] = {
      {"never expected, removed", false, false, Then::kRemove, false},
      {"expected, intact", true, false, Then::kNothing, false},
      {"expected, removed", true, false, Then::kRemove, true},
      {"expected, emptied", true, false, Then::kEmpty, true},
      {"settled, removed", true, true, Then::kRemove, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_->DeleteValue(kSentRecordKey));
    if (c.expected) {
      ASSERT_FALSE(ExpectSentRecord(*db_));
      ASSERT_FALSE(db_->RecordSent(0, "\\a"));
    }
    if (c.settled) {
      ASSERT_FALSE(db_->ForgetSent(0, 0));
      ASSERT_FALSE(SettleSentRecord(*db_));
    }
    ASSERT_FALSE(db_->Close());
    db_.reset();
    for (const char* companion : {"-wal", "-shm"}) std::filesystem::remove(record + companion);
    if (c.then == Then::kRemove) std::filesystem::remove(record);
    if (c.then == Then::kEmpty) std::filesystem::resize_file(record, 0);
    db_ = Open();
    ASSERT_TRUE(db_);
    auto [lost, err] = SentRecordLost(*db_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(lost, c.lost);
  }
  // Records left from an expected record keep it expected until they go.
  ASSERT_FALSE(ExpectSentRecord(*db_));
  ASSERT_FALSE(db_->RecordSent(3, "\\b"));
  ASSERT_FALSE(SettleSentRecord(*db_));
  EXPECT_FALSE(db_->GetValue(kSentRecordKey).err);
}

// The record is written without a sync in a known boot, so a stamp made in
// another boot says the record may have lost its last records with it,
// while the record still carries the stamp. A stamp without a boot comes
// from a record synced at every write, and a record no backup expects
// holds nothing to lose.
TEST_F(UnacknowledgedTest, RecordStampedInAnEarlierBootIsNotTrusted) {
  if (platform::BootId().empty()) GTEST_SKIP() << "the kernel does not tell its boot";
  ASSERT_FALSE(ExpectSentRecord(*db_));
  auto [stamp, serr] = db_->GetValue(kSentRecordKey);
  ASSERT_FALSE(serr) << serr.Text();
  const size_t mark = stamp.find('@');
  ASSERT_NE(mark, std::string::npos) << stamp;
  ASSERT_EQ(stamp.substr(mark + 1), platform::BootId());
  const std::string random = stamp.substr(0, mark);

  const struct {
    const char* name;
    std::optional<std::string> stamp;  // both the record's and the database's; none: not expected
    bool earlier;
  } cases[] = {
      {"this boot", stamp, false},
      {"an earlier boot", random + "@00000000-0000-4000-8000-000000000000", true},
      {"a boot that cannot be read now", random + "@", true},
      {"no boot: synced at every write", random, false},
      {"not expected", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stamp) {
      ASSERT_FALSE(db_->StampSentRecord(*c.stamp));
      ASSERT_FALSE(db_->SetValue(kSentRecordKey, *c.stamp));
    } else {
      ASSERT_FALSE(db_->DeleteValue(kSentRecordKey));
    }
    auto [lost, lerr] = SentRecordLost(*db_);
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_FALSE(lost);
    auto [earlier, err] = SentRecordFromEarlierBoot(*db_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(earlier, c.earlier);
  }
}

}  // namespace
}  // namespace strova::tree
