// The directory data of one file-system entry, in the units the agent's
// records use: attribute bits and reparse tags of the Windows file-attribute
// model, times as 100 ns ticks since 1601-01-01 UTC. Entries are read with
// statx without following links; FIFOs, sockets and devices are typed through
// reparse tags so that nothing above this layer ever opens them for reading.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace strova::platform::fs {

// Attribute bits.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// Reparse tags given to entries that are not plain files or folders.
inline constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr uint32_t IO_REPARSE_TAG_AF_UNIX = 0x80000023;
inline constexpr uint32_t IO_REPARSE_TAG_LX_FIFO = 0x80000024;
inline constexpr uint32_t IO_REPARSE_TAG_LX_CHR = 0x80000025;
inline constexpr uint32_t IO_REPARSE_TAG_LX_BLK = 0x80000026;

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// A Unix time as 100 ns ticks since 1601 (wrapping; the fraction below
// 100 ns is dropped).
uint64_t FiletimeFromTimespec(int64_t sec, int64_t nsec);
// The inverse, for writing times back: exact for every tick count.
struct timespec TimespecFromFiletime(uint64_t filetime);

struct FindData {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;  // birth time where the file system has one, else last write
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;  // 0 for folders
  uint32_t reparse_tag = 0;
  uint64_t file_id = 0;  // the inode number; 0 where unknown
};

// A device number as statx reports it.
struct DevId {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const DevId&) const = default;
};

// Owner, group and mode (with the type bits) of a file as this process
// opened it, for writing its metadata without a stat of its own. Valid only
// while nothing else could have changed them: a write or a truncation by a
// process without CAP_FSETID drops the set-user-ID and set-group-ID bits.
struct OwnerMode {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  // Known to carry no ACL (made by this process where nothing could give
  // it one): its ACLs need no read.
  bool without_acl = false;
};

// One statx result: the directory data plus what a security descriptor is
// built from.
struct EntryStat {
  FindData data;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // including the S_IFMT type bits
  DevId dev;
  // At a mount root or on another device than the listed folder: a crossing
  // into another volume (or a nested btrfs subvolume), typed as a mount point.
  bool crossing = false;
  // The inode's change time (100 ns ticks since 1601): moves with every
  // write and every change of its metadata.
  uint64_t change_time = 0;
};

// What tells whether an open file was written, truncated or had its
// metadata changed since an earlier look: its size and its modification and
// change times.
struct OpenFileState {
  uint64_t size = 0;
  uint64_t last_write_time = 0;
  uint64_t change_time = 0;
  bool operator==(const OpenFileState&) const = default;
};

// That state of an open file, read through its descriptor.
Result<OpenFileState> StateOfOpenFile(int fd, std::string_view display_path);

// Attribute bits (and the reparse tag, 0 when none) of an entry with this
// mode and name.
uint32_t AttributesFor(uint32_t mode, std::string_view name, bool crossing, uint32_t* reparse_tag);

// statx of `name` relative to `dirfd` (AT_FDCWD or an open folder), never
// following a link or triggering an automount. `hidden_name` is the entry's
// own name (a dot-name is hidden). With `folder_dev` set, an entry at a mount
// root or on another device is a crossing. Errors name `display_path`; a
// missing entry fails with one for which IsNotFound (errors.h) is true.
Result<EntryStat> StatAt(int dirfd, const char* name, std::string_view hidden_name,
                         const DevId* folder_dev, std::string_view display_path);

// The same for an entry already open as `fd` (no lookup): with
// `folder_dev` set, a mount root or an entry on another device is a
// crossing.
Result<EntryStat> StatOpenEntry(int fd, std::string_view hidden_name, const DevId* folder_dev,
                                std::string_view display_path);

// The device of an open folder.
Result<DevId> DeviceOf(int fd, std::string_view display_path);

// What tells one file from another on this machine: its device and inode.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of an open file or folder (an O_PATH descriptor too), for
// telling whether a name reopened later still leads to the same one. Errors
// read "stat <display_path>: ...".
Result<FileId> FileIdOf(int fd, std::string_view display_path);

// Calls fn(name) for every entry of the open folder `dirfd` except "." and
// "..", in the order of the directory stream. Takes no ownership of dirfd.
// A failed read of the stream ends the listing with that error.
Error ForEachDirectoryEntry(int dirfd, std::string_view display_path,
                            const std::function<void(std::string_view name)>& fn);

// An open file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; errors name the path.
Result<UniqueFd> Open(const std::string& path, int flags);

// Closes `fd` now and reports a failed close ("close <display_path>: ..."),
// which for some file systems is where a late write error shows. The
// descriptor is gone either way (an interrupted close is not an error).
Error Close(UniqueFd fd, std::string_view display_path);

}  // namespace strova::platform::fs
