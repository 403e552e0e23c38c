#include "agent/backup/acknowledge_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sinkkit/config_provider.h"
#include "testsupport/fakes/failing_tree_database.h"
#include "testsupport/node_hashes.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/scratch_volume.h"
#include "testsupport/temp_dir.h"
#include "tree/sqlite_tree_data_provider.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {
namespace {

using testsupport::FilledHash;
using testsupport::TestPeer;
using tree::Node;

constexpr const char* kUpdateVolumeHash = "/datatransport.DataStorage/UpdateVolumeHash";
constexpr int64_t kB = tree::NODE_BLOCK_SIZE;

class AcknowledgeStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer_));
    connector_ = testsupport::AgentConnector();
    auto [db, derr] = DefaultTreeOpener()(mount_);
    ASSERT_FALSE(derr) << derr.Text();
    db_ = std::move(db);
    root_.Name = "\\";
    root_.AttrHash = FilledHash(1);
    root_.DataHash = FilledHash(2);
  }
  void TearDown() override { EXPECT_FALSE(db_->Close()); }

  Node* Add(Node* parent, const std::string& name, uint64_t size) {
    parent->Children.push_back(std::make_unique<Node>(name, parent, size));
    Node* n = parent->Children.back().get();
    n->AttrHash = FilledHash(3);
    n->DataHash = FilledHash(static_cast<uint8_t>(10 + parent->Children.size()));
    return n;
  }
  static tree::Item Added(Node* n) { return tree::Change{tree::NODE_ADDED, n}; }
  static tree::Item Blk(Node* n, int64_t offset, int32_t size) {
    tree::Block b;
    b.Node = n;
    b.Offset = offset;
    b.Size = size;
    b.Hash = FilledHash(static_cast<uint8_t>(offset / kB + 100));
    return b;
  }

  VolumeJob Job() const {
    VolumeJob job;
    job.BackupID = "b1";
    job.volume_guid = "vol-1";
    job.Mountpoint = mount_;
    job.storage_token = "tok";
    job.StorageHost = peer_->Address();
    job.CommanderHost = peer_->Address();
    return job;
  }

  void Start(const Ctx& ctx = Background(), AcknowledgeOptions opt = {}) {
    input_ = std::make_shared<BundleHandoff>();
    ASSERT_FALSE(CreateAcknowledgePipe(ctx, wg_, input_, Job(), *connector_, errors_, std::move(opt)));
  }
  // As the send stage hands a bundle on: recorded before its request left.
  void Send(std::vector<tree::Item> items, bool no_receipt = false) {
    ASSERT_FALSE(db_->RecordSent(next_, tree::EncodeSentEntries(items)));
    Bundle b{next_++, std::move(items)};
    b.no_receipt = no_receipt;
    ASSERT_FALSE(input_->Send(Background(), std::move(b)));
  }
  std::string Value(std::string_view key) {
    auto [v, err] = db_->GetValue(key);
    if (Is(err, sinkkit::ErrConfigNoValue)) return "<none>";
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  void Finish() {
    input_->Close();
    wg_.Wait();
  }

  // The stored row of `name` under the stored row of the root (or of
  // `folder` below it), or null.
  tree::NodePtr Row(const std::string& name, const std::string& folder = "") {
    auto [root, err] = db_->GetNode(nullptr, "\\");
    EXPECT_FALSE(err) << err.Text();
    if (!root) return nullptr;
    tree::NodePtr parent = std::move(root);
    if (!folder.empty()) {
      parent = db_->GetNode(parent.get(), folder).value;
      if (!parent) return nullptr;
    }
    return db_->GetNode(parent.get(), name).value;
  }
  std::vector<std::string> ReportedHashes() {
    std::vector<std::string> out;
    for (const auto& c : peer_->Calls(kUpdateVolumeHash)) {
      const auto& r = c.Request<datatransport::UpdateVolumeHashRequest>();
      EXPECT_EQ(r.backup_uuid(), "b1");
      EXPECT_EQ(c.Metadata("storage-token"), "tok");
      out.push_back(r.volumes(0).hash());
    }
    return out;
  }
  helpers::BackupStats Stats() { return helpers::GetBackupStats("b1", *db_).value; }

  testsupport::TempDir tmp_{"ackstage"};
  const std::string mount_ = tmp_.path() + "/";
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  helpers::ErrorCounter errors_;
  std::shared_ptr<BundleHandoff> input_;
  sinkkit::WaitGroup wg_;
  Node root_;
  int64_t next_ = 0;
};

