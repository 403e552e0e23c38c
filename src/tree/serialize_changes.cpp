// The third step of change detection (build_tree.h): what the storage
// service acknowledged written back into the tree database, what it may
// hold unacknowledged marked to go again, and the check of a stage's later
// look at an entry against what the walk hashed.
#include "tree/build_tree.h"

#include <unordered_set>

#include "sinkkit/sqlite_database.h"

namespace strova::tree {

Error recreateNode(Node* node, VolumeIndexProvider& provider) {
  std::vector<Node*> missing;
  for (Node* n = node; n != nullptr && n->ID.load() == -1; n = n->Parent) missing.push_back(n);
  // Rows made here hold invalid hashes until the entry's own change is
  // written; if that never happens, the next comparison sees them changed.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = provider.CreateNodeRow(*it, InvalidNodeHash, InvalidNodeHash).err) return err;
  }
  return {};
}

bool ChangedSinceWalk(const Node& node, const filesystem::FileInfo& seen) {
  if (seen.Type != node.Type) return true;
  if (FileAttrHash(seen) != node.AttrHash.Load()) return true;
  if (seen.Type == filesystem::FILE_DIRECTORY) return false;
  if (seen.Size != node.Size) return true;
  if (node.file_id != 0 && seen.file_id != 0 && node.file_id != seen.file_id) return true;
  return FileDataHash(seen) != node.DataHash.Load();
}

Error SerializeChanges(const Ctx& ctx, std::span<const Item> items, VolumeIndexProvider& provider) {
  for (const Item& item : items) {
    if (Error err = ctx->Err()) return err;
    if (const Block* b = std::get_if<Block>(&item)) {
      if (b->Node == nullptr) return Error::New("provided node is nil");
      // Files of at most one block are sent whole and keep no block rows.
      if (b->Node->IsBlockable()) {
        if (Error err = recreateNode(b->Node, provider)) return err;
        if (Error err = provider.SetBlock(*b, b->Hash)) return err;
      }
      // The file ended before its entry's size: the entry was declared again
      // with what the data covers.
      if (b->redeclare >= 0 && b->Node->ID.load() != -1) {
        const int64_t from = b->redeclare <= NODE_BLOCK_SIZE ? 0 : b->redeclare;
        if (Error err = provider.DeleteBlocksFrom(*b->Node, from)) return err;
      }
      // The file's data is all acknowledged with this block. A node marked
      // invalid on the way stores the invalid hash it now holds.
      if (b->completes_file && b->Node->ID.load() != -1) {
        if (Error err = provider.UpdateNodeDataHash(*b->Node, b->Node->DataHash.Load())) return err;
      }
      continue;
    }
    const Change& c = std::get<Change>(item);
    if (c.Node == nullptr) return Error::New("provided node is nil");
    // Until the file's last block is acknowledged, its row must not claim
    // the data is stored.
    const NodeHash data_hash = c.data_follows ? InvalidNodeHash : c.Node->DataHash.Load();
    if (c.Type.IsAdded()) {
      if (Error err = recreateNode(c.Node->Parent, provider)) return err;
      if (Error err = provider.CreateNodeRow(c.Node, c.Node->AttrHash.Load(), data_hash).err) return err;
    }
    if (c.Type.IsDeleted()) {
      if (Error err = provider.DeleteNode(*c.Node)) return err;
    }
    if (c.Type.IsAttributeChanged()) {
      if (Error err = provider.UpdateNodeAttrHash(*c.Node, c.Node->AttrHash.Load())) return err;
    }
    if (c.Type.IsDataChanged()) {
      if (Error err = provider.UpdateNodeDataHash(*c.Node, data_hash)) return err;
    }
    // No block row may outlive the data it describes: the service keeps no
    // block at or beyond the size the entry declares, and a file of one
    // block or less, or an entry that is no longer a file, is sent whole or
    // without data. A row kept there would let a later backup skip a block
    // the service no longer holds.
    if (c.Type.IsDataChanged() || c.Type.IsAttributeChanged()) {
      const uint64_t size = c.attr ? c.attr->Size : c.Node->Size;
      if (c.Node->Type != filesystem::FILE_FILE || size <= static_cast<uint64_t>(NODE_BLOCK_SIZE)) {
        if (Error err = provider.DeleteBlocksFrom(*c.Node, 0)) return err;
      } else if (c.Type.IsDataChanged()) {
        if (Error err = provider.DeleteBlocksFrom(*c.Node, static_cast<int64_t>(size))) return err;
      }
    }
  }
  return {};
}

Error MarkUnacknowledged(std::span<Node* const> nodes, VolumeIndexProvider& provider) {
  std::unordered_set<const Node*> done;
  std::unordered_set<const Node*> folders;
  for (Node* n : nodes) {
    if (n == nullptr || !done.insert(n).second) continue;
    if (n->ID.load() == -1) {
      // No row (an addition rolled back): one with invalid hashes, so that
      // a later removal or change of the entry travels.
      if (Error err = recreateNode(n, provider)) return err;
    } else {
      for (auto update : {&VolumeIndexProvider::UpdateNodeAttrHash, &VolumeIndexProvider::UpdateNodeDataHash}) {
        Error err = (provider.*update)(*n, InvalidNodeHash);
        // A row already gone (a removal an earlier batch stored) is what
        // the service holds too.
        if (err && !Is(err, sinkkit::kErrNoRows)) return err;
      }
    }
    if (Error err = provider.DeleteBlocksFrom(*n, 0)) return err;
    for (Node* p = n->Parent; p != nullptr && p->ID.load() != -1; p = p->Parent) {
      if (!folders.insert(p).second) break;
      Error err = provider.UpdateNodeDataHash(*p, InvalidNodeHash);
      if (err && !Is(err, sinkkit::kErrNoRows)) return err;
    }
  }
  return {};
}

}  // namespace strova::tree
