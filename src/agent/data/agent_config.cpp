/*
 * Implements AgentConfig's typed getters and setters as text conversions over the owned
 * ConfigProvider. Each getter reads one key's text, maps the store's ErrConfigNoValue to a default
 * where the setting has one, and parses numbers and booleans with the local ParseInt and
 * ParseBool, whose error texts follow the strconv wording. Invalid stored text for loop sync time,
 * log level and the boolean flags is logged through WarnInvalid and replaced by the default, while
 * other store errors go back to the caller. Setters write the text form directly, and
 * InitializeConfig filters seed entries through kSeedKeys before writing.
 */
#include "agent/data/agent_config.h"

#include <array>
#include <limits>

#include "controlrpc/json_form.h"
#include "log/log.h"

namespace strova::data {

namespace {

constexpr const char* kInvalidValueWarning =
    "Returning default config value because stored one is invalid";

// A base-10 signed 64-bit integer: an optional sign, then digits only.
Result<int64_t> ParseInt(std::string_view s) {
  // Builds every failure with the quoted input, e.g. strconv.ParseInt: parsing "abc": invalid
  // syntax.
  auto fail = [&](const char* why) {
    return Error::New("strconv.ParseInt: parsing " + log::Quote(s) + ": " + why);
  };
  size_t i = 0;
  bool negative = false;
  // A sign is consumed only at position zero; a second sign or an inner space is later rejected as
  // a non-digit.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Empty text and a lone sign both land here with no digits to parse.
  if (i == s.size()) return fail("invalid syntax");
  // Accumulate as a negative number so the minimum value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    int digit = s[i] - '0';
    // Rejects before multiplying: v*10-digit stays at or above the minimum exactly when v is at
    // least (kMin+digit)/10. For "9223372036854775808" the last step passes with v equal to that
    // bound, v reaches kMin, and the positive check below rejects it.
    if (v < (kMin + digit) / 10) return fail("value out of range");
    v = v * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so only a minus sign may keep it.
    if (v == kMin) return fail("value out of range");
    v = -v;
  }
  return v;
}

// Accepts exactly the twelve listed spellings; mixed case such as "tRUE" and words such as "yes"
// are errors.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false",
                                                             "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return Error::New("strconv.ParseBool: parsing " + log::Quote(s) + ": invalid syntax");
}

void WarnInvalid(std::string_view key, const Error& err) {
  log::Warn(kInvalidValueWarning, "key", key, "error", err);
}

void WarnSkipVerify() {
  log::Warn("TLS certificate verification of the agent's services is turned off",
            "key", kConfigKeyInsecureSkipVerify);
}

// The keys that seed files and configuration tasks may set.
constexpr std::array<std::string_view, 4> kSeedKeys = {
    kConfigKeyRegistrationAddress, kConfigKeyLogLevel, kConfigKeyLoopSyncTime,
    kConfigKeyInsecureSkipVerify};

}  // namespace

// Only ErrConfigNoValue becomes the fallback; any other store error is returned with no value.
Result<std::string> AgentConfig::GetTextOr(std::string_view key, std::string_view fallback) {
  auto [value, err] = provider_->GetValue(key);
  if (Is(err, sinkkit::ErrConfigNoValue)) return std::string(fallback);
  if (err) return err;
  return std::move(value);
}

Result<std::string> AgentConfig::GetAgentID() { return provider_->GetValue(kConfigKeyAgentId); }
Error AgentConfig::SetAgentID(std::string_view id) {
  return provider_->SetValue(kConfigKeyAgentId, id);
}

Result<std::string> AgentConfig::GetTenantID() {
  return provider_->GetValue(kConfigKeyTenantId);
}
Error AgentConfig::SetTenantID(std::string_view id) {
  return provider_->SetValue(kConfigKeyTenantId, id);
}

Result<std::string> AgentConfig::GetCommanderAddress() {
  return provider_->GetValue(kConfigKeyCommanderAddress);
}
Error AgentConfig::SetCommanderAddress(std::string_view address) {
  return provider_->SetValue(kConfigKeyCommanderAddress, address);
}

Result<std::string> AgentConfig::GetRegistrationAddress() {
  return GetTextOr(kConfigKeyRegistrationAddress, kDefaultRegistrationAddress);
}
Error AgentConfig::SetRegistrationAddress(std::string_view address) {
  return provider_->SetValue(kConfigKeyRegistrationAddress, address);
}

Result<std::string> AgentConfig::GetRegistrationToken() {
  return GetTextOr(kConfigKeyRegistrationToken, "");
}
Error AgentConfig::SetRegistrationToken(std::string_view token) {
  return provider_->SetValue(kConfigKeyRegistrationToken, token);
}

Result<std::string> AgentConfig::GetLastBackupID() {
  return GetTextOr(kConfigKeyLastBackupId, "");
}
Error AgentConfig::SetLastBackupID(std::string_view id) {
  return provider_->SetValue(kConfigKeyLastBackupId, id);
}
Error AgentConfig::ResetLastBackupID() { return provider_->SetValue(kConfigKeyLastBackupId, ""); }

Result<Time> AgentConfig::GetLastBackupTime() {
  auto [text, err] = provider_->GetValue(kConfigKeyLastBackupTime);
  // An absent key is the epoch (0 seconds), not an error.
  if (Is(err, sinkkit::ErrConfigNoValue)) return Time::Unix(DEFAULT_CONFIG_LAST_BACKUP_TIMESTAMP);
  // Store and parse errors both carry the current time as the value alongside the error.
  if (err) return Result<Time>(Time::Now(), err);
  auto [seconds, perr] = ParseInt(text);
  if (perr) return Result<Time>(Time::Now(), perr);
  return Time::Unix(seconds);
}

