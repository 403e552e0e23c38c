/*
 * Tests AgentConfig against MemoryStore, an in-memory ConfigProvider whose reads and writes can be
 * made to fail. Every getter is reached through the Getters table, which renders each typed result
 * as text in a Read. One case list can therefore check stored text, expected value, error kind and
 * the single invalid-value warning for every key. Other tests cover the zero-time round trip,
 * store errors reaching each getter, the text each setter writes, the skip-verify warning,
 * InitializeConfig's key filtering and failure reporting, and DeleteConfig.
 */
#include "agent/data/agent_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controlrpc/json_form.h"
#include "core/text.h"
#include "testsupport/log_capture.h"

namespace strova::data {
namespace {

using namespace std::chrono_literals;

// An in-memory store whose failures a test can switch on.
class MemoryStore : public sinkkit::ConfigProvider {
 public:
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> values;
  // When set, get_err fails every GetValue and set_err fails every SetValue, whatever the key.
  Error get_err, set_err;
  // Records every SetValue key, failed writes included, so tests can see that later entries were
  // still tried.
  std::vector<std::string> set_keys;

  Error Close() override { return {}; }
  Error DeleteConfig() override {
    values.clear();
    return {};
  }
  Error DeleteValue(std::string_view key) override {
    // Deleting an absent key succeeds silently.
    if (auto it = values.find(key); it != values.end()) values.erase(it);
    return {};
  }
  Result<std::string> GetValue(std::string_view key) override {
    if (get_err) return get_err;
    auto it = values.find(key);
    // An absent key reports the same ErrConfigNoValue the getters test for.
    if (it == values.end()) return sinkkit::ErrConfigNoValue;
    return it->second;
  }
  Error SetValue(std::string_view key, std::string_view value) override {
    set_keys.emplace_back(key);
    if (set_err) return set_err;
    values[std::string(key)] = std::string(value);
    return {};
  }
};

using testsupport::LogCapture;

class AgentConfigTest : public ::testing::Test {
 protected:
  AgentConfigTest() {
    auto store = std::make_unique<MemoryStore>();
    // The raw pointer stays valid because config_ owns the store for the fixture's lifetime; tests
    // use it to seed values and inject errors.
    store_ = store.get();
    config_ = std::make_unique<AgentConfig>(std::move(store));
  }
  MemoryStore* store_;
  std::unique_ptr<AgentConfig> config_;
};

// A getter's outcome rendered as text, so one table covers every type.
struct Read {
  std::string value;
  Error err;
};

std::string RenderTime(const Time& t) {
  // Getters return Time::Now() on error, so any time within an hour of now prints "now"; other
  // times print Unix seconds and whether the zone is UTC, e.g. "86400 local".
  if (std::abs(t.Unix() - Time::Now().Unix()) < 3600) return "now";
  return std::to_string(t.Unix()) + (t.IsUTC() ? " utc" : " local");
}

// One entry per getter, keyed by setting name; a test compares this table's size with its own list
// to prove every getter is covered.
const std::map<std::string, std::function<Read(AgentConfig&)>>& Getters() {
  static const std::map<std::string, std::function<Read(AgentConfig&)>> kGetters = {
      {"agent_id", [](AgentConfig& c) { auto r = c.GetAgentID(); return Read{r.value, r.err}; }},
      {"tenant_id", [](AgentConfig& c) { auto r = c.GetTenantID(); return Read{r.value, r.err}; }},
      {"commander_address",
       [](AgentConfig& c) { auto r = c.GetCommanderAddress(); return Read{r.value, r.err}; }},
      {"registration_address",
       [](AgentConfig& c) { auto r = c.GetRegistrationAddress(); return Read{r.value, r.err}; }},
      {"registration_token",
       [](AgentConfig& c) { auto r = c.GetRegistrationToken(); return Read{r.value, r.err}; }},
      {"last_backup_id",
       [](AgentConfig& c) { auto r = c.GetLastBackupID(); return Read{r.value, r.err}; }},
      {"last_backup_time",
       [](AgentConfig& c) {
         auto r = c.GetLastBackupTime();
         return Read{RenderTime(r.value), r.err};
       }},
      {"backup_policy",
       [](AgentConfig& c) {
         auto r = c.GetBackupPolicy();
         // A null policy renders as "none", distinct from an empty decoded policy, which renders
         // as "{}".
         return Read{r.value ? controlrpc::PolicyToJson(*r.value) : "none", r.err};
       }},
      {"loop_sync_time",
       [](AgentConfig& c) {
         auto r = c.GetLoopSyncTime();
         // FormatDuration renders 90 s as "1m30s" and zero as "0s".
         return Read{FormatDuration(r.value), r.err};
       }},
      {"log_level",
       [](AgentConfig& c) {
         auto r = c.GetLogLevel();
         return Read{log::LevelString(r.value), r.err};
       }},
      {"insecure_skip_verify",
       [](AgentConfig& c) {
         auto r = c.GetInsecureSkipVerify();
         return Read{r.value ? "true" : "false", r.err};
       }},
      {"preserve_agent_id",
       [](AgentConfig& c) {
         auto r = c.GetPreserveAgentID();
         return Read{r.value ? "true" : "false", r.err};
       }},
  };
  return kGetters;
}

// kNoValue expects ErrConfigNoValue; kFailed expects some other error.
enum class Want { kOk, kNoValue, kFailed };

TEST_F(AgentConfigTest, StoredTextReadsAsValueWarningOrError) {
  const std::string kInvalid = "Returning default config value because stored one is invalid";
  struct Case {
    Case(std::string k, std::optional<std::string> s, std::string v, Want w = Want::kOk,
         std::string warning = "")
        : key(std::move(k)), stored(std::move(s)), value(std::move(v)), want(w),
          warning_error(std::move(warning)) {}
    std::string key;
    std::optional<std::string> stored;  // nullopt: key absent
    std::string value;
    Want want;
    std::string warning_error;  // the "error" of the invalid-value warning
  };
  // Two fallback styles are contrasted: last_backup_time rejects bad text with an error and "now",
  // while loop_sync_time, log_level and the flags return the default with no error and one
  // warning; a backup_policy that fails to decode reads as "none" with no error.
  const std::vector<Case> cases = {
      {"agent_id", std::nullopt, "", Want::kNoValue},
      {"agent_id", "a-1", "a-1"},
      {"tenant_id", std::nullopt, "", Want::kNoValue},
      {"tenant_id", "", ""},  // an empty text is a value
      {"commander_address", std::nullopt, "", Want::kNoValue},
      {"commander_address", "control:8443", "control:8443"},
      {"registration_address", std::nullopt, std::string(kDefaultRegistrationAddress)},
      {"registration_address", "", ""},
      {"registration_address", "reg:1234", "reg:1234"},
      {"registration_token", std::nullopt, ""},
      {"registration_token", "tok en", "tok en"},
      {"last_backup_id", std::nullopt, ""},
      {"last_backup_id", "b-9", "b-9"},

      {"last_backup_time", std::nullopt, "0 local"},
      {"last_backup_time", "86400", "86400 local"},
      {"last_backup_time", "-62135596800", "-62135596800 local"},
      {"last_backup_time", "+5", "5 local"},
      {"last_backup_time", "0090", "90 local"},
      {"last_backup_time", "", "now", Want::kFailed},
      {"last_backup_time", " 5", "now", Want::kFailed},
      {"last_backup_time", "1.5", "now", Want::kFailed},
      {"last_backup_time", "9223372036854775808", "now", Want::kFailed},

      {"backup_policy", std::nullopt, "none", Want::kNoValue},
      {"backup_policy", "null", "{}"},
      {"backup_policy", "{}", "{}"},
      {"backup_policy", R"({"schedule":"s","inclusions":["\\a"]})",
       R"({"schedule":"s","inclusions":["\\a"]})"},
      {"backup_policy", R"({"schedule":1})", "none"},
      {"backup_policy", R"({"inclusions":"\\a"})", "none"},
      {"backup_policy", "not json", "none"},
      {"backup_policy", "", "none"},

      {"loop_sync_time", std::nullopt, "1m0s"},
      {"loop_sync_time", "90", "1m30s"},
      {"loop_sync_time", "0090", "1m30s"},
      {"loop_sync_time", "0", "1m0s", Want::kOk, "value is <= 0"},
      {"loop_sync_time", "-5", "1m0s", Want::kOk, "value is <= 0"},
      {"loop_sync_time", "abc", "1m0s", Want::kOk,
       R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"loop_sync_time", "", "1m0s", Want::kOk, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"loop_sync_time", "9223372036854775807", "1m0s", Want::kOk, "value is too large"},

      {"log_level", std::nullopt, "INFO"},
      {"log_level", "warn", "WARN"},
      {"log_level", "Debug", "DEBUG"},
      {"log_level", "Warning", "INFO", Want::kOk, "unknown log level: WARNING"},
      {"log_level", "", "INFO", Want::kOk, "unknown log level: "},

      {"insecure_skip_verify", std::nullopt, "false"},
      {"insecure_skip_verify", "T", "true"},
      {"insecure_skip_verify", "1", "true"},
      {"insecure_skip_verify", "False", "false"},
      {"insecure_skip_verify", "yes", "false", Want::kOk,
       R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"insecure_skip_verify", "tRUE", "false", Want::kOk,
       R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},

      {"preserve_agent_id", std::nullopt, "false"},
      {"preserve_agent_id", "true", "true"},
      {"preserve_agent_id", "0", "false"},
      {"preserve_agent_id", "x", "false", Want::kOk,
       R"(strconv.ParseBool: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + (c.stored ? "'" + *c.stored + "'" : "(absent)"));
    // Cleared for each case so that only the key under test is present.
    store_->values.clear();
    if (c.stored) store_->values[c.key] = *c.stored;

    // Capture starts per case, so each case's warning count is its own.
    LogCapture logs;
    Read got = Getters().at(c.key)(*config_);
    EXPECT_EQ(got.value, c.value);
    switch (c.want) {
      case Want::kOk: EXPECT_FALSE(got.err) << got.err.Text(); break;
      case Want::kNoValue: EXPECT_TRUE(Is(got.err, sinkkit::ErrConfigNoValue)); break;
      case Want::kFailed:
        EXPECT_TRUE(got.err);
        EXPECT_FALSE(Is(got.err, sinkkit::ErrConfigNoValue));
        break;
    }
    auto lines = logs.Records();
    // An empty warning_error means the read must log nothing at all.
    if (c.warning_error.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].msg, kInvalid);
      EXPECT_EQ(lines[0].Value("key"), c.key);
      EXPECT_EQ(lines[0].Value("error"), c.warning_error);
    }
    // Reading never changes what is stored.
    if (c.stored) {
      EXPECT_EQ(store_->values[c.key], *c.stored);
    }
  }
}

TEST_F(AgentConfigTest, EmptyLastBackupTimeFailsWithTheNumberReadersError) {
  store_->values["last_backup_time"] = "";
  auto [t, err] = config_->GetLastBackupTime();
  // The empty-text failure is the ParseInt syntax error itself, with no wrapping.
  EXPECT_EQ(err.Text(), R"(strconv.ParseInt: parsing "": invalid syntax)");
}

TEST_F(AgentConfigTest, ZeroTimeReadsBackAsTheSameInstantInTheLocalZone) {
  // Time() is the year-1 zero time: it is stored as -62135596800 seconds and read back as the same
  // instant, in the local zone rather than UTC.
  ASSERT_FALSE(config_->SetLastBackupTime(Time()));
  EXPECT_EQ(store_->values["last_backup_time"], "-62135596800");
  auto [t, err] = config_->GetLastBackupTime();
  ASSERT_FALSE(err);
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t, Time());
  EXPECT_FALSE(t.IsUTC());
}

