// The built agent in terminal mode against the test peer: pairing, policy,
// tasks, the tray socket, log forwarding and a clean stop.
#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/restore/restore.h"
#include "testsupport/agent_process.h"
#include "core/text.h"
#include "core/timeval.h"
#include "registerrpc/register.pb.h"
#include "testsupport/devpeer/control_model.h"
#include "testsupport/devpeer/key_wrap.h"
#include "testsupport/devpeer/quiet_schedule.h"
#include "testsupport/files.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/test_ca.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tray_client.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testsupport::Eventually;
using testsupport::Tree;
using testsupport::WriteFile;

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    auto [ca, caerr] = testsupport::TestCA::Create("e2e authority");
    ASSERT_FALSE(caerr) << caerr.Text();
    ca_ = std::move(ca);
    WriteFile(root_ / "ca.pem", ca_->cert_pem());
    testsupport::PeerOptions po;
    po.ca = ca_.get();
    auto [peer, perr] = testsupport::TestPeer::Start(po);
    ASSERT_FALSE(perr) << perr.Text();
    peer_ = std::move(peer);
    volume_ = root_ / "volume";
    source_ = volume_ / "data";
    WriteFile(source_ / "a.txt", "alpha");
    WriteFile(source_ / "sub" / "b.bin", std::string(300000, 'b'));
    WriteFile(root_ / "seed.ini",
              "[agent]\nregistration_address = " + peer_->Address() + "\nloop_sync_time = 1\n");
  }

  std::map<std::string, std::string> Env() {
    return {{"NOTIFY_SOCKET", ""},
            {"TZ", "UTC0"},
            {"LOCALAPPDATA", (root_ / "appdata").string()},
            {"SystemRoot", (root_ / "system").string()},
            {"STROVA_CREDENTIALS_DIR", (root_ / "credentials").string()},
            {"STROVA_TRAY_SOCKET", (root_ / "tray.sock").string()},
            {"STROVA_VOLUMES", volume_.string()},
            {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (root_ / "ca.pem").string()}};
  }

  std::string Tray(const std::string& req) {
    auto [reply, err] = testsupport::TrayRequest(root_ / "tray.sock", req);
    return err ? "" : reply;
  }
  bool TrayState(int state) {
    return Eventually([&] {
      return Tray(R"({"Id":0})").find("\"state\":" + std::to_string(state) + ",") !=
             std::string::npos;
    });
  }

  // The control service's policy: the source, on the quiet schedule.
  testsupport::ControlModelOptions Policy() const {
    testsupport::ControlModelOptions mo;
    mo.inclusions = {source_.string()};
    mo.schedule = testsupport::QuietSchedule(Time::Now());
    return mo;
  }

  testsupport::TempDir tmp_{"agent_e2e_test"};
  // The restore of backup-1's source below root_/restored, as the control
  // service hands it out.
  controlrpc::Task RestoreTask(testsupport::StorageModel& storage) {
    controlrpc::Task restore;
    restore.set_task_id("t-restore");
    restore.set_type(controlrpc::RESTORE);
    restore.mutable_restore()->set_storage_deployment(peer_->Address());
    restore.mutable_restore()->set_access_token(storage.IssueToken("backup-1"));
    restore.mutable_restore()->set_backup_id("backup-1");
    restore.mutable_restore()->set_backup_asset_id("asset-1");
    restore.mutable_restore()->set_restore_location((root_ / "restored").string());
    restore.mutable_restore()->add_inclusions(source_.string());
    return restore;
  }

  fs::path root_, volume_, source_;
  std::unique_ptr<testsupport::TestCA> ca_;
  std::unique_ptr<testsupport::TestPeer> peer_;
};

// The requests of one backup that carry data blocks, and the files named.
struct Sent {
  int blocks = 0;
  std::set<std::string> files;
};
Sent SentBy(const testsupport::StorageModel& model, const std::string& backupID) {
  Sent out;
  for (const auto& req : model.Requests()) {
    if (req.backup_uuid() != backupID) continue;
    for (const auto& c : req.content()) {
      if (c.has_data()) ++out.blocks;
      if (c.has_file()) out.files.insert(c.file().name());
    }
  }
  return out;
}

