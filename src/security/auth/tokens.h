// The agent's identity towards its services.
//
// The agent signs short-lived identity tokens with its RSA key (PS256),
// exchanges one through the token service on the same channel for an asset
// token, and sends that under the call metadata "id". Storage calls carry
// instead a storage token under "storage-token". Received tokens are only
// read (their expiry), never verified.
//
// One Signer and one AssetIdentity serve the whole process; the main loop
// writes the identity while any thread may be signing, so both are locked.
// Every registration or control client owns one ClientAuthenticator.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timeval.h"
#include "security/auth/call_context.h"
#include "security/authrpc/auth.grpc.pb.h"
#include "security/rsa_key.h"

namespace strova::auth {

inline constexpr const char* kIdentityMetadataKey = "id";
inline constexpr const char* kStorageTokenMetadataKey = "storage-token";

struct KeyConfig {
  std::string KeyId;
  std::string PrivateKeyPath;
};

struct AuthConfig {
  std::string Issuer;
  // Not used for signing: each token's audience comes with its request.
  std::string Audience;
  std::chrono::seconds TokenLifetime{0};
  std::vector<std::string> ApprovedDomains;
  KeyConfig KeyInfo;
};

// Who the agent is: the asset identifier from registration and the tenant
// from the deployment answer. Both start empty.
class AssetIdentity {
 public:
  std::string TenantId() const;
  std::string AssetId() const;
  void SetTenantId(std::string id);
  void SetAssetId(std::string id);

 private:
  mutable std::mutex mu_;
  std::string tenant_id_;
  std::string asset_id_;
};

class Signer {
 public:
  explicit Signer(AuthConfig config) : config_(std::move(config)) {}

  // Installs the signing key; a key that cannot sign PS256 is refused and
  // leaves the signer without a key.
  Error SetPrivateKey(security::RsaPrivateKey key);

  // A compact PS256 token with the header {"alg":"PS256","typ":"JWT"} and the
  // claims asset_id, aud, exp, iat, iss (when set), nbf, sub, tenant_id.
  Result<std::string> CreateAssetIdentityToken(std::string_view asset_id,
                                               std::string_view tenant_id,
                                               std::string_view audience) const;

  // Kept though nothing in the agent calls it: the agreed view of the
  // signer's shared configuration.
  AuthConfig Config() const;
  void SetIssuer(std::string issuer);

 private:
  mutable std::mutex mu_;
  AuthConfig config_;
  security::RsaPrivateKey key_;
};

std::shared_ptr<Signer> NewSigner(AuthConfig config);

// The compact form of a token's claims as this agent writes them: members in
// byte order of their names; an empty issuer or subject is left out.
std::string IdentityClaimsJson(std::string_view issuer, std::string_view subject,
                               std::string_view audience, int64_t now_unix, int64_t lifetime,
                               std::string_view asset_id, std::string_view tenant_id);

// ctx's cancellation and deadline with exactly one metadata pair.
CallContext AddIdentityTokenToContext(const CallContext& ctx, std::string token);
CallContext AddStorageTokenToContext(const CallContext& ctx, std::string token);

// True when the token expires within 300 seconds of now, has no expiry or
// cannot be read (then with the reading error as well).
Result<bool> IsTokenExpired(std::string_view token);
Result<bool> IsTokenExpiredAt(std::string_view token, const Time& now);

class ClientAuthenticator {
 public:
  // `closed`, when given, ends the token-service call when the owning client
  // closes.
  // `route`, when given, is the proxy route of the channel (see CallScope).
  ClientAuthenticator(std::shared_ptr<authrpc::Auth::StubInterface> client,
                      std::shared_ptr<Signer> signer, std::shared_ptr<AssetIdentity> identity,
                      Ctx closed = nullptr, std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr);

  void SetAudience(std::string audience);

  // A context that carries the asset token under "id": the cached one while
  // it is valid, else a new one from the token service, fetched with a fresh
  // identity token under ctx (so under the caller's deadline). Errors of the
  // token service come back unchanged, with their status code.
  Result<CallContext> Authorize(const CallContext& ctx);

 private:
  std::shared_ptr<authrpc::Auth::StubInterface> client_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<AssetIdentity> identity_;
  Ctx closed_;
  std::shared_ptr<const platform::netproxy::ProxyRoute> route_;

  // The owning client may serve two threads (the backup flow and its
  // progress timer).
  std::mutex mu_;
  std::string audience_;
  std::string cached_token_;
};

std::unique_ptr<ClientAuthenticator> NewClientAuthenticator(
    std::shared_ptr<authrpc::Auth::StubInterface> client, std::shared_ptr<Signer> signer,
    std::shared_ptr<AssetIdentity> identity, Ctx closed = nullptr,
    std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr);

}  // namespace strova::auth
