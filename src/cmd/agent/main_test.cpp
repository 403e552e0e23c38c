// Runs the built program the way systemd and a console run it.
#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/version.h"
#include "platform/service/notify_listener.h"
#include "testsupport/agent_process.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/scratch_volume.h"
#include "testsupport/temp_dir.h"

namespace strova {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Eventually;

// The line the agent logs when its loop starts.
std::string StartLine() {
  return std::string("msg=\"Starting agent execution loop\" version=") + kAgentVersion + "\n";
}

class AgentMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    out_ = root_ / "output";
  }

  // Starts the program with the arguments after its path; `env` overrides
  // the test's environment (an empty value removes the variable). Standard
  // output and standard error both go to out_, emptied first.
  void Spawn(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    env.emplace("TZ", "UTC0");
    // The agent's own state stays inside the test's folder.
    env.emplace("LOCALAPPDATA", (root_ / "appdata").string());
    env.emplace("STROVA_CREDENTIALS_DIR", (root_ / "credentials").string());
    env.emplace("STROVA_TRAY_SOCKET", (root_ / "tray.sock").string());
    agent_.reset();
    fs::remove(out_);
    agent_.emplace(STROVA_AGENT_BINARY, args, env, out_.string());
    ASSERT_GT(agent_->Pid(), 0);
  }

  // The exit code, waiting with a generous bound.
  std::optional<int> ExitCode() { return agent_->Wait(); }

  std::string Output() { return testsupport::ReadAll(out_); }

  testsupport::TempDir tmp_{"agent_main_test"};
  fs::path root_;
  fs::path out_;
  std::optional<testsupport::AgentProcess> agent_;
};

TEST_F(AgentMainTest, ModeErrorsEndWithCodeOne) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"manual"}, "error=\"unsupported operation\""},
      {{"Daemon"}, "error=\"unknown mode 'Daemon'\""},
      {{"TERMINAL"}, "error=\"unknown mode 'TERMINAL'\""},
      {{"--reg-token", "x"}, "error=\"unknown mode '--reg-token'\""},
      // Daemon mode, by the word or by default, outside the service manager.
      {{}, "could not connect to the service manager"},
      {{"daemon"}, "could not connect to the service manager"},
  };
  for (const Case& c : cases) {
    Spawn(c.args, {{"NOTIFY_SOCKET", ""}});
    EXPECT_EQ(ExitCode(), 1) << c.error;
    std::string out = Output();
    EXPECT_THAT(out, HasSubstr("level=ERROR msg=\"Agent execution failed\" "));
    EXPECT_THAT(out, HasSubstr(c.error));
  }
}

TEST_F(AgentMainTest, DaemonLogsToDailyFilesAndStopsOnSigterm) {
  auto manager = platform::service::NotifyListener::Create();
  ASSERT_TRUE(manager);
  fs::path appdata = root_ / "appdata";
  Spawn({"daemon"}, {{"NOTIFY_SOCKET", manager->Address()}, {"LOCALAPPDATA", appdata}});
  ASSERT_EQ(manager->Next(), "READY=1") << Output();

  fs::path data = appdata / "Strova Backup Agent";
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().extension() == ".log") files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(),
              ::testing::MatchesRegex(R"(log-[0-9]{2}-[0-9]{2}-[0-9]{4}\.log)"));
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(Eventually(
      [&] { return testsupport::ReadAll(files[0]).find(StartLine()) != std::string::npos; }));

  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(manager->Next(), "STOPPING=1");
  EXPECT_EQ(ExitCode(), 0);
  std::string log = testsupport::ReadAll(files[0]);
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"Received interrupt signal\"\n"));
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"Daemon stopped gracefully\"\n"));
  EXPECT_THAT(Output(), IsEmpty());
}

