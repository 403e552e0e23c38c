/*
 * Converts the platform's directory data into FileInfo: the entry type from attribute bits and
 * reparse tag, and timestamps between 100 ns ticks and Unix nanoseconds in both directions.
 */
#include "filesystem/file_info.h"

namespace strova::filesystem {

std::string_view FileTypeString(FileType t) {
  switch (t) {
    case FILE_FILE:
      return "file";
    case FILE_DIRECTORY:
      return "directory";
    case FILE_SYMLINK:
      return "symlink";
    default:
      // Every value not listed, FILE_OTHER included, reads as "other".
      return "other";
  }
}

int64_t FiletimeToUnixNano(uint64_t filetime) {
  // Unsigned arithmetic is the wrapping form of the signed computation.
  return static_cast<int64_t>((filetime - platform::fs::kFiletimeUnixEpoch) * 100ULL);
}

uint64_t UnixNanoToFiletime(int64_t nanos) {
  // Division truncates toward zero before the cast: -199 gives -1, which wraps to 2^64-1, and
  // adding the epoch yields one tick before it.
  return static_cast<uint64_t>(nanos / 100) + platform::fs::kFiletimeUnixEpoch;
}

FileType FileTypeFromAttributes(uint32_t attributes, uint32_t reparse_tag) {
  // The reparse bit is tested first, so a folder that is also a reparse point is never
  // FILE_DIRECTORY.
  if ((attributes & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (reparse_tag == platform::fs::IO_REPARSE_TAG_SYMLINK) return FILE_SYMLINK;
    if (reparse_tag == IO_REPARSE_TAG_DEDUP) return FILE_FILE;
    return FILE_OTHER;
  }
  if ((attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0) return FILE_DIRECTORY;
  return FILE_FILE;
}

FileInfo FileInfoFromFindData(const platform::fs::FindData& d) {
  // On a fresh FileInfo, Name, ACL and acl_reduced keep their defaults.
  FileInfo fi;
  SetFromFindData(d, &fi);
  return fi;
}

void SetFromFindData(const platform::fs::FindData& d, FileInfo* fi) {
  fi->ModTime = FiletimeToUnixNano(d.last_write_time);
  fi->CreateTime = FiletimeToUnixNano(d.creation_time);
  fi->AccessTime = FiletimeToUnixNano(d.last_access_time);
  fi->Attrs = d.attributes;
  fi->Size = d.size;
  fi->file_id = d.file_id;
  fi->Type = FileTypeFromAttributes(d.attributes, d.reparse_tag);
}

}  // namespace strova::filesystem
