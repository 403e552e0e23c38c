/*
 * Stands in for the control and storage services of the peer: Install registers handlers that
 * issue tokens, record backups, volumes and progress, and take streamed file requests. Without a
 * folder, each request is parsed, its blocks hashed, and applied under mu_ to in-memory maps of
 * entries and MD5-keyed block bytes. After Open, each request is appended to an on-disk journal
 * before its receipt, then parsed and hashed on the reader thread. The applier thread then writes
 * it to the store in journal order, and readers Drain that queue first so they see every answered
 * request. Test knobs are set under mu_ and read by the handlers under the same lock. Where locks
 * nest, mu_ comes first, then journal_mu_ or db_mu_.
 */
#include "testsupport/peer/storage_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/support/proto_buffer_reader.h>

#include "controlrpc/control.grpc.pb.h"
#include "core/base64.h"
#include "core/timeval.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "security/auth/jwt.h"
#include "testsupport/peer/storage_model_digests.h"
#include "testsupport/peer/storage_model_journal.h"
#include "testsupport/peer/storage_model_store.h"

namespace strova::testsupport {

namespace {

using grpc::Status;
using grpc::StatusCode;

// The handlers' full method names are these prefixes plus the method, as in
// "/controlrpc.Control/CreateBackup".
constexpr char kStorage[] = "/datatransport.DataStorage/";
constexpr char kControl[] = "/controlrpc.Control/";

using internal::FullPath;
using internal::kMaxRequestBytes;

// Counts a countdown down; true when it reaches its mark now.
bool Fires(int& countdown) {
  // Example: a countdown of 2 gives false, then true, then false for good, since it rests at 0; a
  // countdown at or below 0 never fires.
  if (countdown <= 0) return false;
  return --countdown == 0;
}

// Save and Load keep serialized File messages in the JSON as this text.
std::string B64(const std::string& s) {
  return Base64Encode(s, Base64Alphabet::kStandard, true);
}

Result<std::string> UnB64(const std::string& s) {
  return Base64Decode(s, Base64Alphabet::kStandard, true);
}

// Store errors reach the agent as INTERNAL, with the store's text after "store: ".
Status StoreFailed(const Error& err) { return Status(StatusCode::INTERNAL, "store: " + err.Text()); }

}  // namespace

// The digest pool hashes blocks for both the in-memory path and the journalled one.
StorageModel::StorageModel() : digests_(std::make_unique<internal::DigestPool>()) {}

// stopping_ is set under journal_mu_ so a thread between its check and its wait cannot miss it;
// the threads exist only after Open, hence the joinable checks.
StorageModel::~StorageModel() {
  {
    std::lock_guard lock(journal_mu_);
    stopping_ = true;
  }
  journal_cv_.notify_all();
  if (applier_.joinable()) applier_.join();
  if (reader_.joinable()) reader_.join();
}

std::string StorageModel::IssueToken(const std::string& backupID) {
  std::lock_guard lock(mu_);
  return IssueTokenLocked(backupID);
}

// The token expires token_lifetime_ after now; keeping it in tokens_ is what lets CheckToken
// accept it, so tokens made elsewhere are refused.
std::string StorageModel::IssueTokenLocked(const std::string& backupID) {
  std::string token = TestPeer::MakeToken(backupID, Time::Now().Unix() + token_lifetime_.count());
  tokens_.insert(token);
  ++tokens_issued_;
  return token;
}

// Creates the backup on first mention, so storage FinalizeBackup or UpdateBackup for an unknown id
// makes a new record.
ModelBackup& StorageModel::BackupLocked(const std::string& id) {
  ModelBackup& b = backups_[id];
  b.ID = id;
  return b;
}

// Two checks: the token must be one this model issued, then its unverified exp claim must lie
// after now. A missing claim counts as expired, and a lifetime of 0 gives an exp equal to the
// issue second, which is refused.
Status StorageModel::CheckToken(CallInfo& call) const {
  std::string token = call.Metadata("storage-token");
  {
    std::lock_guard lock(mu_);
    if (!tokens_.count(token)) return Status(StatusCode::UNAUTHENTICATED, "unknown storage token");
  }
  auto [claims, err] = auth::ParseUnverifiedClaims(token);
  if (err || !claims.exp || *claims.exp <= Time::Now().Unix()) {
    return Status(StatusCode::UNAUTHENTICATED, "storage token expired");
  }
  return Status::OK;
}

// Both service sets answer on the one peer, so the storage address the control side hands out is
// this same peer.
void StorageModel::Install(TestPeer& peer) {
  InstallStorage(peer);
  InstallControl(peer);
}

void StorageModel::InstallStorage(TestPeer& peer) {
  namespace dt = datatransport;
  const std::string s = kStorage;

  // Every storage call shows a token the control side issued.
  peer.OnUnary<dt::CreateBackupRequest, dt::CreateBackupReply>(
      s + "CreateBackup", [this](CallInfo& call, const dt::CreateBackupRequest& q, dt::CreateBackupReply* r) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        return RegisterBackup(q, r);
      });

