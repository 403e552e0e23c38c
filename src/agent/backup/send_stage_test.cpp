#include "agent/backup/send_stage.h"

#include "agent/backup/read_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "security/rsa_key.h"
#include "testsupport/fakes/failing_tree_database.h"
#include "testsupport/fakes/memory_filesystem_reader.h"
#include "testsupport/log_capture.h"
#include "testsupport/node_hashes.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/temp_dir.h"
#include "tree/block.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {
namespace {

using namespace std::chrono_literals;
using testsupport::TestPeer;
using tree::Node;

constexpr const char* kSendFiles = "/datatransport.DataStorage/SendFiles";
constexpr const char* kGetBackupToken = "/controlrpc.Control/GetBackupToken";
constexpr int64_t kB = tree::NODE_BLOCK_SIZE;

class SendStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartModelPeer(peer_, model_, connector_));
    root_.Name = "\\";
    token_ = model_.IssueToken("b1");
    options_.Wait = [this](const Ctx& ctx, Duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      if (on_wait_) on_wait_(waits_.size());
      return ctx->Done();
    };
  }

  Node* Add(Node* parent, const std::string& name, const std::string* content) {
    std::string path = (parent == &root_ ? "" : parent->Path()) + "\\" + name;
    if (content != nullptr) {
      reader_.AddFile(path, *content, 1700000000000000000 + static_cast<int64_t>(content->size()));
    } else {
      reader_.AddFolder(path);
    }
    parent->Children.push_back(
        std::make_unique<Node>(name, parent, content != nullptr ? content->size() : 0));
    Node* n = parent->Children.back().get();
    n->AttrHash = tree::NodeHash{1};
    n->DataHash = tree::NodeHash{2};
    return n;
  }
  static tree::Item Changed(Node* n, tree::ChangeType t = tree::NODE_ADDED) {
    return tree::Change{t, n};
  }
  static tree::Item Blk(Node* n, const std::string& content, int64_t offset) {
    std::string_view data = std::string_view(content).substr(static_cast<size_t>(offset));
    if (data.size() > static_cast<size_t>(kB)) data = data.substr(0, static_cast<size_t>(kB));
    return tree::CreateBlock(n, offset, data).value;
  }

  VolumeJob Job() const {
    return VolumeJob{.AgentID = "asset-1",
                     .EncryptionKey = "key-1",
                     .BackupID = "b1",
                     .volume_guid = "vol-1",
                     .Mountpoint = mount_,
                     .storage_token = token_,
                     .StorageHost = peer_->Address(),
                     .CommanderHost = peer_->Address()};
  }

  // The walk, as it happens before the stages run: every node below the
  // root takes the type, size, inode and hashes of its entry as the volume
  // holds it now (without the reader's look-up hook).
  void Walk(Node* folder) {
    for (const auto& c : folder->Children) {
      testsupport::TakeWalk(*c, reader_.Info(c->Path()));
      Walk(c.get());
    }
  }

  // Runs the stage over the bundles, after the walk; what it handed on.
  std::vector<Bundle> Run(std::vector<std::vector<tree::Item>> bundles, const Ctx& ctx = Background()) {
    Walk(&root_);
    auto input = std::make_shared<BundleHandoff>();
    input_ = input;
    sinkkit::WaitGroup wg;
    auto [out, err] = CreateSendPipe(ctx, wg, input, Job(), reader_, *connector_, errors_, options_);
    EXPECT_FALSE(err) << err.Text();
    if (err) return {};
    std::vector<Bundle> got;
    std::thread consumer([&, out = out] {
      for (;;) {
        auto [b, rerr] = out->Recv(Background());
        if (rerr) break;
        got.push_back(std::move(b));
      }
    });
    int64_t id = 0;
    for (auto& items : bundles) {
      if (input->Send(ctx, Bundle{id++, std::move(items)})) break;
      if (on_taken_) on_taken_(id - 1);
    }
    input->Close();
    wg.Wait();
    consumer.join();
    return got;
  }

  // The read stage and this stage over the changes, after the walk, as a
  // backup runs them; the bundles handed on.
  std::vector<Bundle> ReadAndSend(const std::vector<tree::Change>& changes) {
    Walk(&root_);
    sinkkit::WaitGroup wg;
    auto [read, rerr] = CreateReadPipe(Background(), wg, Job(), reader_, changes, DefaultTreeOpener(), errors_);
    EXPECT_FALSE(rerr) << rerr.Text();
    if (rerr) return {};
    auto [out, err] = CreateSendPipe(Background(), wg, read, Job(), reader_, *connector_, errors_, options_);
    EXPECT_FALSE(err) << err.Text();
    std::vector<Bundle> got;
    if (!err) {
      for (;;) {
        auto [b, oerr] = out->Recv(Background());
        if (oerr) break;
        got.push_back(std::move(b));
      }
    }
    wg.Wait();
    return got;
  }

  // The bundles recorded as sent in the volume's tree database.
  std::vector<int64_t> Recorded() {
    auto [db, err] = DefaultTreeOpener()(mount_);
    EXPECT_FALSE(err) << err.Text();
    if (err) return {};
    std::vector<int64_t> out;
    for (const tree::SentRecord& r : db->SentRecords().value) out.push_back(r.Bundle);
    EXPECT_FALSE(db->Close());
    return out;
  }
  void ForgetRecords() {
    auto [db, err] = DefaultTreeOpener()(mount_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(db->ForgetSent(0, 1000));
    EXPECT_FALSE(db->Close());
  }

  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  testsupport::TempDir tmp_{"sendstage"};
  const std::string mount_ = tmp_.path() + "/";
  // The model outlives the peer: the peer's server ends its handlers, which
  // use the model, before it is destroyed.
  testsupport::StorageModel model_;
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  testsupport::MemoryFilesystemReader reader_;
  Node root_;
  std::string token_;
  helpers::ErrorCounter errors_;
  SendOptions options_;
  std::mutex mu_;
  std::vector<std::chrono::seconds> waits_;
  std::function<void(size_t)> on_wait_;
  std::function<void(int64_t)> on_taken_;  // after the stage took a bundle
  std::shared_ptr<BundleHandoff> input_;   // the stage's input during Run
};

