// The per-volume tree database: the file tree as of the last acknowledged
// backup (one row per entry with its two hashes), the stored hash of every
// block of the block-tracked files, a key/value table, transactions, and a
// hash of the whole database that the storage service keeps in step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "sinkkit/config_provider.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tree {

// One bundle recorded as sent: its number in the volume's pipeline and the
// entries its request names (EncodeSentEntries).
struct SentRecord {
  int64_t Bundle = 0;
  std::string entries;
};

// Used by one thread at a time; every statement joins the provider's open
// transaction when there is one.
class VolumeIndexProvider : public sinkkit::ConfigProvider {
 public:
  // Deletes the key "migrate_hash".
  virtual Error ClearTreeHashMigrationPending() = 0;
  // Commits; on a failed commit (which rolls back) identifiers assigned
  // inside the transaction are reverted as on a rollback.
  virtual Error CommitTransaction() = 0;
  // Creates the row of `node` under its parent's row (-1 without a parent)
  // with the node's hashes, or, when that parent and name exist, gives the
  // existing row the node's hashes. Stores the identifier in node->ID and
  // returns it; -1 and the node unchanged on failure.
  virtual Result<int64_t> CreateNode(Node* node) = 0;
  // The same with the given hashes in place of the node's.
  virtual Result<int64_t> CreateNodeRow(Node* node, const NodeHash& attr_hash,
                                        const NodeHash& data_hash) = 0;
  // Deletes the node's row (and its block rows, not its children's rows);
  // sinkkit::kErrNoRows when there is none.
  virtual Error DeleteNode(const Node& node) = 0;
  // Deletes the node's block rows at `offset` and beyond; none is no error.
  virtual Error DeleteBlocksFrom(const Node& node, int64_t offset) = 0;
  // Deletes every block and tree row.
  virtual Error DeleteTree() = 0;
  // The stored block of `node` at `offset` (Node = node, Size 0, no data),
  // or none.
  virtual Result<std::optional<Block>> GetBlock(Node* node, int64_t offset) = 0;
  // The stored row named `name` under `parent` (the root's row: no parent,
  // name "\"), or null. The result has ID, Name and hashes; no Parent.
  virtual Result<NodePtr> GetNode(const Node* parent, std::string_view name) = 0;
  // The stored rows under `parent`, by name byte-wise ascending.
  virtual Result<std::vector<NodePtr>> GetNodeChildren(const Node& parent) = 0;
  // 32 lower-case hexadecimal digits (definition 2), or while the migration
  // flag is set the older definition (empty for an empty database).
  virtual Result<std::string> GetTreeHash() = 0;
  // Whether "migrate_hash" holds a true value; absent is false.
  virtual Result<bool> GetTreeHashMigrationPending() = 0;
  // Rolls back and reverts the identifiers assigned inside the transaction.
  virtual Error RollbackTransaction() = 0;
  // Stores `hash` for the block's node and offset, replacing an earlier one.
  virtual Error SetBlock(const Block& block, const NodeHash& hash) = 0;
  virtual Error StartTransaction() = 0;
  // sinkkit::kErrNoRows when the node has no row.
  virtual Error UpdateNodeAttrHash(const Node& node, const NodeHash& hash) = 0;
  virtual Error UpdateNodeDataHash(const Node& node, const NodeHash& hash) = 0;
  // Start; action; commit when it returns no error, else roll back and
  // return its error.
  virtual Error WithTransaction(const std::function<Error()>& action) = 0;
  // Writes the open transaction's changes out to the database's files
  // without committing them, so that a disk that cannot take them fails
  // here, before anything is promised on them; the commit then writes
  // little more than its own mark. Outside a transaction it does nothing.
  virtual Error WriteOut() = 0;

  // The record of bundles sent to the storage service and not yet settled
  // (tree/unacknowledged.h). It lives in a database file of its own beside
  // this one and each call is a transaction of its own there, outside this
  // database's transaction: the sender writes it while the acknowledgement
  // holds this database for writing. A record is written durably before
  // its bundle's request leaves. Recording a bundle number again replaces
  // its record.
  virtual Error RecordSent(int64_t bundle, std::string_view entries) = 0;
  // Forgets the records of the bundles `from` to `through`.
  virtual Error ForgetSent(int64_t from, int64_t through) = 0;
  // Every record, by bundle number.
  virtual Result<std::vector<SentRecord>> SentRecords() = 0;
  // The stamp the record carries (StampSentRecord); empty when it carries
  // none: a record file made anew, emptied or replaced has lost it.
  virtual Result<std::string> SentRecordStamp() = 0;
  // Gives the record the stamp `stamp`, durably, replacing an earlier one.
  virtual Error StampSentRecord(std::string_view stamp) = 0;
};

// Empties the database (every config key, then every tree and block row);
// the first error is returned. The context is not consulted.
Error ResetIndex(const Ctx& ctx, VolumeIndexProvider& provider);

}  // namespace strova::tree