TEST_F(AgentEndToEndTest, BacksUpRestoresRunsTasksAndStops) {
  auto storage = std::make_shared<testsupport::StorageModel>();
  storage->Install(*peer_);
  testsupport::ControlModelOptions mo = Policy();
  mo.unpaired_answers = 1;
  auto model = testsupport::ControlModel::Install(*peer_, mo);

  testsupport::AgentProcess agent(
      STROVA_AGENT_BINARY, {"terminal", "-seed-path", (root_ / "seed.ini").string()}, Env(),
      root_ / "output");
  // Not paired at first, then paired.
  ASSERT_TRUE(agent.WaitForOutput("msg=\"Agent has not been paired yet\"")) << agent.Output();
  ASSERT_TRUE(Eventually([&] {
    return Tray(R"({"Id":0})").find(R"("agent_id":"asset-1","tenant_id":"tenant-1")") !=
           std::string::npos;
  })) << agent.Output();

  // The schedule makes a full backup due at once.
  ASSERT_TRUE(Eventually([&] {
    auto b = storage->Backup("backup-1");
    return b && b->control_finalized;
  })) << agent.Output();
  ASSERT_TRUE(TrayState(4)) << agent.Output();
  auto first = storage->Backup("backup-1");
  ASSERT_EQ(first->Types.size(), 1u);
  const std::string guid = first->Types.begin()->first;
  EXPECT_EQ(first->Types.begin()->second, datatransport::FULL);
  for (const auto& [rel, bytes] : Tree(source_)) {
    EXPECT_EQ(storage->FileBytes(guid, (source_ / rel).string()).value, bytes) << rel;
  }
  ASSERT_TRUE(Eventually([&] { return !storage->LastHistory().empty(); }));
  // The history names the finished backup, its time and its status: a
  // folder without snapshots is read live, which counts as an error.
  EXPECT_THAT(storage->LastHistory(),
              ::testing::ContainsRegex(R"(\{"backups":\[\{"id":"backup-1","finished_at":"[0-9T:.Z+-]+",)"
                                       R"("status":"completed(_with_errors)?"\}\]\})"))
      << agent.Output();

  // A restore below another folder, a telemetry upload and a configuration
  // change, as tasks.
  peer_->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      testsupport::kDownloadFilesMethod,
      testsupport::ServeDownloadFrom(storage->DownloadEntries(guid)));
  model->QueueTask(RestoreTask(*storage));
  std::string pem = peer_->Calls("/registerrpc.Asset/Register")
                        .at(0)
                        .Request<registerrpc::RegisterRequest>()
                        .public_key();
  auto [wrapped, werr] = testsupport::WrapKeyForAgent(pem, "bundle-key");
  ASSERT_FALSE(werr) << werr.Text();
  controlrpc::Task telemetry;
  telemetry.set_task_id("t-telemetry");
  telemetry.set_type(controlrpc::TELEMETRY);
  telemetry.mutable_telemetry()->set_storage_deployment(peer_->Address());
  telemetry.mutable_telemetry()->set_access_token(testsupport::TestPeer::MakeToken("t", 4102444800));
  telemetry.mutable_telemetry()->set_bundle_encryption_key_wrapped(wrapped);
  telemetry.mutable_telemetry()->set_days(1);
  telemetry.mutable_telemetry()->set_bundle_id("bundle-1");
  model->QueueTask(telemetry);
  controlrpc::Task config;
  config.set_task_id("t-config");
  config.set_type(controlrpc::CONFIG);
  config.mutable_config()->set_log_level("DEBUG");
  model->QueueTask(config);
  ASSERT_TRUE(Eventually([&] { return model->Completions().size() == 3; })) << agent.Output();
  EXPECT_THAT(model->Completions(),
              ElementsAre(Pair("t-restore", controlrpc::COMPLETED),
                          Pair("t-telemetry", controlrpc::COMPLETED),
                          Pair("t-config", controlrpc::COMPLETED)))
      << agent.Output();
  tasks::RestoreRequest where;
  where.Base = (root_ / "restored").string();
  EXPECT_EQ(Tree(tasks::getRestoredFilePath(where, source_.string())), Tree(source_));
  auto uploads = peer_->Calls("/datatransport.DataStorage/SendTelemetry");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Request<datatransport::TelemetryRequest>().bundle_key(), "bundle-key");
  EXPECT_TRUE(agent.WaitForOutput("level=DEBUG")) << agent.Output();

  // A change, then a backup asked for over the tray socket: an incremental
  // that sends only the changed file.
  ASSERT_TRUE(TrayState(4)) << agent.Output();
  ASSERT_FALSE(storage->Backup("backup-2")) << "a backup nobody asked for\n" << agent.Output();
  WriteFile(source_ / "a.txt", "alpha, changed");
  EXPECT_EQ(Tray(R"({"Id":1})"), "");
  ASSERT_TRUE(Eventually([&] {
    auto b = storage->Backup("backup-2");
    return b && b->control_finalized;
  })) << agent.Output();
  EXPECT_EQ(storage->Backup("backup-2")->Types.at(guid), datatransport::INCREMENTAL);
  Sent sent = SentBy(*storage, "backup-2");
  EXPECT_EQ(sent.blocks, 1);
  EXPECT_THAT(sent.files, Contains("a.txt"));
  EXPECT_THAT(sent.files, ::testing::Not(Contains("b.bin")));
  EXPECT_EQ(storage->FileBytes(guid, (source_ / "a.txt").string()).value, "alpha, changed");

  // Warnings and errors reach the control service with the first batch, a
  // minute after the log runner started; line breaks inside a value are
  // escaped.
  ASSERT_TRUE(Eventually([&] { return !model->LogLines().empty(); }, std::chrono::seconds(90)))
      << agent.Output();
  for (const std::string& line : model->LogLines()) {
    EXPECT_THAT(line, ::testing::StartsWith("time = "));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }

  ASSERT_TRUE(agent.Signal(SIGINT));
  EXPECT_EQ(agent.Wait(), 0);
  std::string out = agent.Output();
  size_t loop_end =
      out.find("msg=\"Agent execution loop returned, waiting for runners to return\"");
  ASSERT_NE(loop_end, std::string::npos) << out;
  // The tray server has ended before the last state is set; the log (at the
  // DEBUG level the configuration task chose) shows it: Stopped, after the
  // runners ended and before the host's own last lines.
  size_t last_state = out.rfind("msg=\"Agent state changed\"");
  ASSERT_NE(last_state, std::string::npos) << out;
  EXPECT_GT(last_state, loop_end);
  EXPECT_EQ(out.substr(last_state, out.find('\n', last_state) - last_state),
            "msg=\"Agent state changed\" state=Stopped");
  EXPECT_GT(out.find("msg=\"Daemon stopped gracefully\""), last_state) << out;
}