  peer.OnBidi<grpc::ByteBuffer, grpc::ByteBuffer>(
      s + "SendFiles", [this](CallInfo& call, SendFilesStream* stream) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        return ReceiveFiles(stream);
      });

  peer.OnUnary<dt::UpdateVolumeHashRequest, dt::UpdateVolumeHasReply>(
      s + "UpdateVolumeHash",
      [this](CallInfo& call, const dt::UpdateVolumeHashRequest& q, dt::UpdateVolumeHasReply*) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::function<void(CallInfo&, const dt::UpdateVolumeHashRequest&)> hook;
        {
          std::lock_guard lock(mu_);
          // A fired countdown answers with the chosen status before any volume's hash is recorded.
          if (Fires(fail_hash_)) return fail_hash_status_;
          for (const auto& v : q.volumes()) {
            ModelVolume& vol = volumes_[v.guid()];
            vol.guid = v.guid();
            // The accepted hash is what RegisterVolumeLocked compares with the agent's next hash
            // to choose an incremental backup.
            vol.accepted_hash = v.hash();
            StoreVolumeLocked(vol);
          }
          hook = after_hash_;
        }
        // Without the lock: the hook may hold the answer.
        if (hook) hook(call, q);
        return Status::OK;
      });

  peer.OnUnary<dt::FinalizeBackupRequest, dt::FinalizeBackupReply>(
      s + "FinalizeBackup",
      [this](CallInfo& call, const dt::FinalizeBackupRequest& q, dt::FinalizeBackupReply*) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_uuid());
        // Marks only the storage side; the control FinalizeBackup sets control_finalized
        // separately.
        b.storage_finalized = true;
        StoreBackupLocked(b);
        return Status::OK;
      });
}

void StorageModel::InstallControl(TestPeer& peer) {
  namespace cr = controlrpc;
  const std::string c = kControl;

  peer.OnUnary<cr::CreateBackupRequest, cr::CreateBackupReply>(
      c + "CreateBackup", [this, &peer](CallInfo&, const cr::CreateBackupRequest&, cr::CreateBackupReply* r) {
        std::lock_guard lock(mu_);
        // Ids are "backup-" plus next_backup_, counted up per call; StoreBackupLocked also writes
        // the counter, so ids keep rising after a reopen.
        std::string id = "backup-" + std::to_string(next_backup_++);
        StoreBackupLocked(BackupLocked(id));
        r->set_backup_id(id);
        r->set_access_token(IssueTokenLocked(id));
        // The storage deployment is this peer's address, so the agent's storage calls come back
        // here.
        r->set_storage_deployment(peer.Address());
        return Status::OK;
      });

  peer.OnUnary<cr::ResumeBackupRequest, cr::ResumeBackupReply>(
      c + "ResumeBackup", [this, &peer](CallInfo&, const cr::ResumeBackupRequest& q, cr::ResumeBackupReply* r) {
        std::lock_guard lock(mu_);
        auto it = backups_.find(q.backup_id());
        // Only backups this model knows can be resumed; each resume is counted and gets a fresh
        // token.
        if (it == backups_.end()) return Status(StatusCode::NOT_FOUND, "unknown backup");
        ++it->second.resumes;
        r->set_access_token(IssueTokenLocked(q.backup_id()));
        r->set_storage_deployment(peer.Address());
        return Status::OK;
      });

  peer.OnUnary<cr::GetBackupTokenRequest, cr::GetBackupTokenReply>(
      c + "GetBackupToken", [this](CallInfo&, const cr::GetBackupTokenRequest& q, cr::GetBackupTokenReply* r) {
        std::lock_guard lock(mu_);
        r->set_access_token(IssueTokenLocked(q.backup_id()));
        return Status::OK;
      });

  peer.OnUnary<cr::UpdateBackupRequest, cr::UpdateBackupReply>(
      c + "UpdateBackup", [this](CallInfo&, const cr::UpdateBackupRequest& q, cr::UpdateBackupReply*) {
        std::lock_guard lock(mu_);
        // A fired countdown fails this progress report with the chosen code, and the report is not
        // kept.
        if (Fires(fail_progress_)) return StatusWithCode(fail_progress_code_, "backup cancelled");
        BackupLocked(q.backup_id()).Progress.push_back(q);
        return Status::OK;
      });

  peer.OnUnary<cr::FinalizeBackupRequest, cr::FinalizeBackupReply>(
      c + "FinalizeBackup", [this](CallInfo&, const cr::FinalizeBackupRequest& q, cr::FinalizeBackupReply*) {
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_id());
        b.control_finalized = true;
        b.final = q;
        StoreBackupLocked(b);
        return Status::OK;
      });

  peer.OnUnary<cr::UpdateBackupHistoryRequest, cr::UpdateBackupHistoryReply>(
      c + "UpdateBackupHistory",
      [this](CallInfo&, const cr::UpdateBackupHistoryRequest& q, cr::UpdateBackupHistoryReply*) {
        std::lock_guard lock(mu_);
        history_ = q.history();
        return Status::OK;
      });
}

// Each volume's backup type goes both into the reply and into the backup's Types; a store error on
// a volume returns INTERNAL at once, before the backup is written to the store.
Status StorageModel::RegisterBackup(const datatransport::CreateBackupRequest& q,
                                    datatransport::CreateBackupReply* r) {
  std::lock_guard lock(mu_);
  ModelBackup& b = BackupLocked(q.backup_uuid());
  b.asset_id = q.asset_uuid();
  b.Key = q.key();
  ++b.registrations;
  auto* types = r->mutable_volume_backup_types()->mutable_map();
  for (const auto& v : q.volumes()) {
    auto [type, err] = RegisterVolumeLocked(v);
    if (err) return StoreFailed(err);
    (*types)[v.guid()] = type;
    b.Types[v.guid()] = type;
  }
  StoreBackupLocked(b);
  return Status::OK;
}

