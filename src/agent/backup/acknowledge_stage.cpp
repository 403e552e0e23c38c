#include "agent/backup/acknowledge_stage.h"

#include <limits>
#include <thread>
#include <vector>

#include "agent/backup/stage_handles.h"
#include "agent/backup/volume_hash.h"
#include "agent/rpc/scope_guards.h"
#include "sinkkit/bundler.h"
#include "log/log.h"
#include "sinkkit/config_provider.h"
#include "tree/build_tree.h"
#include "tree/sqlite_tree_data_provider.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {

namespace {

class AcknowledgeStage {
 public:
  AcknowledgeStage(Ctx ctx, std::shared_ptr<BundleHandoff> input, const VolumeJob& job,
                   StageHandles handles, helpers::ErrorCounter& errors, AcknowledgeOptions options)
      : ctx_(std::move(ctx)),
        input_(std::move(input)),
        job_(job),
        db_(std::move(handles.tree)),
        storage_(std::move(handles.storage)),
        commander_(std::move(handles.Commander)),
        errors_(errors),
        opt_(std::move(options)) {
    currentTime_ = opt_.now();
    batcher_.MaxSize = ACK_BUNDLE_SIZE;
    batcher_.Stat = [](const Bundle&) { return uint64_t{1}; };
    batcher_.OnBundle = [this](std::vector<Bundle>& batch) {
      HandOver(std::move(batch));
      return Error();
    };
  }

  void Run() {
    for (;;) {
      // The stage ends when the send stage closes its hand-off, also after
      // a cancellation: batches still handed over fail at their first
      // database write and are rolled back.
      auto [bundle, err] = input_->Recv(Background());
      if (err) break;
      log::Trace("Adding bundle to acknowledge queue", "id", bundle.ID);
      int64_t id = bundle.ID;
      (void)batcher_.Add(std::move(bundle));  // its hand-over never fails
      log::Trace("Bundle added to acknowledge queue", "id", id);
    }
    (void)batcher_.Flush();  // its hand-over never fails
    WaitCommitter();
    if (!unmarked_.empty()) MarkUnacknowledged();
    if (!unstored_.empty()) KeepUnstored();
    (void)storage_->Close();  // the stage is over and its records stored:
    (void)commander_->Close();  // a failed close loses nothing
    (void)db_->Close();
  }

 private:
  void WaitCommitter() {
    if (committer_.joinable()) committer_.join();
  }

  void HandOver(std::vector<Bundle> batch) {
    WaitCommitter();
    committer_ = std::thread([this, batch = std::move(batch)] { Commit(batch); });
  }

