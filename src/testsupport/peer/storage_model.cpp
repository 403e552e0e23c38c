#include "testsupport/peer/storage_model.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "controlrpc/control.grpc.pb.h"
#include "core/timeval.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "security/auth/jwt.h"
#include "core/base64.h"
#include "core/text.h"
#include "platform/fs/find_data.h"
#include "platform/fs/restore_target.h"
#include "sinkkit/compute_hash.h"
#include "sinkkit/sqlite_database.h"

namespace strova::testsupport {

namespace {

using grpc::Status;
using grpc::StatusCode;

constexpr char kStorage[] = "/datatransport.DataStorage/";
constexpr char kControl[] = "/controlrpc.Control/";
// gRPC's default limit on a received message, which the storage service
// keeps.
constexpr size_t kMaxRequestBytes = 4 << 20;

std::string FullPath(const datatransport::File& f) {
  const std::string& dir = f.path();
  if (!dir.empty() && dir.back() == '/') return dir + f.name();
  return dir + "/" + f.name();
}

// Counts a countdown down; true when it reaches its mark now.
bool Fires(int& countdown) {
  if (countdown <= 0) return false;
  return --countdown == 0;
}

std::string B64(const std::string& s) {
  return Base64Encode(s, Base64Alphabet::Standard, true);
}

Result<std::string> UnB64(const std::string& s) {
  return Base64Decode(s, Base64Alphabet::Standard, true);
}


// Hexadecimal digits to bytes; "" when they are not an MD5 in hexadecimal.
std::string DigestFromHex(std::string_view hex) {
  if (hex.size() != 32) return "";
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return "";
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The first key after every key that starts with `prefix`.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

Status StoreFailed(const Error& err) { return Status(StatusCode::INTERNAL, "store: " + err.Text()); }

}  // namespace

namespace internal {

struct QueuedRequest;

// The folder of StorageModel::Open: the volumes, entries, block references
// and backups in a database, the blocks' bytes appended to one pack file and
// found through the database by their MD5. Used under the model's db_mu_,
// but Read may run beside it (one read at an offset of the never-rewritten
// pack).
class ModelDisk {
 public:
  static Result<std::unique_ptr<ModelDisk>> Open(const std::string& folder, size_t merge_blocks) {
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
    const std::string pack = (fs::path(folder) / "blocks.pack").string();
    if (!fs::exists(pack, ec)) std::ofstream(pack, std::ios::binary | std::ios::app);
    auto [fd, ferr] = platform::fs::Open(pack, O_RDWR | O_NOFOLLOW);
    if (ferr) return ferr;
    auto [size, serr] = platform::fs::FileSizeOf(fd.get(), pack);
    if (serr) return serr;
    auto disk = std::unique_ptr<ModelDisk>(new ModelDisk());
    disk->db_ = std::move(db);
    disk->pack_ = std::move(fd);
    disk->pack_path_ = pack;
    disk->pack_end_ = size;
    disk->merge_blocks_ = merge_blocks;
    if (Error e = disk->LoadFresh()) return e;
    return disk;
  }

  // The bytes of a request's new blocks, in the request (which outlives the
  // transaction), in pack order.
  struct Pending {
    std::vector<std::string_view> parts;
    uint64_t bytes = 0;
  };

  sinkkit::SQLiteDatabase& db() { return *db_; }
  sinkkit::QueryExecuter Sql() const { return db_->GetExecuter(); }

