// The runtime end to end in one process: start-up, the main loop and the
// runners over scripted services, with shortened timings.
#include "agent/runtime/agent.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/rpc/backoff_loop.h"
#include "controldb/jsonfields/throttling/throttling.h"
#include "controlrpc/control.h"
#include "registerrpc/register.h"
#include "sinkkit/config_provider.h"
#include "testsupport/env/test_env.h"
#include "testsupport/fakes/file_config_provider.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tray_client.h"

namespace strova::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testsupport::WriteFile;

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Set on the thread that runs the agent's main loop.
thread_local bool on_main_loop = false;

controlrpc::Task MakeTask(const std::string& id, controlrpc::TaskType type) {
  controlrpc::Task t;
  t.set_task_id(id);
  t.set_type(type);
  return t;
}

struct Fake;

// A history store that records what is appended.
class History : public tasks::BackupHistoryProvider {
 public:
  explicit History(Fake* fake) : fake_(fake) {}
  Error Append(const std::string& backupID, const Time& finished_at) override;
  void Close() override {}
  Error Delete() override { return Error(); }
  Error Send(const Ctx&, const std::string&, helpers::ServiceClientCreator&) override {
    return Error::New("sent through the services");
  }

 private:
  Fake* fake_;
};

// Services that answer as scripted and record what they were asked.
struct Fake {
  std::mutex mu;
  int registers = 0;
  int commander_requests = 0;
  int unpaired_answers = 1;  // the first N control-address requests: not paired
  int syncs = 0;
  std::deque<controlrpc::Task> tasks;
  std::vector<std::pair<std::string, controlrpc::Status>> completions;
  std::vector<std::string> approvals_asked;  // backup identifiers asked to resume
  int paused_answers = 0;
  std::vector<BackupJob> backups;
  Error backup_error;
  std::vector<RestoreJob> restores;
  std::vector<std::string> history;
  bool fail_history_upload = false;
  std::vector<std::string> log_lines;
  int next_backup = 1;
  // Backups wait for their context to end, and count how many it ended.
  bool block_backups = false;
  int backups_cancelled = 0;
  // Bumped to hand the agent a changed policy at its next sync.
  int policy_version = 0;
  int policy_sent = -1;

