/*
 * Returns the caller's storage token unchanged unless auth::IsTokenExpired reports it expired or
 * cannot read it; otherwise asks the commander client for a fresh backup token for backupID, under
 * a context bounded by helpers::GRPC_TIMEOUT.
 */
#include "agent/rpc/storage_token.h"

#include "agent/rpc/service_connector.h"
#include "security/auth/tokens.h"
#include "log/log.h"

namespace strova::tasks {

Result<std::string> getStorageToken(const Ctx& ctx, const std::string& token,
                                    const std::string& backupID, helpers::CommanderClient& commander) {
  auto [expired, err] = auth::IsTokenExpired(token);
  if (err) {
    log::Warn("Failed to check if token is expired", "error", err);
    // A token whose expiry cannot be read counts as expired, so it is renewed after a warning
    // rather than failing the call.
    expired = true;
  }
  if (!expired) return token;

  auto [callCtx, release] = WithTimeout(ctx, helpers::GRPC_TIMEOUT);
  auto [authorized, aerr] = commander.Authorize(callCtx);
  if (aerr) {
    release();
    return Wrap(aerr, "failed to authorize commander client - ");
  }
  controlrpc::GetBackupTokenRequest request;
  request.set_backup_id(backupID);
  auto [reply, rerr] = commander.GetBackupToken(authorized, request);
  release();
  if (rerr) return Wrap(rerr, "failed to send backup token request - ");
  return reply.access_token();
}

}  // namespace strova::tasks
