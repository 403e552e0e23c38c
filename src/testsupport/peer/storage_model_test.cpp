#include "testsupport/peer/storage_model.h"

#include <filesystem>
#include <fstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <gtest/gtest.h>

#include "controlrpc/control.grpc.pb.h"
#include "core/timeval.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "security/auth/jwt.h"
#include "sinkkit/compute_hash.h"
#include "testsupport/peer/storage_model_digests.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/storage_model_journal.h"
#include "testsupport/temp_dir.h"
#include "tree/node.h"

namespace strova::testsupport {
namespace {

namespace dt = datatransport;

dt::File FileItem(const std::string& dir, const std::string& name, uint64_t size,
                  bool deleted = false, bool is_dir = false) {
  dt::File f;
  f.set_path(dir);
  f.set_name(name);
  f.set_size(size);
  f.set_isdeleted(deleted);
  f.set_isdir(is_dir);
  f.set_mtime(1234);
  return f;
}

void AddFile(dt::SendFilesRequest& r, const dt::File& f) { *r.add_content()->mutable_file() = f; }
void AddBlock(dt::SendFilesRequest& r, uint64_t offset, const std::string& data) {
  auto* b = r.add_content()->mutable_data();
  b->set_offset(offset);
  b->set_data(data);
}

class StorageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TrustedTestCA();
    if (OnDisk()) {
      ASSERT_FALSE(model_.Open(folder_.path() + "/store"));
    }
    auto [peer, err] = TestPeer::Start();
    ASSERT_FALSE(err) << err.Text();
    peer_ = std::move(peer);
    model_.Install(*peer_);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = TrustedTestCA().cert_pem();
    auto channel = grpc::CreateChannel(peer_->Address(), grpc::SslCredentials(ssl));
    storage_ = dt::DataStorage::NewStub(channel);
    control_ = controlrpc::Control::NewStub(channel);
  }

  std::unique_ptr<grpc::ClientContext> Call(const std::string& token) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("storage-token", token);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }

  grpc::Status Register(const std::string& token, const std::string& hash,
                        dt::CreateBackupReply* reply) {
    dt::CreateBackupRequest q;
    q.set_backup_uuid("backup-1");
    auto* v = q.add_volumes();
    v->set_guid("vol-1");
    v->set_mountpoint("/srv/data/");
    v->set_hash(hash);
    q.add_volumes()->set_guid("vol-ignored");
    return storage_->CreateBackup(Call(token).get(), q, reply);
  }

  // Sends the requests on one stream; the status of the stream's end.
  grpc::Status Send(const std::string& token, const std::vector<dt::SendFilesRequest>& reqs,
                    int* receipts) {
    auto ctx = Call(token);
    auto stream = storage_->SendFiles(ctx.get());
    *receipts = 0;
    for (const auto& r : reqs) {
      if (!stream->Write(r)) break;
      dt::SendFilesReply reply;
      if (!stream->Read(&reply)) break;
      ++*receipts;
    }
    stream->WritesDone();
    return stream->Finish();
  }

  // Whether the model keeps its state in a folder (Open) rather than memory.
  virtual bool OnDisk() const { return false; }

  TempDir folder_;
  // The model outlives the peer: the peer's server ends its handlers, which
  // use the model, before it is destroyed.
  StorageModel model_;
  std::unique_ptr<TestPeer> peer_;
  std::unique_ptr<dt::DataStorage::Stub> storage_;
  std::unique_ptr<controlrpc::Control::Stub> control_;
};

// The same behaviour whether the model keeps its state in memory or in a
// folder.
class StorageModelBothTest : public StorageModelTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool OnDisk() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, StorageModelBothTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST_P(StorageModelBothTest, KeepsEntriesAndAnswersFromTheAcceptedHash) {
  model_.IgnoreVolume("vol-ignored");
  std::string token = model_.IssueToken("backup-1");
  dt::CreateBackupReply reg;
  ASSERT_TRUE(Register(token, "", &reg).ok());
  EXPECT_EQ(reg.volume_backup_types().map().at("vol-1"), dt::FULL);
  EXPECT_EQ(reg.volume_backup_types().map().at("vol-ignored"), dt::IGNORE);