TEST_F(AgentConfigTest, StoreErrorsComeBackWithTheDocumentedValue) {
  const Error broken = Error::New("disk I/O error");
  // Every GetValue now fails, so each getter shows which value it pairs with a store error.
  store_->get_err = broken;
  const std::map<std::string, std::string> want = {
      {"agent_id", ""},          {"tenant_id", ""},
      {"commander_address", ""}, {"registration_address", ""},
      {"registration_token", ""}, {"last_backup_id", ""},
      {"last_backup_time", "now"}, {"backup_policy", "none"},
      {"loop_sync_time", "0s"},  {"log_level", "INFO"},
      {"insecure_skip_verify", "false"}, {"preserve_agent_id", "false"},
  };
  // Guards the table: a getter added to Getters without an entry here fails this check.
  ASSERT_EQ(want.size(), Getters().size());
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    Read got = Getters().at(key)(*config_);
    EXPECT_TRUE(Is(got.err, broken));
    EXPECT_EQ(got.value, value);
  }
}

TEST_F(AgentConfigTest, SettersWriteTheTextForm) {
  controlrpc::BackupPolicy policy;
  // The angle bracket in the schedule appears escaped as u003c in the stored JSON below.
  policy.set_schedule("{\"a\":\"<\"}");
  policy.add_exclusions("\\tmp");
  struct Case {
    std::string key;
    std::function<Error()> set;
    std::string stored;
  };
  // Setters check nothing: a time's fractional seconds are dropped, durations truncate toward zero
  // (90900ms to "90", -1500ms to "-1"), and the level value -2 is written as "DEBUG".
  const std::vector<Case> cases = {
      {"agent_id", [&] { return config_->SetAgentID("id"); }, "id"},
      {"tenant_id", [&] { return config_->SetTenantID("t"); }, "t"},
      {"commander_address", [&] { return config_->SetCommanderAddress("c:1"); }, "c:1"},
      {"registration_address", [&] { return config_->SetRegistrationAddress("r"); }, "r"},
      {"registration_token", [&] { return config_->SetRegistrationToken(""); }, ""},
      {"last_backup_id", [&] { return config_->SetLastBackupID("b"); }, "b"},
      {"last_backup_id", [&] { return config_->ResetLastBackupID(); }, ""},
      {"last_backup_time", [&] { return config_->SetLastBackupTime(Time::Unix(86400, 999999999)); },
       "86400"},
      {"last_backup_time", [&] { return config_->SetLastBackupTime(Time::Unix(-1, 500000000)); },
       "-1"},
      {"backup_policy", [&] { return config_->SetBackupPolicy(controlrpc::BackupPolicy()); }, "{}"},
      {"backup_policy", [&] { return config_->SetBackupPolicy(policy); },
       R"({"schedule":"{\"a\":\"\u003c\"}","exclusions":["\\tmp"]})"},
      {"loop_sync_time", [&] { return config_->SetLoopSyncTime(90900ms); }, "90"},
      {"loop_sync_time", [&] { return config_->SetLoopSyncTime(-1500ms); }, "-1"},
      {"log_level", [&] { return config_->SetLogLevel(log::LevelWarning); }, "WARN"},
      {"log_level", [&] { return config_->SetLogLevel(static_cast<log::Level>(-2)); }, "DEBUG"},
      {"insecure_skip_verify", [&] { return config_->SetInsecureSkipVerify(false); }, "false"},
      {"insecure_skip_verify", [&] { return config_->SetInsecureSkipVerify(true); }, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " <- " + c.stored);
    ASSERT_FALSE(c.set());
    // at() also fails the test if the setter wrote under a different key.
    EXPECT_EQ(store_->values.at(c.key), c.stored);
  }

  store_->values["preserve_agent_id"] = "true";
  ASSERT_FALSE(config_->ResetPreserveAgentID());
  // ResetPreserveAgentID removes the key rather than storing false, and the getter then reads the
  // absence as false with no error.
  EXPECT_EQ(store_->values.count("preserve_agent_id"), 0u);
  auto [preserve, err] = config_->GetPreserveAgentID();
  EXPECT_FALSE(err);
  EXPECT_FALSE(preserve);

  const Error full = Error::New("database or disk is full");
  // With writes failing, setters pass the store's error on, so Is finds it.
  store_->set_err = full;
  EXPECT_TRUE(Is(config_->SetRegistrationToken("x"), full));
  EXPECT_TRUE(Is(config_->SetBackupPolicy(policy), full));
}