// The folder of an entry as the storage service records it.
std::string Folder(const std::string& mount, const std::string& sub = "") {
  std::string m = mount.substr(0, mount.size() - 1);
  return sub.empty() ? m : m + "/" + sub;
}

TEST_F(SendStageTest, OneRequestPerBundleOnOneStream) {
  const std::string big(kB + 100, 'x'), small = "hello";
  Node* docs = Add(&root_, "docs", nullptr);
  Node* a = Add(docs, "a.bin", &big);
  Node* r = Add(&root_, "r.txt", &small);
  Node gone("old", &root_, 0);  // a stored row of a removed folder
  reader_.Info("\\docs\\a.bin").ACL = std::string(3000, 's');
  reader_.Info("\\docs\\a.bin").CreateTime = 11;
  reader_.Info("\\docs\\a.bin").AccessTime = 12;

  std::vector<Bundle> out = Run({
      {Changed(docs), Changed(a), Blk(a, big, 0)},
      // Goes on inside a.bin: its entry comes first again.
      {Blk(a, big, kB), Changed(&gone, tree::NODE_REMOVED),
       // A folder whose entries changed travels only through them.
       Changed(docs, tree::NODE_DATA_CHANGED)},
      {Changed(r, tree::NODE_ATTR_CHANGED | tree::NODE_DATA_CHANGED), Blk(r, small, 0)},
      // Nothing left to send is still a request and a receipt.
      {Changed(docs, tree::NODE_DATA_CHANGED)},
  });

  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].ID, static_cast<int64_t>(i));
  EXPECT_EQ(out[1].Content.size(), 3u);  // handed on as they came

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.backup_uuid(), "b1");
    EXPECT_EQ(q.volume_uuid(), "vol-1");
    EXPECT_EQ(q.key(), "key-1");
    EXPECT_EQ(q.asset_uuid(), "asset-1");
  }
  ASSERT_EQ(requests[0].content_size(), 3);
  const auto& folder = requests[0].content(0).file();
  EXPECT_EQ(folder.name(), "docs");
  EXPECT_EQ(folder.path(), Folder(mount_));
  EXPECT_TRUE(folder.isdir());
  const auto& file = requests[0].content(1).file();
  EXPECT_EQ(file.path(), Folder(mount_, "docs"));
  EXPECT_EQ(file.size(), big.size());
  EXPECT_EQ(file.ctime(), 11);
  EXPECT_EQ(file.atime(), 12);
  EXPECT_EQ(file.acl().size(), 3000u);
  EXPECT_EQ(file.attributes(), 0x80u);
  EXPECT_FALSE(file.isdeleted());

  ASSERT_EQ(requests[1].content_size(), 3);
  EXPECT_EQ(requests[1].content(0).file().SerializeAsString(), file.SerializeAsString());
  EXPECT_EQ(requests[1].content(1).data().offset(), static_cast<uint64_t>(kB));
  const auto& removed = requests[1].content(2).file();
  EXPECT_EQ(removed.name(), "old");
  EXPECT_TRUE(removed.isdeleted());
  EXPECT_FALSE(removed.isdir());
  EXPECT_EQ(removed.size(), 0u);
  EXPECT_EQ(removed.mtime(), 0);
  EXPECT_EQ(removed.attributes(), 0u);

  EXPECT_EQ(requests[2].content(0).file().path(), Folder(mount_));
  EXPECT_EQ(requests[3].content_size(), 0);

  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "docs/a.bin")).value, big);
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "r.txt")).value, small);
  EXPECT_EQ(model_.StreamsOpened(), 1);
  EXPECT_TRUE(Waits().empty());
  EXPECT_EQ(errors_.Pending(), 0u);
  // The approval's token was good for an hour: no renewal.
  EXPECT_TRUE(peer_->Calls(kGetBackupToken).empty());
}

