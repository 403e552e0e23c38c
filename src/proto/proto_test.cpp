// Wire tests of the four service schemas: full round trips, byte-exact
// encodings a peer produces, and explicit presence where an absent field
// means something different from an empty one.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlrpc/control.grpc.pb.h"
#include "controlrpc/control.pb.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "datatransport/datatransport.pb.h"
#include "registerrpc/register.grpc.pb.h"
#include "registerrpc/register.pb.h"
#include "security/authrpc/auth.grpc.pb.h"
#include "security/authrpc/auth.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Builds a byte string from integers so encodings can be written byte by byte. Each value is
// narrowed to char, so values from 128 to 255 become the matching single byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A restore task that fills every field of the restore member, including an optional key set to
// empty, so the round trip also checks that explicit presence of an empty value survives.
std::unique_ptr<Message> ControlTask() {
  auto t = std::make_unique<controlrpc::Task>();
  t->set_task_id("task-1");
  t->set_type(controlrpc::RESTORE);
  t->set_action(controlrpc::START);
  auto* r = t->mutable_restore();  // oneof member
  r->set_access_token("tok");
  r->set_backup_id("b-1");
  r->set_backup_asset_id("a-1");
  r->set_backup_encryption_key_wrapped("");  // optional, present but empty
  r->set_storage_deployment("storage:443");
  r->set_restore_location("/alt");
  r->set_conflict_resolution(controlrpc::KEEP_NEWEST);
  r->add_inclusions("\\home");
  r->add_inclusions("\\etc");
  r->add_exclusions("\\tmp");
  r->set_purge_unrestored(true);
  return t;
}

// Covers boundary numbers: a negative volume id, a total size of 2^40, INT64_MAX for the speed,
// and a nested Timestamp with a large negative seconds value and the largest nanos below one
// second.
std::unique_ptr<Message> ControlUpdateBackup() {
  auto m = std::make_unique<controlrpc::UpdateBackupRequest>();
  m->set_backup_id("b-1");
  m->set_volume_count(2);
  m->set_volume_id(-1);
  m->set_volume_name("/");
  m->set_total_size(int64_t{1} << 40);
  m->set_processed_size(12345);
  m->set_current_file("a.txt");
  m->set_sent_size(99);
  m->set_changed_files(7);
  m->set_error_count(1);
  m->mutable_agent_time()->set_seconds(-62135596800);  // Timestamp
  m->mutable_agent_time()->set_nanos(999999999);
  m->set_current_speed(INT64_MAX);
  return m;
}

// The policy texts hold JSON, an empty JSON array and the characters <, > and &. All of them must
// come back unchanged, since protobuf strings carry bytes without escaping.
std::unique_ptr<Message> ControlSyncReply() {
  auto m = std::make_unique<controlrpc::SyncReply>();
  m->set_backup_policy_changed(true);
  auto* p = m->mutable_backup_policy();  // optional message
  p->set_schedule("{\"a\":1}");
  p->add_inclusions("\\");
  p->add_exclusions("\\x<y>&z");
  p->set_include_system_state(true);
  p->set_throttling("[]");
  m->set_has_task(true);
  m->set_agent_info_changed(true);
  return m;
}

// The third value, 9, is not a declared enum value. If parsing dropped it, the MessageDifferencer
// comparison in the round-trip test would fail.
std::unique_ptr<Message> StorageCreateBackupReply() {
  auto m = std::make_unique<datatransport::CreateBackupReply>();
  auto& map = *m->mutable_volume_backup_types()->mutable_map();  // map
  map["guid-1"] = datatransport::FULL;
  map["guid-2"] = datatransport::INCREMENTAL;
  map["guid-3"] = static_cast<datatransport::BackupType>(9);  // open enum
  return m;
}

