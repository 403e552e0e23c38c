// Client objects of the agent's services. Each owns one channel (one
// connection) for one use; the opener closes it. Control and registration
// clients can authorise a call context with the asset token, fetched through
// the token service on the same channel. Every call returns the service's
// error with its status code readable through wrapping (CodeOf).
//
// A client object serves one thread, except a control client shared by a
// backup and its progress reports; its authoriser is locked for that.
#pragma once

#include <memory>
#include <string>

#include "agent/rpc/client_stream.h"
#include "controlrpc/control.grpc.pb.h"
#include "core/result.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "registerrpc/register.grpc.pb.h"
#include "security/auth/call_context.h"
#include "security/auth/tokens.h"

namespace strova::helpers {

using auth::CallContext;

// In wire form, so that the send stage can hand it requests it put
// together ahead of sending (send_files_wire.h).
using DataStorage_SendFilesClient =
    WireBidiStream<datatransport::SendFilesRequest, datatransport::SendFilesReply>;
using DataStorage_DownloadFilesClient =
    BidiStream<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>;
using DataStorage_SendTelemetryClient =
    ClientWriterStream<datatransport::TelemetryRequest, datatransport::SendTelemetryReply>;

// Control service interface, implemented by grpcCommanderClient over one channel. Each call takes
// a CallContext and returns the reply, or the service's error with its code.
class CommanderClient {
 public:
  virtual ~CommanderClient() = default;
  virtual Result<controlrpc::AgentInfoReply> AgentInfo(const CallContext& ctx,
                                                       const controlrpc::AgentInfoRequest& req) = 0;
  virtual Result<controlrpc::AgentLogReply> AgentLog(const CallContext& ctx,
                                                     const controlrpc::AgentLogRequest& req) = 0;
  // A context that carries the asset token under "id".
  virtual Result<CallContext> Authorize(const CallContext& ctx) = 0;
  // Ends every call still open on the client's channel.
  virtual Error Close() = 0;
  virtual Result<controlrpc::CreateBackupReply> CreateBackup(
      const CallContext& ctx, const controlrpc::CreateBackupRequest& req) = 0;
  virtual Result<controlrpc::FinalizeBackupReply> FinalizeBackup(
      const CallContext& ctx, const controlrpc::FinalizeBackupRequest& req) = 0;
  virtual Result<controlrpc::FinalizeTaskReply> FinalizeTask(
      const CallContext& ctx, const controlrpc::FinalizeTaskRequest& req) = 0;
  virtual Result<controlrpc::GetBackupTokenReply> GetBackupToken(
      const CallContext& ctx, const controlrpc::GetBackupTokenRequest& req) = 0;
  virtual Result<controlrpc::GetEncryptionKeyReply> GetEncryptionKey(
      const CallContext& ctx, const controlrpc::GetEncryptionKeyRequest& req) = 0;
  virtual Result<controlrpc::GetRecoveryDataReply> GetRecoveryData(
      const CallContext& ctx, const controlrpc::GetRecoveryDataRequest& req) = 0;
  virtual Result<controlrpc::NextTaskReply> NextTask(const CallContext& ctx,
                                                     const controlrpc::NextTaskRequest& req) = 0;
  virtual Result<controlrpc::ResumeBackupReply> ResumeBackup(
      const CallContext& ctx, const controlrpc::ResumeBackupRequest& req) = 0;
  virtual Result<controlrpc::SyncReply> Sync(const CallContext& ctx,
                                             const controlrpc::SyncRequest& req) = 0;
  virtual Result<controlrpc::UpdateBackupReply> UpdateBackup(
      const CallContext& ctx, const controlrpc::UpdateBackupRequest& req) = 0;
  virtual Result<controlrpc::UpdateBackupHistoryReply> UpdateBackupHistory(
      const CallContext& ctx, const controlrpc::UpdateBackupHistoryRequest& req) = 0;
  virtual Result<controlrpc::UpdateTaskReply> UpdateTask(const CallContext& ctx,
                                                         const controlrpc::UpdateTaskRequest& req) = 0;
};

// Registration service interface; Authorize and Close behave as on the control client.
class RegistrationClient {
 public:
  virtual ~RegistrationClient() = default;
  virtual Result<CallContext> Authorize(const CallContext& ctx) = 0;
  virtual Error Close() = 0;
  virtual Result<registerrpc::GetControlDeploymentReply> GetControlDeployment(
      const CallContext& ctx, const registerrpc::GetControlDeploymentRequest& req) = 0;
  virtual Result<registerrpc::RegisterReply> Register(const CallContext& ctx,
                                                      const registerrpc::RegisterRequest& req) = 0;
};

// Storage service interface. Its stream methods return a stream object owned by the caller, or an
// error when the call context or the client has already ended.
class StorageClient {
 public:
  virtual ~StorageClient() = default;
  virtual Error Close() = 0;
  virtual Result<datatransport::CreateBackupReply> CreateBackup(
      const CallContext& ctx, const datatransport::CreateBackupRequest& req) = 0;
  virtual Result<std::unique_ptr<DataStorage_DownloadFilesClient>> DownloadFiles(
      const CallContext& ctx) = 0;
  virtual Result<datatransport::FinalizeBackupReply> FinalizeBackup(
      const CallContext& ctx, const datatransport::FinalizeBackupRequest& req) = 0;
  // The stream takes requests already in wire form, built with EncodeSendFiles.
  virtual Result<std::unique_ptr<DataStorage_SendFilesClient>> SendFiles(const CallContext& ctx) = 0;
  virtual Result<std::unique_ptr<DataStorage_SendTelemetryClient>> SendTelemetry(
      const CallContext& ctx) = 0;
  virtual Result<datatransport::UpdateVolumeHasReply> UpdateVolumeHash(
      const CallContext& ctx, const datatransport::UpdateVolumeHashRequest& req) = 0;
};

// Version service interface: one unary call, with no authoriser.
class AgentVersionClient {
 public:
  virtual ~AgentVersionClient() = default;
  virtual Error Close() = 0;
  virtual Result<registerrpc::GetVersionReply> GetVersion(const CallContext& ctx,
                                                          const registerrpc::GetVersionRequest& req) = 0;
};

// What every gRPC client object has: its channel, and the context whose end
// (Close) cancels the calls made through it.
class GrpcClientBase {
 public:
  // conn_, closed_ and keep_alive_ are set here, before the derived class's members, so stubs and
  // authenticators built in its initialiser list can use them.
  explicit GrpcClientBase(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive);
  // Derived members are destroyed before this runs, so close_ is called after the stubs and
  // authenticator are gone.
  ~GrpcClientBase();

