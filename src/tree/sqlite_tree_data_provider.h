// The tree database of one volume in SQLite: "tracking.sqlite" in the folder
// ".strova" at the volume's root.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/timeval.h"
#include "platform/fs/private_files.h"
#include "platform/fs/volume_info.h"
#include "sinkkit/config_provider.h"
#include "tree/scan_digest.h"
#include "tree/volume_index_provider.h"

namespace strova::tree {

inline constexpr std::string_view kTreeDataFolder = ".strova";
inline constexpr std::string_view kTreeDataFile = "tracking.sqlite";
// What a damaged tree database (or a ".strova" that is not the agent's) is
// renamed to, beside itself, followed by the UTC time of the move
// ("tracking.sqlite.corrupt-20240115T100000Z").
inline constexpr std::string_view kSetAsideSuffix = ".corrupt-";
// Beside it: the record of bundles sent and not yet settled.
inline constexpr std::string_view kTreeSentFile = "unacknowledged.sqlite";
// Set (to "true") while the tree hash must still be computed the older way.
inline constexpr std::string_view kMigrateHashKey = "migrate_hash";

// The schema's migration scripts, in order.
const std::vector<std::string>& TreeDatabaseMigrations();

class SQLiteTreeDataProvider : public VolumeIndexProvider {
 public:
  // `folder` holds the database and is where the record of sent bundles
  // is opened when first used; without it the record's calls fail.
  explicit SQLiteTreeDataProvider(std::unique_ptr<sinkkit::SQLiteDatabase> db,
                                  std::shared_ptr<const platform::fs::HeldFolder> folder = nullptr)
      : config_(std::move(db)), folder_(std::move(folder)) {
    Tune();
  }
  ~SQLiteTreeDataProvider() override;

  // Closing with an open transaction rolls it back and reverts identifiers.
  Error Close() override;
  Error DeleteConfig() override { return config_.DeleteConfig(); }
  Error DeleteValue(std::string_view key) override { return config_.DeleteValue(key); }
  Result<std::string> GetValue(std::string_view key) override { return config_.GetValue(key); }
  Error SetValue(std::string_view key, std::string_view value) override {
    return config_.SetValue(key, value);
  }

  Error ClearTreeHashMigrationPending() override;
  Error CommitTransaction() override;
  Result<int64_t> CreateNode(Node* node) override;
  Result<int64_t> CreateNodeRow(Node* node, const NodeHash& attr_hash,
                                const NodeHash& data_hash) override;
  Error DeleteNode(const Node& node) override;
  Error DeleteBlocksFrom(const Node& node, int64_t offset) override;
  Error DeleteTree() override;
  Result<std::optional<Block>> GetBlock(Node* node, int64_t offset) override;
  Result<NodePtr> GetNode(const Node* parent, std::string_view name) override;
  Result<std::vector<NodePtr>> GetNodeChildren(const Node& parent) override;
  Result<std::string> GetTreeHash() override;
  Result<bool> GetTreeHashMigrationPending() override;
  Error RollbackTransaction() override;
  Error SetBlock(const Block& block, const NodeHash& hash) override;
  Error StartTransaction() override;
  Error UpdateNodeAttrHash(const Node& node, const NodeHash& hash) override;
  Error UpdateNodeDataHash(const Node& node, const NodeHash& hash) override;
  Error WithTransaction(const std::function<Error()>& action) override;
  Error WriteOut() override { return config_.Database().WriteOut(); }
  Error RecordSent(int64_t bundle, std::string_view entries) override;
  Error ForgetSent(int64_t from, int64_t through) override;
  Result<std::vector<SentRecord>> SentRecords() override;
  Result<std::string> SentRecordStamp() override;
  Error StampSentRecord(std::string_view stamp) override;

  // The two definitions of the tree hash, whatever the flag says.
  Result<std::string> TreeHashV1();
  Result<std::string> TreeHashV2();
  // Rows between the saved states of the tree hash's digests.
  void SetDigestCheckpointRows(size_t rows) {
    tree_digest_.SetCheckpointRows(rows);
    blocks_digest_.SetCheckpointRows(rows);
  }

