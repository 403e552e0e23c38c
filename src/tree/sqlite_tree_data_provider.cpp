#include "tree/sqlite_tree_data_provider.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "core/text.h"
#include "log/log.h"
#include "platform/boot.h"
#include "platform/fs/errors.h"
#include "platform/fs/find_data.h"
#include "platform/fs/private_files.h"
#include "tree/md5.h"

namespace strova::tree {
namespace {

constexpr int kTreeCacheKiB = 32 * 1024;
// About 4 GB of pages. Odd: SQLite also reads the number as spilling on or
// off by its lowest byte.
constexpr int kSpillPages = 1000001;

// A stored hash that is NULL or not 16 bytes long cannot come from this
// code's writes; reading it as invalid makes the next comparison see the
// entry as changed, which rewrites it.
NodeHash HashFromColumn(std::string_view bytes) {
  NodeHash h{};
  if (bytes.size() != h.size()) return InvalidNodeHash;
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

int64_t ParentID(const Node* parent) { return parent != nullptr ? parent->ID.load() : -1; }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Error::New("strconv.ParseBool: parsing \"" + std::string(s) + "\": invalid syntax");
}

std::string Digest(Md5& h) {
  const Md5Digest d = h.Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The integer in the first column of the statement's first row; none when
// there is no row or it holds no integer. The statement is done on return.
template <class... A>
Result<std::optional<int64_t>> FirstRowid(sinkkit::QueryExecuter ex, std::string_view sql, const A&... args) {
  sinkkit::Row row = ex.QueryRow(sql, args...);
  if (Is(row.Err(), sinkkit::kErrNoRows)) return std::optional<int64_t>();
  if (row.Err()) return row.Err();
  const sinkkit::SqlValue v = row.Value(0);
  if (v.type != sinkkit::ColumnType::kInteger) return std::optional<int64_t>();
  return std::optional<int64_t>(v.i);
}

}  // namespace

const std::vector<std::string>& TreeDatabaseMigrations() {
  static const std::vector<std::string> kScripts = {
      R"(CREATE TABLE tree (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           parent_id INTEGER NOT NULL,
           path TEXT NOT NULL,
           attr_hash BLOB,
           data_hash BLOB
         );
         CREATE UNIQUE INDEX tree_path_index ON tree (path);
         CREATE INDEX tree_parent_index ON tree (parent_id);)",
      R"(CREATE TABLE config (
           key TEXT NOT NULL UNIQUE,
           value TEXT NOT NULL
         );)",
      R"(CREATE TABLE blocks (
           node_id INTEGER NOT NULL,
           offset INTEGER NOT NULL,
           hash BLOB NOT NULL,
           FOREIGN KEY (node_id) REFERENCES tree(id) ON DELETE CASCADE
         );
         CREATE UNIQUE INDEX blocks_node_id_offset_index ON blocks (node_id, offset);)",
      // Whole paths become last components; the root keeps "\".
      R"(DROP INDEX tree_path_index;
         UPDATE tree SET path = CASE WHEN path = '\' THEN path
           ELSE replace(path, rtrim(path, replace(path, '\', '')), '') END;
         ALTER TABLE tree RENAME COLUMN path to name;
         CREATE UNIQUE INDEX tree_parent_name_index ON tree (parent_id, name);)",
      // A database that already holds rows keeps its older tree hash until
      // the storage service has taken the new one.
      R"(REPLACE INTO config (key, value) SELECT "migrate_hash", "true"
         WHERE EXISTS (SELECT 1 FROM tree LIMIT 1) OR EXISTS (SELECT 1 FROM blocks LIMIT 1);)",
  };
  return kScripts;
}

Result<std::shared_ptr<const platform::fs::HeldFolder>> getTreeDataFolder(
    const std::string& mountpoint, const platform::fs::VolumeRootId& expected) {
  // A mount point that is gone, or that leads to another folder now (the one
  // under it after an unmount), means the volume is gone: creating the
  // folder would put a new, empty database on the parent file system. The
  // folder checked is the one used.
  auto [root, rerr] = platform::fs::OpenVolumeRoot(mountpoint, expected);
  if (rerr) return rerr;
  std::string shown = mountpoint;
  if (shown.empty() || shown.back() != '/') shown.push_back('/');
  shown.append(kTreeDataFolder);
  // Another user's folder there is not taken over: what it holds is theirs.
  // It is set aside instead (SetAsideTreeDatabase).
  auto [fd, ferr] = platform::fs::OpenPrivateFolderAt(root.Get(), std::string(kTreeDataFolder),
                                                      shown, platform::fs::FolderMode::kCreate);
  if (ferr) return ferr;
  return platform::fs::HoldFolder(std::move(fd), shown);
}