// Example: with an accepted hash "h1", an agent hash "h1" gives INCREMENTAL and "h2" gives FULL. A
// volume with no accepted hash always gets FULL, because the empty hash is never matched. Ignored
// volumes get IGNORE and are not recorded at all.
Result<datatransport::BackupType> StorageModel::RegisterVolumeLocked(const datatransport::Volume& v) {
  namespace dt = datatransport;
  if (ignored_.count(v.guid())) return dt::IGNORE;
  ModelVolume& vol = volumes_[v.guid()];
  vol.guid = v.guid();
  vol.Mountpoint = v.mountpoint();
  if (!vol.accepted_hash.empty() && vol.accepted_hash == v.hash()) {
    StoreVolumeLocked(vol);
    return dt::INCREMENTAL;
  }
  // The agent's tree is not the one accepted last: a full backup starts
  // over, so the volume's stored entries go.
  vol.accepted_hash.clear();
  vol.entries.clear();
  // Drain may wait here with mu_ held: the reader and applier threads never take mu_, so the queue
  // still empties.
  if (store_) {
    // After the requests already answered, which may be of this volume.
    if (Error err = Drain()) return err;
    std::lock_guard db(db_mu_);
    if (Error err = store_->ClearVolume(vol.guid)) return err;
  }
  StoreVolumeLocked(vol);
  return dt::FULL;
}

// One handler per SendFiles call, counted in streams_; the loop ends when the client stops
// sending, a request fails, or a receipt cannot be written.
Status StorageModel::ReceiveFiles(SendFilesStream* stream) {
  {
    std::lock_guard lock(mu_);
    ++streams_;
  }
  // A SendFilesReply has no fields: its wire form is empty.
  grpc::Slice nothing;
  // One empty message serves as the receipt for every request.
  const grpc::ByteBuffer receipt(&nothing, 1);
  grpc::ByteBuffer wire;
  using Clock = std::chrono::steady_clock;
  // The first read's time includes the wait for the client's first message.
  Clock::time_point t0 = Clock::now();
  while (stream->Read(&wire)) {
    const Clock::time_point t1 = Clock::now();
    std::optional<Journalled> later;
    const Status st = Receive(wire, &later);
    const Clock::time_point t2 = Clock::now();
    const bool written = st.ok() && stream->Write(receipt);
    const Clock::time_point t3 = Clock::now();
    {
      std::lock_guard lock(accounting_mu_);
      ++received_.requests;
      received_.read += t1 - t0;
      received_.store += t2 - t1;
      received_.receipt += t3 - t2;
    }
    // Handed over before the error return: a request that was journalled but answered "receipt
    // lost" must still fill its queue place, or the applier and every Drain would wait on it for
    // good.
    if (later) HandOver(std::move(*later));
    if (!st.ok()) return st;
    // A failed write means the client is gone; the stream ends without an error of its own.
    if (!written) break;
    // The next read is timed from after this receipt, so the read, store and receipt intervals
    // follow one another without gaps.
    t0 = t3;
  }
  return Status::OK;
}

ReceiveAccounting StorageModel::Received() const {
  std::lock_guard lock(accounting_mu_);
  return received_;
}

// The hook and flags are read once under mu_, so a setter called mid-request takes effect with the
// next request.
Status StorageModel::Receive(grpc::ByteBuffer& wire, std::optional<Journalled>* later) {
  if (wire.Length() > kMaxRequestBytes) {
    return Status(StatusCode::RESOURCE_EXHAUSTED, "received message larger than max");
  }
  std::function<void(const datatransport::SendFilesRequest&)> hook;
  bool on_disk = false, keep = false, discard = false;
  {
    std::lock_guard lock(mu_);
    hook = before_request_;
    on_disk = store_ != nullptr;
    keep = keep_requests_;
    discard = discard_blocks_;
  }
  // Turned into a message now only for what needs one before the receipt.
  std::optional<datatransport::SendFilesRequest> req;
  // The journalled path parses on the reader thread; a parse here is needed only for a hook, for a
  // kept copy, or for the in-memory path.
  if (hook || keep || !on_disk) {
    req.emplace();
    grpc::ProtoBufferReader reader(&wire);
    if (!req->ParseFromZeroCopyStream(&reader)) return Status(StatusCode::INVALID_ARGUMENT, "a malformed request");
  }
  // Without the lock: a hook may take its time (a test unmounts a volume
  // there) while other calls go on.
  if (hook) hook(*req);
  std::optional<datatransport::SendFilesRequest> kept;  // Store may move the blocks' bytes out of req
  {
    std::lock_guard lock(mu_);
    // Example: DropStreamAfter(2) stores two requests, counting 2 to 1 to 0; the third sees 0,
    // turns the countdown off with -1 and fails unstored.
    if (drop_after_ == 0) {
      drop_after_ = -1;
      return Status(StatusCode::UNAVAILABLE, "stream dropped");
    }
    if (keep) kept = *req;
  }
  // On disk the raw wire bytes go to the journal with any parse already done; in memory the parsed
  // request is applied now.
  const Status st = on_disk ? Journal(wire, discard, std::move(req), later) : Store(*req);
  if (!st.ok()) return st;
  bool lose_receipt = false;
  {
    std::lock_guard lock(mu_);
    if (drop_after_ > 0) --drop_after_;
    lose_receipt = Fires(lose_receipt_);
    if (kept) requests_.push_back(std::move(*kept));
  }
  // The request is stored and counted, yet the call fails as if its receipt never came.
  if (lose_receipt) return Status(StatusCode::UNAVAILABLE, "receipt lost");
  return Status::OK;
}

