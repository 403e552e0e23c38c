#include "agent/runtime/agent.h"

#include <mutex>
#include <thread>

#include "agent/runtime/executer.h"
#include "agent/backup/backup_history.h"
#include "agent/log_error.h"
#include "agent/status/status.h"
#include "agent/rpc/backoff_loop.h"
#include "controldb/jsonfields/throttling/throttling.h"
#include "platform/fs/folder_lock.h"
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
  auto mu = std::make_shared<std::mutex>();
  return [cfg, notifier, now, mu]() -> int64_t {
    std::unique_ptr<controlrpc::BackupPolicy> policy;
    {
      std::lock_guard lock(*mu);
      auto [p, err] = cfg->GetBackupPolicy();
      if (err && !Is(err, sinkkit::ErrConfigNoValue)) {
        LogError(*notifier, status::ConfigError, "Failed to get backup policy", "error", err);
        return throttling::Unlimited;
      }
      policy = std::move(p);
    }
    if (!policy) return throttling::Unlimited;
    auto [rule, perr] = throttling::FromString(policy->throttling());
    if (perr) {
      log::Warn("Failed to parse backup policy throttling", "error", perr);
      return throttling::Unlimited;
    }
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

// What a caller leaves unset is the program's own: settings and secrets over
// env, the history store in the data directory and the gRPC services.
void FillDefaults(const Env& env, RunOptions& opts) {
  if (!opts.config_creator) opts.config_creator = std::make_shared<implAgentConfigProvider>(env);
  if (!opts.open_history) {
    opts.open_history = [&env](const std::string& data_dir) {
      return tasks::GetBackupHistoryProvider(data_dir, env);
    };
  }
  if (!opts.services) {
    opts.services = [&env](std::shared_ptr<helpers::ServiceClientCreator> c) {
      return DefaultServices(env, std::move(c));
    };
  }
  if (env.now) opts.timings.now = env.now;
}

// The start-up of one run: the settings and secrets it opens, brought to
// what the request asks before the main loop may use them. Every step that
// fails has logged why and shown ConfigError to the tray, so Run only
// returns its error.
class Startup {
 public:
  Startup(const AgentRunRequest& req, std::shared_ptr<status::StatusNotifier> notifier)
      : req_(req), notifier_(std::move(notifier)) {}
  // The settings stay open until the run ends, whichever way it ends.
  ~Startup() {
    if (cfg_) (void)cfg_->Close();
  }

  // The data folder is the agent's alone for as long as it runs: two agents
  // on one folder would both approve and run the same backup.
  Error FindDataDirectory(const Env& env) {
    auto [dir, err] = env.data_directory();
    if (err) return Fail("Failed to get agent data directory", err);
    auto [lock, lerr] = platform::fs::LockFolder(dir, std::string(kDataFolderLock));
    if (Is(lerr, platform::fs::kErrFolderLocked)) {
      return Fail("Failed to lock agent data folder",
                  WrapText(lerr, "data folder " + dir + " is in use by another agent: " + lerr.Text() +
                                     "; stop that agent first (systemctl stop strova-agent), or give this one "
                                     "another data folder (LOCALAPPDATA)"));
    }
    if (lerr) return Fail("Failed to lock agent data folder", lerr);
    data_lock_ = std::move(lock);
    log::Info("Loaded agent data folder", "path", dir);
    data_dir_ = std::move(dir);
    return {};
  }

  Error OpenHandles(AgentConfigProvider& creator) {
    auto [cfg, cerr] = creator.CreateAgentConfig();
    if (cerr) return Fail("Failed to create agent config", cerr);
    cfg_ = std::move(cfg);
    auto [secrets, serr] = creator.CreateAgentSecrets();
    if (serr) return Fail("Failed to create agent secrets manager", serr);
    secrets_ = std::move(secrets);
    return {};
  }

  // The secrets keep a copy of the agent's ID that outlives the data
  // folder, so an agent whose settings were lost keeps its identity. One
  // found in neither place enrols anew, starting clean as -clean-up asks.
  Error RecoverAgentID() {
    clean_up_ = req_.CleanUp;
    auto [id, err] = cfg_->GetAgentID();
    agent_id_ = std::move(id);
    if (!err) return {};
    if (!Is(err, sinkkit::ErrConfigNoValue)) return Fail("Failed to get agent ID", err);
    auto [secret_id, serr] = secrets_->GetAgentID();
    if (serr && !Is(serr, secrets::ErrNotExist)) {
      return Fail("Failed to recover agent ID from secrets", serr);
    }
    if (serr) {
      clean_up_ = true;
      return {};
    }
    log::Info("Recovered agent ID from secrets", "id", secret_id);
    if (Error e = cfg_->SetAgentID(secret_id)) return Fail("Failed to store agent ID", e);
    agent_id_ = secret_id;
    return {};
  }

  // An agent that enrols anew keeps nothing of its former identity: its
  // settings, ID, keys and backup history go, and a customer key given on
  // the command line is the one its backups use from now on.
  Error CleanUpIfAsked(const RunOptions& opts) {
    if (!clean_up_) return {};
    log::Info("Starting agent data cleanup");
    if (Error e = cfg_->DeleteConfig()) return Fail("Failed to delete agent config", e);
    if (Error e = secrets_->DeleteAgentID()) return Fail("Failed to delete agent ID from secrets", e);
    if (Error e = secrets_->RemoveKeys()) return Fail("Failed to remove any pre-existing keys", e);
    auto [history, herr] = opts.open_history(data_dir_);
    if (herr) return Fail("Failed to get backup history provider", herr);
    Error derr = history->Delete();
    history->Close();
    if (derr) return Fail("Failed to delete backup history", derr);
    if (!req_.EncryptionKey.empty()) {
      log::Info("Received override for encryption key");
      if (Error e = secrets_->SetCustomerEncryptionKey(req_.EncryptionKey)) {
        return Fail("Failed to set customer encryption key", e);
      }
    }
    return {};
  }

  // Settings that held an agent ID before the secrets kept a copy of it are
  // flagged by their migration: the copy is made once, so that losing the
  // data folder no longer loses the identity.
  Error PreserveAgentIDIfAsked() {
    auto [preserve, err] = cfg_->GetPreserveAgentID();
    if (err) return Fail("Failed to get preserve agent ID flag", err);
    if (!preserve) return {};
    log::Info("Preserving agent ID to secrets");
    if (Error e = secrets_->SetAgentID(agent_id_)) return Fail("Failed to preserve agent ID to secrets", e);
    if (Error e = cfg_->ResetPreserveAgentID()) return Fail("Failed to reset preserve agent ID flag", e);
    return {};
  }

  // The seed file, kept readable by root only, is how a service gets its
  // registration token without a command line that every local user can
  // read. Only at start-up: a configuration task never sets it.
  Error ApplySeedFile() {
    if (req_.SeedFile.empty()) return {};
    log::Info("Received seed file path", "path", req_.SeedFile);
    bool others_may_read = false;
    auto [entries, e] = sinkkit::ParseInitializationFile(req_.SeedFile, &others_may_read);
    if (e) return Fail("Failed to parse seed file", e);
    const std::string* token = nullptr;
    for (const auto& entry : entries) {
      if (entry.Key == data::kConfigKeyRegistrationToken) token = &entry.Value;
    }
    // A token that others may read is refused before anything of the file
    // is stored.
    if (token != nullptr && others_may_read) {
      return Fail("Failed to parse seed file",
                  Error::New("seed file " + req_.SeedFile +
                             " holds the registration token and is readable by other users; make it "
                             "root's only: chmod 600 " + req_.SeedFile));
    }
    if (Error ie = cfg_->InitializeConfig(entries)) return Fail("Failed to initialize agent config", ie);
    if (token != nullptr) {
      log::Info("Received registration token from seed file");
      if (Error te = cfg_->SetRegistrationToken(*token)) {
        return Fail("Failed to set registration token", te);
      }
    }
    return {};
  }

  // The command line wins over the seed file, so it is applied after it.
  Error ApplyCommandLine() {
    if (!req_.RegistrationHost.empty()) {
      log::Info("Received override for registration service address", "address",
                req_.RegistrationHost);
      if (Error e = cfg_->SetRegistrationAddress(req_.RegistrationHost)) {
        return Fail("Failed to set registration address", e);
      }
    }
    if (!req_.RegistrationToken.empty()) {
      // The token is a credential: its value is never logged.
      log::Info("Received override for registration token");
      if (Error e = cfg_->SetRegistrationToken(req_.RegistrationToken)) {
        return Fail("Failed to set registration token", e);
      }
    }
    return {};
  }

  // The connector every service call goes through: signed with the agent's
  // key, held to the transfer rate the stored policy sets, and checking the
  // services' certificates unless the settings say otherwise. The log level
  // is taken from the settings here, once they hold what the seed file and
  // the command line gave.
  Result<std::shared_ptr<helpers::ServiceClientCreator>> Connect(const Timings& timings) {
    auto [level, lerr] = cfg_->GetLogLevel();
    if (lerr) return Fail("Failed to get log level", lerr);
    log::SetLogLevel(level);
    auto [insecure, ierr] = cfg_->GetInsecureSkipVerify();
    if (ierr) return Fail("Failed to get security config", ierr);
    auto [key, kerr] = secrets_->GetPrivateKey();
    if (kerr) return Fail("Failed to get private key", kerr);
    sinkkit::Rater rater = sinkkit::Cache<int64_t>(
        NewTransferRater(cfg_, notifier_, timings.now), timings.rate_cache_expiry);
    std::vector<helpers::ConnectorModifier> options = {
        helpers::WithAuth(key), helpers::WithTransferRater(rater), helpers::WithInsecure(insecure)};
    return std::shared_ptr<helpers::ServiceClientCreator>(
        helpers::CreateGRPCServiceClientCreator(options));
  }

  void CloseSecrets() { (void)secrets_->Close(); }

 private:
  Error Fail(std::string_view msg, const Error& err) {
    LogError(*notifier_, status::ConfigError, msg, "error", err);
    return err;
  }

  const AgentRunRequest& req_;
  std::shared_ptr<status::StatusNotifier> notifier_;
  std::unique_ptr<platform::fs::FolderLock> data_lock_;  // held until the run ends
  std::string data_dir_;
  // Shared with the transfer rater, which reads the policy on every call.
  std::shared_ptr<data::AgentConfig> cfg_;
  std::unique_ptr<data::AgentSecrets> secrets_;
  std::string agent_id_;
  bool clean_up_ = false;
};

// Runs the executer until ctx ends; a failed round is retried with a
// growing pause. Returns once every runner it started has been joined, so
// nothing uses the run's handles after it.
void RunMainLoop(const Ctx& ctx, const Env& env, const RunOptions& opts,
                 std::shared_ptr<status::StatusNotifier> notifier,
                 std::shared_ptr<helpers::ServiceClientCreator> connector) {
  AgentExecuter executer;
  executer.service_creator = connector;
  executer.config_creator = opts.config_creator;
  executer.status_notifier = std::move(notifier);
  executer.services = opts.services(connector);
  executer.timings = opts.timings;
  executer.env = &env;
  helpers::BackoffStep step = [&executer](const Ctx& c) { return executer.Run(c); };
  if (opts.started) opts.started();
  helpers::BackoffLoop(ctx, step, MIN_AGENT_LOOP_BACKOFF, MAX_AGENT_LOOP_BACKOFF,
                       opts.timings.backoff_wait);
  log::Info("Agent execution loop returned, waiting for runners to return");
  while (!executer.IsDone()) std::this_thread::sleep_for(opts.timings.runner_poll);
  executer.JoinRunners();
}

}  // namespace

Error Run(const Ctx& ctx, const Env& env, const AgentRunRequest& req, RunOptions opts) {
  FillDefaults(env, opts);
  log::Info("Starting agent execution loop", "version", status::AGENT_VERSION);
  auto [notifier, nerr] = status::CreateIPCStatusNotifier(ctx, opts.tray);
  if (nerr) {
    log::Error("Failed to create status notifier", "error", nerr);
    return nerr;
  }
  notifier->SetState(status::Starting);
  StoppedOnExit stopped{notifier};

  Startup start(req, notifier);
  if (Error e = start.FindDataDirectory(env)) return e;
  if (Error e = start.OpenHandles(*opts.config_creator)) return e;
  if (Error e = start.RecoverAgentID()) return e;
  if (Error e = start.CleanUpIfAsked(opts)) return e;
  if (Error e = start.PreserveAgentIDIfAsked()) return e;
  if (Error e = start.ApplySeedFile()) return e;
  if (Error e = start.ApplyCommandLine()) return e;
  auto [connector, cerr] = start.Connect(opts.timings);
  if (cerr) return cerr;

  RunMainLoop(ctx, env, opts, notifier, connector);
  start.CloseSecrets();
  return {};
}

}  // namespace strova::agent
