/*
 * Drives the control-plane task functions (Register, RequestCommander, Sync, UpdateAgentInfo,
 * RequestEncryptionKey, SendAgentLog, GetTask, CompleteTask) against an in-process test peer and
 * checks the calls the peer records. The fixture starts the peer and builds a connector whose
 * transfer rater reads the fixture's `limit`. It also builds a fixed host source and secrets that
 * hold a private key and an encryption key. A table of exchanges feeds three tests: one call with
 * the right token and deadline, service failures that keep their status code, and failed
 * authorisation that sends no call. Further tests cover single behaviours: broken clients,
 * optional registration fields, policy and hash handling in Sync, task replies, cancellation while
 * a step waits, and UpdateConfig's log-level parsing.
 */
#include "agent/tasks/control_tasks.h"

#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tasks/host_info.h"
#include "core/version.h"
#include "filesystem/volumes.h"
#include "sinkkit/compute_hash.h"
#include "controlrpc/json_form.h"
#include "log/log.h"
#include "testsupport/fakes/memory_secret_provider.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"

namespace strova::tasks {
namespace {

using testsupport::RecordedCall;
using testsupport::StatusWithCode;
using testsupport::AgentKey;
using testsupport::TestPeer;

// Method path of the token exchange; the tests count its recorded calls to tell whether an
// exchange authorised before its own call.
constexpr char kAuthorize[] = "/authrpc.Auth/Authorize";

class ControlTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the peer fails to start, SetUp stops here, so no test runs against a missing peer.
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer));
    // The rater lambda reads `limit` each time it is asked, so a test that stores a new value
    // changes the transfer limit that later calls see.
    connector_ = testsupport::AgentConnector({helpers::WithTransferRater([this] { return limit.load(); })});
    connector_->SetAssetID("asset-1");

    // Empty volume and interface lists make the agent info carry "null" volumes and "[]"
    // addresses. host_name returns the member's current value, so a test can set an error into it
    // before calling.
    host = helpers::HostSource{
        .Volumes = [] { return Result<std::vector<filesystem::Win32_Volume>>(); },
        .host_name = [this] { return host_name; },
        .ProductName = [] { return Result<std::string>("Debian GNU/Linux 12 (bookworm)"); },
        .build_number = [] { return uint32_t{0}; },
        .interfaces = [] { return Result<std::vector<platform::hostinfo::Interface>>(); },
        .time_zone = [] { return platform::hostinfo::TimeZone{"UTC", 0}; },
    };
    // The secrets hold the test agent key and a provider encryption key; SyncFailsWithoutAgentInfo
    // deletes the latter to make agent info fail.
    provider_ = std::make_shared<testsupport::MemorySecretProvider>();
    secrets_ = std::make_unique<data::AgentSecrets>(provider_);
    ASSERT_FALSE(provider_->SetSecret(Background(), data::kPrivateKeySecret,
                                      security::EncodeRsaPrivateKey(AgentKey())));
    ASSERT_FALSE(secrets_->SetStrovaEncryptionKey("provider-key"));
  }


 public:
  // The caller's context; long enough never to end in a passing test.
  Ctx Caller() { return ctx_; }

  std::unique_ptr<TestPeer> peer;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  // The int64 maximum means no throttling window; it is atomic because it is read only through the
  // rater lambda.
  std::atomic<int64_t> limit{std::numeric_limits<int64_t>::max()};
  Result<std::string> host_name{std::string("build-7")};
  helpers::HostSource host;
  std::shared_ptr<testsupport::MemorySecretProvider> provider_;
  std::unique_ptr<data::AgentSecrets> secrets_;
  // A 60-second bound on the caller; EachExchangeMakesOneCallWithItsToken replaces it with
  // Background() so the calls carry only the exchange's own deadline.
  Ctx ctx_ = WithTimeout(Background(), std::chrono::seconds(60)).first;
};