// A change whose attributes cannot be read at send time is neither sent nor
// handed on, and neither are its blocks, also those of the next bundle,
// which must not go under the previous file's entry.
TEST_F(SendStageTest, LeftOutChangeTakesItsBlocksAlong) {
  const std::string first = "first", big(2 * kB + 7, 'b'), last = "last";
  Node* f = Add(&root_, "first.txt", &first);
  Node* g = Add(&root_, "gone.bin", &big);
  Node* h = Add(&root_, "last.txt", &last);
  reader_.FailStat("\\gone.bin", Error::New("vanished"));

  std::vector<Bundle> out = Run({
      {Changed(f), Blk(f, first, 0), Changed(g), Blk(g, big, 0)},
      {Blk(g, big, kB), Blk(g, big, 2 * kB), Changed(h), Blk(h, last, 0)},
  });

  ASSERT_EQ(out.size(), 2u);
  auto nodes = [](const Bundle& b) {
    std::vector<Node*> n;
    for (const auto& item : b.Content) {
      n.push_back(std::visit([](const auto& v) { return v.Node; }, item));
    }
    return n;
  };
  EXPECT_EQ(nodes(out[0]), (std::vector<Node*>{f, f}));
  EXPECT_EQ(nodes(out[1]), (std::vector<Node*>{h, h}));
  EXPECT_EQ(g->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(root_.DataHash.Load(), tree::InvalidNodeHash);

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].content_size(), 2);
  ASSERT_EQ(requests[1].content_size(), 2);
  EXPECT_EQ(requests[1].content(0).file().name(), "last.txt");
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "first.txt")).value, first);
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "last.txt")).value, last);
  EXPECT_FALSE(model_.Volume("vol-1")->entries.count(Folder(mount_, "gone.bin")));
  // Left out of this backup: an error of it.
  EXPECT_EQ(errors_.Pending(), 1u);
}

// The attributes of a bundle's many changes are looked up side by side; the
// request still holds each change's own entry in bundle order, and the
// changes whose lookup failed are left out with their blocks.
TEST_F(SendStageTest, ManyChangesKeepTheirOrderAndTheirOwnAttributes) {
  constexpr int kFiles = 150;
  std::vector<std::string> contents;
  contents.reserve(kFiles);
  std::vector<tree::Item> items;
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(std::string(static_cast<size_t>(i + 1), static_cast<char>('a' + i % 26)));
    const std::string name = "f" + std::to_string(1000 + i);
    Node* n = Add(&root_, name, &contents.back());
    if (i % 10 == 3) {
      reader_.FailStat("\\" + name, Error::New("vanished"));
    } else {
      expected.push_back(name);
    }
    items.push_back(Changed(n));
    items.push_back(Blk(n, contents.back(), 0));
  }

  std::vector<Bundle> out = Run({std::move(items)});

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Content.size(), 2 * expected.size());
  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  for (const auto& c : requests[0].content()) {
    if (!c.has_file()) continue;
    names.push_back(c.file().name());
    // Each entry carries the size of its own file: f1000 holds 1 byte.
    EXPECT_EQ(c.file().size(), static_cast<uint64_t>(std::stoi(c.file().name().substr(1)) - 999))
        << c.file().name();
  }
  EXPECT_EQ(names, expected);
  for (int i = 3; i < kFiles; i += 10) {
    EXPECT_EQ(root_.Children[static_cast<size_t>(i)]->DataHash.Load(), tree::InvalidNodeHash) << i;
  }
}

