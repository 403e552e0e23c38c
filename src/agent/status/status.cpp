/*
 * Keeps the agent's status record behind one mutex and serves it to the tray. Reporting code
 * updates the record through the setters, each of which takes the lock, so a tray request reads a
 * consistent record. State changes are logged only after the lock is released. A tray request is
 * decoded into a command id, then answered in one of two ways: the record is turned into JSON with
 * the current version stamped in, or an atomic flag is raised that IsBackupNow reads and clears.
 * CreateIPCStatusNotifier starts the server with a handler that points back at the notifier, and
 * the notifier's destructor stops that server.
 */
#include "agent/status/status.h"

#include <cmath>

#include "controldb/jsonfields/json_reader.h"
#include "core/text.h"
#include "sinkkit/json_writer.h"
#include "log/log.h"

namespace strova::status {

// Every value from 8 upward counts as an error, unnamed ones too; for example 42 is an error even
// though String gives "Undefined" for it.
bool State::IsError() const { return v_ >= ConnectionError.v_; }

bool State::IsBackupAllowed() const { return *this == Idle || IsError(); }

std::string State::String() const {
  static constexpr const char* kNames[] = {
      "Stopped",   "Starting",  "Unpaired",           "Paused",
      "Idle",      "Scanning files", "Backing up",    "Restoring",
      "Communication error", "Configuration error", "Backup error", "Restore error"};
  // Bounds the index into the twelve names, so a negative value or one of 12 or more never reads
  // past the table.
  if (v_ < 0 || v_ >= static_cast<int64_t>(std::size(kNames))) return "Undefined";
  return kNames[v_];
}

Result<std::string> AgentStatus::ToJSON() const {
  // JSON has no NaN or infinity, so these are rejected before anything is written.
  if (!std::isfinite(Progress)) {
    return Error::New("json: unsupported value: " + FormatFloatG(Progress, 32));
  }
  const int year = LastBackup.ToCivil().year;
  // RFC 3339 allows only four-digit years, so a time outside this range is rejected here rather
  // than written.
  if (year < 0 || year > 9999) {
    return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  sinkkit::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id");
  w.String(AgentID);
  w.Key("tenant_id");
  w.String(TenantID);
  w.Key("version");
  w.String(Version);
  w.Key("state");
  w.Int(State.Value());
  w.Key("progress");
  w.Float(Progress, 32);
  w.Key("speed");
  w.Uint(Speed);
  w.Key("error_msg");
  w.String(ErrorMsg);
  w.Key("last_backup");
  w.String(LastBackup.FormatRFC3339(Time::Frac::kNano));
  w.EndObject();
  return w.Take();
}

Result<AgentCommand> DecodeAgentCommand(std::string_view request) {
  auto [members, err] = jsonfields::ParseJsonObject(request, "status::AgentCommand");
  if (err) return err;
  AgentCommand cmd;
  for (const auto& m : members) {
    // Every member whose name matches is decoded in turn into the same field.
    if (!jsonfields::NameMatches(m.name, "Id")) continue;
    if (Error derr = jsonfields::DecodeInt64(m.value, "Id", cmd.Id)) return derr;
  }
  return cmd;
}

// Reading and clearing in one atomic step means a request that arrives between a read and a clear
// cannot be lost. Two requests made before a check come back as a single true.
bool implStatusNotifier::IsBackupNow() { return backup_now_request_.exchange(false); }

void implStatusNotifier::SetAgentID(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.AgentID = std::move(id);
}

namespace {

// A change of state is logged at DEBUG, outside the record's lock, so the
// last state of a run (Stopped, set after the tray server has ended) can be
// read in the log.
void LogStateChange(State from, State to) {
  if (from != to) log::Debug("Agent state changed", "state", to.String());
}

}  // namespace

void implStatusNotifier::SetError(State state, std::string msg) {
  State before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = status_.State;
    // Unlike SetState, this keeps progress and speed, and it stores the message even when the
    // state is not an error.
    status_.State = state;
    status_.ErrorMsg = std::move(msg);
  }
  LogStateChange(before, state);
}

void implStatusNotifier::SetLastBackup(Time last_backup) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.LastBackup = last_backup;
}

void implStatusNotifier::SetProgress(float progress) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.Progress = progress;
}

void implStatusNotifier::SetSpeed(uint64_t speed) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.Speed = speed;
}

void implStatusNotifier::SetState(State state) {
  State before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = status_.State;
    // A new scan starts from zero, so the previous run's figures are not shown.
    if (state == Scanning) {
      status_.Progress = 0;
      status_.Speed = 0;
    }
    // Only states below 8 clear the message; SetState(ConfigError) keeps whatever message was
    // there before.
    if (state < ConnectionError) status_.ErrorMsg.clear();
    status_.State = state;
  }
  LogStateChange(before, state);
}

void implStatusNotifier::SetTenantID(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  status_.TenantID = std::move(id);
}

AgentStatus implStatusNotifier::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

Result<std::string> implStatusNotifier::handleConnection(std::string_view request) {
  // Cut like every other line that carries a client's bytes: the tray
  // sends a few bytes, anyone else up to the server's limit.
  if (log::Enabled(log::LevelTrace)) {
    log::Trace("Status notifier request received", "message", ipc::RequestForLog(request));
  }
  auto [cmd, err] = DecodeAgentCommand(request);
  // A request that fails to decode gets an error and no reply.
  if (err) return Wrap(err, "failed to unmarshal JSON: ");
  switch (cmd.Id) {
    case CmdStatus: {
      AgentStatus copy;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The version is stamped under the lock on every status request. The record is then
        // copied, so serialising runs outside the mutex.
        status_.Version = AGENT_VERSION;
        copy = status_;
      }
      auto [json, merr] = copy.ToJSON();
      if (merr) return Wrap(merr, "failed to marshal JSON: ");
      log::Trace("Status notifier status sent", "status", json);
      return json;
    }
    case CmdBackupNow:
      // The flag stays set until IsBackupNow reads it; repeating the request only sets it again.
      backup_now_request_.store(true);
      log::Trace("Status notifier backup request reply sent");
      return std::string();
    default:
      return Error::New(StrFormat("unknown command received: %lld",
                                  static_cast<long long>(cmd.Id)));
  }
}

namespace {

// The notifier that owns the tray server; the server's handler points back
// at the notifier, so the server is stopped before the record goes away.
class IpcStatusNotifier : public implStatusNotifier {
 public:
  // Stops the server in the destructor body, before any member of the record it calls into is
  // destroyed.
  ~IpcStatusNotifier() override { server.reset(); }
  std::unique_ptr<ipc::Server> server;
};

}  // namespace

Result<std::shared_ptr<StatusNotifier>> CreateIPCStatusNotifier(const Ctx& ctx,
                                                                ipc::ServerOptions opts) {
  auto notifier = std::make_shared<IpcStatusNotifier>();
  // A raw pointer is captured so the server does not keep the notifier alive. It stays valid
  // because the notifier owns the server and stops it on destruction.
  implStatusNotifier* record = notifier.get();
  auto [server, err] = ipc::StartIPCServer(
      ctx, [record](std::string_view req) { return record->handleConnection(req); },
      std::move(opts));
  // On failure the new notifier is simply dropped, and no server is left running.
  if (err) return err;
  notifier->server = std::move(server);
  return std::shared_ptr<StatusNotifier>(std::move(notifier));
}

}  // namespace strova::status