// Two content entries, one per oneof member, so the repeated field must keep both kinds and their
// order. The file entry uses extreme integer values and ACL bytes that include a zero byte, and
// the data block is 300 zero bytes.
std::unique_ptr<Message> StorageSendFiles() {
  auto m = std::make_unique<datatransport::SendFilesRequest>();
  m->set_backup_uuid("b");
  m->set_volume_uuid("v");
  m->set_key("k");
  m->set_asset_uuid("a");
  auto* f = m->add_content()->mutable_file();  // repeated of oneof
  f->set_syn(1);
  f->set_name("n");
  f->set_size(UINT64_MAX);
  f->set_mode(0755);
  f->set_ctime(-1);
  f->set_mtime(INT64_MIN);
  f->set_atime(INT64_MAX);
  f->set_path("/p");
  f->set_isdir(true);
  f->set_isdeleted(true);
  f->set_attributes(0x10);
  // The explicit length is needed because the literal holds a NUL. Built from the pointer alone,
  // the string would end before it.
  f->set_acl(std::string("\x01\x00\xff", 3));
  auto* b = m->add_content()->mutable_data();
  b->set_offset(262144);
  b->set_data(std::string(300, '\0'));
  return m;
}

std::unique_ptr<Message> StorageDownloadRequest() {
  auto m = std::make_unique<datatransport::DownloadFilesRequest>();
  // Indices from 0 to UINT32_MAX span the shortest and longest varint encodings of a uint32.
  for (uint32_t i : {0u, 1u, 300u, UINT32_MAX}) m->mutable_block_request()->add_blocks(i);
  return m;
}

// A listing with a nested Timestamp and one element of the repeated volume messages.
std::unique_ptr<Message> StorageBackupListing() {
  auto m = std::make_unique<datatransport::Backup>();
  m->set_backup_uuid("b");
  m->mutable_start_time()->set_seconds(1700000000);
  auto* v = m->add_volumes();
  v->set_guid("g");
  v->set_fstype("ext4");
  v->set_mountpoint("/");
  v->set_size(1);
  v->set_hash("00");
  return m;
}

std::unique_ptr<Message> RegisterRequest() {
  auto m = std::make_unique<registerrpc::RegisterRequest>();
  m->set_registration_token("reg");  // optional
  m->set_public_key("-----BEGIN RSA PUBLIC KEY-----\n");
  m->set_asset_name("host");
  return m;
}

std::unique_ptr<Message> AuthReply() {
  auto m = std::make_unique<authrpc::AuthorizeReply>();
  m->set_asset_token("x.y.z");
  return m;
}

// Each case builds a message, serializes it, parses the bytes into a fresh instance and compares
// the two field by field. On a mismatch both debug strings are printed.
TEST(Schemas, RoundTripKeepsEveryFieldKind) {
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<Message>()>>> cases = {
      {"control Task", ControlTask},
      {"control UpdateBackupRequest", ControlUpdateBackup},
      {"control SyncReply", ControlSyncReply},
      {"storage CreateBackupReply", StorageCreateBackupReply},
      {"storage SendFilesRequest", StorageSendFiles},
      {"storage DownloadFilesRequest", StorageDownloadRequest},
      {"storage Backup", StorageBackupListing},
      {"register RegisterRequest", RegisterRequest},
      {"auth AuthorizeReply", AuthReply},
  };
  for (const auto& [name, make] : cases) {
    // Names the current case in any failure raised inside this loop body.
    SCOPED_TRACE(name);
    auto original = make();
    std::string wire;
    ASSERT_TRUE(original->SerializeToString(&wire));
    // New() returns an empty message of the same concrete type, so one loop serves every schema
    // through the Message base.
    std::unique_ptr<Message> parsed(original->New());
    ASSERT_TRUE(parsed->ParseFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(*original, *parsed))
        << original->ShortDebugString() << "\n" << parsed->ShortDebugString();
  }
}

