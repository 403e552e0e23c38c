/*
 * Keeps a storage model in a folder: a SQLite database (store.db) of volumes, backups, counters,
 * entries and each file's block digests by offset, and a pack file (blocks.pack) holding each
 * distinct block's bytes once, appended at its end. ApplyRecord writes one journalled request in a
 * single transaction, and new blocks go first into fresh_blocks and the in-memory fresh_ map.
 * Housekeep, run between transactions, merges fresh blocks into the `blocks` index in MD5-ordered
 * slices, then deletes their fresh_blocks rows in slices, and checkpoints the write-ahead log.
 * LocateMany looks in fresh_ first and then in the index, and Read fetches the bytes from the
 * pack.
 */
#include "testsupport/peer/storage_model_store.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>

#include "platform/fs/restore_target.h"
#include "testsupport/peer/storage_model_journal.h"

namespace strova::testsupport::internal {

namespace {

// The first key after every key that starts with `prefix`.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  // Trailing 0xff bytes cannot be raised, so they are dropped and the byte before them goes up by
  // one: "/a/" becomes "/a0", the first string above every "/a/…" in byte order.
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

}  // namespace

// Joins folder and name with exactly one slash: path "/a" and name "b" give "/a/b", path "/" gives
// "/b", and an empty path also gives "/b".
std::string FullPath(const datatransport::File& f) {
  const std::string& dir = f.path();
  if (!dir.empty() && dir.back() == '/') return dir + f.name();
  return dir + "/" + f.name();
}

// `merge_blocks` is how many fresh blocks must pile up before Housekeep starts a merge into the
// index.
Result<std::unique_ptr<ModelStore>> ModelStore::Open(const std::string& folder, size_t merge_blocks) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::New("failed to create " + folder + ": " + ec.message());
  auto [db, err] = sinkkit::CreateSQLiteDatabase(
      (fs::path(folder) / "store.db").string(),
      {"CREATE TABLE volumes (guid TEXT PRIMARY KEY, mountpoint TEXT NOT NULL, hash TEXT NOT NULL);"
       "CREATE TABLE backups (id TEXT PRIMARY KEY, asset TEXT NOT NULL, key BLOB NOT NULL,"
       " types TEXT NOT NULL, storage_finalized INTEGER NOT NULL, control_finalized INTEGER NOT NULL);"
       "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
       "CREATE TABLE entries (volume TEXT NOT NULL, path TEXT NOT NULL, file BLOB NOT NULL,"
       " PRIMARY KEY (volume, path)) WITHOUT ROWID;"
       "CREATE TABLE file_blocks (volume TEXT NOT NULL, path TEXT NOT NULL, offset INTEGER NOT NULL,"
       " md5 TEXT NOT NULL, PRIMARY KEY (volume, path, offset)) WITHOUT ROWID;"
       "CREATE TABLE blocks (md5 TEXT PRIMARY KEY, at INTEGER NOT NULL, size INTEGER NOT NULL) WITHOUT ROWID;",
       // New blocks, in the order they came, until they are merged into
       // the index `blocks` many at a time (see PutBlock).
       "CREATE TABLE fresh_blocks (md5 TEXT NOT NULL, at INTEGER NOT NULL, size INTEGER NOT NULL);"});
  if (err) return Wrap(err, "failed to open the store in " + folder + ": ");
  // A development store: a stopped or killed peer loses nothing (what is
  // written is in the system's cache), a lost machine may lose the store.
  // Waiting for the disk at every checkpoint would make the peer, not the
  // agent, set the pace of a backup on a busy machine.
  if (auto [r, perr] = db->GetExecuter().Exec("PRAGMA synchronous=OFF"); perr) return perr;
  // The block index is keyed by MD5, so each request's inserts land on
  // pages all over it: a cache that holds the index spares a read of each
  // of those pages per request. A cap (64 MiB), whatever the store's size.
  if (auto [r, perr] = db->GetExecuter().Exec("PRAGMA cache_size=-65536"); perr) return perr;
  // Checkpoints are Housekeep's, on the applying thread, not a commit's.
  if (auto [r, perr] = db->GetExecuter().Exec("PRAGMA wal_autocheckpoint=0"); perr) return perr;
  // The ofstream opens in append mode, so it only creates a missing pack and never truncates an
  // existing one.
  const std::string pack = (fs::path(folder) / "blocks.pack").string();
  if (!fs::exists(pack, ec)) std::ofstream(pack, std::ios::binary | std::ios::app);
  auto [fd, ferr] = platform::fs::Open(pack, O_RDWR | O_NOFOLLOW);
  if (ferr) return ferr;
  auto [size, serr] = platform::fs::FileSizeOf(fd.Get(), pack);
  if (serr) return serr;
  auto store = std::unique_ptr<ModelStore>(new ModelStore());
  store->db_ = std::move(db);
  store->pack_ = std::move(fd);
  store->pack_path_ = pack;
  // New blocks are appended after whatever the pack already holds.
  store->pack_end_ = size;
  store->merge_blocks_ = merge_blocks;
  // Rebuilds fresh_ from fresh_blocks, so blocks not yet merged into the index are still found
  // after a restart.
  if (Error e = store->LoadFresh()) return e;
  return store;
}

