// The record of one file-system entry: the metadata a restore writes back
// (three times, attribute bits, security descriptor) and what a listing adds
// (name, type, size).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/find_data.h"

namespace strova::filesystem {

enum FileType : uint8_t {
  FILE_OTHER = 0,
  FILE_FILE = 1,
  FILE_DIRECTORY = 2,
  FILE_SYMLINK = 3,
};

// "other", "file", "directory", "symlink".
std::string_view FileTypeString(FileType t);

// Reparse tag of a deduplicated file, which reads as a plain file.
inline constexpr uint32_t IO_REPARSE_TAG_DEDUP = 0x80000013;

inline constexpr uint64_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr uint64_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;

struct FileMetadata {
  int64_t ModTime = 0;     // nanoseconds since the Unix epoch
  int64_t CreateTime = 0;  // same unit
  int64_t AccessTime = 0;  // same unit
  uint64_t Attrs = 0;      // the 32-bit attribute mask, zero-extended
  std::string ACL;         // self-relative security descriptor bytes; empty when none was read

  // A cloud placeholder whose data is not on the volume.
  bool IsRemote() const {
    return (Attrs & (FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS)) != 0;
  }
};

struct FileInfo : FileMetadata {
  std::string Name;  // empty in single-entry results
  FileType Type = FILE_OTHER;
  uint64_t Size = 0;  // folders report 0
  // The inode number (0 where unknown): with the size and the modification
  // time it tells the file the walk saw from one that replaced it since.
  uint64_t file_id = 0;
  // The ACL had more entries than a descriptor holds: ACL keeps owner, group
  // and mode alone. The walk counts such entries as errors of the backup.
  bool acl_reduced = false;
};

// The entries of one folder listing, kept from one folder to the next by a
// walk: each listing writes over the entries of the one before, whose strings
// keep their capacity, so a walk allocates nothing per entry for them.
class Listing {
 public:
  // Starts a new listing; the entries' storage stays.
  void Clear() { size_ = 0; }
  // A slot for the next entry, holding whatever an earlier listing left: the
  // caller sets every field. Kept only once Commit is called.
  FileInfo& Next() {
    if (size_ == entries_.size()) entries_.emplace_back();
    return entries_[size_];
  }
  void Commit() { ++size_; }
  size_t size() const { return size_; }
  FileInfo* begin() { return entries_.data(); }
  FileInfo* end() { return entries_.data() + size_; }
  FileInfo& operator[](size_t i) { return entries_[i]; }

 private:
  std::vector<FileInfo> entries_;
  size_t size_ = 0;
};

// 100 ns ticks since 1601 to nanoseconds since 1970, in wrapping signed
// 64-bit arithmetic: exact from 1677-09-21 to 2262-04-11.
int64_t FiletimeToUnixNano(uint64_t filetime);
// The inverse: nanoseconds / 100 (truncated toward zero) plus the epoch offset.
uint64_t UnixNanoToFiletime(int64_t nanos);

// The entry type from the attribute bits and the reparse tag: a reparse
// point is a symbolic link, a deduplicated file or "other", never a folder.
FileType FileTypeFromAttributes(uint32_t attributes, uint32_t reparse_tag);

// Directory data to a FileInfo; Name and ACL are left for the caller.
FileInfo FileInfoFromFindData(const platform::fs::FindData& d);
// The same over an existing FileInfo: every field but Name, ACL and
// ACLReduced.
void SetFromFindData(const platform::fs::FindData& d, FileInfo* fi);

}  // namespace strova::filesystem
