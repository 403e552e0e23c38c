/*
 * Implements the agent's calls to the registration and control services on one template, Exchange.
 * Each public function reaches it through WithCommander or WithRegistration and passes a lambda
 * that builds the protobuf request, authorises where needed, makes the call and maps the reply
 * into its result record. Functions that return only an Error run the frame with the empty Nothing
 * record and keep its err. UpdateConfig stands apart: it calls no service and changes the process
 * log level.
 */
#include "agent/tasks/control_tasks.h"

#include <memory>
#include <utility>

#include "agent/tasks/host_info.h"
#include "agent/rpc/scope_guards.h"
#include "controlrpc/json_form.h"
#include "sinkkit/compute_hash.h"
#include "log/log.h"

namespace strova::tasks {
namespace {

using auth::CallContext;

// The frame every exchange shares: a call context bounded by the 600-second
// deadline, a client of its own that is closed before the call context is
// released, whatever way the body leaves.
template <class R, class Client, class Open, class Body>
Result<R> Exchange(const Ctx& ctx, Open&& open, std::string_view open_failure, Body&& body) {
  // The guards unwind in reverse order of declaration, so close_guard, declared later, runs before
  // release_guard.
  auto [call_ctx, release] = WithTimeout(ctx, helpers::GRPC_TIMEOUT);
  CancelOnExit release_guard{release};

  // The client is opened only after the timeout context exists. When opening fails, there is no
  // client to close and the error gets the caller's prefix.
  Result<std::unique_ptr<Client>> opened = open();
  if (opened.err) return Wrap(opened.err, open_failure);
  Closer<Client> close_guard{opened.value.get()};

  Result<R> out = body(call_ctx, *opened.value);
  if (out.err) return out.err;  // the record stays empty on failure
  return out;
}

// The creator is called lazily inside Exchange; the host and creator references stay valid because
// the lambda runs before this function returns.
template <class R, class Body>
Result<R> WithCommander(const Ctx& ctx, helpers::ServiceClientCreator& creator,
                        const std::string& host, Body&& body) {
  return Exchange<R, helpers::CommanderClient>(
      ctx, [&] { return creator.CreateCommanderClient(host); },
      "failed to get commander client - ", std::forward<Body>(body));
}

template <class R, class Body>
Result<R> WithRegistration(const Ctx& ctx, helpers::ServiceClientCreator& creator,
                           const std::string& host, Body&& body) {
  return Exchange<R, helpers::RegistrationClient>(
      ctx, [&] { return creator.CreateRegistrationClient(host); },
      "failed to get registration client - ", std::forward<Body>(body));
}

// Authorises against the call context with its deadline, and returns the authorised context to use
// for the call itself.
Result<CallContext> AuthorizeCommander(helpers::CommanderClient& client, const Ctx& call_ctx) {
  auto [actx, err] = client.Authorize(call_ctx);
  if (err) return Wrap(err, "failed to authorize commander client - ");
  return actx;
}

Result<CallContext> AuthorizeRegistration(helpers::RegistrationClient& client, const Ctx& call_ctx) {
  auto [actx, err] = client.Authorize(call_ctx);
  if (err) return Wrap(err, "failed to authorize register client - ");
  return actx;
}

// Functions that return only an error use an empty record inside the frame.
struct Nothing {};

}  // namespace

// Register is the only exchange that never authorises. The reply's asset_id becomes the agent's
// ID.
Result<RegisterResult> Register(const Ctx& ctx, const RegisterRequest& req,
                                helpers::ServiceClientCreator& creator,
                                const helpers::HostSource& host) {
  return WithRegistration<RegisterResult>(
      ctx, creator, req.RegistrationHost,
      [&](const Ctx& call_ctx, helpers::RegistrationClient& client) -> Result<RegisterResult> {
        registerrpc::RegisterRequest request;
        request.set_public_key(req.PublicKey);
        if (auto name = host.host_name(); !name.err) request.set_asset_name(name.value);
        if (!req.Token.empty()) request.set_registration_token(req.Token);
        // Enrolment comes before the agent has an identity: no token, no
        // metadata at all.
        auto [reply, err] = client.Register(call_ctx, request);
        if (err) return Wrap(err, "failed to send register request - ");
        return RegisterResult{reply.asset_id()};
      });
}

// The request has no fields. The control deployment and tenant come back as sent. The call failure
// shares Register's "failed to send register request - " prefix, so the prefix alone cannot tell
// the two apart.
Result<RequestCommanderResult> RequestCommander(const Ctx& ctx, const RequestCommanderRequest& req,
                                                helpers::ServiceClientCreator& creator) {
  return WithRegistration<RequestCommanderResult>(
      ctx, creator, req.RegistrationHost,
      [&](const Ctx& call_ctx,
          helpers::RegistrationClient& client) -> Result<RequestCommanderResult> {
        registerrpc::GetControlDeploymentRequest request;
        auto [actx, aerr] = AuthorizeRegistration(client, call_ctx);
        if (aerr) return aerr;
        auto [reply, err] = client.GetControlDeployment(actx, request);
        if (err) return Wrap(err, "failed to send register request - ");
        return RequestCommanderResult{reply.control_deployment(), reply.tenant_id()};
      });
}

Result<SyncResult> Sync(const Ctx& ctx, const SyncRequest& req,
                        helpers::ServiceClientCreator& creator, data::AgentSecrets& secrets,
                        const helpers::HostSource& host) {
  return WithCommander<SyncResult>(
      ctx, creator, req.CommanderHost,
      [&](const Ctx& call_ctx, helpers::CommanderClient& client) -> Result<SyncResult> {
        // A stored policy is hashed through a pointer to it, and no policy passes nullptr. Both
        // hashes and the agent information are built before authorising, so a failure there
        // fetches no token and sends nothing.
        auto [policy_hash, perr] = sinkkit::ComputeHash(req.Policy ? &*req.Policy : nullptr);
        if (perr) return Wrap(perr, "failed to build policy hash - ");
        auto [info, ierr] = helpers::GetAgentInfo(secrets, creator, host);
        if (ierr) return Wrap(ierr, "failed to get agent info - ");
        auto [info_hash, herr] = sinkkit::ComputeHash(&info);
        if (herr) return Wrap(herr, "failed to build agent info hash - ");

        controlrpc::SyncRequest request;
        request.set_backup_policy_hash(policy_hash);
        request.set_agent_info_hash(info_hash);
        request.set_throttling_target(req.ThrottlingTarget);
        auto [actx, aerr] = AuthorizeCommander(client, call_ctx);
        if (aerr) return aerr;
        auto [reply, err] = client.Sync(actx, request);
        if (err) return Wrap(err, "failed to send sync request - ");

        SyncResult result;
        // Policy is filled only when the service both flags a change and includes a policy; a
        // change flag without a policy leaves it empty.
        if (reply.backup_policy_changed() && reply.has_backup_policy()) {
          result.Policy = reply.backup_policy();
        }
        result.HasTask = reply.has_task();
        result.HasStaleAgentInfo = reply.agent_info_changed();
        return result;
      });
}

Error UpdateAgentInfo(const Ctx& ctx, const UpdateAgentInfoRequest& req,
                      helpers::ServiceClientCreator& creator, data::AgentSecrets& secrets,
                      const helpers::HostSource& host) {
  return WithCommander<Nothing>(
             ctx, creator, req.CommanderHost,
             [&](const Ctx& call_ctx, helpers::CommanderClient& client) -> Result<Nothing> {
               // The information is gathered in full and moved into the request rather than hashed
               // as in Sync.
               auto [info, ierr] = helpers::GetAgentInfo(secrets, creator, host);
               if (ierr) return Wrap(ierr, "failed to get agent info - ");
               controlrpc::AgentInfoRequest request;
               *request.mutable_agent_info() = std::move(info);
               auto [actx, aerr] = AuthorizeCommander(client, call_ctx);
               if (aerr) return aerr;
               if (Error err = client.AgentInfo(actx, request).err) {
                 return Wrap(err, "failed to send update agent info request - ");
               }
               return Nothing{};
             })
      .err;
}

Result<RequestEncryptionKeyResult> RequestEncryptionKey(const Ctx& ctx,
                                                        const RequestEncryptionKeyRequest& req,
                                                        helpers::ServiceClientCreator& creator) {
  return WithCommander<RequestEncryptionKeyResult>(
      ctx, creator, req.CommanderHost,
      [&](const Ctx& call_ctx,
          helpers::CommanderClient& client) -> Result<RequestEncryptionKeyResult> {
        // The request has no fields, and the wrapped key is returned as received without any
        // unwrapping here.
        auto [actx, aerr] = AuthorizeCommander(client, call_ctx);
        if (aerr) return aerr;
        controlrpc::GetEncryptionKeyRequest request;
        auto [reply, err] = client.GetEncryptionKey(actx, request);
        if (err) return Wrap(err, "failed to send commander request - ");
        return RequestEncryptionKeyResult{reply.encryption_key_wrapped()};
      });
}

Error SendAgentLog(const Ctx& ctx, const SendAgentLogRequest& req,
                   helpers::ServiceClientCreator& creator) {
  return WithCommander<Nothing>(
             ctx, creator, req.CommanderHost,
             [&](const Ctx& call_ctx, helpers::CommanderClient& client) -> Result<Nothing> {
               controlrpc::AgentLogRequest request;
               // Reserving first avoids regrowing the repeated field. The lines are added in their
               // given order, and an empty batch still makes the call.
               request.mutable_log_messages()->Reserve(static_cast<int>(req.LogMessages.size()));
               for (const std::string& line : req.LogMessages) request.add_log_messages(line);
               auto [actx, aerr] = AuthorizeCommander(client, call_ctx);
               if (aerr) return aerr;
               if (Error err = client.AgentLog(actx, request).err) {
                 return Wrap(err, "failed to send agent log request - ");
               }
               return Nothing{};
             })
      .err;
}

Result<GetTaskResult> GetTask(const Ctx& ctx, const GetTaskRequest& req,
                              helpers::ServiceClientCreator& creator) {
  return WithCommander<GetTaskResult>(
      ctx, creator, req.CommanderHost,
      [&](const Ctx& call_ctx, helpers::CommanderClient& client) -> Result<GetTaskResult> {
        auto [actx, aerr] = AuthorizeCommander(client, call_ctx);
        if (aerr) return aerr;
        controlrpc::NextTaskRequest request;
        auto [reply, err] = client.NextTask(actx, request);
        if (err) return Wrap(err, "failed to send get task request - ");
        GetTaskResult result;
        // With no task in the reply, Task stays empty rather than holding a default task.
        if (reply.has_task()) result.Task = reply.task();
        return result;
      });
}

Error CompleteTask(const Ctx& ctx, const CompleteTaskRequest& req,
                   helpers::ServiceClientCreator& creator) {
  return WithCommander<Nothing>(
             ctx, creator, req.CommanderHost,
             [&](const Ctx& call_ctx, helpers::CommanderClient& client) -> Result<Nothing> {
               controlrpc::FinalizeTaskRequest request;
               // TaskID and Status are sent as given, with no check here of either value.
               request.set_task_id(req.TaskID);
               request.set_status(req.Status);
               auto [actx, aerr] = AuthorizeCommander(client, call_ctx);
               if (aerr) return aerr;
               if (Error err = client.FinalizeTask(actx, request).err) {
                 return Wrap(err, "failed to send complete task request - ");
               }
               return Nothing{};
             })
      .err;
}

Result<std::vector<sinkkit::GroupKeyValue>> UpdateConfig(const ConfigRequest& req) {
  // Both checks run before SetLogLevel, so a refused request leaves the level as it was. The
  // parser's own error text is replaced by the fixed message.
  if (req.LogLevel.empty()) return Error::New("nothing to change");
  auto [level, err] = log::ParseLogLevel(req.LogLevel);
  if (err) return Error::New("error in parsing log level");
  log::SetLogLevel(level);
  // The triple carries req.LogLevel exactly as received, not the parsed level.
  return std::vector<sinkkit::GroupKeyValue>{{"", "log_level", req.LogLevel}};
}

}  // namespace strova::tasks
