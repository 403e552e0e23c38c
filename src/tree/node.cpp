#include "tree/node.h"

#include <mutex>
#include <string>

#include "tree/md5.h"

namespace strova::tree {
namespace {

// Hash reads and writes are rare next to the file system work around them,
// so a small table of locks chosen by address keeps every node free of a
// lock of its own.
constexpr size_t kStripes = 64;

std::mutex& StripeFor(const void* p) {
  static std::mutex stripes[kStripes];
  auto a = reinterpret_cast<uintptr_t>(p);
  return stripes[(a >> 4) % kStripes];
}

}  // namespace

const NodeHash& EmptyFolderHash() {
  static const NodeHash kH = Md5().Final();
  return kH;
}

NodeHash SharedHash::Load() const {
  std::lock_guard<std::mutex> lock(StripeFor(this));
  return value_;
}

void SharedHash::Store(const NodeHash& h) {
  std::lock_guard<std::mutex> lock(StripeFor(this));
  value_ = h;
}

Node::~Node() {
  if (Children.empty()) return;
  // Each node taken from the stack hands its children to the stack before it
  // is destroyed, so no destructor below this one ever has children left.
  std::vector<NodePtr> stack = std::move(Children);
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    for (NodePtr& c : n->Children) stack.push_back(std::move(c));
    n->Children.clear();
  }
}

std::string Node::Path() const {
  std::string out;
  AppendPath(out);
  return out;
}

void Node::AppendPath(std::string& out) const {
  // Walk up once to size the result, then fill it from the end.
  size_t len = 0;
  const Node* top = this;
  for (const Node* n = this; n->Parent != nullptr; n = n->Parent) {
    len += n->Name.size() + 1;
    top = n->Parent;
  }
  if (top == this) {
    out.append(Name);
    return;
  }
  const std::string& base = top->Name;
  const bool base_has_sep = !base.empty() && base.back() == '\\';
  if (base_has_sep) len -= 1;  // the root's "\" serves as the first separator
  const size_t start = out.size();
  out.resize(start + base.size() + len);
  size_t pos = out.size();
  for (const Node* n = this; n->Parent != nullptr; n = n->Parent) {
    pos -= n->Name.size();
    out.replace(pos, n->Name.size(), n->Name);
    if (n->Parent != top || !base_has_sep) out[--pos] = '\\';
  }
  out.replace(start, base.size(), base);
}

void Node::Invalidate() {
  AttrHash.Store(InvalidNodeHash);
  DataHash.Store(InvalidNodeHash);
  for (Node* p = Parent; p != nullptr; p = p->Parent) p->DataHash.Store(InvalidNodeHash);
}

NodeHash FileAttrHash(const filesystem::FileInfo& info) {
  Md5 h;
  const uint8_t type = static_cast<uint8_t>(info.Type);
  h.Update(&type, 1);
  h.UpdateUint64(info.Attrs);
  h.Update(info.ACL);
  return h.Final();
}

void Node::buildAttrHash(const filesystem::FileInfo& info) { AttrHash.StoreUnshared(FileAttrHash(info)); }

namespace {

void PutUint64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

NodeHash FileDataHash(const filesystem::FileInfo& info) {
  uint8_t in[16];
  PutUint64(in, static_cast<uint64_t>(info.ModTime));
  PutUint64(in + 8, info.Size);
  return Md5Of16Bytes(in);
}

void Node::buildFileHash(const filesystem::FileInfo& info) { DataHash.StoreUnshared(FileDataHash(info)); }

void Node::buildFolderHash() {
  // The children's inputs are laid out in one buffer and digested at once:
  // many small digest updates cost more than the digest.
  thread_local std::string in;
  in.clear();
  for (const NodePtr& c : Children) {
    uint8_t len[8];
    PutUint64(len, c->Name.size());
    in.append(reinterpret_cast<const char*>(len), sizeof len);
    in.append(c->Name);
    const NodeHash data = c->DataHash.LoadUnshared();
    const NodeHash attr = c->AttrHash.LoadUnshared();
    in.append(reinterpret_cast<const char*>(data.data()), data.size());
    in.append(reinterpret_cast<const char*>(attr.data()), attr.size());
  }
  Md5 h;
  h.Update(in);
  DataHash.StoreUnshared(h.Final());
  // A very large folder does not keep its buffer for the thread's life.
  if (in.capacity() > (1u << 20)) std::string().swap(in);
}

std::string ChangeType::String() const {
  static constexpr std::string_view kNames[] = {"ADDED", "REMOVED", "ATTR_CHANGED", "DATA_CHANGED"};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if ((Value & (1u << i)) == 0) continue;
    if (!out.empty()) out += '|';
    out += kNames[i];
  }
  return out;
}

}  // namespace strova::tree
