/*
 * Tests for the status notifier that the tray reads. The tests cover state texts and flags, the
 * setters' reset rules, the JSON record's exact form and how requests are handled. Most tests call
 * implStatusNotifier::handleConnection directly with a request string and check the reply and the
 * error. The TrayTest fixture instead starts a notifier on a socket path in a temporary directory
 * and talks to it as the tray does, with one write per request and a read until the server closes.
 * Id 0 asks for the record, and Id 1 sets a one-shot flag that IsBackupNow reads and clears.
 */
#include "agent/status/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/version.h"
#include "testsupport/log_capture.h"
#include "testsupport/local_time.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tray_client.h"

namespace strova::status {
namespace {

// The record a fresh notifier serves: empty ids, state 0, zero counters and the zero time written
// as year 1 in UTC. The tests compare whole strings, so field order is part of the expected form.
const std::string kInitialJSON =
    R"({"agent_id":"","tenant_id":"","version":")" + std::string(kAgentVersion) +
    R"(","state":0,"progress":0,"speed":0,)"
    R"("error_msg":"","last_backup":"0001-01-01T00:00:00Z"})";

// Sends an Id 0 request and returns the reply. An error is recorded with EXPECT, so the test goes
// on and compares an empty string.
std::string StatusJSON(implStatusNotifier& n) {
  auto [json, err] = n.handleConnection(R"({"Id":0})");
  EXPECT_FALSE(err) << err.Text();
  return json;
}

// Besides the named states, the table expects State(12), past the last named value, to read
// "Undefined" and count as an error with backup allowed, while State(-1) reads "Undefined" and
// counts as neither.
TEST(StatusTest, StateTexts) {
  struct Case {
    State s;
    const char* text;
    bool error;
    bool backup_allowed;
  } cases[] = {
      {Stopped, "Stopped", false, false},
      {Starting, "Starting", false, false},
      {Unpaired, "Unpaired", false, false},
      {Paused, "Paused", false, false},
      {Idle, "Idle", false, true},
      {Scanning, "Scanning files", false, false},
      {BackingUp, "Backing up", false, false},
      {Restoring, "Restoring", false, false},
      {ConnectionError, "Communication error", true, true},
      {ConfigError, "Configuration error", true, true},
      {BackUpError, "Backup error", true, true},
      {RestoreError, "Restore error", true, true},
      {State(12), "Undefined", true, true},
      {State(-1), "Undefined", false, false},
  };
  for (const auto& c : cases) {
    // Streaming Value() names the failing case by its number, since two cases share the text
    // "Undefined".
    EXPECT_EQ(c.s.String(), c.text) << c.s.Value();
    EXPECT_EQ(c.s.IsError(), c.error) << c.s.Value();
    EXPECT_EQ(c.s.IsBackupAllowed(), c.backup_allowed) << c.s.Value();
  }
}

TEST(StatusTest, InitialRecord) {
  implStatusNotifier n;
  EXPECT_EQ(StatusJSON(n), kInitialJSON);
  n.SetState(Starting);
  EXPECT_EQ(n.Snapshot().State, Starting);
  // Starting is written as the number 1; the trailing comma keeps "state":1 from matching a longer
  // number.
  EXPECT_NE(StatusJSON(n).find(R"("state":1,)"), std::string::npos);
}

// Entering Scanning zeroes progress and speed, while entering BackingUp keeps them. Moving from
// one error state to another keeps the message, and moving to Idle clears it.
TEST(StatusTest, SetterRules) {
  implStatusNotifier n;
  n.SetProgress(0.5f);
  n.SetSpeed(1000);
  n.SetState(Scanning);
  EXPECT_EQ(n.Snapshot().Progress, 0.0f);
  EXPECT_EQ(n.Snapshot().Speed, 0u);

  n.SetProgress(0.5f);
  n.SetSpeed(1000);
  n.SetState(BackingUp);  // only Scanning starts the counters afresh
  EXPECT_EQ(n.Snapshot().Progress, 0.5f);
  EXPECT_EQ(n.Snapshot().Speed, 1000u);

  n.SetError(ConfigError, "bad config");
  EXPECT_EQ(n.Snapshot().State, ConfigError);
  EXPECT_EQ(n.Snapshot().ErrorMsg, "bad config");
  n.SetState(ConnectionError);
  EXPECT_EQ(n.Snapshot().ErrorMsg, "bad config");
  n.SetState(Idle);
  EXPECT_EQ(n.Snapshot().ErrorMsg, "");
  EXPECT_EQ(n.Snapshot().State, Idle);

  // SetError stores its message whatever the state.
  n.SetError(Idle, "odd but kept");
  EXPECT_EQ(n.Snapshot().ErrorMsg, "odd but kept");
  EXPECT_EQ(n.Snapshot().State, Idle);
}

