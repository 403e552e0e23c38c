#include "agent/rpc/service_connector.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "log/log.h"

namespace strova::helpers {
namespace {

constexpr int kKeepaliveTimeMs = 10000;
// The channel arguments through which gRPC's HTTP CONNECT handshaker learns
// the tunnel's destination and extra request headers ("Name:value" lines).
constexpr const char* kHttpConnectServerArg = "grpc.http_connect_server";
constexpr const char* kHttpConnectHeadersArg = "grpc.http_connect_headers";
constexpr int kKeepaliveTimeoutMs = 5000;

std::shared_ptr<grpc::ChannelCredentials> TransportCredentials(bool insecure_skip_verify) {
  if (!insecure_skip_verify) return grpc::SslCredentials(grpc::SslCredentialsOptions());
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(options);
}

// "host:port" with the TLS port added when the address has none.
std::string WithDefaultPort(const std::string& address) {
  std::string host, port;
  if (!platform::netproxy::SplitHostPort(address, &host, &port) || !port.empty()) return address;
  if (host.find(':') != std::string::npos) return "[" + host + "]:443";
  return host + ":443";
}

}  // namespace

std::shared_ptr<grpcServiceClientCreator> CreateGRPCServiceClientCreator(
    const std::vector<ConnectorModifier>& options) {
  auto creator = std::make_shared<grpcServiceClientCreator>();
  for (const auto& option : options) option(*creator);
  return creator;
}

ConnectorModifier WithAuth(const security::RsaPrivateKey& key) {
  return [key](grpcServiceClientCreator& c) {
    c.assetIdentity = std::make_shared<auth::AssetIdentity>();
    auth::AuthConfig config;
    config.TokenLifetime = std::chrono::seconds(600);
    c.signer = auth::NewSigner(config);
    // A refused key leaves the signer without one; the first authorisation
    // then reports it.
    (void)c.signer->SetPrivateKey(key);
  };
}

ConnectorModifier WithTransferRater(sinkkit::Rater rater) {
  return [rater = std::move(rater)](grpcServiceClientCreator& c) { c.transferRater = rater; };
}

ConnectorModifier WithConnectTimeout(std::chrono::milliseconds timeout) {
  return [timeout](grpcServiceClientCreator& c) { c.connect_timeout = timeout; };
}

ConnectorModifier WithInsecure(bool allow_insecure) {
  return [allow_insecure](grpcServiceClientCreator& c) {
    c.insecureSkipVerify = allow_insecure;
    if (allow_insecure) {
      log::Warn("Server certificate verification is turned off (insecure_skip_verify)");
    }
  };
}

Result<grpcServiceClientCreator::Channel> grpcServiceClientCreator::OpenChannel(
    const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Keep pinging an idle stream as long as a call is active.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A connection of its own for every client, as each client has its own
  // channel; channels would otherwise share connections process-wide.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(connect_timeout.count()));

  std::string target = address;
  Channel channel;
  if (transferRater) {
    // A route of its own, so that its calls learn what its connections met
    // and nothing of another channel's. The proxy answers the channel
    // within three quarters of its connection attempt.
    platform::netproxy::RouteTimeouts timeouts;
    timeouts.dial = connect_timeout / 2;
    timeouts.answer = connect_timeout * 3 / 4;
    auto [route, rerr] = platform::netproxy::RegisterRoute(sinkkit::GetThrottledDialer(transferRater), timeouts);
    if (rerr) return rerr;
    // The channel connects to the proxy and tunnels to the service with a
    // CONNECT request naming it; name checks and the call authority stay
    // those of the service. Proxy settings from the environment (including
    // no_proxy lists) play no part.
    target = "ipv4:" + route->ProxyAddress();
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, address);
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetString(kHttpConnectServerArg, WithDefaultPort(address));
    args.SetString(kHttpConnectHeadersArg, route->ConnectHeader());
    channel.keep_alive = route;
  }
  channel.conn = grpc::CreateCustomChannel(target, TransportCredentials(insecureSkipVerify), args);
  if (!channel.conn) return Error::New("failed to create channel for " + address);
  return channel;
}

Result<std::unique_ptr<AgentVersionClient>> grpcServiceClientCreator::CreateAgentVersionClient(
    const std::string& address) {
  auto [ch, err] = OpenChannel(address);
  if (err) return Wrap(err, "failed to establish agent version gRPC connection - ");
  log::Debug("Agent update gRPC connection established");
  return std::unique_ptr<AgentVersionClient>(
      std::make_unique<grpcAgentVersionClient>(ch.conn, ch.keep_alive));
}

Result<std::unique_ptr<CommanderClient>> grpcServiceClientCreator::CreateCommanderClient(
    const std::string& address) {
  auto [ch, err] = OpenChannel(address);
  if (err) return Wrap(err, "failed to establish commander gRPC connection - ");
  log::Debug("Commander gRPC connection established");
  return std::unique_ptr<CommanderClient>(std::make_unique<grpcCommanderClient>(
      ch.conn, ch.keep_alive, address, signer, assetIdentity));
}

Result<std::unique_ptr<RegistrationClient>> grpcServiceClientCreator::CreateRegistrationClient(
    const std::string& address) {
  auto [ch, err] = OpenChannel(address);
  if (err) return Wrap(err, "failed to establish registration gRPC connection - ");
  log::Debug("Registration gRPC connection established");
  return std::unique_ptr<RegistrationClient>(std::make_unique<grpcRegistrationClient>(
      ch.conn, ch.keep_alive, address, signer, assetIdentity));
}

Result<std::unique_ptr<StorageClient>> grpcServiceClientCreator::CreateStorageClient(
    const std::string& address) {
  auto [ch, err] = OpenChannel(address);
  if (err) return Wrap(err, "failed to establish storage gRPC connection - ");
  log::Debug("Storage gRPC connection established");
  return std::unique_ptr<StorageClient>(
      std::make_unique<grpcStorageClient>(ch.conn, ch.keep_alive));
}

int64_t grpcServiceClientCreator::GetActiveThrottle() {
  return transferRater ? transferRater() : 0;
}

void grpcServiceClientCreator::SetAssetID(const std::string& id) {
  if (assetIdentity) assetIdentity->SetAssetId(id);
  if (signer) signer->SetIssuer(id);
}

void grpcServiceClientCreator::SetTenantID(const std::string& id) {
  if (assetIdentity) assetIdentity->SetTenantId(id);
}

}  // namespace strova::helpers