  static std::string IDs(const std::vector<Bundle>& batch) {
    std::string out = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) out += " ";
      out += std::to_string(batch[i].ID);
    }
    return out + "]";
  }

  void CountError() { errors_.Add(); }

  // A full or read-only volume takes no later write either.
  void StopIfUnwritable(const Error& err) {
    if (opt_.stop_volume && tree::IsVolumeStateUnwritable(err)) opt_.stop_volume(err);
  }

  void Commit(const std::vector<Bundle>& batch) {
    std::string ids = log::Enabled(log::LevelTrace) ? IDs(batch) : std::string();
    log::Trace("Acknowledging bundles", "ids", ids);
    if (!Acknowledge(batch)) {
      unmarked_through_ = batch.back().ID;
      // The rolled-back entries and every folder above them must not be
      // stored with their real hashes by a later batch, or the next backup
      // would never look at them again.
      for (const Bundle& b : batch) {
        for (const tree::Item& item : b.Content) {
          tree::Node* node = nullptr;
          if (const tree::Block* blk = std::get_if<tree::Block>(&item)) {
            node = blk->Node;
          } else {
            node = std::get<tree::Change>(item).Node;
          }
          if (node != nullptr) {
            node->Invalidate();
            // Only the entry is kept, not the block's bytes.
            if (unmarked_.empty() || unmarked_.back() != node) unmarked_.push_back(node);
          }
        }
      }
      // The service holds the batch as sent: the database learns that now,
      // in a transaction of its own, not only with the next accepted batch.
      // Once the backup is cancelled, the stage's end stores the marks of
      // every failed batch at once, with no call to the service.
      if (!ctx_->Done()) MarkUnacknowledged();
    }
    Account(batch);
    log::Trace("Bundles acknowledged", "ids", ids);
  }

  // Stores the failed batches' entries as the service may hold them
  // (tree::MarkUnacknowledged). When that fails too they stay pending, and
  // the next batch's transaction stores them first.
  void MarkUnacknowledged() {
    // While the backup runs, with a report of the hash the marks lead to,
    // when the service takes it, so that it keeps knowing the database's
    // hash; else, and after a cancellation, the marks alone: a stop makes
    // no new call.
    Error err = ctx_->Err();
    if (!err) {
      std::string taken;
      err = db_->WithTransaction([&]() -> Error {
        if (Error e = StoreMarks()) return e;
        auto [hash, e] = SettleAndReport(unmarked_through_);
        if (e) return e;
        taken = hash;
        return {};
      });
      // Taken, and its commit lost: the marks alone lead to that hash, and
      // are stored with it below.
      if (err && !taken.empty()) unstored_ = taken;
      if (err) log::Debug("Unacknowledged entries are marked without a hash report", "error", err);
    }
    if (err) err = db_->WithTransaction([&] { return StoreMarks(); });
    if (err) {
      // Their records stay: the next backup marks them first.
      log::Warn("Failed to mark unacknowledged entries for the next backup", "error", err);
      CountError();
      StoreUnstoredAlone();
      StopIfUnwritable(err);
      return;
    }
    unmarked_.clear();
    unstored_.clear();
    ForgetThrough(unmarked_through_);
  }

  // Inside a transaction: the pending marks, that every bundle up to the
  // last failed one is settled (the batches before it were stored or are
  // marked here) and the hash the service took that is not stored yet.
  Error StoreMarks() {
    if (Error e = tree::MarkUnacknowledged(unmarked_, *db_)) return Wrap(e, "failed to mark unacknowledged entries - ");
    if (!unstored_.empty()) {
      if (Error e = db_->SetValue(tree::kAcceptedHashKey, unstored_)) return e;
    }
    return db_->SetValue(tree::kSettledBundleKey, std::to_string(unmarked_through_));
  }

  // Drops the records of settled bundles; one left behind only makes the
  // next backup mark entries that are stored (and send them again).
  void ForgetThrough(int64_t id) {
    if (Error err = db_->ForgetSent(std::numeric_limits<int64_t>::min(), id)) {
      log::Debug("Failed to forget the records of settled bundles", "id", id, "error", err);
    }
  }

  // Inside a transaction: the batch's items as acknowledged. A bundle
  // without a receipt fails it.
  Error WriteBatch(const Ctx& ctx, const std::vector<Bundle>& batch) {
    for (const Bundle& b : batch) {
      if (b.no_receipt) return Error::New("no receipt for bundle " + std::to_string(b.ID));
      if (Error e = tree::SerializeChanges(ctx, b.Content, *db_)) return Wrap(e, "failed to serialize changes - ");
    }
    return {};
  }

  // One transaction: the batch's items, the tree hash and its report. True
  // when stored as acknowledged.
  bool Acknowledge(const std::vector<Bundle>& batch) {
    const bool marking = !unmarked_.empty();
    const int64_t through = batch.back().ID;
    // The hash the service took for the batch, once it did.
    std::string taken;
    Error err = db_->WithTransaction([&]() -> Error {
      // After a cancellation nothing is reported, whatever the batch holds.
      if (Error e = ctx_->Err()) return e;
      if (marking) {
        if (Error e = StoreMarks()) return e;
      }
      if (Error e = WriteBatch(ctx_, batch)) return e;
      auto [hash, e] = SettleAndReport(through);
      if (e) return e;
      taken = hash;
      return {};
    });
    if (!err) {
      Settled(through);
      return true;
    }
    log::Warn("Failed to update volume hash", "error", err);
    CountError();
    if (!taken.empty() && StoreTaken(batch, marking, taken)) {
      Settled(through);
      return true;
    }
    StopIfUnwritable(err);
    return false;
  }

  // The service took `hash` for the batch and the transaction that held it
  // was lost (its commit failed): the service's hash and the database must
  // agree, or the next backup goes full. The same writes once more, without
  // a call, and unstopped: the service holds them already. When that fails
  // too, the batch is marked as any failed batch, and the hash is stored
  // alone, else with the marks, else kept (unstored_). True when the batch
  // is stored as acknowledged.
  bool StoreTaken(const std::vector<Bundle>& batch, bool marking, const std::string& hash) {
    Error err = db_->WithTransaction([&]() -> Error {
      if (marking) {
        if (Error e = StoreMarks()) return e;
      }
      if (Error e = WriteBatch(Background(), batch)) return e;
      if (Error e = db_->SetValue(tree::kAcceptedHashKey, hash)) return e;
      return db_->SetValue(tree::kSettledBundleKey, std::to_string(batch.back().ID));
    });
    if (!err) {
      log::Info("The batch whose volume hash the storage service accepted is stored on a second try");
      return true;
    }
    log::Warn("Failed to store an acknowledged batch again", "error", err);
    unstored_ = hash;
    StoreUnstoredAlone();
    return false;
  }

  // The hash the service took that no transaction stored, in a write of its
  // own: it needs the least room. The entries it covers are marked later
  // (unmarked_, else their records).
  void StoreUnstoredAlone() {
    if (unstored_.empty()) return;
    if (Error err = db_->SetValue(tree::kAcceptedHashKey, unstored_)) {
      log::Debug("Failed to store the accepted tree hash", "error", err);
      return;
    }
    unstored_.clear();
  }

  // A transaction stored bundles up to `through`, the pending marks with
  // them, and the hash the service took.
  void Settled(int64_t through) {
    unmarked_.clear();
    unstored_.clear();
    ForgetThrough(through);
  }

  // Inside the open transaction: the tree hash as it leaves it, stored as
  // accepted with the last bundle it settles and written out to the files,
  // then reported; the hash, once the service took it. Only the commit is
  // left after the answer, and a disk that cannot take the writes fails
  // before the call.
  Result<std::string> SettleAndReport(int64_t through) {
    auto [hash, herr] = db_->GetTreeHash();
    if (herr) return Wrap(herr, "failed to get volume tree hash - ");
    if (Error e = db_->SetValue(tree::kAcceptedHashKey, hash)) return e;
    if (Error e = db_->SetValue(tree::kSettledBundleKey, std::to_string(through))) return e;
    if (Error e = db_->WriteOut()) return e;
    if (Error e = Report(hash)) return e;
    return hash;
  }

  // The report of `hash`, the storage token renewed first when it runs
  // out, each call within the call deadline. No call starts once the backup
  // is stopped; one on the wire at the stop runs on for the grace at most,
  // so that what the service did with it is known.
  Error Report(const std::string& hash) {
    if (Error e = ctx_->Err()) return e;
    auto [calls, release] = WithGrace(ctx_, opt_.stop_grace);
    CancelOnExit release_calls{release};
    if (opt_.renew_token) {
      auto [fresh, terr] = opt_.renew_token(calls, job_.storage_token, job_.BackupID, *commander_);
      job_.storage_token = fresh;
      if (terr) return Wrap(terr, "failed to get storage token - ");
    }
    // Stopped during the renewal: the report would be a new call.
    if (Error e = ctx_->Err()) return e;
    return SendVolumeHash(calls, *storage_, job_, hash, opt_.call_timeout);
  }

  // The hash the service took that could not be stored by the stage's end:
  // once more alone, else kept for the volume's next registration while
  // the agent runs.
  void KeepUnstored() {
    StoreUnstoredAlone();
    if (unstored_.empty()) return;
    auto [stored, err] = db_->GetValue(tree::kAcceptedHashKey);
    if (Is(err, sinkkit::ErrConfigNoValue)) {
      stored.clear();
      err = Error();
    }
    if (err || opt_.unstored_hashes == nullptr) {
      log::Warn("The tree hash the storage service accepted cannot be stored: the volume's next backup is a full one",
                "guid", job_.volume_guid, "error", err);
      return;
    }
    opt_.unstored_hashes->Keep(job_.volume_guid, unstored_, stored);
    log::Warn("The tree hash the storage service accepted cannot be stored yet: the volume's next backup "
              "registers it while the agent runs",
              "guid", job_.volume_guid);
  }

  void Account(const std::vector<Bundle>& batch) {
    helpers::BackupStats delta;
    delta.BackupID = job_.BackupID;
    for (const Bundle& b : batch) {
      // Counted when it goes again.
      if (b.no_receipt) continue;
      for (const tree::Item& item : b.Content) {
        if (const tree::Block* blk = std::get_if<tree::Block>(&item)) {
          uint64_t size = static_cast<uint64_t>(blk->Size);
          uint64_t end = static_cast<uint64_t>(blk->Offset) + size;
          delta.SentBytes += size;
          delta.ProcessedBytes += end - block_end_;
          block_end_ = end;
          continue;
        }
        const tree::Change& c = std::get<tree::Change>(item);
        delta.ActiveFile = c.Node->Name;
        delta.ProcessedFiles += 1;
        delta.ProcessedBytes += node_size_ - block_end_;
        block_end_ = 0;
        node_size_ = c.Type.IsDeleted() ? 0 : c.Node->Size;
      }
    }
    Clock::time_point now = opt_.now();
    delta.ElapsedTime =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - currentTime_).count());
    currentTime_ = now;
    helpers::UpdateBackupStats(delta, *db_, &errors_);
  }

  Ctx ctx_;
  std::shared_ptr<BundleHandoff> input_;
  // Its storage token is renewed when it runs out.
  VolumeJob job_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  std::unique_ptr<helpers::StorageClient> storage_;
  std::unique_ptr<helpers::CommanderClient> commander_;
  helpers::ErrorCounter& errors_;
  AcknowledgeOptions opt_;
  sinkkit::Bundler<Bundle> batcher_;
  std::thread committer_;
  // The entries of failed batches not yet stored as the service may hold
  // them; used by one committer at a time, then by the stage.
  std::vector<tree::Node*> unmarked_;
  // The last bundle whose entries are in unmarked_ (with every failed one
  // before it).
  int64_t unmarked_through_ = -1;
  // A hash the service took whose transaction was lost and that is not
  // stored yet; set only while unmarked_ holds the entries it covers.
  std::string unstored_;

  // Carried from batch to batch, used by one committer at a time: the size
  // of the last accounted entry, the end of its last accounted block and
  // when the previous batch was accounted.
  uint64_t node_size_ = 0;
  uint64_t block_end_ = 0;
  Clock::time_point currentTime_;
};

}  // namespace

Error CreateAcknowledgePipe(const Ctx& ctx, sinkkit::WaitGroup& wg,
                            std::shared_ptr<BundleHandoff> input, const VolumeJob& job,
                            helpers::ServiceConnector& connector, helpers::ErrorCounter& errors,
                            AcknowledgeOptions options) {
  auto [handles, err] = OpenStageHandles(options.open_tree, job, connector);
  if (err) return err;
  auto stage = std::make_shared<AcknowledgeStage>(ctx, std::move(input), job, std::move(handles), errors,
                                                  std::move(options));
  wg.Go([stage] { stage->Run(); });
  return {};
}

}  // namespace strova::tasks
