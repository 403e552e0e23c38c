#include "platform/fs/restore_target.h"

#include "platform/fs/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteFile;

class RestoreTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    stdfs::create_directories(root_ + "/a");
    stdfs::create_directories(outside_ + "/keep");
    WriteFile(outside_ + "/keep/f", "outside");
    stdfs::create_directory_symlink(outside_, root_ + "/a/link");
    WriteFile(root_ + "/a/file", "0123456789");
  }

  testsupport::TempDir tmp_{"strova-rt"};
  std::string root_;
  std::string outside_;
};

TEST_F(RestoreTargetTest, CreatesFoldersAndNeverFollowsALinkOnTheWay) {
  auto [fd, err] = OpenFolderBeneath(root_, "a/b/c", true, 0755);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(stdfs::is_directory(root_ + "/a/b/c"));
  EXPECT_EQ(stdfs::status(root_ + "/a/b/c").permissions() & stdfs::perms::owner_all, stdfs::perms::owner_all);

  for (const char* rel : {"a/link", "a/link/keep", "a/link/new", "a/file/x", "a/../a"}) {
    auto [bad, berr] = OpenFolderBeneath(root_, rel, true, 0755);
    EXPECT_TRUE(berr) << rel;
  }
  EXPECT_FALSE(stdfs::exists(outside_ + "/new"));
}

// The root itself is reached from "/": a link anywhere on its way is named,
// and a relative root is refused rather than taken from the working folder.
TEST_F(RestoreTargetTest, ReachesTheRootFromTheTopWithoutFollowingALink) {
  const std::string link = tmp_ / "root-link";
  stdfs::create_directory_symlink(root_, link);
  for (const std::string& root : {link, link + "/a", link + "/a/new"}) {
    auto [fd, err] = OpenFolderBeneath(root, "b", true, 0755);
    EXPECT_TRUE(Is(err, kErrLinkOnTheWay)) << root << ": " << err.Text();
  }
  EXPECT_FALSE(stdfs::exists(root_ + "/a/new"));
  auto [rel, rerr] = OpenFolderBeneath("strova-relative-root", "", true, 0755);
  EXPECT_TRUE(rerr);
  EXPECT_FALSE(stdfs::exists("strova-relative-root"));

  auto [made, merr] = OpenFolderBeneath(tmp_ / "new/base", "", true, 0700);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "new/base"));
  auto [below, berr] = OpenFolderBelow(made.Get(), tmp_ / "new/base", "x/y", true, 0700);
  ASSERT_FALSE(berr) << berr.Text();
  auto [list, lerr] = ReopenForListing(made.Get(), tmp_ / "new/base");
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(SortedNames(list.Get(), "base").value, std::vector<std::string>{"x"});
  EXPECT_TRUE(IsNotFound(OpenFolderBeneath(tmp_ / "missing", "", false, 0).err));
}

TEST_F(RestoreTargetTest, OpensOnlyRegularFilesAndNeverTruncates) {
  auto [dir, err] = OpenFolderBeneath(root_, "a", false, 0);
  ASSERT_FALSE(err);
  ASSERT_EQ(::mkfifo((root_ + "/a/fifo").c_str(), 0644), 0);
  stdfs::create_symlink(outside_ + "/keep/f", root_ + "/a/flink");
  for (const char* name : {"fifo", "flink", "link"}) {
    auto [f, ferr] = OpenRegularFileAt(dir.Get(), name, O_WRONLY | O_CREAT, 0644, name);
    EXPECT_TRUE(ferr) << name;
  }
  auto [f, ferr] = OpenRegularFileAt(dir.Get(), "file", O_WRONLY | O_CREAT, 0644, "file");
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_FALSE(WriteAllAt(f.Get(), "AB", 4, "file"));
  EXPECT_EQ(FileSizeOf(f.Get(), "file").value, 10u);
  ASSERT_FALSE(ResizeFile(f.Get(), 6, "file"));
  char buf[16];
  auto [n, rerr] = ReadAt(OpenRegularFileAt(dir.Get(), "file", O_RDONLY, 0, "file").value.Get(), buf, 0, "file");
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(buf, n), "0123AB");

  EXPECT_EQ(ReadAll(PathAt(dir.Get(), "file")), "0123AB");
}

