/*
 * Implements the agent's side of identity and storage tokens. A shared Signer keeps the RSA key
 * and the issuer under a mutex and turns the ids of an AssetIdentity into a PS256 identity token,
 * with claims laid out by IdentityClaimsJson. ClientAuthenticator::Authorize reuses its cached
 * asset token until that token's exp second; otherwise it signs a fresh identity token, trades it
 * through the Auth stub, and caches the reply. IsTokenExpiredAt decides storage-token renewal from
 * the unverified exp claim with a 300-second margin. The Add*ToContext helpers attach a token as
 * call metadata.
 */
#include "security/auth/tokens.h"

#include <openssl/evp.h>

#include "security/auth/jwt.h"
#include "sinkkit/json_writer.h"

namespace strova::auth {
namespace {

// The alg must stay PS256, the only algorithm ParseUnverifiedClaims accepts.
constexpr std::string_view kIdentityHeader = R"({"alg":"PS256","typ":"JWT"})";
constexpr int64_t kNanosPerSecond = 1000000000;
// Storage tokens are renewed once less than this is left of their life.
constexpr int64_t kStorageTokenMargin = 300;

// Nanoseconds since the Unix epoch, wide enough for any claim value.
__int128 UnixNanos(const Time& t) {
  // For example, Unix 1700000000 with Nanosecond 500000000 gives 1700000000500000000; an exp near
  // 9.2e18 seconds times 1e9 would overflow int64.
  return static_cast<__int128>(t.Unix()) * kNanosPerSecond + t.Nanosecond();
}

}  // namespace

// Each accessor returns a copy taken under mu_, so a reader never sees an id half-written by the
// main loop.
std::string AssetIdentity::TenantId() const {
  std::lock_guard lock(mu_);
  return tenant_id_;
}
std::string AssetIdentity::AssetId() const {
  std::lock_guard lock(mu_);
  return asset_id_;
}
void AssetIdentity::SetTenantId(std::string id) {
  std::lock_guard lock(mu_);
  tenant_id_ = std::move(id);
}
void AssetIdentity::SetAssetId(std::string id) {
  std::lock_guard lock(mu_);
  asset_id_ = std::move(id);
}

std::shared_ptr<Signer> NewSigner(AuthConfig config) {
  return std::make_shared<Signer>(std::move(config));
}

// The key is checked before the lock is taken. An empty or non-RSA key returns the error and
// leaves key_ as it was.
Error Signer::SetPrivateKey(security::RsaPrivateKey key) {
  if (key.empty() || EVP_PKEY_get_base_id(key.Get()) != EVP_PKEY_RSA) {
    return Error::New("unsupported signing key: an RSA private key is required");
  }
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  return Error();
}

// Returns a copy made under the lock, so later SetIssuer calls do not change it.
AuthConfig Signer::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Signer::SetIssuer(std::string issuer) {
  std::lock_guard lock(mu_);
  config_.Issuer = std::move(issuer);
}

// For example, with now_unix 1700000000 and lifetime 600, iat and nbf are 1700000000 and exp is
// 1700000600; a zero lifetime gives an exp equal to iat.
std::string IdentityClaimsJson(std::string_view issuer, std::string_view subject,
                               std::string_view audience, int64_t now_unix, int64_t lifetime,
                               std::string_view asset_id, std::string_view tenant_id) {
  sinkkit::JsonWriter w;
  w.BeginObject();
  w.Key("asset_id");
  w.String(asset_id);
  // A one-element audience is written as a plain string, an empty one too.
  w.Key("aud");
  w.String(audience);
  w.Key("exp");
  w.Int(now_unix + lifetime);
  w.Key("iat");
  w.Int(now_unix);
  // The issuer is left out when empty, as it is before registration, while asset_id and tenant_id
  // are always written, even when empty.
  if (!issuer.empty()) {
    w.Key("iss");
    w.String(issuer);
  }
  w.Key("nbf");
  w.Int(now_unix);
  if (!subject.empty()) {
    w.Key("sub");
    w.String(subject);
  }
  w.Key("tenant_id");
  w.String(tenant_id);
  w.EndObject();
  return w.Take();
}

Result<std::string> Signer::CreateAssetIdentityToken(std::string_view asset_id,
                                                     std::string_view tenant_id,
                                                     std::string_view audience) const {
  // The key, issuer and lifetime are read under one lock, so a concurrent SetIssuer or
  // SetPrivateKey cannot mix two configurations into one token; the RSA signing then runs without
  // holding mu_.
  security::RsaPrivateKey key;
  std::string issuer;
  int64_t lifetime;
  {
    std::lock_guard lock(mu_);
    key = key_;
    issuer = config_.Issuer;
    lifetime = config_.TokenLifetime.count();
  }
  // A missing key fails here, before the clock is read or any claims are built.
  if (key.empty()) return Error::New("unable to create a token, signing key is not loaded");
  int64_t now = Time::Now().Unix();
  // asset_id is passed both as the subject and as the asset_id claim, so sub always equals
  // asset_id.
  std::string claims =
      IdentityClaimsJson(issuer, asset_id, audience, now, lifetime, asset_id, tenant_id);
  auto [token, err] = SignCompactPS256(key, kIdentityHeader, claims);
  if (err) return Wrap(err, "failed to create token: ");
  return token;
}

// The result carries only this pair; any metadata on ctx is replaced, as the storage helper shows
// when it drops "id".
CallContext AddIdentityTokenToContext(const CallContext& ctx, std::string token) {
  return ctx.WithMetadata({{kIdentityMetadataKey, std::move(token)}});
}

CallContext AddStorageTokenToContext(const CallContext& ctx, std::string token) {
  return ctx.WithMetadata({{kStorageTokenMetadataKey, std::move(token)}});
}

Result<bool> IsTokenExpiredAt(std::string_view token, const Time& now) {
  auto [claims, err] = ParseUnverifiedClaims(token);
  // An unreadable token reports expired together with the error, so a caller that looks only at
  // the value still renews it.
  if (err) return Result<bool>(true, err);
  // A token with no exp is treated as expired and renewed every time.
  if (!claims.exp) return true;
  __int128 limit = static_cast<__int128>(*claims.exp) * kNanosPerSecond;
  // For example, with now at 1700000000.5 and exp at 1700000300, now plus 300 seconds is
  // 1700000300.5, which is past the limit, so the token is expired; with exp at 1700000301 it is
  // not.
  return UnixNanos(now) + static_cast<__int128>(kStorageTokenMargin) * kNanosPerSecond > limit;
}

Result<bool> IsTokenExpired(std::string_view token) { return IsTokenExpiredAt(token, Time::Now()); }

ClientAuthenticator::ClientAuthenticator(std::shared_ptr<authrpc::Auth::StubInterface> client,
                                         std::shared_ptr<Signer> signer,
                                         std::shared_ptr<AssetIdentity> identity, Ctx closed,
                                         std::shared_ptr<const platform::netproxy::ProxyRoute> route)
    : client_(std::move(client)),
      signer_(std::move(signer)),
      identity_(std::move(identity)),
      closed_(std::move(closed)),
      route_(std::move(route)) {}

std::unique_ptr<ClientAuthenticator> NewClientAuthenticator(
    std::shared_ptr<authrpc::Auth::StubInterface> client, std::shared_ptr<Signer> signer,
    std::shared_ptr<AssetIdentity> identity, Ctx closed,
    std::shared_ptr<const platform::netproxy::ProxyRoute> route) {
  return std::make_unique<ClientAuthenticator>(std::move(client), std::move(signer),
                                               std::move(identity), std::move(closed), std::move(route));
}

void ClientAuthenticator::SetAudience(std::string audience) {
  std::lock_guard lock(mu_);
  audience_ = std::move(audience);
}

Result<CallContext> ClientAuthenticator::Authorize(const CallContext& ctx) {
  // A null identity_ yields an empty id and returns here, so the later identity_->TenantId() is
  // only reached with a non-null identity.
  std::string asset_id = identity_ ? identity_->AssetId() : std::string();
  if (asset_id.empty()) return Error::New("cannot create token without an AssetId");

  std::string cached;
  std::string audience;
  {
    std::lock_guard lock(mu_);
    cached = cached_token_;
    audience = audience_;
  }
  if (!cached.empty()) {
    auto [claims, err] = ParseUnverifiedClaims(cached);
    // An unreadable cached token returns its parse error on every call; it stays cached, so no new
    // fetch replaces it.
    if (err) return err;
    // No safety margin: the token is used up to its expiry second.
    if (claims.exp && UnixNanos(Time::Now()) < static_cast<__int128>(*claims.exp) * kNanosPerSecond) {
      return AddIdentityTokenToContext(ctx, std::move(cached));
    }
  }

  if (!signer_) return Error::New("unable to create a token, signing key is not loaded");
  // The tenant is read under a separate lock from the asset id, so the two reads can see different
  // updates of AssetIdentity.
  auto [identity, serr] = signer_->CreateAssetIdentityToken(asset_id, identity_->TenantId(), audience);
  if (serr) return serr;

  authrpc::AuthorizeRequest request;
  request.set_identity(std::move(identity));
  authrpc::AuthorizeReply reply;
  // The token-service call runs under the caller's ctx, plus closed_ and route_ when given; Finish
  // turns a non-OK status into an Error that keeps its code.
  CallScope scope(ctx, closed_, route_);
  grpc::Status status = client_->Authorize(scope.Get(), request, &reply);
  if (Error err = scope.Finish(status)) return err;

  // The reply is cached without being read; its exp is checked only on the next call.
  std::string token = reply.asset_token();
  {
    std::lock_guard lock(mu_);
    cached_token_ = token;
  }
  return AddIdentityTokenToContext(ctx, std::move(token));
}

}  // namespace strova::auth