  dt::SendFilesRequest first, second;
  first.set_volume_uuid("vol-1");
  AddFile(first, FileItem("/srv/data", "docs", 0, false, true));
  AddFile(first, FileItem("/srv/data/docs", "a.txt", 6));
  AddBlock(first, 0, "abc");
  second.set_volume_uuid("vol-1");
  // A bundle that goes on inside a file repeats its header.
  AddFile(second, FileItem("/srv/data/docs", "a.txt", 6));
  AddBlock(second, 3, "def");
  AddFile(second, FileItem("/srv/data", "b.txt", 0));
  int receipts = 0;
  // The second request is resent: applied twice, same state.
  ASSERT_TRUE(Send(token, {first, second, second}, &receipts).ok());
  EXPECT_EQ(receipts, 3);
  EXPECT_EQ(model_.FileBytes("vol-1", "/srv/data/docs/a.txt").value, "abcdef");
  EXPECT_EQ(model_.FileBytes("vol-1", "/srv/data/b.txt").value, "");
  auto vol = model_.Volume("vol-1");
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->entries.size(), 3u);
  EXPECT_EQ(vol->entries.at("/srv/data/docs/a.txt").File.mtime(), 1234);

  // The accepted hash decides the next registration.
  dt::UpdateVolumeHashRequest hash;
  hash.set_backup_uuid("backup-1");
  auto* hv = hash.add_volumes();
  hv->set_guid("vol-1");
  hv->set_hash("h1");
  dt::UpdateVolumeHasReply hash_reply;
  ASSERT_TRUE(storage_->UpdateVolumeHash(Call(token).get(), hash, &hash_reply).ok());
  ASSERT_TRUE(Register(token, "h1", &reg).ok());
  EXPECT_EQ(reg.volume_backup_types().map().at("vol-1"), dt::INCREMENTAL);

  // A shrunk file loses its blocks beyond the end; a removed folder its
  // contents.
  dt::SendFilesRequest third;
  third.set_volume_uuid("vol-1");
  AddFile(third, FileItem("/srv/data", "b.txt", 2));
  AddBlock(third, 0, "xy");
  AddFile(third, FileItem("/srv/data/docs", "a.txt", 2));
  AddBlock(third, 0, "zz");
  AddFile(third, FileItem("/srv/data", "docs", 0, true));
  ASSERT_TRUE(Send(token, {third}, &receipts).ok());
  vol = model_.Volume("vol-1");
  EXPECT_EQ(vol->entries.size(), 1u);
  EXPECT_EQ(model_.FileBytes("vol-1", "/srv/data/b.txt").value, "xy");

  // Another hash means the storage lost track: start over.
  ASSERT_TRUE(Register(token, "other", &reg).ok());
  EXPECT_EQ(reg.volume_backup_types().map().at("vol-1"), dt::FULL);
  EXPECT_TRUE(model_.Volume("vol-1")->entries.empty());
  EXPECT_EQ(model_.Backup("backup-1")->registrations, 3);
}