  Error Load(std::map<std::string, ModelVolume>* volumes, std::map<std::string, ModelBackup>* backups,
             int* next_backup) {
    auto [rows, err] = Sql().Query("SELECT guid, mountpoint, hash FROM volumes");
    if (err) return err;
    while (rows.Next()) {
      ModelVolume v;
      if (Error e = rows.Scan(&v.Guid, &v.Mountpoint, &v.AcceptedHash)) return e;
      volumes->emplace(v.Guid, std::move(v));
    }
    if (rows.Err()) return rows.Err();
    auto [brows, berr] =
        Sql().Query("SELECT id, asset, key, types, storage_finalized, control_finalized FROM backups");
    if (berr) return berr;
    while (brows.Next()) {
      ModelBackup b;
      std::string types;
      if (Error e = brows.Scan(&b.ID, &b.AssetID, &b.Key, &types, &b.StorageFinalized, &b.ControlFinalized)) {
        return e;
      }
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
    if (nerr && !Is(nerr, sinkkit::ErrNoRows)) return nerr;
    *next_backup = static_cast<int>(next);
    return {};
  }

  Error PutVolume(const ModelVolume& v) {
    return Sql()
        .Exec("INSERT INTO volumes (guid, mountpoint, hash) VALUES ($1, $2, $3) ON CONFLICT (guid) DO UPDATE "
              "SET mountpoint = excluded.mountpoint, hash = excluded.hash",
              v.Guid, v.Mountpoint, v.AcceptedHash)
        .err;
  }

  Error PutBackup(const ModelBackup& b) {
    nlohmann::json types = nlohmann::json::object();
    for (const auto& [guid, t] : b.Types) types[guid] = static_cast<int>(t);
    return Sql()
        .Exec("REPLACE INTO backups (id, asset, key, types, storage_finalized, control_finalized) "
              "VALUES ($1, $2, $3, $4, $5, $6)",
              b.ID, b.AssetID, sinkkit::Blob(b.Key), types.dump(), b.StorageFinalized, b.ControlFinalized)
        .err;
  }

  Error PutNextBackup(int next) {
    return Sql().Exec("REPLACE INTO counters (name, value) VALUES ('next_backup', $1)", next).err;
  }

  Error ClearVolume(const std::string& guid) {
    return Sql()
        .Exec("DELETE FROM entries WHERE volume = $1; DELETE FROM file_blocks WHERE volume = $1", guid)
        .err;
  }

  Error PutEntry(const std::string& guid, const std::string& path, const datatransport::File& f) {
    f.SerializeToString(&scratch_);
    auto [added, err] = Sql().Exec("INSERT INTO entries (volume, path, file) VALUES ($1, $2, $3) ON CONFLICT "
                                   "(volume, path) DO NOTHING",
                                   guid, path, sinkkit::Blob(scratch_));
    if (err) return err;
    // A new entry has no blocks yet: they are stored only after their entry.
    if (added.RowsAffected > 0) return {};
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

  // Removes the entry at `path` and everything below it. The entry and what
  // lies below are two statements: joined by OR, SQLite reads every row of
  // the volume for each removed entry.
  Error EraseTree(const std::string& guid, const std::string& path) {
    const std::string below = path + "/", end = PrefixEnd(below);
    for (const char* table : {"entries", "file_blocks"}) {
      const std::string prefix = std::string("DELETE FROM ") + table + " WHERE volume = $1 AND ";
      if (Error e = Sql().Exec(prefix + "path = $2", guid, path).err) return e;
      if (Error e = Sql().Exec(prefix + "path >= $2 AND path < $3", guid, below, end).err) return e;
    }
    return {};
  }

  // Writes a request the journal kept into the database and the pack, in
  // one transaction with its sequence number (defined after QueuedRequest).
  Error ApplyRecord(const QueuedRequest& q);

  // The sequence number of the last request written in; 0 before any.
  Result<uint64_t> AppliedRequest() {
    int64_t seq = 0;
    Error err = Sql().QueryRow("SELECT value FROM counters WHERE name = 'applied_request'").Scan(&seq);
    if (Is(err, sinkkit::ErrNoRows)) return uint64_t{0};
    if (err) return err;
    return static_cast<uint64_t>(seq);
  }

  // Stores a block of the entry at `path`, its bytes once per distinct MD5.
  // New bytes wait in `pending` for WritePending, inside the same
  // transaction: one write per request instead of one per block.
  // A new block's place goes to `fresh_blocks`, in arrival order, and to
  // fresh_, not to the MD5-keyed index: a request's few hundred new MD5s
  // would land on as many pages all over the index, each written again at
  // every commit. Housekeep merges them in sorted, many at a time.
  Error PutBlock(const std::string& guid, const std::string& path, uint64_t offset, const std::string& md5,
                 const std::string& data, Pending& pending) {
    if (!fresh_.count(md5)) {
      int64_t known = 0;
      Error qerr = Sql().QueryRow("SELECT 1 FROM blocks WHERE md5 = $1", md5).Scan(&known);
      if (Is(qerr, sinkkit::ErrNoRows)) {
        const uint64_t at = pack_end_ + pending.bytes;
        if (Error e = Sql()
                          .Exec("INSERT INTO fresh_blocks (md5, at, size) VALUES ($1, $2, $3)", md5,
                                static_cast<int64_t>(at), static_cast<int64_t>(data.size()))
                          .err) {
          return e;
        }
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

  // Called once the transaction of PutBlock calls has ended: forgets the
  // blocks of one that rolled back.
  void AfterCommit(bool committed) {
    if (!committed) {
      for (const std::string& md5 : uncommitted_) fresh_.erase(md5);
    }
    uncommitted_.clear();
    ++commits_;
  }

  // Work that no request waits for, done by the applying thread after it
  // wrote a request in: merges the fresh blocks into the index once
  // there are merge_blocks_ of them, and copies the write-ahead log into the
  // database every kCheckpointCommits commits. A failed merge leaves the
  // blocks where they are, to be merged with the next.
  void Housekeep() {
    if (fresh_.size() >= merge_blocks_) {
      Error err = db_->WithTransaction([&]() -> Error {
        // "WHERE true" tells the upsert clause from a join's ON.
        if (Error e = Sql()
                          .Exec("INSERT INTO blocks (md5, at, size) SELECT md5, at, size FROM fresh_blocks "
                                "WHERE true ORDER BY md5 ON CONFLICT (md5) DO NOTHING")
                          .err) {
          return e;
        }
        return Sql().Exec("DELETE FROM fresh_blocks").err;
      });
      if (err) {
        std::fprintf(stderr, "storage model: failed to merge new blocks: %s\n", err.Text().c_str());
      } else {
        fresh_.clear();
      }
    }
    if (commits_ >= kCheckpointCommits) {
      commits_ = 0;
      if (auto [r, err] = Sql().Exec("PRAGMA wal_checkpoint(PASSIVE)"); err) {
        std::fprintf(stderr, "storage model: failed to checkpoint: %s\n", err.Text().c_str());
      }
    }
  }

  // Appends the bytes PutBlock set aside; before the transaction that
  // records where they are commits, so no row points past the pack's end.
  Error WritePending(Pending& pending) {
    if (pending.parts.empty()) return {};
    if (Error e = platform::fs::WriteAllAt(pack_.get(), std::span<const std::string_view>(pending.parts),
                                           pack_end_, pack_path_)) {
      return e;
    }
    pack_end_ += pending.bytes;
    pending = {};
    return {};
  }

  // Up to `limit` entries of the volume after `after` ("": from the first)
  // in path order, with their blocks' MD5s in offset order.
  Result<std::vector<std::pair<std::string, ModelEntry>>> Entries(const std::string& guid, const std::string& after,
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
      out[i].second.Blocks[static_cast<uint64_t>(brows.Int64(1))] = std::string(brows.Bytes(2));
    }
    if (brows.Err()) return brows.Err();
    return out;
  }

  // The entry at `path`, if there is one.
  Result<std::optional<ModelEntry>> Entry(const std::string& guid, const std::string& path) {
    std::string file;
    Error err = Sql().QueryRow("SELECT file FROM entries WHERE volume = $1 AND path = $2", guid, path).Scan(&file);
    if (Is(err, sinkkit::ErrNoRows)) return std::optional<ModelEntry>();
    if (err) return err;
    ModelEntry e;
    if (!e.File.ParseFromString(file)) return Error::New("store: bad entry " + path);
    auto [rows, qerr] = Sql().Query(
        "SELECT offset, md5 FROM file_blocks WHERE volume = $1 AND path = $2 ORDER BY offset", guid, path);
    if (qerr) return qerr;
    while (rows.Next()) e.Blocks[static_cast<uint64_t>(rows.Int64(0))] = std::string(rows.Bytes(1));
    if (rows.Err()) return rows.Err();
    return std::optional<ModelEntry>(std::move(e));
  }

  // Where the block with this MD5 lies in the pack.
  Result<std::pair<uint64_t, size_t>> Locate(const std::string& md5) {
    auto [places, err] = LocateMany({md5});
    if (err) return err;
    return places.front();
  }

  // Where the blocks with these MD5s lie, in the same order, in one query
  // (a missing one is an error naming it).
  Result<std::vector<std::pair<uint64_t, size_t>>> LocateMany(const std::vector<std::string>& md5s) {
    std::string sql = "SELECT md5, at, size FROM blocks WHERE md5 IN (";
    std::vector<sinkkit::SqlArg> args;
    for (const std::string& md5 : md5s) {
      if (fresh_.count(md5)) continue;
      sql += (args.empty() ? "$" : ", $") + std::to_string(args.size() + 1);
      args.emplace_back(md5);
    }
    sql += ")";
    std::map<std::string, std::pair<uint64_t, size_t>, std::less<>> found;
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

  // The bytes at a place Locate returned; safe beside the model's lock.
  Result<std::string> Read(uint64_t at, size_t size) const {
    std::string out(size, '\0');
    for (size_t done = 0; done < size;) {
      auto [n, err] =
          platform::fs::ReadAt(pack_.get(), std::span<char>(out.data() + done, size - done), at + done, pack_path_);
      if (err) return err;
      if (n == 0) return Error::New(pack_path_ + ": a block beyond the end");
      done += n;
    }
    return out;
  }

 private:
  ModelDisk() = default;
  using Row = sinkkit::Row;

  Error LoadFresh() {
    auto [rows, err] = Sql().Query("SELECT md5, at, size FROM fresh_blocks");
    if (err) return err;
    while (rows.Next()) {
      fresh_.emplace(std::string(rows.Bytes(0)), std::pair<uint64_t, size_t>(static_cast<uint64_t>(rows.Int64(1)),
                                                                             static_cast<size_t>(rows.Int64(2))));
    }
    return rows.Err();
  }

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
  // Commits since the last checkpoint; one per this many (at most a few
  // tens of MiB of log).
  static constexpr int kCheckpointCommits = 32;
  int commits_ = 0;
  // The MD5s PutBlock added to fresh_ in the transaction under way.
  std::vector<std::string> uncommitted_;
};

}  // namespace internal

namespace internal {

// The MD5 of each block of a request (in hexadecimal), worked out on up to
// four threads while the request is stored: At(i) waits for block i only.
// The threads take the blocks in request order, the order in which the
// store asks for them, so hashing and storing overlap: the agent waits for
// each request's receipt, so the time of both is the backup's.
// Empty strings when the blocks are discarded.
class BlockDigests {
 public:
  // `blocks` must outlive this.
  BlockDigests(std::vector<const std::string*> blocks, bool discard) : blocks_(std::move(blocks)) {
    size_t bytes = 0;
    for (const std::string* b : blocks_) bytes += b->size();
    md5s_.resize(blocks_.size());
    ready_ = std::make_unique<std::atomic<int>[]>(blocks_.size());
    if (discard) {
      next_ = blocks_.size();
      for (size_t i = 0; i < blocks_.size(); ++i) ready_[i].store(1, std::memory_order_relaxed);
      return;
    }
    constexpr size_t kThreads = 4, kMinBytesPerThread = 256 << 10;
    const size_t threads = std::min({kThreads, blocks_.size(), std::max<size_t>(1, bytes / kMinBytesPerThread)});
    workers_.reserve(threads);
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { Work(); });
  }
  BlockDigests(const BlockDigests&) = delete;
  BlockDigests& operator=(const BlockDigests&) = delete;
  ~BlockDigests() {
    for (std::thread& w : workers_) w.join();
  }

  const std::string& At(size_t i) {
    if (i >= blocks_.size()) throw std::out_of_range("no such block in the request");
    ready_[i].wait(0, std::memory_order_acquire);
    return md5s_[i];
  }

 private:
  void Work() {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= blocks_.size()) return;
      md5s_[i] = sinkkit::Md5Hex(*blocks_[i]);
      ready_[i].store(1, std::memory_order_release);
      ready_[i].notify_all();
    }
  }

  std::vector<const std::string*> blocks_;
  std::vector<std::string> md5s_;
  std::unique_ptr<std::atomic<int>[]> ready_;  // 1 once md5s_[i] is set
  std::atomic<size_t> next_{0};                // the next block to take
  std::vector<std::thread> workers_;
};

// The blocks' bytes of a request, in order.
std::vector<const std::string*> BlocksOf(const datatransport::SendFilesRequest& request) {
  std::vector<const std::string*> out;
  for (const auto& item : request.content()) {
    if (item.has_data()) out.push_back(&item.data().data());
  }
  return out;
}

// A request answered and waiting to be written into the database.
struct QueuedRequest {
  uint64_t seq = 0;
  bool discarded = false;  // its blocks are not stored (DiscardBlocks)
  datatransport::SendFilesRequest request;  // its blocks' bytes moved to `blocks`
  std::vector<std::string> blocks;
  std::unique_ptr<BlockDigests> md5s;  // of `blocks`, worked out meanwhile

  // Starts working out `md5s`; `blocks` must not change afterwards.
  void StartDigests() {
    std::vector<const std::string*> held;
    held.reserve(blocks.size());
    for (const std::string& b : blocks) held.push_back(&b);
    md5s = std::make_unique<BlockDigests>(std::move(held), discarded);
  }
};

Error ModelDisk::ApplyRecord(const QueuedRequest& q) {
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
    if (Error e = WritePending(pending)) return e;
    return Sql()
        .Exec("REPLACE INTO counters (name, value) VALUES ('applied_request', $1)", static_cast<int64_t>(q.seq))
        .err;
  });
  AfterCommit(!err);
  return err;
}

// The requests a model on a folder has answered but not yet written into
// its database, in the order they came. A record: a fixed header, the
// request with its blocks' bytes taken out, the size of each block, then
// the blocks' bytes. The header holds the MD5 of all but the bytes, so a
// record cut short by a stop in the middle of its append (and so never
// answered) is told from a whole one; it and anything after it are
// dropped. Numbers are in the machine's order: the folder is this
// machine's.
class RequestJournal {
 public:
  // Opens (creates) the journal at `path` and hands each whole record
  // numbered after `applied` to `replay`, in order; `last` gets the highest
  // number found (at least `applied`). The journal is emptied once every
  // record was replayed.
  static Result<std::unique_ptr<RequestJournal>> Open(const std::string& path, uint64_t applied,
                                                      const std::function<Error(QueuedRequest&)>& replay,
                                                      uint64_t* last) {
    platform::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Error::FromErrno(errno, "failed to open " + path + ": ");
    auto [size, serr] = platform::fs::FileSizeOf(fd.get(), path);
    if (serr) return serr;
    auto j = std::unique_ptr<RequestJournal>(new RequestJournal());
    j->fd_ = std::move(fd);
    j->path_ = path;
    *last = applied;
    for (uint64_t at = 0; at < size;) {
      QueuedRequest r;
      auto [end, rerr] = j->ReadRecord(at, size, &r);
      if (rerr) return rerr;
      if (end == 0) {
        std::fprintf(stderr, "storage model: %s: dropping an unfinished record at %llu\n", path.c_str(),
                     static_cast<unsigned long long>(at));
        break;
      }
      at = end;
      *last = std::max(*last, r.seq);
      if (r.seq <= applied) continue;
      if (Error e = replay(r)) return e;
    }
    if (Error e = j->Clear()) return e;
    return j;
  }

