// The second step of change detection (build_tree.h): the built tree
// against the tree database, descending only where the hashes differ, into
// the ordered list of changes to send.
#include <algorithm>

#include "tree/build_tree.h"

namespace strova::tree {
namespace {

// A node to compare with its stored row. The merge of a changed folder
// already holds the rows of its children, so they travel with the node and
// only the root has to be looked up.
struct Pending {
  Node* node;
  NodePtr stored;
};

bool Differs(const Node& a, const Node& b) {
  return a.AttrHash.Load() != b.AttrHash.Load() || a.DataHash.Load() != b.DataHash.Load();
}

}  // namespace

Result<ChangeList> CompareTree(const Ctx& ctx, Node* root, VolumeIndexProvider& provider) {
  ChangeList out;
  std::vector<Pending> compare;
  compare.push_back({root, nullptr});
  std::vector<Node*> added;
  std::vector<Node*> removed;

  auto gone = [&](Node* parent, NodePtr stored) {
    stored->Parent = parent;
    removed.push_back(stored.get());
    out.removed.push_back(std::move(stored));
  };

  while (!compare.empty()) {
    if (ctx->Done()) return ctx->Err();
    Node* node = compare.back().node;
    NodePtr stored = std::move(compare.back().stored);
    compare.pop_back();
    if (!stored) {
      auto [row, err] = provider.GetNode(node->Parent, node->Name);
      if (err) return err;
      stored = std::move(row);
    }
    if (!stored) {
      added.push_back(node);
      continue;
    }
    node->ID.store(stored->ID.load());

    ChangeType change;
    if (node->AttrHash.Load() != stored->AttrHash.Load()) change |= NODE_ATTR_CHANGED;
    // A folder that could not be listed says nothing about what is stored
    // below it: its rows stay as they are.
    if (node->State == ReadState::kComplete && node->DataHash.Load() != stored->DataHash.Load()) {
      auto [rows, err] = provider.GetNodeChildren(*stored);
      if (err) return err;
      std::vector<NodePtr>& mine = node->Children;
      size_t i = 0;
      size_t j = 0;
      while (i < mine.size() && j < rows.size()) {
        Node* child = mine[i].get();
        const int cmp = child->Name.compare(rows[j]->Name);
        if (cmp == 0) {
          // An entry whose metadata could not be read keeps its stored rows.
          if (child->State != ReadState::kUnread && Differs(*child, *rows[j])) {
            compare.push_back({child, std::move(rows[j])});
          }
          ++i;
          ++j;
        } else if (cmp < 0) {
          if (child->State != ReadState::kUnread) added.push_back(child);
          ++i;
        } else {
          gone(node, std::move(rows[j]));
          ++j;
        }
      }
      for (; i < mine.size(); ++i) {
        if (mine[i]->State != ReadState::kUnread) added.push_back(mine[i].get());
      }
      for (; j < rows.size(); ++j) gone(node, std::move(rows[j]));
      change |= NODE_DATA_CHANGED;
    }
    if (!change.Empty()) out.changes.push_back({change, node});
  }

  while (!added.empty()) {
    if (ctx->Done()) return ctx->Err();
    Node* node = added.back();
    added.pop_back();
    out.changes.push_back({NODE_ADDED, node});
    for (const NodePtr& c : node->Children) {
      if (c->State != ReadState::kUnread) added.push_back(c.get());
    }
  }

  while (!removed.empty()) {
    if (ctx->Done()) return ctx->Err();
    Node* node = removed.back();
    removed.pop_back();
    out.changes.push_back({NODE_REMOVED, node});
    auto [rows, err] = provider.GetNodeChildren(*node);
    if (err) return err;
    for (NodePtr& r : rows) {
      r->Parent = node;
      removed.push_back(r.get());
    }
    node->Children = std::move(rows);
  }

  std::reverse(out.changes.begin(), out.changes.end());
  return out;
}

}  // namespace strova::tree