TEST_F(AcknowledgeStageTest, BatchesOfEightEachReportingItsHash) {
  Start();
  Send({Added(&root_)});
  for (int i = 1; i < 20; ++i) Send({Added(Add(&root_, "f" + std::to_string(i), 10))});
  Finish();
  auto hashes = ReportedHashes();
  ASSERT_EQ(hashes.size(), 3u);  // 8, 8 and 4 bundles
  EXPECT_EQ(hashes.back(), db_->GetTreeHash().value);
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_TRUE(Row("f19"));
  helpers::BackupStats s = Stats();
  EXPECT_EQ(s.ProcessedFiles, 20u);
  EXPECT_EQ(s.ProcessedBytes, 18 * 10u);  // the last file is counted by the next change
  EXPECT_EQ(s.ActiveFile, "f19");
}

TEST_F(AcknowledgeStageTest, ProcessedAndSentBytes) {
  Start();
  Node* f = Add(&root_, "f", 1000000);
  Node* g = Add(&root_, "g", 5000);
  Send({Added(&root_), Added(f), Blk(f, kB, static_cast<int32_t>(kB)), Blk(f, 3 * kB, 213568), Added(g)});
  Finish();
  helpers::BackupStats s = Stats();
  EXPECT_EQ(s.ProcessedBytes, 1000000u);
  EXPECT_EQ(s.SentBytes, 475712u);
  EXPECT_EQ(s.ProcessedFiles, 3u);
  EXPECT_EQ(s.ErrorCount, 0u);
}

TEST_F(AcknowledgeStageTest, RolledBackBatchStaysVisibleAfterALaterCommit) {
  std::atomic<int> reports{0};
  peer_->OnUnary<datatransport::UpdateVolumeHashRequest, datatransport::UpdateVolumeHasReply>(
      kUpdateVolumeHash, [&](testsupport::CallInfo&, const auto&, auto*) {
        return ++reports == 1 ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "down") : grpc::Status::OK;
      });
  Node* docs = Add(&root_, "docs", 0);
  std::vector<Node*> files;
  for (int i = 0; i < 8; ++i) files.push_back(Add(docs, "d" + std::to_string(i), 7));
  Node* other = Add(&root_, "other", 3);
  const tree::NodeHash docs_hash = docs->DataHash.Load();

  Start();
  for (Node* n : files) Send({Added(n)});            // batch 1: its report fails
  Send({Added(other)});                              // batch 2 commits the folders above
  Send({Added(docs)});
  Send({Added(&root_)});
  Finish();

  // The failed report, the report of the failed batch's marks, the next
  // batch's report.
  EXPECT_EQ(ReportedHashes().size(), 3u);
  EXPECT_EQ(ReportedHashes().back(), db_->GetTreeHash().value);
  // The service holds the rolled-back additions: each keeps a row that
  // claims nothing, so a later removal or change of it travels.
  for (int i = 0; i < 8; ++i) {
    tree::NodePtr row = Row("d" + std::to_string(i), "docs");
    ASSERT_TRUE(row) << i;
    EXPECT_EQ(row->AttrHash.Load(), tree::InvalidNodeHash);
    EXPECT_EQ(row->DataHash.Load(), tree::InvalidNodeHash);
  }
  ASSERT_TRUE(Row("docs"));
  EXPECT_EQ(Row("docs")->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_NE(docs_hash, tree::InvalidNodeHash);
  EXPECT_EQ(Row("other")->DataHash.Load(), other->DataHash.Load());
  helpers::BackupStats s = Stats();
  EXPECT_EQ(s.ErrorCount, 1u);
  EXPECT_EQ(s.ProcessedFiles, 11u);  // the failed batch's data did reach the service
}

