// Faults at an exact step of the tree databases a backup opens, as LevelDB's
// FaultInjectionTestEnv injects them below the code under test: TestEnv
// wraps every tree database it opens, so the faults count over all handles
// (each stage opens its own) in the order the steps happen.
//
//   testsupport::TestEnv t;
//   auto [ctx, cancel] = WithCancel(Background());
//   t.TreeFaults().StopAfterCommit(2, cancel, TreeDatabaseFaults::Stop::kKill);
//   ... run a backup under ctx: it is killed right after its second
//       acknowledged batch is committed ...
//   t.TreeFaults().Revive();
//
// An acknowledgement is a transaction that read the tree hash (a batch and
// its hash report, or a failed batch's marks with theirs); transactions that
// only count statistics or errors are not counted. A kill stops the record
// of sent bundles (RecordSent and its kin) too. Fill makes one volume's
// writes fail as on a full disk.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sinkkit/sqlite_database.h"
#include "tree/volume_index_provider.h"

namespace strova::testsupport {

class TreeDatabaseFaults : public std::enable_shared_from_this<TreeDatabaseFaults> {
 public:
  enum class Stop {
    // The backup is cancelled and winds down as it does.
    kCancel,
    // As if the process died: every later write through any handle fails,
    // so the databases keep what that commit left, until Revive.
    kKill,
  };

  // The n-th acknowledgement from now (counted from 1) fails to commit and
  // is rolled back; the backup goes on.
  void FailCommit(int nth) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_at_ = commits_ + nth;
  }
  // The n-th acknowledgement from now is committed, then the backup is
  // stopped through `cancel`.
  void StopAfterCommit(int nth, std::function<void()> cancel, Stop how) {
    std::lock_guard<std::mutex> lock(mu_);
    stop_at_ = commits_ + nth;
    stop_ = std::move(cancel);
    how_ = how;
  }
  // `fn` runs once, when the n-th handle from now (counted from 1) has been
  // opened, before the opener gets it. A backup of one volume opens one for
  // its scan, after the walk, and then one per stage, the read stage's
  // first: so the second from the scan on runs between walk and read.
  void AfterOpen(int nth, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    open_at_ = opens_ + nth;
    on_open_ = std::move(fn);
  }

  // Kills now (as kKill above) and stops the backup through `cancel`: for a
  // kill at a moment other than a commit, such as while the storage
  // service applies a request.
  void Kill(const std::function<void()>& cancel) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      dead_ = true;
    }
    if (cancel) cancel();
  }
  // From now on every write through a handle of the volume mounted at
  // `mountpoint` (as the opener was given it) fails as on a full disk
  // (sinkkit::kErrDatabaseNotWritable), until Revive.
  void Fill(const std::string& mountpoint) {
    std::lock_guard<std::mutex> lock(mu_);
    full_.push_back(mountpoint);
    any_full_ = true;
  }
  bool Full(const std::string& mountpoint) const {
    // Every write asks; most tests fill nothing.
    if (!any_full_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& m : full_) {
      if (m == mountpoint) return true;
    }
    return false;
  }
  // Writes work again after a kill (the agent started anew) or once there
  // is space; pending faults are dropped.
  void Revive() {
    std::lock_guard<std::mutex> lock(mu_);
    dead_ = false;
    full_.clear();
    any_full_ = false;
    fail_at_ = stop_at_ = 0;
    stop_ = nullptr;
    on_open_ = nullptr;
  }
  // Acknowledgements committed or failed so far.
  int Commits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commits_;
  }
  bool Dead() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dead_;
  }

  std::unique_ptr<tree::VolumeIndexProvider> Wrap(std::unique_ptr<tree::VolumeIndexProvider> inner,
                                                  const std::string& mountpoint = "");

  // For the wrapper: whether the next acknowledgement may commit.
  bool BeginAcknowledgement() {
    std::lock_guard<std::mutex> lock(mu_);
    ++commits_;
    return commits_ != fail_at_;
  }
  // For the wrapper: an acknowledgement was committed.
  void Acknowledged() {
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (commits_ != stop_at_) return;
      if (how_ == Stop::kKill) dead_ = true;
      stop = std::exchange(stop_, nullptr);
    }
    if (stop) stop();
  }

 private:
  mutable std::mutex mu_;
  int commits_ = 0;
  int fail_at_ = 0;
  int stop_at_ = 0;
  Stop how_ = Stop::kCancel;
  std::function<void()> stop_;
  bool dead_ = false;
  std::vector<std::string> full_;
  std::atomic<bool> any_full_{false};
  int opens_ = 0;
  int open_at_ = 0;
  std::function<void()> on_open_;
};