bool IsDamagedTreeDatabase(const Error& err) {
  return Is(err, sinkkit::kErrDatabaseDamaged) || Is(err, platform::fs::kErrForeignEntry);
}

bool IsVolumeStateUnwritable(const Error& err) {
  return Is(err, sinkkit::kErrDatabaseNotWritable) || platform::fs::IsNoSpaceOrReadOnly(err);
}

namespace {

std::string Shown(const std::string& folder, std::string_view name) {
  std::string p = folder;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool Exists(int dirfd, const std::string& name) {
  return !platform::fs::IsNotFound(platform::fs::StatAt(dirfd, name.c_str(), name, nullptr, name).err);
}

// The first "<name><suffix><stamp>[-n]" that is free in `dirfd` together
// with its companions (the name followed by each of `companions`).
Result<std::string> FreeAsideName(int dirfd, const std::string& folder, const std::string& name,
                                  const std::vector<std::string>& companions, const std::string& stamp) {
  constexpr int kMaxCopies = 1000;
  for (int n = 0; n < kMaxCopies; ++n) {
    std::string aside = name + std::string(kSetAsideSuffix) + stamp + (n == 0 ? "" : "-" + std::to_string(n));
    bool free = true;
    for (const std::string& c : companions) free = free && !Exists(dirfd, aside + c);
    if (free) return aside;
  }
  return Error::New("too many set-aside copies of " + Shown(folder, name));
}

}  // namespace

Result<std::vector<std::string>> SetAsideTreeDatabase(const std::string& mountpoint,
                                                      const platform::fs::VolumeRootId& expected, Time now) {
  auto [root, rerr] = platform::fs::OpenVolumeRoot(mountpoint, expected);
  if (rerr) return rerr;
  const Civil c = now.UTC().ToCivil();
  const std::string stamp =
      StrFormat("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  const std::string folder_name(kTreeDataFolder);
  std::vector<std::string> moved;

  auto [st, serr] = platform::fs::StatAt(root.Get(), folder_name.c_str(), folder_name, nullptr,
                                         Shown(mountpoint, folder_name));
  if (platform::fs::IsNotFound(serr)) return moved;
  if (serr) return serr;
  if ((st.mode & S_IFMT) != S_IFDIR || st.uid != platform::fs::EffectiveUser()) {
    auto [aside, aerr] = FreeAsideName(root.Get(), mountpoint, folder_name, {""}, stamp);
    if (aerr) return aerr;
    if (Error err = platform::fs::RenameNoReplaceAt(root.Get(), folder_name, aside, Shown(mountpoint, folder_name))) {
      return err;
    }
    moved.push_back(Shown(mountpoint, aside));
    return moved;
  }

  const std::string shown = Shown(mountpoint, folder_name);
  auto [fd, ferr] = platform::fs::OpenPrivateFolderAt(root.Get(), folder_name, shown,
                                                      platform::fs::FolderMode::kExisting);
  if (ferr) return ferr;
  const std::string files[] = {std::string(kTreeDataFile), std::string(kTreeSentFile)};
  // The copies set aside before, listed before this call adds its own.
  std::vector<std::string> earlier;
  Error lerr = platform::fs::ForEachDirectoryEntry(fd.Get(), shown, [&](std::string_view name) {
    for (const std::string& file : files) {
      if (name.starts_with(file + std::string(kSetAsideSuffix))) earlier.emplace_back(name);
    }
  });
  if (lerr) return lerr;
  // The log files keep their suffixes after the new name, so that SQLite
  // opens the set-aside database with its own log.
  const std::vector<std::string> companions = {"", "-wal", "-shm", "-journal"};
  for (const std::string& file : files) {
    auto [base, berr] = FreeAsideName(fd.Get(), shown, file, companions, stamp);
    if (berr) return berr;
    for (const std::string& suffix : companions) {
      if (!Exists(fd.Get(), file + suffix)) continue;
      if (Error err = platform::fs::RenameNoReplaceAt(fd.Get(), file + suffix, base + suffix,
                                                      Shown(shown, file + suffix))) {
        return err;
      }
      moved.push_back(Shown(shown, base + suffix));
    }
  }
  // One copy is enough to diagnose; more only fill the volume.
  for (const std::string& name : earlier) {
    const std::string path = Shown(shown, name);
    if (Error err = platform::fs::RemoveNonFolderAt(fd.Get(), name, path)) {
      log::Warn("Failed to delete an earlier set-aside copy of the volume tree database", "path", path, "error",
                err);
    } else {
      log::Warn("Earlier set-aside copy of the volume tree database deleted", "path", path);
    }
  }
  return moved;
}

Result<std::unique_ptr<VolumeIndexProvider>> CreateSQLiteTreeDataProvider(
    const std::string& mountpoint, const platform::fs::VolumeRootId& root) {
  auto [folder, err] = getTreeDataFolder(mountpoint, root);
  if (err) return err;
  auto [db, dberr] = sinkkit::CreateSQLiteDatabaseIn(folder, std::string(kTreeDataFile),
                                                     TreeDatabaseMigrations());
  if (dberr) return dberr;
  return std::unique_ptr<VolumeIndexProvider>(
      std::make_unique<SQLiteTreeDataProvider>(std::move(db), std::move(folder)));
}

SQLiteTreeDataProvider::~SQLiteTreeDataProvider() = default;

void SQLiteTreeDataProvider::Tune() {
  // A page cache that holds the indexes' working set of a large volume: with
  // SQLite's default of about 2 MB, batches of acknowledged rows keep
  // evicting and re-reading index pages, and the cost of a stored row grows
  // with the database. Pages are taken only as they are used. Changed pages
  // stay in memory until the commit, unless WriteOut writes them earlier:
  // SQLite spills them by itself only past kSpillPages, which no
  // transaction here reaches, and with spilling off it would not write them
  // out on request either. A failure leaves the default, which is slower
  // but works.
  (void)Exec().Exec("PRAGMA cache_size = -" + std::to_string(kTreeCacheKiB) +
                    "; PRAGMA cache_spill = " + std::to_string(kSpillPages));
}

Error SQLiteTreeDataProvider::Close() {
  const bool open = config_.Database().InTransaction();
  Error err = config_.Close();
  if (sent_) {
    Error serr = sent_->Close();
    sent_.reset();
    if (!err) err = serr;
  }
  ForgetDigests();
  if (open) RevertIdentifiers();
  return err;
}

void SQLiteTreeDataProvider::RevertIdentifiers() {
  for (auto it = assigned_.rbegin(); it != assigned_.rend(); ++it) it->first->ID.store(it->second);
  assigned_.clear();
}

Error SQLiteTreeDataProvider::StartTransaction() {
  Error err = config_.StartTransaction();
  if (!err) assigned_.clear();
  return err;
}

Error SQLiteTreeDataProvider::CommitTransaction() {
  Error err = config_.CommitTransaction();
  if (err) {
    ForgetDigests();
    RevertIdentifiers();
  } else {
    assigned_.clear();
  }
  return err;
}

Error SQLiteTreeDataProvider::RollbackTransaction() {
  Error err = config_.RollbackTransaction();
  ForgetDigests();
  RevertIdentifiers();
  return err;
}

Error SQLiteTreeDataProvider::WithTransaction(const std::function<Error()>& action) {
  if (Error err = StartTransaction()) return err;
  if (Error err = action()) {
    (void)RollbackTransaction();  // the action's failure is the one told
    return err;
  }
  return CommitTransaction();
}

Error SQLiteTreeDataProvider::ClearTreeHashMigrationPending() {
  return config_.DeleteValue(kMigrateHashKey);
}

Result<int64_t> SQLiteTreeDataProvider::CreateNode(Node* node) {
  return CreateNodeRow(node, node->AttrHash.Load(), node->DataHash.Load());
}

Result<int64_t> SQLiteTreeDataProvider::CreateNodeRow(Node* node, const NodeHash& attr_hash,
                                                      const NodeHash& data_hash) {
  // A plain insert, and an update only when the row is there: an upsert
  // with RETURNING makes SQLite open and close a temporary b-tree for every
  // row, a dozen allocations per entry of a full backup.
  const int64_t parent = ParentID(node->Parent);
  int64_t id = -1;
  auto [res, err] = Exec().Exec(
      "INSERT INTO tree (parent_id, name, attr_hash, data_hash) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT(parent_id, name) DO NOTHING",
      parent, node->Name, sinkkit::Blob(attr_hash), sinkkit::Blob(data_hash));
  if (!err && res.rows_affected == 1) {
    id = res.last_insert_id;
  } else if (!err) {
    err = Exec()
              .QueryRow("UPDATE tree SET attr_hash = $1, data_hash = $2 WHERE parent_id = $3 AND name = $4 "
                        "RETURNING id",
                        sinkkit::Blob(attr_hash), sinkkit::Blob(data_hash), parent, node->Name)
              .Scan(&id);
  }
  if (err) {
    ForgetDigests();
    return Result<int64_t>(-1, err);
  }
  tree_digest_.Touch(id);
  if (config_.Database().InTransaction()) assigned_.emplace_back(node, node->ID.load());
  node->ID.store(id);
  return id;
}

Error SQLiteTreeDataProvider::UpdateHash(std::string_view sql, const Node& node,
                                         const NodeHash& hash) {
  const int64_t id = node.ID.load();
  auto [res, err] = Exec().Exec(sql, sinkkit::Blob(hash), id);
  if (err) {
    ForgetDigests();
    return err;
  }
  if (res.rows_affected == 0) return sinkkit::kErrNoRows;
  tree_digest_.Touch(id);
  return {};
}

Error SQLiteTreeDataProvider::UpdateNodeDataHash(const Node& node, const NodeHash& hash) {
  return UpdateHash("UPDATE tree SET data_hash = $1 WHERE id = $2", node, hash);
}

Error SQLiteTreeDataProvider::UpdateNodeAttrHash(const Node& node, const NodeHash& hash) {
  return UpdateHash("UPDATE tree SET attr_hash = $1 WHERE id = $2", node, hash);
}

Error SQLiteTreeDataProvider::DeleteNode(const Node& node) {
  const int64_t id = node.ID.load();
  // The node's block rows go with it.
  auto [min_block, merr] = FirstRowid(Exec(), "SELECT min(rowid) FROM blocks WHERE node_id = $1", id);
  if (merr) return merr;
  auto [res, err] = Exec().Exec("DELETE FROM tree WHERE id = $1", id);
  if (err) {
    ForgetDigests();
    return err;
  }
  if (res.rows_affected == 0) return sinkkit::kErrNoRows;
  tree_digest_.Touch(id);
  if (min_block) blocks_digest_.Touch(*min_block);
  return {};
}

Error SQLiteTreeDataProvider::DeleteBlocksFrom(const Node& node, int64_t offset) {
  const int64_t id = node.ID.load();
  auto [min_block, merr] =
      FirstRowid(Exec(), "SELECT min(rowid) FROM blocks WHERE node_id = $1 AND offset >= $2", id, offset);
  if (merr) return merr;
  if (!min_block) return {};
  if (Error err = Exec().Exec("DELETE FROM blocks WHERE node_id = $1 AND offset >= $2", id, offset).err) {
    ForgetDigests();
    return err;
  }
  blocks_digest_.Touch(*min_block);
  return {};
}

Error SQLiteTreeDataProvider::DeleteTree() {
  ForgetDigests();
  if (Error err = Exec().Exec("DELETE FROM blocks").err) return err;
  return Exec().Exec("DELETE FROM tree").err;
}

Result<std::optional<Block>> SQLiteTreeDataProvider::GetBlock(Node* node, int64_t offset) {
  if (node == nullptr) return Error::New("provided node is nil");
  sinkkit::Row row = Exec().QueryRow("SELECT hash FROM blocks WHERE node_id = $1 AND offset = $2",
                                     node->ID.load(), offset);
  if (Is(row.Err(), sinkkit::kErrNoRows)) return std::optional<Block>();
  if (row.Err()) return row.Err();
  Block b;
  b.Node = node;
  b.Offset = offset;
  b.Hash = HashFromColumn(row.Value(0).bytes);
  return std::optional<Block>(std::move(b));
}

Error SQLiteTreeDataProvider::SetBlock(const Block& block, const NodeHash& hash) {
  if (block.Node == nullptr) return Error::New("provided node is nil");
  const int64_t id = block.Node->ID.load();
  // A replaced row leaves its place in the row order: the digest changes
  // from there on.
  auto [old_rowid, oerr] =
      FirstRowid(Exec(), "SELECT rowid FROM blocks WHERE node_id = $1 AND offset = $2", id, block.Offset);
  if (oerr) return oerr;
  auto [res, err] = Exec().Exec("REPLACE INTO blocks(node_id, offset, hash) VALUES($1, $2, $3)", id,
                                block.Offset, sinkkit::Blob(hash));
  if (err) {
    ForgetDigests();
    return err;
  }
  if (old_rowid) blocks_digest_.Touch(*old_rowid);
  blocks_digest_.Touch(res.last_insert_id);
  return {};
}

Result<NodePtr> SQLiteTreeDataProvider::GetNode(const Node* parent, std::string_view name) {
  sinkkit::Row row = Exec().QueryRow(
      "SELECT id, attr_hash, data_hash FROM tree WHERE name = $1 AND parent_ID = $2", name,
      ParentID(parent));
  if (Is(row.Err(), sinkkit::kErrNoRows)) return NodePtr();
  int64_t id = 0;
  if (Error err = row.Err()) return err;
  if (row.Value(0).type != sinkkit::ColumnType::kInteger) {
    return Error::New("tree row has a non-integer id");
  }
  id = row.Value(0).i;
  auto n = std::make_unique<Node>(std::string(name), nullptr, 0);
  n->ID.store(id);
  n->AttrHash.Store(HashFromColumn(row.Value(1).bytes));
  n->DataHash.Store(HashFromColumn(row.Value(2).bytes));
  return n;
}

Result<std::vector<NodePtr>> SQLiteTreeDataProvider::GetNodeChildren(const Node& parent) {
  auto [rows, err] = Exec().Query(
      "SELECT id, name, attr_hash, data_hash FROM tree WHERE parent_id = $1 ORDER BY name ASC",
      parent.ID.load());
  if (err) return err;
  std::vector<NodePtr> out;
  while (rows.Next()) {
    if (rows.Type(0) != sinkkit::ColumnType::kInteger)
      return Error::New("tree row has a non-integer id");
    auto n = std::make_unique<Node>(std::string(rows.Bytes(1)), nullptr, 0);
    n->ID.store(rows.Int64(0));
    n->AttrHash.Store(HashFromColumn(rows.Bytes(2)));
    n->DataHash.Store(HashFromColumn(rows.Bytes(3)));
    out.push_back(std::move(n));
  }
  if (rows.Err()) return rows.Err();
  return out;
}

Result<bool> SQLiteTreeDataProvider::GetTreeHashMigrationPending() {
  auto [value, err] = config_.GetValue(kMigrateHashKey);
  if (Is(err, sinkkit::ErrConfigNoValue)) return false;
  if (err) return err;
  return ParseBool(value);
}

Result<std::string> SQLiteTreeDataProvider::GetTreeHash() {
  auto [pending, err] = GetTreeHashMigrationPending();
  if (err) return err;
  return pending ? TreeHashV1() : IncrementalTreeHashV2();
}

Result<std::string> SQLiteTreeDataProvider::IncrementalTreeHashV2() {
  // Any commit of another connection may have changed any row.
  int64_t version = 0;
  if (Error err = Exec().QueryRow("PRAGMA data_version").Scan(&version)) return err;
  if (version != data_version_) {
    ForgetDigests();
    data_version_ = version;
  }
  Md5Digest tree{};
  Md5Digest blocks{};
  for (auto [digest, out] : {std::pair{&tree_digest_, &tree}, std::pair{&blocks_digest_, &blocks}}) {
    auto [outcome, err] = digest->Compute(Exec(), out);
    if (err) return err;
    // A value the aggregate refuses: the statements report the error.
    if (outcome == ScanDigest::Outcome::kNotBlob) return TreeHashV2();
  }
  Md5 h;
  h.Update(tree.data(), tree.size());
  h.Update(blocks.data(), blocks.size());
  return Digest(h);
}

Result<std::string> SQLiteTreeDataProvider::TreeHashV1() {
  Md5 h;
  bool any = false;
  {
    auto [rows, err] = Exec().Query("SELECT attr_hash, data_hash FROM tree ORDER BY id");
    if (err) return err;
    while (rows.Next()) {
      any = true;
      h.Update(rows.Bytes(0));
      h.Update(rows.Bytes(1));
    }
    if (rows.Err()) return rows.Err();
  }
  {
    auto [rows, err] = Exec().Query("SELECT hash FROM blocks ORDER BY node_id, offset");
    if (err) return err;
    while (rows.Next()) {
      any = true;
      h.Update(rows.Bytes(0));
    }
    if (rows.Err()) return rows.Err();
  }
  if (!any) return std::string();
  return Digest(h);
}

Result<std::string> SQLiteTreeDataProvider::TreeHashV2() {
  // Both aggregates digest the rows in table scan order; the ORDER BY only
  // orders their single result row. Stored hashes depend on exactly this, so
  // neither the statements nor the indexes of these tables may change.
  sinkkit::Row tree_row =
      Exec().QueryRow("SELECT md5_agg(attr_hash, data_hash) FROM tree ORDER BY id");
  if (tree_row.Err()) return tree_row.Err();
  sinkkit::Row blocks_row =
      Exec().QueryRow("SELECT md5_agg(hash) FROM blocks ORDER BY node_id, offset");
  if (blocks_row.Err()) return blocks_row.Err();
  Md5 h;
  h.Update(tree_row.Value(0).bytes);
  h.Update(blocks_row.Value(0).bytes);
  return Digest(h);
}

Result<sinkkit::SQLiteDatabase*> SQLiteTreeDataProvider::SentDatabase() {
  if (sent_) return sent_.get();
  if (!folder_) return Error::New("no folder for the record of sent bundles");
  // Its own file, so that writing it never waits for the acknowledgement's
  // open transaction of the tree database.
  static const std::vector<std::string> kScripts = {
      "CREATE TABLE sent (bundle INTEGER PRIMARY KEY, entries BLOB NOT NULL);",
      // One row: the stamp that tells this record from one made anew.
      "CREATE TABLE stamp (id INTEGER PRIMARY KEY CHECK (id = 1), value TEXT NOT NULL);",
  };
  auto [db, err] = sinkkit::CreateSQLiteDatabaseIn(folder_, std::string(kTreeSentFile), kScripts);
  if (err) return Wrap(err, "failed to open the record of sent bundles - ");
  if (!platform::BootId().empty()) {
    // Every request waits for its record, and a sync for each cost the
    // backup a sixth of its time (the syncs also hold up the disk for
    // everyone else). A record committed without a sync is still there
    // when the agent ends, killed or not; only the end of the machine's
    // boot can take the last ones, and the record's stamp names the boot
    // (ExpectSentRecord), so that a record from an earlier boot is never
    // trusted as whole (SentRecordLost).
    if (Error perr = db->GetExecuter().Exec("PRAGMA synchronous=NORMAL").err) {
      (void)db->Close();
      return Wrap(perr, "failed to open the record of sent bundles - ");
    }
  }
  sent_ = std::move(db);
  return sent_.get();
}

Error SQLiteTreeDataProvider::RecordSent(int64_t bundle, std::string_view entries) {
  auto [db, err] = SentDatabase();
  if (err) return err;
  return db->GetExecuter()
      .Exec("REPLACE INTO sent (bundle, entries) VALUES ($1, $2)", bundle, sinkkit::Blob(entries))
      .err;
}

Error SQLiteTreeDataProvider::ForgetSent(int64_t from, int64_t through) {
  auto [db, err] = SentDatabase();
  if (err) return err;
  return db->GetExecuter().Exec("DELETE FROM sent WHERE bundle BETWEEN $1 AND $2", from, through).err;
}

Result<std::vector<SentRecord>> SQLiteTreeDataProvider::SentRecords() {
  auto [db, err] = SentDatabase();
  if (err) return err;
  auto [rows, qerr] = db->GetExecuter().Query("SELECT bundle, entries FROM sent ORDER BY bundle");
  if (qerr) return qerr;
  std::vector<SentRecord> out;
  while (rows.Next()) {
    if (rows.Type(0) != sinkkit::ColumnType::kInteger) return Error::New("sent record has a non-integer bundle");
    out.push_back(SentRecord{rows.Int64(0), std::string(rows.Bytes(1))});
  }
  if (rows.Err()) return rows.Err();
  return out;
}

Result<std::string> SQLiteTreeDataProvider::SentRecordStamp() {
  auto [db, err] = SentDatabase();
  if (err) return err;
  std::string stamp;
  Error serr = db->GetExecuter().QueryRow("SELECT value FROM stamp WHERE id = 1").Scan(&stamp);
  if (Is(serr, sinkkit::kErrNoRows)) return std::string();
  if (serr) return serr;
  return stamp;
}

Error SQLiteTreeDataProvider::StampSentRecord(std::string_view stamp) {
  auto [db, err] = SentDatabase();
  if (err) return err;
  return db->GetExecuter().Exec("REPLACE INTO stamp (id, value) VALUES (1, $1)", stamp).err;
}

Error ResetIndex(const Ctx&, VolumeIndexProvider& provider) {
  if (Error err = provider.DeleteConfig()) return err;
  return provider.DeleteTree();
}

}  // namespace strova::tree