// A missing next_backup counter leaves *next_backup at 1.
Error ModelStore::Load(std::map<std::string, ModelVolume>* volumes,
                       std::map<std::string, ModelBackup>* backups, int* next_backup) {
  auto [rows, err] = Sql().Query("SELECT guid, mountpoint, hash FROM volumes");
  if (err) return err;
  while (rows.Next()) {
    ModelVolume v;
    if (Error e = rows.Scan(&v.guid, &v.Mountpoint, &v.accepted_hash)) return e;
    volumes->emplace(v.guid, std::move(v));
  }
  if (rows.Err()) return rows.Err();
  auto [brows, berr] =
      Sql().Query("SELECT id, asset, key, types, storage_finalized, control_finalized FROM backups");
  if (berr) return berr;
  while (brows.Next()) {
    ModelBackup b;
    std::string types;
    if (Error e = brows.Scan(&b.ID, &b.asset_id, &b.Key, &types, &b.storage_finalized, &b.control_finalized)) {
      return e;
    }
    // Parsing without exceptions gives a discarded value on bad JSON, which is_object rejects
    // along with any non-object.
    nlohmann::json j = nlohmann::json::parse(types, nullptr, false);
    if (!j.is_object()) return Error::New("store: bad backup types");
    for (const auto& [guid, t] : j.items()) {
      if (!t.is_number_integer()) return Error::New("store: bad backup types");
      b.Types[guid] = static_cast<datatransport::BackupType>(t.get<int>());
    }
    backups->emplace(b.ID, std::move(b));
  }
  if (brows.Err()) return brows.Err();
  int64_t next = 1;
  Error nerr = Sql().QueryRow("SELECT value FROM counters WHERE name = 'next_backup'").Scan(&next);
  if (nerr && !Is(nerr, sinkkit::kErrNoRows)) return nerr;
  *next_backup = static_cast<int>(next);
  return {};
}

Error ModelStore::PutVolume(const ModelVolume& v) {
  return Sql()
      .Exec("INSERT INTO volumes (guid, mountpoint, hash) VALUES ($1, $2, $3) ON CONFLICT (guid) DO UPDATE "
            "SET mountpoint = excluded.mountpoint, hash = excluded.hash",
            v.guid, v.Mountpoint, v.accepted_hash)
      .err;
}