// An empty function turns the hook off; the hook runs after the hashes are recorded.
void StorageModel::AfterVolumeHash(
    std::function<void(CallInfo&, const datatransport::UpdateVolumeHashRequest&)> hook) {
  std::lock_guard lock(mu_);
  after_hash_ = std::move(hook);
}

void StorageModel::BeforeRequest(std::function<void(const datatransport::SendFilesRequest&)> hook) {
  std::lock_guard lock(mu_);
  before_request_ = std::move(hook);
}

// Applies one request as if it were streamed: it is copied because Store may take its block bytes,
// then drained so it is in the store on return.
grpc::Status StorageModel::Apply(const datatransport::SendFilesRequest& request) {
  datatransport::SendFilesRequest copy = request;
  if (Status st = Store(copy); !st.ok()) return st;
  if (Error err = Drain()) return StoreFailed(err);
  return Status::OK;
}

// In memory the block digests are prepared before mu_ is taken; on disk the request is serialized
// and goes through the same journal and hand-over as a streamed one.
grpc::Status StorageModel::Store(datatransport::SendFilesRequest& request) {
  bool on_disk = false, discard = false;
  {
    std::lock_guard lock(mu_);
    on_disk = store_ != nullptr;
    discard = discard_blocks_;
  }
  if (!on_disk) {
    if (request.content_size() > 0 && !request.content(0).has_file()) {
      return Status(StatusCode::INVALID_ARGUMENT, "a block without its file");
    }
    internal::BlockDigests md5s(internal::BlocksOf(request), discard, *digests_);
    std::lock_guard lock(mu_);
    return ApplyLocked(request, md5s);
  }
  const std::string bytes = request.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer wire(&slice, 1);
  std::optional<Journalled> later;
  if (Status st = Journal(wire, discard, std::move(request), &later); !st.ok()) return st;
  HandOver(std::move(*later));
  return Status::OK;
}

// Only an outline of the wire is read here (validity, volume, block counts), so the receipt does
// not wait for a full parse.
grpc::Status StorageModel::Journal(grpc::ByteBuffer& wire, bool discarded,
                                   std::optional<datatransport::SendFilesRequest> parsed,
                                   std::optional<Journalled>* later) {
  internal::RequestOutline outline;
  {
    grpc::ProtoBufferReader reader(&wire);
    outline = internal::OutlineRequest(&reader);
  }
  if (!outline.valid) return Status(StatusCode::INVALID_ARGUMENT, "a malformed request");
  if (outline.block_first) return Status(StatusCode::INVALID_ARGUMENT, "a block without its file");
  {
    std::lock_guard lock(mu_);
    // An unknown volume is registered now, so Volume and FileBytes find it once its entries reach
    // the store.
    if (!volumes_.count(outline.volume_uuid)) {
      ModelVolume& vol = volumes_[outline.volume_uuid];
      vol.guid = outline.volume_uuid;
      StoreVolumeLocked(vol);
    }
  }
  // The slices become views that AppendWire writes as one record, without first joining them into
  // one buffer here.
  std::vector<grpc::Slice> slices;
  if (grpc::Status st = wire.Dump(&slices); !st.ok()) return st;
  std::vector<std::string_view> parts;
  parts.reserve(slices.size());
  for (const grpc::Slice& sl : slices) parts.emplace_back(reinterpret_cast<const char*>(sl.begin()), sl.size());

  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  // A few requests' worth of memory, and a journal emptied now and then.
  constexpr size_t kMaxQueued = 8;
  constexpr uint64_t kJournalBound = 256 << 20;
  Error err;
  uint64_t seq = 0;
  {
    std::unique_lock lock(journal_mu_);
    // At most 8 requests may be queued, and nothing is appended once the journal reaches 256 MiB
    // unless the queue is empty. An apply error ends the wait, so the stream fails instead of
    // blocking.
    journal_cv_.wait(lock, [&] {
      return apply_err_ || (queue_.size() < kMaxQueued && (queue_.empty() || journal_->size() < kJournalBound));
    });
    err = apply_err_;
    if (!err) {
      // An empty queue means every journalled request is in the store, so the journal can start
      // over.
      if (queue_.empty()) journal_->Clear();
      // seq is taken under journal_mu_ together with the push, so queue_ stays in seq order.
      seq = next_seq_++;
      err = journal_->AppendWire(seq, discarded, parts);
      // The place holds a null request until Queue fills it; the applier waits at a null front.
      if (!err) queue_.push_back(Place{seq, nullptr});
    }
  }
  {
    std::lock_guard lock(accounting_mu_);
    received_.journal += Clock::now() - t0;
  }
  if (err) return StoreFailed(err);
  later->emplace();
  Journalled& j = **later;
  j.seq = seq;
  j.discarded = discarded;
  j.wire.Swap(&wire);
  j.parsed = std::move(parsed);
  std::lock_guard lock(mu_);
  // Counted when journalled, rather than when the applier writes the request into the store.
  ++applied_;
  blocks_received_ += outline.blocks;
  block_bytes_ += outline.block_bytes;
  return Status::OK;
}

