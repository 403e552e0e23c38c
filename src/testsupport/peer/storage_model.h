// A model of the storage service's backup side and of the control service's
// backup calls, served through a TestPeer's per-method handlers.
//
//   auto model = std::make_shared<StorageModel>();
//   model->Install(*peer);            // answers the methods listed below
//   ... run a backup against peer->Address() ...
//   auto bytes = model->FileBytes(guid, "/srv/data/docs/a.txt");
//
// Storage service ("/datatransport.DataStorage/..."):
//   CreateBackup      registers the backup; per volume FULL when the model's
//                     last accepted tree hash of that GUID is empty or differs
//                     from the volume's `hash` (the volume's stored entries
//                     are then dropped: a full backup starts over),
//                     INCREMENTAL when it matches, IGNORE for GUIDs set with
//                     IgnoreVolume.
//   SendFiles         applies each request to the volume's entries and blocks
//                     and answers with an empty reply. Applying a request is
//                     idempotent: a resent request leaves the same state. A
//                     `file` item stores (replaces) the entry's metadata and
//                     drops its blocks at or beyond the new size; a deleted
//                     item removes the entry and everything below it; a
//                     `data` item stores a block of the nearest file item
//                     before it (a request whose first item is a block is
//                     refused with INVALID_ARGUMENT and not applied). A
//                     request above 4 MiB, the storage service's message
//                     limit, ends the stream with RESOURCE_EXHAUSTED.
//   UpdateVolumeHash  records each volume's hash as the accepted tree hash.
//   FinalizeBackup    marks the backup finished on the storage side.
// Control service ("/controlrpc.Control/..."):
//   CreateBackup      a new backup "backup-<n>" with a storage token and this
//                     peer as storage address; ResumeBackup the same for a
//                     known identifier (NOT_FOUND otherwise); GetBackupToken
//                     a fresh token; UpdateBackup records the progress report;
//                     FinalizeBackup marks the backup final; UpdateBackupHistory
//                     keeps the history document.
//
// Every storage call must carry, under "storage-token", a token this model
// issued that has not expired (UNAUTHENTICATED otherwise); tests that drive
// a stage alone take one from IssueToken.
//
// Injections (each counts from the moment it is set and fires once):
//   DropStreamAfter(n)     the SendFiles stream that reads a request after n
//                          more requests were applied ends with UNAVAILABLE
//                          instead, that request not applied;
//   LoseReceiptAfter(n)    the n-th request from now is applied, then its
//                          stream ends with UNAVAILABLE instead of the reply;
//   FailVolumeHash(n)      the n-th UpdateVolumeHash from now fails (nothing
//                          recorded);
//   FailProgress(n, code)  the n-th UpdateBackup from now fails with `code`
//                          (1001 asks the agent to stop the backup);
//   SetTokenLifetime(d)    tokens issued from now expire after d (an hour by
//                          default; a few minutes makes the agent renew).
// Hooks (each until replaced; null removes it): BeforeRequest runs before a
// SendFiles request is applied; AfterVolumeHash after an UpdateVolumeHash is
// recorded and before its answer leaves, so a test can hold the answer to a
// report the service has applied, or act while the agent waits for it.
//
// State: Volume(guid) (entries by full path with metadata and the MD5 of each
// block), FileBytes, Backup(id), counters. Save/Load keep the state of a
// model in memory in a folder: "model.json" plus one file per distinct block
// under "blocks/", named by the block's MD5. Open instead keeps the volumes,
// their entries, the blocks and the backups in a folder as they arrive (a
// database, "store.db", and one file the blocks are appended to,
// "blocks.pack"), so that memory holds none of the stored data however large
// the backups grow; opening the folder again goes on with what it holds.
// A request received there is first appended whole to "requests.journal"
// and answered; a thread of the model's own then writes it into the
// database and the pack, while the sender prepares its next request. The
// journal is written over from its start once everything in it is in the
// database, and what a stopped or killed model left in it is written in when the folder is
// opened again. Every call that reads the state waits for the requests
// already answered.
//
// Thread-safe: handlers run on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controlrpc/control.pb.h"
#include "core/result.h"
#include "datatransport/datatransport.pb.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/test_peer.h"