// A daemon whose preparation fails (no data folder, no log file) ends with
// code 1 and says why on the standard error it was given, which systemd
// keeps in the journal.
TEST_F(AgentMainTest, DaemonWhoseStartFailsEndsWithCodeOneAndSaysWhy) {
  const fs::path file = root_ / "a-file";
  testsupport::WriteFile(file, "x");
  const fs::path blocked = root_ / "blocked";
  // The day's log file (TZ=UTC0) is a folder.
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  gmtime_r(&now, &day);
  char name[32];
  std::strftime(name, sizeof name, "log-%d-%m-%Y.log", &day);
  fs::create_directories(blocked / "Strova Backup Agent" / name);
  struct Case {
    std::string appdata;
    std::string error;
  } cases[] = {
      {"", "Agent execution failed: cannot get agent data directory - LOCALAPPDATA environment variable not set\n"},
      {file.string(), "Agent execution failed: cannot get agent data directory - failed to create data directory - mkdir "},
      {blocked.string(), "Agent execution failed: cannot create rolling file logger - "},
  };
  for (const Case& c : cases) {
    auto manager = platform::service::NotifyListener::Create();
    ASSERT_TRUE(manager);
    Spawn({"daemon"}, {{"NOTIFY_SOCKET", manager->Address()}, {"LOCALAPPDATA", c.appdata}});
    EXPECT_EQ(ExitCode(), 1);
    EXPECT_THAT(Output(), HasSubstr(c.error));
    EXPECT_EQ(manager->Next(std::chrono::milliseconds(0)), std::nullopt);
  }
}

TEST_F(AgentMainTest, TerminalLogsToStandardOutputAndStopsOnInterrupt) {
  Spawn({"terminal"}, {{"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(Eventually([&] {
    return Output().find(StartLine()) != std::string::npos;
  })) << Output();
  ASSERT_TRUE(agent_->Signal(SIGINT));
  EXPECT_EQ(ExitCode(), 0);
  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("level=INFO msg=\"Received interrupt signal\"\n"));
  EXPECT_THAT(out, HasSubstr("level=INFO msg=\"Daemon stopped gracefully\"\n"));
}

// Flags that do not parse end the run with code 1; asking for the usage is
// no failure, in either mode.
TEST_F(AgentMainTest, FlagErrorsEndWithCodeOneAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out;
  } cases[] = {
      {{"terminal", "-h"}, 0, {"Usage of " STROVA_AGENT_BINARY " terminal:\n  -clean-up\n"}},
      {{"terminal", "-help"}, 0, {"Usage of " STROVA_AGENT_BINARY " terminal:\n  -clean-up\n"}},
      {{"daemon", "-h"}, 0, {"Usage of " STROVA_AGENT_BINARY " daemon:\n  -clean-up\n"}},
      {{"terminal", "--reg-token"},
       1,
       {"flag needs an argument: -reg-token\nUsage of ",
        "msg=\"Agent execution failed\" error=\"flag needs an argument: -reg-token\""}},
  };
  for (const Case& c : cases) {
    fs::path appdata = root_ / "appdata";
    // The daemon runs under a service manager.
    auto manager = platform::service::NotifyListener::Create();
    ASSERT_TRUE(manager);
    Spawn(c.args, {{"NOTIFY_SOCKET", c.args[0] == "daemon" ? manager->Address() : std::string()},
                   {"LOCALAPPDATA", appdata}});
    EXPECT_EQ(ExitCode(), c.code) << c.args[1];
    for (const std::string& want : c.out) EXPECT_THAT(Output(), HasSubstr(want)) << c.args[1];
    if (c.code == 0) {
      EXPECT_THAT(Output(), Not(HasSubstr("Agent execution failed"))) << c.args[1];
      EXPECT_THAT(Output(), Not(HasSubstr("help requested"))) << c.args[1];
    }
  }
}

// The day's file of today, as the agent names it (TZ=UTC0).
std::string DayFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  gmtime_r(&now, &day);
  char name[32];
  std::strftime(name, sizeof name, "log-%d-%m-%Y.log", &day);
  return name;
}