// Passes the request to the reader thread; hand-over order need not match seq order when several
// streams run.
void StorageModel::HandOver(Journalled j) {
  {
    std::lock_guard lock(journal_mu_);
    unread_.push_back(std::move(j));
  }
  journal_cv_.notify_all();
}

// Parses and hashes one handed-over request at a time; the time spent is added to the digests
// interval.
void StorageModel::ReadJournalled() {
  for (;;) {
    Journalled j;
    {
      std::unique_lock lock(journal_mu_);
      journal_cv_.wait(lock, [&] { return stopping_ || !unread_.empty(); });
      // Stopping: what is left stays in the journal for the next Open.
      if (stopping_) return;
      j = std::move(unread_.front());
      unread_.pop_front();
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    Queue(j);
    std::lock_guard lock(accounting_mu_);
    received_.digests += Clock::now() - t0;
  }
}

// The parse Receive already made is reused, or the wire is parsed here; its buffer is released
// either way.
void StorageModel::Queue(Journalled& j) {
  auto q = std::make_unique<internal::QueuedRequest>();
  q->seq = j.seq;
  q->discarded = j.discarded;
  bool parsed = true;
  if (j.parsed) {
    q->request.Swap(&*j.parsed);
  } else {
    grpc::ProtoBufferReader reader(&j.wire);
    parsed = q->request.ParseFromZeroCopyStream(&reader);
  }
  j.wire.Clear();
  Error err;
  if (parsed) {
    q->TakeBlocks();
    // Hashed while the applying thread works through the requests before it;
    // that thread waits for each digest it needs.
    q->StartDigests(*digests_);
  } else {
    err = Error::New("request " + std::to_string(j.seq) + " does not parse");
  }
  {
    std::lock_guard lock(journal_mu_);
    // Found by seq, not taken from the front: requests can arrive out of seq order, and the
    // applier still takes only the front, so the store sees them in journal order.
    auto place = std::find_if(queue_.begin(), queue_.end(), [&](const Place& p) { return p.seq == j.seq; });
    // Gone when applying stopped meanwhile: the journal keeps it.
    if (place == queue_.end()) return;
    if (err) {
      // A parse failure stops everything: Journal refuses new requests and Drain returns this
      // error.
      apply_err_ = err;
      std::fprintf(stderr, "storage model: %s\n", err.Text().c_str());
      queue_.clear();
    } else {
      place->q = std::move(q);
    }
  }
  journal_cv_.notify_all();
}

// Applies the queue front under db_mu_ alone, so appends and receipts go on meanwhile; the front
// is popped only after it is in the store, so Drain does not return early.
void StorageModel::ApplyQueued() {
  for (;;) {
    internal::QueuedRequest* q = nullptr;
    {
      std::unique_lock lock(journal_mu_);
      // While hold_ is set nothing is applied, and the queue fills up to its bound.
      journal_cv_.wait(lock, [&] { return stopping_ || (!queue_.empty() && queue_.front().q && !hold_); });
      // Stopping: what is held stays in the journal for the next Open.
      if (queue_.empty() || !queue_.front().q || hold_) return;
      q = queue_.front().q.get();
    }
    Error err;
    {
      std::lock_guard db(db_mu_);
      err = store_->ApplyRecord(*q);
      // Work no receipt waits for.
      if (!err) store_->Housekeep();
    }
    {
      std::lock_guard lock(journal_mu_);
      if (err) {
        // The journal keeps this request and those after it for the next
        // Open; nothing more is taken meanwhile.
        apply_err_ = Wrap(err, "failed to apply request " + std::to_string(q->seq) + ": ");
        std::fprintf(stderr, "storage model: %s\n", apply_err_.Text().c_str());
        queue_.clear();
      } else {
        queue_.pop_front();
      }
    }
    journal_cv_.notify_all();
  }
}

// Returns once every queued request is applied, or at once while applying is held, so reads then
// see the store without the held requests; any apply error is returned.
Error StorageModel::Drain() const {
  std::unique_lock lock(journal_mu_);
  journal_cv_.wait(lock, [&] { return queue_.empty() || hold_; });
  return apply_err_;
}

// Waking every waiter lets the applier resume and lets any Drain notice the hold.
void StorageModel::HoldApplying(bool hold) {
  {
    std::lock_guard lock(journal_mu_);
    hold_ = hold;
  }
  journal_cv_.notify_all();
}

// Persists the volume record only on disk; a store error is printed and the call carries on.
void StorageModel::StoreVolumeLocked(const ModelVolume& vol) {
  if (!store_) return;
  std::lock_guard db(db_mu_);
  if (Error err = store_->PutVolume(vol)) std::fprintf(stderr, "storage model: %s\n", err.Text().c_str());
}

// The backup counter is written with every backup, so a reopened model keeps issuing new ids.
void StorageModel::StoreBackupLocked(const ModelBackup& b) {
  if (!store_) return;
  std::lock_guard db(db_mu_);
  Error err = store_->PutBackup(b);
  if (!err) err = store_->PutNextBackup(next_backup_);
  if (err) std::fprintf(stderr, "storage model: %s\n", err.Text().c_str());
}

// A request is a run of file items, each followed by its data blocks; blocks attach to the last
// file item before them.
grpc::Status StorageModel::ApplyLocked(const datatransport::SendFilesRequest& request,
                                       internal::BlockDigests& md5s) {
  if (request.content_size() > 0 && !request.content(0).has_file()) {
    return Status(StatusCode::INVALID_ARGUMENT, "a block without its file");
  }
  ModelVolume& vol = volumes_[request.volume_uuid()];
  vol.guid = request.volume_uuid();
  ModelEntry* current = nullptr;
  size_t block = 0;
  for (const auto& item : request.content()) {
    if (item.has_file()) {
      const datatransport::File& f = item.file();
      std::string path = FullPath(f);
      if (f.isdeleted()) {
        current = nullptr;
        vol.entries.erase(path);
        // Deleting "/a" also removes "/a/x" and "/a/b/c" but keeps "/ab": the scan starts at "/a/"
        // in key order and stops at the first key without that prefix.
        const std::string below = path + "/";
        for (auto it = vol.entries.lower_bound(below);
             it != vol.entries.end() && it->first.compare(0, below.size(), below) == 0;) {
          it = vol.entries.erase(it);
        }
        continue;
      }
      current = &vol.entries[path];
      current->File = f;
      if (f.isdir()) {
        current->blocks.clear();
      } else {
        // Blocks at offsets at or past the new size go: a file now 100 bytes long keeps only those
        // starting below 100.
        current->blocks.erase(current->blocks.lower_bound(f.size()), current->blocks.end());
      }
    } else if (item.has_data()) {
      ++blocks_received_;
      block_bytes_ += static_cast<int64_t>(item.data().data().size());
      // The index advances on every data item, dropped or not, so the nth data item always uses
      // digest n.
      const std::string& md5 = md5s.At(block++);
      // Blocks after a deletion belong to nothing; they are dropped.
      if (current == nullptr || discard_blocks_) continue;
      const std::string& data = item.data().data();
      // try_emplace keeps the first bytes stored under a digest; a repeated block costs no new
      // copy.
      blocks_.try_emplace(md5, data);
      current->blocks[item.data().offset()] = md5;
    }
  }
  ++applied_;
  return Status::OK;
}

void StorageModel::DropStreamAfter(int requests) {
  std::lock_guard lock(mu_);
  drop_after_ = requests;
}

// With LoseReceiptAfter(3), the third request stored from then on is kept, but its call fails;
// Fires does the counting.
void StorageModel::LoseReceiptAfter(int nth) {
  std::lock_guard lock(mu_);
  lose_receipt_ = nth;
}

void StorageModel::FailVolumeHash(int nth, grpc::Status status) {
  std::lock_guard lock(mu_);
  fail_hash_ = nth;
  fail_hash_status_ = std::move(status);
}

void StorageModel::FailProgress(int nth, int code) {
  std::lock_guard lock(mu_);
  fail_progress_ = nth;
  fail_progress_code_ = code;
}

void StorageModel::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  token_lifetime_ = lifetime;
}

