// The hashed file tree of one volume: one node per file-system entry, each
// with two 16-byte MD5 hashes computed from metadata alone, and the change
// records that comparing a built tree with the tree database produces.
//
// Hash layouts (every number 8 bytes, most significant byte first):
//   attribute hash  MD5(type byte, attribute bits, security descriptor bytes)
//   file data hash  MD5(modification time, size)
//   folder data hash MD5 over the children in name order of
//                   (name length, name bytes, data hash, attribute hash)
// The child's name is part of its folder's hash so that a rename changes the
// folder even when the sequence of the children's own hashes stays the same.
//
// Ownership: a node owns its Children; the root owns the whole tree. Nodes
// are referred to by plain pointers (changes, blocks, bundles) for as long as
// the tree lives. Destroying a tree walks it with an explicit stack, so even
// a very deep tree never recurses.
//
// Sharing: once built and compared, a tree is read by several backup stages
// at once. Its shape (Parent, Children, Name, Size) no longer changes; the
// hashes (marked invalid by one stage while another writes them to the
// database) and ID (assigned by the stage that writes rows while another
// looks up blocks) are safe to read and write from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_info.h"

namespace strova::tree {

// Block size for block hashes and block transfer; files larger than this
// are tracked block by block.
inline constexpr int64_t NODE_BLOCK_SIZE = 262144;
// Length of every node and block hash.
inline constexpr size_t NODE_HASH_SIZE = 16;

using NodeHash = std::array<uint8_t, NODE_HASH_SIZE>;
// Marks a node hash as invalid, so that the next comparison sees a
// difference.
inline constexpr NodeHash InvalidNodeHash{};

// The MD5 of empty input: the data hash of an empty folder.
const NodeHash& EmptyFolderHash();

// A 16-byte hash that one thread may read while another replaces it.
class SharedHash {
 public:
  SharedHash() = default;
  SharedHash(const SharedHash&) = delete;
  SharedHash& operator=(const SharedHash&) = delete;

  NodeHash Load() const;
  void Store(const NodeHash& h);
  SharedHash& operator=(const NodeHash& h) {
    Store(h);
    return *this;
  }
  bool operator==(const NodeHash& h) const { return Load() == h; }
  // Without the lock, for the tree building only: no other thread can see
  // a node before BuildTree returns its tree.
  NodeHash LoadUnshared() const { return value_; }
  void StoreUnshared(const NodeHash& h) { value_ = h; }

 private:
  NodeHash value_{};
};

// How much of an entry the walk could read.
enum class ReadState : uint8_t {
  // Metadata and, for a folder, its listing were read.
  kComplete = 0,
  // A folder whose metadata was read but whose listing failed: its children
  // are unknown, so the entries stored below it are kept as they are.
  kChildrenUnread = 1,
  // An entry that the listing named but whose metadata could not be read:
  // the entry and everything stored below it are kept as they are.
  kUnread = 2,
};

class Node;
using NodePtr = std::unique_ptr<Node>;

class Node {
 public:
  Node() = default;
  Node(std::string name, Node* parent, uint64_t size)
      : Parent(parent), Name(std::move(name)), Size(size) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // The row identifier in the tree database; -1 while the entry has none.
  std::atomic<int64_t> ID{-1};
  // The containing folder; null for the root. Not owning.
  Node* Parent = nullptr;
  // A folder's entries, by Name byte-wise ascending once its listing is
  // complete; empty for files.
  std::vector<NodePtr> Children;
  // The name within the folder; the root's is "\".
  std::string Name;
  // The size the listing reported; 0 for the root and for stored rows.
  uint64_t Size = 0;
  SharedHash AttrHash;
  SharedHash DataHash;
  ReadState State = ReadState::kComplete;
  // The entry's type as the walk found it; FILE_OTHER for stored rows. Not
  // part of any hash: it only lets the backup open a file it knows to be one
  // without looking at it first.
  filesystem::FileType Type = filesystem::FILE_OTHER;
  // The walk's inode number of a file (0 for others and stored rows): the
  // read compares it with the file it opened.
  uint64_t file_id = 0;

  // The volume-relative path: "\" for the root, "\a\b" below it.
  std::string Path() const;
  // The same, appended to `out`: a caller that makes one path per entry
  // keeps one string for all of them.
  void AppendPath(std::string& out) const;
  // Larger than one block: sent and tracked block by block.
  bool IsBlockable() const { return Size > static_cast<uint64_t>(NODE_BLOCK_SIZE); }
  // Marks this node's hashes and the data hashes of all its ancestors
  // invalid, so that the next comparison finds them changed again.
  void Invalidate();

  // The three hash steps of the tree building, before the tree is shared
  // with other threads (they do not take the hashes' locks).
  void buildAttrHash(const filesystem::FileInfo& info);
  void buildFileHash(const filesystem::FileInfo& info);
  // From the children's names and hashes; call once they are final.
  void buildFolderHash();
};

// The data hash a file with these attributes gets (MD5 of modification time
// and size): what the walk stored for it, to compare a later look with.
NodeHash FileDataHash(const filesystem::FileInfo& info);
// The attribute hash an entry with these attributes gets (MD5 of type,
// attribute bits and security descriptor), likewise.
NodeHash FileAttrHash(const filesystem::FileInfo& info);

// Root name and path.
inline constexpr std::string_view kRootName = "\\";

// A set of change flags.
struct ChangeType {
  uint8_t Value = 0;

  constexpr ChangeType() = default;
  constexpr explicit ChangeType(uint8_t v) : Value(v) {}

  bool IsAdded() const { return (Value & 1) != 0; }
  bool IsDeleted() const { return (Value & 2) != 0; }
  bool IsAttributeChanged() const { return (Value & 4) != 0; }
  bool IsDataChanged() const { return (Value & 8) != 0; }
  bool Empty() const { return Value == 0; }
  // "ADDED|REMOVED|ATTR_CHANGED|DATA_CHANGED" for the set flags, in this
  // order; empty for none.
  std::string String() const;

  constexpr ChangeType operator|(ChangeType o) const {
    return ChangeType(static_cast<uint8_t>(Value | o.Value));
  }
  ChangeType& operator|=(ChangeType o) {
    Value = static_cast<uint8_t>(Value | o.Value);
    return *this;
  }
  bool operator==(const ChangeType&) const = default;
};

inline constexpr ChangeType NODE_NO_CHANGE{0};
inline constexpr ChangeType NODE_ADDED{1};
inline constexpr ChangeType NODE_REMOVED{2};
inline constexpr ChangeType NODE_ATTR_CHANGED{4};
inline constexpr ChangeType NODE_DATA_CHANGED{8};

// One difference between a built tree and the tree database: for an added
// or changed entry the built tree's node, for a removed one a stored row.
struct Change {
  ChangeType Type;
  tree::Node* Node = nullptr;
  // The file's data follows in later items: the change stores the file's
  // data hash as invalid, and the item that completes the data (a block
  // marked completes_file) stores the real one. So a file whose blocks were
  // not all acknowledged is found changed again, however the backup ends.
  bool data_follows = false;
  // The attributes the file's data was read with (the open file's own), set
  // by the read stage for the files it reads: the entry is declared with
  // them, never with a later look that the data may not match. Null for
  // entries whose data is not read; those are looked at when sent.
  std::shared_ptr<filesystem::FileInfo> attr = nullptr;
};

}  // namespace strova::tree
