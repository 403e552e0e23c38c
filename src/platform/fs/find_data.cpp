/*
 * Turns statx results into Windows-style directory data: 100 ns ticks since 1601, and attribute
 * bits with reparse tags picked from the file type. StatAt and StatOpenEntry both go through
 * FromStatx, which uses AttributesFor and the tick conversion; a given folder_dev decides whether
 * crossings are marked. Also reads open-file state, device and identity, lists folders with
 * getdents64 into a per-thread buffer, and owns descriptors through UniqueFd.
 */
#include "platform/fs/find_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/fs/errors.h"

namespace strova::platform::fs {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;

uint64_t Filetime(const struct statx_timestamp& ts) { return FiletimeFromTimespec(ts.tv_sec, ts.tv_nsec); }

}  // namespace

// Example: sec 1 and nsec 150 give 10000000 + 1 ticks (the 50 ns are dropped), then the 1601
// offset. A negative sec wraps in the unsigned multiply to the same bits signed arithmetic gives.
uint64_t FiletimeFromTimespec(int64_t sec, int64_t nsec) {
  // Unsigned arithmetic wraps like the platform's 64-bit FILETIME would.
  uint64_t ticks = static_cast<uint64_t>(sec) * static_cast<uint64_t>(kTicksPerSecond);
  ticks += static_cast<uint64_t>(nsec / 100);
  return ticks + kFiletimeUnixEpoch;
}

struct timespec TimespecFromFiletime(uint64_t filetime) {
  // Subtracted unsigned, then read as signed, so times before 1970 become negative tick counts.
  auto ticks = static_cast<int64_t>(filetime - kFiletimeUnixEpoch);
  int64_t sec = ticks / kTicksPerSecond;
  int64_t rem = ticks % kTicksPerSecond;
  // Division truncates toward zero, so a negative remainder borrows one second: one tick before
  // 1970 gives ticks -1, then sec -1 and tv_nsec 999999900.
  if (rem < 0) {
    rem += kTicksPerSecond;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

uint32_t AttributesFor(uint32_t mode, std::string_view name, bool crossing, uint32_t* reparse_tag) {
  uint32_t attrs = 0;
  uint32_t tag = 0;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      attrs |= FILE_ATTRIBUTE_DIRECTORY;
      break;
    case S_IFLNK:
      tag = IO_REPARSE_TAG_SYMLINK;
      break;
    case S_IFIFO:
      tag = IO_REPARSE_TAG_LX_FIFO;
      break;
    case S_IFSOCK:
      tag = IO_REPARSE_TAG_AF_UNIX;
      break;
    case S_IFCHR:
      tag = IO_REPARSE_TAG_LX_CHR;
      break;
    case S_IFBLK:
      tag = IO_REPARSE_TAG_LX_BLK;
      break;
    case S_IFREG:
      // Read-only means nobody may write, as on the platform the bit models.
      if ((mode & 0222) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
      break;
    default:
      break;
  }
  // A crossing that already has a type tag keeps it; a folder on another device ends as DIRECTORY
  // | REPARSE_POINT with IO_REPARSE_TAG_MOUNT_POINT.
  if (crossing && tag == 0) tag = IO_REPARSE_TAG_MOUNT_POINT;
  if (tag != 0) attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
  // A dot-name such as ".profile" is hidden; "." and ".." are not.
  if (!name.empty() && name.front() == '.' && name != "." && name != "..") {
    attrs |= FILE_ATTRIBUTE_HIDDEN;
  }
  // A writable, non-hidden regular file that is no crossing (mode 0100644 named "a") has no bits
  // yet and becomes NORMAL.
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  *reparse_tag = tag;
  return attrs;
}

namespace {

EntryStat FromStatx(const struct statx& stx, std::string_view hidden_name, const DevId* folder_dev);

}  // namespace

Result<EntryStat> StatAt(int dirfd, const char* name, std::string_view hidden_name,
                         const DevId* folder_dev, std::string_view display_path) {
  struct statx stx {};
  // AT_NO_AUTOMOUNT keeps the stat from mounting an automount point; AT_SYMLINK_NOFOLLOW reports a
  // link as itself.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
  if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return ErrnoFor(errno, "statx", display_path);
  }
  return FromStatx(stx, hidden_name, folder_dev);
}

Result<EntryStat> StatOpenEntry(int fd, std::string_view hidden_name, const DevId* folder_dev,
                                std::string_view display_path) {
  struct statx stx {};
  const int flags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
  if (::statx(fd, "", flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return ErrnoFor(errno, "statx", display_path);
  }
  return FromStatx(stx, hidden_name, folder_dev);
}

namespace {

EntryStat FromStatx(const struct statx& stx, std::string_view hidden_name, const DevId* folder_dev) {
  EntryStat st;
  st.uid = stx.stx_uid;
  st.gid = stx.stx_gid;
  st.mode = stx.stx_mode;
  st.dev = DevId{stx.stx_dev_major, stx.stx_dev_minor};
  // Without folder_dev, crossing stays false and no mount-point tag can be given.
  if (folder_dev != nullptr) {
    bool mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    st.crossing = mount_root || !(st.dev == *folder_dev);
  }
  FindData& d = st.data;
  d.attributes = AttributesFor(st.mode, hidden_name, st.crossing, &d.reparse_tag);
  d.last_write_time = Filetime(stx.stx_mtime);
  d.last_access_time = Filetime(stx.stx_atime);
  // A file system without birth times leaves STATX_BTIME out of stx_mask, and the last write time
  // stands in.
  d.creation_time = (stx.stx_mask & STATX_BTIME) != 0 ? Filetime(stx.stx_btime) : d.last_write_time;
  d.size = S_ISDIR(st.mode) ? 0 : stx.stx_size;
  d.file_id = stx.stx_ino;
  st.change_time = Filetime(stx.stx_ctime);
  return st;
}

}  // namespace

Result<OpenFileState> StateOfOpenFile(int fd, std::string_view display_path) {
  struct statx stx {};
  const unsigned mask = STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &stx) != 0) {
    return ErrnoFor(errno, "statx", display_path);
  }
  return OpenFileState{stx.stx_size, Filetime(stx.stx_mtime), Filetime(stx.stx_ctime)};
}