// A file that shrank after it was read: its entry declares the size at
// send time, and no block reaching beyond it goes, in this request or the
// next; the file is marked invalid so that the next backup sends it again.
// Its last block, the one that would complete it, is not handed on.
TEST_F(SendStageTest, BlocksBeyondTheSizeOfAFileThatShrankAreNotSent) {
  const std::string big(3 * kB + 7, 's'), next = "next";
  Node* f = Add(&root_, "shrunk.bin", &big);
  Node* n = Add(&root_, "next.txt", &next);
  reader_.Info("\\shrunk.bin").Size = kB + 10;
  tree::Item last = Blk(f, big, 3 * kB);
  std::get<tree::Block>(last).completes_file = true;

  std::vector<Bundle> out = Run({
      {Changed(f), Blk(f, big, 0), Blk(f, big, kB)},
      {Blk(f, big, 2 * kB), last, Changed(n), Blk(n, next, 0)},
  });

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    uint64_t declared = 0;
    for (const auto& c : r.content()) {
      if (c.has_file()) declared = c.file().size();
      if (c.has_data()) {
        EXPECT_LE(c.data().offset() + c.data().data().size(), declared) << c.data().offset();
      }
    }
  }
  EXPECT_EQ(f->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(root_.DataHash.Load(), tree::InvalidNodeHash);
  ASSERT_EQ(out.size(), 2u);
  for (const Bundle& b : out) {
    for (const auto& item : b.Content) {
      const auto* blk = std::get_if<tree::Block>(&item);
      if (blk != nullptr && blk->Node == f) {
        EXPECT_EQ(blk->Offset, 0);
      }
    }
  }
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "next.txt")).value, next);
}

// A file the read stage read goes with the attributes it was read with,
// not with a later look (it may have grown since, which its blocks do not
// cover); one whose data ended early is declared again, after its last
// block, with the size that data covers.
TEST_F(SendStageTest, ReadFilesAreDeclaredAsTheirDataWasRead) {
  const std::string grown(kB + 50, 'g'), ended(2 * kB, 'e');
  Node* g = Add(&root_, "grown.bin", &grown);
  Node* e = Add(&root_, "ended.bin", &ended);
  tree::Change cg{tree::NODE_ADDED, g};
  cg.attr = std::make_shared<filesystem::FileInfo>(reader_.GetFile("\\grown.bin").value);
  cg.attr->Size = kB + 10;  // read before the last 40 bytes were appended
  cg.attr->ModTime = 42;
  tree::Item g_last = tree::CreateBlock(g, kB, std::string_view(grown).substr(kB, 10)).value;
  std::get<tree::Block>(g_last).completes_file = true;
  tree::Change ce{tree::NODE_ADDED, e};
  ce.attr = std::make_shared<filesystem::FileInfo>(reader_.GetFile("\\ended.bin").value);
  tree::Item e_last = tree::CreateBlock(e, kB, std::string_view(ended).substr(kB, 100)).value;
  std::get<tree::Block>(e_last).completes_file = true;
  std::get<tree::Block>(e_last).redeclare = kB + 100;

  Run({{cg, Blk(g, grown, 0), g_last, ce, Blk(e, ended, 0)}, {e_last}});

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  ASSERT_TRUE(first.content(0).has_file());
  EXPECT_EQ(first.content(0).file().size(), static_cast<uint64_t>(kB + 10));
  EXPECT_EQ(first.content(0).file().mtime(), 42);
  const auto& second = requests[1];
  ASSERT_EQ(second.content_size(), 3);  // the repeated entry, the block, the entry again
  EXPECT_EQ(second.content(0).file().size(), static_cast<uint64_t>(2 * kB));
  EXPECT_EQ(second.content(2).file().name(), "ended.bin");
  EXPECT_EQ(second.content(2).file().size(), static_cast<uint64_t>(kB + 100));
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "grown.bin")).value, grown.substr(0, kB + 10));
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "ended.bin")).value, ended.substr(0, kB + 100));
}

