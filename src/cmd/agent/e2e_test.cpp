// The built agent in terminal mode against the test peer: pairing, policy,
// tasks, the tray socket, log forwarding and a clean stop.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tasks/restore.h"
#include "testsupport/agent_process.h"
#include "testsupport/devpeer/control_model.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/test_ca.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tray_client.h"

namespace strova {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;
using testsupport::Eventually;

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file below `root`, by relative path, with its contents.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testsupport::ReadAll(e.path());
  }
  return out;
}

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

  testsupport::TempDir tmp_{"agent_e2e_test"};
  fs::path root_, volume_, source_;
  std::unique_ptr<testsupport::TestCA> ca_;
  std::unique_ptr<testsupport::TestPeer> peer_;
};

TEST_F(AgentEndToEndTest, PairsSyncsRunsTasksAndStops) {
  testsupport::ControlModelOptions mo;
  mo.inclusions = {source_.string()};
  mo.unpairedAnswers = 1;
  auto model = testsupport::ControlModel::Install(*peer_, mo);
  auto [entries, eerr] = testsupport::EntriesFromTree(volume_.string() + "/");
  ASSERT_FALSE(eerr) << eerr.Text();
  peer_->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      testsupport::kDownloadFilesMethod, testsupport::ServeDownloadFrom(entries));

  testsupport::AgentProcess agent(
      STROVA_AGENT_BINARY,
      {"terminal", "-seed-path", (root_ / "seed.ini").string(), "-encryption-key", "KEY"}, Env(),
      root_ / "output");
  ASSERT_TRUE(agent.WaitForOutput("msg=\"Agent has not been paired yet\"")) << agent.Output();
  ASSERT_TRUE(Eventually([&] {
    return Tray(R"({"Id":0})").find(R"("agent_id":"asset-1","tenant_id":"tenant-1")") !=
           std::string::npos;
  })) << agent.Output();
  EXPECT_TRUE(agent.WaitForOutput("msg=\"Received new backup policy\""));

  // A configuration task and a restore below another folder.
  controlrpc::Task config;
  config.set_task_id("t-config");
  config.set_type(controlrpc::CONFIG);
  config.mutable_config()->set_log_level("DEBUG");
  model->QueueTask(config);
  controlrpc::Task restore;
  restore.set_task_id("t-restore");
  restore.set_type(controlrpc::RESTORE);
  restore.mutable_restore()->set_storage_deployment(peer_->Address());
  restore.mutable_restore()->set_access_token(testsupport::TestPeer::MakeToken("storage", 4102444800));
  restore.mutable_restore()->set_backup_id("backup-1");
  restore.mutable_restore()->set_backup_asset_id("asset-1");
  restore.mutable_restore()->set_restore_location((root_ / "restored").string());
  restore.mutable_restore()->add_inclusions(source_.string());
  model->QueueTask(restore);
  ASSERT_TRUE(Eventually([&] { return model->Completions().size() == 2; })) << agent.Output();
  EXPECT_THAT(model->Completions(), Contains(Pair("t-config", controlrpc::COMPLETED)));
  EXPECT_THAT(model->Completions(), Contains(Pair("t-restore", controlrpc::COMPLETED)))
      << agent.Output();
  tasks::RestoreRequest where;
  where.Base = (root_ / "restored").string();
  EXPECT_EQ(Tree(tasks::getRestoredFilePath(where, source_.string())), Tree(source_));
  EXPECT_TRUE(agent.WaitForOutput("level=DEBUG")) << agent.Output();

  // The tray asks for a backup.
  EXPECT_EQ(Tray(R"({"Id":1})"), "");
  EXPECT_TRUE(agent.WaitForOutput("msg=\"Backup was request from tray, resetting last backup time\""));

  // Warnings and errors reach the control service with the first batch, a
  // minute after the log runner started.
  ASSERT_TRUE(Eventually([&] { return !model->LogLines().empty(); }, std::chrono::seconds(90)))
      << agent.Output();
  for (const std::string& line : model->LogLines()) {
    EXPECT_THAT(line, ::testing::StartsWith("time = "));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }

  ASSERT_TRUE(agent.Signal(SIGINT));
  EXPECT_EQ(agent.Wait(), 0);
  std::string out = agent.Output();
  EXPECT_THAT(out, HasSubstr("msg=\"Agent execution loop returned, waiting for runners to return\""));
  EXPECT_THAT(out, HasSubstr("msg=\"Daemon stopped gracefully\""));
  EXPECT_EQ(out.find("KEY\""), std::string::npos);
}

}  // namespace
}  // namespace strova