 protected:
  // The first call cancels closed_ and returns no error; each later call returns a Canceled error
  // with the closing text.
  Error CloseChannel();

  // Call must take (grpc::ClientContext*, Reply*) and return grpc::Status. The CallScope, built
  // from ctx, closed_ and keep_alive_, supplies the ClientContext, and Finish turns the status
  // into an Error. The default-constructed reply is returned only when Finish reports none.
  template <class Reply, class Call>
  Result<Reply> Unary(const CallContext& ctx, Call&& call) {
    auth::CallScope scope(ctx, closed_, keep_alive_);
    Reply reply;
    grpc::Status status = call(scope.Get(), &reply);
    if (Error err = scope.Finish(status)) return err;
    return reply;
  }

  // Shared with the stubs, the hand-registered method and every stream opened through this client.
  std::shared_ptr<grpc::Channel> conn_;
  // Done once the client closes; whatever is handed this context ends with the client.
  Ctx closed_;
  // The channel's proxy route, when its connections go through the proxy:
  // they depend on it, and its calls report what it met.
  std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive_;

 private:
  // Cancels closed_; called by the first CloseChannel and by the destructor.
  CancelFunc close_;
  // Atomic so that concurrent Close calls agree on a single winner.
  std::atomic<bool> is_closed_{false};
};

// Private inheritance: the base is implementation only, and callers see the client only through
// CommanderClient.
class grpcCommanderClient : public CommanderClient, private GrpcClientBase {
 public:
  grpcCommanderClient(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive,
                      std::string endpoint, std::shared_ptr<auth::Signer> signer,
                      std::shared_ptr<auth::AssetIdentity> identity);