// Failed attempts are counted and retried after 8, 16, 32 ... seconds on a
// new stream, which renews a token that expires within five minutes; a
// request whose receipt was lost is sent again and applied once more to the
// same effect.
TEST_F(SendStageTest, RetriesOnANewStreamAfterEachFailure) {
  model_.SetTokenLifetime(4min);
  token_ = model_.IssueToken("b1");
  const std::string c0 = "zero", c1 = "one", c2 = "two";
  Node* n0 = Add(&root_, "0.txt", &c0);
  Node* n1 = Add(&root_, "1.txt", &c1);
  Node* n2 = Add(&root_, "2.txt", &c2);
  model_.DropStreamAfter(1);   // bundle 1's first try: stream dropped
  model_.LoseReceiptAfter(2);  // bundle 1's second try: applied, receipt lost

  std::vector<Bundle> out = Run({{Changed(n0), Blk(n0, c0, 0)},
                                 {Changed(n1), Blk(n1, c1, 0)},
                                 {Changed(n2), Blk(n2, c2, 0)}});

  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].ID, 2);
  EXPECT_EQ(Waits(), (std::vector<std::chrono::seconds>{8s, 16s}));
  EXPECT_EQ(errors_.Pending(), 2u);
  EXPECT_EQ(model_.StreamsOpened(), 3);
  EXPECT_EQ(peer_->Calls(kGetBackupToken).size(), 3u);  // once per stream
  EXPECT_EQ(model_.RequestsApplied(), 4);
  auto vol = model_.Volume("vol-1");
  EXPECT_EQ(vol->entries.size(), 3u);
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "1.txt")).value, c1);
}