// More parts than one system call takes, some of them empty, land in order.
TEST_F(RestoreTargetTest, WritesGatheredPartsInOrder) {
  auto [dir, err] = OpenFolderBeneath(root_, "a", false, 0);
  ASSERT_FALSE(err);
  auto [f, ferr] = OpenRegularFileAt(dir.Get(), "gathered", O_RDWR | O_CREAT, 0644, "gathered");
  ASSERT_FALSE(ferr) << ferr.Text();
  std::vector<std::string> texts;
  for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string want = "head";
  for (const std::string& t : texts) want += t;
  ASSERT_FALSE(WriteAllAt(f.Get(), "head", 0, "gathered"));
  ASSERT_FALSE(WriteAllAt(f.Get(), std::span<const std::string_view>(parts), 4, "gathered"));
  EXPECT_EQ(ReadAll(root_ + "/a/gathered"), want);
  EXPECT_FALSE(WriteAllAt(f.Get(), std::span<const std::string_view>(), 0, "gathered"));
}

TEST_F(RestoreTargetTest, RemovesTreesWithoutFollowingLinks) {
  stdfs::create_directories(root_ + "/a/sub/deeper");
  WriteFile(root_ + "/a/sub/deeper/f", "x");
  stdfs::create_directory_symlink(outside_, root_ + "/a/sub/deeper/out");
  auto [dir, err] = OpenFolderForListing(root_, "");
  ASSERT_FALSE(err);
  auto [names, lerr] = SortedNames(dir.Get(), root_);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  ASSERT_FALSE(RemoveTreeAt(dir.Get(), "a", root_ + "/a"));
  EXPECT_FALSE(stdfs::exists(root_ + "/a"));
  EXPECT_TRUE(stdfs::exists(outside_ + "/keep/f"));
}

// The purge's deletions act only on what a listing found: a file or folder
// put in the listed one's place stays, a folder is removed only when empty
// (what was moved into it stays with it), a name already gone is no
// failure; a folder is entered only when it is the one listed.
TEST_F(RestoreTargetTest, RemovesAndEntersOnlyWhatWasListed) {
  const std::string dir = root_ + "/p";
  stdfs::create_directories(dir + "/folder");
  WriteFile(dir + "/file", "x");
  auto [dirfd, derr] = OpenFolderForListing(dir, "");
  ASSERT_FALSE(derr) << derr.Text();
  const ChildStat file = StatChildAt(dirfd.Get(), "file", "file").value;
  const ChildStat folder = StatChildAt(dirfd.Get(), "folder", "folder").value;

  stdfs::rename(dir + "/file", dir + "/file-listed");
  WriteFile(dir + "/file", "put in its place");
  stdfs::rename(dir + "/folder", dir + "/folder-listed");
  stdfs::create_directories(dir + "/folder");
  EXPECT_TRUE(Is(RemoveListedAt(dirfd.Get(), "file", file, "file"), kErrEntryChanged));
  EXPECT_TRUE(Is(RemoveListedAt(dirfd.Get(), "folder", folder, "folder"), kErrEntryChanged));
  EXPECT_TRUE(Is(OpenListedFolderAt(dirfd.Get(), "folder", folder, "folder").err, kErrEntryChanged));
  stdfs::remove(dir + "/folder");
  stdfs::create_directory_symlink(dir + "/folder-listed", dir + "/folder");
  EXPECT_TRUE(Is(OpenListedFolderAt(dirfd.Get(), "folder", folder, "folder").err, kErrEntryChanged));
  EXPECT_EQ(ReadAll(dir + "/file"), "put in its place");
  EXPECT_TRUE(stdfs::is_symlink(dir + "/folder"));

  stdfs::remove(dir + "/file");
  stdfs::remove(dir + "/folder");
  stdfs::rename(dir + "/file-listed", dir + "/file");
  stdfs::rename(dir + "/folder-listed", dir + "/folder");
  EXPECT_FALSE(OpenListedFolderAt(dirfd.Get(), "folder", folder, "folder").err);
  WriteFile(dir + "/folder/moved-in", "stays");
  EXPECT_TRUE(RemoveListedAt(dirfd.Get(), "folder", folder, "folder"));
  EXPECT_EQ(ReadAll(dir + "/folder/moved-in"), "stays");
  stdfs::remove(dir + "/folder/moved-in");
  EXPECT_FALSE(RemoveListedAt(dirfd.Get(), "folder", folder, "folder"));
  EXPECT_FALSE(RemoveListedAt(dirfd.Get(), "file", file, "file"));
  EXPECT_FALSE(stdfs::exists(dir + "/file"));
  EXPECT_FALSE(stdfs::exists(dir + "/folder"));
  EXPECT_FALSE(RemoveListedAt(dirfd.Get(), "file", file, "file"));
}

