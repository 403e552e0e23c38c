/*
 * Checks mountinfo parsing on sample lines and escape handling on single fields. It also reads the
 * running process's own table, which must contain a mount at /.
 */
#include "platform/fs/mountinfo.h"

#include <gtest/gtest.h>

namespace strova::platform::fs {
namespace {

TEST(MountInfoTest, ParsesFieldsOptionalTagsAndEscapes) {
  const char* text =
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "46 27 0:40 /@home /home rw,relatime shared:5 master:2 - btrfs /dev/sda2 rw,subvol=/@home\n"
      "50 27 8:17 / /media/My\\040Disk ro,nosuid - vfat /dev/sdb1 rw\n"
      "51 27 8:18 / /srv/data rw - xfs /dev/sdb2 ro,attr2\n"
      "garbage line\n"
      "52 27 0:41 / /run rw - tmpfs tmpfs rw";
  std::vector<MountEntry> m = ParseMountInfo(text);
  // Six lines give five entries: the garbage line has too few fields, and the last line is still
  // read though no newline ends it.
  ASSERT_EQ(m.size(), 5u);

  EXPECT_EQ(m[0].mount_id, 27u);
  EXPECT_EQ(m[1].mount_id, 46u);
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[0].minor, 0u);
  EXPECT_EQ(m[0].root, "/");
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  EXPECT_FALSE(m[0].ReadOnly());

  EXPECT_EQ(m[1].root, "/@home");
  EXPECT_EQ(m[1].mount_point, "/home");
  EXPECT_EQ(m[1].fs_type, "btrfs");
  EXPECT_EQ(m[1].source, "/dev/sda2");
  // The super options are kept as raw text, without unescaping.
  EXPECT_EQ(m[1].super_options, "rw,subvol=/@home");

  EXPECT_EQ(m[2].mount_point, "/media/My Disk");
  EXPECT_TRUE(m[2].ReadOnly());   // by the mount's options
  EXPECT_TRUE(m[3].ReadOnly());   // by the superblock's options
  EXPECT_EQ(m[4].fs_type, "tmpfs");
}

TEST(MountInfoTest, UndoesOctalEscapesOnly) {
  EXPECT_EQ(UnescapeMountField("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
  // Two digits after the backslash, or a digit that is not octal, leave the text unchanged.
  EXPECT_EQ(UnescapeMountField("trailing\\04"), "trailing\\04");
  EXPECT_EQ(UnescapeMountField("not\\9xy"), "not\\9xy");
}

TEST(MountInfoTest, ReadsThisProcessTable) {
  auto [m, err] = ReadMountInfo();
  ASSERT_FALSE(err) << err.Text();
  bool root = false;
  for (const MountEntry& e : m) root = root || e.mount_point == "/";
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace strova::platform::fs