TEST_F(SendStageTest, FiveFailuresInARow) {
  const std::string c = "data";
  Node* n = Add(&root_, "f", &c);
  peer_->FailWith(kSendFiles, grpc::Status(grpc::StatusCode::UNAVAILABLE, "storage down"));
  on_wait_ = [this](size_t n) {
    if (n == 5) peer_->FailWith(kSendFiles, grpc::Status::OK);
  };
  std::vector<Bundle> out = Run({{Changed(n), Blk(n, c, 0)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Waits(), (std::vector<std::chrono::seconds>{8s, 16s, 32s, 64s, 128s}));
  EXPECT_EQ(errors_.Pending(), 5u);
  EXPECT_EQ(model_.FileBytes("vol-1", Folder(mount_, "f")).value, c);
}

// A receipt that does not come within the operation deadline fails the
// attempt; a backup cancelled during the pause ends the stage, handing the
// bundle on to be marked: the service may hold its request.
TEST_F(SendStageTest, MissingReceiptThenCancelledBackup) {
  peer_->OnBidi<datatransport::SendFilesRequest, datatransport::SendFilesReply>(
      kSendFiles, [](testsupport::CallInfo& call, auto* s) {
        datatransport::SendFilesRequest req;
        while (s->Read(&req)) call.Sleep(60s);
        return grpc::Status::OK;
      });
  const std::string c = "data";
  Node* n = Add(&root_, "f", &c);
  auto [ctx, cancel] = WithCancel(Background());
  options_.op_timeout = 100ms;
  on_wait_ = [&cancel = cancel](size_t) { cancel(); };
  auto started = Clock::now();
  std::vector<Bundle> out = Run({{Changed(n), Blk(n, c, 0)}}, ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].no_receipt);
  EXPECT_EQ(Recorded(), std::vector<int64_t>{0});
  EXPECT_EQ(errors_.Pending(), 1u);
  EXPECT_EQ(Waits().size(), 1u);
  EXPECT_LT(Clock::now() - started, 30s);
}

// The storage service holds the first receipt until the stage has taken the
// second bundle (or gives up after a while): the stage takes it while it
// waits, yet the stream still carries one request at a time, and a bundle
// taken ahead is neither sent nor handed on when the backup ends first.
TEST_F(SendStageTest, TakesTheNextBundleWhileARequestAwaitsItsReceipt) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "backup cancelled before the first receipt" : "backup runs on");
    ForgetRecords();
    std::mutex mu;
    std::condition_variable cv;
    bool second_taken = false;
    bool taken_before_receipt = false;
    std::vector<std::string> events;  // what the storage service saw and did
    auto [ctx, cancel] = WithCancel(Background());
    on_taken_ = [&](int64_t id) {
      std::lock_guard lock(mu);
      if (id == 1) second_taken = true;
      cv.notify_all();
    };
    peer_->OnBidi<datatransport::SendFilesRequest, datatransport::SendFilesReply>(
        kSendFiles, [&, &cancel = cancel](testsupport::CallInfo& call, auto* s) {
          datatransport::SendFilesRequest req;
          while (s->Read(&req)) {
            std::unique_lock lock(mu);
            const std::string name = req.content(0).file().name();
            events.push_back("request " + name);
            if (name == "0.txt") {
              cv.wait_for(lock, 20s, [&] { return second_taken; });
              taken_before_receipt = second_taken;
              if (cancelled) {
                lock.unlock();
                // The backup ends while the stage awaits this receipt, which
                // never comes: stopped by the backup, not by a deadline, so
                // however slowly the stream opens and the request arrives.
                cancel();
                call.Sleep(60s);
                return grpc::Status::OK;
              }
            }
            events.push_back("receipt " + name);
            lock.unlock();
            s->Write(datatransport::SendFilesReply());
          }
          return grpc::Status::OK;
        });
    // The stage looks for the next bundle once, right after sending: it
    // builds the first request only once the second bundle is on offer,
    // however late the feeding thread gets there.
    reader_.OnGetFile([this, once = std::make_shared<std::atomic<bool>>(false)](const std::string& path) {
      if (path.ends_with("0.txt") && !once->exchange(true)) {
        for (int i = 0; i < 20000 && !input_->HasOffer(); ++i) std::this_thread::sleep_for(1ms);
      }
    });
    const std::string c0 = "zero", c1 = "one", c2 = "two";
    Node* n0 = Add(&root_, "0.txt", &c0);
    Node* n1 = Add(&root_, "1.txt", &c1);
    Node* n2 = Add(&root_, "2.txt", &c2);
    std::vector<Bundle> out =
        Run({{Changed(n0), Blk(n0, c0, 0)}, {Changed(n1), Blk(n1, c1, 0)}, {Changed(n2), Blk(n2, c2, 0)}}, ctx);
    std::lock_guard lock(mu);
    EXPECT_TRUE(taken_before_receipt);
    if (cancelled) {
      // The service may hold the request in flight: it is handed on to be
      // marked, and its record stays until that is stored. The bundle taken
      // ahead never left: it is neither handed on nor recorded.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].ID, 0);
      EXPECT_TRUE(out[0].no_receipt);
      EXPECT_EQ(Recorded(), std::vector<int64_t>{0});
      EXPECT_EQ(events, (std::vector<std::string>{"request 0.txt"}));
    } else {
      ASSERT_EQ(out.size(), 3u);
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].ID, static_cast<int64_t>(i));
        EXPECT_FALSE(out[i].no_receipt);
      }
      EXPECT_EQ(Recorded(), (std::vector<int64_t>{0, 1, 2}));
      EXPECT_EQ(events, (std::vector<std::string>{"request 0.txt", "receipt 0.txt", "request 1.txt",
                                                  "receipt 1.txt", "request 2.txt", "receipt 2.txt"}));
    }
    on_taken_ = nullptr;
    reader_.OnGetFile(nullptr);
  }
}

