/*
 * Implements the four gRPC client objects on GrpcClientBase, which holds the channel, the proxy
 * route and a cancellable context, closed_. CloseChannel or the destructor cancels closed_. Unary
 * calls hand the base's Unary template a lambda that calls the stub with the ClientContext it is
 * given. Streams open only after OpenError finds that neither the call context nor the client has
 * ended. Control and registration clients set their endpoint as the audience before every
 * Authorize. SendFiles goes through a hand-registered method taking ByteBuffers, so requests
 * encoded ahead of time are sent unchanged.
 */
#include "agent/rpc/service_clients.h"

namespace strova::helpers {
namespace {

// The storage service's SendFiles, as the stub names it.
const char* const kSendFilesMethod = "/datatransport.DataStorage/SendFiles";

// The text a closed channel gives its callers.
const char* const kClientConnClosing = "grpc: the client connection is closing";

}  // namespace

// closed_ derives from Background, so only close_ ends it, never a caller's deadline; it is shared
// with authenticators, call scopes and streams.
GrpcClientBase::GrpcClientBase(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive)
    : conn_(std::move(conn)), keep_alive_(std::move(keep_alive)) {
  auto [closed, close] = WithCancel(Background());
  closed_ = closed;
  close_ = close;
}

// Cancels closed_ even when Close was never called, so calls and streams still using it end when
// the client object does.
GrpcClientBase::~GrpcClientBase() { close_(); }

Error GrpcClientBase::CloseChannel() {
  // exchange lets exactly one caller through, even across threads. Each later call gets the
  // Canceled error carrying the text that calls on a closed connection report.
  if (is_closed_.exchange(true)) {
    return Error::WithCode(grpc::StatusCode::CANCELLED,
                           std::string("rpc error: code = Canceled desc = ") + kClientConnClosing);
  }
  // Cancels every call and stream still open; the connection goes with the
  // channel once the client object is released.
  close_();
  // A default Error tests false: no error.
  return Error();
}

// Control service client.

grpcCommanderClient::grpcCommanderClient(std::shared_ptr<grpc::Channel> conn,
                                         std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive, std::string endpoint,
                                         std::shared_ptr<auth::Signer> signer,
                                         std::shared_ptr<auth::AssetIdentity> identity)
    : GrpcClientBase(std::move(conn), std::move(keep_alive)),
      stub_(controlrpc::Control::NewStub(conn_)),
      grpcEndpoint_(std::move(endpoint)),
      clientAuth_(auth::NewClientAuthenticator(authrpc::Auth::NewStub(conn_), std::move(signer),
                                               std::move(identity), closed_, keep_alive_)) {}

Result<CallContext> grpcCommanderClient::Authorize(const CallContext& ctx) {
  // Set before every Authorize rather than once, so the authenticator always uses this client's
  // endpoint as the audience.
  clientAuth_->SetAudience(grpcEndpoint_);
  return clientAuth_->Authorize(ctx);
}

// Defines one control method per name, forwarding to the stub's method of the same name. The
// lambda runs inside Unary before it returns, so capturing `req` by reference is enough.
#define STROVA_CONTROL_UNARY(Method)                                                       \
  Result<controlrpc::Method##Reply> grpcCommanderClient::Method(                           \
      const CallContext& ctx, const controlrpc::Method##Request& req) {                    \
    return Unary<controlrpc::Method##Reply>(                                               \
        ctx, [&](grpc::ClientContext* c, controlrpc::Method##Reply* r) {                   \
          return stub_->Method(c, req, r);                                                 \
        });                                                                                \
  }

// Fourteen methods: every CommanderClient method except Authorize and Close. A method added to the
// interface needs its line here.
STROVA_CONTROL_UNARY(AgentInfo)
STROVA_CONTROL_UNARY(AgentLog)
STROVA_CONTROL_UNARY(CreateBackup)
STROVA_CONTROL_UNARY(FinalizeBackup)
STROVA_CONTROL_UNARY(FinalizeTask)
STROVA_CONTROL_UNARY(GetBackupToken)
STROVA_CONTROL_UNARY(GetEncryptionKey)
STROVA_CONTROL_UNARY(GetRecoveryData)
STROVA_CONTROL_UNARY(NextTask)
STROVA_CONTROL_UNARY(ResumeBackup)
STROVA_CONTROL_UNARY(Sync)
STROVA_CONTROL_UNARY(UpdateBackup)
STROVA_CONTROL_UNARY(UpdateBackupHistory)
STROVA_CONTROL_UNARY(UpdateTask)

#undef STROVA_CONTROL_UNARY

// Registration service client.

grpcRegistrationClient::grpcRegistrationClient(std::shared_ptr<grpc::Channel> conn,
                                               std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive,
                                               std::string endpoint,
                                               std::shared_ptr<auth::Signer> signer,
                                               std::shared_ptr<auth::AssetIdentity> identity)
    : GrpcClientBase(std::move(conn), std::move(keep_alive)),
      stub_(registerrpc::Asset::NewStub(conn_)),
      grpcEndpoint_(std::move(endpoint)),
      clientAuth_(auth::NewClientAuthenticator(authrpc::Auth::NewStub(conn_), std::move(signer),
                                               std::move(identity), closed_, keep_alive_)) {}

Result<CallContext> grpcRegistrationClient::Authorize(const CallContext& ctx) {
  clientAuth_->SetAudience(grpcEndpoint_);
  return clientAuth_->Authorize(ctx);
}