// Encodings as a peer sends them, field numbers written out by hand.
TEST(Schemas, DecodesPeerBytesByFieldNumber) {
  {
    // control CreateBackupReply: numbers 1, 2 and 4; 3 is not declared.
    controlrpc::CreateBackupReply m;
    ASSERT_TRUE(m.ParseFromString(Bytes({0x0a, 1, 'a', 0x12, 1, 'b', 0x1a, 1, 'c', 0x22, 1, 'd'})));
    EXPECT_EQ(m.access_token(), "a");
    EXPECT_EQ(m.backup_id(), "b");
    EXPECT_EQ(m.storage_deployment(), "d");
    // The undeclared field is kept, not interpreted.
    std::string again;
    // Reserializing and searching the output for the undeclared field's bytes shows the parser
    // kept them as unknown fields. The check uses find, so only their presence is asserted, not
    // their position.
    ASSERT_TRUE(m.SerializeToString(&again));
    EXPECT_NE(again.find(Bytes({0x1a, 1, 'c'})), std::string::npos);
  }
  {
    // UpdateBackupRequest.agent_time is field 11 holding seconds=1, nanos=2.
    controlrpc::UpdateBackupRequest m;
    // The nested Timestamp is read as a length-delimited submessage. The check on current_speed,
    // which comes after it, shows parsing resumes at the right offset.
    ASSERT_TRUE(m.ParseFromString(Bytes({0x5a, 4, 0x08, 1, 0x10, 2, 0x60, 5})));
    EXPECT_EQ(m.agent_time().seconds(), 1);
    EXPECT_EQ(m.agent_time().nanos(), 2);
    EXPECT_EQ(m.current_speed(), 5);
  }
  {
    // storage CreateBackupReply: field 1 { map entry { key "g", value 2 } }.
    datatransport::CreateBackupReply m;
    ASSERT_TRUE(m.ParseFromString(Bytes({0x0a, 7, 0x0a, 5, 0x0a, 1, 'g', 0x10, 2})));
    ASSERT_EQ(m.volume_backup_types().map().count("g"), 1u);
    // The value on the wire must read back as INCREMENTAL. This ties the declared enum numbers to
    // the ones a peer sends.
    EXPECT_EQ(m.volume_backup_types().map().at("g"), datatransport::INCREMENTAL);
  }
  {
    // Repeated uint32 indices go packed.
    datatransport::DownloadFilesRequest m;
    m.mutable_block_request()->add_blocks(1);
    m.mutable_block_request()->add_blocks(300);
    std::string wire;
    ASSERT_TRUE(m.SerializeToString(&wire));
    // The exact bytes pin the packed form, one length-delimited run of varints. An unpacked
    // encoding repeats a tag for each element and would not match.
    EXPECT_EQ(wire, Bytes({0x12, 5, 0x0a, 3, 1, 0xac, 0x02}));
  }
  {
    // The registration service's CreateTenantReply declares 3, 1, 2; the
    // order on the wire carries no meaning.
    registerrpc::CreateTenantReply by_number, by_declaration;
    ASSERT_TRUE(by_number.ParseFromString(Bytes({0x08, 2, 0x12, 1, 'e', 0x1a, 1, 't'})));
    ASSERT_TRUE(by_declaration.ParseFromString(Bytes({0x1a, 1, 't', 0x08, 2, 0x12, 1, 'e'})));
    // MessageDifferencer compares fields, not bytes, so the two input orders must give equal
    // messages.
    EXPECT_TRUE(MessageDifferencer::Equals(by_number, by_declaration));
    EXPECT_EQ(by_number.tenant_id(), "t");
    EXPECT_EQ(by_number.error(), registerrpc::SFID_ALREADY_EXISTS);
    EXPECT_EQ(by_number.error_message(), "e");
  }
}

TEST(Schemas, OptionalFieldsAreLeftOffTheWireWhenAbsent) {
  registerrpc::RegisterRequest m;
  m.set_public_key("k");
  std::string wire;
  ASSERT_TRUE(m.SerializeToString(&wire));
  EXPECT_EQ(wire, Bytes({0x12, 1, 'k'}));  // no field 1, no field 3

  // Set to empty, these optional fields become present. Each then goes out as a zero-length entry,
  // and the output lists the fields in field-number order.
  m.set_registration_token("");
  m.set_asset_name("");
  ASSERT_TRUE(m.SerializeToString(&wire));
  EXPECT_EQ(wire, Bytes({0x0a, 0, 0x12, 1, 'k', 0x1a, 0}));
}

