// The acknowledge stage of a volume's backup pipeline: takes the bundles
// whose receipt the storage service has given, eight at a time, and for each
// batch writes their changes and block hashes to the volume's tree database
// and reports the new tree hash to the storage service in one transaction:
// the database advances only when the storage service has accepted the hash.
// After each batch it adds the batch's progress to the volume's statistics.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/backup/bundle.h"
#include "agent/backup/backup_stats.h"
#include "agent/rpc/service_connector.h"
#include "agent/backup/tree_opener.h"
#include "agent/backup/volume_job.h"
#include "core/context.h"
#include "core/result.h"
#include "sinkkit/wait_group.h"

namespace strova::tasks {

// Bundles per acknowledged batch.
inline constexpr uint64_t ACK_BUNDLE_SIZE = 8;

// Gives the storage token to use for the next call: `token` while it is
// good, else a fresh one from the control service.
using StorageTokenRenewer = std::function<Result<std::string>(
    const Ctx& ctx, const std::string& token, const std::string& backupID,
    helpers::CommanderClient& commander)>;

struct AcknowledgeOptions {
  TreeOpener open_tree = DefaultTreeOpener();
  // Null: the token is used as it is.
  StorageTokenRenewer renew_token;
  // The deadline of each hash report.
  std::chrono::nanoseconds call_timeout = helpers::GRPC_TIMEOUT;
  // Called when the volume's state cannot be written (full, read-only).
  VolumeStop stop_volume;
  // The clock of the elapsed acknowledging time.
  std::function<Clock::time_point()> now = &Clock::now;
};

// Opens the stage's tree-database handle, storage client and control client
// for `job` (each failure returned wrapped; what was opened is closed again and no
// thread starts), then starts the stage on `wg`. The stage ends when
// `input` is closed and the last batch is accounted. The nodes the bundles
// refer to must outlive it, and so must `errors`, the volume's errors not
// yet in its record, which the stage folds in with each batch's statistics.
//
// A batch whose writes, tree hash, token renewal or hash report fail (also
// an unanswered report, every batch after a cancellation, and a bundle the
// send stage hands on without a receipt, Bundle::no_receipt) is rolled
// back, logged ("Failed to update volume hash") and counted. The storage
// service received its bundles all the same and may hold them, so one
// pessimistic rule holds for every entry such a batch names
// (tree::MarkUnacknowledged), stored in a transaction of its own: the
// entry keeps or gets a row with invalid hashes and no block rows, and the
// folders above it an invalid data hash. A rolled-back removal is thus
// sent again, or found changed if the entry came back; a rolled-back
// addition leaves a row through which a later removal or change travels;
// nothing of the batch is skipped as stored. While the backup runs the
// marks are stored at once; when that transaction fails as well, the next
// batch's transaction stores them first. After a cancellation they are
// stored once, at the stage's end. In memory the entries are marked
// invalid too, so that the folders above them are stored invalid by later
// batches. While the backup runs, the marks' transaction reports the tree
// hash it leads to when the service takes it, else the marks are stored
// without a report.
//
// After the backup's cancellation the stage makes no call at all (no hash
// report, no token renewal): it stores what it holds, locally, and ends.
// The registration carries the last accepted hash (below), so the marks
// need no report for the next backup to be right.
//
// A write that fails because the volume is full or read-only
// (tree::IsVolumeStateUnwritable) ends the volume's backup through
// options.stop_volume: no later batch could be stored either.
//
// Every transaction that stores a batch or marks also stores the number of
// the last bundle it settled, and the records of the settled bundles
// (written by the send stage before each request left) are then dropped:
// whatever a backup that ends before its marks are stored leaves recorded,
// killed or not, the next backup of the volume marks first
// (tree/unacknowledged.h).
//
// Which tree hash the next backup registers. The storage service compares
// the registered hash with the last one it accepted and takes the volume in
// full when they differ. Each transaction whose report the service answered
// stores that hash (tree::kAcceptedHashKey), and the registration carries
// it (tree::RegisteredTreeHash), not the database's own hash: the two
// differ only by marks that were stored without a report (a refused or
// unanswered report, a stop, marks stored by the next backup), and marks
// only ever make entries travel again. So a failed or unanswered report
// costs the entries it names, sent again in an incremental backup, never a
// full one. Only a report that the service took while its answer was lost
// (or whose transaction was lost after the answer), followed by no
// answered report before the backup ended, leaves the service a hash the
// agent does not register: that volume's next backup is then a full one.
//
// A file whose data follows its change is stored with an invalid data hash
// until the block that completes it is acknowledged (tree::SerializeChanges),
// so a backup that ends in between, however it ends, leaves the file to be
// sent again.
Error CreateAcknowledgePipe(const Ctx& ctx, sinkkit::WaitGroup& wg,
                            std::shared_ptr<BundleHandoff> input, const VolumeJob& job,
                            helpers::ServiceConnector& connector, helpers::ErrorCounter& errors,
                            AcknowledgeOptions options = {});

}  // namespace strova::tasks
