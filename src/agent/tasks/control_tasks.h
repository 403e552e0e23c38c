// The agent's one-shot exchanges with the registration and control services.
//
// Each function takes a plain input record and returns a plain result
// record (empty when it fails). Every exchange has the same frame: a call
// context with a 600-second deadline (helpers::GRPC_TIMEOUT) derived from
// the caller's context, its own client opened through the connector and
// closed on every way out (before the call context is released), an asset
// token fetched before the call (all but Register, which sends no call
// metadata at all), exactly one call. A failed authorisation ends the
// function before any call leaves.
//
// Failures wrap their cause, so the service's status code stays readable
// with CodeOf through every layer (the main loop tells "not paired" by code
// 1001). None of these functions logs, retries or keeps state: the callers
// do. They may run at the same time on different threads.
//
// The functions that describe the machine (Register's host name, the agent
// information of Sync and UpdateAgentInfo) take its facts from a
// helpers::HostSource: helpers::SystemHostSource(env.Volumes) in the agent,
// so the volume list is the one of the agent's environment record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/data/agent_secrets.h"
#include "agent/tasks/host_info.h"
#include "agent/rpc/service_connector.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/result.h"
#include "sinkkit/seed_file.h"

namespace strova::tasks {

struct RegisterRequest {
  std::string RegistrationHost;  // the registration service's address
  std::string Token;             // registration token; empty = none
  std::string PublicKey;         // the agent's public key, PEM
};
struct RegisterResult {
  std::string AgentID;
};

struct RequestCommanderRequest {
  std::string RegistrationHost;
};
struct RequestCommanderResult {
  std::string Commander;  // the control service's address
  std::string TenantID;
};

struct SyncRequest {
  std::string CommanderHost;
  std::string AgentID;  // carried, not sent: the asset token names the agent
  std::optional<controlrpc::BackupPolicy> Policy;  // the stored policy, if any
  int64_t ThrottlingTarget = 0;
};
struct SyncResult {
  // The new policy, only when the service says it changed and sends one.
  std::optional<controlrpc::BackupPolicy> Policy;
  bool HasTask = false;
  bool HasStaleAgentInfo = false;
};

struct UpdateAgentInfoRequest {
  std::string CommanderHost;
  std::string AgentID;
};

struct RequestEncryptionKeyRequest {
  std::string CommanderHost;
  std::string AgentID;
};
struct RequestEncryptionKeyResult {
  // The provider's data-encryption key, wrapped for the agent's RSA key.
  std::string EncryptionKeyWrapped;
};

struct SendAgentLogRequest {
  std::string CommanderHost;
  std::vector<std::string> LogMessages;  // sent in this order
};

struct GetTaskRequest {
  std::string CommanderHost;
  std::string AgentID;
};
struct GetTaskResult {
  std::optional<controlrpc::Task> Task;  // none when no task waits
};

struct CompleteTaskRequest {
  std::string CommanderHost;
  std::string AgentID;
  std::string TaskID;
  controlrpc::Status Status = controlrpc::NOSTATUS;  // COMPLETED or FAILED
};

struct ConfigRequest {
  std::string LogLevel;  // a level name; empty = none
};

// Enrols the agent. Sends the public key, the host name as asset name (left
// out when it cannot be read) and the registration token (left out when
// empty), without any call metadata.
Result<RegisterResult> Register(const Ctx& ctx, const RegisterRequest& req,
                                helpers::ServiceClientCreator& creator,
                                const helpers::HostSource& host);

// Asks the registration service for the control service's address and the
// tenant. Code 1001 (not paired yet) stays readable through the wrapping.
Result<RequestCommanderResult> RequestCommander(const Ctx& ctx, const RequestCommanderRequest& req,
                                                helpers::ServiceClientCreator& creator);

// Sends the change hashes of the stored policy (null when none) and of the
// current agent information; learns whether the policy changed, whether
// tasks wait and whether the service wants fresh agent information.
Result<SyncResult> Sync(const Ctx& ctx, const SyncRequest& req,
                        helpers::ServiceClientCreator& creator, data::AgentSecrets& secrets,
                        const helpers::HostSource& host);

// Sends the current agent information in full.
Error UpdateAgentInfo(const Ctx& ctx, const UpdateAgentInfoRequest& req,
                      helpers::ServiceClientCreator& creator, data::AgentSecrets& secrets,
                      const helpers::HostSource& host);

Result<RequestEncryptionKeyResult> RequestEncryptionKey(const Ctx& ctx,
                                                        const RequestEncryptionKeyRequest& req,
                                                        helpers::ServiceClientCreator& creator);

// Forwards a batch of log lines.
Error SendAgentLog(const Ctx& ctx, const SendAgentLogRequest& req,
                   helpers::ServiceClientCreator& creator);

// The next waiting task, if any.
Result<GetTaskResult> GetTask(const Ctx& ctx, const GetTaskRequest& req,
                              helpers::ServiceClientCreator& creator);

// Reports a task's outcome.
Error CompleteTask(const Ctx& ctx, const CompleteTaskRequest& req,
                   helpers::ServiceClientCreator& creator);

// Applies a configuration task: sets the process log level at once and
// returns the settings entry ("", "log_level", level as received) for the
// caller to store. Fails with "nothing to change" on an empty level and with
// "error in parsing log level" on an unknown one, changing nothing.
Result<std::vector<sinkkit::GroupKeyValue>> UpdateConfig(const ConfigRequest& req);

}  // namespace strova::tasks
