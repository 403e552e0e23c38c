// The agent's typed settings over a text key/value store (the table `config`
// of config.sqlite, opened by agent::AgentConfigProvider).
//
// Each setting has its own text form, default and fallback:
//   - agent_id, tenant_id, commander_address, backup_policy: an absent key
//     is sinkkit::ErrConfigNoValue, which callers test with Is();
//   - registration_address, registration_token, last_backup_id: absent reads
//     as the built-in endpoint or the empty text;
//   - last_backup_time: absent reads as the Unix epoch; a stored text that is
//     not a decimal integer is an error;
//   - loop_sync_time, log_level, insecure_skip_verify, preserve_agent_id:
//     absent or invalid reads as the default, an invalid one with the warning
//     "Returning default config value because stored one is invalid";
//   - backup_policy that does not decode: no policy and no error.
// Any other store error is returned with the value the getter documents.
//
// A handle belongs to the thread that opened it. Values are never logged:
// the registration token is a credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controlrpc/control.pb.h"
#include "core/error.h"
#include "core/result.h"
#include "core/timeval.h"
#include "sinkkit/config_provider.h"
#include "log/log.h"
#include "sinkkit/seed_file.h"

namespace strova::data {

// Whole Unix seconds.
inline constexpr int64_t DEFAULT_CONFIG_LAST_BACKUP_TIMESTAMP = 0;
inline constexpr std::chrono::seconds DEFAULT_CONFIG_LOOP_SYNC_TIME{60};
inline constexpr log::Level DEFAULT_CONFIG_LOG_LEVEL = log::LevelInfo;
// The registration service used when none is configured. A reserved name
// that never resolves: an agent that was given no address must not enrol
// with a service somebody else runs. No port, so 443 applies.
inline constexpr std::string_view kDefaultRegistrationAddress = "registration.strova.example";

inline constexpr std::string_view kConfigKeyAgentId = "agent_id";
inline constexpr std::string_view kConfigKeyTenantId = "tenant_id";
inline constexpr std::string_view kConfigKeyCommanderAddress = "commander_address";
inline constexpr std::string_view kConfigKeyRegistrationAddress = "registration_address";
inline constexpr std::string_view kConfigKeyRegistrationToken = "registration_token";
inline constexpr std::string_view kConfigKeyLastBackupId = "last_backup_id";
inline constexpr std::string_view kConfigKeyLastBackupTime = "last_backup_time";
inline constexpr std::string_view kConfigKeyBackupPolicy = "backup_policy";
inline constexpr std::string_view kConfigKeyLoopSyncTime = "loop_sync_time";
inline constexpr std::string_view kConfigKeyLogLevel = "log_level";
inline constexpr std::string_view kConfigKeyInsecureSkipVerify = "insecure_skip_verify";
inline constexpr std::string_view kConfigKeyPreserveAgentId = "preserve_agent_id";

class AgentConfig {
 public:
  // Takes ownership of the store; Close closes it.
  explicit AgentConfig(std::unique_ptr<sinkkit::ConfigProvider> provider)
      : provider_(std::move(provider)) {}

  Result<std::string> GetAgentID();
  Error SetAgentID(std::string_view id);

  Result<std::string> GetTenantID();
  Error SetTenantID(std::string_view id);

  Result<std::string> GetCommanderAddress();
  Error SetCommanderAddress(std::string_view address);

  Result<std::string> GetRegistrationAddress();
  Error SetRegistrationAddress(std::string_view address);

  Result<std::string> GetRegistrationToken();
  Error SetRegistrationToken(std::string_view token);

  Result<std::string> GetLastBackupID();
  Error SetLastBackupID(std::string_view id);
  // Stores the empty text; the key stays.
  Error ResetLastBackupID();

  // In the local zone. On an error the value is the current time.
  Result<Time> GetLastBackupTime();
  // Whole seconds since the epoch; the year-1 zero time is -62135596800.
  Error SetLastBackupTime(const Time& t);

  // nullptr when no policy is stored (with ErrConfigNoValue), when the stored
  // text does not decode (no error), and on a store error.
  Result<std::unique_ptr<controlrpc::BackupPolicy>> GetBackupPolicy();
  Error SetBackupPolicy(const controlrpc::BackupPolicy& policy);

  // Zero on a store error.
  Result<std::chrono::nanoseconds> GetLoopSyncTime();
  // Whole seconds, truncated towards zero.
  // Kept though nothing in the agent calls it: the agreed setter of its key.
  Error SetLoopSyncTime(std::chrono::nanoseconds d);

  Result<log::Level> GetLogLevel();
  // Kept though nothing in the agent calls it: the agreed setter of its key.
  Error SetLogLevel(log::Level level);

  Result<bool> GetInsecureSkipVerify();
  // Kept though nothing in the agent calls it: the agreed setter of this key.
  Error SetInsecureSkipVerify(bool skip);

  Result<bool> GetPreserveAgentID();
  // Deletes the key.
  Error ResetPreserveAgentID();

  // Stores the entries whose key is registration_address, log_level,
  // loop_sync_time or insecure_skip_verify, in order and unchecked (a later
  // duplicate wins); the group is ignored and so are other keys. An entry
  // that cannot be stored is logged and the remaining ones are still stored;
  // the first such failure is returned.
  Error InitializeConfig(const std::vector<sinkkit::GroupKeyValue>& values);

  // Removes every setting.
  Error DeleteConfig();
  Error Close();

  sinkkit::ConfigProvider& Provider() { return *provider_; }

 private:
  // The stored text, or `fallback` with no error when the key is absent.
  Result<std::string> GetTextOr(std::string_view key, std::string_view fallback);
  Result<bool> GetBool(std::string_view key);

  std::unique_ptr<sinkkit::ConfigProvider> provider_;
};

}  // namespace strova::data