// One handle with the faults above; everything else goes to `inner`.
class FailingTreeDatabase : public tree::VolumeIndexProvider {
 public:
  FailingTreeDatabase(std::unique_ptr<tree::VolumeIndexProvider> inner, std::shared_ptr<TreeDatabaseFaults> faults,
                      std::string mountpoint = "")
      : inner_(std::move(inner)), faults_(std::move(faults)), mountpoint_(std::move(mountpoint)) {}

  static Error Killed() { return Error::New("database write after the process was killed"); }
  // As SQLite words a full disk, naming the file.
  Error FullError(std::string_view file) const {
    return WrapText(sinkkit::kErrDatabaseNotWritable,
                    "database or disk is full (13): " + mountpoint_ + ".strova/" + std::string(file));
  }

  Error Close() override { return inner_->Close(); }
  Error DeleteConfig() override { return Write([&] { return inner_->DeleteConfig(); }); }
  Error DeleteValue(std::string_view key) override { return Write([&] { return inner_->DeleteValue(key); }); }
  Result<std::string> GetValue(std::string_view key) override { return inner_->GetValue(key); }
  Error SetValue(std::string_view key, std::string_view value) override {
    return Write([&] { return inner_->SetValue(key, value); });
  }
  Error ClearTreeHashMigrationPending() override {
    return Write([&] { return inner_->ClearTreeHashMigrationPending(); });
  }
  Error StartTransaction() override {
    if (faults_->Dead()) return Killed();
    if (faults_->Full(mountpoint_)) return FullError("tracking.sqlite");
    Error err = inner_->StartTransaction();
    if (!err) {
      in_tx_ = true;
      hashed_ = false;
    }
    return err;
  }
  Error CommitTransaction() override {
    const bool ack = in_tx_ && hashed_;
    in_tx_ = hashed_ = false;
    // A rollback after a failure: the failure is what the caller is told.
    if (faults_->Dead()) {
      (void)inner_->RollbackTransaction();
      return Killed();
    }
    if (faults_->Full(mountpoint_)) {
      (void)inner_->RollbackTransaction();
      return FullError("tracking.sqlite");
    }
    if (ack && !faults_->BeginAcknowledgement()) {
      (void)inner_->RollbackTransaction();
      return Error::New("injected commit failure");
    }
    Error err = inner_->CommitTransaction();
    if (!err && ack) faults_->Acknowledged();
    return err;
  }
  Error RollbackTransaction() override {
    in_tx_ = hashed_ = false;
    return inner_->RollbackTransaction();
  }
  Error WithTransaction(const std::function<Error()>& action) override {
    if (Error err = StartTransaction()) return err;
    if (Error err = action()) {
      (void)RollbackTransaction();  // the action's failure is the one told
      return err;
    }
    return CommitTransaction();
  }
  Error WriteOut() override { return Write([&] { return inner_->WriteOut(); }); }
  Result<int64_t> CreateNode(tree::Node* node) override {
    if (faults_->Dead()) return Killed();
    if (faults_->Full(mountpoint_)) return FullError("tracking.sqlite");
    return inner_->CreateNode(node);
  }
  Result<int64_t> CreateNodeRow(tree::Node* node, const tree::NodeHash& attr_hash,
                                const tree::NodeHash& data_hash) override {
    if (faults_->Dead()) return Killed();
    if (faults_->Full(mountpoint_)) return FullError("tracking.sqlite");
    return inner_->CreateNodeRow(node, attr_hash, data_hash);
  }
  Error DeleteNode(const tree::Node& node) override { return Write([&] { return inner_->DeleteNode(node); }); }
  Error DeleteBlocksFrom(const tree::Node& node, int64_t offset) override {
    return Write([&] { return inner_->DeleteBlocksFrom(node, offset); });
  }
  Error DeleteTree() override { return Write([&] { return inner_->DeleteTree(); }); }
  Result<std::optional<tree::Block>> GetBlock(tree::Node* node, int64_t offset) override {
    return inner_->GetBlock(node, offset);
  }
  Result<tree::NodePtr> GetNode(const tree::Node* parent, std::string_view name) override {
    return inner_->GetNode(parent, name);
  }
  Result<std::vector<tree::NodePtr>> GetNodeChildren(const tree::Node& parent) override {
    return inner_->GetNodeChildren(parent);
  }
  Result<std::string> GetTreeHash() override {
    if (in_tx_) hashed_ = true;
    return inner_->GetTreeHash();
  }
  Result<bool> GetTreeHashMigrationPending() override { return inner_->GetTreeHashMigrationPending(); }
  Error SetBlock(const tree::Block& block, const tree::NodeHash& hash) override {
    return Write([&] { return inner_->SetBlock(block, hash); });
  }
  Error UpdateNodeAttrHash(const tree::Node& node, const tree::NodeHash& hash) override {
    return Write([&] { return inner_->UpdateNodeAttrHash(node, hash); });
  }
  Error UpdateNodeDataHash(const tree::Node& node, const tree::NodeHash& hash) override {
    return Write([&] { return inner_->UpdateNodeDataHash(node, hash); });
  }
  Error RecordSent(int64_t bundle, std::string_view entries) override {
    return RecordWrite([&] { return inner_->RecordSent(bundle, entries); });
  }
  Error ForgetSent(int64_t from, int64_t through) override {
    return RecordWrite([&] { return inner_->ForgetSent(from, through); });
  }
  Result<std::vector<tree::SentRecord>> SentRecords() override { return inner_->SentRecords(); }
  Result<std::string> SentRecordStamp() override { return inner_->SentRecordStamp(); }
  Error StampSentRecord(std::string_view stamp) override {
    return RecordWrite([&] { return inner_->StampSentRecord(stamp); });
  }

 private:
  template <typename F>
  Error Write(F&& f) {
    if (faults_->Dead()) return Killed();
    if (faults_->Full(mountpoint_)) return FullError("tracking.sqlite");
    return f();
  }
  template <typename F>
  Error RecordWrite(F&& f) {
    if (faults_->Dead()) return Killed();
    if (faults_->Full(mountpoint_)) return FullError("unacknowledged.sqlite");
    return f();
  }

  std::unique_ptr<tree::VolumeIndexProvider> inner_;
  std::shared_ptr<TreeDatabaseFaults> faults_;
  const std::string mountpoint_;
  // This handle's open transaction, and whether it read the tree hash
  // (a handle is used by one thread at a time).
  bool in_tx_ = false;
  bool hashed_ = false;
};

inline std::unique_ptr<tree::VolumeIndexProvider> TreeDatabaseFaults::Wrap(
    std::unique_ptr<tree::VolumeIndexProvider> inner, const std::string& mountpoint) {
  std::function<void()> opened;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (++opens_ == open_at_) opened = std::exchange(on_open_, nullptr);
  }
  if (opened) opened();
  return std::make_unique<FailingTreeDatabase>(std::move(inner), shared_from_this(), mountpoint);
}

}  // namespace strova::testsupport