void StorageModel::IgnoreVolume(const std::string& guid) {
  std::lock_guard lock(mu_);
  ignored_.insert(guid);
}

void StorageModel::DiscardBlocks(bool discard) {
  std::lock_guard lock(mu_);
  discard_blocks_ = discard;
}

int64_t StorageModel::BlockBytesReceived() const {
  std::lock_guard lock(mu_);
  return block_bytes_;
}

void StorageModel::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keep_requests_ = keep;
}

// On disk the entries live only in the store, so after a Drain they are paged in 4096 at a time,
// each page starting after the last path of the one before, until a page comes back empty.
Result<ModelVolume> StorageModel::VolumeLocked(const std::string& guid) const {
  auto it = volumes_.find(guid);
  if (it == volumes_.end()) return Error::New("no volume " + guid);
  ModelVolume v = it->second;
  if (!store_) return v;
  if (Error err = Drain()) return err;
  std::lock_guard db(db_mu_);
  for (std::string after;;) {
    auto [batch, err] = store_->Entries(guid, after, 4096);
    if (err) return err;
    if (batch.empty()) return v;
    after = batch.back().first;
    for (auto& [path, e] : batch) v.entries.emplace(std::move(path), std::move(e));
  }
}

// Any error, a missing volume among them, becomes nullopt.
std::optional<ModelVolume> StorageModel::Volume(const std::string& guid) const {
  std::lock_guard lock(mu_);
  auto [v, err] = VolumeLocked(guid);
  if (err) return std::nullopt;
  return v;
}

std::optional<ModelBackup> StorageModel::Backup(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = backups_.find(id);
  if (it == backups_.end()) return std::nullopt;
  return it->second;
}

// The entry is copied out and mu_ released before the blocks are read, since BlockBytes takes mu_
// itself.
Result<std::string> StorageModel::FileBytes(const std::string& guid, const std::string& path) const {
  ModelEntry entry;
  {
    std::lock_guard lock(mu_);
    auto vol = volumes_.find(guid);
    if (vol == volumes_.end()) return Error::New("no volume " + guid);
    if (store_) {
      if (Error err = Drain()) return err;
      std::lock_guard db(db_mu_);
      auto [found, err] = store_->Entry(guid, path);
      if (err) return err;
      if (!found) return Error::New("no entry " + path);
      entry = std::move(*found);
    } else {
      auto e = vol->second.entries.find(path);
      if (e == vol->second.entries.end()) return Error::New("no entry " + path);
      entry = e->second;
    }
  }
  if (entry.File.isdir()) return Error::New(path + " is a folder");
  std::string out;
  const uint64_t size = entry.File.size();
  out.reserve(size);
  for (const auto& [offset, md5] : entry.blocks) {
    // Blocks must tile the file from 0: blocks of 4 and 3 bytes at offsets 0 and 4 give 7 bytes. A
    // first block at 4 fails with "no block at 0", and the total must equal the size.
    if (offset != out.size()) return Error::New(path + ": no block at " + std::to_string(out.size()));
    auto data = BlockBytes(md5);
    if (!data) return Error::New(path + ": block " + md5 + " is missing");
    out += *data;
  }
  if (out.size() != size) {
    return Error::New(path + ": blocks hold " + std::to_string(out.size()) + " of " +
                      std::to_string(size) + " bytes");
  }
  return out;
}