// A mode word or a flag the agent does not know is named, and followed by
// where to look: -h. Outside systemd an unknown flag is said instead of the
// missing service manager; under systemd the run reports it as its error.
TEST_F(AgentMainTest, UnknownModeOrFlagPointsAtHelp) {
  const std::string program = STROVA_AGENT_BINARY;
  struct Case {
    std::vector<std::string> args;
    bool under_systemd;
    std::vector<std::string> want;
  } cases[] = {
      {{"help"}, false,
       {"level=ERROR msg=\"Agent execution failed\" error=\"unknown mode 'help'\"\n",
        "Agent execution failed: unknown mode 'help'\nRun '" + program + " -h' to list the modes and their flags.\n"}},
      {{"daemon", "-bogus"}, false,
       {"flag provided but not defined: -bogus\nUsage of " + program + " daemon:\n",
        "Agent execution failed: flag provided but not defined: -bogus\nRun '" + program +
            " daemon -h' to list the flags.\n"}},
      {{"terminal", "-bogus"}, false,
       {"flag provided but not defined: -bogus\nUsage of " + program + " terminal:\n",
        "Agent execution failed: flag provided but not defined: -bogus\nRun '" + program +
            " terminal -h' to list the flags.\n"}},
      {{"daemon", "-bogus"}, true,
       {"flag provided but not defined: -bogus\nUsage of " + program + " daemon:\n",
        "Agent execution failed: flag provided but not defined: -bogus\nRun '" + program +
            " daemon -h' to list the flags.\n"}},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args) + (c.under_systemd ? " under systemd" : "");
    const fs::path appdata = root_ / "appdata";
    fs::remove_all(appdata);
    auto manager = platform::service::NotifyListener::Create();
    ASSERT_TRUE(manager);
    Spawn(c.args, {{"NOTIFY_SOCKET", c.under_systemd ? manager->Address() : std::string()},
                   {"LOCALAPPDATA", appdata.string()}});
    EXPECT_EQ(ExitCode(), 1) << shown;
    const std::string out = Output();
    for (const std::string& want : c.want) EXPECT_THAT(out, HasSubstr(want)) << shown;
    EXPECT_THAT(out, Not(HasSubstr("NOTIFY_SOCKET"))) << shown;
    if (c.under_systemd) {
      // The service's own outcome, in the day's log file.
      EXPECT_THAT(testsupport::ReadAll(appdata / "Strova Backup Agent" / DayFileName()),
                  HasSubstr("level=INFO msg=\"Daemon run() returned error\" "
                            "error=\"flag provided but not defined: -bogus\"\n"))
          << shown;
      EXPECT_EQ(manager->Next(std::chrono::milliseconds(0)), std::nullopt) << shown;
    }
  }
}

// Asking for the usage, in any of its forms, before, after or without a
// mode word, prints it and ends with code 0, with nothing created: no data
// folder, no log file, no tray socket, also outside systemd and without
// LOCALAPPDATA.
TEST_F(AgentMainTest, HelpFormsPrintTheUsageAndCreateNothing) {
  const std::string program = "Usage: " STROVA_AGENT_BINARY " [daemon | terminal] [flags]\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-h"}, program},
      {{"-help"}, program},
      {{"--help"}, program},
      {{"-h", "terminal"}, program},
      {{"--help", "daemon"}, program},
      {{"-seed-path", "/etc/strova/seed.ini", "-help"}, program},
      {{"daemon", "-h"}, "Usage of " STROVA_AGENT_BINARY " daemon:\n  -clean-up\n"},
      {{"daemon", "--help"}, "Usage of " STROVA_AGENT_BINARY " daemon:\n  -clean-up\n"},
      {{"terminal", "-h"}, "Usage of " STROVA_AGENT_BINARY " terminal:\n  -clean-up\n"},
      {{"terminal", "-seed-path", "x", "-help"}, "Usage of " STROVA_AGENT_BINARY " terminal:\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    for (const char* appdata : {"", "set"}) {
      const fs::path folder = root_ / "appdata";
      fs::remove_all(folder);
      Spawn(c.args, {{"NOTIFY_SOCKET", ""}, {"LOCALAPPDATA", *appdata ? folder.string() : ""}});
      EXPECT_EQ(ExitCode(), 0) << shown << Output();
      EXPECT_THAT(Output(), HasSubstr(c.want)) << shown;
      EXPECT_THAT(Output(), Not(HasSubstr("Agent execution failed"))) << shown;
      EXPECT_THAT(Output(), Not(HasSubstr("level="))) << shown;
      EXPECT_FALSE(fs::exists(folder)) << shown;
      EXPECT_FALSE(fs::exists(root_ / "tray.sock")) << shown;
    }
  }
  // The program's listing names both modes and every flag.
  Spawn({"--help"}, {{"NOTIFY_SOCKET", ""}});
  EXPECT_EQ(ExitCode(), 0);
  for (const char* want : {"  daemon\n", "  terminal\n", "  -clean-up\n", "  -encryption-key string\n",
                           "  -reg-service string\n", "  -reg-token string\n", "  -seed-path string\n"}) {
    EXPECT_THAT(Output(), HasSubstr(want));
  }
}