 private:
  sinkkit::QueryExecuter Exec() { return config_.Database().GetExecuter(); }
  Error UpdateHash(std::string_view sql, const Node& node, const NodeHash& hash);
  void RevertIdentifiers();
  // Connection settings of the tree database beyond the common ones.
  void Tune();
  // Definition 2 from the digests kept across calls.
  Result<std::string> IncrementalTreeHashV2();
  // Rows of this handle may have changed in ways not tracked row by row.
  void ForgetDigests() {
    tree_digest_.Reset();
    blocks_digest_.Reset();
  }

  // The record of sent bundles, opened on first use.
  Result<sinkkit::SQLiteDatabase*> SentDatabase();

  sinkkit::SQLiteConfigProvider config_;
  std::shared_ptr<const platform::fs::HeldFolder> folder_;
  std::unique_ptr<sinkkit::SQLiteDatabase> sent_;
  // Identifiers given to nodes inside the open transaction, with the value
  // each node had before, in assignment order.
  std::vector<std::pair<Node*, int64_t>> assigned_;
  // The two aggregates of the tree hash, in the row order in which their
  // statements digest the tables, kept up to date by this handle's writes.
  ScanDigest tree_digest_{"SELECT id, attr_hash, data_hash FROM tree WHERE id > $1 ORDER BY id"};
  ScanDigest blocks_digest_{"SELECT rowid, hash FROM blocks WHERE rowid > $1 ORDER BY rowid"};
  // SQLite's count of commits by other connections when the digests were
  // last brought up to date.
  int64_t data_version_ = -1;
};

// Opens (creating when missing, then migrating) the tree database of the
// volume mounted at `mountpoint`, whose root folder is `root` (as the
// volume list found it; the zero value takes whatever folder is there). A
// mount point that no longer leads to that folder fails with an error that
// Is platform::fs::kErrVolumeNotMounted, so a volume that was unmounted never
// gets a database on the file system under it. The caller closes the
// provider.
Result<std::unique_ptr<VolumeIndexProvider>> CreateSQLiteTreeDataProvider(
    const std::string& mountpoint, const platform::fs::VolumeRootId& root = {});

// The folder that holds the volume's tree database, created when missing and
// held open: the database is reached only through this descriptor. Only its
// owner may enter it (0700): the database describes every file of the
// volume, and an agent running as root must never follow a link that someone
// else planted in its place. The leading dot of its name is what hides it;
// there is no separate hidden attribute to set. Fails when the mount point
// does not exist or is no longer the folder `root`.
Result<std::shared_ptr<const platform::fs::HeldFolder>> getTreeDataFolder(
    const std::string& mountpoint, const platform::fs::VolumeRootId& root = {});

// Whether `err`, from opening or reading a volume's tree database, says that
// the database itself cannot be used: its file is damaged or no database
// (truncated, garbled), or what is at ".strova" or "tracking.sqlite" is not
// the agent's own (a regular file, a link or another user's folder in the
// folder's place, a link or a FIFO in the file's). No retry mends these; a
// new database does.
bool IsDamagedTreeDatabase(const Error& err);

// Whether `err`, from writing a volume's tree database or the record beside
// it, says that the volume cannot take the write now: it is full or
// read-only. The volume's backup cannot go on, but a later one can, once
// there is space again; nothing is wrong with the database.
bool IsVolumeStateUnwritable(const Error& err);

// Sets the volume's tree database aside so that the next open starts a new,
// empty one: ".strova" itself when it is not a folder of the effective user,
// else "tracking.sqlite" and the record beside it ("unacknowledged.sqlite"),
// each with its -wal, -shm and -journal files: the record names entries by
// the database's state, so neither is any use without the other. Each is
// renamed beside itself with kSetAsideSuffix and the UTC time `now` (and a
// number when that name is taken), never followed, and kept for diagnosis.
// Inside ".strova" only the copies of this call are kept: earlier copies
// there are deleted (but for folders), each with a warning, so that a
// volume whose database keeps being set aside does not fill up with copies.
// Returns the paths of what was set aside; none when nothing was there.
Result<std::vector<std::string>> SetAsideTreeDatabase(const std::string& mountpoint,
                                                      const platform::fs::VolumeRootId& root, Time now);

}  // namespace strova::tree