// Killed in the middle of a backup, the agent resumes the stored backup at
// its next start and finishes it with the storage holding the source.
TEST_F(AgentEndToEndTest, KilledMidBackupResumesAfterRestart) {
  std::string big;
  for (int i = 0; i < 40 * 262144 / 8; ++i) big += StrFormat("%07d\n", i);
  WriteFile(source_ / "big.bin", big);
  auto storage = std::make_shared<testsupport::StorageModel>();
  storage->Install(*peer_);
  testsupport::ControlModelOptions mo = Policy();
  auto model = testsupport::ControlModel::Install(*peer_, mo);
  // The data stream opens late, so the backup is surely under way when the
  // agent is killed.
  peer_->Delay("/datatransport.DataStorage/SendFiles", std::chrono::seconds(30));
  {
    testsupport::AgentProcess agent(
        STROVA_AGENT_BINARY, {"terminal", "-seed-path", (root_ / "seed.ini").string()}, Env(),
        root_ / "output");
    ASSERT_TRUE(Eventually([&] {
      auto b = storage->Backup("backup-1");
      return b && b->registrations > 0 && !peer_->Calls("/datatransport.DataStorage/SendFiles").empty();
    })) << agent.Output();
    ASSERT_TRUE(agent.Signal(SIGKILL));
    EXPECT_EQ(agent.Wait(), -SIGKILL);
  }
  peer_->Delay("/datatransport.DataStorage/SendFiles", std::chrono::nanoseconds(0));
  testsupport::AgentProcess agent(STROVA_AGENT_BINARY, {"terminal"}, Env(), root_ / "output");
  ASSERT_TRUE(Eventually([&] {
    auto b = storage->Backup("backup-1");
    return b && b->control_finalized;
  })) << agent.Output();
  EXPECT_GE(storage->Backup("backup-1")->resumes, 1);
  EXPECT_FALSE(storage->Backup("backup-2"));
  const std::string guid = storage->Backup("backup-1")->Types.begin()->first;
  for (const auto& [rel, bytes] : Tree(source_)) {
    EXPECT_EQ(storage->FileBytes(guid, (source_ / rel).string()).value, bytes) << rel;
  }
  ASSERT_TRUE(agent.Signal(SIGINT));
  EXPECT_EQ(agent.Wait(), 0);
}