// A walk that writes enters an existing folder only when its caller trusts
// it; the folders it makes itself need no one's word.
TEST_F(RestoreTargetTest, AWalkEntersOnlyTheExistingFoldersItTrusts) {
  stdfs::create_directories(root_ + "/t/found");
  auto [rootfd, err] = OpenFolderBeneath(root_ + "/t", "", false, 0);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> asked;
  std::vector<MadeFolderAt> made;
  FolderWalk walk;
  walk.made = &made;
  walk.trusted = [&](int, int, const std::string& path, bool last) {
    asked.push_back(path + (last ? " (last)" : ""));
    return false;
  };
  ASSERT_FALSE(OpenFolderBelow(rootfd.Get(), root_ + "/t", "new/inner", true, 0700, walk).err);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(made.size(), 2u);
  for (const char* rel : {"found", "found/below"}) {
    auto [fd, ferr] = OpenFolderBelow(rootfd.Get(), root_ + "/t", rel, true, 0700, walk);
    EXPECT_TRUE(Is(ferr, kErrForeignFolder)) << rel << ": " << ferr.Text();
  }
  EXPECT_FALSE(stdfs::exists(root_ + "/t/found/below"));
  EXPECT_EQ(asked, (std::vector<std::string>{root_ + "/t/found (last)", root_ + "/t/found"}));
}

// Who could have put a folder of root's at its name, and whether a found
// folder is more open than a recorded mode (then made its owner's alone).
TEST_F(RestoreTargetTest, TellsWhoCouldHavePlacedAFolderAndNarrowsOneMoreOpenThanRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  struct Case {
    mode_t parent_mode;
    uid_t parent_owner;
    uid_t folder_owner;
    bool placed_by_root_only;
  };
  for (const Case& c : {Case{0755, 0, 0, true}, Case{01777, 0, 0, true}, Case{0777, 0, 0, false},
                        Case{0775, 0, 0, false}, Case{0755, 65534, 0, false}, Case{0755, 0, 65534, false}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.parent_mode << std::dec << " " << c.parent_owner << " "
                                    << c.folder_owner);
    const std::string parent = root_ + "/parent";
    stdfs::remove_all(parent);
    stdfs::create_directories(parent + "/child");
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, 0), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chown((parent + "/child").c_str(), c.folder_owner, 0), 0);
    auto [pfd, perr] = OpenFolderBeneath(parent, "", false, 0);
    ASSERT_FALSE(perr);
    auto [cfd, cerr] = OpenFolderBelow(pfd.Get(), parent, "child", false, 0);
    ASSERT_FALSE(cerr);
    auto [placed, err] = PlacedByRootOnly(pfd.Get(), cfd.Get(), parent + "/child");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(placed, c.placed_by_root_only);
  }

  const std::string dir = root_ + "/open";
  stdfs::create_directories(dir);
  auto [fd, ferr] = OpenFolderBeneath(dir, "", false, 0);
  ASSERT_FALSE(ferr);
  for (auto [now, recorded, more] : {std::tuple{0755, 0700, true}, std::tuple{0750, 0750, false},
                                     std::tuple{0700, 0755, false}, std::tuple{0705, 0750, true}}) {
    ASSERT_EQ(::chmod(dir.c_str(), now), 0);
    EXPECT_EQ(MoreOpenThan(fd.Get(), recorded, dir).value, more) << std::oct << now << " " << recorded;
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_FALSE(NarrowToOwner(fd.Get(), dir));
  EXPECT_EQ(stdfs::status(dir).permissions(), stdfs::perms::owner_all);
}

