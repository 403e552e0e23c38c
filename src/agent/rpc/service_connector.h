// The service connector: the one object through which the agent reaches its
// services. Given an address it opens a TLS channel (throttled by the current
// transfer limit when a rate source is set) and returns a client object. It
// also holds the agent's token signer and identity and tells the current
// transfer limit.
//
// Channels: TLS with the system's trusted roots (verification off only when
// insecure_skip_verify is set, which is logged as a warning); keepalive ping
// after 10 s without activity, 5 s for the answer, none without an active
// call; one connection per client; connected lazily, so an unreachable
// service shows as a failed call. An address without a port means port 443.
//
// Throttled channels reach their service through the process's CONNECT
// proxy, whose route dials with the throttled dialer; TLS runs end to end
// inside the tunnel, still checked against the service's own name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/rpc/service_clients.h"
#include "core/result.h"
#include "platform/netproxy/connect_proxy.h"
#include "security/auth/tokens.h"
#include "security/rsa_key.h"
#include "sinkkit/throttled_conn.h"

namespace strova::helpers {

// The deadline callers put on each service call and stream operation.
inline constexpr std::chrono::seconds GRPC_TIMEOUT{600};

// What the backup's send and acknowledge stages may use.
class ServiceConnector {
 public:
  virtual ~ServiceConnector() = default;
  // Kept though nothing in the agent calls it: one of the connector's agreed client openers.
  virtual Result<std::unique_ptr<AgentVersionClient>> CreateAgentVersionClient(
      const std::string& address) = 0;
  virtual Result<std::unique_ptr<CommanderClient>> CreateCommanderClient(
      const std::string& address) = 0;
  virtual Result<std::unique_ptr<RegistrationClient>> CreateRegistrationClient(
      const std::string& address) = 0;
  virtual Result<std::unique_ptr<StorageClient>> CreateStorageClient(
      const std::string& address) = 0;
  // The current transfer limit; 0 without a rate source.
  virtual int64_t GetActiveThrottle() = 0;
};

class ServiceClientCreator : public ServiceConnector {
 public:
  // Sets the asset identifier and the issuer of later identity tokens.
  virtual void SetAssetID(const std::string& id) = 0;
  virtual void SetTenantID(const std::string& id) = 0;
};

class grpcServiceClientCreator;
using ConnectorModifier = std::function<void(grpcServiceClientCreator&)>;

class grpcServiceClientCreator : public ServiceClientCreator {
 public:
  Result<std::unique_ptr<AgentVersionClient>> CreateAgentVersionClient(
      const std::string& address) override;
  Result<std::unique_ptr<CommanderClient>> CreateCommanderClient(
      const std::string& address) override;
  Result<std::unique_ptr<RegistrationClient>> CreateRegistrationClient(
      const std::string& address) override;
  Result<std::unique_ptr<StorageClient>> CreateStorageClient(const std::string& address) override;
  int64_t GetActiveThrottle() override;
  void SetAssetID(const std::string& id) override;
  void SetTenantID(const std::string& id) override;

  // Set by the options before the connector is shared.
  bool insecureSkipVerify = false;
  std::shared_ptr<auth::Signer> signer;
  std::shared_ptr<auth::AssetIdentity> assetIdentity;
  sinkkit::Rater transferRater;
  // How long a channel's connection attempt may take (gRPC's minimum connect
  // time-out); the proxy of throttled channels gives up on the service
  // before it, so that the call learns why.
  std::chrono::milliseconds connect_timeout{20000};

 private:
  struct Channel {
    std::shared_ptr<grpc::Channel> conn;
    std::shared_ptr<platform::netproxy::ProxyRoute> keep_alive;
  };
  Result<Channel> OpenChannel(const std::string& address);
};

std::shared_ptr<grpcServiceClientCreator> CreateGRPCServiceClientCreator(
    const std::vector<ConnectorModifier>& options);

// A fresh identity and a signer with a 600-second token lifetime and `key`.
// A key that cannot sign shows later as "unable to create a token, signing
// key is not loaded".
ConnectorModifier WithAuth(const security::RsaPrivateKey& key);
ConnectorModifier WithTransferRater(sinkkit::Rater rater);
// Sets connect_timeout (tests shorten it).
ConnectorModifier WithConnectTimeout(std::chrono::milliseconds timeout);
ConnectorModifier WithInsecure(bool allow_insecure);

}  // namespace strova::helpers