// A file's row claims its data only once the block that completes it is
// acknowledged, in that block's transaction: f completes in the second
// batch, the single block of the small file h completes it at once, and g's
// data never completes (its read failed after its change went), so g keeps
// an invalid data hash and the next backup sends it again.
TEST_F(AcknowledgeStageTest, FileDataHashIsStoredWithTheBlockThatCompletesIt) {
  Node* f = Add(&root_, "f", 2 * kB);
  Node* g = Add(&root_, "g", 3 * kB);
  Node* h = Add(&root_, "h", 100);
  auto follows = [](Node* n) {
    tree::Change c{tree::NODE_ADDED, n};
    c.data_follows = true;
    return tree::Item(c);
  };
  auto last = [](tree::Item item) {
    std::get<tree::Block>(item).completes_file = true;
    return item;
  };
  Start();
  Send({Added(&root_)});
  for (int i = 0; i < 6; ++i) Send({Added(Add(&root_, "p" + std::to_string(i), 1))});
  Send({follows(g), Blk(g, 0, static_cast<int32_t>(kB)), follows(f), Blk(f, 0, static_cast<int32_t>(kB))});
  // The second batch.
  Send({last(Blk(f, kB, static_cast<int32_t>(kB))), follows(h), last(Blk(h, 0, 100))});
  Finish();
  EXPECT_EQ(Row("f")->DataHash.Load(), f->DataHash.Load());
  EXPECT_EQ(Row("g")->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(Row("g")->AttrHash.Load(), g->AttrHash.Load());
  EXPECT_EQ(Row("h")->DataHash.Load(), h->DataHash.Load());
  EXPECT_NE(h->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(ReportedHashes().size(), 2u);
  EXPECT_EQ(ReportedHashes().back(), db_->GetTreeHash().value);
}

TEST_F(AcknowledgeStageTest, UnansweredReportFailsAtItsDeadline) {
  peer_->Delay(kUpdateVolumeHash, std::chrono::hours(1));
  input_ = std::make_shared<BundleHandoff>();
  AcknowledgeOptions opt;
  opt.call_timeout = std::chrono::milliseconds(50);
  ASSERT_FALSE(CreateAcknowledgePipe(Background(), wg_, input_, Job(), *connector_, errors_, opt));
  Send({Added(&root_)});
  Finish();
  tree::NodePtr row = db_->GetNode(nullptr, "\\").value;
  ASSERT_TRUE(row);
  EXPECT_EQ(row->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(Stats().ErrorCount, 1u);
}

TEST_F(AcknowledgeStageTest, CancelledBackupRollsBackEveryBatch) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  input_ = std::make_shared<BundleHandoff>();
  AcknowledgeOptions opt;
  ASSERT_FALSE(CreateAcknowledgePipe(ctx, wg_, input_, Job(), *connector_, errors_, opt));
  Send({Added(&root_)});
  Finish();
  // Rolled back, and stored as claiming nothing: the service may hold it.
  tree::NodePtr row = db_->GetNode(nullptr, "\\").value;
  ASSERT_TRUE(row);
  EXPECT_EQ(row->AttrHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(row->DataHash.Load(), tree::InvalidNodeHash);
  // Nothing is reported after the cancellation: the marks are local.
  EXPECT_TRUE(ReportedHashes().empty());
  EXPECT_EQ(Stats().ErrorCount, 1u);
}

// Each transaction that settles bundles stores the last one it settled and,
// when the service took its report, that hash: the one the next backup
// registers. The records of settled bundles go.
TEST_F(AcknowledgeStageTest, SettledBundlesAndTheAcceptedHashAreStored) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "reports after the first refused" : "every report taken");
    std::atomic<int> reports{0};
    peer_->OnUnary<datatransport::UpdateVolumeHashRequest, datatransport::UpdateVolumeHasReply>(
        kUpdateVolumeHash, [&](testsupport::CallInfo&, const auto&, auto*) {
          return refused && ++reports > 1 ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "down") : grpc::Status::OK;
        });
    const size_t before = ReportedHashes().size();
    Start();
    Send({Added(&root_)});
    for (int i = 1; i < 10; ++i) Send({Added(Add(&root_, "s" + std::to_string(next_), 10))});
    Finish();
    const std::vector<std::string> hashes = ReportedHashes();
    // The second batch's report and, when refused, that of its marks.
    ASSERT_EQ(hashes.size() - before, refused ? 3u : 2u);
    EXPECT_EQ(Value(tree::kAcceptedHashKey), refused ? hashes[before] : hashes.back());
    EXPECT_EQ(db_->GetTreeHash().value, hashes.back());
    EXPECT_EQ(Value(tree::kSettledBundleKey), std::to_string(next_ - 1));
    EXPECT_TRUE(db_->SentRecords().value.empty());
  }
}

