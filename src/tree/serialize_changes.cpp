#include "tree/build_tree.h"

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
      // The file's data is all acknowledged with this block. A node marked
      // invalid on the way stores the invalid hash it now holds.
      if (b->CompletesFile && b->Node->ID.load() != -1) {
        if (Error err = provider.UpdateNodeDataHash(*b->Node, b->Node->DataHash.Load())) return err;
      }
      continue;
    }
    const Change& c = std::get<Change>(item);
    if (c.Node == nullptr) return Error::New("provided node is nil");
    // Until the file's last block is acknowledged, its row must not claim
    // the data is stored.
    const NodeHash data_hash = c.DataFollows ? InvalidNodeHash : c.Node->DataHash.Load();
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
    // The service keeps no block at or beyond the size the entry declares;
    // a row kept there would let a later backup skip a block the service
    // no longer holds once the file grows again.
    if (c.Type.IsDataChanged()) {
      if (Error err = provider.DeleteBlocksFrom(*c.Node, static_cast<int64_t>(c.Node->Size))) return err;
    }
  }
  return {};
}

}  // namespace strova::tree