// Killed while it restores, the agent is handed the same restore task again
// at its next start and completes it.
TEST_F(AgentEndToEndTest, RestoreInterruptedByARestartCompletesAfterIt) {
  auto storage = std::make_shared<testsupport::StorageModel>();
  storage->Install(*peer_);
  testsupport::ControlModelOptions mo = Policy();
  auto model = testsupport::ControlModel::Install(*peer_, mo);
  std::optional<testsupport::AgentProcess> agent;
  agent.emplace(STROVA_AGENT_BINARY,
                std::vector<std::string>{"terminal", "-seed-path", (root_ / "seed.ini").string()},
                Env(), root_ / "output");
  ASSERT_TRUE(Eventually([&] {
    auto b = storage->Backup("backup-1");
    return b && b->control_finalized;
  })) << agent->Output();
  const std::string guid = storage->Backup("backup-1")->Types.begin()->first;

  // The download answers late, so the restore is surely under way when the
  // agent is killed.
  peer_->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      testsupport::kDownloadFilesMethod,
      testsupport::ServeDownloadFrom(storage->DownloadEntries(guid)));
  peer_->Delay(testsupport::kDownloadFilesMethod, std::chrono::seconds(30));
  model->QueueTask(RestoreTask(*storage));
  ASSERT_TRUE(Eventually([&] { return !peer_->Calls(testsupport::kDownloadFilesMethod).empty(); }))
      << agent->Output();
  ASSERT_TRUE(agent->Signal(SIGKILL));
  EXPECT_EQ(agent->Wait(), -SIGKILL);
  EXPECT_THAT(model->Completions(), ::testing::IsEmpty());

  peer_->Delay(testsupport::kDownloadFilesMethod, std::chrono::nanoseconds(0));
  agent.emplace(STROVA_AGENT_BINARY, std::vector<std::string>{"terminal"}, Env(),
                root_ / "output");
  ASSERT_TRUE(Eventually([&] { return !model->Completions().empty(); })) << agent->Output();
  EXPECT_THAT(model->Completions(), ElementsAre(Pair("t-restore", controlrpc::COMPLETED)));
  tasks::RestoreRequest where;
  where.Base = (root_ / "restored").string();
  EXPECT_EQ(Tree(tasks::getRestoredFilePath(where, source_.string())), Tree(source_));
  ASSERT_TRUE(agent->Signal(SIGINT));
  EXPECT_EQ(agent->Wait(), 0);
}