// A bundle whose request may have reached the service without a receipt is
// marked with its batch, not stored, and counted only when it goes again.
TEST_F(AcknowledgeStageTest, BundleWithoutReceiptIsMarkedNotStored) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  input_ = std::make_shared<BundleHandoff>();
  AcknowledgeOptions opt;
  ASSERT_FALSE(CreateAcknowledgePipe(ctx, wg_, input_, Job(), *connector_, errors_, opt));
  Node* f = Add(&root_, "f", 7);
  Send({Added(&root_)});
  Send({Added(f)}, /*no_receipt=*/true);
  Finish();
  ASSERT_TRUE(Row("f"));
  EXPECT_EQ(Row("f")->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(Row("f")->AttrHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(Stats().ProcessedFiles, 1u);
  EXPECT_EQ(Value(tree::kSettledBundleKey), "1");
  EXPECT_TRUE(db_->SentRecords().value.empty());
}

// Once the backup is cancelled the stage makes no call: the marks of every
// batch still handed over are stored locally, without a hash report or a
// token renewal, and the stage ends at once however slow the services are.
TEST_F(AcknowledgeStageTest, NoCallAfterCancellation) {
  const size_t before = ReportedHashes().size();
  peer_->Delay(kUpdateVolumeHash, std::chrono::hours(1));
  std::atomic<int> renewals{0};
  auto [ctx, cancel] = WithCancel(Background());
  input_ = std::make_shared<BundleHandoff>();
  AcknowledgeOptions opt;
  opt.call_timeout = std::chrono::hours(1);
  opt.renew_token = [&](const Ctx&, const std::string& token, const std::string&,
                       helpers::CommanderClient&) -> Result<std::string> {
    ++renewals;
    return token;
  };
  ASSERT_FALSE(CreateAcknowledgePipe(ctx, wg_, input_, Job(), *connector_, errors_, opt));
  cancel();
  const Clock::time_point cancelled = Clock::now();
  for (int i = 0; i < 17; ++i) Send({Added(Add(&root_, "c" + std::to_string(next_), 5))});
  Finish();
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(5));
  EXPECT_EQ(peer_->Calls(kUpdateVolumeHash).size(), before);
  EXPECT_EQ(renewals.load(), 0);
  // Stored without a report.
  tree::NodePtr row = Row("c" + std::to_string(next_ - 1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(Value(tree::kSettledBundleKey), std::to_string(next_ - 1));
  EXPECT_EQ(Value(tree::kAcceptedHashKey), "<none>");
  EXPECT_TRUE(db_->SentRecords().value.empty());
}

// A stop while a report is on the wire: the report is still answered within
// the grace, and its batch is stored as acknowledged with the hash the
// service took; a report not answered by then is given up and its batch
// marked. Either way no call starts after the stop.
TEST_F(AcknowledgeStageTest, ReportOnTheWireAtAStopIsAnsweredWithinTheGrace) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered after the stop" : "no answer within the grace");
    auto [ctx, stop] = WithCancel(Background());
    peer_->OnUnary<datatransport::UpdateVolumeHashRequest, datatransport::UpdateVolumeHasReply>(
        kUpdateVolumeHash, [answered, stop = stop](testsupport::CallInfo& call, const auto&, auto*) {
          stop();
          if (answered) return grpc::Status::OK;
          call.Sleep(std::chrono::hours(1));
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer");
        });
    const size_t before = ReportedHashes().size();
    const std::string accepted_before = Value(tree::kAcceptedHashKey);
    AcknowledgeOptions opt;
    opt.stop_grace = answered ? Duration(std::chrono::hours(1)) : Duration(std::chrono::milliseconds(100));
    Start(ctx, opt);
    // The first batch's report stops the backup; the second batch comes
    // after the stop.
    std::vector<Node*> first;
    for (int i = 0; i < 8; ++i) {
      first.push_back(Add(&root_, "w" + std::to_string(next_), 5));
      Send({Added(first.back())});
    }
    Node* later = Add(&root_, "w" + std::to_string(next_), 5);
    Send({Added(later)});
    Finish();

    const std::vector<std::string> hashes = ReportedHashes();
    ASSERT_EQ(hashes.size() - before, 1u);
    for (Node* n : first) {
      tree::NodePtr row = Row(n->Name);
      ASSERT_TRUE(row) << n->Name;
      EXPECT_EQ(row->DataHash.Load(), answered ? n->DataHash.Load() : tree::InvalidNodeHash) << n->Name;
    }
    EXPECT_EQ(Value(tree::kAcceptedHashKey), answered ? hashes.back() : accepted_before);
    ASSERT_TRUE(Row(later->Name));
    EXPECT_EQ(Row(later->Name)->DataHash.Load(), tree::InvalidNodeHash);
    EXPECT_EQ(Value(tree::kSettledBundleKey), std::to_string(next_ - 1));
    EXPECT_TRUE(db_->SentRecords().value.empty());
  }
}