// One control-plane exchange as the table drives it.
struct Exchange {
  const char* name;
  const char* method;
  const char* auth_failure;  // nullptr: the exchange sends no token
  // Prefix the error text must start with when the exchange's own service method fails.
  const char* send_failure;
  // Runs the exchange against the fixture and returns only its error.
  std::function<Error(ControlTasksTest&)> run;
  // Checks the request the peer recorded; left null where there is nothing to check.
  std::function<void(const RecordedCall&)> check_request;
};

std::vector<Exchange> Exchanges() {
  return {
      {"Register", "/registerrpc.Asset/Register", nullptr, "failed to send register request - ",
       [](ControlTasksTest& t) {
         // A non-empty token, so the request carries registration_token;
         // RegisterWithoutTokenOrHostName covers the empty case.
         return Register(t.Caller(), {t.peer->Address(), "reg-token", "PEM"}, *t.connector_, t.host).err;
       },
       [](const RecordedCall& c) {
         const auto& r = c.Request<registerrpc::RegisterRequest>();
         EXPECT_EQ(r.public_key(), "PEM");
         EXPECT_EQ(r.registration_token(), "reg-token");
         // The asset name comes from the fixture's host_name, not from the connector's asset ID.
         EXPECT_EQ(r.asset_name(), "build-7");
       }},
      {"RequestCommander", "/registerrpc.Asset/GetControlDeployment",
       "failed to authorize register client - ", "failed to send register request - ",
       [](ControlTasksTest& t) {
         // Although it calls a registerrpc method, this exchange authorises first, so its
         // auth_failure is set.
         return RequestCommander(t.Caller(), {t.peer->Address()}, *t.connector_).err;
       },
       nullptr},
      {"Sync", "/controlrpc.Control/Sync", "failed to authorize commander client - ",
       "failed to send sync request - ",
       [](ControlTasksTest& t) {
         // No stored policy (std::nullopt) and a throttling target of 0.
         return Sync(t.Caller(), {t.peer->Address(), "asset-1", std::nullopt, 0}, *t.connector_,
                     *t.secrets_, t.host)
             .err;
       },
       [](const RecordedCall& c) {
         const auto& r = c.Request<controlrpc::SyncRequest>();
         // The fixed hash the request carries when no stored policy is passed.
         EXPECT_EQ(r.backup_policy_hash(), "37a6259cc0c1dae299a7866489dff0bd");
         // The agent info hash is only checked for length here;
         // AgentInfoHashIsStableAndFollowsTheTransferLimit checks its value.
         EXPECT_EQ(r.agent_info_hash().size(), 32u);
         EXPECT_EQ(r.throttling_target(), 0);
         EXPECT_FALSE(r.has_prev_task_id());
       }},
      {"UpdateAgentInfo", "/controlrpc.Control/AgentInfo", "failed to authorize commander client - ",
       "failed to send update agent info request - ",
       [](ControlTasksTest& t) {
         return UpdateAgentInfo(t.Caller(), {t.peer->Address(), "asset-1"}, *t.connector_,
                                *t.secrets_, t.host);
       },
       [](const RecordedCall& c) {
         const auto& r = c.Request<controlrpc::AgentInfoRequest>();
         EXPECT_EQ(r.agent_info().hostname(), "build-7");
         EXPECT_EQ(r.agent_info().agent_version(), kAgentVersion);
         // "null" and "[]" follow from the fixture host's empty volume and interface lists.
         EXPECT_EQ(r.agent_info().volumes(), "null");
         EXPECT_EQ(r.agent_info().address(), "[]");
       }},
      {"RequestEncryptionKey", "/controlrpc.Control/GetEncryptionKey",
       "failed to authorize commander client - ", "failed to send commander request - ",
       [](ControlTasksTest& t) {
         return RequestEncryptionKey(t.Caller(), {t.peer->Address(), "asset-1"}, *t.connector_).err;
       },
       nullptr},
      {"SendAgentLog", "/controlrpc.Control/AgentLog", "failed to authorize commander client - ",
       "failed to send agent log request - ",
       [](ControlTasksTest& t) {
         // Three lines, so the check can see both the count and the order of messages.
         return SendAgentLog(t.Caller(), {t.peer->Address(), {"line 1", "line 2", "line 3"}},
                             *t.connector_);
       },
       [](const RecordedCall& c) {
         const auto& r = c.Request<controlrpc::AgentLogRequest>();
         ASSERT_EQ(r.log_messages_size(), 3);
         EXPECT_EQ(r.log_messages(0), "line 1");
         EXPECT_EQ(r.log_messages(2), "line 3");
       }},
      {"GetTask", "/controlrpc.Control/NextTask", "failed to authorize commander client - ",
       "failed to send get task request - ",
       [](ControlTasksTest& t) {
         return GetTask(t.Caller(), {t.peer->Address(), "asset-1"}, *t.connector_).err;
       },
       [](const RecordedCall& c) {
         EXPECT_FALSE(c.Request<controlrpc::NextTaskRequest>().has_prev_task_id());
       }},
      {"CompleteTask", "/controlrpc.Control/FinalizeTask", "failed to authorize commander client - ",
       "failed to send complete task request - ",
       [](ControlTasksTest& t) {
         return CompleteTask(t.Caller(),
                             {t.peer->Address(), "asset-1", "task-9", controlrpc::FAILED},
                             *t.connector_);
       },
       [](const RecordedCall& c) {
         const auto& r = c.Request<controlrpc::FinalizeTaskRequest>();
         EXPECT_EQ(r.task_id(), "task-9");
         EXPECT_EQ(r.status(), controlrpc::FAILED);
         // No size is passed to CompleteTask, so size_bytes stays 0.
         EXPECT_EQ(r.size_bytes(), 0);
       }},
  };
}

