/*
 * Starts the agent and keeps it running until its context ends. Run opens a status notifier first,
 * so that every later start-up failure can be logged and shown through it. It then opens the
 * settings and secrets handles, settles the agent ID, applies a clean-up, a seed file and the
 * command-line overrides, and builds an authenticated, throttled service connector. An
 * AgentExecuter runs under a backoff loop, and Run waits for its runners before returning. Scope
 * guards close the settings handle and then set the Stopped state on every return.
 */
#include "agent/agent.h"

#include <mutex>
#include <thread>

#include "agent/executer.h"
#include "agent/tasks/backup_history.h"
#include "agent/log_error.h"
#include "agent/status/status.h"
#include "agent/tasks/helpers/backoff_loop.h"
#include "controldb/jsonfields/throttling/throttling.h"
#include "platform/privilege/privilege.h"
#include "security/secrets/secret_provider.h"
#include "sinkkit/config_provider.h"
#include "log/log.h"
#include "sinkkit/seed_file.h"
#include "sinkkit/throttled_conn.h"

namespace strova::agent {


Error Init() { return platform::privilege::EnableRestorePrivilege(); }

std::function<int64_t()> NewTransferRater(std::shared_ptr<data::AgentConfig> cfg,
                                          std::shared_ptr<status::StatusNotifier> notifier,
                                          std::function<Time()> now) {
  // The mutex is shared by every call of the returned function, so concurrent callers read the
  // policy from the one settings handle one at a time. Parsing the rule and reading the clock
  // happen outside the lock.
  auto mu = std::make_shared<std::mutex>();
  return [cfg, notifier, now, mu]() -> int64_t {
    std::unique_ptr<controlrpc::BackupPolicy> policy;
    {
      std::lock_guard lock(*mu);
      auto [p, err] = cfg->GetBackupPolicy();
      // A missing value is not reported. When no policy comes back, the rate is unlimited. Any
      // other read error is shown on the tray as a ConfigError and also lifts the limit.
      if (err && !Is(err, sinkkit::ErrConfigNoValue)) {
        LogError(*notifier, status::ConfigError, "Failed to get backup policy", "error", err);
        return throttling::Unlimited;
      }
      policy = std::move(p);
    }
    if (!policy) return throttling::Unlimited;
    // Parse or evaluation failures are only logged and fall back to Unlimited, so a bad rule lifts
    // the limit rather than stopping transfers.
    auto [rule, perr] = throttling::FromString(policy->throttling());
    if (perr) {
      log::Warn("Failed to parse backup policy throttling", "error", perr);
      return throttling::Unlimited;
    }
    // The limit in force is chosen by the current time from `now`, so one rule can give different
    // limits at different times.
    auto [limit, gerr] = rule.GetThrottle(now());
    if (gerr) {
      log::Warn("Failed to get active throttle", "error", gerr);
      return throttling::Unlimited;
    }
    return limit;
  };
}

namespace {

// Sets Stopped on every way out of Run, after the handles are released.
struct StoppedOnExit {
  std::shared_ptr<status::StatusNotifier> notifier;
  ~StoppedOnExit() { notifier->SetState(status::Stopped); }
};

}  // namespace

Error Run(const Ctx& ctx, const Env& env, const AgentRunRequest& req, RunOptions opts) {
  // Unset options fall back to providers built from env. These lambdas capture env by reference,
  // so env must outlive the run.
  if (!opts.configCreator) opts.configCreator = std::make_shared<implAgentConfigProvider>(env);
  if (!opts.openHistory) {
    opts.openHistory = [&env](const std::string& dataDir) {
      return tasks::GetBackupHistoryProvider(dataDir, env);
    };
  }
  if (!opts.services) {
    opts.services = [&env](std::shared_ptr<helpers::ServiceClientCreator> c) {
      return DefaultServices(env, std::move(c));
    };
  }
  // When env.Now is set, it replaces the timing clock used below by the rater and the executer.
  if (env.Now) opts.timings.now = env.Now;
  log::Info("Starting agent execution loop", "version", status::AGENT_VERSION);
  // The notifier comes first because every later failure goes through `fail`, which needs it to
  // show a ConfigError on the tray.
  auto [notifier, nerr] = status::CreateIPCStatusNotifier(ctx, opts.tray);
  if (nerr) {
    log::Error("Failed to create status notifier", "error", nerr);
    return nerr;
  }
  notifier->SetState(status::Starting);
  // Declared before closeCfg, so its destructor runs after the settings handle is closed.
  StoppedOnExit stopped{notifier};
  auto fail = [&](std::string_view msg, const Error& err) {
    LogError(*notifier, status::ConfigError, msg, "error", err);
    return err;
  };

  auto [dataDir, derr] = env.DataDirectory();
  if (derr) return fail("Failed to get agent data directory", derr);
  log::Info("Loaded agent data folder", "path", dataDir);

  auto [cfgHandle, cerr] = opts.configCreator->CreateAgentConfig();
  if (cerr) return fail("Failed to create agent config", cerr);
  std::shared_ptr<data::AgentConfig> cfg = std::move(cfgHandle);
  // Closes the settings handle on every return from here on; the close error is dropped.
  struct CloseOnExit {
    std::shared_ptr<data::AgentConfig> cfg;
    ~CloseOnExit() { (void)cfg->Close(); }
  } closeCfg{cfg};
  auto [secrets, serr] = opts.configCreator->CreateAgentSecrets();
  if (serr) return fail("Failed to create agent secrets manager", serr);

  // A clean-up runs when the request asks for one, or when neither the settings nor the secrets
  // hold an agent ID.
  bool cleanUp = req.CleanUp;
  auto [agentID, ierr] = cfg->GetAgentID();
  if (ierr && !Is(ierr, sinkkit::ErrConfigNoValue)) return fail("Failed to get agent ID", ierr);
  // Only ErrConfigNoValue reaches here. The ID is recovered from the secrets and written back to
  // the settings. If the secrets report ErrNotExist, the agent is treated as new and its data is
  // cleaned.
  if (ierr) {
    auto [secretID, sierr] = secrets->GetAgentID();
    if (sierr && !Is(sierr, secrets::ErrNotExist)) {
      return fail("Failed to recover agent ID from secrets", sierr);
    }
    if (sierr) {
      cleanUp = true;
    } else {
      log::Info("Recovered agent ID from secrets", "id", secretID);
      if (Error e = cfg->SetAgentID(secretID)) return fail("Failed to store agent ID", e);
      agentID = secretID;
    }
  }
  if (cleanUp) {
    log::Info("Starting agent data cleanup");
    // The clean-up clears the settings, the secrets' ID and keys, then the backup history. The
    // first failure ends the run, leaving the later steps undone.
    if (Error e = cfg->DeleteConfig()) return fail("Failed to delete agent config", e);
    if (Error e = secrets->DeleteAgentID()) return fail("Failed to delete agent ID from secrets", e);
    if (Error e = secrets->RemoveKeys()) return fail("Failed to remove any pre-existing keys", e);
    auto [history, herr] = opts.openHistory(dataDir);
    if (herr) return fail("Failed to get backup history provider", herr);
    Error derr = history->Delete();
    // The history is closed before its delete error is checked, so a failed delete still releases
    // it.
    history->Close();
    if (derr) return fail("Failed to delete backup history", derr);
    // An encryption key override is applied only as part of a clean-up.
    if (!req.EncryptionKey.empty()) {
      log::Info("Received override for encryption key");
      if (Error e = secrets->SetCustomerEncryptionKey(req.EncryptionKey)) {
        return fail("Failed to set customer encryption key", e);
      }
    }
  }

  // The second settings migration sets this flag for an agent enrolled before it. The ID is copied
  // to the secrets once and the flag is reset, so later runs skip this step.
  auto [preserve, perr] = cfg->GetPreserveAgentID();
  if (perr) return fail("Failed to get preserve agent ID flag", perr);
  if (preserve) {
    log::Info("Preserving agent ID to secrets");
    if (Error e = secrets->SetAgentID(agentID)) return fail("Failed to preserve agent ID to secrets", e);
    if (Error e = cfg->ResetPreserveAgentID()) return fail("Failed to reset preserve agent ID flag", e);
  }

  if (!req.SeedFile.empty()) {
    log::Info("Received seed file path", "path", req.SeedFile);
    bool othersMayRead = false;
    auto [entries, e] = sinkkit::ParseInitializationFile(req.SeedFile, &othersMayRead);
    if (e) return fail("Failed to parse seed file", e);
    // The seed file, kept readable by root only, is how a service gets its
    // registration token without a command line that every local user can
    // read. Only at start-up: a configuration task never sets it.
    const std::string* token = nullptr;
    for (const auto& entry : entries) {
      // If the file holds several registration-token entries, the last one wins.
      if (entry.Key == data::CONFIG_KEY_REGISTRATION_TOKEN) token = &entry.Value;
    }
    // A token that others may read is refused before anything of the file
    // is stored.
    if (token != nullptr && othersMayRead) {
      return fail("Failed to parse seed file",
                  Error::New("seed file " + req.SeedFile +
                             " holds the registration token and is readable by other users; make it "
                             "root's only: chmod 600 " + req.SeedFile));
    }
    // Every entry, the token included, is stored first; the token is then also set through
    // SetRegistrationToken.
    if (Error ie = cfg->InitializeConfig(entries)) return fail("Failed to initialize agent config", ie);
    if (token != nullptr) {
      log::Info("Received registration token from seed file");
      if (Error e = cfg->SetRegistrationToken(*token)) {
        return fail("Failed to set registration token", e);
      }
    }
  }
  // Command-line overrides are applied after the seed file, so they replace its address and token.
  if (!req.RegistrationHost.empty()) {
    log::Info("Received override for registration service address", "address",
              req.RegistrationHost);
    if (Error e = cfg->SetRegistrationAddress(req.RegistrationHost)) {
      return fail("Failed to set registration address", e);
    }
  }
  if (!req.RegistrationToken.empty()) {
    // The token is a credential: its value is never logged.
    log::Info("Received override for registration token");
    if (Error e = cfg->SetRegistrationToken(req.RegistrationToken)) {
      return fail("Failed to set registration token", e);
    }
  }

  // These settings are read after all overrides, so the log level and the TLS choice are the
  // values stored now.
  auto [level, lerr] = cfg->GetLogLevel();
  if (lerr) return fail("Failed to get log level", lerr);
  log::SetLogLevel(level);
  auto [insecure, ierr2] = cfg->GetInsecureSkipVerify();
  if (ierr2) return fail("Failed to get security config", ierr2);
  auto [key, kerr] = secrets->GetPrivateKey();
  if (kerr) return fail("Failed to get private key", kerr);

  // Wrapping the rater in a cache with rateCacheExpiry keeps the settings from being read on every
  // rate query.
  sinkkit::Rater rater = sinkkit::Cache<int64_t>(
      NewTransferRater(cfg, notifier, opts.timings.now), opts.timings.rateCacheExpiry);
  std::vector<helpers::ConnectorModifier> options = {
      helpers::WithAuth(key), helpers::WithTransferRater(rater), helpers::WithInsecure(insecure)};
  std::shared_ptr<helpers::ServiceClientCreator> connector =
      helpers::CreateGRPCServiceClientCreator(options);

  AgentExecuter executer;
  executer.ServiceCreator = connector;
  executer.ConfigCreator = opts.configCreator;
  executer.StatusNotifier = notifier;
  executer.services = opts.services(connector);
  executer.timings = opts.timings;
  executer.env = &env;
  // The loop repeats executer.Run, backing off between MIN_AGENT_LOOP_BACKOFF and
  // MAX_AGENT_LOOP_BACKOFF, until ctx ends.
  helpers::BackoffStep step = [&executer](const Ctx& c) { return executer.Run(c); };
  // Called once start-up has succeeded, just before the loop begins.
  if (opts.started) opts.started();
  helpers::BackoffLoop(ctx, step, MIN_AGENT_LOOP_BACKOFF, MAX_AGENT_LOOP_BACKOFF,
                       opts.timings.backoffWait);
  // Runners may still be working after the loop returns. Run polls IsDone every runnerPoll and
  // joins them before the secrets and settings handles are closed.
  log::Info("Agent execution loop returned, waiting for runners to return");
  while (!executer.IsDone()) std::this_thread::sleep_for(opts.timings.runnerPoll);
  executer.JoinRunners();
  (void)secrets->Close();
  return {};
}

}  // namespace strova::agent