  Error Append(uint64_t seq, bool discarded, const std::string& meta, const std::vector<std::string>& blocks) {
    std::string sizes(blocks.size() * 4, '\0');
    uint64_t data = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto n = static_cast<uint32_t>(blocks[i].size());
      std::memcpy(&sizes[i * 4], &n, 4);
      data += n;
    }
    Header h;
    std::memcpy(h.magic, kMagic, 4);
    h.meta = static_cast<uint32_t>(meta.size());
    h.blocks = static_cast<uint32_t>(blocks.size());
    h.flags = discarded ? 1 : 0;
    h.seq = seq;
    h.data = data;
    const std::string check = Check(h, meta, sizes);
    std::memcpy(h.check, check.data(), sizeof h.check);
    std::vector<std::string_view> parts;
    parts.reserve(3 + blocks.size());
    parts.emplace_back(reinterpret_cast<const char*>(&h), sizeof h);
    parts.emplace_back(meta);
    parts.emplace_back(sizes);
    for (const std::string& b : blocks) parts.emplace_back(b);
    if (Error e = platform::fs::WriteAllAt(fd_.get(), std::span<const std::string_view>(parts), end_, path_)) {
      return e;
    }
    end_ += sizeof h + meta.size() + sizes.size() + data;
    return {};
  }

