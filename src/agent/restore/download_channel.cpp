/*
 * Opens the storage service's download stream, with the storage token added to the context of each
 * dial, and sends requests on it under a deadline drawn from the stream's own context, each send
 * timed into the restore's send span.
 */
#include "agent/restore/download_channel.h"

#include <utility>

#include "agent/restore/restore_tally.h"
#include "security/auth/tokens.h"

namespace strova::tasks {

Result<std::unique_ptr<helpers::DownloadFilesStream>> DownloadChannel::Open(const Ctx& ctx,
                                                                            helpers::StorageClient& client,
                                                                            const std::string& token) {
  using Dialed = Result<std::unique_ptr<helpers::DataStorage_DownloadFilesClient>>;
  return helpers::NewContextStream<helpers::DownloadFilesStream>(
      ctx, [c = &client, t = &token](const Ctx& sctx) -> Dialed {
        auto [s, err] = c->DownloadFiles(auth::AddStorageTokenToContext(sctx, *t));
        if (err) return Wrap(err, "failed to create downloade stream - ");
        return std::move(s);
      });
}

Error DownloadChannel::Send(const datatransport::DownloadFilesRequest& req) {
  Span span(times_.send);
  auto [opctx, release] = WithTimeout(stream_.Context(), helpers::GRPC_TIMEOUT);
  Error err = stream_.Send(opctx, req);
  // The deadline is released as soon as the send returns, whatever its outcome, so each call's
  // timer ends with that call.
  release();
  return err;
}

}  // namespace strova::tasks