// For each exchange: exactly one call to its method, a deadline near 600 seconds, and a token plus
// an Authorize call only for the exchanges that authorise.
TEST_F(ControlTasksTest, EachExchangeMakesOneCallWithItsToken) {
  // No bound of the caller's own, so the calls show the exchange's deadline.
  ctx_ = Background();
  for (const Exchange& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    peer->Reset();
    // Counts are taken after Reset, so the check is relative and holds whether or not Reset clears
    // recorded calls.
    size_t before = peer->Calls(e.method).size();
    size_t auth_before = peer->Calls(kAuthorize).size();
    Error err = e.run(*this);
    ASSERT_FALSE(err) << err.Text();
    auto calls = peer->Calls(e.method);
    ASSERT_EQ(calls.size(), before + 1);
    const RecordedCall& call = calls.back();
    // Every exchange runs under its 600-second deadline.
    auto left = call.deadline - std::chrono::system_clock::now();
    EXPECT_LE(left, std::chrono::seconds(600));
    EXPECT_GT(left, std::chrono::seconds(590));
    if (e.auth_failure == nullptr) {
      // Register must send either no metadata at all or metadata without the id and storage-token
      // keys.
      EXPECT_TRUE(call.metadata.empty() || (!call.HasMetadata("id") &&
                                            !call.HasMetadata("storage-token")));
      EXPECT_EQ(peer->Calls(kAuthorize).size(), auth_before);
    } else {
      EXPECT_FALSE(call.Metadata("id").empty());
      EXPECT_EQ(peer->Calls(kAuthorize).size(), auth_before + 1);
    }
    if (e.check_request) e.check_request(call);
  }
}

// The service method answers with status code 1001; the error must start with the exchange's send
// prefix and still report 1001 through CodeOf.
TEST_F(ControlTasksTest, ServiceFailuresKeepTheirStatusCode) {
  for (const Exchange& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    peer->Reset();
    peer->FailWith(e.method, StatusWithCode(1001, "not paired"));
    Error err = e.run(*this);
    ASSERT_TRUE(err);
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at position 0.
    EXPECT_EQ(err.Text().rfind(e.send_failure, 0), 0u) << err.Text();
    EXPECT_EQ(CodeOf(err), 1001);
  }
}