  template <class F>
  auto Locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }

  Services Make() {
    Services s;
    s.Register = [this](const Ctx&,
                        const tasks::RegisterRequest& req) -> Result<tasks::RegisterResult> {
      std::lock_guard lock(mu);
      EXPECT_EQ(req.RegistrationHost, "reg.example:443");
      EXPECT_THAT(req.PublicKey, HasSubstr("RSA PUBLIC KEY"));
      ++registers;
      return tasks::RegisterResult{"agent-1"};
    };
    s.RequestCommander = [this](const Ctx&, const tasks::RequestCommanderRequest&)
        -> Result<tasks::RequestCommanderResult> {
      std::lock_guard lock(mu);
      if (commander_requests++ < unpaired_answers) {
        return Error::WithCode(registerrpc::CodeNotPaired, "not paired");
      }
      return tasks::RequestCommanderResult{"control.example:443", "tenant-1"};
    };
    s.Sync = [this](const Ctx&, const tasks::SyncRequest& req,
                    data::AgentSecrets&) -> Result<tasks::SyncResult> {
      std::lock_guard lock(mu);
      EXPECT_EQ(req.CommanderHost, "control.example:443");
      EXPECT_EQ(req.AgentID, "agent-1");
      tasks::SyncResult out;
      if (!req.Policy || policy_sent != policy_version) {
        controlrpc::BackupPolicy p;
        p.set_schedule(R"({"type":"demoEveryMinute"})");
        p.add_inclusions("/data" + std::to_string(policy_version));
        out.Policy = p;
        policy_sent = policy_version;
      }
      out.HasTask = !tasks.empty();
      ++syncs;
      return out;
    };
    s.UpdateAgentInfo = [](const Ctx&, const tasks::UpdateAgentInfoRequest&,
                           data::AgentSecrets&) { return Error(); };
    s.RequestEncryptionKey = [](const Ctx&, const tasks::RequestEncryptionKeyRequest&)
        -> Result<tasks::RequestEncryptionKeyResult> {
      return Error::New("the customer key is stored: never asked");
    };
    s.SendAgentLog = [this](const Ctx&, const tasks::SendAgentLogRequest& req) {
      const std::vector<std::string>& l = req.LogMessages;
      std::lock_guard lock(mu);
      log_lines.insert(log_lines.end(), l.begin(), l.end());
      return Error();
    };
    s.GetTask = [this](const Ctx&, const tasks::GetTaskRequest&) -> Result<tasks::GetTaskResult> {
      std::lock_guard lock(mu);
      if (tasks.empty()) return tasks::GetTaskResult{};
      controlrpc::Task t = tasks.front();
      tasks.pop_front();
      return tasks::GetTaskResult{t};
    };
    s.CompleteTask = [this](const Ctx&, const tasks::CompleteTaskRequest& req) {
      std::lock_guard lock(mu);
      completions.emplace_back(req.TaskID, req.Status);
      return Error();
    };
    s.UpdateConfig = [](const tasks::ConfigRequest& req)
        -> Result<std::vector<sinkkit::GroupKeyValue>> {
      const std::string& level = req.LogLevel;
      if (level.empty()) return Error::New("nothing to change");
      log::SetLogLevel(log::ParseLogLevel(level).value);
      return std::vector<sinkkit::GroupKeyValue>{{"", "log_level", level}};
    };
    s.RegisterBackup = [this](const Ctx&,
                              const tasks::RegisterBackupRequest& req) -> Result<Approval> {
      const std::string& backupID = req.BackupID;
      std::lock_guard lock(mu);
      approvals_asked.push_back(backupID);
      if (paused_answers > 0) {
        --paused_answers;
        return Error::WithCode(controlrpc::CodePaused, "paused");
      }
      std::string id = backupID.empty() ? "backup-" + std::to_string(next_backup++) : backupID;
      return Approval{"storage.example:443", id, "storage-token"};
    };
    s.Backup = [this](const Ctx& ctx, const BackupJob& job, status::StatusNotifier& n) {
      n.SetState(status::BackingUp);
      bool block = false;
      {
        std::lock_guard lock(mu);
        backups.push_back(job);
        block = block_backups;
      }
      if (block) {
        ctx->WaitFor(std::chrono::seconds(60));
        std::lock_guard lock(mu);
        if (ctx->Done()) ++backups_cancelled;
        return ctx->Err();
      }
      std::lock_guard lock(mu);
      return backup_error;
    };
    s.Restore = [this](const Ctx&, const RestoreJob& job, status::StatusNotifier& n) {
      n.SetState(status::Restoring);
      std::lock_guard lock(mu);
      restores.push_back(job);
      return Error();
    };
    s.SendTelemetry = [](const Ctx&, const TelemetryJob&) { return Error(); };
    s.open_history = [this](const std::string&)
        -> Result<std::unique_ptr<tasks::BackupHistoryProvider>> {
      return std::unique_ptr<tasks::BackupHistoryProvider>(std::make_unique<History>(this));
    };
    s.send_history = [this](const Ctx&, tasks::BackupHistoryProvider&, const std::string&) {
      std::lock_guard lock(mu);
      return fail_history_upload ? Error::New("history upload refused") : Error();
    };
    return s;
  }
};

Error History::Append(const std::string& backupID, const Time&) {
  std::lock_guard lock(fake_->mu);
  fake_->history.push_back(backupID);
  return Error();
}