TEST(StatusTest, FullRecordJSON) {
  testsupport::SetTZ tz(testsupport::kCET);
  implStatusNotifier n;
  n.SetAgentID("a<1>&");
  n.SetTenantID("t\"2");
  n.SetState(BackingUp);
  n.SetProgress(0.1f);
  n.SetSpeed(18446744073709551615u);
  // The last argument false gives a local time (offset printed), and true gives UTC (printed with
  // Z), as the cases here and below show.
  n.SetLastBackup(Time::FromCivil(2024, 12, 11, 12, 34, 56, 500000000, false));
  EXPECT_EQ(StatusJSON(n),
            R"({"agent_id":"a\u003c1\u003e\u0026","tenant_id":"t\"2","version":")" +
                std::string(kAgentVersion) + R"(",)"
            R"("state":6,"progress":0.1,"speed":18446744073709551615,"error_msg":"",)"
            R"("last_backup":"2024-12-11T12:34:56.5+01:00"})");
}

// Progress is printed in its shortest form: 0.000001 stays decimal, 1e-7 and 1e21 use an exponent
// (1e+21), and 100 has no fraction. Nanoseconds lose their trailing zeros and vanish when zero. A
// null last_json skips the time check.
TEST(StatusTest, ProgressAndTimeForms) {
  struct Case {
    float progress;
    Time last;
    const char* progress_json;
    const char* last_json;
  } cases[] = {
      {0.000001f, Time::FromCivil(2024, 1, 2, 3, 4, 5, 123456789, true), "0.000001",
       "2024-01-02T03:04:05.123456789Z"},
      {1e-7f, Time::FromCivil(2024, 1, 2, 3, 4, 5, 120000000, true), "1e-7", nullptr},
      {0.3333333f, Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, true), "0.3333333",
       "2024-01-02T03:04:05Z"},
      {1e21f, Time(), "1e+21", "0001-01-01T00:00:00Z"},
      {100.0f, Time(), "100", nullptr},
  };
  for (const auto& c : cases) {
    AgentStatus s;
    s.Progress = c.progress;
    s.LastBackup = c.last;
    auto [json, err] = s.ToJSON();
    ASSERT_FALSE(err) << err.Text();
    // The trailing comma stops a shorter expected number from matching the start of a longer
    // printed one.
    EXPECT_NE(json.find(std::string(R"("progress":)") + c.progress_json + ","), std::string::npos)
        << json;
    if (c.last_json != nullptr) {
      EXPECT_NE(json.find(std::string(R"("last_backup":")") + c.last_json + "\""),
                std::string::npos)
          << json;
    }
  }
}

// At trace level a request reaches the log cut short as at every other
// level: one client cannot fill the day's log with its bytes.
TEST(StatusTest, TraceLineCarriesOnlyTheStartOfARequest) {
  // Captures log lines at trace level, so the request line must be written even at the most
  // verbose level.
  testsupport::LogCapture log(log::LevelTrace);
  implStatusNotifier n;
  // A 60000-byte pad makes the request far longer than the 2048-byte bound on the whole captured
  // log below.
  const std::string request = R"({"Id":0,"pad":")" + std::string(60000, 'p') + R"("})";
  auto [json, err] = n.handleConnection(request);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(log.Lines().empty());
  const std::string line = log.Lines()[0];
  EXPECT_NE(line.find("msg=\"Status notifier request received\" message="), std::string::npos) << line;
  // The request's own quotes appear backslash-escaped inside the logged value, and only its start
  // is present.
  EXPECT_NE(line.find(R"({\"Id\":0,\"pad\":\"ppp)"), std::string::npos) << line;
  EXPECT_LT(log.Text().size(), 2048u);
}