namespace strova::testsupport {

// One entry as the storage side keeps it.
struct ModelEntry {
  datatransport::File File;  // the last metadata received (blocks are not in it)
  // Offset to the MD5 (32 hexadecimal digits) of the block stored there.
  std::map<uint64_t, std::string> blocks;
};

struct ModelVolume {
  std::string guid;
  std::string Mountpoint;    // from the last registration
  std::string accepted_hash;  // the last UpdateVolumeHash, "" after FULL
  // Keyed by the entry's full path: `File.path` joined with `File.name`.
  std::map<std::string, ModelEntry> entries;
};

struct ModelBackup {
  std::string ID;
  std::string asset_id;  // from the storage registration
  std::string Key;      // the data-encryption key of the registration
  std::map<std::string, datatransport::BackupType> Types;  // answered per GUID
  int registrations = 0;        // storage CreateBackup calls
  int resumes = 0;              // control ResumeBackup calls
  bool storage_finalized = false;
  bool control_finalized = false;
  controlrpc::FinalizeBackupRequest final;  // the control completion
  std::vector<controlrpc::UpdateBackupRequest> Progress;
};

namespace internal {
class ModelStore;
class BlockDigests;
class DigestPool;
class RequestJournal;
struct QueuedRequest;
}

// Where the storage side's time went on the SendFiles streams, summed over
// the requests received: from the previous receipt (or the stream's start)
// until a request was read whole (the sender's time and gRPC's reading);
// storing it (of which the journal's append, waiting for room in the queue
// included); writing its receipt; after the receipt, on a thread of its
// own, turning it into a message and starting its digests (`digests`).
struct ReceiveAccounting {
  int64_t requests = 0;
  std::chrono::nanoseconds read{}, store{}, journal{}, digests{}, receipt{};

  ReceiveAccounting operator-(const ReceiveAccounting& o) const {
    return {requests - o.requests, read - o.read,       store - o.store,
            journal - o.journal,   digests - o.digests, receipt - o.receipt};
  }
};

class StorageModel {
 public:
  StorageModel();
  ~StorageModel();

  // Installs the handlers of every method listed above on `peer`. The model
  // must outlive the peer's server (or Reset of these methods).
  void Install(TestPeer& peer);

  // A token as the control service issues it for `backupID`, expiring after
  // the current token lifetime.
  std::string IssueToken(const std::string& backupID);

  // Injections.
  void DropStreamAfter(int requests);
  void LoseReceiptAfter(int nth);
  void FailVolumeHash(int nth, grpc::Status status = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                                  "volume hash not stored"));
  void FailProgress(int nth, int code = 1001);
  void SetTokenLifetime(std::chrono::seconds lifetime);
  void IgnoreVolume(const std::string& guid);
  // Runs `hook` on every received SendFilesRequest before it is applied, on
  // the server's thread (the sender waits for its receipt meanwhile).
  void BeforeRequest(std::function<void(const datatransport::SendFilesRequest&)> hook);
  // Runs `hook` on every UpdateVolumeHash the model has recorded, before
  // its answer leaves, on the server's thread (the agent waits for the
  // answer meanwhile).
  void AfterVolumeHash(std::function<void(CallInfo&, const datatransport::UpdateVolumeHashRequest&)> hook);
  // Keeps every received SendFilesRequest for Requests() (on by default;
  // a benchmark turns it off).
  void KeepRequests(bool keep);
  // Counts blocks and their bytes but stores none (entries keep no blocks):
  // for benchmarks that send more data than memory holds.
  void DiscardBlocks(bool discard);