TEST_F(AgentConfigTest, TurningVerificationOffIsLoggedWithoutValues) {
  LogCapture logs;
  // Turning verification on logs nothing; only a successful write of true warns, and the record
  // carries the key.
  ASSERT_FALSE(config_->SetInsecureSkipVerify(false));
  EXPECT_TRUE(logs.Records().empty());
  ASSERT_FALSE(config_->SetInsecureSkipVerify(true));
  auto lines = logs.Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Value("key"), "insecure_skip_verify");
}

TEST_F(AgentConfigTest, InitializeConfigStoresOnlySeedKeysInOrder) {
  LogCapture logs;
  // A non-seed key already stored must survive the seed.
  store_->values["agent_id"] = "kept";
  ASSERT_FALSE(config_->InitializeConfig({
      {"main", "log_level", "debug"},
      {"", "agent_id", "x"},
      {"other", "registration_token", "secret"},
      {"", "loop_sync_time", "bogus"},  // unchecked
      {"a", "registration_address", "first:1"},
      {"b", "registration_address", "second:2"},
      {"", "LOG_LEVEL", "error"},  // keys match exactly
      {"", "insecure_skip_verify", "0"},
  }));
  const std::map<std::string, std::string, std::less<>> want = {
      {"agent_id", "kept"},
      {"log_level", "debug"},
      {"loop_sync_time", "bogus"},
      {"registration_address", "second:2"},
      {"insecure_skip_verify", "0"},
  };
  // Seed order decides duplicates, so second:2 wins; registration_token, agent_id and LOG_LEVEL
  // are dropped, and bogus is stored unchecked.
  EXPECT_EQ(store_->values, want);
  // A stored "0" for skip-verify parses as false, so no warning is logged.
  EXPECT_TRUE(logs.Records().empty());

  // "T" parses as true, so this seed logs one skip-verify warning.
  ASSERT_FALSE(config_->InitializeConfig({{"", "insecure_skip_verify", "T"}}));
  auto lines = logs.Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Value("key"), "insecure_skip_verify");
}

