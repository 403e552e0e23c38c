// The restore's download stream of the storage service. Each send and
// receive gets its own deadline from the stream's context, so one stalled
// call ends the restore instead of hanging it.
#pragma once

#include <memory>
#include <string>

#include "agent/restore/restore_records.h"
#include "agent/rpc/context_stream.h"
#include "agent/rpc/service_clients.h"
#include "core/result.h"
#include "datatransport/datatransport.pb.h"

namespace strova::tasks {

class DownloadChannel {
 public:
  static Result<std::unique_ptr<helpers::DownloadFilesStream>> Open(const Ctx& ctx, helpers::StorageClient& client,
                                                                    const std::string& token);

  DownloadChannel(helpers::DownloadFilesStream& stream, RestoreStats::Times& times)
      : stream_(stream), times_(times) {}

  Error Send(const datatransport::DownloadFilesRequest& req);

  // On the reader's own thread (reply_reader.h), which has nothing else to
  // do while it waits.
  Result<datatransport::DownloadFilesReply> Recv() { return stream_.RecvHere(stream_.Context()); }

  void Close() { stream_.Close(); }

 private:
  helpers::DownloadFilesStream& stream_;
  RestoreStats::Times& times_;
};

}  // namespace strova::tasks