// Same shape as the control unary methods: Unary supplies the ClientContext and turns the status
// into an Error.
Result<registerrpc::GetControlDeploymentReply> grpcRegistrationClient::GetControlDeployment(
    const CallContext& ctx, const registerrpc::GetControlDeploymentRequest& req) {
  return Unary<registerrpc::GetControlDeploymentReply>(
      ctx, [&](grpc::ClientContext* c, registerrpc::GetControlDeploymentReply* r) {
        return stub_->GetControlDeployment(c, req, r);
      });
}

Result<registerrpc::RegisterReply> grpcRegistrationClient::Register(
    const CallContext& ctx, const registerrpc::RegisterRequest& req) {
  return Unary<registerrpc::RegisterReply>(
      ctx, [&](grpc::ClientContext* c, registerrpc::RegisterReply* r) {
        return stub_->Register(c, req, r);
      });
}

// Storage service client.

grpcStorageClient::grpcStorageClient(std::shared_ptr<grpc::Channel> conn,
                                     std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive)
    : GrpcClientBase(std::move(conn), std::move(keep_alive)),
      stub_(datatransport::DataStorage::NewStub(conn_)),
      send_files_(kSendFilesMethod, grpc::internal::RpcMethod::BIDI_STREAMING, conn_) {}

// The call context is checked first, so a call whose own context has ended reports its deadline or
// cancellation even when the client is also closed. The prefixes match gRPC's status text for
// those codes.
Error grpcStorageClient::OpenError(const CallContext& ctx) const {
  if (Error ended = ctx.ctx()->Err()) {
    return Wrap(ended, Is(ended, kErrDeadlineExceeded)
                           ? "rpc error: code = DeadlineExceeded desc = "
                           : "rpc error: code = Canceled desc = ");
  }
  // closed_ is done once Close or the destructor has cancelled it; the stream would otherwise open
  // on a client already shut.
  if (closed_->Done()) {
    return Error::WithCode(grpc::StatusCode::CANCELLED,
                           std::string("rpc error: code = Canceled desc = ") + kClientConnClosing);
  }
  return Error();
}

Result<datatransport::CreateBackupReply> grpcStorageClient::CreateBackup(
    const CallContext& ctx, const datatransport::CreateBackupRequest& req) {
  return Unary<datatransport::CreateBackupReply>(
      ctx, [&](grpc::ClientContext* c, datatransport::CreateBackupReply* r) {
        return stub_->CreateBackup(c, req, r);
      });
}

Result<datatransport::FinalizeBackupReply> grpcStorageClient::FinalizeBackup(
    const CallContext& ctx, const datatransport::FinalizeBackupRequest& req) {
  return Unary<datatransport::FinalizeBackupReply>(
      ctx, [&](grpc::ClientContext* c, datatransport::FinalizeBackupReply* r) {
        return stub_->FinalizeBackup(c, req, r);
      });
}

// The reply type's name is used as the generated code spells it.
Result<datatransport::UpdateVolumeHasReply> grpcStorageClient::UpdateVolumeHash(
    const CallContext& ctx, const datatransport::UpdateVolumeHashRequest& req) {
  return Unary<datatransport::UpdateVolumeHasReply>(
      ctx, [&](grpc::ClientContext* c, datatransport::UpdateVolumeHasReply* r) {
        return stub_->UpdateVolumeHash(c, req, r);
      });
}

// The stream object calls the factory with its own ClientContext. The factory captures `this` and
// reads conn_ and send_files_ when called, creating a reader-writer of raw ByteBuffers on the
// hand-registered SendFiles method in place of the stub's typed one.
Result<std::unique_ptr<DataStorage_SendFilesClient>> grpcStorageClient::SendFiles(
    const CallContext& ctx) {
  if (Error err = OpenError(ctx)) return err;
  return std::make_unique<DataStorage_SendFilesClient>(
      ctx, closed_, conn_,
      [this](grpc::ClientContext* c) {
        return std::unique_ptr<grpc::ClientReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>>(
            grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(conn_.get(),
                                                                                                  send_files_, c));
      },
      keep_alive_);
}

// A typed stream from the stub, opened under the same OpenError checks as SendFiles.
Result<std::unique_ptr<DataStorage_DownloadFilesClient>> grpcStorageClient::DownloadFiles(
    const CallContext& ctx) {
  if (Error err = OpenError(ctx)) return err;
  return std::make_unique<DataStorage_DownloadFilesClient>(
      ctx, closed_, conn_, [this](grpc::ClientContext* c) { return stub_->DownloadFiles(c); }, keep_alive_);
}

// A client-writer stream: the stub is given the reply to fill, which gRPC does when the stream
// finishes.
Result<std::unique_ptr<DataStorage_SendTelemetryClient>> grpcStorageClient::SendTelemetry(
    const CallContext& ctx) {
  if (Error err = OpenError(ctx)) return err;
  return std::make_unique<DataStorage_SendTelemetryClient>(
      ctx, closed_, conn_, [this](grpc::ClientContext* c, datatransport::SendTelemetryReply* r) {
        return stub_->SendTelemetry(c, r);
      }, keep_alive_);
}

// Agent-version client.

grpcAgentVersionClient::grpcAgentVersionClient(std::shared_ptr<grpc::Channel> conn,
                                               std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive)
    : GrpcClientBase(std::move(conn), std::move(keep_alive)),
      stub_(registerrpc::AgentVersion::NewStub(conn_)) {}

// No Authorize on this client: the call goes out with ctx as given.
Result<registerrpc::GetVersionReply> grpcAgentVersionClient::GetVersion(
    const CallContext& ctx, const registerrpc::GetVersionRequest& req) {
  return Unary<registerrpc::GetVersionReply>(
      ctx, [&](grpc::ClientContext* c, registerrpc::GetVersionReply* r) {
        return stub_->GetVersion(c, req, r);
      });
}

}  // namespace strova::helpers