// An unknown volume gives no entries; a block whose bytes cannot be found becomes an empty string.
std::vector<StoredEntry> StorageModel::DownloadEntries(const std::string& guid) const {
  std::optional<ModelVolume> vol = Volume(guid);
  std::vector<StoredEntry> out;
  if (!vol) return out;
  for (const auto& [path, e] : vol->entries) {
    StoredEntry s;
    s.file = e.File;
    for (const auto& [offset, md5] : e.blocks) s.blocks.push_back(BlockBytes(md5).value_or(""));
    out.push_back(std::move(s));
  }
  return out;
}

// In memory the bytes are copied from blocks_; on disk the block is located under both locks and
// then read. Any failure gives nullopt.
std::optional<std::string> StorageModel::BlockBytes(const std::string& md5) const {
  std::pair<uint64_t, size_t> place;
  {
    std::lock_guard lock(mu_);
    if (!store_) {
      auto it = blocks_.find(md5);
      if (it == blocks_.end()) return std::nullopt;
      return it->second;
    }
    if (Drain()) return std::nullopt;
    std::lock_guard db(db_mu_);
    auto [found, err] = store_->Locate(md5);
    if (err) return std::nullopt;
    place = found;
  }
  // The pack is only ever appended to: read it without the lock.
  auto [data, err] = store_->Read(place.first, place.second);
  if (err) return std::nullopt;
  return data;
}

// In memory the results follow the order of md5s, and the first missing digest fails the whole
// call.
Result<std::vector<std::string>> StorageModel::BlockBytesMany(const std::vector<std::string>& md5s) const {
  std::vector<std::pair<uint64_t, size_t>> places;
  {
    std::lock_guard lock(mu_);
    if (!store_) {
      std::vector<std::string> out;
      for (const std::string& md5 : md5s) {
        auto it = blocks_.find(md5);
        if (it == blocks_.end()) return Error::New("no block " + md5);
        out.push_back(it->second);
      }
      return out;
    }
    if (Error err = Drain()) return err;
    std::lock_guard db(db_mu_);
    auto [found, err] = store_->LocateMany(md5s);
    if (err) return err;
    places = std::move(found);
  }
  // The pack is only ever appended to: read it without the lock.
  std::vector<std::string> out;
  out.reserve(places.size());
  for (const auto& [at, size] : places) {
    auto [data, err] = store_->Read(at, size);
    if (err) return err;
    out.push_back(std::move(data));
  }
  return out;
}

std::vector<datatransport::SendFilesRequest> StorageModel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int64_t StorageModel::RequestsApplied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

int64_t StorageModel::BlocksReceived() const {
  std::lock_guard lock(mu_);
  return blocks_received_;
}

int64_t StorageModel::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streams_;
}

int64_t StorageModel::TokensIssued() const {
  std::lock_guard lock(mu_);
  return tokens_issued_;
}

std::string StorageModel::LastHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

// Works once per model: loads the stored volumes, backups and counter, then applies the journal's
// records after the last applied one straight to the store while no threads run yet. seq then
// continues after the highest seen.
Error StorageModel::Open(const std::string& folder, size_t merge_blocks) {
  {
    std::lock_guard lock(mu_);
    if (store_) return Error::New("the model already keeps its state in a folder");
  }
  auto [store, err] = internal::ModelStore::Open(folder, merge_blocks);
  if (err) return err;
  std::map<std::string, ModelVolume> volumes;
  std::map<std::string, ModelBackup> backups;
  int next_backup = 1;
  if (Error lerr = store->Load(&volumes, &backups, &next_backup)) return Wrap(lerr, "failed to load " + folder + ": ");
  // Requests answered before a stop but not yet written in.
  auto [applied, aerr] = store->AppliedRequest();
  if (aerr) return Wrap(aerr, "failed to load " + folder + ": ");
  uint64_t last = applied;
  auto [journal, jerr] = internal::RequestJournal::Open(
      (std::filesystem::path(folder) / "requests.journal").string(), applied,
      [this, &store = store](internal::QueuedRequest& q) -> Error {
        q.StartDigests(*digests_);
        if (Error e = store->ApplyRecord(q)) return e;
        store->Housekeep();
        return {};
      },
      &last);
  if (jerr) return Wrap(jerr, "failed to apply the journal of " + folder + ": ");
  {
    std::lock_guard lock(mu_);
    volumes_ = std::move(volumes);
    backups_ = std::move(backups);
    // On disk the block bytes live in the store, so the in-memory blocks are dropped.
    blocks_.clear();
    next_backup_ = next_backup;
    store_ = std::move(store);
  }
  {
    std::lock_guard lock(journal_mu_);
    journal_ = std::move(journal);
    next_seq_ = last + 1;
  }
  // Started last, once store_ and journal_ are set, since both threads use them without mu_.
  applier_ = std::thread([this] { ApplyQueued(); });
  reader_ = std::thread([this] { ReadJournalled(); });
  return Error();
}

