/*
 * Tests the link between real files and descriptors. GetNamedSecurityInfo reads a file's owner,
 * group, mode and POSIX ACLs into descriptor bytes, and SetNamedSecurityInfo writes a parsed
 * owner, group and DACL back. SetFileAttributes and SetFileTimes map attribute bits and times onto
 * the file. Each test works in a fresh temporary folder, sets ACLs through libacl and checks the
 * results with stat, lstat and acl_extended_file. Symbolic links are expected to be changed
 * themselves, with their targets left alone.
 */
#include "platform/fs/security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

class SecurityTest : public ::testing::Test {
 protected:

  // Creates a one-byte file, then sets its mode with chmod, so the umask does not shape the
  // permission bits.
  std::string File(const std::string& name, mode_t mode) {
    std::string p = dir_ + "/" + name;
    testsupport::WriteFile(p, "x");
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Sets an access or default ACL from libacl's short text form, such as u::rw-,g::r--,o::---.
  static void SetAcl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << std::strerror(errno);
    acl_free(acl);
  }
  // Uses EXPECT rather than ASSERT so that it can return a value; on failure the caller gets
  // whatever the parse produced.
  static SecurityDescriptor Parsed(const std::string& path) {
    auto [blob, err] = GetNamedSecurityInfo(path);
    EXPECT_FALSE(err) << err.Text();
    auto [sd, perr] = ParseSecurityDescriptor(blob);
    EXPECT_FALSE(perr);
    return sd;
  }
  // Writes the owner, group and DACL together, as a restore would. The dereferences need a
  // descriptor that has all three, such as one read by GetNamedSecurityInfo.
  static Error Apply(const std::string& path, const std::string& blob) {
    auto [sd, err] = ParseSecurityDescriptor(blob);
    if (err) return err;
    uint32_t info = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    return SetNamedSecurityInfo(path, info, &*sd.owner, &*sd.group, &*sd.dacl);
  }
  // lstat reports a symbolic link itself, and the mask keeps the permission bits plus setuid,
  // setgid and sticky.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_{"strova-sec"};
  const std::string dir_ = tmp_.path();
};

TEST_F(SecurityTest, DescriptorCarriesAccessAndDefaultAcls) {
  std::string f = File("f", 0640);
  SetAcl(f, ACL_TYPE_ACCESS, "u::rw-,u:1001:r--,g::r--,m::r--,o::---");
  PosixDacl p = PosixFromDacl(*Parsed(f).dacl);
  EXPECT_EQ(p.mode, 0640u);
  EXPECT_THAT(p.access, ::testing::Contains(PosixAclEntry{kAclTagUser, 4, 1001}));
  // A plain file has no default ACL to carry.
  EXPECT_TRUE(p.default_acl.empty());

  std::string d = dir_ + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
  SetAcl(d, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,g:60:rwx,m::rwx,o::---");
  PosixDacl pd = PosixFromDacl(*Parsed(d).dacl);
  // A directory with only a default ACL still reports three access entries, the ones its mode
  // gives.
  EXPECT_EQ(pd.access.size(), 3u);
  EXPECT_THAT(pd.default_acl, ::testing::Contains(PosixAclEntry{kAclTagGroup, 7, 60}));
}

TEST_F(SecurityTest, ApplyingADescriptorReproducesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string src = dir_ + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(src.c_str(), 02770), 0);
  SetAcl(src, ACL_TYPE_ACCESS, "u::rwx,u:1001:r-x,g::rwx,g:50:r--,m::rwx,o::---");
  SetAcl(src, ACL_TYPE_DEFAULT, "u::rwx,u:1001:rwx,g::r-x,m::rwx,o::---");
  auto [want, err] = GetNamedSecurityInfo(src);
  ASSERT_FALSE(err);

  std::string dst = dir_ + "/dst";
  ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
  ASSERT_FALSE(Apply(dst, want));
  auto [got, gerr] = GetNamedSecurityInfo(dst);
  ASSERT_FALSE(gerr);
  // Comparing the bytes checks owner, group, mode, and both access and default ACLs at once.
  EXPECT_EQ(got, want);
  // The setgid mode 02770 comes from the descriptor, even though dst was created 0700.
  EXPECT_EQ(Mode(dst), 02770u);
}