// Entries the read stage looked at as the walk saw them and that changed
// before the send stage's own look, whose attributes would go: a file that
// became a link or a folder, a link that became a FIFO, a folder whose mode
// changed. None is sent; each is marked invalid, so that the database
// stores it invalid and the next backup sends it whole, with a warning and
// an error each. The entry left alone goes as usual.
TEST_F(SendStageTest, EntryChangedBetweenReadAndSendIsNotSentAndStoredInvalid) {
  const std::string text = "text", other = "other";
  Node* to_link = Add(&root_, "to-link.txt", &text);
  Node* to_folder = Add(&root_, "to-folder.txt", &text);
  Node* link = Add(&root_, "link", &other);
  reader_.Info("\\link").Type = filesystem::FILE_SYMLINK;
  Node* folder = Add(&root_, "folder", nullptr);
  Node* calm = Add(&root_, "calm.txt", &other);
  std::map<std::string, std::function<void(filesystem::FileInfo&)>> swaps = {
      {"\\to-link.txt", [](filesystem::FileInfo& i) { i.Type = filesystem::FILE_SYMLINK; }},
      {"\\to-folder.txt",
       [](filesystem::FileInfo& i) {
         i.Type = filesystem::FILE_DIRECTORY;
         i.Size = 0;
       }},
      {"\\link", [](filesystem::FileInfo& i) { i.Type = filesystem::FILE_OTHER; }},
      {"\\folder", [](filesystem::FileInfo& i) { i.ACL = "mode changed"; }},
  };
  std::mutex mu;
  std::map<std::string, int> looks;
  reader_.OnGetFile([&](const std::string& path) {
    std::lock_guard lock(mu);
    // The read stage's look, then the send stage's.
    if (++looks[path] == 2 && swaps.count(path) != 0) swaps[path](reader_.Info(path));
  });
  testsupport::LogCapture log(log::LevelWarning);
  std::vector<Bundle> out = ReadAndSend({{tree::NODE_ATTR_CHANGED, to_link},
                                         {tree::NODE_ATTR_CHANGED, to_folder},
                                         {tree::NODE_DATA_CHANGED, link},
                                         {tree::NODE_ATTR_CHANGED | tree::NODE_DATA_CHANGED, folder},
                                         {tree::NODE_ATTR_CHANGED, calm}});
  reader_.OnGetFile(nullptr);

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].content_size(), 1);
  EXPECT_EQ(requests[0].content(0).file().name(), "calm.txt");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Content.size(), 1u);
  for (Node* n : {to_link, to_folder, link, folder}) {
    EXPECT_EQ(looks[n->Path()], 2) << n->Name;
    EXPECT_EQ(n->AttrHash.Load(), tree::InvalidNodeHash) << n->Name;
    EXPECT_EQ(n->DataHash.Load(), tree::InvalidNodeHash) << n->Name;
  }
  EXPECT_NE(calm->AttrHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(errors_.Pending(), 4u);
  int changed = 0;
  for (const auto& r : log.Records()) {
    if (r.msg == "File changed while it was read, it goes again with the next backup") ++changed;
  }
  EXPECT_EQ(changed, 4);
}