// In-memory models only: each block goes to blocks/<md5> and the rest to model.json. Both are
// written to a .tmp file first and renamed, so a file is either whole or absent.
Error StorageModel::Save(const std::string& folder) const {
  namespace fs = std::filesystem;
  std::lock_guard lock(mu_);
  if (store_) return Error::New("the model keeps its state in the folder it opened");
  std::error_code ec;
  fs::create_directories(fs::path(folder) / "blocks", ec);
  if (ec) return Error::New("failed to create " + folder + ": " + ec.message());
  for (const auto& [md5, data] : blocks_) {
    fs::path p = fs::path(folder) / "blocks" / md5;
    // A block file is named by its digest, so an existing one already holds these bytes.
    if (fs::exists(p, ec)) continue;
    fs::path tmp = p;
    tmp += ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return Error::New("failed to write block " + md5);
    fs::rename(tmp, p, ec);
    if (ec) return Error::New("failed to store block " + md5 + ": " + ec.message());
  }
  nlohmann::json j;
  j["next_backup"] = next_backup_;
  for (const auto& [guid, v] : volumes_) {
    nlohmann::json jv = {{"guid", v.guid}, {"mountpoint", v.Mountpoint}, {"hash", v.accepted_hash}};
    jv["entries"] = nlohmann::json::array();
    for (const auto& [path, e] : v.entries) {
      // The File message is stored serialized and base64-encoded; blocks are stored as [offset,
      // md5] pairs.
      nlohmann::json je = {{"file", B64(e.File.SerializeAsString())}};
      je["blocks"] = nlohmann::json::array();
      for (const auto& [offset, md5] : e.blocks) je["blocks"].push_back({offset, md5});
      jv["entries"].push_back(std::move(je));
    }
    j["volumes"].push_back(std::move(jv));
  }
  for (const auto& [id, b] : backups_) {
    nlohmann::json jb = {{"id", b.ID},
                         {"asset", b.asset_id},
                         {"key", b.Key},
                         {"storage_finalized", b.storage_finalized},
                         {"control_finalized", b.control_finalized}};
    for (const auto& [guid, t] : b.Types) jb["types"][guid] = static_cast<int>(t);
    j["backups"].push_back(std::move(jb));
  }
  fs::path file = fs::path(folder) / "model.json";
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump();
    out.close();
    if (!out) return Error::New("failed to write " + tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) return Error::New("failed to store " + file.string() + ": " + ec.message());
  return Error();
}

// Everything is parsed into locals first and swapped in under mu_ only on success, so a bad folder
// leaves the model as it was. JSON type and missing-key errors come back as errors from the catch.
Error StorageModel::Load(const std::string& folder) {
  namespace fs = std::filesystem;
  std::ifstream in(fs::path(folder) / "model.json", std::ios::binary);
  if (!in) return Error::New("failed to open " + folder + "/model.json");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("model.json is not a model");

  std::map<std::string, ModelVolume> volumes;
  std::map<std::string, ModelBackup> backups;
  std::map<std::string, std::string> blocks;
  try {
    for (const auto& jv : j.value("volumes", nlohmann::json::array())) {
      ModelVolume v;
      v.guid = jv.at("guid").get<std::string>();
      v.Mountpoint = jv.at("mountpoint").get<std::string>();
      v.accepted_hash = jv.at("hash").get<std::string>();
      for (const auto& je : jv.at("entries")) {
        ModelEntry e;
        auto [raw, err] = UnB64(je.at("file").get<std::string>());
        if (err || !e.File.ParseFromString(raw)) return Error::New("model.json: bad entry");
        for (const auto& jb : je.at("blocks")) {
          std::string md5 = jb.at(1).get<std::string>();
          // Block names come from the file: only MD5 digests name files.
          if (md5.size() != 32 || md5.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return Error::New("model.json: bad block name");
          }
          // A block shared by several entries is read from disk once.
          if (!blocks.count(md5)) {
            std::ifstream bin(fs::path(folder) / "blocks" / md5, std::ios::binary);
            if (!bin) return Error::New("missing block " + md5);
            std::stringstream data;
            data << bin.rdbuf();
            blocks.emplace(md5, data.str());
          }
          e.blocks[jb.at(0).get<uint64_t>()] = md5;
        }
        // The entry's map key is rebuilt from its File, not read from the JSON.
        v.entries.emplace(FullPath(e.File), std::move(e));
      }
      volumes.emplace(v.guid, std::move(v));
    }
    for (const auto& jb : j.value("backups", nlohmann::json::array())) {
      ModelBackup b;
      b.ID = jb.at("id").get<std::string>();
      b.asset_id = jb.at("asset").get<std::string>();
      b.Key = jb.at("key").get<std::string>();
      b.storage_finalized = jb.at("storage_finalized").get<bool>();
      b.control_finalized = jb.at("control_finalized").get<bool>();
      if (jb.contains("types")) {
        for (const auto& [guid, t] : jb.at("types").items()) {
          b.Types[guid] = static_cast<datatransport::BackupType>(t.get<int>());
        }
      }
      backups.emplace(b.ID, std::move(b));
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("model.json: ") + e.what());
  }
  std::lock_guard lock(mu_);
  volumes_ = std::move(volumes);
  backups_ = std::move(backups);
  blocks_ = std::move(blocks);
  // A file without next_backup starts ids from 1.
  next_backup_ = j.value("next_backup", 1);
  return Error();
}

}  // namespace strova::testsupport