// Who may write a folder is what the kernel lets write it: an ACL entry
// counts only when it grants writing through the mask, and a user the
// check allows (`also`) may write or own the parent; a walk asked whether
// it may make a folder makes nothing when it may not.
TEST_F(RestoreTargetTest, OnlyAclEntriesThatGrantWritingLetOthersPlaceAFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  constexpr uint32_t kBob = 65532, kAlice = 65533;
  auto acl = [](uint16_t tag, uint16_t perm, uint32_t id = kAclNoId) { return PosixAclEntry{tag, perm, id}; };
  struct Case {
    const char* name;
    uid_t parent_owner;
    mode_t parent_mode;
    std::vector<PosixAclEntry> named;  // with the mask, the parent's ACL beside its mode
    uid_t folder_owner;
    std::optional<uint32_t> also;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"a user who may only read", 0, 0755, {acl(kAclTagUser, 5, kBob), acl(kAclTagMask, 5)}, 0, {}, true},
      {"a user who may write", 0, 0755, {acl(kAclTagUser, 7, kBob), acl(kAclTagMask, 7)}, 0, {}, false},
      {"a user whose writing the mask takes", 0, 0755, {acl(kAclTagUser, 7, kBob), acl(kAclTagMask, 5)}, 0, {}, true},
      {"a group who may write", 0, 0755, {acl(kAclTagGroup, 7, kBob), acl(kAclTagMask, 7)}, 0, {}, false},
      {"the owning group through the mask", 0, 0775, {acl(kAclTagUser, 5, kBob), acl(kAclTagMask, 7)}, 0, {}, false},
      {"the allowed user may write", 0, 0755, {acl(kAclTagUser, 7, kAlice), acl(kAclTagMask, 7)}, kAlice, kAlice,
       true},
      {"the allowed user's own folder", kAlice, 0700, {}, kAlice, kAlice, true},
      {"another user's folder", kAlice, 0700, {}, 0, kBob, false},
      {"sticky, the folder the allowed user's", 0, 01777, {}, kAlice, kAlice, true},
      {"sticky, the folder another user's", 0, 01777, {}, kBob, kAlice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = root_ + "/parent";
    stdfs::remove_all(parent);
    stdfs::create_directories(parent + "/child");
    ASSERT_EQ(::chown((parent + "/child").c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, 0), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    if (!c.named.empty()) {
      std::vector<PosixAclEntry> entries = MinimalAcl(c.parent_mode);
      entries.insert(entries.end(), c.named.begin(), c.named.end());
      std::sort(entries.begin(), entries.end(),
                [](const PosixAclEntry& a, const PosixAclEntry& b) { return std::tie(a.tag, a.id) < std::tie(b.tag, b.id); });
      const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      Error aerr = WriteAcl(fd, false, false, entries, parent);
      ::close(fd);
      if (aerr) GTEST_SKIP() << "no ACLs here: " << aerr.Text();
    }
    auto [pfd, perr] = OpenFolderBeneath(parent, "", false, 0);
    ASSERT_FALSE(perr);
    auto [cfd, cerr] = OpenFolderBelow(pfd.Get(), parent, "child", false, 0);
    ASSERT_FALSE(cerr);
    auto [placed, err] = PlacedOnlyBy(pfd.Get(), cfd.Get(), c.also, parent + "/child");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(placed, c.placed);
    // What is made there could be moved by those who may write it.
    FolderWalk walk;
    walk.may_make = [&](int fd, const std::string& path) {
      EXPECT_EQ(path, parent);
      return OnlyTheseMayRename(fd, c.also, path).value;
    };
    auto [made, merr] = OpenFolderBelow(pfd.Get(), parent, "new", true, 0700, walk);
    EXPECT_EQ(!merr, stdfs::exists(parent + "/new"));
    EXPECT_EQ(Is(merr, kErrForeignFolder), !OnlyTheseMayRename(pfd.Get(), c.also, parent).value);
  }
}

// What is at a target decides how it is opened: only a regular file with
// one link, owned by its recorded owner, that nobody else could have
// opened, is written in place; anything else is replaced by a new owner-only
// file and never opened; a file other than the one compared is refused.
TEST_F(RestoreTargetTest, OpensInPlaceOnlyWhatMayBeWrittenThere) {
  const bool root = ::geteuid() == 0;
  const uint32_t me = ::geteuid();
  const std::string dir = root_ + "/t";
  stdfs::create_directories(dir);
  auto [dirfd, derr] = OpenFolderBeneath(dir, "", false, 0);
  ASSERT_FALSE(derr);
  auto make = [&](const std::string& name, mode_t mode) {
    WriteFile(dir + "/" + name, "old");
    ::chmod((dir + "/" + name).c_str(), mode);
  };
  auto ino = [&](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
  };
  RestoreTarget target;
  TargetRules rules;
  rules.owner = me;

  // Missing: made, owner-only.
  auto [fresh, ferr] = target.OpenTarget(dirfd.Get(), "new", rules, dir + "/new");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_TRUE(fresh.created);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Ours, one link: written in place only when nobody else could have
  // opened it (a descriptor opened before would see the restored data);
  // sized in place when others could read it but not write it.
  struct Case {
    mode_t mode;
    bool size_only;
    bool in_place;
  };
  for (const Case& c : {Case{0600, false, true}, Case{0640, false, false}, Case{0604, false, false},
                        Case{0644, true, true}, Case{0664, true, false}, Case{0606, true, false}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " size_only " << c.size_only);
    stdfs::remove(dir + "/mine");
    make("mine", c.mode);
    const ino_t mine = ino(dir + "/mine");
    TargetRules r = rules;
    r.size_only = c.size_only;
    auto [opened, err] = target.OpenTarget(dirfd.Get(), "mine", r, dir + "/mine");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(opened.created, !c.in_place);
    EXPECT_EQ(ino(dir + "/mine") == mine, c.in_place);
    ASSERT_EQ(::stat((dir + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.in_place ? c.mode : 0600u);
  }
  // Owner-only by its mode, but a named ACL entry says who else may open it.
  stdfs::remove(dir + "/mine");
  make("mine", 0600);
  {
    const int fd = ::open((dir + "/mine").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Error aerr = WriteAcl(fd, false, false,
                          {{kAclTagUserObj, 6, kAclNoId}, {kAclTagUser, 6, 65534}, {kAclTagGroupObj, 0, kAclNoId},
                           {kAclTagMask, 0, kAclNoId}, {kAclTagOther, 0, kAclNoId}},
                          dir + "/mine");
    ::close(fd);
    if (!aerr) {
      const ino_t mine = ino(dir + "/mine");
      auto [opened, err] = target.OpenTarget(dirfd.Get(), "mine", rules, dir + "/mine");
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(opened.created);
      EXPECT_NE(ino(dir + "/mine"), mine);
    }
  }

  // A hard link to a file elsewhere, a FIFO, a link: replaced, untouched.
  WriteFile(outside_ + "/linked", "outside");
  ::chmod((outside_ + "/linked").c_str(), 0644);
  stdfs::create_hard_link(outside_ + "/linked", dir + "/hard");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0666), 0);
  stdfs::create_symlink(outside_ + "/linked", dir + "/sym");
  for (const char* name : {"hard", "fifo", "sym"}) {
    SCOPED_TRACE(name);
    auto [opened, err] = target.OpenTarget(dirfd.Get(), name, rules, dir + "/" + name);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(opened.created);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir + "/" + name)));
    EXPECT_EQ(stdfs::file_size(dir + "/" + name), 0u);
  }
  ASSERT_EQ(::stat((outside_ + "/linked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_nlink, 1u);

  // Another user's file, and root's where another user is the recorded
  // owner: replaced (only root can place them to try).
  if (root) {
    make("theirs", 0644);
    ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
    const ino_t theirs = ino(dir + "/theirs");
    auto [opened, err] = target.OpenTarget(dirfd.Get(), "theirs", rules, dir + "/theirs");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(opened.created);
    EXPECT_NE(ino(dir + "/theirs"), theirs);

    make("roots", 0600);
    const ino_t roots = ino(dir + "/roots");
    TargetRules for_other = rules;
    for_other.owner = 65534;
    auto [replaced, rerr] = target.OpenTarget(dirfd.Get(), "roots", for_other, dir + "/roots");
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_TRUE(replaced.created);
    EXPECT_NE(ino(dir + "/roots"), roots);
  }

  // Not the file compared: refused, left as it is.
  make("swapped", 0644);
  TargetRules same = rules;
  same.same_as = fresh.id;
  auto [refused, rerr] = target.OpenTarget(dirfd.Get(), "swapped", same, dir + "/swapped");
  EXPECT_TRUE(Is(rerr, kErrTargetChanged)) << rerr.Text();
  ASSERT_EQ(::stat((dir + "/swapped").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A narrowed folder given back has the mode and the ACL it was found with,
// its special bits and named entries included.
TEST_F(RestoreTargetTest, AFolderNarrowedAndGivenBackIsAsFound) {
  const std::string dir = root_ + "/shared";
  stdfs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Error aerr = WriteAcl(fd, false, false,
                          {{kAclTagUserObj, 7, kAclNoId}, {kAclTagUser, 5, 65534}, {kAclTagGroupObj, 7, kAclNoId},
                           {kAclTagMask, 7, kAclNoId}, {kAclTagOther, 5, kAclNoId}},
                          dir);
    ::close(fd);
    ASSERT_FALSE(aerr) << aerr.Text();
  }
  auto acl = [&] {
    char buf[256];
    const ssize_t n = ::getxattr(dir.c_str(), "system.posix_acl_access", buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  };
  const std::string found_acl = acl();
  ASSERT_FALSE(found_acl.empty());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  const uint32_t found_mode = st.st_mode & 07777;
  auto [fd, ferr] = OpenFolderBeneath(dir, "", false, 0);
  ASSERT_FALSE(ferr);
  ASSERT_FALSE(NarrowToOwner(fd.Get(), dir));
  ASSERT_NE(acl(), found_acl);
  ASSERT_FALSE(GiveBackMode(fd.Get(), found_mode, dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, found_mode);
  EXPECT_EQ(found_mode, 02775u);
  EXPECT_EQ(acl(), found_acl);
}

}  // namespace
}  // namespace strova::platform::fs