class AgentRunTest : public ::testing::Test {
 protected:
  AgentRunTest() {
    opts_.config_creator = config_;
    opts_.services = [this](std::shared_ptr<helpers::ServiceClientCreator>) {
      return fake_.Make();
    };
    opts_.tray.listen.path = tmp_ / "tray.sock";
    opts_.tray.listen.group = "";
    opts_.tray.pause = [](const Ctx& ctx) {
      return ctx->WaitFor(std::chrono::milliseconds(5));
    };
    env_.SetDataDirectory(tmp_.path());
    opts_.open_history = [this](const std::string&)
        -> Result<std::unique_ptr<tasks::BackupHistoryProvider>> {
      return std::unique_ptr<tasks::BackupHistoryProvider>(std::make_unique<History>(&fake_));
    };
    opts_.timings.log_send_period = std::chrono::milliseconds(50);
    // Every back-off second lasts 5 ms.
    opts_.timings.backoff_wait = [this](const Ctx& ctx, Duration d) {
      if (on_main_loop) ++main_loop_pauses_;
      return ctx->WaitFor(d / 200);
    };
    opts_.timings.runner_poll = std::chrono::milliseconds(5);
    // The steady clock moves only when the test says so.
    opts_.timings.steady_now = [this] {
      return Clock::time_point(std::chrono::hours(1000)) + Duration(steady_ns_.load());
    };
  }
  ~AgentRunTest() override {
    // A test that cares how the run ended stops it itself.
    if (thread_.joinable()) (void)Stop();
    log::SetHook(nullptr);
  }

  void Start(AgentRunRequest req) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, req] {
      on_main_loop = true;
      result_ = agent::Run(ctx, env_.env(), req, opts_);
    });
  }
  // Runs a fresh agent that registers with the customer's key.
  void StartRegistering() {
    AgentRunRequest req;
    req.RegistrationHost = "reg.example:443";
    req.EncryptionKey = "customer-key";
    Start(req);
  }
  Error Stop() {
    cancel_();
    thread_.join();
    return result_;
  }
  std::unique_ptr<data::AgentConfig> Settings() {
    auto [cfg, err] = config_->CreateAgentConfig();
    EXPECT_FALSE(err);
    return std::move(cfg);
  }
  // Time passes: the wall clock and the steady clock move on together.
  void Pass(Duration d) {
    env_.Advance(d);
    steady_ns_ += d.count();
  }
  // Waits until the main loop has ended n more steps.
  bool WaitMainLoopSteps(int n) {
    const int64_t until = main_loop_pauses_.load() + n;
    return Eventually([&] { return main_loop_pauses_.load() >= until; });
  }
  // The stored last backup time, read through one handle that the test
  // opens before the run starts.
  int64_t LastBackupTime() {
    if (!watched_) watched_ = Settings();
    return watched_->GetLastBackupTime().value.Unix();
  }
  std::string Tray(const std::string& req) {
    auto [reply, err] = testsupport::TrayRequest(tmp_ / "tray.sock", req);
    return err ? "" : reply;
  }

  testsupport::TempDir tmp_{"agent_run_test"};
  testsupport::TestEnv env_;
  std::shared_ptr<testsupport::FileConfigProvider> config_ =
      std::make_shared<testsupport::FileConfigProvider>(tmp_ / "config.sqlite",
                                                        env_.env().secrets);
  Fake fake_;
  RunOptions opts_;
  std::unique_ptr<data::AgentConfig> watched_;
  std::atomic<int64_t> steady_ns_{0};
  std::atomic<int64_t> main_loop_pauses_{0};
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

