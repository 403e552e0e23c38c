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
#include "agent/backup/volume_hash.h"
#include "agent/backup/volume_job.h"
#include "core/context.h"
#include "core/result.h"
#include "sinkkit/wait_group.h"
#include "tree/unacknowledged.h"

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
  // How long a report (or the token renewal it waits on) that is on the
  // wire when the backup is stopped may still run.
  Duration stop_grace = kStopGrace;
  // Where a tree hash the service accepted that the volume's database
  // cannot store is kept for the next backup; null keeps none.
  tree::UnstoredAcceptedHashes* unstored_hashes = nullptr;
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
// After the backup's cancellation the stage starts no call (no hash
// report, no token renewal): it stores what it holds, locally, and ends.
// A call already on the wire at the stop is not cut off at once but given
// options.stop_grace (a few seconds) to be answered: the service may apply a
// report the agent gives up on, and then holds a hash the agent does not
// register. An answered report is stored as usual (its batch committed), so
// the stop costs nothing; one still unanswered then is given up, as one
// that runs past its deadline.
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
// full one.
//
// The transaction's writes, the hash and the last settled bundle are
// written out to the database's files before the report leaves
// (VolumeIndexProvider::WriteOut), so a full or failing disk ends the batch
// before the service is told anything, and after the answer only the commit
// is left. Should the commit still fail after the service took the hash,
// the service's hash and the database must agree all the same: the batch's
// writes are tried once more, without a call; when that fails too, the
// batch is marked as a failed one and the taken hash is stored on its own
// (a single value, the write that needs the least room), else with the
// marks, else once more at the stage's end, and else kept in memory
// (options.unstored_hashes) for the volume's next registration while the
// agent runs, which stores it once the database takes writes again.
//
// What is left: a report the service applies while its answer does not come
// within the grace after a stop (or is lost, or comes after the deadline),
// with no answered report after it before the backup ends; a kill between
// the service's answer and the commit; and a hash that no write could
// store before the agent stopped. Each leaves the service a hash the agent
// does not register, and that volume's next backup is a full one.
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
