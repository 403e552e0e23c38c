#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"

namespace strova::platform::fs {
namespace {

// What this process knows of openat2: the kernel's answer does not change
// while it runs, so the first clear answer holds for every later call.
enum Openat2 : int { kUnknown, kWorks, kMissing, kRefused };
std::atomic<int> g_openat2{kUnknown};

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

int Openat2At(int dirfd, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = kResolve;
  int fd;
  // EAGAIN: a rename or mount raced the lookup; it is safe to try again.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// EPERM from openat2 is either the file's own answer (O_NOATIME on another
// user's file, an immutable file opened for writing) or a filter that
// refuses the call itself. Opening the root folder as a bare path tells them
// apart: only a refused call fails that with EPERM.
bool CallRefused(int rootfd) {
  const int fd = Openat2At(rootfd, ".", O_PATH | O_DIRECTORY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EPERM;
}

void NoteWorks() {
  int expected = kUnknown;
  (void)g_openat2.compare_exchange_strong(expected, kWorks, std::memory_order_relaxed);
}

// From now on every call walks; said once.
void NoteUnavailable(int err) {
  const int state = err == ENOSYS ? kMissing : kRefused;
  if (g_openat2.exchange(state, std::memory_order_relaxed) == state) return;
  if (state == kMissing) {
    log::Info("The kernel has no openat2, paths below a volume's root are opened one folder at a time");
  } else {
    log::Warn("openat2 is refused by the system (EPERM, as a container's seccomp profile does), paths below a "
              "volume's root are opened one folder at a time",
              "cause", "openat2: Operation not permitted");
  }
}

Error OpenError(int err, const std::string& root, std::string_view relative) {
  return Error::FromErrno(err, "open " + JoinedPath(root, relative) + ": ");
}

int OpenAt(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Which mount an open entry is on: its mount ID where the kernel tells it
// (5.8), else its device and whether it is a mount's root.
struct MountOf {
  bool have_id = false;
  uint64_t id = 0;
  uint32_t dev_major = 0, dev_minor = 0;
  bool mount_root = false;
  uint16_t mode = 0;
};

bool ReadMount(int fd, MountOf* out) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MNT_ID,
              &stx) != 0) {
    return false;
  }
  out->have_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  out->id = stx.stx_mnt_id;
  out->dev_major = stx.stx_dev_major;
  out->dev_minor = stx.stx_dev_minor;
  out->mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  out->mode = stx.stx_mode;
  return true;
}

// Whether `entry`, reached below `root` without crossing anything else, is
// on root's mount.
bool SameMount(const MountOf& root, const MountOf& entry) {
  if (root.have_id && entry.have_id) return root.id == entry.id;
  return root.dev_major == entry.dev_major && root.dev_minor == entry.dev_minor && !entry.mount_root;
}

// A failed no-follow open of `name` says "not a folder" or "loop" for a
// link; openat2 says ELOOP for every link on the way, and so does the walk.
int LinkAsLoop(int err, int dirfd, const char* name) {
  struct stat st {};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// The walk: what openat2's resolution does, one component at a time.
Result<UniqueFd> Walk(int rootfd, const std::string& root, std::string_view relative, int flags) {
  MountOf root_mount;
  if (!ReadMount(rootfd, &root_mount)) return OpenError(errno, root, "");
  if (!relative.empty() && relative.front() == '/') return OpenError(EXDEV, root, relative);

  std::vector<std::string_view> names;
  for (size_t pos = 0; pos <= relative.size();) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view name = relative.substr(pos, end - pos);
    if (!name.empty() && name != ".") names.push_back(name);
    pos = end + 1;
  }
  const bool trailing_slash = !relative.empty() && relative.back() == '/';

  // The folders walked so far; the root is below them all.
  std::vector<UniqueFd> held;
  auto current = [&] { return held.empty() ? rootfd : held.back().Get(); };
  std::string name;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (names[i] == "..") {
      if (held.empty()) return OpenError(EXDEV, root, relative);
      held.pop_back();
      if (!last) continue;
      name = ".";
    } else {
      name.assign(names[i]);
    }
    int open_flags = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW;
    if (last && trailing_slash) open_flags |= O_DIRECTORY;
    const int fd = OpenAt(current(), name.c_str(), open_flags);
    if (fd < 0) return OpenError(LinkAsLoop(errno, current(), name.c_str()), root, relative);
    UniqueFd opened(fd);
    MountOf mount;
    if (!ReadMount(fd, &mount)) return OpenError(errno, root, relative);
    // A folder with something mounted on it leads into the other mount.
    if (!SameMount(root_mount, mount)) return OpenError(EXDEV, root, relative);
    // O_PATH with O_NOFOLLOW gives the link itself; without O_NOFOLLOW the
    // caller asked to follow it, which is refused.
    if (last && S_ISLNK(mount.mode) && (flags & O_NOFOLLOW) == 0) return OpenError(ELOOP, root, relative);
    if (last) return opened;
    if (!S_ISDIR(mount.mode)) return OpenError(S_ISLNK(mount.mode) ? ELOOP : ENOTDIR, root, relative);
    held.push_back(std::move(opened));
  }
  // The root itself ("", "." or a path that comes back to it).
  const int fd = OpenAt(current(), ".", flags);
  if (fd < 0) return OpenError(errno, root, relative);
  return UniqueFd(fd);
}

}  // namespace

std::string JoinedPath(const std::string& root, std::string_view relative) {
  std::string p = root;
  if (!relative.empty()) {
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(relative);
  }
  return p;
}

Result<UniqueFd> OpenBeneathAt(int rootfd, const std::string& root, std::string_view relative, int flags,
                               BeneathLookup lookup) {
  const int state = g_openat2.load(std::memory_order_relaxed);
  if (lookup == BeneathLookup::kKernel && state != kMissing && state != kRefused) {
    // The kernel wants a terminated string: a path that fits is copied on
    // the stack, as nearly all do (one open per file of a backup).
    const std::string_view want = relative.empty() ? std::string_view(".") : relative;
    char small[512];
    std::string large;
    const char* rel = small;
    if (want.size() < sizeof(small)) {
      std::memcpy(small, want.data(), want.size());
      small[want.size()] = '\0';
    } else {
      large.assign(want);
      rel = large.c_str();
    }
    const int fd = Openat2At(rootfd, rel, flags);
    if (fd >= 0) {
      if (state == kUnknown) NoteWorks();
      return UniqueFd(fd);
    }
    const int err = errno;
    if (err != ENOSYS && (err != EPERM || state == kWorks || !CallRefused(rootfd))) {
      if (err == EPERM) NoteWorks();
      return OpenError(err, root, relative);
    }
    NoteUnavailable(err);
  }
  return Walk(rootfd, root, relative, flags);
}

}  // namespace strova::platform::fs