// A fresh agent registers, waits to be paired, syncs, runs a backup and its
// tasks, forwards its errors and stops cleanly.
TEST_F(AgentRunTest, FirstStartToBackupAndTasks) {
  {
    std::lock_guard lock(fake_.mu);
    fake_.tasks = {MakeTask("t-backup", controlrpc::BACKUP), MakeTask("t-none", controlrpc::NOTASKTYPE)};
    controlrpc::Task restore = MakeTask("t-restore", controlrpc::RESTORE);
    restore.mutable_restore()->set_backup_id("backup-1");
    restore.mutable_restore()->set_storage_deployment("storage.example:443");
    restore.mutable_restore()->set_restore_location("/restored");
    restore.mutable_restore()->add_inclusions("/data");
    fake_.tasks.push_back(restore);
    controlrpc::Task config = MakeTask("t-config", controlrpc::CONFIG);
    config.mutable_config()->set_log_level("DEBUG");
    fake_.tasks.push_back(config);
    fake_.tasks.push_back(MakeTask("t-telemetry", controlrpc::TELEMETRY));
  }
  log::Level old_level = log::GetLogLevel();
  StartRegistering();

  ASSERT_TRUE(Eventually([&] {
    return fake_.Locked([&] { return fake_.completions.size() == 5 && !fake_.backups.empty(); });
  }));
  ASSERT_TRUE(Eventually([&] { return Tray(R"({"Id":0})").find("\"state\":4") != std::string::npos; }))
      << Tray(R"({"Id":0})");
  EXPECT_THAT(Tray(R"({"Id":0})"), HasSubstr(R"("agent_id":"agent-1","tenant_id":"tenant-1")"));
  {
    std::lock_guard lock(fake_.mu);
    EXPECT_EQ(fake_.registers, 1);
    EXPECT_EQ(fake_.commander_requests, 2);
    EXPECT_THAT(fake_.completions,
                ElementsAre(Pair("t-backup", controlrpc::COMPLETED),
                            Pair("t-none", controlrpc::FAILED),
                            Pair("t-restore", controlrpc::COMPLETED),
                            Pair("t-config", controlrpc::COMPLETED),
                            Pair("t-telemetry", controlrpc::FAILED)));
    const BackupJob& b = fake_.backups[0];
    EXPECT_EQ(b.EncryptionKey, "customer-key");
    EXPECT_EQ(b.AccessToken, "storage-token");
    EXPECT_EQ(b.Policy.inclusions(0), "/data0");
    ASSERT_EQ(fake_.restores.size(), 1u);
    EXPECT_EQ(fake_.restores[0].EncryptionKey, "customer-key");
    EXPECT_EQ(fake_.restores[0].Base, std::optional<std::string>("/restored"));
  }
  EXPECT_EQ(log::GetLogLevel(), log::LevelDebug);
  // The failures reach the control service as lines of their own.
  ASSERT_TRUE(Eventually([&] {
    return fake_.Locked([&] {
      for (const auto& l : fake_.log_lines) {
        if (l.find("msg = Failed to process task error = unknown task type - NOTASKTYPE\n") !=
            std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }));
  // Once the backups that the BACKUP task made due are over, the tray asks
  // for one more.
  size_t before = 0;
  ASSERT_TRUE(Eventually([&] {
    size_t n = fake_.Locked([&] { return fake_.backups.size(); });
    bool idle = Tray(R"({"Id":0})").find("\"state\":4") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool settled = idle && n == fake_.Locked([&] { return fake_.backups.size(); });
    before = n;
    return settled;
  }));
  EXPECT_EQ(Tray(R"({"id":1})"), "");
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() > before; }); }));

  EXPECT_FALSE(Stop());
  log::SetLogLevel(old_level);
  auto cfg = Settings();
  EXPECT_EQ(cfg->GetAgentID().value, "agent-1");
  EXPECT_EQ(cfg->GetLastBackupID().value, "");
  EXPECT_EQ(cfg->GetLogLevel().value, log::LevelDebug);
}

// Approval paused once, then a backup whose history upload fails: the backup
// is finished all the same and never resumed.
TEST_F(AgentRunTest, PausedApprovalThenFinishedBackupDespiteHistoryFailure) {
  {
    std::lock_guard lock(fake_.mu);
    fake_.unpaired_answers = 0;
    fake_.paused_answers = 1;
    fake_.fail_history_upload = true;
  }
  // At DEBUG the state changes show in the log.
  testsupport::LogCapture capture;
  WriteFile(tmp_ / "seed.ini", "[agent]\nlog_level = DEBUG\n");
  AgentRunRequest req;
  req.RegistrationHost = "reg.example:443";
  req.EncryptionKey = "customer-key";
  req.SeedFile = tmp_ / "seed.ini";
  Start(req);
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() == 1; }); }));
  ASSERT_TRUE(Eventually([&] { return Tray(R"({"Id":0})").find("\"state\":4") != std::string::npos; }));
  // Give the main loop a few more steps: no resumption follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Stop());
  // The paused approval showed Paused; the finished backup then Idle.
  std::vector<std::string> states;
  for (const std::string& line : capture.Lines()) {
    size_t at = line.find("msg=\"Agent state changed\" state=");
    if (at != std::string::npos) states.push_back(line.substr(line.rfind('=') + 1));
  }
  auto paused = std::find(states.begin(), states.end(), "Paused\n");
  ASSERT_NE(paused, states.end()) << ::testing::PrintToString(states);
  EXPECT_NE(std::find(paused, states.end(), "Idle\n"), states.end());
  EXPECT_EQ(states.back(), "Stopped\n");
  std::lock_guard lock(fake_.mu);
  EXPECT_THAT(fake_.approvals_asked, ElementsAre("", ""));
  EXPECT_THAT(fake_.history, ElementsAre("backup-1"));
  EXPECT_EQ(Settings()->GetLastBackupID().value, "");
}

