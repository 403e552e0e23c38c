/*
 * Exercises listing, single-entry reads and restores on real entries in a temporary folder, and
 * checks the results with lstat and the POSIX ACL library. The fixture makes one folder per test
 * and captures the log, so a test can assert which warnings a call gave. Tests skip themselves
 * when the file system takes no POSIX ACLs, cannot store a large ACL, or the process is not root.
 * Restore tests set known times and modes first, so a step that was never reached shows up as an
 * unchanged value.
 */
#include "filesystem/file_metadata.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/find_data.h"
#include "platform/fs/security_descriptor.h"
#include "log/log.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::filesystem {
namespace {

namespace pfs = platform::fs;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::WriteFile;

class FileMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The chmod after writing makes the mode exactly `mode`, whatever the umask gave the new file.
  std::string File(const std::string& name, const std::string& content = "x", mode_t mode = 0644) {
    std::string p = Path(name);
    WriteFile(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Zero-initialised, so a failed lstat returns an all-zero struct rather than stale data.
  static struct stat Lstat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  static void SetTimes(const std::string& p, int64_t atime_ns, int64_t mtime_ns) {
    // Splits nanoseconds into seconds and remainder, e.g. 1500000000123456789 becomes {1500000000,
    // 123456789}; AT_SYMLINK_NOFOLLOW sets the times of a link itself.
    struct timespec ts[2] = {{atime_ns / 1000000000, atime_ns % 1000000000},
                             {mtime_ns / 1000000000, mtime_ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  static FileInfo Stat(const std::string& p) {
    // A read failure is a non-fatal expectation here, and the caller then gets a default FileInfo.
    auto [fi, err] = StatFile(p);
    EXPECT_FALSE(err) << err.Text();
    return fi;
  }

  // False when the file system takes no POSIX ACLs.
  static bool SetAcl(const std::string& p, const char* text) {
    // Text the library cannot parse also counts as "no ACLs" and returns false.
    acl_t acl = acl_from_text(text);
    if (acl == nullptr) return false;
    const bool ok = acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return ok;
  }

  // Declared before dir_, so the folder exists by the time SetUp copies its path.
  testsupport::TempDir tmp_{"strova-md"};
  std::string dir_;
  // Captures the log for the whole test; tests that compare warnings call Clear between steps.
  testsupport::LogCapture log_;
};

// A name that is not UTF-8 cannot travel to the service: the entry is left
// out and reported as unread, which the backup counts and warns about (a
// bounded number of them); the listing itself logs nothing per entry.
TEST_F(FileMetadataTest, NamesThatAreNotUtf8AreSkippedAndReported) {
  // Only the first name is valid UTF-8, so it is the only entry the listing may return.
  File("ok-\xc3\xa9");
  File("bad-\xff");
  File("overlong-\xc0\xaf");
  auto fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> unread;
  auto [list, err] = TraverseOpenDirectory(fd, dir_, &unread);
  ::close(fd);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "ok-\xc3\xa9");
  // Sorted because the order in which the folder yields the two skipped names is not fixed.
  std::sort(unread.begin(), unread.end());
  EXPECT_EQ(unread, (std::vector<std::string>{"bad-\xff", "overlong-\xc0\xaf"}));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Skipping entry")));
}

// An ACL with more entries than a descriptor's DACL can hold is backed up as
// owner, group and mode, with a warning, and counted by the walk. Large ACLs
// need a file system that stores them (tmpfs does; ext4 without large
// attributes does not).
TEST(LargeAclTest, TooLargeAclKeepsOwnerGroupAndModeAndIsMarked) {
  // mkdtemp replaces the trailing XXXXXX in place, and a null result means no folder could be made
  // there.
  char tmpl[] = "/dev/shm/strova-acl-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm here to hold a large ACL";
  const std::string dir = tmpl;
  // Its destructor removes the folder on every exit, including GTEST_SKIP and a failed ASSERT,
  // because both return from the test body.
  struct Remove {
    std::string d;
    ~Remove() { std::filesystem::remove_all(d); }
  } remove{dir};
  const std::string file = dir + "/big";
  WriteFile(file, "x");
  std::string text = "user::rw-\n";
  // Adds 3,000 named-user entries (uids 2000 through 4999); the entries after the loop complete a
  // valid access ACL with a mask.
  for (int uid = 2000; uid < 5000; ++uid) text += "user:" + std::to_string(uid) + ":r--\n";
  text += "group::r--\nmask::r--\nother::---\n";
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr);
  const int rc = acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  if (rc != 0) GTEST_SKIP() << "this file system cannot hold a 3,000-entry ACL";

  // A local capture, since this plain TEST has no fixture member.
  testsupport::LogCapture log;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // No `unread` vector: a reduced ACL is still listed, it is just marked.
  auto [list, err] = TraverseOpenDirectory(fd, dir);
  ::close(fd);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].acl_reduced);
  // A listing leaves the warning to the walk, which bounds them.
  EXPECT_THAT(log.Text(), Not(HasSubstr("ACL too large")));
  // A single entry is warned about where it is read.
  auto [one, serr] = StatFile(file);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_TRUE(one.acl_reduced);
  auto [sd, perr] = pfs::ParseSecurityDescriptor(list[0].ACL);
  ASSERT_FALSE(perr) << perr.Text();
  // Three access entries, which is what remains of the ACL after it is reduced to owner, group and
  // mode.
  EXPECT_EQ(pfs::PosixFromDacl(*sd.dacl).access.size(), 3u);
  EXPECT_THAT(log.Text(), HasSubstr("ACL too large"));
  // The warning names the file, so a reader can tell which entry lost its ACL.
  EXPECT_THAT(log.Text(), HasSubstr("big"));
}

TEST_F(FileMetadataTest, ListsEveryKindOfEntry) {
  File("file", "12345");
  File(".hidden");
  // Contains a backslash, so it cannot form a volume-relative path and must be absent from the
  // listing.
  File("back\\slash");
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);