// Authorize fails with code 1001; each exchange that authorises must fail with its auth prefix and
// code, and its own method must get no call.
TEST_F(ControlTasksTest, FailedAuthorisationSendsNoCall) {
  for (const Exchange& e : Exchanges()) {
    // Register sends no token, so there is no authorisation step to fail.
    if (e.auth_failure == nullptr) continue;
    SCOPED_TRACE(e.name);
    peer->Reset();
    peer->FailWith(kAuthorize, StatusWithCode(1001, "not paired"));
    size_t before = peer->Calls(e.method).size();
    Error err = e.run(*this);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(e.auth_failure, 0), 0u) << err.Text();
    EXPECT_EQ(CodeOf(err), 1001);
    EXPECT_EQ(peer->Calls(e.method).size(), before);
  }
}

// A connector that cannot open any client.
class BrokenConnector : public helpers::ServiceClientCreator {
 public:
  Result<std::unique_ptr<helpers::AgentVersionClient>> CreateAgentVersionClient(
      const std::string&) override {
    return Error::New("no channel");
  }
  Result<std::unique_ptr<helpers::CommanderClient>> CreateCommanderClient(
      const std::string&) override {
    return Error::New("no channel");
  }
  Result<std::unique_ptr<helpers::RegistrationClient>> CreateRegistrationClient(
      const std::string&) override {
    return Error::New("no channel");
  }
  Result<std::unique_ptr<helpers::StorageClient>> CreateStorageClient(const std::string&) override {
    return Error::New("no channel");
  }
  // Reported throttle is 0; no exchange here gets far enough to use it.
  int64_t GetActiveThrottle() override { return 0; }
  void SetAssetID(const std::string&) override {}
  void SetTenantID(const std::string&) override {}
};