  // Drops every record: called only when all of them are in the database.
  Error Clear() {
    if (::ftruncate(fd_.get(), 0) != 0) return Error::FromErrno(errno, "failed to empty " + path_ + ": ");
    end_ = 0;
    return {};
  }

  uint64_t size() const { return end_; }

 private:
  static constexpr char kMagic[4] = {'S', 'R', 'J', '1'};
  struct Header {
    char magic[4];
    uint32_t meta;    // bytes of the request without its blocks' bytes
    uint32_t blocks;  // blocks, each with its size (32 bits) after the request
    uint32_t flags;   // 1: the blocks were discarded
    uint64_t seq;
    uint64_t data;  // bytes of all blocks
    char check[32];  // MD5 (hexadecimal) of the above, the request and the sizes
  };
  static_assert(sizeof(Header) == 64);

  static std::string Check(const Header& h, std::string_view meta, std::string_view sizes) {
    std::string text(reinterpret_cast<const char*>(&h), offsetof(Header, check));
    text.append(meta);
    text.append(sizes);
    return sinkkit::Md5Hex(text);
  }

  RequestJournal() = default;

  Error ReadExactly(uint64_t at, std::string* out, size_t n) const {
    out->resize(n);
    for (size_t done = 0; done < n;) {
      auto [got, err] = platform::fs::ReadAt(fd_.get(), std::span<char>(out->data() + done, n - done), at + done, path_);
      if (err) return err;
      if (got == 0) return Error::New(path_ + ": shorter than it was");
      done += got;
    }
    return {};
  }

  // The end of the whole record at `at`; 0 when what is there is not one.
  Result<uint64_t> ReadRecord(uint64_t at, uint64_t size, QueuedRequest* r) const {
    Header h;
    if (size - at < sizeof h) return uint64_t{0};
    std::string raw;
    if (Error e = ReadExactly(at, &raw, sizeof h)) return e;
    std::memcpy(&h, raw.data(), sizeof h);
    const uint64_t body = sizeof h + uint64_t{h.meta} + uint64_t{h.blocks} * 4;
    if (std::memcmp(h.magic, kMagic, 4) != 0 || h.meta > kMaxRequestBytes || h.blocks > kMaxRequestBytes ||
        h.data > kMaxRequestBytes || size - at < body + h.data) {
      return uint64_t{0};
    }
    std::string meta, sizes;
    if (Error e = ReadExactly(at + sizeof h, &meta, h.meta)) return e;
    if (Error e = ReadExactly(at + sizeof h + h.meta, &sizes, size_t{h.blocks} * 4)) return e;
    if (Check(h, meta, sizes) != std::string_view(h.check, sizeof h.check)) return uint64_t{0};
    if (!r->request.ParseFromString(meta)) return uint64_t{0};
    r->seq = h.seq;
    r->discarded = (h.flags & 1) != 0;
    uint64_t pos = at + body;
    r->blocks.resize(h.blocks);
    for (uint32_t i = 0; i < h.blocks; ++i) {
      uint32_t n = 0;
      std::memcpy(&n, &sizes[size_t{i} * 4], 4);
      if (pos + n > at + body + h.data) return uint64_t{0};
      if (Error e = ReadExactly(pos, &r->blocks[i], n)) return e;
      pos += n;
    }
    if (pos != at + body + h.data) return uint64_t{0};
    return pos;
  }

