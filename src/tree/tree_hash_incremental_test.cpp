// The tree hash is kept up to date across batches instead of being computed
// from every row; it must stay exactly what the two aggregate statements
// give, whatever mix of writes, rollbacks and other connections came before.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sinkkit/sqlite_database.h"
#include "testsupport/temp_dir.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tree {
namespace {

class IncrementalTreeHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [p, err] = CreateSQLiteTreeDataProvider(mount_);
    ASSERT_FALSE(err) << err.Text();
    db_.reset(static_cast<SQLiteTreeDataProvider*>(p.release()));
    // Saved states every few rows, so that most changes land between them.
    db_->SetDigestCheckpointRows(7);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }

  NodeHash RandomHash() {
    NodeHash h;
    for (uint8_t& b : h) b = static_cast<uint8_t>(rng_());
    return h;
  }
  Node* Pick() { return nodes_.empty() ? nullptr : nodes_[rng_() % nodes_.size()].get(); }

  // What the statements say, and what the provider says, must agree.
  void ExpectSameHash(const std::string& when) {
    auto [want, werr] = db_->TreeHashV2();
    ASSERT_FALSE(werr) << werr.Text();
    auto [got, gerr] = db_->GetTreeHash();
    ASSERT_FALSE(gerr) << gerr.Text();
    ASSERT_EQ(got, want) << when;
  }

  // One random write of the kinds the acknowledge stage makes.
  void RandomWrite() {
    const unsigned op = rng_() % 10;
    Node* n = Pick();
    if (op < 4 || n == nullptr) {
      // A new row, or (same parent and name) new hashes for an existing one.
      Node* parent = Pick();
      auto node = std::make_unique<Node>("n" + std::to_string(rng_() % 400), parent, 0);
      node->AttrHash = RandomHash();
      node->DataHash = RandomHash();
      ASSERT_FALSE(db_->CreateNode(node.get()).err);
      nodes_.push_back(std::move(node));
    } else if (op < 6) {
      Error e = rng_() % 2 ? db_->UpdateNodeAttrHash(*n, RandomHash()) : db_->UpdateNodeDataHash(*n, RandomHash());
      ASSERT_TRUE(!e || Is(e, sinkkit::kErrNoRows)) << e.Text();
    } else if (op < 9) {
      // Blocks need the node's row (rows of a rolled-back batch are gone).
      if (n->ID.load() < 0) return;
      if (op == 8) {
        // A file that shrank: its rows from an offset on go.
        Error e = db_->DeleteBlocksFrom(*n, static_cast<int64_t>(rng_() % 4) * NODE_BLOCK_SIZE);
        ASSERT_FALSE(e) << e.Text();
        return;
      }
      Block b;
      b.Node = n;
      b.Offset = static_cast<int64_t>(rng_() % 4) * NODE_BLOCK_SIZE;
      Error e = db_->SetBlock(b, RandomHash());
      ASSERT_FALSE(e) << e.Text();
    } else {
      Error e = db_->DeleteNode(*n);
      ASSERT_TRUE(!e || Is(e, sinkkit::kErrNoRows)) << e.Text();
      // Every node that shares the row (same parent and name) loses it.
      const int64_t gone = n->ID.load();
      for (NodePtr& other : nodes_) {
        if (other->ID.load() == gone) other->ID.store(-1);
      }
    }
  }

  testsupport::TempDir tmp_{"treehash"};
  const std::string mount_ = tmp_.path() + "/";
  std::unique_ptr<SQLiteTreeDataProvider> db_;
  std::mt19937_64 rng_{20261213};
  std::vector<NodePtr> nodes_;
};

TEST_F(IncrementalTreeHashTest, RandomBatchesMatchTheStatements) {
  ExpectSameHash("empty");
  for (int batch = 0; batch < 300; ++batch) {
    ASSERT_FALSE(db_->StartTransaction());
    const int writes = 1 + static_cast<int>(rng_() % 40);
    for (int i = 0; i < writes; ++i) RandomWrite();
    // The acknowledge stage reports the hash inside its transaction.
    if (rng_() % 3 == 0) ExpectSameHash("inside batch " + std::to_string(batch));
    if (rng_() % 8 == 0) {
      ASSERT_FALSE(db_->RollbackTransaction());
    } else {
      ASSERT_FALSE(db_->CommitTransaction());
    }
    ExpectSameHash("after batch " + std::to_string(batch));
  }
}

TEST_F(IncrementalTreeHashTest, WritesOfOtherConnectionsAreSeen) {
  ASSERT_FALSE(db_->StartTransaction());
  for (int i = 0; i < 3000; ++i) RandomWrite();
  ASSERT_FALSE(db_->CommitTransaction());
  ExpectSameHash("before");
  std::vector<int64_t> live;
  for (const NodePtr& n : nodes_) {
    if (n->ID.load() >= 0) live.push_back(n->ID.load());
  }
  ASSERT_GE(live.size(), 2u);
  std::sort(live.begin(), live.end());
  {
    // Another handle on the same file, as the pipeline's stages open them.
    auto [other, err] = CreateSQLiteTreeDataProvider(mount_);
    ASSERT_FALSE(err);
    Node early("early", nullptr, 0);
    early.ID.store(live.front());
    ASSERT_FALSE(other->UpdateNodeAttrHash(early, RandomHash()));
    ASSERT_FALSE(other->Close());
  }
  ExpectSameHash("after another handle's update");

  // A value the aggregate refuses fails the hash as the statement does.
  auto [raw, rerr] = sinkkit::CreateSQLiteDatabase(mount_ + ".strova/tracking.sqlite", TreeDatabaseMigrations());
  ASSERT_FALSE(rerr);
  ASSERT_FALSE(raw->GetExecuter().Exec("UPDATE tree SET data_hash = NULL WHERE id = $1", live[1]).err);
  ASSERT_FALSE(raw->Close());
  auto [want, werr] = db_->TreeHashV2();
  ASSERT_TRUE(werr);
  auto [got, gerr] = db_->GetTreeHash();
  ASSERT_TRUE(gerr);
  EXPECT_EQ(gerr.Text(), werr.Text());
}

}  // namespace
}  // namespace strova::tree