// A failed backup keeps its identifier; the runner's retry asks to resume it.
TEST_F(AgentRunTest, FailedBackupIsResumed) {
  {
    std::lock_guard lock(fake_.mu);
    fake_.unpaired_answers = 0;
    fake_.backup_error = Error::New("stream broke");
  }
  StartRegistering();
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() >= 2; }); }));
  EXPECT_FALSE(Stop());
  std::lock_guard lock(fake_.mu);
  EXPECT_EQ(fake_.approvals_asked[0], "");
  EXPECT_EQ(fake_.approvals_asked[1], "backup-1");
  EXPECT_EQ(Settings()->GetLastBackupID().value, "backup-1");
}

// A new policy cancels the running backup, whose identifier stays stored, so
// the next backup runner resumes it under the new policy; a stop cancels the
// backup in flight and ends the run at once.
TEST_F(AgentRunTest, PolicyChangeCancelsBackupAndStopEndsPromptly) {
  {
    std::lock_guard lock(fake_.mu);
    fake_.unpaired_answers = 0;
    fake_.block_backups = true;
  }
  StartRegistering();
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() == 1; }); }));
  fake_.Locked([&] { return ++fake_.policy_version; });
  // The next sync falls due.
  Pass(std::chrono::minutes(2));
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() == 2; }); }));
  {
    std::lock_guard lock(fake_.mu);
    EXPECT_EQ(fake_.backups_cancelled, 1);
    EXPECT_THAT(fake_.approvals_asked, ElementsAre("", "backup-1"));
    EXPECT_EQ(fake_.backups[1].Policy.inclusions(0), "/data1");
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fake_.Locked([&] { return fake_.backups_cancelled; }), 2);
  EXPECT_EQ(Settings()->GetLastBackupID().value, "backup-1");
}

// The syncs keep to the steady clock. The wall clock set three days ahead
// brings no sync early (the backup it makes due runs without one); set back
// again it delays none: the next sync, and the task that waits for it, come
// one sync interval after the last sync.
TEST_F(AgentRunTest, SyncsKeepToTheSteadyClockWhenTheWallClockIsStepped) {
  fake_.Locked([&] { return fake_.unpaired_answers = 0; });
  const Time start = env_.env().now();
  ASSERT_EQ(LastBackupTime(), 0);
  StartRegistering();
  ASSERT_TRUE(Eventually([&] { return LastBackupTime() == start.Unix(); }));
  EXPECT_EQ(fake_.Locked([&] { return fake_.syncs; }), 1);

  env_.Advance(std::chrono::hours(72));
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() == 2; }); }));
  EXPECT_EQ(fake_.Locked([&] { return fake_.syncs; }), 1);

  env_.Advance(-std::chrono::hours(72));
  fake_.Locked([&] {
    fake_.tasks.push_back(MakeTask("t-after-step", controlrpc::BACKUP));
    return 0;
  });
  // The default sync interval is 60 seconds, and the next sync is due only
  // past it.
  steady_ns_ += Duration(std::chrono::seconds(59)).count();
  ASSERT_TRUE(WaitMainLoopSteps(3));
  EXPECT_EQ(fake_.Locked([&] { return fake_.syncs; }), 1);
  steady_ns_ += Duration(std::chrono::seconds(2)).count();
  ASSERT_TRUE(Eventually([&] {
    return fake_.Locked([&] { return fake_.syncs == 2 && fake_.completions.size() == 1; });
  }));
  EXPECT_FALSE(Stop());
  std::lock_guard lock(fake_.mu);
  EXPECT_THAT(fake_.completions, ElementsAre(Pair("t-after-step", controlrpc::COMPLETED)));
}