// A NaN progress and a year past 9999 both make encoding fail; handleConnection then returns the
// encoder's message behind the "failed to marshal JSON: " prefix.
TEST(StatusTest, UnencodableRecordIsNoReply) {
  implStatusNotifier n;
  n.SetProgress(std::numeric_limits<float>::quiet_NaN());
  auto [json, err] = n.handleConnection("{}");
  EXPECT_EQ(err.Text(), "failed to marshal JSON: json: unsupported value: NaN");
  n.SetProgress(0);
  n.SetLastBackup(Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, true));
  EXPECT_EQ(n.handleConnection("{}").err.Text(),
            "failed to marshal JSON: Time.MarshalJSON: year outside of range [0,9999]");
}

// The expected decoding of a request: the Id key matches in any case, and a missing or null Id
// means 0. A nested Id is ignored, surrounding spaces are allowed, and a later duplicate key wins.
// Only 0 and 1 are accepted, and any other integer gets "unknown command received: N". Fractions,
// strings, exponent forms, out-of-range numbers, non-objects, empty input and trailing bytes fail
// in decoding.
TEST(StatusTest, Requests) {
  struct Case {
    const char* request;
    enum { Status, Backup, kRefused } want;
    const char* err;
  } cases[] = {
      {R"({"Id":0})", Case::Status, ""},
      {R"({"id":0})", Case::Status, ""},
      {R"({"ID":0})", Case::Status, ""},
      {R"({})", Case::Status, ""},
      {R"({"Id":null})", Case::Status, ""},
      {R"({"other":1,"x":{"Id":1}})", Case::Status, ""},
      {R"( {"Id":1} )", Case::Backup, ""},
      {R"({"iD":1})", Case::Backup, ""},
      {R"({"Id":1,"ID":0})", Case::Status, ""},  // a later duplicate wins
      {R"({"Id":2})", Case::kRefused, "unknown command received: 2"},
      {R"({"Id":-1})", Case::kRefused, "unknown command received: -1"},
      {R"({"Id":1.5})", Case::kRefused, nullptr},
      {R"({"Id":"1"})", Case::kRefused, nullptr},
      {R"({"Id":1e0})", Case::kRefused, nullptr},
      {R"({"Id":99999999999999999999})", Case::kRefused, nullptr},
      {R"([1])", Case::kRefused, nullptr},
      {R"(hello)", Case::kRefused, nullptr},
      {R"()", Case::kRefused, nullptr},
      {R"({"Id":1}{)", Case::kRefused, nullptr},
  };
  // A fresh notifier for each case keeps a flag set by one case from showing up in the next.
  for (const auto& c : cases) {
    implStatusNotifier n;
    auto [reply, err] = n.handleConnection(c.request);
    switch (c.want) {
      case Case::Status:
        EXPECT_FALSE(err) << c.request << ": " << err.Text();
        EXPECT_EQ(reply, kInitialJSON) << c.request;
        EXPECT_FALSE(n.IsBackupNow()) << c.request;
        break;
      case Case::Backup:
        EXPECT_FALSE(err) << c.request << ": " << err.Text();
        EXPECT_EQ(reply, "") << c.request;
        // Reading the flag clears it, so the second read must be false.
        EXPECT_TRUE(n.IsBackupNow()) << c.request;
        EXPECT_FALSE(n.IsBackupNow()) << c.request;
        break;
      case Case::kRefused:
        ASSERT_TRUE(err) << c.request;
        if (c.err != nullptr) {
          EXPECT_EQ(err.Text(), c.err);
        } else {
          // rfind with position 0 is a starts-with test for the decoder's prefix.
          EXPECT_EQ(err.Text().rfind("failed to unmarshal JSON: ", 0), 0u) << err.Text();
        }
        EXPECT_FALSE(n.IsBackupNow()) << c.request;
        break;
    }
  }
}