// REPLACE rewrites the whole row, and Types is kept as a JSON object of volume to integer type,
// the form Load reads back.
Error ModelStore::PutBackup(const ModelBackup& b) {
  nlohmann::json types = nlohmann::json::object();
  for (const auto& [guid, t] : b.Types) types[guid] = static_cast<int>(t);
  return Sql()
      .Exec("REPLACE INTO backups (id, asset, key, types, storage_finalized, control_finalized) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            b.ID, b.asset_id, sinkkit::Blob(b.Key), types.dump(), b.storage_finalized, b.control_finalized)
      .err;
}

Error ModelStore::PutNextBackup(int next) {
  return Sql().Exec("REPLACE INTO counters (name, value) VALUES ('next_backup', $1)", next).err;
}

// Only the volume's entries and their block references go; rows in `blocks` and the pack's bytes
// stay.
Error ModelStore::ClearVolume(const std::string& guid) {
  return Sql()
      .Exec("DELETE FROM entries WHERE volume = $1; DELETE FROM file_blocks WHERE volume = $1", guid)
      .err;
}

// The insert's affected-row count tells a new path (1) from an existing one (0, nothing inserted).
Error ModelStore::PutEntry(const std::string& guid, const std::string& path, const datatransport::File& f) {
  f.SerializeToString(&scratch_);
  auto [added, err] = Sql().Exec("INSERT INTO entries (volume, path, file) VALUES ($1, $2, $3) ON CONFLICT "
                                 "(volume, path) DO NOTHING",
                                 guid, path, sinkkit::Blob(scratch_));
  if (err) return err;
  // A new entry has no blocks yet: they are stored only after their entry.
  if (added.rows_affected > 0) return {};
  if (Error e = Sql()
                    .Exec("UPDATE entries SET file = $3 WHERE volume = $1 AND path = $2", guid, path,
                          sinkkit::Blob(scratch_))
                    .err) {
    return e;
  }
  // A folder keeps no blocks; a file none at or beyond its size.
  const uint64_t keep = f.isdir() ? 0 : f.size();
  return Sql()
      .Exec("DELETE FROM file_blocks WHERE volume = $1 AND path = $2 AND offset >= $3", guid, path,
            static_cast<int64_t>(std::min<uint64_t>(keep, INT64_MAX)))
      .err;
}

// Removes `path` itself and everything below it as the range ["path/", PrefixEnd("path/")). For
// "/a" that covers "/a/x" but neither "/ab" nor "/a.b", which sort outside the range.
Error ModelStore::EraseTree(const std::string& guid, const std::string& path) {
  const std::string below = path + "/", end = PrefixEnd(below);
  for (const char* table : {"entries", "file_blocks"}) {
    const std::string prefix = std::string("DELETE FROM ") + table + " WHERE volume = $1 AND ";
    if (Error e = Sql().Exec(prefix + "path = $2", guid, path).err) return e;
    if (Error e = Sql().Exec(prefix + "path >= $2 AND path < $3", guid, below, end).err) return e;
  }
  return {};
}

// Items are taken in order: a data item belongs to the last file item before it. `block` counts
// every data item, including dropped ones, so index i lines up with q.blocks and q.md5s, which
// TakeBlocks fills one per data item.
Error ModelStore::ApplyRecord(const QueuedRequest& q) {
  const datatransport::SendFilesRequest& request = q.request;
  const std::string& guid = request.volume_uuid();
  std::string current;  // the path of the file the next blocks belong to; "" after a deletion
  size_t block = 0;
  Pending pending;  // new blocks' bytes, written at once at the end
  Error err = db_->WithTransaction([&]() -> Error {
    for (const auto& item : request.content()) {
      if (item.has_file()) {
        const datatransport::File& f = item.file();
        std::string path = FullPath(f);
        if (f.isdeleted()) {
          current.clear();
          if (Error e = EraseTree(guid, path)) return e;
          continue;
        }
        if (Error e = PutEntry(guid, path, f)) return e;
        current = std::move(path);
      } else if (item.has_data()) {
        const size_t i = block++;
        // Blocks after a deletion belong to nothing; they are dropped.
        if (current.empty() || q.discarded) continue;
        if (i >= q.blocks.size()) return Error::New("a block beyond those of the request");
        if (Error e = PutBlock(guid, current, item.data().offset(), q.md5s->At(i), q.blocks[i], pending)) {
          return e;
        }
      }
    }
    // The pack write runs inside the transaction body, so its error fails the transaction like any
    // row's, and the applied_request number commits with the request's rows.
    if (Error e = WritePending(pending)) return e;
    return Sql()
        .Exec("REPLACE INTO counters (name, value) VALUES ('applied_request', $1)", static_cast<int64_t>(q.seq))
        .err;
  });
  // Runs whether or not the transaction committed, so fresh_ matches what fresh_blocks holds
  // afterwards.
  AfterCommit(!err);
  return err;
}

// 0 when no request has been applied yet.
Result<uint64_t> ModelStore::AppliedRequest() {
  int64_t seq = 0;
  Error err = Sql().QueryRow("SELECT value FROM counters WHERE name = 'applied_request'").Scan(&seq);
  if (Is(err, sinkkit::kErrNoRows)) return uint64_t{0};
  if (err) return err;
  return static_cast<uint64_t>(seq);
}

// A block counts as known when fresh_ or the `blocks` index holds its MD5; only an unknown one
// gets a place and pending bytes. Its place follows the pack's end and the blocks pending before
// it: with pack_end_ 1000 and one pending block of 262144 bytes, the next goes at 263144. The
// file_blocks row is written in every case.
Error ModelStore::PutBlock(const std::string& guid, const std::string& path, uint64_t offset,
                           const std::string& md5, const std::string& data, Pending& pending) {
  if (!fresh_.count(md5)) {
    int64_t known = 0;
    Error qerr = Sql().QueryRow("SELECT 1 FROM blocks WHERE md5 = $1", md5).Scan(&known);
    if (Is(qerr, sinkkit::kErrNoRows)) {
      const uint64_t at = pack_end_ + pending.bytes;
      if (Error e = Sql()
                        .Exec("INSERT INTO fresh_blocks (md5, at, size) VALUES ($1, $2, $3)", md5,
                              static_cast<int64_t>(at), static_cast<int64_t>(data.size()))
                        .err) {
        return e;
      }
      // Entered in fresh_ at once, so the same block later in the same request is written only
      // once; uncommitted_ lets AfterCommit take it back out if the transaction fails.
      fresh_.emplace(md5, std::pair<uint64_t, size_t>(at, data.size()));
      uncommitted_.push_back(md5);
      pending.parts.push_back(data);
      pending.bytes += data.size();
    } else if (qerr) {
      return qerr;
    }
  }
  return Sql()
      .Exec("REPLACE INTO file_blocks (volume, path, offset, md5) VALUES ($1, $2, $3, $4)", guid, path,
            static_cast<int64_t>(offset), md5)
      .err;
}

// On commit the new blocks count towards arrived_, which paces the next Housekeep; on failure
// their fresh_blocks rows were rolled back, so they leave fresh_ too. commits_ counts either way.
void ModelStore::AfterCommit(bool committed) {
  if (committed) {
    arrived_ += uncommitted_.size();
  } else {
    for (const std::string& md5 : uncommitted_) fresh_.erase(md5);
  }
  uncommitted_.clear();
  ++commits_;
}

// Merge and drop never overlap: a merge starts only once the previous one's rows are all dropped
// and fresh_ holds at least merge_blocks_ blocks. Each call then does one slice of whichever phase
// is running, sized by the blocks that arrived since the last call.
void ModelStore::Housekeep() {
  const size_t arrived = std::exchange(arrived_, 0);
  if (merging_.empty() && rows_left_ == 0 && fresh_.size() >= merge_blocks_) StartMerge();
  if (!merging_.empty()) {
    MergeSome(MergeSlice(arrived, 1.5));
  } else if (rows_left_ > 0) {
    DropSome(MergeSlice(arrived, 4));
  }
  // Automatic checkpoints are off, so this is the only place the write-ahead log is checkpointed;
  // a failure is only logged.
  if (commits_ >= kCheckpointCommits) {
    commits_ = 0;
    if (auto [r, err] = Sql().Exec("PRAGMA wal_checkpoint(PASSIVE)"); err) {
      std::fprintf(stderr, "storage model: failed to checkpoint: %s\n", err.Text().c_str());
    }
  }
}

// Scales arrivals by `per_block` (100 arrived at 1.5 gives 150) and clamps the result between
// merge_blocks_/kMinMergeSlices and merge_blocks_/kMergeSlices, each at least 1. A factor above 1
// lets the work outpace new arrivals.
size_t ModelStore::MergeSlice(size_t arrived, double per_block) const {
  const size_t most = std::max<size_t>(1, merge_blocks_ / kMergeSlices);
  const size_t least = std::max<size_t>(1, merge_blocks_ / kMinMergeSlices);
  return std::clamp(static_cast<size_t>(static_cast<double>(arrived) * per_block), least, most);
}

void ModelStore::StartMerge() {
  int64_t last = 0;
  if (Error err = Sql().QueryRow("SELECT coalesce(max(rowid), 0) FROM fresh_blocks").Scan(&last)) {
    std::fprintf(stderr, "storage model: failed to start a merge of new blocks: %s\n", err.Text().c_str());
    return;
  }
  // Housekeep runs between transactions and after the rows of the merge
  // before are gone, so fresh_ holds exactly the rows up to `last`; the
  // blocks that come during the merge stay fresh.
  merge_through_ = last;
  merged_ = 0;
  rows_left_ = fresh_.size();
  merging_.reserve(fresh_.size());
  // merging_ points into fresh_'s elements, whose addresses survive later insertions; each element
  // is erased only once it has been merged.
  for (const auto& block : fresh_) merging_.push_back(&block);
  std::sort(merging_.begin(), merging_.end(),
            [](const FreshBlock* a, const FreshBlock* b) { return a->first < b->first; });
}

// ON CONFLICT DO NOTHING passes over blocks an earlier merge put in the index before a stop kept
// their fresh_blocks rows from being dropped.
void ModelStore::MergeSome(size_t slice) {
  // In MD5 order, so that the slices land on separate stretches of the
  // index and together write each of its pages about once, as one merge
  // would.
  const size_t end = std::min(merging_.size(), merged_ + slice);
  Error err = db_->WithTransaction([&]() -> Error {
    for (size_t i = merged_; i < end; ++i) {
      const auto& [md5, place] = *merging_[i];
      if (Error e = Sql()
                        .Exec("INSERT INTO blocks (md5, at, size) VALUES ($1, $2, $3) ON CONFLICT (md5) DO NOTHING",
                              md5, static_cast<int64_t>(place.first), static_cast<int64_t>(place.second))
                        .err) {
        return e;
      }
    }
    return Error();
  });
  if (err) {
    // Tried again after the next request.
    std::fprintf(stderr, "storage model: failed to merge new blocks: %s\n", err.Text().c_str());
    return;
  }
  // Found in the index from now on. Their fresh_blocks rows stay until the
  // whole merge is in: a stop before then leaves them to the next merge,
  // which passes over those already in the index.
  for (; merged_ < end; ++merged_) fresh_.erase(fresh_.find(merging_[merged_]->first));
  // Once every block is merged, rows_left_ is still set, so the following Housekeep calls drop
  // rows.
  if (merged_ == merging_.size()) {
    merging_.clear();
    merged_ = 0;
  }
}

// Only rows up to merge_through_ go; blocks that came during the merge have higher rowids and stay
// fresh.
void ModelStore::DropSome(size_t slice) {
  // In the order they came, which is the table's own: each slice takes
  // pages of its own.
  auto [r, err] = Sql().Exec(
      "DELETE FROM fresh_blocks WHERE rowid IN (SELECT rowid FROM fresh_blocks WHERE rowid <= $1 ORDER BY rowid "
      "LIMIT $2)",
      merge_through_, static_cast<int64_t>(slice));
  if (err) {
    std::fprintf(stderr, "storage model: failed to drop merged blocks: %s\n", err.Text().c_str());
    return;
  }
  const auto dropped = static_cast<size_t>(r.rows_affected);
  // A slice that drops fewer rows than asked means none are left up to merge_through_, which ends
  // the phase. With rows_left_ 500 and slices of 200, it goes 300, 100, then 0 when the third
  // slice drops only 100.
  rows_left_ = dropped < slice ? 0 : rows_left_ - std::min(rows_left_, dropped);
}

// One positioned write of all the request's new blocks at pack_end_. pending.parts views the
// request's block strings, which must outlive this call.
Error ModelStore::WritePending(Pending& pending) {
  if (pending.parts.empty()) return {};
  if (Error e = platform::fs::WriteAllAt(pack_.Get(), std::span<const std::string_view>(pending.parts),
                                         pack_end_, pack_path_)) {
    return e;
  }
  pack_end_ += pending.bytes;
  // Empties pending so the same bytes are not written twice.
  pending = {};
  return {};
}

// A page of one volume's entries in path order after `after`. Their block digests are then read in
// one range query from the page's first path to its last.
Result<std::vector<std::pair<std::string, ModelEntry>>> ModelStore::Entries(const std::string& guid,
                                                                             const std::string& after,
                                                                             size_t limit) {
  std::vector<std::pair<std::string, ModelEntry>> out;
  auto [rows, err] = Sql().Query(
      "SELECT path, file FROM entries WHERE volume = $1 AND path > $2 ORDER BY path LIMIT $3", guid, after,
      static_cast<int64_t>(limit));
  if (err) return err;
  while (rows.Next()) {
    auto& [path, entry] = out.emplace_back();
    path = std::string(rows.Bytes(0));
    const std::string_view file = rows.Bytes(1);
    if (!entry.File.ParseFromArray(file.data(), static_cast<int>(file.size()))) {
      return Error::New("store: bad entry " + path);
    }
  }
  if (rows.Err()) return rows.Err();
  if (out.empty()) return out;
  // The blocks of the same range of paths in one query.
  auto [brows, berr] = Sql().Query(
      "SELECT path, offset, md5 FROM file_blocks WHERE volume = $1 AND path >= $2 AND path <= $3 "
      "ORDER BY path, offset",
      guid, out.front().first, out.back().first);
  if (berr) return berr;
  size_t i = 0;
  while (brows.Next()) {
    const std::string_view path = brows.Bytes(0);
    while (i < out.size() && out[i].first < path) ++i;
    if (i == out.size()) break;
    if (out[i].first != path) continue;
    out[i].second.blocks[static_cast<uint64_t>(brows.Int64(1))] = std::string(brows.Bytes(2));
  }
  if (brows.Err()) return brows.Err();
  return out;
}

// An empty optional when no such entry exists; otherwise the record and its block digests keyed by
// offset.
Result<std::optional<ModelEntry>> ModelStore::Entry(const std::string& guid, const std::string& path) {
  std::string file;
  Error err = Sql().QueryRow("SELECT file FROM entries WHERE volume = $1 AND path = $2", guid, path).Scan(&file);
  if (Is(err, sinkkit::kErrNoRows)) return std::optional<ModelEntry>();
  if (err) return err;
  ModelEntry e;
  if (!e.File.ParseFromString(file)) return Error::New("store: bad entry " + path);
  auto [rows, qerr] = Sql().Query(
      "SELECT offset, md5 FROM file_blocks WHERE volume = $1 AND path = $2 ORDER BY offset", guid, path);
  if (qerr) return qerr;
  while (rows.Next()) e.blocks[static_cast<uint64_t>(rows.Int64(0))] = std::string(rows.Bytes(1));
  if (rows.Err()) return rows.Err();
  return std::optional<ModelEntry>(std::move(e));
}

Result<std::pair<uint64_t, size_t>> ModelStore::Locate(const std::string& md5) {
  auto [places, err] = LocateMany({md5});
  if (err) return err;
  return places.front();
}

// Fresh blocks are answered from memory, since they may not be in the index yet; the rest go into
// one IN query with numbered parameters. The result follows md5s' order, repeats included, and any
// block found in neither place is an error.
Result<std::vector<std::pair<uint64_t, size_t>>> ModelStore::LocateMany(const std::vector<std::string>& md5s) {
  std::string sql = "SELECT md5, at, size FROM blocks WHERE md5 IN (";
  std::vector<sinkkit::SqlArg> args;
  for (const std::string& md5 : md5s) {
    if (fresh_.count(md5)) continue;
    sql += (args.empty() ? "$" : ", $") + std::to_string(args.size() + 1);
    args.emplace_back(md5);
  }
  sql += ")";
  std::map<std::string, std::pair<uint64_t, size_t>, std::less<>> found;
  // When every block is fresh, nothing is queried.
  if (!args.empty()) {
    auto [rows, err] = Sql().QueryArgs(sql, args);
    if (err) return err;
    while (rows.Next()) {
      found[std::string(rows.Bytes(0))] = {static_cast<uint64_t>(rows.Int64(1)),
                                           static_cast<size_t>(rows.Int64(2))};
    }
    if (rows.Err()) return rows.Err();
  }
  std::vector<std::pair<uint64_t, size_t>> out;
  out.reserve(md5s.size());
  for (const std::string& md5 : md5s) {
    if (auto f = fresh_.find(md5); f != fresh_.end()) {
      out.push_back(f->second);
      continue;
    }
    auto it = found.find(md5);
    if (it == found.end()) return Error::New("no block " + md5);
    out.push_back(it->second);
  }
  return out;
}

// Repeats short reads; a read of 0 bytes before `size` is reached means the place lies past the
// pack's end.
Result<std::string> ModelStore::Read(uint64_t at, size_t size) const {
  std::string out(size, '\0');
  for (size_t done = 0; done < size;) {
    auto [n, err] =
        platform::fs::ReadAt(pack_.Get(), std::span<char>(out.data() + done, size - done), at + done, pack_path_);
    if (err) return err;
    if (n == 0) return Error::New(pack_path_ + ": a block beyond the end");
    done += n;
  }
  return out;
}

// Used only when the store is opened, before any merge has started.
Error ModelStore::LoadFresh() {
  auto [rows, err] = Sql().Query("SELECT md5, at, size FROM fresh_blocks");
  if (err) return err;
  while (rows.Next()) {
    fresh_.emplace(std::string(rows.Bytes(0)), std::pair<uint64_t, size_t>(static_cast<uint64_t>(rows.Int64(1)),
                                                                           static_cast<size_t>(rows.Int64(2))));
  }
  return rows.Err();
}

}  // namespace strova::testsupport::internal
