/*
 * Checks the conversions of file_info.cpp against worked values: timestamps in ticks and
 * nanoseconds both ways, the entry type chosen for each pairing of attribute bits and reparse tag,
 * the fields filled from directory data, and the recall bits that mark a remote placeholder.
 */
#include "filesystem/file_info.h"

#include <gtest/gtest.h>

namespace strova::filesystem {
namespace {

namespace pfs = platform::fs;

TEST(TimeConversionTest, FiletimeToNanoseconds) {
  struct Case {
    uint64_t filetime;
    int64_t nanos;
  } cases[] = {
      {116444736000000000ULL, 0},
      {116444736000000001ULL, 100},
      {116444735999999999ULL, -100},
      {0, 6802270473709551616LL},  // wraps instead of going negative
      {133000000000000000ULL, (133000000000000000LL - 116444736000000000LL) * 100},
  };
  // The epoch offset maps to 0 and one tick on either side to ±100 ns; 0 ticks wraps, since (0 −
  // 116444736000000000) × 100 taken modulo 2^64 is 6802270473709551616.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filetime);
    EXPECT_EQ(FiletimeToUnixNano(c.filetime), c.nanos);
  }
}

TEST(TimeConversionTest, NanosecondsBackToFiletime) {
  EXPECT_EQ(UnixNanoToFiletime(0), 116444736000000000ULL);
  EXPECT_EQ(UnixNanoToFiletime(199), 116444736000000001ULL);
  // -199 / 100 is -1 in C++, so the result is one tick before the epoch rather than two.
  EXPECT_EQ(UnixNanoToFiletime(-199), 116444735999999999ULL);  // truncated toward zero
  // Inside the exact range a read time written back gives the same ticks.
  for (uint64_t ft : {116444736000000000ULL, 130000000000000123ULL, 100000000000000000ULL,
                      200000000000000000ULL}) {
    // Each of the four ticks lies within the exact range, where multiplying by 100 and dividing by
    // 100 give back the same tick count.
    EXPECT_EQ(UnixNanoToFiletime(FiletimeToUnixNano(ft)), ft) << ft;
  }
}

TEST(FileTypeTest, ReparseTagDecidesBeforeTheFolderBit) {
  struct Case {
    uint32_t attrs;
    uint32_t tag;
    FileType type;
  } cases[] = {
      {pfs::FILE_ATTRIBUTE_NORMAL, 0, FILE_FILE},
      {pfs::FILE_ATTRIBUTE_DIRECTORY, 0, FILE_DIRECTORY},
      {pfs::FILE_ATTRIBUTE_REPARSE_POINT, pfs::IO_REPARSE_TAG_SYMLINK, FILE_SYMLINK},
      {pfs::FILE_ATTRIBUTE_REPARSE_POINT | pfs::FILE_ATTRIBUTE_DIRECTORY, pfs::IO_REPARSE_TAG_SYMLINK, FILE_SYMLINK},
      {pfs::FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, FILE_FILE},
      {pfs::FILE_ATTRIBUTE_REPARSE_POINT | pfs::FILE_ATTRIBUTE_DIRECTORY, pfs::IO_REPARSE_TAG_MOUNT_POINT,
       FILE_OTHER},
      {pfs::FILE_ATTRIBUTE_REPARSE_POINT, pfs::IO_REPARSE_TAG_LX_FIFO, FILE_OTHER},
      {pfs::FILE_ATTRIBUTE_DIRECTORY, pfs::IO_REPARSE_TAG_SYMLINK, FILE_DIRECTORY},  // tag without the bit
  };
  // With the reparse bit set, the tag picks symlink, file or other even when the folder bit is
  // set; without it, a symlink tag is ignored and the folder bit gives FILE_DIRECTORY.
  for (const Case& c : cases) {
    EXPECT_EQ(FileTypeFromAttributes(c.attrs, c.tag), c.type) << c.attrs << " " << c.tag;
  }
  EXPECT_EQ(FileTypeString(FILE_OTHER), "other");
  EXPECT_EQ(FileTypeString(FILE_FILE), "file");
  EXPECT_EQ(FileTypeString(FILE_DIRECTORY), "directory");
  EXPECT_EQ(FileTypeString(FILE_SYMLINK), "symlink");
}

TEST(FileInfoTest, FromFindData) {
  pfs::FindData d;
  d.attributes = pfs::FILE_ATTRIBUTE_HIDDEN;
  d.last_write_time = 116444736000000010ULL;
  d.creation_time = 116444736000000020ULL;
  d.last_access_time = 116444736000000030ULL;
  // A size above 32 bits shows the full 64-bit value is carried over.
  d.size = (5ULL << 32) + 7;
  FileInfo fi = FileInfoFromFindData(d);
  // The times are 10, 20 and 30 ticks past the epoch, so 1000, 2000 and 3000 ns.
  EXPECT_EQ(fi.ModTime, 1000);
  EXPECT_EQ(fi.CreateTime, 2000);
  EXPECT_EQ(fi.AccessTime, 3000);
  EXPECT_EQ(fi.Attrs, pfs::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(fi.Size, (5ULL << 32) + 7);
  EXPECT_EQ(fi.Type, FILE_FILE);
  EXPECT_TRUE(fi.Name.empty());
  EXPECT_TRUE(fi.ACL.empty());
}

TEST(RemotePlaceholderTest, RecallAttributes) {
  FileMetadata m;
  EXPECT_FALSE(m.IsRemote());
  // The recall-on-open bit alone marks a placeholder; next the recall-on-data-access bit, with
  // another bit also set, still does.
  m.Attrs = 0x40000;
  EXPECT_TRUE(m.IsRemote());
  m.Attrs = 0x400000 | 0x20;
  EXPECT_TRUE(m.IsRemote());
}

}  // namespace
}  // namespace strova::filesystem