  platform::fs::UniqueFd fd_;
  std::string path_;
  uint64_t end_ = 0;
};

}  // namespace internal

StorageModel::StorageModel() = default;

StorageModel::~StorageModel() {
  {
    std::lock_guard lock(journal_mu_);
    stopping_ = true;
  }
  journal_cv_.notify_all();
  if (applier_.joinable()) applier_.join();
}

std::string StorageModel::IssueToken(const std::string& backupID) {
  std::lock_guard lock(mu_);
  return IssueTokenLocked(backupID);
}

std::string StorageModel::IssueTokenLocked(const std::string& backupID) {
  std::string token = TestPeer::MakeToken(backupID, Time::Now().Unix() + token_lifetime_.count());
  tokens_.insert(token);
  ++tokens_issued_;
  return token;
}

ModelBackup& StorageModel::BackupLocked(const std::string& id) {
  ModelBackup& b = backups_[id];
  b.ID = id;
  return b;
}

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

void StorageModel::Install(TestPeer& peer) {
  namespace dt = datatransport;
  namespace cr = controlrpc;
  const std::string s = kStorage, c = kControl;

  peer.OnUnary<dt::CreateBackupRequest, dt::CreateBackupReply>(
      s + "CreateBackup", [this](CallInfo& call, const dt::CreateBackupRequest& q, dt::CreateBackupReply* r) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_uuid());
        b.AssetID = q.asset_uuid();
        b.Key = q.key();
        ++b.Registrations;
        auto* types = r->mutable_volume_backup_types()->mutable_map();
        for (const auto& v : q.volumes()) {
          if (ignored_.count(v.guid())) {
            (*types)[v.guid()] = dt::IGNORE;
            b.Types[v.guid()] = dt::IGNORE;
            continue;
          }
          ModelVolume& vol = volumes_[v.guid()];
          vol.Guid = v.guid();
          vol.Mountpoint = v.mountpoint();
          dt::BackupType type = dt::INCREMENTAL;
          if (vol.AcceptedHash.empty() || vol.AcceptedHash != v.hash()) {
            type = dt::FULL;
            vol.AcceptedHash.clear();
            vol.Entries.clear();
            if (disk_) {
              // After the requests already answered, which may be of this volume.
              if (Error err = Drain()) return StoreFailed(err);
              std::lock_guard db(db_mu_);
              if (Error err = disk_->ClearVolume(vol.Guid)) return StoreFailed(err);
            }
          }
          StoreVolumeLocked(vol);
          (*types)[v.guid()] = type;
          b.Types[v.guid()] = type;
        }
        StoreBackupLocked(b);
        return Status::OK;
      });

  peer.OnBidi<dt::SendFilesRequest, dt::SendFilesReply>(
      s + "SendFiles",
      [this](CallInfo& call, grpc::ServerReaderWriter<dt::SendFilesReply, dt::SendFilesRequest>* stream) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        {
          std::lock_guard lock(mu_);
          ++streams_;
        }
        dt::SendFilesRequest req;
        while (stream->Read(&req)) {
          if (req.ByteSizeLong() > kMaxRequestBytes) {
            return Status(StatusCode::RESOURCE_EXHAUSTED, "received message larger than max");
          }
          std::function<void(const dt::SendFilesRequest&)> hook;
          {
            std::lock_guard lock(mu_);
            hook = before_request_;
          }
          if (hook) hook(req);
          std::optional<dt::SendFilesRequest> kept;  // Store may move the blocks' bytes out of req
          {
            std::lock_guard lock(mu_);
            if (drop_after_ == 0) {
              drop_after_ = -1;
              return Status(StatusCode::UNAVAILABLE, "stream dropped");
            }
            if (keep_requests_) kept = req;
          }
          if (Status st = Store(req); !st.ok()) return st;
          bool lose_receipt = false;
          {
            std::lock_guard lock(mu_);
            if (drop_after_ > 0) --drop_after_;
            lose_receipt = Fires(lose_receipt_);
            if (kept) requests_.push_back(std::move(*kept));
          }
          if (lose_receipt) return Status(StatusCode::UNAVAILABLE, "receipt lost");
          if (!stream->Write(dt::SendFilesReply())) break;
        }
        return Status::OK;
      });

  peer.OnUnary<dt::UpdateVolumeHashRequest, dt::UpdateVolumeHasReply>(
      s + "UpdateVolumeHash",
      [this](CallInfo& call, const dt::UpdateVolumeHashRequest& q, dt::UpdateVolumeHasReply*) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        if (Fires(fail_hash_)) return fail_hash_status_;
        for (const auto& v : q.volumes()) {
          ModelVolume& vol = volumes_[v.guid()];
          vol.Guid = v.guid();
          vol.AcceptedHash = v.hash();
          StoreVolumeLocked(vol);
        }
        return Status::OK;
      });

  peer.OnUnary<dt::FinalizeBackupRequest, dt::FinalizeBackupReply>(
      s + "FinalizeBackup",
      [this](CallInfo& call, const dt::FinalizeBackupRequest& q, dt::FinalizeBackupReply*) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_uuid());
        b.StorageFinalized = true;
        StoreBackupLocked(b);
        return Status::OK;
      });

  peer.OnUnary<cr::CreateBackupRequest, cr::CreateBackupReply>(
      c + "CreateBackup", [this, &peer](CallInfo&, const cr::CreateBackupRequest&, cr::CreateBackupReply* r) {
        std::lock_guard lock(mu_);
        std::string id = "backup-" + std::to_string(next_backup_++);
        StoreBackupLocked(BackupLocked(id));
        r->set_backup_id(id);
        r->set_access_token(IssueTokenLocked(id));
        r->set_storage_deployment(peer.Address());
        return Status::OK;
      });

  peer.OnUnary<cr::ResumeBackupRequest, cr::ResumeBackupReply>(
      c + "ResumeBackup", [this, &peer](CallInfo&, const cr::ResumeBackupRequest& q, cr::ResumeBackupReply* r) {
        std::lock_guard lock(mu_);
        auto it = backups_.find(q.backup_id());
        if (it == backups_.end()) return Status(StatusCode::NOT_FOUND, "unknown backup");
        ++it->second.Resumes;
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
        if (Fires(fail_progress_)) return StatusWithCode(fail_progress_code_, "backup cancelled");
        BackupLocked(q.backup_id()).Progress.push_back(q);
        return Status::OK;
      });

  peer.OnUnary<cr::FinalizeBackupRequest, cr::FinalizeBackupReply>(
      c + "FinalizeBackup", [this](CallInfo&, const cr::FinalizeBackupRequest& q, cr::FinalizeBackupReply*) {
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_id());
        b.ControlFinalized = true;
        b.Final = q;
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

void StorageModel::BeforeRequest(std::function<void(const datatransport::SendFilesRequest&)> hook) {
  std::lock_guard lock(mu_);
  before_request_ = std::move(hook);
}

grpc::Status StorageModel::Apply(const datatransport::SendFilesRequest& request) {
  datatransport::SendFilesRequest copy = request;
  if (Status st = Store(copy); !st.ok()) return st;
  if (Error err = Drain()) return StoreFailed(err);
  return Status::OK;
}

grpc::Status StorageModel::Store(datatransport::SendFilesRequest& request) {
  if (request.content_size() > 0 && !request.content(0).has_file()) {
    return Status(StatusCode::INVALID_ARGUMENT, "a block without its file");
  }
  bool on_disk = false, discard = false;
  {
    std::lock_guard lock(mu_);
    on_disk = disk_ != nullptr;
    discard = discard_blocks_;
  }
  if (!on_disk) {
    internal::BlockDigests md5s(internal::BlocksOf(request), discard);
    std::lock_guard lock(mu_);
    return ApplyLocked(request, md5s);
  }
  auto q = std::make_unique<internal::QueuedRequest>();
  q->discarded = discard;
  int64_t blocks = 0, bytes = 0;
  for (auto& item : *request.mutable_content()) {
    if (!item.has_data()) continue;
    std::string* data = item.mutable_data()->mutable_data();
    ++blocks;
    bytes += static_cast<int64_t>(data->size());
    q->blocks.push_back(discard ? std::string() : std::move(*data));
    data->clear();
  }
  // Hashed while the request is journalled and answered; the applying
  // thread waits for each digest it needs.
  q->StartDigests();
  q->request.Swap(&request);
  const std::string meta = q->request.SerializeAsString();
  {
    std::lock_guard lock(mu_);
    const std::string& guid = q->request.volume_uuid();
    if (!volumes_.count(guid)) {
      ModelVolume& vol = volumes_[guid];
      vol.Guid = guid;
      StoreVolumeLocked(vol);
    }
  }
  if (Error err = Enqueue(std::move(q), meta)) return StoreFailed(err);
  std::lock_guard lock(mu_);
  ++applied_;
  blocks_received_ += blocks;
  block_bytes_ += bytes;
  return Status::OK;
}

Error StorageModel::Enqueue(std::unique_ptr<internal::QueuedRequest> q, const std::string& meta) {
  // A few requests' worth of memory, and a journal emptied now and then.
  constexpr size_t kMaxQueued = 4;
  constexpr uint64_t kJournalBound = 256 << 20;
  std::unique_lock lock(journal_mu_);
  journal_cv_.wait(lock, [&] {
    return apply_err_ || (queue_.size() < kMaxQueued && (queue_.empty() || journal_->size() < kJournalBound));
  });
  if (apply_err_) return apply_err_;
  if (queue_.empty() && journal_->size() > 0) {
    if (Error e = journal_->Clear()) return e;
  }
  q->seq = next_seq_++;
  if (Error e = journal_->Append(q->seq, q->discarded, meta, q->blocks)) return e;
  queue_.push_back(std::move(q));
  lock.unlock();
  journal_cv_.notify_all();
  return {};
}

void StorageModel::ApplyQueued() {
  for (;;) {
    internal::QueuedRequest* q = nullptr;
    {
      std::unique_lock lock(journal_mu_);
      journal_cv_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !hold_); });
      // Stopping: what is held stays in the journal for the next Open.
      if (queue_.empty() || hold_) return;
      q = queue_.front().get();
    }
    Error err;
    {
      std::lock_guard db(db_mu_);
      err = disk_->ApplyRecord(*q);
      // Work no receipt waits for.
      if (!err) disk_->Housekeep();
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

Error StorageModel::Drain() const {
  std::unique_lock lock(journal_mu_);
  journal_cv_.wait(lock, [&] { return queue_.empty() || hold_; });
  return apply_err_;
}

void StorageModel::HoldApplying(bool hold) {
  {
    std::lock_guard lock(journal_mu_);
    hold_ = hold;
  }
  journal_cv_.notify_all();
}

void StorageModel::StoreVolumeLocked(const ModelVolume& vol) {
  if (!disk_) return;
  std::lock_guard db(db_mu_);
  if (Error err = disk_->PutVolume(vol)) std::fprintf(stderr, "storage model: %s\n", err.Text().c_str());
}

void StorageModel::StoreBackupLocked(const ModelBackup& b) {
  if (!disk_) return;
  std::lock_guard db(db_mu_);
  Error err = disk_->PutBackup(b);
  if (!err) err = disk_->PutNextBackup(next_backup_);
  if (err) std::fprintf(stderr, "storage model: %s\n", err.Text().c_str());
}

grpc::Status StorageModel::ApplyLocked(const datatransport::SendFilesRequest& request,
                                       internal::BlockDigests& md5s) {
  if (request.content_size() > 0 && !request.content(0).has_file()) {
    return Status(StatusCode::INVALID_ARGUMENT, "a block without its file");
  }
  ModelVolume& vol = volumes_[request.volume_uuid()];
  vol.Guid = request.volume_uuid();
  ModelEntry* current = nullptr;
  size_t block = 0;
  for (const auto& item : request.content()) {
    if (item.has_file()) {
      const datatransport::File& f = item.file();
      std::string path = FullPath(f);
      if (f.isdeleted()) {
        current = nullptr;
        vol.Entries.erase(path);
        const std::string below = path + "/";
        for (auto it = vol.Entries.lower_bound(below);
             it != vol.Entries.end() && it->first.compare(0, below.size(), below) == 0;) {
          it = vol.Entries.erase(it);
        }
        continue;
      }
      current = &vol.Entries[path];
      current->File = f;
      if (f.isdir()) {
        current->Blocks.clear();
      } else {
        current->Blocks.erase(current->Blocks.lower_bound(f.size()), current->Blocks.end());
      }
    } else if (item.has_data()) {
      ++blocks_received_;
      block_bytes_ += static_cast<int64_t>(item.data().data().size());
      const std::string& md5 = md5s.At(block++);
      // Blocks after a deletion belong to nothing; they are dropped.
      if (current == nullptr || discard_blocks_) continue;
      const std::string& data = item.data().data();
      blocks_.try_emplace(md5, data);
      current->Blocks[item.data().offset()] = md5;
    }
  }
  ++applied_;
  return Status::OK;
}

void StorageModel::DropStreamAfter(int requests) {
  std::lock_guard lock(mu_);
  drop_after_ = requests;
}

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

Result<ModelVolume> StorageModel::VolumeLocked(const std::string& guid) const {
  auto it = volumes_.find(guid);
  if (it == volumes_.end()) return Error::New("no volume " + guid);
  ModelVolume v = it->second;
  if (!disk_) return v;
  if (Error err = Drain()) return err;
  std::lock_guard db(db_mu_);
  for (std::string after;;) {
    auto [batch, err] = disk_->Entries(guid, after, 4096);
    if (err) return err;
    if (batch.empty()) return v;
    after = batch.back().first;
    for (auto& [path, e] : batch) v.Entries.emplace(std::move(path), std::move(e));
  }
}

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

Result<std::string> StorageModel::FileBytes(const std::string& guid, const std::string& path) const {
  ModelEntry entry;
  {
    std::lock_guard lock(mu_);
    auto vol = volumes_.find(guid);
    if (vol == volumes_.end()) return Error::New("no volume " + guid);
    if (disk_) {
      if (Error err = Drain()) return err;
      std::lock_guard db(db_mu_);
      auto [found, err] = disk_->Entry(guid, path);
      if (err) return err;
      if (!found) return Error::New("no entry " + path);
      entry = std::move(*found);
    } else {
      auto e = vol->second.Entries.find(path);
      if (e == vol->second.Entries.end()) return Error::New("no entry " + path);
      entry = e->second;
    }
  }
  if (entry.File.isdir()) return Error::New(path + " is a folder");
  std::string out;
  const uint64_t size = entry.File.size();
  out.reserve(size);
  for (const auto& [offset, md5] : entry.Blocks) {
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

std::vector<StoredEntry> StorageModel::DownloadEntries(const std::string& guid) const {
  std::optional<ModelVolume> vol = Volume(guid);
  std::vector<StoredEntry> out;
  if (!vol) return out;
  for (const auto& [path, e] : vol->Entries) {
    StoredEntry s;
    s.file = e.File;
    for (const auto& [offset, md5] : e.Blocks) s.blocks.push_back(BlockBytes(md5).value_or(""));
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> StorageModel::BlockBytes(const std::string& md5) const {
  std::pair<uint64_t, size_t> place;
  {
    std::lock_guard lock(mu_);
    if (!disk_) {
      auto it = blocks_.find(md5);
      if (it == blocks_.end()) return std::nullopt;
      return it->second;
    }
    if (Drain()) return std::nullopt;
    std::lock_guard db(db_mu_);
    auto [found, err] = disk_->Locate(md5);
    if (err) return std::nullopt;
    place = found;
  }
  // The pack is only ever appended to: read it without the lock.
  auto [data, err] = disk_->Read(place.first, place.second);
  if (err) return std::nullopt;
  return data;
}

Result<std::vector<std::string>> StorageModel::BlockBytesMany(const std::vector<std::string>& md5s) const {
  std::vector<std::pair<uint64_t, size_t>> places;
  {
    std::lock_guard lock(mu_);
    if (!disk_) {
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
    auto [found, err] = disk_->LocateMany(md5s);
    if (err) return err;
    places = std::move(found);
  }
  // The pack is only ever appended to: read it without the lock.
  std::vector<std::string> out;
  out.reserve(places.size());
  for (const auto& [at, size] : places) {
    auto [data, err] = disk_->Read(at, size);
    if (err) return err;
    out.push_back(std::move(data));
  }
  return out;
}

namespace {

// StorageModel::Download: each cursor walks the volumes in turn, a batch of
// entries per lock.
class ModelSource final : public DownloadSource {
 public:
  // Up to `limit` entries of a volume after the path `after` ("": from the
  // first).
  using Fetch = std::function<Result<std::vector<std::pair<std::string, ModelEntry>>>(
      const std::string& guid, const std::string& after, size_t limit)>;
  ModelSource(const StorageModel& model, std::vector<std::string> guids, Fetch fetch)
      : model_(model), guids_(std::move(guids)), fetch_(std::move(fetch)) {}

  std::unique_ptr<DownloadCursor> Entries() const override { return std::make_unique<Cursor>(*this); }

  Result<std::string> Block(const std::string& digest) const override {
    const std::string md5 = HexEncode(digest);
    auto data = model_.BlockBytes(md5);
    if (!data) return Error::New("no block " + md5);
    return std::move(*data);
  }

  Result<std::vector<std::string>> Blocks(const std::vector<std::string>& digests) const override {
    std::vector<std::string> md5s;
    md5s.reserve(digests.size());
    for (const std::string& d : digests) md5s.push_back(HexEncode(d));
    return model_.BlockBytesMany(md5s);
  }

 private:
  class Cursor final : public DownloadCursor {
   public:
    explicit Cursor(const ModelSource& s) : s_(s) {}
    Result<std::vector<SourceEntry>> Next(size_t limit) override {
      std::vector<SourceEntry> out;
      while (out.empty() && volume_ < s_.guids_.size()) {
        auto [batch, err] = s_.fetch_(s_.guids_[volume_], after_, limit);
        if (err) return err;
        if (batch.empty()) {
          ++volume_;
          after_.clear();
          continue;
        }
        after_ = batch.back().first;
        for (auto& [path, e] : batch) {
          SourceEntry& se = out.emplace_back();
          se.file = std::move(e.File);
          for (const auto& [offset, md5] : e.Blocks) se.digests.push_back(DigestFromHex(md5));
        }
      }
      return out;
    }

   private:
    const ModelSource& s_;
    size_t volume_ = 0;
    std::string after_;
  };

  const StorageModel& model_;
  std::vector<std::string> guids_;
  Fetch fetch_;
};

}  // namespace

std::shared_ptr<DownloadSource> StorageModel::Download(std::vector<std::string> guids) const {
  auto fetch = [this](const std::string& guid, const std::string& after,
                      size_t limit) -> Result<std::vector<std::pair<std::string, ModelEntry>>> {
    std::lock_guard lock(mu_);
    if (disk_) {
      if (Error err = Drain()) return err;
      std::lock_guard db(db_mu_);
      return disk_->Entries(guid, after, limit);
    }
    std::vector<std::pair<std::string, ModelEntry>> out;
    auto vol = volumes_.find(guid);
    if (vol == volumes_.end()) return out;
    const auto& entries = vol->second.Entries;
    for (auto it = entries.upper_bound(after);
         it != entries.end() && out.size() < limit; ++it) {
      out.emplace_back(it->first, it->second);
    }
    return out;
  };
  return std::make_shared<ModelSource>(*this, std::move(guids), std::move(fetch));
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

Error StorageModel::Open(const std::string& folder, size_t merge_blocks) {
  {
    std::lock_guard lock(mu_);
    if (disk_) return Error::New("the model already keeps its state in a folder");
  }
  auto [disk, err] = internal::ModelDisk::Open(folder, merge_blocks);
  if (err) return err;
  std::map<std::string, ModelVolume> volumes;
  std::map<std::string, ModelBackup> backups;
  int next_backup = 1;
  if (Error lerr = disk->Load(&volumes, &backups, &next_backup)) return Wrap(lerr, "failed to load " + folder + ": ");
  // Requests answered before a stop but not yet written in.
  auto [applied, aerr] = disk->AppliedRequest();
  if (aerr) return Wrap(aerr, "failed to load " + folder + ": ");
  uint64_t last = applied;
  auto [journal, jerr] = internal::RequestJournal::Open(
      (std::filesystem::path(folder) / "requests.journal").string(), applied,
      [&disk](internal::QueuedRequest& q) -> Error {
        q.StartDigests();
        if (Error e = disk->ApplyRecord(q)) return e;
        disk->Housekeep();
        return {};
      },
      &last);
  if (jerr) return Wrap(jerr, "failed to apply the journal of " + folder + ": ");
  {
    std::lock_guard lock(mu_);
    volumes_ = std::move(volumes);
    backups_ = std::move(backups);
    blocks_.clear();
    next_backup_ = next_backup;
    disk_ = std::move(disk);
  }
  {
    std::lock_guard lock(journal_mu_);
    journal_ = std::move(journal);
    next_seq_ = last + 1;
  }
  applier_ = std::thread([this] { ApplyQueued(); });
  return Error();
}

Error StorageModel::Save(const std::string& folder) const {
  namespace fs = std::filesystem;
  std::lock_guard lock(mu_);
  if (disk_) return Error::New("the model keeps its state in the folder it opened");
  std::error_code ec;
  fs::create_directories(fs::path(folder) / "blocks", ec);
  if (ec) return Error::New("failed to create " + folder + ": " + ec.message());
  for (const auto& [md5, data] : blocks_) {
    fs::path p = fs::path(folder) / "blocks" / md5;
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
    nlohmann::json jv = {{"guid", v.Guid}, {"mountpoint", v.Mountpoint}, {"hash", v.AcceptedHash}};
    jv["entries"] = nlohmann::json::array();
    for (const auto& [path, e] : v.Entries) {
      nlohmann::json je = {{"file", B64(e.File.SerializeAsString())}};
      je["blocks"] = nlohmann::json::array();
      for (const auto& [offset, md5] : e.Blocks) je["blocks"].push_back({offset, md5});
      jv["entries"].push_back(std::move(je));
    }
    j["volumes"].push_back(std::move(jv));
  }
  for (const auto& [id, b] : backups_) {
    nlohmann::json jb = {{"id", b.ID},
                         {"asset", b.AssetID},
                         {"key", b.Key},
                         {"storage_finalized", b.StorageFinalized},
                         {"control_finalized", b.ControlFinalized}};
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
      v.Guid = jv.at("guid").get<std::string>();
      v.Mountpoint = jv.at("mountpoint").get<std::string>();
      v.AcceptedHash = jv.at("hash").get<std::string>();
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
          if (!blocks.count(md5)) {
            std::ifstream bin(fs::path(folder) / "blocks" / md5, std::ios::binary);
            if (!bin) return Error::New("missing block " + md5);
            std::stringstream data;
            data << bin.rdbuf();
            blocks.emplace(md5, data.str());
          }
          e.Blocks[jb.at(0).get<uint64_t>()] = md5;
        }
        v.Entries.emplace(FullPath(e.File), std::move(e));
      }
      volumes.emplace(v.Guid, std::move(v));
    }
    for (const auto& jb : j.value("backups", nlohmann::json::array())) {
      ModelBackup b;
      b.ID = jb.at("id").get<std::string>();
      b.AssetID = jb.at("asset").get<std::string>();
      b.Key = jb.at("key").get<std::string>();
      b.StorageFinalized = jb.at("storage_finalized").get<bool>();
      b.ControlFinalized = jb.at("control_finalized").get<bool>();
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
  next_backup_ = j.value("next_backup", 1);
  return Error();
}

}  // namespace strova::testsupport