// The last `n` bytes of a file.
std::string Tail(const fs::path& file, size_t n) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(in.tellg());
  const size_t from = size > n ? size - n : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(size - from, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// A day's file that reached its bound says, when the agent stops, how many
// lines it dropped, as the next day's file would; nothing follows the
// notice that lines are dropped.
TEST_F(AgentMainTest, StopSaysHowManyLinesTheBoundDropped) {
  const fs::path data = root_ / "appdata" / "Strova Backup Agent";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path day = data / DayFileName();
  // Almost at the bound already: the agent's first line does not fit.
  testsupport::WriteFile(day, "");
  fs::permissions(day, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  constexpr uint64_t kAlmost = (64ull << 20) - 4096 - 64;
  fs::resize_file(day, kAlmost);

  auto manager = platform::service::NotifyListener::Create();
  ASSERT_TRUE(manager);
  Spawn({"daemon"}, {{"NOTIFY_SOCKET", manager->Address()}});
  ASSERT_EQ(manager->Next(), "READY=1") << Output();
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(ExitCode(), 0) << Output();

  const std::string tail = Tail(day, fs::file_size(day) - kAlmost);
  std::vector<std::string> lines;
  std::istringstream in(tail);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << tail;
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"Log lines are dropped until the next day"));
  EXPECT_THAT(lines[1], HasSubstr("level=WARN msg=\"Log lines were dropped"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(".* dropped=[1-9][0-9]*"));
  EXPECT_LE(fs::file_size(day), 64ull << 20);
}

// When the data folder fills up or its file system turns read-only, the
// failures the day's file cannot take reach the journal (the standard error
// the service was given), after a line that names the day's file and why,
// and no message names a /proc/self/fd path.
TEST_F(AgentMainTest, FailuresTheDataFolderCannotTakeReachTheJournal) {
  struct Case {
    const char* name;
    bool read_only;
    const char* cause;
  } cases[] = {
      {"full", false, "No space left on device"},
      {"read-only", true, "Read-only file system"},
  };
  for (const Case& c : cases) {
    const fs::path appdata = root_ / c.name;
    testsupport::ScratchVolume vol = c.read_only ? testsupport::ScratchVolume::Ext4(appdata, 16 << 20)
                                                 : testsupport::ScratchVolume::Tmpfs(appdata, 4 << 20);
    if (!vol.Unavailable().empty()) {
      std::cout << "skipped " << c.name << ": " << vol.Unavailable() << "\n";
      continue;
    }
    auto manager = platform::service::NotifyListener::Create();
    ASSERT_TRUE(manager);
    // Registration fails again and again, each time an error.
    Spawn({"daemon", "-reg-service", "127.0.0.1:1"},
          {{"NOTIFY_SOCKET", manager->Address()}, {"LOCALAPPDATA", appdata.string()}});
    ASSERT_EQ(manager->Next(), "READY=1") << Output();
    const fs::path day = appdata / "Strova Backup Agent" / DayFileName();
    const std::string failed = "level=ERROR msg=\"Failed to register the agent\"";
    ASSERT_TRUE(Eventually([&] { return testsupport::ReadAll(day).find(failed) != std::string::npos; }))
        << c.name;
    EXPECT_THAT(Output(), Not(HasSubstr(failed))) << c.name;

    ASSERT_TRUE(c.read_only ? vol.Abort() : vol.Fill({day.string()})) << c.name;
    const std::string notice = "level=ERROR msg=\"Log lines cannot be written to the log\" error=\"failed to write log file " +
                               day.string() + ": write: " + c.cause + "\"\n";
    ASSERT_TRUE(Eventually([&] {
      const std::string out = Output();
      const size_t at = out.find(notice);
      // The failure itself follows (whichever step of the retried
      // registration it is).
      return at != std::string::npos && out.find(" level=ERROR msg=", at + notice.size()) != std::string::npos;
    })) << c.name << ": " << Output();
    EXPECT_THAT(Output(), Not(HasSubstr("/proc/self/fd"))) << c.name;
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    EXPECT_TRUE(agent_->Wait().has_value()) << c.name;
    agent_.reset();
  }
}

// A start-up that cannot succeed (flags that do not parse, a seed file that
// cannot be read) never tells systemd that the service runs, so systemd
// counts a failed start, and the process ends with code 1.
TEST_F(AgentMainTest, DaemonWhoseStartupFailsNeverReportsReady) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> log;
    // What the journal alone gets: the day's file takes only log lines.
    std::string journal;
  } cases[] = {
      {{"-unknown"},
       {"msg=\"Daemon run() returned error\""},
       "flag provided but not defined: -unknown\nUsage of "},
      {{"-clean-up=maybe"},
       {"msg=\"Daemon run() returned error\""},
       "invalid boolean value \"maybe\" for -clean-up: parse error\nUsage of "},
      {{"-seed-path", (root_ / "missing.ini").string()},
       {"level=ERROR msg=\"Failed to parse seed file\"", "msg=\"Daemon run() returned error\""},
       ""},
  };
  for (const Case& c : cases) {
    auto manager = platform::service::NotifyListener::Create();
    ASSERT_TRUE(manager);
    fs::path appdata = root_ / "appdata";
    fs::remove_all(appdata);
    std::vector<std::string> args = {"daemon"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Spawn(args, {{"NOTIFY_SOCKET", manager->Address()}, {"LOCALAPPDATA", appdata}});
    EXPECT_EQ(ExitCode(), 1);
    EXPECT_EQ(manager->Next(std::chrono::milliseconds(0)), std::nullopt) << c.flags[0];
    std::string log;
    for (const auto& e : fs::directory_iterator(appdata / "Strova Backup Agent")) {
      if (e.path().extension() == ".log") log += testsupport::ReadAll(e.path());
    }
    for (const std::string& want : c.log) EXPECT_THAT(log, HasSubstr(want));
    // In the day's log as an error, with the text the console gives.
    EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"Agent execution failed\"")) << c.flags[0];
    // The reason also reaches the standard error the service was given.
    EXPECT_THAT(Output(), HasSubstr("Agent execution failed: ")) << c.flags[0];
    EXPECT_THAT(Output(), HasSubstr(c.journal)) << c.flags[0];
    EXPECT_THAT(log, Not(HasSubstr("Usage of "))) << c.flags[0];
  }
}