// A backup taken while the wall clock was an hour ahead stores a last backup
// time that lies ahead of the corrected clock. It is taken as now, with one
// warning, so the next scheduled backup (every minute) comes within one
// minute, not an hour later.
TEST_F(AgentRunTest, LastBackupTimeAheadOfNowIsTakenAsNow) {
  fake_.Locked([&] { return fake_.unpaired_answers = 0; });
  testsupport::LogCapture capture;
  const Time start = env_.env().now();
  ASSERT_EQ(LastBackupTime(), 0);
  StartRegistering();
  ASSERT_TRUE(Eventually([&] { return LastBackupTime() == start.Unix(); }));

  env_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(Eventually([&] {
    return LastBackupTime() == start.Add(std::chrono::hours(1)).Unix();
  }));
  ASSERT_EQ(fake_.Locked([&] { return fake_.backups.size(); }), 2u);

  // The clock is set right; a minute has not passed yet, so nothing is due.
  env_.SetNow(start.Add(std::chrono::minutes(2)));
  ASSERT_TRUE(WaitMainLoopSteps(3));
  EXPECT_EQ(fake_.Locked([&] { return fake_.backups.size(); }), 2u);
  env_.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(Eventually([&] { return fake_.Locked([&] { return fake_.backups.size() == 3; }); }));
  ASSERT_TRUE(Eventually([&] {
    return LastBackupTime() == start.Add(std::chrono::seconds(181)).Unix();
  }));
  EXPECT_FALSE(Stop());

  int warnings = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.find("Last backup time is later than now") != std::string::npos) {
      ++warnings;
      EXPECT_THAT(line, HasSubstr("level=WARN"));
    }
  }
  EXPECT_EQ(warnings, 1);
}

// A start-up failure ends the run with its error, and the run never reports
// a finished start-up.
TEST_F(AgentRunTest, StartupFailureEndsTheRun) {
  AgentRunRequest req;
  req.SeedFile = tmp_ / "missing.ini";
  auto [ctx, cancel] = WithCancel(Background());
  testsupport::LogCapture capture(log::LevelDebug);
  int started = 0;
  opts_.started = [&started] { ++started; };
  Error err = agent::Run(ctx, env_.env(), req, opts_);
  EXPECT_TRUE(err);
  EXPECT_EQ(started, 0);
  // The tray shows the failure until Stopped replaces it on the way out.
  std::vector<std::string> states;
  for (const std::string& line : capture.Lines()) {
    if (line.find("msg=\"Agent state changed\"") != std::string::npos) states.push_back(line);
  }
  EXPECT_THAT(states, ElementsAre(HasSubstr("state=Starting"),
                                  HasSubstr("state=\"Configuration error\""),
                                  HasSubstr("state=Stopped")));
}