// The cases are evaluated in order while the array is built; Register and RequestCommander both
// ask for the registration client, and the rest ask for the commander client.
TEST_F(ControlTasksTest, ClientThatCannotOpen) {
  BrokenConnector broken;
  Ctx ctx = Caller();
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Register(ctx, {"h", "", "PEM"}, broken, host).err, "failed to get registration client - no channel"},
      {RequestCommander(ctx, {"h"}, broken).err, "failed to get registration client - no channel"},
      {Sync(ctx, {"h", "a", std::nullopt, 0}, broken, *secrets_, host).err,
       "failed to get commander client - no channel"},
      {UpdateAgentInfo(ctx, {"h", "a"}, broken, *secrets_, host),
       "failed to get commander client - no channel"},
      {RequestEncryptionKey(ctx, {"h", "a"}, broken).err,
       "failed to get commander client - no channel"},
      {SendAgentLog(ctx, {"h", {}}, broken), "failed to get commander client - no channel"},
      {GetTask(ctx, {"h", "a"}, broken).err, "failed to get commander client - no channel"},
      {CompleteTask(ctx, {"h", "a", "t", controlrpc::COMPLETED}, broken),
       "failed to get commander client - no channel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

// An empty token and a failing host name must still register: both optional request fields are
// left unset instead of failing.
TEST_F(ControlTasksTest, RegisterWithoutTokenOrHostName) {
  host_name = Error::New("no host name");
  auto [result, err] = Register(Caller(), {peer->Address(), "", "PEM"}, *connector_, host);
  ASSERT_FALSE(err) << err.Text();
  // The returned AgentID matches the asset ID the fixture gave the connector.
  EXPECT_EQ(result.AgentID, "asset-1");
  const auto& r = peer->Calls("/registerrpc.Asset/Register").at(0).Request<registerrpc::RegisterRequest>();
  EXPECT_FALSE(r.has_registration_token());
  EXPECT_FALSE(r.has_asset_name());
}

// The commander address and tenant are taken from the reply as the test peer answers it.
TEST_F(ControlTasksTest, RequestCommanderReturnsTheDeployment) {
  auto [result, err] = RequestCommander(Caller(), {peer->Address()}, *connector_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(result.Commander, peer->Address());
  EXPECT_EQ(result.TenantID, "tenant-1");
}

// Policy is returned only when the reply both marks it changed and carries one; the stored policy
// and throttle 77 must appear in the request in every case.
TEST_F(ControlTasksTest, SyncReadsThePolicyOnlyWhenChanged) {
  controlrpc::BackupPolicy stored;
  stored.set_schedule("stored");
  struct Case {
    const char* name;
    bool changed;
    bool present;
    bool want_policy;
  } cases[] = {
      {"changed with policy", true, true, true},
      {"not changed but present", false, true, false},
      {"changed but absent", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the peer's Sync handler for this case; it captures `c` by reference, which stays
    // valid because Sync returns before the loop moves on.
    peer->OnUnary<controlrpc::SyncRequest, controlrpc::SyncReply>(
        "/controlrpc.Control/Sync",
        [&](testsupport::CallInfo&, const controlrpc::SyncRequest&, controlrpc::SyncReply* r) {
          r->set_backup_policy_changed(c.changed);
          if (c.present) r->mutable_backup_policy()->set_schedule("new");
          r->set_has_task(true);
          r->set_agent_info_changed(true);
          return grpc::Status::OK;
        });
    auto [result, err] =
        Sync(Caller(), {peer->Address(), "asset-1", stored, 77}, *connector_, *secrets_, host);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(result.Policy.has_value(), c.want_policy);
    if (c.want_policy) {
      EXPECT_EQ(result.Policy->schedule(), "new");
    }
    EXPECT_TRUE(result.HasTask);
    EXPECT_TRUE(result.HasStaleAgentInfo);
    const auto& sent = peer->Calls("/controlrpc.Control/Sync").back().Request<controlrpc::SyncRequest>();
    // The request carries the hash of the stored policy passed in, not of the reply's policy.
    EXPECT_EQ(sent.backup_policy_hash(), sinkkit::ComputeHash(&stored).value);
    EXPECT_EQ(sent.throttling_target(), 77);
  }
}

// Two syncs with unchanged state must send the same agent info hash; changing the transfer limit
// must change it.
TEST_F(ControlTasksTest, AgentInfoHashIsStableAndFollowsTheTransferLimit) {
  auto sync_hash = [&] {
    auto [result, err] =
        Sync(Caller(), {peer->Address(), "asset-1", std::nullopt, 0}, *connector_, *secrets_, host);
    EXPECT_FALSE(err) << err.Text();
    return peer->Calls("/controlrpc.Control/Sync").back().Request<controlrpc::SyncRequest>()
        .agent_info_hash();
  };
  std::string first = sync_hash();
  EXPECT_EQ(sync_hash(), first);
  // 2 << 20 is 2097152, which differs from the int64 maximum the fixture starts with.
  limit = 2 << 20;  // a throttling window starts
  EXPECT_NE(sync_hash(), first);
}

// Without the encryption key, agent info cannot be built, so Sync must fail before it sends any
// Sync call.
TEST_F(ControlTasksTest, SyncFailsWithoutAgentInfo) {
  ASSERT_FALSE(secrets_->DeleteStrovaEncryptionKey());
  auto [result, err] =
      Sync(Caller(), {peer->Address(), "asset-1", std::nullopt, 0}, *connector_, *secrets_, host);
  ASSERT_TRUE(err);
  // The Sync prefix is followed by the step prefix from GetAgentInfo's encryption key lookup.
  EXPECT_EQ(err.Text().rfind("failed to get agent info - failed to get customer manged key flag - ", 0),
            0u)
      << err.Text();
  EXPECT_TRUE(peer->Calls("/controlrpc.Control/Sync").empty());
}

// The peer's default reply has no task, so Task is empty; once the handler sets one, its ID comes
// back.
TEST_F(ControlTasksTest, GetTaskWithAndWithoutTask) {
  auto [none, err] = GetTask(Caller(), {peer->Address(), "asset-1"}, *connector_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(none.Task.has_value());

  peer->OnUnary<controlrpc::NextTaskRequest, controlrpc::NextTaskReply>(
      "/controlrpc.Control/NextTask",
      [](testsupport::CallInfo&, const controlrpc::NextTaskRequest&, controlrpc::NextTaskReply* r) {
        r->mutable_task()->set_task_id("task-1");
        r->mutable_task()->set_type(controlrpc::TELEMETRY);
        return grpc::Status::OK;
      });
  auto [some, err2] = GetTask(Caller(), {peer->Address(), "asset-1"}, *connector_);
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_TRUE(some.Task.has_value());
  EXPECT_EQ(some.Task->task_id(), "task-1");
}

TEST_F(ControlTasksTest, EndOfTheCallerEndsTheStepThatRuns) {
  // The service never answers in time; the caller's context ends while the
  // step waits and the error names that step. (The end comes from a thread
  // of the test's own: cryptography state touched by a cancel stays with
  // the thread that cancels, and this one exits.)
  struct Case {
    const char* stalled;
    const char* want;
  } cases[] = {
      {"/controlrpc.Control/AgentLog", "failed to send agent log request - "},
      {kAuthorize, "failed to authorize commander client - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stalled);
    peer->Reset();
    // 30 seconds is far longer than the canceller needs, so the cancel always lands while the step
    // is still waiting.
    peer->Delay(c.stalled, std::chrono::seconds(30));
    size_t before = peer->Calls(c.stalled).size();
    // A cancelable context with no deadline of its own, so only the cancel can end the step.
    auto [caller, cancel] = WithCancel(Background());
    // Polls until the stalled method has recorded a call, so the cancel comes only after the step
    // has started waiting.
    std::thread canceller([&, cancel = cancel] {
      while (peer->Calls(c.stalled).size() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      cancel();
    });
    Error err = SendAgentLog(caller, {peer->Address(), {"x"}}, *connector_);
    // Joined before the assertions so the thread never outlives `peer`, `c` or `before`, which it
    // holds by reference.
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    // Besides the step's prefix, the error must still be recognisable as a cancellation.
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.Text();
  }
}

// UpdateConfig with an empty level reports "nothing to change" and an unparsable one a parse
// error; both leave the global level as it was. A valid level, in any case ("ERROR"), is set and
// returned as one entry.
TEST(UpdateConfigTest, SetsTheLevelOrChangesNothing) {
  // The log level is process-wide; it is reset before each case and after the loop so cases and
  // other tests do not see each other's level.
  log::SetLogLevel(log::LevelInfo);
  struct Case {
    const char* level;
    const char* want_err;
    log::Level want_level;
  } cases[] = {
      {"", "nothing to change", log::LevelInfo},
      {"verbose", "error in parsing log level", log::LevelInfo},
      {"debug", nullptr, log::LevelDebug},
      {"ERROR", nullptr, log::LevelError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log::SetLogLevel(log::LevelInfo);
    auto [entries, err] = UpdateConfig({c.level});
    EXPECT_EQ(log::GetLogLevel(), c.want_level);
    if (c.want_err) {
      EXPECT_EQ(err.Text(), c.want_err);
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_FALSE(err) << err.Text();
      // The entry has an empty group, the key "log_level" and the level text exactly as given, so
      // "ERROR" stays upper case.
      EXPECT_EQ(entries, (std::vector<sinkkit::GroupKeyValue>{{"", "log_level", c.level}}));
    }
  }
  log::SetLogLevel(log::LevelInfo);
}

}  // namespace
}  // namespace strova::tasks