// In the console an agent that cannot start ends with code 1, so that a
// script that runs it sees the failure, and says why on standard error.
TEST_F(AgentMainTest, TerminalStartupFailureEndsTheRun) {
  Spawn({"terminal", "-seed-path", (root_ / "missing.ini").string()}, {{"NOTIFY_SOCKET", ""}});
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_THAT(Output(), HasSubstr("level=ERROR msg=\"Failed to parse seed file\""));
  EXPECT_THAT(Output(), HasSubstr("Agent execution failed: agent start-up failed - failed to open file - "));
  EXPECT_THAT(Output(), Not(HasSubstr("Daemon stopped gracefully")));
}

// Two agents on one data folder would both run the same backups: the second
// one, even with a tray socket of its own, ends at once with code 1 and says
// which folder is taken and by whom.
TEST_F(AgentMainTest, SecondAgentOnOneDataFolderEndsWithCodeOne) {
  Spawn({"terminal"}, {{"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(Eventually([&] { return Output().find("msg=\"Loaded agent data folder\"") != std::string::npos; }))
      << Output();
  const fs::path data = root_ / "appdata" / "Strova Backup Agent";
  struct stat st {};
  ASSERT_EQ(::stat((data / "agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const fs::path second_out = root_ / "second-output";
  testsupport::AgentProcess second(STROVA_AGENT_BINARY, {"terminal"},
                                   {{"NOTIFY_SOCKET", ""},
                                    {"TZ", "UTC0"},
                                    {"LOCALAPPDATA", (root_ / "appdata").string()},
                                    {"STROVA_CREDENTIALS_DIR", (root_ / "credentials").string()},
                                    {"STROVA_TRAY_SOCKET", (root_ / "second.sock").string()}},
                                   second_out.string());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Output(),
              HasSubstr("Agent execution failed: agent start-up failed - data folder " + data.string() +
                        " is in use by another agent: lock " + (data / "agent.lock").string() +
                        " is held by process " + std::to_string(agent_->Pid()) + "; stop that agent first"));
  EXPECT_THAT(second.Output(), HasSubstr("level=ERROR msg=\"Failed to lock agent data folder\""));

  // The first one runs on and stops as usual; then the folder is free again.
  EXPECT_FALSE(agent_->Exited());
  ASSERT_TRUE(agent_->Signal(SIGINT));
  EXPECT_EQ(ExitCode(), 0);
  Spawn({"terminal"}, {{"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(Eventually([&] { return Output().find(StartLine()) != std::string::npos; })) << Output();
  ASSERT_TRUE(Eventually([&] { return Output().find("msg=\"Loaded agent data folder\"") != std::string::npos; }))
      << Output();
  ASSERT_TRUE(agent_->Signal(SIGINT));
  EXPECT_EQ(ExitCode(), 0);
}

// The environment that preloads the test probe into the agent (see
// testsupport/early_probe.cpp).
std::map<std::string, std::string> WithProbe(std::map<std::string, std::string> env) {
  env.emplace("LD_PRELOAD", STROVA_EARLY_PROBE);
  // The probe comes before the sanitizer runtime of a sanitizer build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                  ":verify_asan_link_order=0");
  return env;
}

// A SIGTERM that arrives while the libraries are still being initialised,
// right after exec, stops the agent through its own handler, as any later
// one does, instead of ending it by the signal's default action.
TEST_F(AgentMainTest, SigtermAtOnceAfterExecStopsThroughTheHandler) {
  const std::string sigterm = std::to_string(SIGTERM);
  {
    auto manager = platform::service::NotifyListener::Create();
    ASSERT_TRUE(manager);
    fs::path appdata = root_ / "appdata";
    Spawn({"daemon"}, WithProbe({{"NOTIFY_SOCKET", manager->Address()},
                                 {"LOCALAPPDATA", appdata},
                                 {"STROVA_PROBE_SIGNAL", sigterm}}));
    EXPECT_EQ(ExitCode(), 0) << Output();
    std::optional<std::string> msg;
    do {
      msg = manager->Next(std::chrono::milliseconds(0));
    } while (msg && *msg != "STOPPING=1");
    EXPECT_EQ(msg, "STOPPING=1");
    std::string log;
    for (const auto& e : fs::directory_iterator(appdata / "Strova Backup Agent")) {
      if (e.path().extension() == ".log") log += testsupport::ReadAll(e.path());
    }
    EXPECT_THAT(log, HasSubstr("level=INFO msg=\"Received interrupt signal\"\n"));
    EXPECT_THAT(log, HasSubstr("level=INFO msg=\"Daemon stopped gracefully\"\n"));
  }
  Spawn({"terminal"}, WithProbe({{"NOTIFY_SOCKET", ""}, {"STROVA_PROBE_SIGNAL", sigterm}}));
  EXPECT_EQ(ExitCode(), 0) << Output();
  EXPECT_THAT(Output(), HasSubstr("level=INFO msg=\"Received interrupt signal\"\n"));
  EXPECT_THAT(Output(), HasSubstr("level=INFO msg=\"Daemon stopped gracefully\"\n"));
}

std::string CmdLine(pid_t pid) {
  std::string s = testsupport::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The key and the token never show in the process's command line, from the
// first instant after exec on, nor their lengths, nor in its log.
TEST_F(AgentMainTest, SecretsLeaveTheCommandLine) {
  const std::string shown =
      std::string(STROVA_AGENT_BINARY) + " terminal -reg-token *** --encryption-key=*** -clean-up ";
  for (std::string secret : {"SECRET", "A-MUCH-LONGER-SECRET"}) {
    fs::path early = root_ / "early-cmdline";
    Spawn({"terminal", "-reg-token", "TOKEN-" + secret, "--encryption-key=KEY-" + secret,
           "-clean-up"},
          WithProbe({{"NOTIFY_SOCKET", ""}, {"STROVA_PROBE_CMDLINE", early.string()}}));
    ASSERT_TRUE(Eventually([&] {
      return Output().find("msg=\"Received override for registration token\"\n") !=
             std::string::npos;
    })) << Output();
    std::string at_exec = testsupport::ReadAll(early);
    std::replace(at_exec.begin(), at_exec.end(), '\0', ' ');
    EXPECT_EQ(at_exec, shown);
    EXPECT_EQ(CmdLine(agent_->Pid()), shown);
    ASSERT_TRUE(agent_->Signal(SIGINT));
    EXPECT_EQ(ExitCode(), 0);
    std::string out = Output();
    EXPECT_THAT(out, HasSubstr("msg=\"Received override for encryption key\"\n"));
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace strova