TEST_P(StorageModelBothTest, InjectedFaults) {
  std::string token = model_.IssueToken("backup-1");
  auto request = [](const std::string& name) {
    dt::SendFilesRequest r;
    r.set_volume_uuid("vol-1");
    AddFile(r, FileItem("/v", name, 1));
    AddBlock(r, 0, "x");
    return r;
  };
  int receipts = 0;
  model_.DropStreamAfter(1);
  grpc::Status st = Send(token, {request("a"), request("b")}, &receipts);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(receipts, 1);
  EXPECT_FALSE(model_.Volume("vol-1")->entries.count("/v/b"));

  model_.LoseReceiptAfter(2);
  st = Send(token, {request("c"), request("d"), request("e")}, &receipts);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(receipts, 1);
  EXPECT_TRUE(model_.Volume("vol-1")->entries.count("/v/d"));  // applied, receipt lost
  EXPECT_FALSE(model_.Volume("vol-1")->entries.count("/v/e"));

  // A request that begins with a block has no file to belong to.
  dt::SendFilesRequest orphan;
  orphan.set_volume_uuid("vol-1");
  AddBlock(orphan, 0, "x");
  EXPECT_EQ(Send(token, {orphan}, &receipts).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Above the storage service's message limit.
  dt::SendFilesRequest huge = request("huge");
  AddBlock(huge, 262144, std::string((4 << 20) + 1, 'h'));
  EXPECT_EQ(Send(token, {huge}, &receipts).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(model_.Volume("vol-1")->entries.count("/v/huge"));

  model_.FailVolumeHash(2);
  dt::UpdateVolumeHashRequest hash;
  auto* hv = hash.add_volumes();
  hv->set_guid("vol-1");
  dt::UpdateVolumeHasReply hr;
  for (const char* h : {"h1", "h2", "h3"}) {
    hv->set_hash(h);
    grpc::Status hs = storage_->UpdateVolumeHash(Call(token).get(), hash, &hr);
    EXPECT_EQ(hs.ok(), std::string(h) != "h2") << h;
  }
  EXPECT_EQ(model_.Volume("vol-1")->accepted_hash, "h3");

  // Control side: approval, progress refused with 1001, short-lived tokens.
  model_.SetTokenLifetime(std::chrono::minutes(4));
  grpc::ClientContext c1;
  controlrpc::CreateBackupReply approval;
  ASSERT_TRUE(control_->CreateBackup(&c1, {}, &approval).ok());
  EXPECT_EQ(approval.storage_deployment(), peer_->Address());
  auto claims = auth::ParseUnverifiedClaims(approval.access_token());
  ASSERT_FALSE(claims.err);
  EXPECT_LE(*claims.value.exp, Time::Now().Unix() + 240);
  model_.FailProgress(1);
  controlrpc::UpdateBackupRequest progress;
  progress.set_backup_id(approval.backup_id());
  controlrpc::UpdateBackupReply pr;
  grpc::ClientContext c2, c3;
  EXPECT_EQ(static_cast<int>(control_->UpdateBackup(&c2, progress, &pr).error_code()), 1001);
  EXPECT_TRUE(control_->UpdateBackup(&c3, progress, &pr).ok());
  EXPECT_EQ(model_.Backup(approval.backup_id())->Progress.size(), 1u);

  // Storage calls need a token the model issued.
  dt::FinalizeBackupReply fr;
  EXPECT_EQ(storage_->FinalizeBackup(Call("forged").get(), {}, &fr).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(StorageModelTest, SaveAndLoadKeepTheState) {
  std::string token = model_.IssueToken("backup-1");
  dt::CreateBackupReply reg;
  ASSERT_TRUE(Register(token, "", &reg).ok());
  dt::SendFilesRequest r;
  r.set_volume_uuid("vol-1");
  AddFile(r, FileItem("/srv/data", "big", 5));
  AddBlock(r, 0, "12");
  AddBlock(r, 2, "345");
  AddFile(r, FileItem("/srv/data", "same", 2));
  AddBlock(r, 0, "12");
  ASSERT_TRUE(model_.Apply(r).ok());

  TempDir dir;
  ASSERT_FALSE(model_.Save(dir.path()));
  StorageModel loaded;
  ASSERT_FALSE(loaded.Load(dir.path()));
  EXPECT_EQ(loaded.FileBytes("vol-1", "/srv/data/big").value, "12345");
  EXPECT_EQ(loaded.FileBytes("vol-1", "/srv/data/same").value, "12");
  EXPECT_EQ(loaded.Volume("vol-1")->Mountpoint, "/srv/data/");
  EXPECT_EQ(loaded.Backup("backup-1")->Types.at("vol-1"), dt::FULL);
  // Saving again over the same folder is fine.
  EXPECT_FALSE(loaded.Save(dir.path()));
}

// A model opened again on its folder goes on with what the first one stored
// as it arrived: no save step, and nothing of it held in memory.
TEST_F(StorageModelTest, OpenKeepsWhatArrivesInItsFolder) {
  const std::string folder = folder_.path() + "/kept";
  dt::SendFilesRequest r;
  r.set_volume_uuid("vol-1");
  AddFile(r, FileItem("/srv/data", "big", 5));
  AddBlock(r, 0, "12");
  AddBlock(r, 2, "345");
  AddFile(r, FileItem("/srv/data", "same", 2));
  AddBlock(r, 0, "12");
  std::string token;
  {
    StorageModel first;
    ASSERT_FALSE(first.Open(folder));
    peer_->Reset();
    first.Install(*peer_);
    token = first.IssueToken("backup-1");
    dt::CreateBackupReply reg;
    ASSERT_TRUE(Register(token, "", &reg).ok());
    int receipts = 0;
    ASSERT_TRUE(Send(token, {r}, &receipts).ok());
    dt::UpdateVolumeHashRequest hash;
    auto* hv = hash.add_volumes();
    hv->set_guid("vol-1");
    hv->set_hash("h1");
    dt::UpdateVolumeHasReply hash_reply;
    ASSERT_TRUE(storage_->UpdateVolumeHash(Call(token).get(), hash, &hash_reply).ok());
    controlrpc::CreateBackupReply created;
    grpc::ClientContext ctx;
    ASSERT_TRUE(control_->CreateBackup(&ctx, {}, &created).ok());
    EXPECT_EQ(created.backup_id(), "backup-1");
    EXPECT_TRUE(first.Save(folder_.path() + "/json"));  // the folder is the state
    peer_->Reset();
  }
  StorageModel again;
  ASSERT_FALSE(again.Open(folder));
  EXPECT_EQ(again.FileBytes("vol-1", "/srv/data/big").value, "12345");
  EXPECT_EQ(again.FileBytes("vol-1", "/srv/data/same").value, "12");
  EXPECT_TRUE(again.FileBytes("vol-1", "/srv/data/none").err);
  EXPECT_EQ(again.Volume("vol-1")->Mountpoint, "/srv/data/");
  EXPECT_EQ(again.Volume("vol-1")->accepted_hash, "h1");
  EXPECT_EQ(again.Volume("vol-1")->entries.size(), 2u);
  EXPECT_EQ(again.Backup("backup-1")->Types.at("vol-1"), dt::FULL);
  // The numbering of backups goes on.
  again.Install(*peer_);
  controlrpc::CreateBackupReply created;
  grpc::ClientContext ctx;
  ASSERT_TRUE(control_->CreateBackup(&ctx, {}, &created).ok());
  EXPECT_EQ(created.backup_id(), "backup-2");
  peer_->Reset();
}

// What a model on a folder answered is kept even when it stops before the
// request is written into its database: opening the folder as it was then
// writes the requests in, in order, including a file whose blocks straddle
// two requests. A last record cut short by the stop (never answered) is
// dropped, and nothing in the journal is written in twice.
TEST_F(StorageModelTest, AnsweredRequestsOutliveAStopBeforeTheyAreWrittenIn) {
  namespace fs = std::filesystem;
  const std::string folder = folder_.path() + "/held";
  std::vector<dt::SendFilesRequest> reqs(3);
  for (auto& r : reqs) r.set_volume_uuid("vol-1");
  AddFile(reqs[0], FileItem("/srv/data", "a", 3));
  AddBlock(reqs[0], 0, "abc");
  AddFile(reqs[0], FileItem("/srv/data", "big", 6));
  AddBlock(reqs[0], 0, "123");
  AddFile(reqs[1], FileItem("/srv/data", "big", 6));
  AddBlock(reqs[1], 3, "456");
  AddFile(reqs[1], FileItem("/srv/data", "b", 2));
  AddBlock(reqs[1], 0, "xy");
  AddFile(reqs[2], FileItem("/srv/data", "a", 0, /*deleted=*/true));

  StorageModel model;
  ASSERT_FALSE(model.Open(folder));
  peer_->Reset();
  model.Install(*peer_);
  const std::string token = model.IssueToken("backup-1");
  dt::CreateBackupReply reg;
  ASSERT_TRUE(Register(token, "", &reg).ok());
  model.HoldApplying(true);
  int receipts = 0;
  ASSERT_TRUE(Send(token, reqs, &receipts).ok());
  ASSERT_EQ(receipts, 3);
  peer_->Reset();

  struct Case {
    const char* name;
    int cut;              // bytes cut off the journal's end
    std::string garbage;  // then appended to it
    bool last_kept;       // the deletion of "a" was written in
  };
  const Case cases[] = {
      {"whole", 0, "", true},
      {"last record cut short", 5, "", false},
      {"garbage after the records", 0, std::string(100, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder as a model killed now would leave it.
    const std::string copy = folder_.path() + "/copy";
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::copy(folder, copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string journal = copy + "/requests.journal";
    const auto size = fs::file_size(journal);
    ASSERT_GT(size, 0u);
    fs::resize_file(journal, size - c.cut);
    {
      std::ofstream(journal, std::ios::binary | std::ios::app) << c.garbage;
    }
    {
      StorageModel again;
      ASSERT_FALSE(again.Open(copy));
      EXPECT_EQ(fs::file_size(journal), 0u);
      EXPECT_EQ(again.FileBytes("vol-1", "/srv/data/big").value, "123456");
      EXPECT_EQ(again.FileBytes("vol-1", "/srv/data/b").value, "xy");
      EXPECT_EQ(static_cast<bool>(again.FileBytes("vol-1", "/srv/data/a").err), c.last_kept);
      // A later change is not undone by the journal's old records.
      dt::SendFilesRequest later;
      later.set_volume_uuid("vol-1");
      AddFile(later, FileItem("/srv/data", "b", 2));
      AddBlock(later, 0, "zz");
      ASSERT_TRUE(again.Apply(later).ok());
    }
    StorageModel third;
    ASSERT_FALSE(third.Open(copy));
    EXPECT_EQ(third.FileBytes("vol-1", "/srv/data/b").value, "zz");
    EXPECT_EQ(third.FileBytes("vol-1", "/srv/data/big").value, "123456");
  }

  model.HoldApplying(false);
  EXPECT_EQ(model.FileBytes("vol-1", "/srv/data/big").value, "123456");
  EXPECT_TRUE(model.FileBytes("vol-1", "/srv/data/a").err);
}

// A request is checked from its wire form before it is journalled and
// answered: whatever the check passes parses as a request afterwards, and
// its blocks are counted.
TEST(OutlineRequestTest, PassesWhatParsesAndCountsBlocks) {
  dt::SendFilesRequest whole;
  whole.set_volume_uuid("vol-1");
  AddFile(whole, FileItem("/srv/data", "name-a", 5));
  AddBlock(whole, 0, "12345");
  AddFile(whole, FileItem("/srv/data", "name-b", 2));
  AddBlock(whole, 0, "xy");
  const std::string bytes = whole.SerializeAsString();
  // Text that is not UTF-8 where the message has a text field.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = bytes;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  dt::SendFilesRequest orphan;
  AddBlock(orphan, 0, "x");
  AddFile(orphan, FileItem("/srv/data", "c", 1));
  std::string unknown = bytes;
  unknown += std::string("\x38\x07", 2);  // field 7, a number: kept aside by the parser, not an error
  struct Case {
    const char* name;
    std::string wire;
    bool block_first;
    int64_t blocks, block_bytes;
  };
  const Case cases[] = {
      {"whole", bytes, false, 2, 7},
      {"a name that is not UTF-8", replaced("name-b", std::string("name-\xff", 6)), false, 2, 7},
      {"a volume that is not UTF-8", replaced("vol-1", std::string("vol-\xc3", 5)), false, 2, 7},
      {"a block's bytes that are not UTF-8", replaced("12345", std::string("1234\xff", 5)), false, 2, 7},
      {"cut short", bytes.substr(0, bytes.size() - 1), false, 2, 7},
      {"a length past the end", bytes + std::string("\x2a\x05", 2), false, 2, 7},
      {"an unknown field", unknown, false, 2, 7},
      {"a block first", orphan.SerializeAsString(), true, 1, 1},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::io::ArrayInputStream in(c.wire.data(), static_cast<int>(c.wire.size()), 7);
    const internal::RequestOutline o = internal::OutlineRequest(&in);
    dt::SendFilesRequest parsed;
    const bool parses = parsed.ParseFromString(c.wire);
    ASSERT_EQ(o.valid, parses);
    if (!parses) continue;
    EXPECT_EQ(o.volume_uuid, parsed.volume_uuid());
    EXPECT_EQ(o.block_first, c.block_first);
    EXPECT_EQ(o.blocks, c.blocks);
    EXPECT_EQ(o.block_bytes, c.block_bytes);
  }
}

// A model that keeps no copy of the requests (as the development peer)
// answers each before turning it into a message: what it answered is
// written in, and a request that would not parse is refused before its
// receipt and leaves the model working.
TEST_F(StorageModelTest, AnswersBeforeParsingAndRefusesWhatWouldNotParse) {
  const std::string folder = folder_.path() + "/unkept";
  StorageModel model;
  ASSERT_FALSE(model.Open(folder));
  model.KeepRequests(false);
  peer_->Reset();
  model.Install(*peer_);
  const std::string token = model.IssueToken("backup-1");
  dt::CreateBackupReply reg;
  ASSERT_TRUE(Register(token, "", &reg).ok());
  std::vector<dt::SendFilesRequest> reqs(2);
  for (auto& r : reqs) r.set_volume_uuid("vol-1");
  AddFile(reqs[0], FileItem("/srv/data", "big", 6));
  AddBlock(reqs[0], 0, "123");
  AddFile(reqs[1], FileItem("/srv/data", "big", 6));
  AddBlock(reqs[1], 3, "456");
  int receipts = 0;
  ASSERT_TRUE(Send(token, reqs, &receipts).ok());
  EXPECT_EQ(receipts, 2);
  EXPECT_EQ(model.FileBytes("vol-1", "/srv/data/big").value, "123456");
  EXPECT_EQ(model.BlocksReceived(), 2);
  EXPECT_EQ(model.BlockBytesReceived(), 6);

  // Bytes that are not a request, sent as one: refused, and nothing kept.
  {
    auto ctx = Call(token);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = TrustedTestCA().cert_pem();
    grpc::GenericStub generic(grpc::CreateChannel(peer_->Address(), grpc::SslCredentials(ssl)));
    dt::SendFilesRequest bad = reqs[0];
    bad.mutable_content(0)->mutable_file()->set_name("bad");
    std::string wire = bad.SerializeAsString();
    wire.replace(wire.find("bad"), 3, "b\xff" "d");
    grpc::Slice slice(wire);
    grpc::ByteBuffer request(&slice, 1), reply;
    grpc::CompletionQueue cq;
    // A unary call of a streaming method sends one message and half-closes.
    grpc::Status st;
    auto call = generic.PrepareUnaryCall(ctx.get(), "/datatransport.DataStorage/SendFiles", request, &cq);
    call->StartCall();
    call->Finish(&reply, &st, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  }
  EXPECT_EQ(model.BlocksReceived(), 2);
  AddBlock(reqs[1], 6, "789");
  reqs[1].mutable_content(0)->mutable_file()->set_size(9);
  ASSERT_TRUE(Send(token, {reqs[1]}, &receipts).ok());
  EXPECT_EQ(model.FileBytes("vol-1", "/srv/data/big").value, "123456789");
}

// Records of both kinds a journal holds are read back in order: a request
// in its wire form, and one written with its blocks taken out (as a folder
// of an earlier model may hold).
TEST(RequestJournalTest, ReadsBackRecordsOfBothForms) {
  TempDir dir;
  const std::string path = dir.path() + "/requests.journal";
  dt::SendFilesRequest first, second;
  first.set_volume_uuid("vol-1");
  AddFile(first, FileItem("/srv/data", "a", 3));
  AddBlock(first, 0, "abc");
  second = first;
  second.mutable_content(1)->mutable_data()->set_data("xyz");
  {
    uint64_t last = 0;
    auto [j, err] = internal::RequestJournal::Open(path, 0, [](internal::QueuedRequest&) { return Error(); }, &last);
    ASSERT_FALSE(err) << err.Text();
    internal::QueuedRequest q;
    q.request = first;
    q.TakeBlocks();
    ASSERT_FALSE(j->Append(1, false, q.request.SerializeAsString(), q.blocks));
    const std::string wire = second.SerializeAsString();
    const std::string_view parts[] = {std::string_view(wire).substr(0, 5), std::string_view(wire).substr(5)};
    ASSERT_FALSE(j->AppendWire(2, true, parts));
  }
  std::vector<std::pair<uint64_t, std::vector<std::string>>> replayed;
  std::vector<bool> discarded;
  uint64_t last = 0;
  auto [j, err] = internal::RequestJournal::Open(
      path, 0,
      [&](internal::QueuedRequest& q) {
        EXPECT_EQ(q.request.volume_uuid(), "vol-1");
        EXPECT_EQ(q.request.content(1).data().data(), "");  // taken out
        replayed.emplace_back(q.seq, q.blocks);
        discarded.push_back(q.discarded);
        return Error();
      },
      &last);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(last, 2u);
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[0], (std::pair<uint64_t, std::vector<std::string>>{1, {"abc"}}));
  EXPECT_EQ(replayed[1], (std::pair<uint64_t, std::vector<std::string>>{2, {""}}));  // its blocks were discarded
  EXPECT_EQ(discarded, (std::vector<bool>{false, true}));
}

// The journal is written over from its start once what it held is in the
// database. Opening a folder left by a stop then writes in the current
// records and none of the older ones after them, and a record whose header
// was not yet written (its append was under way, so it was never answered)
// is dropped even where an older record's header still lies.
TEST_F(StorageModelTest, AJournalWrittenOverKeepsOnlyItsCurrentRecords) {
  namespace fs = std::filesystem;
  const std::string folder = folder_.path() + "/reused";
  // The first and the last request have records of the same size, so the
  // last one ends where the second one's record still lies whole.
  auto request = [](const std::string& name, const std::string& bytes) {
    dt::SendFilesRequest r;
    r.set_volume_uuid("vol-1");
    AddFile(r, FileItem("/srv/data", name, bytes.size()));
    AddBlock(r, 0, bytes);
    return r;
  };
  StorageModel model;
  ASSERT_FALSE(model.Open(folder));
  peer_->Reset();
  model.Install(*peer_);
  const std::string token = model.IssueToken("backup-1");
  dt::CreateBackupReply reg;
  ASSERT_TRUE(Register(token, "", &reg).ok());
  int receipts = 0;
  ASSERT_TRUE(Send(token, {request("p", "p1"), request("q", "q1")}, &receipts).ok());
  ASSERT_EQ(model.FileBytes("vol-1", "/srv/data/q").value, "q1");  // both written in
  const std::string journal = folder + "/requests.journal";
  const auto size = fs::file_size(journal);
  std::string first_header(64, '\0');
  {
    std::ifstream in(journal, std::ios::binary);
    ASSERT_TRUE(in.read(first_header.data(), 64));
  }
  model.HoldApplying(true);
  ASSERT_TRUE(Send(token, {request("q", "q2")}, &receipts).ok());
  ASSERT_EQ(fs::file_size(journal), size);  // written over the first record
  peer_->Reset();

  struct Case {
    const char* name;
    bool header_written;  // the last record's header, or the first one's still there
    const char* q;        // what "q" holds once the folder is opened again
  };
  const Case cases[] = {
      {"stopped after the append", true, "q2"},
      {"stopped before the header", false, "q1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = folder_.path() + "/copy";
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::copy(folder, copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (!c.header_written) {
      std::fstream out(copy + "/requests.journal", std::ios::binary | std::ios::in | std::ios::out);
      ASSERT_TRUE(out.write(first_header.data(), 64));
    }
    StorageModel again;
    ASSERT_FALSE(again.Open(copy));
    EXPECT_EQ(fs::file_size(copy + "/requests.journal"), 0u);
    EXPECT_EQ(again.FileBytes("vol-1", "/srv/data/q").value, c.q);
    EXPECT_EQ(again.FileBytes("vol-1", "/srv/data/p").value, "p1");
  }
  model.HoldApplying(false);
  EXPECT_EQ(model.FileBytes("vol-1", "/srv/data/q").value, "q2");
}

// Request n of a series of requests of `per` files each: every file is a
// block of its own ("block <k>") and one that every file repeats ("same").
dt::SendFilesRequest OwnBlocksRequest(int n, int per) {
  dt::SendFilesRequest r;
  r.set_volume_uuid("vol-1");
  for (int i = 0; i < per; ++i) {
    const std::string data = "block " + std::to_string(n * per + i);
    AddFile(r, FileItem("/srv", "f" + std::to_string(n * per + i), data.size() + 4));
    AddBlock(r, 0, data);
    AddBlock(r, data.size(), "same");
  }
  return r;
}

// The first `files` files of such a series read back whole.
void ExpectOwnBlockFiles(const StorageModel& m, int files) {
  for (int f = 0; f < files; ++f) {
    auto [bytes, err] = m.FileBytes("vol-1", "/srv/f" + std::to_string(f));
    ASSERT_FALSE(err) << f << ": " << err.Text();
    EXPECT_EQ(bytes, "block " + std::to_string(f) + "same") << f;
  }
}

// The bytes of the distinct blocks of the first `files` files.
size_t OwnBlocksBytes(int files) {
  size_t bytes = std::string("same").size();
  for (int f = 0; f < files; ++f) bytes += ("block " + std::to_string(f)).size();
  return bytes;
}

// New blocks are found, and not stored twice, before and after they are
// merged into the MD5 index, and after the folder is opened again with some
// of them still waiting for the merge.
TEST_F(StorageModelTest, NewBlocksAreFoundBeforeAndAfterTheirMerge) {
  const std::string folder = folder_.path() + "/merged";
  auto expect_all = [](const StorageModel& m, int requests) {
    ExpectOwnBlockFiles(m, requests * 3);
    std::vector<std::string> md5s;
    for (int f = 0; f < requests * 3; ++f) md5s.push_back(sinkkit::Md5Hex("block " + std::to_string(f)));
    md5s.push_back(sinkkit::Md5Hex("same"));
    auto [blocks, err] = m.BlockBytesMany(md5s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(blocks.back(), "same");
    EXPECT_EQ(blocks.front(), "block 0");
  };
  {
    StorageModel model;
    ASSERT_FALSE(model.Open(folder, 4));
    // The first request's 4 new blocks start a merge, written a block
    // after each request; the second's 3 wait for the next one.
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(model.Apply(OwnBlocksRequest(n, 3)).ok());
    expect_all(model, 2);
  }
  StorageModel again;
  ASSERT_FALSE(again.Open(folder, 4));
  expect_all(again, 2);
  ASSERT_TRUE(again.Apply(OwnBlocksRequest(2, 3)).ok());
  expect_all(again, 3);
  // Each distinct block is in the pack once.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(folder + "/blocks.pack", ec), OwnBlocksBytes(9));
}

// A merge is written, and its fresh rows dropped, a slice after each
// request. Wherever the peer stops, with new blocks coming meanwhile, the
// folder opened again finds every block and holds each distinct one once.
TEST_F(StorageModelTest, AMergeWrittenInSlicesLosesNoBlockWhereverItStops) {
  constexpr int kRequests = 12, kPer = 2;
  // With merges of at least 4 blocks, a block or a row after each request:
  // the merge that starts after the second request puts its 5 blocks into
  // the index after requests 2 to 6 and drops their rows after requests 7
  // to 11; the next starts after the twelfth.
  for (int stop = 1; stop < kRequests; ++stop) {
    SCOPED_TRACE("stopped after request " + std::to_string(stop));
    const std::string folder = folder_.path() + "/slices-" + std::to_string(stop);
    {
      StorageModel model;
      ASSERT_FALSE(model.Open(folder, 4));
      for (int n = 0; n < stop; ++n) ASSERT_TRUE(model.Apply(OwnBlocksRequest(n, kPer)).ok());
      ExpectOwnBlockFiles(model, stop * kPer);
    }
    StorageModel again;
    ASSERT_FALSE(again.Open(folder, 4));
    ExpectOwnBlockFiles(again, stop * kPer);
    for (int n = stop; n < kRequests; ++n) ASSERT_TRUE(again.Apply(OwnBlocksRequest(n, kPer)).ok());
    ExpectOwnBlockFiles(again, kRequests * kPer);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(folder + "/blocks.pack", ec), OwnBlocksBytes(kRequests * kPer));
  }
}

// A download source reads the volumes one after the other, each in path
// order, in batches of the size asked for; blocks come by their digest.
TEST_P(StorageModelBothTest, DownloadReadsTheVolumesBatchByBatch) {
  dt::SendFilesRequest a, b;
  a.set_volume_uuid("vol-a");
  AddFile(a, FileItem("/a", "z", 3));
  AddBlock(a, 0, "zzz");
  AddFile(a, FileItem("/a", "m", 0, false, true));
  AddFile(a, FileItem("/a/m", "x", 4));
  AddBlock(a, 0, "xx");
  AddBlock(a, 2, "yy");
  b.set_volume_uuid("vol-b");
  AddFile(b, FileItem("/b", "only", 3));
  AddBlock(b, 0, "zzz");
  ASSERT_TRUE(model_.Apply(a).ok());
  ASSERT_TRUE(model_.Apply(b).ok());

  auto source = model_.Download({"vol-a", "vol-b", "vol-none"});
  auto cursor = source->Entries();
  std::vector<std::string> paths;
  std::vector<size_t> batches;
  for (;;) {
    auto [batch, err] = cursor->Next(2);
    ASSERT_FALSE(err) << err.Text();
    if (batch.empty()) break;
    batches.push_back(batch.size());
    for (const SourceEntry& e : batch) {
      paths.push_back(e.file.path() + "/" + e.file.name());
      std::string bytes;
      for (const std::string& d : e.digests) {
        auto [data, berr] = source->Block(d);
        ASSERT_FALSE(berr) << berr.Text();
        bytes += data;
      }
      if (!e.file.isdir()) {
        EXPECT_EQ(bytes, model_.FileBytes(e.file.path() == "/b" ? "vol-b" : "vol-a", paths.back()).value);
      }
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/m", "/a/m/x", "/a/z", "/b/only"}));
  EXPECT_EQ(batches, (std::vector<size_t>{2, 1, 1}));
  EXPECT_TRUE(source->Block(std::string(16, '\0')).err);
}


// The compact source: entries in the order added, each distinct block once
// in the pack, read back by digest.
TEST(PackedSourceTest, ServesEntriesInOrderAndEachDistinctBlockFromThePackOnce) {
  TempDir dir("packed-source");
  auto [pack, err] = PackedSource::Create(dir.path() + "/blocks.pack");
  ASSERT_FALSE(err) << err.Text();
  const std::string big(static_cast<size_t>(tree::NODE_BLOCK_SIZE), 'a');
  struct Case {
    dt::File file;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {FileItem("/v", "d", 0, false, true), {}},
      {FileItem("/v/d", "two", big.size() + 3), {big, "bcd"}},
      {FileItem("/v/d", "same", 3), {"bcd"}},  // a block stored once already
      {FileItem("/v/d", "empty", 0), {}},
  };
  for (const Case& c : cases) ASSERT_FALSE(pack->Add({c.file, c.blocks}));
  EXPECT_EQ(pack->PackBytes(), big.size() + 3);

  auto cursor = pack->Entries();
  std::vector<size_t> batches;
  size_t at = 0;
  for (;;) {
    auto [batch, nerr] = cursor->Next(3);
    ASSERT_FALSE(nerr) << nerr.Text();
    if (batch.empty()) break;
    batches.push_back(batch.size());
    for (const SourceEntry& e : batch) {
      ASSERT_LT(at, cases.size());
      const Case& want = cases[at++];
      EXPECT_EQ(e.file.name(), want.file.name());
      ASSERT_EQ(e.digests.size(), want.blocks.size());
      auto [bytes, berr] = pack->Blocks(e.digests);
      ASSERT_FALSE(berr) << berr.Text();
      EXPECT_EQ(bytes, want.blocks);
    }
  }
  EXPECT_EQ(batches, (std::vector<size_t>{3, 1}));
  EXPECT_TRUE(pack->Block(std::string(16, '\0')).err);
}

// The pool's threads serve requests one after the other; a request whose
// digests are asked for before the threads reach it is hashed by the asker,
// and one dropped unasked is given up without waiting for its blocks.
TEST(BlockDigestsTest, EachBlocksMd5HoweverManyRequestsShareThePool) {
  internal::DigestPool pool;
  std::vector<std::vector<std::string>> requests;
  for (size_t r = 0; r < 3 * internal::DigestPool::kThreads; ++r) {
    std::vector<std::string> blocks;
    for (size_t b = 0; b < 40 + r; ++b) blocks.push_back(std::string(1000 * (b + 1) + r, static_cast<char>('a' + b % 26)));
    requests.push_back(std::move(blocks));
  }
  requests.push_back({});
  std::vector<std::unique_ptr<internal::BlockDigests>> digests;
  for (const auto& blocks : requests) {
    std::vector<const std::string*> held;
    for (const std::string& b : blocks) held.push_back(&b);
    digests.push_back(std::make_unique<internal::BlockDigests>(std::move(held), false, pool));
  }
  digests[1].reset();  // never asked
  for (size_t r = requests.size(); r-- > 0;) {
    if (!digests[r]) continue;
    for (size_t b = 0; b < requests[r].size(); ++b) {
      EXPECT_EQ(digests[r]->At(b), sinkkit::Md5Hex(requests[r][b])) << r << " " << b;
    }
    EXPECT_THROW(digests[r]->At(requests[r].size()), std::out_of_range);
  }
  std::vector<std::string> kept = {"x", "y"};
  internal::BlockDigests discarded({&kept[0], &kept[1]}, true, pool);
  EXPECT_EQ(discarded.At(1), "");
}

}  // namespace
}  // namespace strova::testsupport
