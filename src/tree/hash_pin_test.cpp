// Pins the hashes that a walk of a real folder gives, byte for byte. Stored
// trees and the storage service's copy of them depend on these values: any
// change to the walk, the descriptor or the hashing that moves one of them
// makes every volume look changed (or worse, unchanged when it is not).
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/text.h"
#include "filesystem/reader.h"
#include "testsupport/temp_dir.h"
#include "tree/build_tree.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tree {
namespace {

// Renders the raw hash bytes as hex so they can be compared as text.
std::string Hex(const NodeHash& h) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

class HashPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // lchown to uid and gid 1000 below needs root.
    if (geteuid() != 0) GTEST_SKIP() << "the fixture sets owners, which needs root";
    vol_ = tmp_ / "vol";
    ASSERT_EQ(mkdir(vol_.c_str(), 0755), 0);
  }

  std::string P(std::string_view rel) const { return vol_ + "/" + std::string(rel); }

  // O_EXCL makes a leftover file fail the test. ftruncate gives the file its exact size, filled
  // with zero bytes, so its content is fixed without being written.
  void File(std::string_view rel, mode_t mode, off_t size, time_t mtime) {
    const std::string p = P(rel);
    // Created 0600 and then set by chmod in Finish, so the umask cannot change the pinned mode.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    Finish(p, mode, mtime);
  }
  void Folder(std::string_view rel, mode_t mode) {
    const std::string p = P(rel);
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    Finish(p, mode, 0);
  }
  // A time of 0 leaves the times as they are; Folder passes 0.
  void Finish(const std::string& p, mode_t mode, time_t mtime) {
    ASSERT_EQ(lchown(p.c_str(), 1000, 1000), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
    if (mtime != 0) SetTime(p, mtime);
  }
  static void SetTime(const std::string& p, time_t mtime) {
    // The access time is left untouched. The modification time gets fixed nanoseconds as well, so
    // the sub-second part is pinned too. AT_SYMLINK_NOFOLLOW sets the link itself, not its target.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {mtime, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // False when the file system takes no ACLs (the test is then skipped).
  bool Acl(std::string_view rel, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    EXPECT_NE(acl, nullptr) << text;
    if (acl == nullptr) return false;
    const int rc = acl_set_file(P(rel).c_str(), type, acl);
    // errno is saved before acl_free, which may overwrite it.
    const int err = errno;
    acl_free(acl);
    if (rc != 0 && (err == ENOTSUP || err == EOPNOTSUPP)) return false;
    EXPECT_EQ(rc, 0) << rel << ": " << std::strerror(err);
    return rc == 0;
  }

  testsupport::TempDir tmp_{"hashpin"};
  std::string vol_;
};

TEST_F(HashPinTest, WalkOfAFixedFolderKeepsItsHashes) {
  File("a.txt", 0644, 10, 1600000000);
  File(".hidden", 0600, 0, 1600000001);
  File("read-only", 0444, 300000, 1600000002);
  Folder("sub", 0750);
  File("sub/acl", 0640, 5, 1600000003);
  Folder("sub/deeper", 0755);
  File("sub/deeper/x", 0600, 1, 1600000004);
  Folder("empty", 0700);
  ASSERT_EQ(symlink("a.txt", P("link").c_str()), 0);
  // lchown changes the owner of the link, not of a.txt.
  ASSERT_EQ(lchown(P("link").c_str(), 1000, 1000), 0);
  SetTime(P("link"), 1600000005);
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
  Finish(P("pipe"), 0620, 1600000006);
  // The default ACL on "sub" is set after its children exist, so they do not inherit it.
  if (!Acl("sub/acl", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,g:5678:rw-,m::rw-,o::---") ||
      !Acl("sub", ACL_TYPE_DEFAULT, "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---") ||
      !Acl("sub", ACL_TYPE_ACCESS, "u::rwx,g::r-x,g:5678:rwx,m::rwx,o::---")) {
    GTEST_SKIP() << "the file system takes no POSIX ACLs";
  }
  // Reapplied after the ACLs are set, so the walk sees the pinned time whatever acl_set_file does
  // to the file's times.
  SetTime(P("sub/acl"), 1600000003);

  auto reader = filesystem::CreateSnapshotlessFilesystemReader(vol_ + "/");
  int64_t read_errors = 0;
  auto [root, err] = BuildTree(Background(), *reader, nullptr, &read_errors);
  ASSERT_FALSE(err) << err.Text();
  // A skipped entry would change the hashes, so none may fail.
  ASSERT_EQ(read_errors, 0);

  std::vector<std::string> got;
  // Explicit stack for a preorder walk. Children are pushed in reverse so they pop in stored
  // order, giving each node followed by its subtree, e.g. "\sub" then "\sub\acl".
  std::vector<const Node*> stack{root.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // Every input is fixed above: names, modes, owners, ACLs, times, sizes.
    got.push_back(n->Path() + " " + Hex(n->AttrHash.Load()) + " " + Hex(n->DataHash.Load()));
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
  const std::vector<std::string> want = {
      "\\ 436ba5918f3454cbecd14925ff297610 f677668ceca6c52165d0173be08e9881",
      "\\.hidden ee26da560d765a3b7830959d14decaf1 25feb32731ffeb254a90ce9fe77bc6a7",
      "\\a.txt 6b0f7c4353c96390cb0a054c0e0d27cd b9ab2d698599c64779f290f423247969",
      "\\empty 5e30f4944669504df3612ea975939798 d41d8cd98f00b204e9800998ecf8427e",
      "\\link 7ba759bcda0111b94a6a902fb162e017 b326797b7b1411b0d4a891cc57669c74",
      "\\pipe 26e72b4b6a81efc334d495fea4ed45af 97d32bf8d38d2a24979a75dd87a99126",
      "\\read-only 73e3c3613dfbf19b8b600ad810b33ecb f9fd8c04192994f34c521274d5c323e5",
      "\\sub 11def7afa2b36d5af13032ef26d93f78 d04bc9e6924d6b5841d78772e61635cc",
      "\\sub\\acl b746aca16e0062c88d8d9c4921e882c0 8e2ff3567283d6b9ec89db3ff1f98402",
      "\\sub\\deeper 665f26f856b6321c81d4b7a76a689e2a f2ba31e4af01df95ba8a1ed65467b643",
      "\\sub\\deeper\\x 5a41353a7ae797d69c75145e02877f93 28b2d27cb83c59f6731b817853c0cfe5",
  };
  EXPECT_EQ(got, want);

  // What the first backup would store, and the tree hash it reports.
  std::filesystem::create_directory(tmp_ / "db");
  auto [db, dberr] = CreateSQLiteTreeDataProvider(tmp_ / "db");
  ASSERT_FALSE(dberr) << dberr.Text();
  // Against the new, empty database every node comes back as a change.
  auto [changes, cerr] = CompareTree(Background(), root.get(), *db);
  ASSERT_FALSE(cerr);
  std::vector<Item> items(changes.changes.begin(), changes.changes.end());
  // The explicit "&db = db" capture is needed because a lambda cannot capture a structured binding
  // before C++20.
  ASSERT_FALSE(db->WithTransaction([&, &db = db] { return SerializeChanges(Background(), items, *db); }));
  EXPECT_EQ(db->GetTreeHash().value, "baf02cb812c08bd2de3af8f4fcd6592a");
  // Close is checked so a failed write surfaces here.
  ASSERT_FALSE(db->Close());
}

}  // namespace
}  // namespace strova::tree