// A read that fails part-way through a file whose earlier version the
// service holds: the service's latest version is what was read, declared at
// the size it covers, never the new beginning over the earlier version's
// later blocks.
TEST_F(SendStageTest, ReadFailingPartWayLeavesTheServiceOneVersion) {
  const std::string earlier(1 << 20, 'e');
  Node* f = Add(&root_, "f.bin", &earlier);
  ReadAndSend({{tree::NODE_ADDED, f}});
  ASSERT_EQ(model_.FileBytes("vol-1", Folder(mount_, "f.bin")).value, earlier);

  std::string now(1 << 20, 'n');
  reader_.AddFile("\\f.bin", now, 1800000000000000000);
  reader_.FailReadAt("\\f.bin", 48 * 1024, Error::New("input/output error"));
  ReadAndSend({{tree::NODE_DATA_CHANGED, f}});
  auto [bytes, err] = model_.FileBytes("vol-1", Folder(mount_, "f.bin"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(bytes == now.substr(0, 48 * 1024)) << bytes.size();
  EXPECT_EQ(f->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(errors_.Pending(), 1u);
}

// Whatever a request names is recorded before the request reaches the
// service, so that however the backup ends, the next one can mark it.
TEST_F(SendStageTest, EachRequestIsRecordedBeforeItLeaves) {
  std::mutex mu;
  int requests = 0;
  std::vector<std::string> unrecorded;
  peer_->OnBidi<datatransport::SendFilesRequest, datatransport::SendFilesReply>(
      kSendFiles, [&](testsupport::CallInfo&, auto* s) {
        datatransport::SendFilesRequest req;
        while (s->Read(&req)) {
          auto [db, err] = DefaultTreeOpener()(mount_);
          if (err) return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
          std::set<std::string> recorded;
          for (const tree::SentRecord& r : db->SentRecords().value) {
            for (const std::string& p : tree::DecodeSentEntries(r.entries)) recorded.insert(p);
          }
          (void)db->Close();  // only read
          {
            std::lock_guard lock(mu);
            ++requests;
            for (const auto& c : req.content()) {
              if (!c.has_file()) continue;
              const std::string folder = c.file().path().substr(Folder(mount_).size());
              std::string path = folder;
              std::replace(path.begin(), path.end(), '/', '\\');
              path += "\\" + c.file().name();
              if (!recorded.count(path)) unrecorded.push_back(path);
            }
          }
          s->Write(datatransport::SendFilesReply());
        }
        return grpc::Status::OK;
      });
  const std::string big(2 * kB + 9, 'b'), small = "small";
  Node* docs = Add(&root_, "docs", nullptr);
  Node* a = Add(docs, "a.bin", &big);
  Node* r = Add(&root_, "r.txt", &small);
  Node gone("gone", &root_, 0);
  std::vector<Bundle> out = Run({{Changed(a), Blk(a, big, 0)},
                                 {Blk(a, big, kB), Blk(a, big, 2 * kB), Changed(r), Blk(r, small, 0)},
                                 {Changed(&gone, tree::NODE_REMOVED), Changed(docs, tree::NODE_ATTR_CHANGED)}});
  EXPECT_EQ(out.size(), 3u);
  std::lock_guard lock(mu);
  EXPECT_EQ(requests, 3);
  EXPECT_TRUE(unrecorded.empty()) << unrecorded.front();
}

// A record that cannot be written holds its request back: the attempt fails
// as a failed send does, and the request leaves once the record is written.
TEST_F(SendStageTest, RequestWaitsForItsRecord) {
  auto faults = std::make_shared<testsupport::TreeDatabaseFaults>();
  options_.open_tree = [faults](const std::string& mount) -> Result<std::unique_ptr<tree::VolumeIndexProvider>> {
    auto [db, err] = DefaultTreeOpener()(mount);
    if (err) return err;
    return faults->Wrap(std::move(db));
  };
  faults->Kill(nullptr);
  on_wait_ = [&](size_t) { faults->Revive(); };
  const std::string small = "small";
  Node* r = Add(&root_, "r.txt", &small);
  std::vector<Bundle> out = Run({{Changed(r), Blk(r, small, 0)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Waits(), std::vector<std::chrono::seconds>{8s});
  EXPECT_EQ(errors_.Pending(), 1u);
  EXPECT_EQ(model_.Requests().size(), 1u);
  EXPECT_EQ(Recorded(), std::vector<int64_t>{0});
}

class FailingConnector : public helpers::ServiceConnector {
 public:
  FailingConnector(helpers::ServiceConnector& real, bool storage, bool control)
      : real_(real), storage_(storage), control_(control) {}
  Result<std::unique_ptr<helpers::AgentVersionClient>> CreateAgentVersionClient(
      const std::string& a) override {
    return real_.CreateAgentVersionClient(a);
  }
  Result<std::unique_ptr<helpers::CommanderClient>> CreateCommanderClient(const std::string& a) override {
    if (control_) return Error::New("no control");
    return real_.CreateCommanderClient(a);
  }
  Result<std::unique_ptr<helpers::RegistrationClient>> CreateRegistrationClient(
      const std::string& a) override {
    return real_.CreateRegistrationClient(a);
  }
  Result<std::unique_ptr<helpers::StorageClient>> CreateStorageClient(const std::string& a) override {
    if (storage_) return Error::New("no storage");
    return real_.CreateStorageClient(a);
  }
  int64_t GetActiveThrottle() override { return 0; }

 private:
  helpers::ServiceConnector& real_;
  bool storage_, control_;
};

TEST_F(SendStageTest, SetupFailures) {
  struct Case {
    bool tree, storage, control;
    std::string want;
  } cases[] = {
      {true, false, false, "failed to create volume tree data provider - no tree"},
      {false, true, false, "failed to create storage client - no storage"},
      {false, false, true, "failed to create commander client - no control"},
  };
  for (const auto& c : cases) {
    FailingConnector connector(*connector_, c.storage, c.control);
    SendOptions options;
    if (c.tree) {
      options.open_tree = [](const std::string&) -> Result<std::unique_ptr<tree::VolumeIndexProvider>> {
        return Error::New("no tree");
      };
    }
    sinkkit::WaitGroup wg;
    auto [out, err] = CreateSendPipe(Background(), wg, std::make_shared<BundleHandoff>(), Job(), reader_, connector,
                                     errors_, options);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
}  // namespace strova::tasks