// A descriptor read from a file without extended entries, applied to a file that has them, must
// remove the extended ACL and set the plain file's mode, 0604.
TEST_F(SecurityTest, AModeOnlyDescriptorDropsAnExtendedAcl) {
  std::string plain = File("plain", 0604);
  auto [want, err] = GetNamedSecurityInfo(plain);
  ASSERT_FALSE(err);
  std::string f = File("f", 0600);
  SetAcl(f, ACL_TYPE_ACCESS, "u::rw-,u:1001:rw-,g::---,m::rw-,o::---");
  ASSERT_EQ(acl_extended_file(f.c_str()), 1);
  ASSERT_FALSE(Apply(f, want));
  EXPECT_EQ(acl_extended_file(f.c_str()), 0);
  EXPECT_EQ(Mode(f), 0604u);
}

TEST_F(SecurityTest, NeverFollowsALink) {
  std::string target = File("target", 0600);
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string other = File("other", 0777);
  auto [blob, err] = GetNamedSecurityInfo(other);
  ASSERT_FALSE(err);
  // Applying a 0777 descriptor through the link must leave the target at 0600.
  ASSERT_FALSE(Apply(link, blob));
  EXPECT_EQ(Mode(target), 0600u);

  ASSERT_FALSE(SetFileAttributes(link, FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Mode(target), 0600u);
}

TEST_F(SecurityTest, RefusesAnIncompleteAcl) {
  std::string f = File("f", 0644);
  PosixSecurity sec;
  sec.mode = 0644;
  // A named user without a mask entry.
  sec.access = {{kAclTagUserObj, 6, kAclNoId},
                {kAclTagUser, 4, 1001},
                {kAclTagGroupObj, 4, kAclNoId},
                {kAclTagOther, 4, kAclNoId}};
  auto [sd, err] = ParseSecurityDescriptor(BuildSecurityDescriptor(sec));
  ASSERT_FALSE(err);
  Error e = SetNamedSecurityInfo(f, DACL_SECURITY_INFORMATION, nullptr, nullptr, &*sd.dacl);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("incomplete POSIX ACL"));
}

TEST_F(SecurityTest, ReadOnlyBitTogglesWritePermission) {
  std::string f = File("f", 0664);
  // READONLY clears every write bit, so 0664 becomes 0444; HIDDEN has no effect on the mode.
  ASSERT_FALSE(SetFileAttributes(f, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Mode(f), 0444u);
  // Clearing READONLY restores only the owner's write bit, so 0444 becomes 0644 rather than the
  // earlier 0664. A second call changes nothing.
  ASSERT_FALSE(SetFileAttributes(f, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Mode(f), 0644u);
  ASSERT_FALSE(SetFileAttributes(f, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(Mode(f), 0644u);

  std::string d = dir_ + "/d";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_FALSE(SetFileAttributes(d, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  // For a directory, READONLY leaves the mode as it was.
  EXPECT_EQ(Mode(d), 0755u);
  // A missing path gives an error.
  EXPECT_TRUE(SetFileAttributes(dir_ + "/missing", 0));
}

TEST_F(SecurityTest, TimesChangeTheLinkItself) {
  std::string target = File("target", 0644);
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct stat before {};
  ::stat(target.c_str(), &before);

  auto [fd, err] = OpenForTimes(link);
  ASSERT_FALSE(err);
  const uint64_t at = FiletimeFromTimespec(1000000000, 100);
  const uint64_t mt = FiletimeFromTimespec(1100000000, 123456700);
  ASSERT_FALSE(SetFileTimes(fd.Get(), link, at, mt));

  struct stat l {}, t {};
  ::lstat(link.c_str(), &l);
  ::stat(target.c_str(), &t);
  // The link's own times take the asked values, while the target's mtime stays as it was.
  EXPECT_EQ(l.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(l.st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(l.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(t.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(t.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace strova::platform::fs