// Each place where a reader must tell "absent" from "empty".
TEST(Schemas, PresenceIsExplicitWhereAbsenceMatters) {
  // Serializes and parses into `out`, so presence is checked as a receiver sees it after the wire,
  // not on the sender's object.
  auto reparse = [](const Message& in, Message* out) {
    std::string wire;
    ASSERT_TRUE(in.SerializeToString(&wire));
    ASSERT_TRUE(out->ParseFromString(wire));
  };

  {
    SCOPED_TRACE("a task reply without a task");
    controlrpc::NextTaskReply none, empty, got;
    // `got` is reused across reparses. ParseFromString clears it first, so nothing carries over
    // from an earlier parse.
    reparse(none, &got);
    EXPECT_FALSE(got.has_task());
    EXPECT_EQ(got.task().task_id(), "");  // the getter still answers
    // mutable_task creates an empty sub-message and marks it present, so it is sent as a
    // zero-length field.
    empty.mutable_task();
    reparse(empty, &got);
    EXPECT_TRUE(got.has_task());
  }
  {
    SCOPED_TRACE("a sync reply saying changed but carrying no policy");
    controlrpc::SyncReply in, got;
    in.set_backup_policy_changed(true);
    reparse(in, &got);
    EXPECT_TRUE(got.backup_policy_changed());
    EXPECT_FALSE(got.has_backup_policy());
    in.mutable_backup_policy();  // an empty policy is still a policy
    reparse(in, &got);
    EXPECT_TRUE(got.has_backup_policy());
  }
  {
    SCOPED_TRACE("a storage reply without volume types");
    datatransport::CreateBackupReply in, got;
    reparse(in, &got);
    EXPECT_FALSE(got.has_volume_backup_types());
    in.mutable_volume_backup_types();  // present, empty map
    reparse(in, &got);
    EXPECT_TRUE(got.has_volume_backup_types());
    EXPECT_TRUE(got.volume_backup_types().map().empty());
  }
  {
    SCOPED_TRACE("restore task key and location");
    controlrpc::RestoreTask in, got;
    reparse(in, &got);
    EXPECT_FALSE(got.has_backup_encryption_key_wrapped());
    EXPECT_FALSE(got.has_restore_location());
    // Both are optional strings, so an empty value is present and reaches the receiver, unlike a
    // plain proto3 string, where empty and unset look the same.
    in.set_backup_encryption_key_wrapped("");
    in.set_restore_location("");
    reparse(in, &got);
    EXPECT_TRUE(got.has_backup_encryption_key_wrapped());
    EXPECT_TRUE(got.has_restore_location());
  }
  {
    SCOPED_TRACE("config task log level");
    controlrpc::ConfigTask in, got;
    reparse(in, &got);
    EXPECT_FALSE(got.has_log_level());
    // The same rule for the log level: an empty string set explicitly stays distinguishable from
    // no log level at all.
    in.set_log_level("");
    reparse(in, &got);
    EXPECT_TRUE(got.has_log_level());
  }
  {
    SCOPED_TRACE("previous task identifiers");
    controlrpc::SyncRequest sync, sync_got;
    controlrpc::NextTaskRequest next, next_got;
    reparse(sync, &sync_got);
    reparse(next, &next_got);
    EXPECT_FALSE(sync_got.has_prev_task_id());
    EXPECT_FALSE(next_got.has_prev_task_id());
    // Set to empty, the identifier goes on the wire, so a receiver can tell an empty previous task
    // id from none.
    sync.set_prev_task_id("");
    next.set_prev_task_id("");
    reparse(sync, &sync_got);
    reparse(next, &next_got);
    EXPECT_TRUE(sync_got.has_prev_task_id());
    EXPECT_TRUE(next_got.has_prev_task_id());
  }
  {
    SCOPED_TRACE("a backup task carrying another payload");
    controlrpc::Task in, got;
    // type and the data oneof are independent fields. Saying BACKUP sets no payload, so the case
    // stays unset.
    in.set_type(controlrpc::BACKUP);
    reparse(in, &got);
    EXPECT_EQ(got.data_case(), controlrpc::Task::DATA_NOT_SET);
    EXPECT_FALSE(got.has_backup());
    // With the restore member set, the backup getter returns a default instance, so force_full
    // reads false even though no backup payload exists.
    in.mutable_restore()->set_backup_id("x");
    reparse(in, &got);
    EXPECT_FALSE(got.has_backup());
    EXPECT_FALSE(got.backup().force_full());
    EXPECT_EQ(got.restore().backup_id(), "x");
  }
  {
    SCOPED_TRACE("an empty index request is not an unset oneof");
    datatransport::DownloadFilesRequest in, got;
    reparse(in, &got);
    EXPECT_EQ(got.content_case(), datatransport::DownloadFilesRequest::CONTENT_NOT_SET);
    // An empty member still sets the oneof case. It is written as its tag with a zero length, as
    // the exact bytes check.
    in.mutable_file_request();
    std::string wire;
    ASSERT_TRUE(in.SerializeToString(&wire));
    EXPECT_EQ(wire, Bytes({0x1a, 0}));
    reparse(in, &got);
    EXPECT_EQ(got.content_case(), datatransport::DownloadFilesRequest::kFileRequest);
    in.mutable_block_request();  // setting one member clears the other
    reparse(in, &got);
    EXPECT_EQ(got.content_case(), datatransport::DownloadFilesRequest::kBlockRequest);
  }
  {
    SCOPED_TRACE("a download reply with no member");
    // The default instance has no member set, yet both member getters return empty defaults rather
    // than failing.
    const auto& r = datatransport::DownloadFilesReply::default_instance();
    EXPECT_EQ(r.content_case(), datatransport::DownloadFilesReply::CONTENT_NOT_SET);
    EXPECT_EQ(r.file_reply().files_size(), 0);
    EXPECT_EQ(r.data_reply().data_size(), 0);
  }
}