  // Keeps everything in `folder` from now on (see above), loading what an
  // earlier Open of it stored; call it before the model serves anything.
  // Stored blocks are never removed: a folder grows with every distinct
  // block it received. New blocks are indexed by MD5 `merge_blocks` at a
  // time (the default holds about 16 MiB of them in memory meanwhile).
  Error Open(const std::string& folder, size_t merge_blocks = kMergeBlocks);
  static constexpr size_t kMergeBlocks = 1 << 17;
  // While held, requests of a model on a folder are answered and kept in
  // its journal but not written into its database, and reads do not wait
  // for them: the folder then looks as a model killed at that moment left
  // it. Releasing writes them in.
  void HoldApplying(bool hold);

  // State, copied out.
  std::optional<ModelVolume> Volume(const std::string& guid) const;
  std::optional<ModelBackup> Backup(const std::string& id) const;
  // The bytes of a stored file, rebuilt from its blocks: an error when the
  // entry is missing, is a folder or deleted, or a block is missing.
  Result<std::string> FileBytes(const std::string& guid, const std::string& path) const;
  // A volume's entries in the form the download handler serves
  // (ServeDownloadFrom), in path order; deleted entries are not kept.
  std::vector<StoredEntry> DownloadEntries(const std::string& guid) const;
  // The bytes of a stored block by its MD5.
  std::optional<std::string> BlockBytes(const std::string& md5) const;
  // The bytes of the blocks with these MD5s, in order, found in one look-up.
  Result<std::vector<std::string>> BlockBytesMany(const std::vector<std::string>& md5s) const;
  // The entries of the volumes `guids`, one volume after the other, each in
  // path order, read batch by batch while a download is served (for
  // ServeDownloadFrom): nothing holds the whole backup. The model must
  // outlive the source.
  std::shared_ptr<DownloadSource> Download(std::vector<std::string> guids) const;
  std::vector<datatransport::SendFilesRequest> Requests() const;
  // Counters over the model's life.
  int64_t RequestsApplied() const;
  int64_t BlocksReceived() const;
  int64_t BlockBytesReceived() const;
  int64_t StreamsOpened() const;
  int64_t TokensIssued() const;
  std::string LastHistory() const;
  ReceiveAccounting Received() const;

  // Persistence of volumes, backups and blocks (not injections or counters)
  // of a model that keeps them in memory.
  Error Save(const std::string& folder) const;
  Error Load(const std::string& folder);

  // Applies one request as SendFiles does (without token or injections).
  grpc::Status Apply(const datatransport::SendFilesRequest& request);

 private:
  // SendFiles in its wire form: a request is journalled as it came and
  // answered before it is turned into a message.
  using SendFilesStream = grpc::ServerReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>;
  // A request journalled in its wire form (and so answerable), turned into
  // a message and queued for the applying thread after its receipt.
  struct Journalled {
    uint64_t seq = 0;
    bool discarded = false;
    grpc::ByteBuffer wire;
    std::optional<datatransport::SendFilesRequest> parsed;  // when it was needed before
  };