Error AgentConfig::SetLastBackupTime(const Time& t) {
  return provider_->SetValue(kConfigKeyLastBackupTime, std::to_string(t.Unix()));
}

Result<std::unique_ptr<controlrpc::BackupPolicy>> AgentConfig::GetBackupPolicy() {
  auto [text, err] = provider_->GetValue(kConfigKeyBackupPolicy);
  if (err) return err;  // ErrConfigNoValue included
  auto [policy, perr] = controlrpc::ParsePolicyJson(text);
  // Text that does not decode yields a null policy with no error, unlike a missing key, which
  // keeps ErrConfigNoValue.
  if (perr) return std::unique_ptr<controlrpc::BackupPolicy>();
  return std::make_unique<controlrpc::BackupPolicy>(std::move(policy));
}

Error AgentConfig::SetBackupPolicy(const controlrpc::BackupPolicy& policy) {
  return provider_->SetValue(kConfigKeyBackupPolicy, controlrpc::PolicyToJson(policy));
}

Result<std::chrono::nanoseconds> AgentConfig::GetLoopSyncTime() {
  const std::chrono::nanoseconds fallback = DEFAULT_CONFIG_LOOP_SYNC_TIME;
  auto [text, err] = provider_->GetValue(kConfigKeyLoopSyncTime);
  if (Is(err, sinkkit::ErrConfigNoValue)) return fallback;
  if (err) return err;  // with a zero duration
  auto [seconds, perr] = ParseInt(text);
  // Zero and negative counts are treated as invalid and fall back like unparsable text.
  if (!perr && seconds <= 0) perr = Error::New("value is <= 0");
  // A count of seconds that no duration can hold would wrap around into a
  // nonsense interval.
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  // kMaxSeconds is 9223372036, so the maximum int64 text is rejected here rather than overflowing
  // in the nanoseconds conversion.
  if (!perr && seconds > kMaxSeconds) perr = Error::New("value is too large");
  if (perr) {
    WarnInvalid(kConfigKeyLoopSyncTime, perr);
    return fallback;
  }
  // E.g. "90" becomes 90 s, and "0090" parses to the same.
  return std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

Error AgentConfig::SetLoopSyncTime(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero: 90.9 s stores "90" and -1.5 s stores "-1", which the
  // getter would later reject as <= 0.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return provider_->SetValue(kConfigKeyLoopSyncTime, std::to_string(seconds));
}

Result<log::Level> AgentConfig::GetLogLevel() {
  auto [text, err] = provider_->GetValue(kConfigKeyLogLevel);
  if (Is(err, sinkkit::ErrConfigNoValue)) return DEFAULT_CONFIG_LOG_LEVEL;
  // A store error returns the default level together with the error, whereas a parse failure hides
  // behind a warning.
  if (err) return Result<log::Level>(DEFAULT_CONFIG_LOG_LEVEL, err);
  auto [level, perr] = log::ParseLogLevel(text);
  if (perr) {
    WarnInvalid(kConfigKeyLogLevel, perr);
    return DEFAULT_CONFIG_LOG_LEVEL;
  }
  return level;
}

Error AgentConfig::SetLogLevel(log::Level level) {
  return provider_->SetValue(kConfigKeyLogLevel, log::LevelString(level));
}

Result<bool> AgentConfig::GetBool(std::string_view key) {
  auto [text, err] = provider_->GetValue(key);
  // Absent and invalid text both read as false; only a store error reaches the caller.
  if (Is(err, sinkkit::ErrConfigNoValue)) return false;
  if (err) return err;
  auto [value, perr] = ParseBool(text);
  if (perr) {
    WarnInvalid(key, perr);
    return false;
  }
  return value;
}

Result<bool> AgentConfig::GetInsecureSkipVerify() { return GetBool(kConfigKeyInsecureSkipVerify); }

Error AgentConfig::SetInsecureSkipVerify(bool skip) {
  Error err = provider_->SetValue(kConfigKeyInsecureSkipVerify, skip ? "true" : "false");
  // Warns only after a successful write of true; turning verification back on logs nothing.
  if (!err && skip) WarnSkipVerify();
  return err;
}

Result<bool> AgentConfig::GetPreserveAgentID() { return GetBool(kConfigKeyPreserveAgentId); }

Error AgentConfig::ResetPreserveAgentID() {
  return provider_->DeleteValue(kConfigKeyPreserveAgentId);
}

Error AgentConfig::InitializeConfig(const std::vector<sinkkit::GroupKeyValue>& values) {
  Error first;
  for (const auto& v : values) {
    bool accepted = false;
    // Keys compare exactly, so a differently cased key such as LOG_LEVEL is skipped; the entry's
    // group plays no part.
    for (auto key : kSeedKeys) accepted = accepted || v.Key == key;
    if (!accepted) continue;
    if (Error err = provider_->SetValue(v.Key, v.Value)) {
      log::Warn("Failed to store config value", "key", v.Key, "error", err);
      // Keeps the first failure, wrapped with its key, and carries on, so later entries are still
      // attempted.
      if (!first) first = Wrap(err, "failed to store " + v.Key + " - ");
      continue;
    }
    // The warning follows only a stored value that parses as true; an unparsable value is stored
    // but not warned about.
    if (v.Key == kConfigKeyInsecureSkipVerify) {
      auto [skip, perr] = ParseBool(v.Value);
      if (!perr && skip) WarnSkipVerify();
    }
  }
  return first;
}

Error AgentConfig::DeleteConfig() { return provider_->DeleteConfig(); }

Error AgentConfig::Close() { return provider_->Close(); }

}  // namespace strova::data