// Killed at several moments of a full backup of files of several MiB, each
// once a batch of the run was acknowledged, the agent restarted on the same
// state leaves the storage holding the source byte for byte, and a restore
// gives the source back. Each run's stream is cut after the bundle that
// hands its first batch over, and the agent is killed once that batch is
// committed: a large file whose entry went with the batch has blocks the
// service never received.
TEST_F(AgentEndToEndTest, KilledAfterAcknowledgedBatchesResumesToTheWholeSource) {
  constexpr int64_t kB = 262144;
  auto bytes = [](size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  };
  // Small files of one block each: nine entries and eight blocks fill a
  // bundle, so each bundle ends with an entry whose block opens the next.
  for (int i = 0; i < 56; ++i) WriteFile(source_ / "a" / std::to_string(100 + i), bytes(256000, 10 + i));
  WriteFile(source_ / "m.big", bytes(20 * kB + 5, 1));
  for (int i = 0; i < 40; ++i) WriteFile(source_ / "q" / std::to_string(100 + i), bytes(256000, 100 + i));
  WriteFile(source_ / "x.big", bytes(20 * kB + 7, 2));
  auto storage = std::make_shared<testsupport::StorageModel>();
  storage->Install(*peer_);
  testsupport::ControlModelOptions mo = Policy();
  auto model = testsupport::ControlModel::Install(*peer_, mo);
  const std::string kReport = "/datatransport.DataStorage/UpdateVolumeHash";

  std::vector<std::string> args = {"terminal", "-seed-path", (root_ / "seed.ini").string()};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    storage->DropStreamAfter(9);
    const size_t report = peer_->Calls(kReport).size() + 1;
    testsupport::AgentProcess agent(STROVA_AGENT_BINARY, args, Env(), root_ / "output");
    std::unique_ptr<tree::VolumeIndexProvider> db;
    ASSERT_TRUE(Eventually([&] {
      auto calls = peer_->Calls(kReport);
      if (calls.size() < report) return false;
      const std::string hash = calls[report - 1].Request<datatransport::UpdateVolumeHashRequest>().volumes(0).hash();
      if (!db) {
        auto [opened, err] = tree::CreateSQLiteTreeDataProvider(volume_.string());
        if (err) return false;
        db = std::move(opened);
      }
      return db->GetTreeHash().value == hash;
    })) << agent.Output();
    EXPECT_FALSE(db->Close());
    ASSERT_TRUE(agent.Signal(SIGKILL));
    EXPECT_EQ(agent.Wait(), -SIGKILL);
    args = {"terminal"};
  }
  // The kill may come before the stream reached the refused request.
  storage->DropStreamAfter(-1);
  testsupport::AgentProcess agent(STROVA_AGENT_BINARY, args, Env(), root_ / "output");
  ASSERT_TRUE(Eventually([&] {
    auto b = storage->Backup("backup-1");
    return b && b->control_finalized;
  })) << agent.Output();
  auto backup = storage->Backup("backup-1");
  EXPECT_EQ(backup->resumes, 2);
  EXPECT_FALSE(storage->Backup("backup-2"));
  const std::string guid = backup->Types.begin()->first;
  const auto source = Tree(source_);
  for (const auto& [rel, data] : source) {
    auto [stored, err] = storage->FileBytes(guid, (source_ / rel).string());
    EXPECT_FALSE(err) << rel << ": " << err.Text();
    EXPECT_TRUE(stored == data) << rel;
  }

  peer_->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      testsupport::kDownloadFilesMethod, testsupport::ServeDownloadFrom(storage->DownloadEntries(guid)));
  model->QueueTask(RestoreTask(*storage));
  ASSERT_TRUE(Eventually([&] { return model->Completions().size() == 1; })) << agent.Output();
  EXPECT_THAT(model->Completions(), ElementsAre(Pair("t-restore", controlrpc::COMPLETED)));
  tasks::RestoreRequest where;
  where.Base = (root_ / "restored").string();
  EXPECT_TRUE(Tree(tasks::getRestoredFilePath(where, source_.string())) == source);
  ASSERT_TRUE(agent.Signal(SIGINT));
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace strova