TEST_F(AgentConfigTest, InitializeConfigReportsAFailedWrite) {
  LogCapture logs;
  const Error locked = Error::New("database is locked");
  store_->set_err = locked;
  Error err = config_->InitializeConfig({
      {"", "log_level", "debug"},
      {"", "loop_sync_time", "30"},
  });
  EXPECT_TRUE(Is(err, locked));
  // Only the first failing key appears in the returned error; the second failure is logged but not
  // returned.
  EXPECT_EQ(err.Text(), "failed to store log_level - database is locked");
  // The second entry was still tried.
  EXPECT_EQ(store_->set_keys, (std::vector<std::string>{"log_level", "loop_sync_time"}));
  auto lines = logs.Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg, "Failed to store config value");
  EXPECT_EQ(lines[0].Value("key"), "log_level");
  EXPECT_EQ(lines[1].Value("key"), "loop_sync_time");
}

TEST_F(AgentConfigTest, DeleteConfigRemovesEverySetting) {
  ASSERT_FALSE(config_->SetAgentID("a"));
  ASSERT_FALSE(config_->SetLogLevel(log::LevelDebug));
  ASSERT_FALSE(config_->DeleteConfig());
  EXPECT_TRUE(store_->values.empty());
  // Afterwards a key reads as absent again, as it did before any write.
  EXPECT_TRUE(Is(config_->GetAgentID().err, sinkkit::ErrConfigNoValue));
}

}  // namespace
}  // namespace strova::data