Result<DevId> DeviceOf(int fd, std::string_view display_path) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE, &stx) != 0) {
    return ErrnoFor(errno, "statx", display_path);
  }
  return DevId{stx.stx_dev_major, stx.stx_dev_minor};
}

Result<FileId> FileIdOf(int fd, std::string_view display_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Error ForEachDirectoryEntry(int dirfd, std::string_view display_path,
                            const std::function<void(std::string_view name)>& fn) {
  // getdents64 on the caller's descriptor: no DIR object that would take the
  // descriptor over. One buffer per thread, kept: allocating a block this
  // large for every folder makes the allocator consolidate its free lists
  // each time. A callback that lists another folder gets a buffer of its own.
  constexpr size_t kBufSize = 64 * 1024;
  thread_local std::unique_ptr<char[]> kept;
  // Takes the thread's kept buffer when it is free; a nested call made from fn finds the slot
  // empty and allocates its own.
  std::unique_ptr<char[]> buf = kept ? std::move(kept) : std::unique_ptr<char[]>(new char[kBufSize]);
  struct GiveBack {
    std::unique_ptr<char[]>& kept;
    std::unique_ptr<char[]>& buf;
    // Runs on every return: the buffer goes back only into an empty slot, so after nested listings
    // one buffer stays kept and the others are freed.
    ~GiveBack() {
      if (!kept) kept = std::move(buf);
    }
  } give_back{kept, buf};
  for (;;) {
    ssize_t n = ::getdents64(dirfd, buf.get(), kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFor(errno, "readdir", display_path);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      auto* ent = reinterpret_cast<struct dirent64*>(buf.get() + off);
      // Records vary in length; d_reclen steps to the next one within the n bytes just read.
      off += ent->d_reclen;
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      fn(std::string_view(name));
    }
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self check keeps x = std::move(x) from closing the descriptor it still holds.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoFor(errno, "open", path);
  return UniqueFd(fd);
}

Error Close(UniqueFd fd, std::string_view display_path) {
  // Released first so the destructor cannot close it a second time; an invalid descriptor returns
  // success.
  const int raw = fd.release();
  if (raw < 0) return {};
  // Linux releases the descriptor even when close is interrupted.
  if (::close(raw) != 0 && errno != EINTR) return ErrnoFor(errno, "close", display_path);
  return {};
}

}  // namespace strova::platform::fs
