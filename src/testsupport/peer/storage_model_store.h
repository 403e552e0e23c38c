// The folder a storage model keeps its state in (StorageModel::Open). Part
// of the storage model (storage_model.h); not for its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "datatransport/datatransport.pb.h"
#include "platform/fs/find_data.h"
#include "sinkkit/sqlite_database.h"
#include "testsupport/peer/storage_model.h"

namespace strova::testsupport::internal {

struct QueuedRequest;

// An entry's full path, by which the model keys it: `path` joined with
// `name`.
std::string FullPath(const datatransport::File& f);

// The volumes, entries, block references and backups in a database
// ("store.db"), the blocks' bytes appended to one pack file ("blocks.pack")
// and found through the database by their MD5. Used under the model's
// db_mu_, but Read may run beside it (one read at an offset of the
// never-rewritten pack).
class ModelStore {
 public:
  // Opens the store in `folder`, creating what is missing. New blocks are
  // merged into the MD5 index `merge_blocks` at a time.
  static Result<std::unique_ptr<ModelStore>> Open(const std::string& folder, size_t merge_blocks);

  // The volumes (without their entries, which stay on disk), the backups and
  // the number of the next backup.
  Error Load(std::map<std::string, ModelVolume>* volumes, std::map<std::string, ModelBackup>* backups,
             int* next_backup);

  Error PutVolume(const ModelVolume& v);
  Error PutBackup(const ModelBackup& b);
  Error PutNextBackup(int next);
  // Drops the volume's entries and their blocks: a full backup starts over.
  Error ClearVolume(const std::string& guid);

  // Writes a request the journal kept into the database and the pack, in
  // one transaction with its sequence number.
  Error ApplyRecord(const QueuedRequest& q);

  // The sequence number of the last request written in; 0 before any.
  Result<uint64_t> AppliedRequest();

  // Work that no request waits for, done by the applying thread after it
  // wrote a request in: merges the fresh blocks into the index once
  // there are merge_blocks_ of them, a slice after each request, and
  // copies the write-ahead log into the database every kCheckpointCommits
  // commits. A slice that fails is tried again after the next request.
  void Housekeep();

  // Up to `limit` entries of the volume after `after` ("": from the first)
  // in path order, with their blocks' MD5s in offset order.
  Result<std::vector<std::pair<std::string, ModelEntry>>> Entries(const std::string& guid, const std::string& after,
                                                                   size_t limit);

  // The entry at `path`, if there is one.
  Result<std::optional<ModelEntry>> Entry(const std::string& guid, const std::string& path);

  // Where the block with this MD5 lies in the pack.
  Result<std::pair<uint64_t, size_t>> Locate(const std::string& md5);

  // Where the blocks with these MD5s lie, in the same order, in one query
  // (a missing one is an error naming it).
  Result<std::vector<std::pair<uint64_t, size_t>>> LocateMany(const std::vector<std::string>& md5s);

  // The bytes at a place Locate returned; safe beside the model's lock.
  Result<std::string> Read(uint64_t at, size_t size) const;

 private:
  // The bytes of a request's new blocks, in the request (which outlives the
  // transaction), in pack order.
  struct Pending {
    std::vector<std::string_view> parts;
    uint64_t bytes = 0;
  };

  ModelStore() = default;

  sinkkit::QueryExecuter Sql() const { return db_->GetExecuter(); }
  Error LoadFresh();

  // Stores (replaces) the entry's metadata and drops its blocks at or
  // beyond its new size.
  Error PutEntry(const std::string& guid, const std::string& path, const datatransport::File& f);

  // Removes the entry at `path` and everything below it. The entry and what
  // lies below are two statements: joined by OR, SQLite reads every row of
  // the volume for each removed entry.
  Error EraseTree(const std::string& guid, const std::string& path);

  // Stores a block of the entry at `path`, its bytes once per distinct MD5.
  // New bytes wait in `pending` for WritePending, inside the same
  // transaction: one write per request instead of one per block.
  // A new block's place goes to `fresh_blocks`, in arrival order, and to
  // fresh_, not to the MD5-keyed index: a request's few hundred new MD5s
  // would land on as many pages all over the index, each written again at
  // every commit. Housekeep merges them in sorted, many at a time.
  Error PutBlock(const std::string& guid, const std::string& path, uint64_t offset, const std::string& md5,
                 const std::string& data, Pending& pending);

  // Called once the transaction of PutBlock calls has ended: forgets the
  // blocks of one that rolled back.
  void AfterCommit(bool committed);

  // The fresh blocks as they are now, sorted by MD5, become the merge
  // under way.
  void StartMerge();
  // Writes the next `slice` blocks of the merge under way into the index
  // and drops them from fresh_.
  void MergeSome(size_t slice);
  // Once the whole merge is in the index, drops the next `slice` of its
  // rows from fresh_blocks.
  void DropSome(size_t slice);
  // Blocks or rows for the slice after a request that brought `arrived` new
  // blocks, `per_block` of them for each (see kMergeSlices).
  size_t MergeSlice(size_t arrived, double per_block) const;

  // Appends the bytes PutBlock set aside; before the transaction that
  // records where they are commits, so no row points past the pack's end.
  Error WritePending(Pending& pending);

  std::unique_ptr<sinkkit::SQLiteDatabase> db_;
  platform::fs::UniqueFd pack_;
  std::string pack_path_;
  uint64_t pack_end_ = 0;
  std::string scratch_;
  // The rows of fresh_blocks by MD5: where each block lies in the pack.
  std::unordered_map<std::string, std::pair<uint64_t, size_t>> fresh_;
  // Fresh blocks are merged into the index this many at a time, whatever
  // the store's size.
  size_t merge_blocks_ = 0;
  // A merge is written in slices, one after each request, and its
  // fresh_blocks rows dropped in as many: at once, a merge of a store's
  // worth of new blocks held the store for a quarter of a second, and
  // every call that needed the store with it, among them the hash reports
  // that a backup's receipts wait behind. A slice follows the pace at which
  // new blocks come: with slices of a fixed size, the applying thread fell
  // behind the requests of small files for the length of a merge, and
  // their receipts waited for room in the queue. Inserting 1.5 blocks and
  // dropping 4 rows for each new one keeps that thread's work per request
  // small; with a few hundred new blocks a request, a merge and its drops
  // still end before as many new blocks have come as started it. A slice
  // is never more than a 64th of a merge (no request waits longer behind
  // one than before), nor less than a 512th, so that a merge goes on while
  // requests bring few new blocks.
  static constexpr size_t kMergeSlices = 64;
  static constexpr size_t kMinMergeSlices = 512;
  // New blocks committed since the last Housekeep.
  size_t arrived_ = 0;
  using FreshBlock = std::pair<const std::string, std::pair<uint64_t, size_t>>;
  // The blocks of the merge under way not yet in the index, in MD5 order:
  // elements of fresh_ from merged_ on. Empty when there is none.
  std::vector<const FreshBlock*> merging_;
  size_t merged_ = 0;
  // The fresh_blocks rows of the merge under way still to drop.
  size_t rows_left_ = 0;
  // The last fresh_blocks row of the merge under way.
  int64_t merge_through_ = 0;
  // Commits since the last checkpoint; one per this many (at most a few
  // tens of MiB of log).
  static constexpr int kCheckpointCommits = 32;
  int commits_ = 0;
  // The MD5s PutBlock added to fresh_ in the transaction under way.
  std::vector<std::string> uncommitted_;
};

}  // namespace strova::testsupport::internal
