// The systemd unit and the sysusers.d entry as `cmake --install` puts them.
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pipe/pipe.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace strova {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// section -> key -> value (the last one given), comments and blank lines
// left out.
using Unit = std::map<std::string, std::map<std::string, std::string>>;

Unit ParseUnit(const std::string& text) {
  Unit unit;
  std::string section;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    unit[section][line.substr(0, eq)] = line.substr(eq + 1);
  }
  return unit;
}

// Whole seconds of a plain number of seconds.
long Seconds(const std::string& v) {
  size_t used = 0;
  long n = std::stol(v, &used);
  EXPECT_EQ(used, v.size()) << "not a plain number of seconds: " << v;
  return n;
}

TEST(ServiceUnitTest, LimitsAndSettings) {
  Unit unit = ParseUnit(testsupport::ReadAll(fs::path(STROVA_UNIT_FILE)));
  EXPECT_EQ(unit["Service"]["Type"], "notify");
  EXPECT_EQ(unit["Service"]["Restart"], "on-failure");
  // Files the agent creates are its own only.
  EXPECT_EQ(unit["Service"]["UMask"], "0077");
  // A start-up that fails at once, restarted after RestartSec each time,
  // reaches the start limit within its interval, so it does not restart for
  // ever.
  ASSERT_EQ(unit["Unit"].count("StartLimitBurst"), 1u);
  ASSERT_EQ(unit["Unit"].count("StartLimitIntervalSec"), 1u);
  const long burst = Seconds(unit["Unit"]["StartLimitBurst"]);
  const long interval = Seconds(unit["Unit"]["StartLimitIntervalSec"]);
  const long restart = Seconds(unit["Service"]["RestartSec"]);
  EXPECT_GT(burst, 0);
  EXPECT_GT(restart, 0);
  EXPECT_LT(burst * restart, interval);
  // No secret, and no wiping of the identity, on a command line that every
  // local user can read.
  const std::string exec = unit["Service"]["ExecStart"];
  EXPECT_THAT(exec, HasSubstr("strova-agent daemon"));
  for (const char* flag : {"reg-token", "encryption-key", "clean-up"}) {
    EXPECT_EQ(exec.find(flag), std::string::npos) << exec;
  }
}

// systemd finds nothing to complain about in the unit, started from the
// built program.
TEST(ServiceUnitTest, PassesSystemdVerify) {
  testsupport::TempDir tmp("unit_file_test");
  std::string text = testsupport::ReadAll(fs::path(STROVA_UNIT_FILE));
  const std::string installed = "ExecStart=" + std::string(STROVA_INSTALLED_BINARY) + " ";
  size_t at = text.find(installed);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, installed.size(), "ExecStart=" + std::string(STROVA_AGENT_BINARY) + " ");
  fs::path unit = fs::path(tmp.path()) / "strova-agent.service";
  testsupport::WriteFile(unit, text);
  testsupport::ProgramRun run = testsupport::RunProgram({"systemd-analyze", "verify", unit.string()});
  ASSERT_TRUE(run.started) << "systemd-analyze is missing: run scripts/install-deps.sh";
  EXPECT_EQ(run.Status, 0) << run.output;
  EXPECT_THAT(run.output, IsEmpty());
}

// The group that the tray socket is given is created with the unit.
TEST(ServiceUnitTest, SysusersCreatesTheTrayGroup) {
  testsupport::TempDir root("sysusers_root");
  testsupport::ProgramRun run = testsupport::RunProgram(
      {"systemd-sysusers", "--dry-run", "--root=" + root.path(), STROVA_SYSUSERS_FILE});
  ASSERT_TRUE(run.started) << "systemd-sysusers is missing: run scripts/install-deps.sh";
  EXPECT_EQ(run.Status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("Creating group '" + std::string(platform::pipe::kDefaultGroup) + "'"));
}

}  // namespace
}  // namespace strova