TEST(Schemas, EnumsCarryUndeclaredNumbers) {
  controlrpc::Task in, got;
  // 7 is not a declared task type. The enum must keep the number through serialize and parse
  // rather than map it to a default.
  in.set_type(static_cast<controlrpc::TaskType>(7));
  std::string wire;
  ASSERT_TRUE(in.SerializeToString(&wire));
  ASSERT_TRUE(got.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(got.type()), 7);
}

TEST(Schemas, StorageMethodsHaveTheirStreamingKinds) {
  struct Want {
    const char* method;
    bool client_streaming, server_streaming;
    const char* output;
  };
  const Want want[] = {
      {"CreateBackup", false, false, "datatransport.CreateBackupReply"},
      {"SendFiles", true, true, "datatransport.SendFilesReply"},
      {"FinalizeBackup", false, false, "datatransport.FinalizeBackupReply"},
      {"UpdateVolumeHash", false, false, "datatransport.UpdateVolumeHasReply"},
      {"SendTelemetry", true, false, "datatransport.SendTelemetryReply"},
      {"DownloadFiles", true, true, "datatransport.DownloadFilesReply"},
  };
  // Reads the service from the generated file descriptor, so the checks cover the compiled schema.
  // Any message type from the same proto file would reach that descriptor.
  const auto* service = datatransport::CreateBackupReply::descriptor()->file()->FindServiceByName(
      "DataStorage");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "datatransport.DataStorage");
  // Asserting the count first keeps the loop's index into want in range. Methods are matched by
  // position, so adding or reordering a method fails here or at the name check.
  ASSERT_EQ(service->method_count(), 6);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i].method);
    EXPECT_EQ(m->client_streaming(), want[i].client_streaming);
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming);
    EXPECT_EQ(m->output_type()->full_name(), want[i].output);
  }
}

// The stubs are real gRPC clients: a service that is not there shows as a
// failed call, never as an empty reply.
TEST(Schemas, StubCallToAbsentServiceFails) {
  // The test relies on nothing answering at this loopback port, so every call must end in a
  // failure status.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto control = controlrpc::Control::NewStub(channel);
  auto asset = registerrpc::Asset::NewStub(channel);
  auto auth = authrpc::Auth::NewStub(channel);
  auto storage = datatransport::DataStorage::NewStub(channel);

  // Each call gets a 60-second deadline so that a connection attempt that hangs still ends with a
  // failed status.
  auto deadline = [](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  };
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    controlrpc::SyncReply reply;
    EXPECT_FALSE(control->Sync(&ctx, controlrpc::SyncRequest(), &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    registerrpc::RegisterReply reply;
    EXPECT_FALSE(asset->Register(&ctx, registerrpc::RegisterRequest(), &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    authrpc::AuthorizeReply reply;
    EXPECT_FALSE(auth->Authorize(&ctx, authrpc::AuthorizeRequest(), &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    // On the bidirectional stream, a failed connection shows as Read returning false with no
    // reply. Finish then reports the failing status.
    auto stream = storage->SendFiles(&ctx);
    datatransport::SendFilesReply reply;
    EXPECT_FALSE(stream->Read(&reply));
    EXPECT_FALSE(stream->Finish().ok());
  }
}

}  // namespace