// A disk that cannot take a batch's writes fails the batch before its
// report leaves: the service is never told a hash the database cannot hold.
TEST_F(AcknowledgeStageTest, FullDiskFailsTheBatchBeforeItsReport) {
  const std::string dir = tmp_.path() + "/small";
  testsupport::ScratchVolume vol = testsupport::ScratchVolume::Tmpfs(dir, 1 << 20);
  if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
  const std::string mount = dir + "/";
  auto [db, derr] = DefaultTreeOpener()(mount);
  ASSERT_FALSE(derr) << derr.Text();
  Error stopped;
  AcknowledgeOptions opt;
  opt.stop_volume = [&](const Error& err) {
    if (!stopped) stopped = err;
  };
  VolumeJob job = Job();
  job.Mountpoint = mount;
  input_ = std::make_shared<BundleHandoff>();
  ASSERT_FALSE(CreateAcknowledgePipe(Background(), wg_, input_, job, *connector_, errors_, opt));
  // Recorded as the send stage does, before the disk fills. Entries enough
  // that their rows need room the database's files do not have yet.
  std::vector<tree::Item> items = {Added(&root_)};
  for (int i = 0; i < 3000; ++i) items.push_back(Added(Add(&root_, "f" + std::to_string(i), 5)));
  ASSERT_FALSE(db->RecordSent(0, tree::EncodeSentEntries(items)));
  ASSERT_FALSE(input_->Send(Background(), Bundle{0, std::move(items)}));
  ASSERT_TRUE(vol.Fill());
  Finish();
  EXPECT_TRUE(peer_->Calls(kUpdateVolumeHash).empty());
  EXPECT_TRUE(tree::IsVolumeStateUnwritable(stopped)) << stopped.Text();
  (void)db->Close();  // the file system goes away next
}

// The commit of a batch whose hash the service took fails: the service and
// the database must agree on the hash all the same, or the volume's next
// backup would be a full one. A commit that fails once is made again
// without a call. A disk that fills while the answer is on its way takes
// nothing until the stage ends: the hash is kept for the volume's next
// registration, which stores it once the disk has room again.
TEST_F(AcknowledgeStageTest, HashTakenWhileItsCommitFailsIsNotLost) {
  enum class Loss { kOnce, kFull };
  for (Loss loss : {Loss::kOnce, Loss::kFull}) {
    SCOPED_TRACE(loss == Loss::kOnce ? "commit fails once" : "disk full from the answer on");
    auto faults = std::make_shared<testsupport::TreeDatabaseFaults>();
    tree::UnstoredAcceptedHashes unstored;
    std::atomic<bool> stopped{false};
    AcknowledgeOptions opt;
    opt.open_tree = [faults](const std::string& mount) -> Result<std::unique_ptr<tree::VolumeIndexProvider>> {
      auto [db, err] = DefaultTreeOpener()(mount);
      if (err) return err;
      return faults->Wrap(std::move(db), mount);
    };
    opt.unstored_hashes = &unstored;
    opt.stop_volume = [&](const Error&) { stopped = true; };
    if (loss == Loss::kOnce) faults->FailCommit(1);
    peer_->OnUnary<datatransport::UpdateVolumeHashRequest, datatransport::UpdateVolumeHasReply>(
        kUpdateVolumeHash, [&, loss](testsupport::CallInfo&, const auto&, auto*) {
          if (loss == Loss::kFull) faults->Fill(mount_);
          return grpc::Status::OK;
        });
    const size_t before = ReportedHashes().size();
    const std::string accepted_before = Value(tree::kAcceptedHashKey);
    Start(Background(), opt);
    Node* f = Add(&root_, "t" + std::to_string(next_), 5);
    Send({Added(f)});
    Finish();

    const std::vector<std::string> hashes = ReportedHashes();
    ASSERT_EQ(hashes.size() - before, 1u);
    if (loss == Loss::kOnce) {
      EXPECT_FALSE(stopped);
      EXPECT_EQ(Value(tree::kAcceptedHashKey), hashes.back());
      ASSERT_TRUE(Row(f->Name));
      EXPECT_EQ(Row(f->Name)->DataHash.Load(), f->DataHash.Load());
      EXPECT_EQ(db_->GetTreeHash().value, hashes.back());
      EXPECT_TRUE(db_->SentRecords().value.empty());
      continue;
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(Value(tree::kAcceptedHashKey), accepted_before);
    // Its record is left for the next backup to mark.
    EXPECT_FALSE(db_->SentRecords().value.empty());
    faults->Revive();
    auto [registered, rerr] = tree::RegisteredTreeHash(*db_, &unstored, "vol-1");
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(registered, hashes.back());
    EXPECT_EQ(Value(tree::kAcceptedHashKey), hashes.back());
    ASSERT_FALSE(tree::MarkRecordedUnacknowledged(*db_));
    ASSERT_TRUE(Row(f->Name));
    EXPECT_EQ(Row(f->Name)->DataHash.Load(), tree::InvalidNodeHash);
  }
}

}  // namespace
}  // namespace strova::tasks
