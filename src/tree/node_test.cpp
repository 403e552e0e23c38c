/*
 * Checks the tree's hashes against hand-computed byte layouts, the one-block MD5 shortcut against
 * the general digest, and path building, invalidation, deep-tree handling and change-flag text.
 * The helpers build FileInfo values and attach children with their parent pointer set, so the
 * tests can drive the build steps directly without a volume walk.
 */
#include "tree/node.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tree/md5.h"

namespace strova::tree {
namespace {

// Turns a digest into hex text so that it compares with the expected strings and a mismatch prints
// readably.
std::string Hex(const NodeHash& h) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

// Sets only the fields the hash functions read; mod and size default to zero for the
// attribute-only cases.
filesystem::FileInfo Info(filesystem::FileType type, uint64_t attrs, std::string acl,
                          int64_t mod = 0, uint64_t size = 0) {
  filesystem::FileInfo fi;
  fi.Type = type;
  fi.Attrs = attrs;
  fi.ACL = std::move(acl);
  fi.ModTime = mod;
  fi.Size = size;
  return fi;
}

// Appends without sorting, so a caller that needs name order arranges it itself, as the folder
// case does with a swap.
Node* AddChild(Node& parent, std::string name, uint64_t size = 0) {
  parent.Children.push_back(std::make_unique<Node>(std::move(name), &parent, size));
  return parent.Children.back().get();
}

// Expected values computed independently with Python's hashlib over the
// byte layouts written out by hand (numbers as 8 big-endian bytes).
TEST(NodeHashTest, ByteLayouts) {
  // 262145 is one byte over NODE_BLOCK_SIZE, but the hashes read only the FileInfo passed in, not
  // the node's Size.
  Node file("b.txt", nullptr, 262145);
  // md5(01 | 00 00 00 00 00 00 00 80 | 01 02 'abc')
  file.buildAttrHash(Info(filesystem::FILE_FILE, 0x80,
                          std::string("\x01\x02"
                                      "abc",
                                      5)));
  EXPECT_EQ(Hex(file.AttrHash.Load()), "4a30363f38d3eeabad792f6837ed7aff");
  // md5(be64(1700000000123456700) | be64(262145))
  file.buildFileHash(Info(filesystem::FILE_FILE, 0x80, "", 1700000000123456700, 262145));
  EXPECT_EQ(Hex(file.DataHash.Load()), "1fb8582b8abbc1b6a9b369e777947a32");

  // A time before the epoch enters as two's complement: md5(ff*8 | 00*8).
  Node old("old", nullptr, 0);
  old.buildFileHash(Info(filesystem::FILE_FILE, 0, "", -1, 0));
  EXPECT_EQ(Hex(old.DataHash.Load()), "f858d36231ba743ad8c898d86a67a864");

  // A folder: md5 over its children in name order, each as
  // be64(name length) | name | data hash | attribute hash.
  Node folder("\\", nullptr, 0);
  Node* b = AddChild(folder, "b.txt", 262145);
  Node* a = AddChild(folder, "a");
  b->buildAttrHash(Info(filesystem::FILE_FILE, 0x80,
                        std::string("\x01\x02"
                                    "abc",
                                    5)));
  b->buildFileHash(Info(filesystem::FILE_FILE, 0x80, "", 1700000000123456700, 262145));
  // md5(02 | be64(0x10)) with no descriptor bytes
  a->buildAttrHash(Info(filesystem::FILE_DIRECTORY, 0x10, ""));
  EXPECT_EQ(Hex(a->AttrHash.Load()), "61470011adb5f8d57147b29d6067f6f3");
  // With no children the buffer stays empty, so the digest equals EmptyFolderHash.
  a->buildFolderHash();
  EXPECT_EQ(Hex(a->DataHash.Load()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(a->DataHash.Load(), EmptyFolderHash());
  std::swap(folder.Children[0], folder.Children[1]);  // name order: "a", "b.txt"
  // buildFolderHash takes Children in vector order and never sorts, so the swap alone gives the
  // name order.
  folder.buildFolderHash();
  EXPECT_EQ(Hex(folder.DataHash.Load()), "93bfb3df2b57f6870443617d5266e36b");
}

// The one-block shortcut for file data hashes is the general MD5.
TEST(NodeHashTest, SixteenByteDigestIsPlainMd5) {
  uint8_t in[16];
  for (int round = 0; round < 64; ++round) {
    // Each round gives a different input: round 0 gives bytes 0 to 15, and round 1 gives 37 to 52.
    for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(round * 37 + i * (round | 1) + (round == 63 ? 255 : 0));
    Md5 h;
    h.Update(in, sizeof in);
    ASSERT_EQ(Md5Of16Bytes(in), h.Final()) << round;
  }
}

TEST(NodeHashTest, RenameOfOnlyChildChangesFolderHash) {
  auto hash_with_child = [](const std::string& name) {
    Node folder("f", nullptr, 0);
    Node* c = AddChild(folder, name, 10);
    c->buildAttrHash(Info(filesystem::FILE_FILE, 0x80, "acl"));
    c->buildFileHash(Info(filesystem::FILE_FILE, 0x80, "", 5, 10));
    folder.buildFolderHash();
    return folder.DataHash.Load();
  };
  // The child's own hashes are identical in both calls, so only the hashed name can tell the
  // folders apart.
  EXPECT_NE(hash_with_child("report.doc"), hash_with_child("report-final.doc"));
  // The length prefix keeps the name and the hashes apart.
  EXPECT_NE(hash_with_child("ab"), hash_with_child("a"));
}

TEST(NodeTest, Path) {
  Node root(std::string(kRootName), nullptr, 0);
  Node* users = AddChild(root, "Users");
  Node* ann = AddChild(*users, "ann");
  Node* doc = AddChild(*ann, "a b.txt");
  EXPECT_EQ(root.Path(), "\\");
  EXPECT_EQ(users->Path(), "\\Users");
  EXPECT_EQ(doc->Path(), "\\Users\\ann\\a b.txt");
  // Appended after what the string holds, which stays.
  std::string out = "x";
  doc->AppendPath(out);
  // The root has no parent and takes the early return, so only its name "\" is appended.
  root.AppendPath(out);
  EXPECT_EQ(out, "x\\Users\\ann\\a b.txt\\");
}

TEST(NodeTest, IsBlockable) {
  // The test is strictly greater than 262144, so a file of exactly one block is not blockable.
  EXPECT_FALSE(Node("f", nullptr, 262144).IsBlockable());
  EXPECT_TRUE(Node("f", nullptr, 262145).IsBlockable());
  EXPECT_FALSE(Node("f", nullptr, 0).IsBlockable());
}

TEST(NodeTest, InvalidateRoot) {
  Node root(std::string(kRootName), nullptr, 0);
  Node* child = AddChild(root, "c");
  const NodeHash some{1, 2, 3};
  for (Node* n : {&root, child}) {
    n->AttrHash = some;
    n->DataHash = some;
  }
  // Invalidate walks only upward. The root has no parent, so its two hashes change and the child
  // keeps its values.
  root.Invalidate();
  EXPECT_EQ(root.AttrHash.Load(), InvalidNodeHash);
  EXPECT_EQ(root.DataHash.Load(), InvalidNodeHash);
  EXPECT_EQ(child->AttrHash.Load(), some);
  EXPECT_EQ(child->DataHash.Load(), some);
}

TEST(NodeTest, InvalidateDeepFileKeepsAncestorAttributes) {
  Node root(std::string(kRootName), nullptr, 0);
  Node* a = AddChild(root, "a");
  Node* b = AddChild(*a, "b");
  Node* f = AddChild(*b, "f");
  Node* sibling = AddChild(*b, "g");
  const NodeHash some{9};
  for (Node* n : {&root, a, b, f, sibling}) {
    n->AttrHash = some;
    n->DataHash = some;
  }
  // Ancestors lose only their DataHash, so their AttrHash stays as it was; the sibling is not
  // touched.
  f->Invalidate();
  EXPECT_EQ(f->AttrHash.Load(), InvalidNodeHash);
  EXPECT_EQ(f->DataHash.Load(), InvalidNodeHash);
  for (Node* n : {&root, a, b}) {
    EXPECT_EQ(n->DataHash.Load(), InvalidNodeHash) << n->Name;
    EXPECT_EQ(n->AttrHash.Load(), some) << n->Name;
  }
  EXPECT_EQ(sibling->DataHash.Load(), some);
}

// A chain far deeper than any call stack could hold one frame per level:
// path building and destruction must not recurse.
TEST(NodeTest, VeryDeepChain) {
  // Each level adds "\d", two characters, so the deepest path is 2 * kDepth long.
  constexpr int kDepth = 200000;
  auto root = std::make_unique<Node>(std::string(kRootName), nullptr, 0);
  Node* n = root.get();
  for (int i = 0; i < kDepth; ++i) n = AddChild(*n, "d");
  const std::string path = n->Path();
  EXPECT_EQ(path.size(), static_cast<size_t>(2 * kDepth));
  EXPECT_EQ(path.substr(0, 4), "\\d\\d");
  // Runs ~Node's explicit stack; one destructor frame per level would need 200000 nested calls.
  root.reset();
}

TEST(ChangeTypeTest, String) {
  struct Case {
    uint8_t value;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "ADDED"},
      {3, "ADDED|REMOVED"},
      {12, "ATTR_CHANGED|DATA_CHANGED"},
      {15, "ADDED|REMOVED|ATTR_CHANGED|DATA_CHANGED"},
  };
  // Bit i of Value selects kNames[i]; 12 is 4|8, which gives ATTR_CHANGED|DATA_CHANGED.
  for (const Case& c : cases) EXPECT_EQ(ChangeType(c.value).String(), c.text) << int(c.value);
  const ChangeType t = NODE_ATTR_CHANGED | NODE_DATA_CHANGED;
  EXPECT_TRUE(t.IsAttributeChanged());
  EXPECT_TRUE(t.IsDataChanged());
  EXPECT_FALSE(t.IsAdded());
  EXPECT_FALSE(t.IsDeleted());
}

}  // namespace
}  // namespace strova::tree
