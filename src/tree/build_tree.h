// Change detection for one volume, in three steps on the caller's thread
// (the walk also lists subtrees on a few helper threads, joined before it
// returns): BuildTree walks the volume into a hashed, name-ordered tree; CompareTree
// compares it with the tree database and lists the changes to send;
// SerializeChanges writes acknowledged changes and block hashes back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "filesystem/reader.h"
#include "tree/block.h"
#include "tree/node.h"
#include "tree/path_filter.h"
#include "tree/volume_index_provider.h"

namespace strova::tree {

// Walks the volume from its root through `reader`, leaving out what the
// filter (when given) excludes and cloud placeholders, and hashes every entry
// from its metadata. Only folders are descended into.
//
// A folder whose listing fails keeps no children and an invalid data hash
// and is marked ReadState::kChildrenUnread, so that the comparison keeps the
// entries stored below it instead of reporting them removed; each such
// folder adds one to *read_errors when given.
//
// An entry that a listing names but whose metadata cannot be read becomes a
// node of state ReadState::kUnread with invalid hashes and no children, which
// the comparison neither adds nor removes; each adds one to *read_errors.
//
// When the root's metadata cannot be read, the root is returned with
// "cannot get info of the root node - <cause>". Cancellation returns no tree
// and the context's error.
//
// With `threads` above 1 the subtrees below the top folders are walked on
// that many threads (0: DefaultWalkThreads()); the tree, its hashes and the
// error count are those of a walk on one thread.
Result<NodePtr> BuildTree(const Ctx& ctx, filesystem::FilesystemReader& reader,
                          const PathFilter* filter, int64_t* read_errors = nullptr, unsigned threads = 0);

// The threads a walk uses unless told: a few, as listing is mostly the
// kernel's work and the machine has other work to do.
unsigned DefaultWalkThreads();

// The changes of a comparison: removed entries first, then added entries,
// then changed entries that have a row; each entry after all entries of its
// descendants, siblings by ascending name.
struct ChangeList {
  std::vector<Change> changes;
  // Owns the stored rows reported as removed (each with its stored children
  // as Children). Their Parent chains lead into the built tree.
  std::vector<NodePtr> removed;
};

// Compares the built tree with the tree database, descending only into
// entries whose hashes differ. Compared nodes take their stored ID. Database
// errors are returned unchanged; cancellation returns the context's error.
Result<ChangeList> CompareTree(const Ctx& ctx, Node* root, VolumeIndexProvider& provider);

// The rule of the tree database: it stores for an entry only what the
// storage service was sent for it. The walk hashes each entry from one look
// at its metadata; the backup's stages look at the entry again when they
// open, read and send it, and those looks, not the walk's, are what the
// service receives. So when what was opened, read or sent is not what the
// walk hashed (ChangedSinceWalk: another type, attribute hash, size,
// modification time or inode), or the open file changed while it was read,
// or its read failed part-way, the stage that finds it marks the node
// invalid (Node::Invalidate) before the items that store it are
// acknowledged, warns "File changed while it was read, it goes again with
// the next backup" (or why the read failed) and counts an error. What
// SerializeChanges then stores for the entry is the invalid hash, and the
// next backup sends the entry whole, whatever it is by then. An entry that
// is no longer of the walk's type goes nowhere in this backup: the service
// keeps its earlier version, and so does its row. A read that fails
// part-way is declared again at the size its sent data covers, so that the
// service's latest version of a file is never two versions mixed.
//
// Whether `seen`, a later look at the entry of `node`, differs from what
// the walk hashed: its type or attribute hash, or for an entry other than a
// folder its size, modification time or (where both are known) inode. A
// folder's data hash comes from its children, which go as changes of their
// own.
bool ChangedSinceWalk(const Node& node, const filesystem::FileInfo& seen);

// Writes acknowledged items back in order: a block of a blockable file
// stores its hash (creating missing rows of the file and its folders
// first); blocks of smaller files keep no rows; a change adds, deletes and
// updates rows flag by flag. A change whose data follows stores an invalid
// data hash, and the block that completes the file stores the node's data
// hash, so a row claims the data only once all of it was acknowledged. The
// first error ends it.
Error SerializeChanges(const Ctx& ctx, std::span<const Item> items, VolumeIndexProvider& provider);

// The rule for entries whose items the storage service received but whose
// batch was not stored (its writes, tree hash, token renewal or hash report
// failed, or the backup was cancelled meanwhile): the service may hold
// them as sent while the database holds them as before. Every entry the
// items name keeps or gets a row with invalid hashes and no block rows, and
// the folders above it that have rows get an invalid data hash. So the next
// backup sends again whatever the entry is by then (whole, block by block
// against no stored hash), or sends its removal, and the service's copy
// ends up equal to the source whatever the service kept. Needs no context:
// it runs after a cancellation too. The first error ends it.
Error MarkUnacknowledged(std::span<Node* const> nodes, VolumeIndexProvider& provider);

// Creates rows, with invalid hashes, for `node` and those of its ancestors
// that have none yet, the one nearest the root first.
Error recreateNode(Node* node, VolumeIndexProvider& provider);

}  // namespace strova::tree