  // The handlers of each service, installed by Install.
  void InstallStorage(TestPeer& peer);
  void InstallControl(TestPeer& peer);
  grpc::Status CheckToken(CallInfo& call) const;
  // The storage CreateBackup: the backup's registration and each volume's
  // backup type.
  grpc::Status RegisterBackup(const datatransport::CreateBackupRequest& q, datatransport::CreateBackupReply* r);
  Result<datatransport::BackupType> RegisterVolumeLocked(const datatransport::Volume& v);
  // SendFiles: each request stored, then answered.
  grpc::Status ReceiveFiles(SendFilesStream* stream);
  // One request of the stream up to its receipt, injections included; an
  // error ends the stream instead of the receipt. A request journalled
  // meanwhile is left in `later` for Queue, whatever the status.
  grpc::Status Receive(grpc::ByteBuffer& wire, std::optional<Journalled>* later);
  // Stores a request: applied at once in memory, or journalled and queued.
  // Its blocks' bytes may be moved out of `request`.
  grpc::Status Store(datatransport::SendFilesRequest& request);
  // Checks a request in its wire form, appends it to the journal and takes
  // its place in the queue, waiting while the queue is full.
  grpc::Status Journal(grpc::ByteBuffer& wire, bool discarded, std::optional<datatransport::SendFilesRequest> parsed,
                       std::optional<Journalled>* later);
  // Hands a journalled request to the reading thread, so that the stream
  // that brought it reads the next one meanwhile.
  void HandOver(Journalled j);
  // The reading thread: Queue for each request handed over, in order.
  void ReadJournalled();
  // Turns a journalled request into a message and hands it to the applying
  // thread. A request that then does not parse stops applying, as a failed
  // one does (the calls after it fail): it was answered, so it is not
  // dropped.
  void Queue(Journalled& j);
  // `md5s` holds the MD5 of each of the request's blocks, in order.
  grpc::Status ApplyLocked(const datatransport::SendFilesRequest& request, internal::BlockDigests& md5s);
  // The applying thread: writes queued requests into the database in order.
  void ApplyQueued();
  // Waits until every queued request is in the database (or applying is
  // held); the error that stopped applying, if one did.
  Error Drain() const;
  // Writes a changed volume or backup through to the folder of Open.
  void StoreVolumeLocked(const ModelVolume& vol);
  void StoreBackupLocked(const ModelBackup& b);
  Result<ModelVolume> VolumeLocked(const std::string& guid) const;
  std::string IssueTokenLocked(const std::string& backupID);
  ModelBackup& BackupLocked(const std::string& id);

  // The threads that hash received blocks; declared first, so that it goes
  // last, after every request that uses it.
  std::unique_ptr<internal::DigestPool> digests_;
  // Lock order: mu_ before db_mu_ or journal_mu_; db_mu_ and journal_mu_
  // are never held together.
  mutable std::mutex mu_;
  // The database and pack of a folder (store_'s contents; the pointer is set
  // once, by Open, under mu_).
  mutable std::mutex db_mu_;
  // The journal, the queue of answered requests and the applying thread's
  // state.
  mutable std::mutex journal_mu_;
  mutable std::condition_variable journal_cv_;
  std::unique_ptr<internal::RequestJournal> journal_;
  // Front first, in journal order; the front stays queued while it is
  // being applied. A journalled request holds its place (without `q`)
  // until Queue fills it in.
  struct Place {
    uint64_t seq;
    std::unique_ptr<internal::QueuedRequest> q;
  };
  std::deque<Place> queue_;
  std::deque<Journalled> unread_;  // handed over, not yet read into a message
  uint64_t next_seq_ = 1;
  Error apply_err_;  // sticky: the journal keeps what could not be applied
  bool hold_ = false, stopping_ = false;
  std::thread applier_, reader_;
  std::function<void(const datatransport::SendFilesRequest&)> before_request_;  // guarded by mu_
  std::function<void(CallInfo&, const datatransport::UpdateVolumeHashRequest&)> after_hash_;  // guarded by mu_
  // With Open: the volumes without their entries, which are on disk.
  std::map<std::string, ModelVolume> volumes_;
  std::unique_ptr<internal::ModelStore> store_;
  std::map<std::string, ModelBackup> backups_;
  std::map<std::string, std::string> blocks_;  // MD5 -> bytes
  std::set<std::string> ignored_;
  std::set<std::string> tokens_;
  std::vector<datatransport::SendFilesRequest> requests_;
  bool keep_requests_ = true;
  bool discard_blocks_ = false;
  std::string history_;
  int next_backup_ = 1;
  std::chrono::seconds token_lifetime_{3600};

  // Injections: countdowns, 0 when not armed.
  int drop_after_ = -1;  // applied requests left before a drop; -1 off
  int lose_receipt_ = 0;
  int fail_hash_ = 0;
  grpc::Status fail_hash_status_;
  int fail_progress_ = 0;
  int fail_progress_code_ = 0;

  int64_t applied_ = 0, blocks_received_ = 0, block_bytes_ = 0, streams_ = 0, tokens_issued_ = 0;
  mutable std::mutex accounting_mu_;
  ReceiveAccounting received_;  // guarded by accounting_mu_
};

}  // namespace strova::testsupport