// The seed file can carry the registration token, so that a service needs
// no secret on its command line; the flag still wins. The token is never
// logged. A finished start-up is reported once.
TEST_F(AgentRunTest, SeedFileCarriesTheRegistrationToken) {
  struct Case {
    std::string flag;
    std::string stored;
  } cases[] = {{"", "seed-token-value"}, {"flag-token-value", "flag-token-value"}};
  for (const Case& c : cases) {
    WriteFile(tmp_ / "seed.ini",
              "registration_address = reg.example:443\n[agent]\nregistration_token = seed-token-value\n");
    // A seed file with a token is root's only.
    std::filesystem::permissions(tmp_ / "seed.ini", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    AgentRunRequest req;
    req.SeedFile = tmp_ / "seed.ini";
    req.RegistrationToken = c.flag;
    // Cancelled from the start: the start-up runs through, the loop ends at
    // its first wait.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    testsupport::LogCapture capture(log::LevelDebug);
    int started = 0;
    opts_.started = [&started] { ++started; };
    EXPECT_FALSE(agent::Run(ctx, env_.env(), req, opts_));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(Settings()->GetRegistrationToken().value, c.stored);
    for (const std::string& line : capture.Lines()) {
      EXPECT_EQ(line.find("token-value"), std::string::npos) << line;
    }
  }
}

// A seed file that others may read cannot hold the registration token: the
// start-up fails with the fix and stores nothing from it; without a token
// such a file is fine.
TEST_F(AgentRunTest, SeedFileWithATokenReadableByOthersIsRefused) {
  struct Case {
    std::string contents;
    bool refused;
  } cases[] = {
      {"registration_address = reg.example:443\nregistration_token = seed-token-value\n", true},
      {"registration_address = reg.example:443\n", false},
  };
  for (const Case& c : cases) {
    WriteFile(tmp_ / "seed.ini", c.contents);
    std::filesystem::permissions(tmp_ / "seed.ini", std::filesystem::perms(0644));
    AgentRunRequest req;
    req.SeedFile = tmp_ / "seed.ini";
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    testsupport::LogCapture capture(log::LevelDebug);
    Error err = agent::Run(ctx, env_.env(), req, opts_);
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr("holds the registration token and is readable by other users; "
                                        "make it root's only: chmod 600 " + req.SeedFile));
      EXPECT_THAT(capture.Text(), HasSubstr("level=ERROR msg=\"Failed to parse seed file\""));
      EXPECT_EQ(Settings()->GetRegistrationToken().value, "");
      EXPECT_EQ(capture.Text().find("token-value"), std::string::npos);
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(Settings()->GetRegistrationAddress().value, "reg.example:443");
    }
  }
}

// Restarting with the settings lost recovers the identifier from the
// secrets and does not register again; the key on the command line without
// a clean-up is ignored.
TEST_F(AgentRunTest, IdentifierRecoveredFromSecrets) {
  ASSERT_FALSE(env_.env().secrets->SetSecret(Background(), data::kAgentIDSecret, "agent-7"));
  AgentRunRequest req;
  req.EncryptionKey = "ignored";
  {
    std::lock_guard lock(fake_.mu);
    fake_.unpaired_answers = 1000;
  }
  Start(req);
  ASSERT_TRUE(Eventually([&] { return Tray(R"({"Id":0})").find("\"state\":2") != std::string::npos; }));
  EXPECT_FALSE(Stop());
  EXPECT_EQ(fake_.Locked([&] { return fake_.registers; }), 0);
  EXPECT_EQ(Settings()->GetAgentID().value, "agent-7");
  EXPECT_TRUE(env_.env().secrets->GetSecret(Background(), data::kCustomerEncryptionKeySecret).err);
}

// The transfer-rate source follows the stored policy's throttling rule and
// never fails: no policy, or a rule that does not parse, means no limit.
TEST(TransferRaterTest, FollowsTheStoredRule) {
  testsupport::TempDir tmp("transfer_rater_test");
  testsupport::FileConfigProvider provider(tmp / "config.sqlite");
  auto [handle, err] = provider.CreateAgentConfig();
  ASSERT_FALSE(err);
  std::shared_ptr<data::AgentConfig> cfg = std::move(handle);
  auto notifier = std::make_shared<status::implStatusNotifier>();
  // Wednesday 2024-01-17 09:30 UTC.
  auto rater = NewTransferRater(cfg, notifier, [] {
    return Time::FromCivil(2024, 1, 17, 9, 30, 0, 0, true);
  });
  EXPECT_EQ(rater(), throttling::Unlimited);
  struct Case {
    const char* rule;
    int64_t want;
  } cases[] = {
      {R"({"type":"custom","speed":700,"startTime":"9:00","endTime":"10:00","days":{"wed":true}})", 700},
      {R"({"type":"custom","speed":700,"startTime":"9:00","endTime":"10:00","days":{"thu":true}})",
       throttling::Unlimited},
      {"not a rule", throttling::Unlimited},
  };
  for (const Case& c : cases) {
    controlrpc::BackupPolicy p;
    p.set_schedule(R"({"type":"demoEveryMinute"})");
    p.set_throttling(c.rule);
    ASSERT_FALSE(cfg->SetBackupPolicy(p));
    EXPECT_EQ(rater(), c.want) << c.rule;
  }
  EXPECT_NE(notifier->Snapshot().State, status::ConfigError);
}

}  // namespace
}  // namespace strova::agent
