// The program's services: the gRPC tasks over the process's connector.
#include "agent/agent.h"
#include "agent/data/directories.h"

namespace strova::agent {
namespace {

Error Missing(const char* what) {
  return Error::New(std::string(what) + " is not available in this build");
}

}  // namespace

Services DefaultServices(const Env& /*env*/,
                         std::shared_ptr<helpers::ServiceClientCreator> /*connector*/) {
  Services s;
  s.Register = [](const Ctx&, const std::string&, const std::string&,
                  const std::string&) -> Result<std::string> { return Missing("registration"); };
  s.RequestCommander = [](const Ctx&, const std::string&) -> Result<Deployment> {
    return Missing("control deployment request");
  };
  s.Sync = [](const Ctx&, const std::string&, const std::string&,
              const std::optional<controlrpc::BackupPolicy>&,
              data::AgentSecrets&) -> Result<SyncOutcome> { return Missing("sync"); };
  s.UpdateAgentInfo = [](const Ctx&, const std::string&, const std::string&,
                         data::AgentSecrets&) { return Missing("agent information"); };
  s.RequestEncryptionKey = [](const Ctx&, const std::string&,
                              const std::string&) -> Result<std::string> {
    return Missing("encryption key request");
  };
  s.SendAgentLog = [](const Ctx&, const std::string&, const std::vector<std::string>&) {
    return Missing("log forwarding");
  };
  s.GetTask = [](const Ctx&, const std::string&,
                 const std::string&) -> Result<std::optional<controlrpc::Task>> {
    return Missing("task fetch");
  };
  s.CompleteTask = [](const Ctx&, const std::string&, const std::string&, const std::string&,
                      controlrpc::Status) { return Missing("task completion"); };
  s.UpdateConfig = [](const std::string&) -> Result<std::vector<sinkkit::GroupKeyValue>> {
    return Missing("configuration task");
  };
  s.RegisterBackup = [](const Ctx&, const std::string&, const std::string&, const std::string&,
                        const controlrpc::BackupPolicy&) -> Result<Approval> {
    return Missing("backup approval");
  };
  s.Backup = [](const Ctx&, const BackupJob&, status::StatusNotifier&) {
    return Missing("backup");
  };
  s.Restore = [](const Ctx&, const RestoreJob&, status::StatusNotifier&) {
    return Missing("restore");
  };
  s.SendTelemetry = [](const Ctx&, const TelemetryJob&) { return Missing("telemetry upload"); };
  s.AppendHistory = [](const std::string&, const std::string&, const Time&) {
    return Missing("backup history");
  };
  s.SendHistory = [](const Ctx&, const std::string&, const std::string&) {
    return Missing("backup history upload");
  };
  s.DataDirectory = [] { return data::GetDataDirectory(); };
  return s;
}

}  // namespace strova::agent