  Result<controlrpc::AgentInfoReply> AgentInfo(const CallContext& ctx,
                                               const controlrpc::AgentInfoRequest& req) override;
  Result<controlrpc::AgentLogReply> AgentLog(const CallContext& ctx,
                                             const controlrpc::AgentLogRequest& req) override;
  Result<CallContext> Authorize(const CallContext& ctx) override;
  Error Close() override { return CloseChannel(); }
  Result<controlrpc::CreateBackupReply> CreateBackup(
      const CallContext& ctx, const controlrpc::CreateBackupRequest& req) override;
  Result<controlrpc::FinalizeBackupReply> FinalizeBackup(
      const CallContext& ctx, const controlrpc::FinalizeBackupRequest& req) override;
  Result<controlrpc::FinalizeTaskReply> FinalizeTask(
      const CallContext& ctx, const controlrpc::FinalizeTaskRequest& req) override;
  Result<controlrpc::GetBackupTokenReply> GetBackupToken(
      const CallContext& ctx, const controlrpc::GetBackupTokenRequest& req) override;
  Result<controlrpc::GetEncryptionKeyReply> GetEncryptionKey(
      const CallContext& ctx, const controlrpc::GetEncryptionKeyRequest& req) override;
  Result<controlrpc::GetRecoveryDataReply> GetRecoveryData(
      const CallContext& ctx, const controlrpc::GetRecoveryDataRequest& req) override;
  Result<controlrpc::NextTaskReply> NextTask(const CallContext& ctx,
                                             const controlrpc::NextTaskRequest& req) override;
  Result<controlrpc::ResumeBackupReply> ResumeBackup(
      const CallContext& ctx, const controlrpc::ResumeBackupRequest& req) override;
  Result<controlrpc::SyncReply> Sync(const CallContext& ctx,
                                     const controlrpc::SyncRequest& req) override;
  Result<controlrpc::UpdateBackupReply> UpdateBackup(
      const CallContext& ctx, const controlrpc::UpdateBackupRequest& req) override;
  Result<controlrpc::UpdateBackupHistoryReply> UpdateBackupHistory(
      const CallContext& ctx, const controlrpc::UpdateBackupHistoryRequest& req) override;
  Result<controlrpc::UpdateTaskReply> UpdateTask(const CallContext& ctx,
                                                 const controlrpc::UpdateTaskRequest& req) override;

 private:
  // Built from conn_ after the base, so the channel is already set.
  std::unique_ptr<controlrpc::Control::Stub> stub_;
  // Audience given to the authenticator before each Authorize.
  std::string grpcEndpoint_;
  // Owns its own Auth stub on the same channel, and takes closed_ and keep_alive_ so token fetches
  // end when the client closes and go by the same proxy route.
  std::unique_ptr<auth::ClientAuthenticator> clientAuth_;
};

class grpcRegistrationClient : public RegistrationClient, private GrpcClientBase {
 public:
  grpcRegistrationClient(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive,
                         std::string endpoint, std::shared_ptr<auth::Signer> signer,
                         std::shared_ptr<auth::AssetIdentity> identity);

  Result<CallContext> Authorize(const CallContext& ctx) override;
  Error Close() override { return CloseChannel(); }
  Result<registerrpc::GetControlDeploymentReply> GetControlDeployment(
      const CallContext& ctx, const registerrpc::GetControlDeploymentRequest& req) override;
  Result<registerrpc::RegisterReply> Register(const CallContext& ctx,
                                              const registerrpc::RegisterRequest& req) override;

 private:
  std::unique_ptr<registerrpc::Asset::Stub> stub_;
  std::string grpcEndpoint_;
  std::unique_ptr<auth::ClientAuthenticator> clientAuth_;
};

// The stub serves the unary methods and DownloadFiles and SendTelemetry; SendFiles goes through
// send_files_.
class grpcStorageClient : public StorageClient, private GrpcClientBase {
 public:
  grpcStorageClient(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive);

  Error Close() override { return CloseChannel(); }
  Result<datatransport::CreateBackupReply> CreateBackup(
      const CallContext& ctx, const datatransport::CreateBackupRequest& req) override;
  Result<std::unique_ptr<DataStorage_DownloadFilesClient>> DownloadFiles(
      const CallContext& ctx) override;
  Result<datatransport::FinalizeBackupReply> FinalizeBackup(
      const CallContext& ctx, const datatransport::FinalizeBackupRequest& req) override;
  Result<std::unique_ptr<DataStorage_SendFilesClient>> SendFiles(const CallContext& ctx) override;
  Result<std::unique_ptr<DataStorage_SendTelemetryClient>> SendTelemetry(
      const CallContext& ctx) override;
  Result<datatransport::UpdateVolumeHasReply> UpdateVolumeHash(
      const CallContext& ctx, const datatransport::UpdateVolumeHashRequest& req) override;

 private:
  // No error when both the call context and the client are still open; otherwise the reason a
  // stream must not be opened.
  Error OpenError(const CallContext& ctx) const;

  std::unique_ptr<datatransport::DataStorage::Stub> stub_;
  // SendFiles, called with messages in wire form; registered with the
  // channel as the stub registers its methods.
  grpc::internal::RpcMethod send_files_;
};

// Holds only its stub beyond the base.
class grpcAgentVersionClient : public AgentVersionClient, private GrpcClientBase {
 public:
  grpcAgentVersionClient(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive);

  Error Close() override { return CloseChannel(); }
  Result<registerrpc::GetVersionReply> GetVersion(const CallContext& ctx,
                                                  const registerrpc::GetVersionRequest& req) override;

 private:
  std::unique_ptr<registerrpc::AgentVersion::Stub> stub_;
};

}  // namespace strova::helpers