  auto [list, err] = TraverseDirectory(dir_);
  ASSERT_FALSE(err) << err.Text();
  std::map<std::string, FileInfo> by_name;
  for (const FileInfo& fi : list) by_name[fi.Name] = fi;
  // file, .hidden, sub, link and fifo; the backslash name is the one left out.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name.count("back\\slash"), 0u);
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Skipping entry")));

  EXPECT_EQ(by_name["file"].Type, FILE_FILE);
  EXPECT_EQ(by_name["file"].Size, 5u);
  // A plain name gets only the normal attribute, and a leading dot gets the hidden attribute (next
  // check).
  EXPECT_EQ(by_name["file"].Attrs, pfs::FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(pfs::IsValidSecurityDescriptor(by_name["file"].ACL));
  EXPECT_EQ(by_name[".hidden"].Attrs, pfs::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(by_name["sub"].Type, FILE_DIRECTORY);
  // A folder's size is reported as 0 whatever the file system says.
  EXPECT_EQ(by_name["sub"].Size, 0u);
  EXPECT_EQ(by_name["link"].Type, FILE_SYMLINK);
  EXPECT_EQ(by_name["fifo"].Type, FILE_OTHER);
  struct stat st = Lstat(Path("file"));
  // ModTime is nanoseconds truncated to 100 ns steps, e.g. tv_nsec 123456789 reads as 123456700.
  EXPECT_EQ(by_name["file"].ModTime, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec / 100 * 100);
}

// An empty folder is no error and gives an empty list; a missing path and a regular file both
// fail.
TEST_F(FileMetadataTest, EmptyAndMissingFolders) {
  auto [empty, err] = TraverseDirectory(dir_);
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.empty());
  auto [missing, merr] = TraverseDirectory(Path("missing"));
  EXPECT_TRUE(merr);
  File("plain");
  EXPECT_TRUE(TraverseDirectory(Path("plain")).err);
}

TEST_F(FileMetadataTest, SingleEntries) {
  // The trailing slash still yields the folder itself, with an empty Name and a non-empty
  // descriptor.
  FileInfo root = Stat(dir_ + "/");
  EXPECT_EQ(root.Type, FILE_DIRECTORY);
  EXPECT_EQ(root.Size, 0u);
  EXPECT_TRUE(root.Name.empty());
  EXPECT_FALSE(root.ACL.empty());

  // The target does not exist, yet the entry reads as a link because links are not followed.
  ASSERT_EQ(::symlink("/nonexistent", Path("dangling").c_str()), 0);
  EXPECT_EQ(Stat(Path("dangling")).Type, FILE_SYMLINK);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(Stat(Path("fifo")).Type, FILE_OTHER);
  EXPECT_TRUE(StatFile(Path("missing")).err);
}

TEST_F(FileMetadataTest, RestoreReproducesWhatWasRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // Root's chown at 293 clears the set-user-ID bit of a regular file, so the mode is set again
  // after it.
  std::string src = File("src", "data", 04750);
  ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(src.c_str(), 04750), 0);
  // The mask rwx is what widens the group bits; see the check at 313.
  acl_t acl = acl_from_text("u::rwx,u:1001:r-x,u:1002:rw-,g::r-x,g:60:r--,m::rwx,o::---");
  ASSERT_EQ(acl_set_file(src.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  SetTimes(src, 1500000000123456789LL, 1400000000987654321LL);
  FileInfo want = Stat(src);

  std::string dst = File("dst", "other", 0600);
  ASSERT_FALSE(RestoreFileMetadata(dst, want));
  FileInfo got = Stat(dst);
  EXPECT_EQ(got.ModTime, want.ModTime);
  // 1400000000987654321 ns read back truncated to 100 ns steps.
  EXPECT_EQ(got.ModTime, 1400000000987654300LL);
  EXPECT_EQ(got.AccessTime, want.AccessTime);
  EXPECT_EQ(got.Attrs, want.Attrs);
  EXPECT_EQ(got.ACL, want.ACL);
  struct stat st = Lstat(dst);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The mask entry rwx makes the group bits rwx; the set-user-ID bit stays.
  EXPECT_EQ(st.st_mode & 07777, 04770u);
  EXPECT_EQ(st.st_mode & 07777, Lstat(src).st_mode & 07777);

  // Writing back what was read changes nothing.
  ASSERT_FALSE(RestoreFileMetadata(dst, got));
  FileInfo again = Stat(dst);
  EXPECT_EQ(again.ModTime, got.ModTime);
  EXPECT_EQ(again.AccessTime, got.AccessTime);
  EXPECT_EQ(again.ACL, got.ACL);
}

TEST_F(FileMetadataTest, EqualDescriptorIsNotWritten) {
  std::string f = File("f");
  auto [acl, err] = getFileACL(f);
  ASSERT_FALSE(err);
  struct stat before = Lstat(f);
  ::usleep(20000);
  ASSERT_FALSE(setFileACL(f, acl));
  struct stat after = Lstat(f);
  // An unchanged ctime shows the equal descriptor was not written at all.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  pfs::PosixSecurity other;
  other.uid = before.st_uid;
  other.gid = before.st_gid;
  other.mode = 0600;
  // A descriptor that differs only in mode is written, and the mode follows it.
  ASSERT_FALSE(setFileACL(f, pfs::BuildSecurityDescriptor(other)));
  EXPECT_EQ(Lstat(f).st_mode & 07777, 0600u);
}

TEST_F(FileMetadataTest, EmptyAclStillWritesAttributesAndTimes) {
  std::string f = File("f", "x", 0644);
  FileMetadata m;
  // READONLY removes the write bits, so 0644 becomes 0444.
  m.Attrs = pfs::FILE_ATTRIBUTE_READONLY;
  m.ModTime = 1300000000000000000LL;
  m.AccessTime = 1200000000000000000LL;
  ASSERT_FALSE(RestoreFileMetadata(f, m));
  // An empty ACL gives only a warning; the attributes and times are still written.
  EXPECT_THAT(log_.Text(), HasSubstr("ACL is empty"));
  struct stat st = Lstat(f);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
}

TEST_F(FileMetadataTest, DescriptorFailuresStopBeforeTheTimes) {
  pfs::PosixSecurity sec;
  sec.mode = 0600;
  std::string no_dacl = pfs::BuildSecurityDescriptor(sec);
  // Clearing the DACL-present flag in the control field makes the descriptor read as having none.
  no_dacl[2] = static_cast<char>(no_dacl[2] & ~pfs::SE_DACL_PRESENT);
  struct Case {
    const char* name;
    std::string acl;
    std::string error;
    // The error code the failure must carry, or nullopt where it carries none.
    std::optional<int> code;
  } cases[] = {
      {"no DACL", no_dacl, "The object identifier does not represent a valid object.", 4312},
      {"garbage", std::string("\x01\x02\x03", 3), "invalid security descriptor", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = File(c.name, "x", 0644);
    // 1e18 ns is 1e9 s; the check at 385 relies on these times staying unchanged.
    SetTimes(f, 1000000000000000000LL, 1000000000000000000LL);
    FileMetadata m;
    m.Attrs = pfs::FILE_ATTRIBUTE_READONLY;
    m.ACL = c.acl;
    m.ModTime = 1300000000000000000LL;
    Error err = RestoreFileMetadata(f, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // The code must match too, so the two kinds of failure stay distinguishable to callers.
    EXPECT_EQ(CodeOf(err), c.code);
    struct stat st = Lstat(f);
    EXPECT_EQ(st.st_mode & 07777, 0444u);       // attributes came first
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);  // times were not reached
  }
}

TEST_F(FileMetadataTest, ForeignOwnerIsSkippedWithAWarning) {
  std::string f = File("f", "x", 0644);
  struct stat before = Lstat(f);
  pfs::PosixSecurity sec;
  sec.mode = 0640;
  std::string blob = pfs::BuildSecurityDescriptor(sec);
  // Turn the owner S-1-22-1-0 into S-1-5-21-0, which names no Unix user.
  ASSERT_EQ(blob[20 + 7], 22);
  blob[20 + 7] = 5;
  blob[20 + 8] = 21;
  // A foreign owner is a warning, not an error: the call succeeds and writes the rest.
  ASSERT_FALSE(setFileACL(f, blob));
  EXPECT_THAT(log_.Text(), HasSubstr("Owner SID is not valid"));
  EXPECT_THAT(log_.Text(), HasSubstr("SID=S-1-5-21-0"));
  struct stat after = Lstat(f);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // The owner is kept, but the descriptor's mode is still applied.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Only the owner was altered, so there must be no warning about the group.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Group SID is not valid")));
}

// Through an open descriptor (the restore's written file) the outcome is
// what the path-based steps give: the same bits, descriptor, times and
// errors, warnings included; also when the owner, group and mode come from
// the open instead of a stat (the read-only case changes the mode between
// the two steps that use it).
TEST_F(FileMetadataTest, OpenFileGetsWhatTheNamedFileGets) {
  // The process's own owner and group, so the mode-only descriptor asks for no change of owner.
  struct stat me = Lstat(File("me"));
  pfs::PosixSecurity mode_only;
  mode_only.uid = me.st_uid;
  mode_only.gid = me.st_gid;
  mode_only.mode = 0640;
  pfs::PosixSecurity no_dacl_sec;
  no_dacl_sec.mode = 0600;
  std::string no_dacl = pfs::BuildSecurityDescriptor(no_dacl_sec);
  no_dacl[2] = static_cast<char>(no_dacl[2] & ~pfs::SE_DACL_PRESENT);
  std::string extended;
  {
    std::string src = File("acl-src", "x", 0640);
    // Left empty when the file system takes no POSIX ACLs; that case is then skipped at 444.
    if (SetAcl(src, "u::rw-,u:1234:r--,g::r--,m::r--,o::---")) extended = Stat(src).ACL;
  }
  struct Case {
    const char* name;
    std::string acl;
    uint64_t attrs;
    // Lets a case start from a file that already has an extended ACL, which the restore must
    // replace.
    const char* start_acl;  // an ACL the file has before, or null
  } cases[] = {
      {"mode only", pfs::BuildSecurityDescriptor(mode_only), 0, nullptr},
      {"mode only over an extended ACL", pfs::BuildSecurityDescriptor(mode_only), 0,
       "u::rw-,u:1234:r--,g::r--,m::r--,o::---"},
      {"read-only", pfs::BuildSecurityDescriptor(mode_only), pfs::FILE_ATTRIBUTE_READONLY, nullptr},
      {"empty", "", pfs::FILE_ATTRIBUTE_READONLY, nullptr},
      {"no DACL", no_dacl, 0, nullptr},
      {"extended", extended, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.acl.empty() && std::string(c.name) == "extended") continue;  // no POSIX ACLs here
    FileMetadata m;
    m.Attrs = c.attrs;
    m.ACL = c.acl;
    m.ModTime = 1300000000123456700LL;
    m.AccessTime = 1200000000000000000LL;
    // The same times before, for the cases that fail before setting them.
    const struct timespec before[2] = {{1000, 0}, {2000, 0}};
    const std::string named = File(std::string(c.name) + "-named", "data", 0600);
    // Skips a case whose starting ACL this file system cannot hold.
    if (c.start_acl != nullptr && !SetAcl(named, c.start_acl)) continue;
    ASSERT_EQ(::utimensat(AT_FDCWD, named.c_str(), before, AT_SYMLINK_NOFOLLOW), 0);
    log_.Clear();
    // The path-based result is the reference that each descriptor-based run must reproduce.
    const Error by_name = RestoreFileMetadata(named, m);
    const std::string named_log = log_.Text();
    // Each case runs twice: with the owner and mode taken from the open, and with the function
    // doing its own fstat.
    for (bool with_known : {false, true}) {
      SCOPED_TRACE(with_known ? "owner and mode as opened" : "stat of the descriptor");
      const std::string open = File(std::string(c.name) + (with_known ? "-known" : "-open"), "data", 0600);
      if (c.start_acl != nullptr) {
        ASSERT_TRUE(SetAcl(open, c.start_acl));
      }
      ASSERT_EQ(::utimensat(AT_FDCWD, open.c_str(), before, AT_SYMLINK_NOFOLLOW), 0);
      log_.Clear();
      // O_NOFOLLOW makes the open fail on a link, so the descriptor is the file itself.
      const int fd = ::open(open.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      // Captured right after the open, as the `known` argument is expected to describe the file as
      // opened.
      pfs::OwnerMode known{st.st_uid, st.st_gid, st.st_mode};
      const Error by_fd = RestoreOpenFileMetadata(fd, open, m, with_known ? &known : nullptr);
      ::close(fd);
      // Compares both the error text and whether there was an error at all, so "no error" and
      // "empty message" cannot be confused.
      EXPECT_EQ(by_fd.Text(), by_name.Text());
      EXPECT_EQ(static_cast<bool>(by_fd), static_cast<bool>(by_name));
      const std::string open_log = log_.Text();
      // The same warnings must appear by both routes, not only the same result.
      for (const char* warning : {"ACL is empty", "level=WARN"}) {
        EXPECT_EQ(open_log.find(warning) != std::string::npos, named_log.find(warning) != std::string::npos)
            << warning;
      }
      // The end state of both files must match: times, attributes, descriptor and permission bits.
      const FileInfo want = Stat(named), got = Stat(open);
      EXPECT_EQ(got.ModTime, want.ModTime);
      EXPECT_EQ(got.AccessTime, want.AccessTime);
      EXPECT_EQ(got.Attrs, want.Attrs);
      EXPECT_EQ(got.ACL, want.ACL);
      EXPECT_EQ(Lstat(open).st_mode & 07777, Lstat(named).st_mode & 07777);
    }
  }
}

TEST_F(FileMetadataTest, TimesOfAMissingEntry) {
  Error err = setFileTimes(Path("missing"), 0, 0, 0);
  ASSERT_TRUE(err);
  // The failure comes from opening the entry, before any time is set.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open file: "));
}

// A listing reads every entry's ACLs through the folder it opened: a folder
// swapped for a link after it was opened must not lend the entries the ACLs
// of the folder the link leads to.
TEST_F(FileMetadataTest, ListingReadsAclsInTheFolderItOpened) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("decoy").c_str(), 0755), 0);
  const std::string real = File("real/f", "x", 0640);
  File("decoy/f", "x", 0640);
  if (!SetAcl(real, "u::rw-,u:1234:r--,g::r--,m::r--,o::---")) GTEST_SKIP() << "no POSIX ACLs here";
  // Opened before the swap, so the listing must work through this descriptor and not through the
  // name.
  int fd = ::open(Path("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pfs::UniqueFd folder(fd);
  ASSERT_EQ(::rename(Path("real").c_str(), Path("moved").c_str()), 0);
  // The old name now leads to decoy, so anything that looked the folder up by name would read the
  // wrong ACLs.
  ASSERT_EQ(::symlink("decoy", Path("real").c_str()), 0);

  auto [list, err] = TraverseOpenDirectory(folder.Get(), Path("real"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  auto [want, werr] = getFileACL(Path("moved/f"));
  ASSERT_FALSE(werr);
  auto [decoy, derr] = getFileACL(Path("decoy/f"));
  ASSERT_FALSE(derr);
  // The two ACLs must differ, or the test could not tell which folder was read.
  ASSERT_NE(want, decoy);
  EXPECT_EQ(list[0].ACL, want);
}

// Folders deeper than the longest path the kernel takes by name are listed
// with their entries' ACLs.
TEST_F(FileMetadataTest, ListingBeyondThePathLengthLimit) {
  // Same mode and ACL as the deep file, so its descriptor is the value the listing must give.
  const std::string ref = File("ref", "x", 0640);
  if (!SetAcl(ref, "u::rw-,u:1234:r--,g::r--,m::r--,o::---")) GTEST_SKIP() << "no POSIX ACLs here";
  const std::string name(200, 'd');
  std::string path = dir_;
  std::vector<pfs::UniqueFd> chain;
  // The chain starts at the temporary folder; each later descriptor is opened relative to the one
  // before it.
  chain.emplace_back(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Removes the chain from the bottom up: no path reaches its lower part.
  struct Cleanup {
    std::vector<pfs::UniqueFd>& chain;
    const std::string& name;
    ~Cleanup() {
      // Removes the file from the deepest folder first, then each folder from its parent's
      // descriptor.
      if (chain.size() > 1) ::unlinkat(chain.back().Get(), "f", 0);
      while (chain.size() > 1) {
        chain.pop_back();
        ::unlinkat(chain.back().Get(), name.c_str(), AT_REMOVEDIR);
      }
    }
  } cleanup{chain, name};
  // Each step adds 201 characters, so the loop ends with a path longer than 4096 that no name
  // lookup can reach.
  while (path.size() <= 4096 + 300) {
    ASSERT_EQ(::mkdirat(chain.back().Get(), name.c_str(), 0755), 0);
    chain.emplace_back(::openat(chain.back().Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(chain.back().Valid());
    path += "/" + name;
  }
  // Created relative to the deepest descriptor; O_EXCL makes sure the file is new.
  int fd = ::openat(chain.back().Get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  pfs::UniqueFd file(fd);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  acl_t acl = acl_from_text("u::rw-,u:1234:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  // The ACL is set through the descriptor because the path is too long to name.
  ASSERT_EQ(acl_set_fd(fd, acl), 0);
  acl_free(acl);

  auto [list, err] = TraverseOpenDirectory(chain.back().Get(), path);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "f");
  auto [want, werr] = getFileACL(ref);
  ASSERT_FALSE(werr);
  EXPECT_EQ(list[0].ACL, want);
}

}  // namespace
}  // namespace strova::filesystem