// The tray's side of the socket.
class TrayTest : public ::testing::Test {
 protected:
  // The socket lives in the test's own temporary directory with an empty group, and the notifier's
  // pause hook becomes a 5 ms wait on the context.
  void SetUp() override {
    dir_ = tmp_.path();
    opts_.listen.path = dir_ + "/strovatrayico";
    opts_.listen.group = "";
    opts_.pause = [](const Ctx& ctx) { return ctx->WaitFor(std::chrono::milliseconds(5)); };
  }

  // One request in one write, then the reply up to the server's close.
  std::string Ask(const std::string& request) {
    // Failures name the request by its first 40 characters, since some requests are tens of
    // kilobytes long.
    SCOPED_TRACE("request " + request.substr(0, 40));
    int fd = testsupport::ConnectTray(opts_.listen.path);
    // A 1 MiB send buffer lets the single write hold the largest request here, about 70 KB.
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return testsupport::ReadReply(fd);
  }

  testsupport::TempDir tmp_{"strova-tray"};
  std::string dir_;
  ipc::ServerOptions opts_;
};

TEST_F(TrayTest, TrayConversation) {
  // Starts a real listener on opts_.listen.path; it must succeed before any Ask can connect.
  auto [notifier, err] = CreateIPCStatusNotifier(Background(), opts_);
  ASSERT_FALSE(err) << err.Text();

  notifier->SetState(Starting);
  EXPECT_EQ(Ask(R"({"Id":0})"),
            R"({"agent_id":"","tenant_id":"","version":")" + std::string(kAgentVersion) +
                R"(","state":1,"progress":0,)"
            R"("speed":0,"error_msg":"","last_backup":"0001-01-01T00:00:00Z"})");

  notifier->SetAgentID("agent-1");
  notifier->SetTenantID("tenant-1");
  notifier->SetState(BackingUp);
  notifier->SetProgress(0.25f);
  notifier->SetSpeed(4096);
  notifier->SetLastBackup(Time::FromCivil(2024, 12, 11, 11, 0, 0, 0, true));
  // The lowercase key is accepted over the socket just as in the direct tests.
  EXPECT_EQ(Ask(R"({"id":0})"),
            R"({"agent_id":"agent-1","tenant_id":"tenant-1","version":")" +
                std::string(kAgentVersion) + R"(","state":6,)"
            R"("progress":0.25,"speed":4096,"error_msg":"","last_backup":"2024-12-11T11:00:00Z"})");

  EXPECT_FALSE(notifier->IsBackupNow());
  // A backup request gets no bytes back, only the close, and sets the flag.
  EXPECT_EQ(Ask(R"({"Id":1})"), "");
  EXPECT_TRUE(notifier->IsBackupNow());
  EXPECT_FALSE(notifier->IsBackupNow());

  // Refused without a reply, and without touching the flag.
  EXPECT_EQ(Ask("not json"), "");
  EXPECT_EQ(Ask(R"({"Id":7})"), "");
  // Even a well-formed Id 1 request is refused when padded to 70000 bytes, and the check below
  // shows the flag stays clear.
  EXPECT_EQ(Ask(R"({"Id":1,"pad":")" + std::string(70000, 'x') + R"("})"), "");
  EXPECT_FALSE(notifier->IsBackupNow());

  notifier->SetError(ConnectionError, "Failed to sync errordown");
  // SetError moves to state 8 and keeps the progress and speed set earlier during BackingUp.
  EXPECT_NE(Ask("{}").find(R"("state":8,"progress":0.25,"speed":4096,"error_msg":"Failed to sync errordown")"),
            std::string::npos);

  // A second agent cannot serve the same socket.
  auto [second, err2] = CreateIPCStatusNotifier(Background(), opts_);
  ASSERT_TRUE(err2);
  EXPECT_EQ(second, nullptr);
  // The second listen on the same path must fail with the "failed to listen on pipe: " prefix and
  // return no notifier.
  EXPECT_EQ(err2.Text().rfind("failed to listen on pipe: ", 0), 0u) << err2.Text();
}

}  // namespace
}  // namespace strova::status
