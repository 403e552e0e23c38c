// The development peer as its users run it: the built program serving the
// built agent, asked for tasks by its own request commands, and stopped and
// started again on the same state folder.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/agent_process.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"

namespace strova::testsupport {
namespace {

namespace fs = std::filesystem;

// Whether every thread of process `pid` but its main thread blocks `sig`,
// as /proc shows it: a stop signal then waits for the main thread, which
// asks for it (and shows it unblocked while it waits), instead of taking
// its default action on another one.
bool OtherThreadsBlock(pid_t pid, int sig) {
  std::error_code ec;
  int seen = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      if (((mask >> (sig - 1)) & 1) == 0) return false;
      ++seen;
    }
  }
  return seen > 0;
}

class DevPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    state_ = root_ / "peer";
    source_ = root_ / "volume" / "sample";
    WriteFile(source_ / "docs" / "readme.txt", "The quick brown fox\n");
    WriteFile(source_ / "photos" / "big.bin", RandomBytes(600000, 3));
    // The agent in terminal mode keeps no daily log files: the bundle's
    // content is this event-log stand-in.
    WriteFile(root_ / "system" / "System32" / "winevt" / "Logs" / "System.evtx", "system events");
  }

  // `strova-devpeer serve`, once it listens.
  std::unique_ptr<AgentProcess> Serve(const std::string& log) {
    auto peer = std::make_unique<AgentProcess>(
        STROVA_DEVPEER_BINARY,
        std::vector<std::string>{"serve", "--state", state_.string(), source_.string()},
        std::map<std::string, std::string>{}, (root_ / log).string());
    EXPECT_TRUE(peer->WaitForOutput("serving on")) << peer->Output();
    return peer;
  }

  // A request command (`restore TARGET`, `telemetry DAYS`); its exit code.
  int Request(const std::string& command, const std::string& arg) {
    AgentProcess cmd(STROVA_DEVPEER_BINARY, {command, "--state", state_.string(), arg}, {},
                     (root_ / "requests.log").string());
    return cmd.Wait().value_or(-1);
  }

  // The agent in terminal mode against the peer serving now, trusting its
  // authority as the README says; `extra` flags come before the seed file.
  std::unique_ptr<AgentProcess> Agent(const std::string& log, std::vector<std::string> extra = {}) {
    std::string address = ReadAll(state_ / "address");
    address.erase(address.find_last_not_of('\n') + 1);
    WriteFile(root_ / "seed.ini",
              "[agent]\nregistration_address = " + address + "\nloop_sync_time = 1\n");
    std::vector<std::string> args = {"terminal"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-seed-path", (root_ / "seed.ini").string()});
    return std::make_unique<AgentProcess>(
        STROVA_AGENT_BINARY, args,
        std::map<std::string, std::string>{
            {"NOTIFY_SOCKET", ""},
            {"TZ", "UTC0"},
            {"LOCALAPPDATA", (root_ / "agent").string()},
            {"SystemRoot", (root_ / "system").string()},
            {"STROVA_CREDENTIALS_DIR", (root_ / "credentials").string()},
            {"STROVA_TRAY_SOCKET", (root_ / "tray.sock").string()},
            {"STROVA_VOLUMES", (root_ / "volume").string()},
            {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (state_ / "ca.pem").string()}},
        (root_ / log).string());
  }

  static void Stop(AgentProcess& p) {
    ASSERT_TRUE(p.Signal(SIGINT));
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }

  TempDir tmp_{"devpeer_test"};
  fs::path root_, state_, source_;
};

// The first peer is stopped (SIGINT) or killed (SIGKILL) after the backup.
class DevPeerRestartTest : public DevPeerTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, DevPeerRestartTest, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto& info) { return info.param == SIGINT ? "Stopped" : "Killed"; });

// What the agent backed up stays in the state folder, whether the peer was
// stopped or killed: a peer started again on it restores that backup, and a
// telemetry request becomes a task whose bundle lands in the state folder.
TEST_P(DevPeerRestartTest, RestoresFromItsStateAfterARestartAndQueuesTelemetry) {
  {
    auto peer = Serve("peer-1.log");
    auto agent = Agent("agent-1.log");
    ASSERT_TRUE(peer->WaitForOutput("backup backup-1 finished")) << peer->Output()
                                                                 << agent->Output();
    if (GetParam() == SIGKILL) {
      ASSERT_TRUE(peer->Signal(SIGKILL));
      peer->Wait();
    }
    ASSERT_NO_FATAL_FAILURE(Stop(*agent));
    if (GetParam() == SIGINT) {
      // A stop that reached one of the services' threads would end the
      // peer without its stop.
      EXPECT_TRUE(OtherThreadsBlock(peer->Pid(), SIGINT));
      ASSERT_NO_FATAL_FAILURE(Stop(*peer));
      EXPECT_THAT(peer->Output(), ::testing::HasSubstr("stopped"));
    }
  }
  const std::string address = ReadAll(state_ / "address"), ca = ReadAll(state_ / "ca.pem");
  EXPECT_EQ(fs::status(state_ / "ca-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same authority and port: the agent goes on with its kept state and
  // stored address. The restore is queued before the agent takes any backup
  // of this run, so what it restores can only come from the saved state.
  auto peer = Serve("peer-2.log");
  EXPECT_EQ(ReadAll(state_ / "address"), address);
  EXPECT_EQ(ReadAll(state_ / "ca.pem"), ca);
  {
    // A second peer on the same state folder finds the kept port taken.
    AgentProcess second(STROVA_DEVPEER_BINARY,
                        {"serve", "--state", state_.string(), source_.string()}, {},
                        (root_ / "peer-taken.log").string());
    EXPECT_EQ(second.Wait(), 1) << second.Output();
    EXPECT_THAT(second.Output(), ::testing::HasSubstr("is taken"));
  }
  ASSERT_EQ(Request("restore", (root_ / "restored").string()), 0);
  ASSERT_TRUE(peer->WaitForOutput("restore of backup-1 below " + (root_ / "restored").string() +
                                  " queued as task-1"))
      << peer->Output();
  auto agent = Agent("agent-2.log");
  ASSERT_TRUE(peer->WaitForOutput("task task-1 finished: COMPLETED")) << peer->Output()
                                                                       << agent->Output();
  EXPECT_EQ(Tree(root_.string() + "/restored" + source_.string()), Tree(source_));

  ASSERT_EQ(Request("telemetry", "1"), 0);
  ASSERT_TRUE(peer->WaitForOutput("telemetry upload queued as task-2")) << peer->Output();
  ASSERT_TRUE(peer->WaitForOutput("task task-2 finished: COMPLETED")) << peer->Output()
                                                                       << agent->Output();
  EXPECT_THAT(ReadZipEntries(ReadAll(state_ / "telemetry" / "task-2.zip")),
              ::testing::Contains(::testing::Pair("System.evtx", "system events")))
      << peer->Output();
  ASSERT_NO_FATAL_FAILURE(Stop(*agent));
  ASSERT_NO_FATAL_FAILURE(Stop(*peer));
}

}  // namespace
}  // namespace strova::testsupport
