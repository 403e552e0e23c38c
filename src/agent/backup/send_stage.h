// The send stage of a volume's backup pipeline: turns each bundle of the
// read stage into one request on the storage service's SendFiles stream,
// waits for that request's empty reply (the storage service's receipt) and
// only then hands the bundle on to the acknowledge stage. A failed attempt is
// logged, counted as an error of the volume and retried on a fresh stream
// after a pause that doubles from 8 to 1024 seconds, for as long as the
// backup runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/backup/bundle.h"
#include "agent/backup/request_builder.h"
#include "agent/rpc/backoff_loop.h"
#include "agent/backup/backup_stats.h"
#include "agent/rpc/service_connector.h"
#include "agent/backup/tree_opener.h"
#include "agent/backup/volume_job.h"
#include "core/context.h"
#include "core/result.h"
#include "datatransport/datatransport.pb.h"
#include "filesystem/reader.h"
#include "sinkkit/wait_group.h"

namespace strova::tasks {

// Pause limits of the send retry loop, in seconds.
inline constexpr int64_t MIN_BACKUP_SEND_BACKOFF = 8;
inline constexpr int64_t MAX_BACKUP_SEND_BACKOFF = 1024;

struct SendOptions {
  TreeOpener open_tree = DefaultTreeOpener();
  // The pause between attempts; null waits on the clock.
  helpers::BackoffWait Wait;
  // The deadline of each send and each receive.
  Duration op_timeout = helpers::GRPC_TIMEOUT;
  // Called when the volume's state cannot be written (full, read-only).
  VolumeStop stop_volume;
};

// Opens the stage's tree-database handle, storage client and control client
// for `job` ("failed to create volume tree data provider - ", "failed to create
// storage client - ", "failed to create commander client - "; what was
// opened is closed again and no thread starts), then starts the sender on
// `wg` and returns its hand-off to the acknowledge stage, which the sender
// closes when it ends: after the read stage closed `input` and every bundle
// was handed on, or once `ctx` has ended. `volumeReader` and the nodes the
// bundles refer to must outlive the sender, and so must `errors`, which
// counts the volume's errors not yet in its record (the acknowledge stage
// folds them in).
//
// Before a bundle's request first leaves, the entries it names are recorded
// beside the tree database (tree::VolumeIndexProvider::RecordSent; written
// while the previous request awaits its receipt where the next bundle is
// already on offer). A record that cannot be written fails the attempt like
// a failed send: nothing leaves unrecorded. When it cannot be written
// because the volume is full or read-only (tree::IsVolumeStateUnwritable),
// no retry would help within this backup: the stage ends the volume's
// backup through options.stop_volume instead. When the backup ends while a
// request awaits its receipt, the bundle is handed on all the same, marked
// Bundle::no_receipt, so that the acknowledge stage marks its entries; the
// record of a bundle that never left is dropped.
//
// Each request is assembled by a RequestBuilder, at send time: what it
// leaves out of a request (a change whose attributes cannot be read, the
// blocks of such a change, a stray block) is left out of the bundle handed
// on as well, so nothing of it is acknowledged.
Result<std::shared_ptr<BundleHandoff>> CreateSendPipe(const Ctx& ctx, sinkkit::WaitGroup& wg,
                                                      std::shared_ptr<BundleHandoff> input,
                                                      const VolumeJob& job,
                                                      filesystem::FilesystemReader& volumeReader,
                                                      helpers::ServiceConnector& connector,
                                                      helpers::ErrorCounter& errors, SendOptions options = {});

}  // namespace strova::tasks
