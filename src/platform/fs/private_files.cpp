/*
 * Opens and creates folders and files that the agent keeps to itself, checking type, owner and
 * mode on the descriptor it opened rather than on a path that could change in between. Folders are
 * reached with *at calls from a parent descriptor, and OpenProtectedFile walks a whole path one
 * component at a time, checking each folder and link on the way. Smaller helpers read with a size
 * cap, rename without replacing and remove non-folders. HoldFolder keeps at most one live
 * HeldFolder per device and inode in a mutex-guarded map of weak pointers, which a holder's
 * destructor clears.
 */
#include "platform/fs/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>
#include <mutex>
#include <utility>

#include "platform/fs/errors.h"
#include "platform/fs/restore_target.h"

namespace strova::platform::fs {
namespace {

// Every open gets O_CLOEXEC and is retried after EINTR. On failure it returns -1, with errno left
// from the last try.
int OpenAtRetry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Splits a path into its parent (for "/a/b": "/a"; for "b": ".") and its
// last component; trailing slashes are dropped.
std::pair<std::string, std::string> SplitLast(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The search starts at index 1 so that the leading slash of an absolute path makes no empty mkdir:
// "/a/b/" makes "/a" and then "/a/b". A part that already exists is passed over.
Error MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoFor(errno, "mkdir", part);
  }
  return {};
}

// Changes the mode of the file behind an O_PATH descriptor (fchmod refuses
// those) without opening the file itself.
Error ChmodPathFd(int fd, mode_t mode, const std::string& shown) {
  // chmod through the /proc/self/fd link reaches the file that the descriptor refers to.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), mode) != 0) return ErrnoFor(errno, "chmod", shown);
  return {};
}

std::mutex g_held_mu;
// Weak pointers let every HeldFolder die when its last user drops it, even while it is listed
// here.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const HeldFolder>> g_held;  // guarded by g_held_mu

}  // namespace

const Error kErrFileTooLarge = Error::New("file too large");
const Error kErrForeignEntry = Error::New("not a file or folder of the agent's own");

uid_t EffectiveUser() { return ::geteuid(); }

Result<UniqueFd> OpenPrivateFolderAt(int dirfd, const std::string& name, const std::string& shown,
                                     FolderMode mode, bool take_over) {
  // EEXIST is accepted, so a folder that is already there goes on to the same checks as a new one.
  if (mode == FolderMode::kCreate && ::mkdirat(dirfd, name.c_str(), 0700) != 0 &&
      errno != EEXIST) {
    return ErrnoFor(errno, "mkdir", shown);
  }
  // With O_NOFOLLOW, a link at name fails with ELOOP, and a non-folder fails with ENOTDIR. Both
  // are reported as kErrForeignEntry.
  UniqueFd fd(OpenAtRetry(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (!fd.Valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return WrapText(kErrForeignEntry, "folder " + shown + " is not a directory");
    }
    return ErrnoFor(errno, "open", shown);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoFor(errno, "stat", shown);
  const uid_t uid = ::geteuid();
  // With take_over, a folder of another user is given to the effective user and group; otherwise
  // it is refused.
  if (st.st_uid != uid) {
    if (!take_over) return WrapText(kErrForeignEntry, "folder " + shown + " belongs to another user");
    if (::fchown(fd.Get(), uid, ::getegid()) != 0) return ErrnoFor(errno, "chown", shown);
  }
  // kAsItIs leaves the mode alone. The other modes reset any mode other than 0700, on the opened
  // descriptor and so on the folder that was checked.
  if (mode != FolderMode::kAsItIs && (st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) {
    return ErrnoFor(errno, "chmod", shown);
  }
  return fd;
}

// The parent chain is made only under kCreate, passing parent + "/" so that the parent itself is
// made too. The parent is opened O_PATH, so links within the parent part are followed.
Result<UniqueFd> OpenPrivateFolder(const std::string& path, FolderMode mode) {
  auto [parent, name] = SplitLast(path);
  if (name.empty() || name == "." || name == "..") {
    return Error::New("folder " + path + " cannot be made private");
  }
  if (mode == FolderMode::kCreate) {
    if (Error e = MakeParents(parent + "/")) return e;
  }
  UniqueFd parentfd(OpenAtRetry(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY, 0));
  if (!parentfd.Valid()) return ErrnoFor(errno, "open", parent);
  return OpenPrivateFolderAt(parentfd.Get(), name, path, mode);
}

// Walks the parent from "/" or from the working folder. Existing components are opened O_PATH and
// kept as they are, while missing ones are made 0700 and reopened without following links. The
// last component is then made or tightened to owner-only.
Result<UniqueFd> MakePrivateFolderPath(const std::string& path) {
  auto [parent, name] = SplitLast(path);
  if (name.empty() || name == "." || name == "..") {
    return Error::New("folder " + path + " cannot be made private");
  }
  UniqueFd at;
  auto atfd = [&] { return at.Valid() ? at.Get() : AT_FDCWD; };
  // SplitLast never returns an empty parent, so front() is valid here.
  if (parent.front() == '/') {
    at = UniqueFd(OpenAtRetry(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0));
    if (!at.Valid()) return ErrnoFor(errno, "open", "/");
  }
  for (size_t start = 0; start < parent.size();) {
    size_t end = parent.find('/', start);
    if (end == std::string::npos) end = parent.size();
    const std::string part = parent.substr(start, end - start);
    const std::string shown = parent.substr(0, end);
    start = end + 1;
    // A leading slash or doubled slashes give empty parts, which are skipped.
    if (part.empty()) continue;
    UniqueFd next(OpenAtRetry(atfd(), part.c_str(), O_PATH | O_DIRECTORY, 0));
    // Only a missing component is created. Any other open failure reaches the check below.
    if (!next.Valid() && errno == ENOENT) {
      if (::mkdirat(atfd(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return ErrnoFor(errno, "mkdir", shown);
      }
      // The reopen uses O_RDONLY rather than O_PATH because fchmod refuses O_PATH descriptors.
      next = UniqueFd(OpenAtRetry(atfd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
      // The umask may have taken owner bits away.
      if (next.Valid() && ::fchmod(next.Get(), 0700) != 0) return ErrnoFor(errno, "chmod", shown);
    }
    if (!next.Valid()) return ErrnoFor(errno, "mkdir", shown);
    at = std::move(next);
  }
  if (::mkdirat(atfd(), name.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoFor(errno, "mkdir", path);
  // An existing folder is made owner-only again too: a mode widened since
  // would let others rename or delete what the agent keeps there.
  return OpenPrivateFolderAt(atfd(), name, path, FolderMode::kExisting);
}

Error CheckRegularFile(int fd, uid_t owner, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", shown);
  if (!S_ISREG(st.st_mode)) return Error::New(shown + " is not a regular file");
  if (st.st_uid != owner) return Error::New(shown + " belongs to another user");
  return {};
}

// Opens with 0600 as the mode for a new file, then checks on the open descriptor that it is a
// regular file of owner.
Result<UniqueFd> OpenOwnedFileAt(int dirfd, const std::string& name, int flags, uid_t owner,
                                 const std::string& shown) {
  auto [fd, err] = OpenRegularFileAt(dirfd, name, flags, 0600, shown);
  if (err) return err;
  if (Error e = CheckRegularFile(fd.Get(), owner, shown)) return e;
  return std::move(fd);
}

namespace {

// A folder on the way to a protected file: root's or the agent's, and
// writable by nobody else (a sticky folder protects what others did not
// make).
Error CheckTrustedFolder(int fd, const std::string& shown, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", shown);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error::New("folder " + shown + " above the " + what +
                      " belongs to another user; make it root's: chown root " + shown);
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error::New("folder " + shown + " above the " + what +
                      " is writable by other users; make it root's only: chmod go-w " + shown);
  }
  return {};
}

// What a link holds, read through its O_PATH descriptor.
Result<std::string> LinkTarget(int linkfd, const std::string& shown) {
  // readlinkat with an empty name reads the link held by the descriptor itself. A result that
  // fills the whole buffer may have been cut short, so it fails with ENAMETOOLONG.
  char target[4096];
  ssize_t n = ::readlinkat(linkfd, "", target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
    return ErrnoFor(n < 0 ? errno : ENAMETOOLONG, "readlink", shown);
  }
  return std::string(target, static_cast<size_t>(n));
}

// Callers handle links and regular files themselves, so any other type falls through to "of
// another type".
std::string TypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of another type";
}

}  // namespace

Result<UniqueFd> OpenProtectedFile(const std::string& path, const std::string& what, mode_t* mode) {
  if (path.empty()) return ErrnoFor(ENOENT, "open", path);
  // The components still to walk, the next at the back.
  std::vector<std::string> todo;
  auto push_path = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    // start runs up to p.size() so that a last part with no slash after it is still added.
    for (size_t start = 0; start <= p.size();) {
      size_t end = p.find('/', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) parts.push_back(p.substr(start, end - start));
      start = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  std::string shown = path.front() == '/' ? "/" : ".";
  UniqueFd at(OpenAtRetry(AT_FDCWD, shown.c_str(), O_PATH | O_DIRECTORY, 0));
  if (!at.Valid()) return ErrnoFor(errno, "open", shown);
  if (Error e = CheckTrustedFolder(at.Get(), shown, what)) return e;
  push_path(path);
  // A path made only of slashes, such as "/", has no component to open.
  if (todo.empty()) return Error::New(what + " " + path + " is not a regular file");
  auto join = [](const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  };
  for (int links = 0;;) {
    const std::string name = todo.back();
    todo.pop_back();
    // A "." refers to the current folder and needs no step; a path that ends in one names a
    // folder.
    if (name == ".") {
      if (todo.empty()) return Error::New(what + " " + path + " is not a regular file");
      continue;
    }
    UniqueFd next(OpenAtRetry(at.Get(), name.c_str(), O_PATH | O_NOFOLLOW, 0));
    const std::string here = join(shown, name);
    if (!next.Valid()) return ErrnoFor(errno, "open", here);
    struct stat st {};
    if (::fstat(next.Get(), &st) != 0) return ErrnoFor(errno, "stat", here);
    if (todo.empty() && !S_ISDIR(st.st_mode)) {
      // The folder is checked: what is in it now is what is opened. The
      // file's own name is never followed, and nothing but a regular file
      // is opened at all.
      if (S_ISLNK(st.st_mode)) {
        auto [target, terr] = LinkTarget(next.Get(), here);
        if (terr) return terr;
        // A relative target is shown joined to the folder that holds the link.
        const std::string file = target.front() == '/' ? target : join(shown, target);
        return Error::New(what + " " + path + " is a symbolic link, which is not followed; name the file itself: " +
                          file);
      }
      if (!S_ISREG(st.st_mode)) {
        return Error::New(what + " " + path + " is " + TypeName(st.st_mode) +
                          ", not a regular file; put a regular file of root's there: rm " + path +
                          " && install -m 0600 /dev/null " + path);
      }
      if (st.st_uid != ::geteuid()) {
        return Error::New(what + " " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                          "); make it root's: chown root " + path);
      }
      auto [fd, err] = OpenOwnedFileAt(at.Get(), name, O_RDONLY, ::geteuid(), here);
      if (err) return err;
      struct stat fst {};
      if (::fstat(fd.Get(), &fst) != 0) return ErrnoFor(errno, "stat", path);
      // The open by name must reach the same inode that the O_PATH descriptor was checked on; a
      // swap between the two opens is refused.
      if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
        return Error::New(what + " " + path + " was replaced while it was opened; start again");
      }
      if ((fst.st_mode & 022) != 0) {
        return Error::New(what + " " + path +
                          " is writable by other users; make it root's only: chmod 600 " + path);
      }
      // Only the permission bits are reported, for example 0600.
      if (mode != nullptr) *mode = fst.st_mode & 07777;
      return std::move(fd);
    }
    if (S_ISLNK(st.st_mode)) {
      auto [t, terr] = LinkTarget(next.Get(), here);
      if (terr) return terr;
      // A link in a sticky folder may be anyone's: as the kernel's
      // protected_symlinks rule has it, only a link of root's (or of the
      // agent's own user) is followed.
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return Error::New("symbolic link " + here + " on the way to the " + what + " " + path +
                          " belongs to another user (uid " + std::to_string(st.st_uid) +
                          ") and is not followed; give a path without it, or make it root's: chown -h root " +
                          here);
      }
      // After 40 links the walk stops with ELOOP.
      if (++links > 40) return ErrnoFor(ELOOP, "open", path);
      if (!t.empty() && t.front() == '/') {
        at = UniqueFd(OpenAtRetry(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0));
        if (!at.Valid()) return ErrnoFor(errno, "open", "/");
        shown = "/";
        if (Error e = CheckTrustedFolder(at.Get(), shown, what)) return e;
      }
      push_path(t);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ErrnoFor(ENOTDIR, "open", join(shown, name));
    // For "..", "/.." is appended to the shown path, since joining it would hide which folder was
    // left.
    shown = name == ".." ? shown + "/.." : join(shown, name);
    if (Error e = CheckTrustedFolder(next.Get(), shown, what)) return e;
    at = std::move(next);
    // A path ending in a folder, such as "/etc", names no file.
    if (todo.empty()) return Error::New(what + " " + path + " is not a regular file");
  }
}

Result<UniqueFd> OpenOwnedFile(const std::string& path, int flags, uid_t owner) {
  return OpenOwnedFileAt(AT_FDCWD, path, flags, owner, path);
}

// Reads to end of file in 16 KiB chunks and fails as soon as the total would pass max; exactly max
// bytes is accepted. With max 10, reads of 6 and 6 fail on the second read, at 12.
Result<std::string> ReadCapped(int fd, size_t max, const std::string& shown) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFor(errno, "read", shown);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max) {
      return WrapText(kErrFileTooLarge, shown + " is larger than " + std::to_string(max) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Error PreparePrivateFileAt(int dirfd, const std::string& name, const std::string& shown,
                           bool create) {
  // mknodat creates the file without opening it.
  if (create && ::mknodat(dirfd, name.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) {
    return ErrnoFor(errno, "create", shown);
  }
  // An O_PATH descriptor gives no access to the content, and closing it
  // leaves the process's locks on the file alone.
  UniqueFd fd(OpenAtRetry(dirfd, name.c_str(), O_PATH | O_NOFOLLOW, 0));
  if (!fd.Valid()) {
    // With create false, a missing file is not an error and nothing is done.
    if (errno == ENOENT && !create) return {};
    return ErrnoFor(errno, "open", shown);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoFor(errno, "stat", shown);
  // A second hard link (nlink above 1) would give the same content another name, so only a
  // single-linked regular file of the effective user is accepted.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return WrapText(kErrForeignEntry, shown + " is not a regular file owned by the agent");
  }
  // The mode is changed through /proc because fchmod refuses the O_PATH descriptor.
  if ((st.st_mode & 07777) != 0600) return ChmodPathFd(fd.Get(), 0600, shown);
  return {};
}

Error RenameNoReplaceAt(int dirfd, const std::string& from, const std::string& to, const std::string& shown) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL and ENOSYS, meaning the flag is not supported, lead to the fallback; any other
  // failure is reported.
  if (errno != EINVAL && errno != ENOSYS) return ErrnoFor(errno, "rename", shown);
  // A file system without the flag: the new name is looked at first; only
  // this process makes such names, so nothing takes it in between.
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW, even a dangling link at the new name counts as taken.
  if (::fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ErrnoFor(EEXIST, "rename", shown);
  if (errno != ENOENT) return ErrnoFor(errno, "rename", shown);
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) return ErrnoFor(errno, "rename", shown);
  return {};
}

Error RemoveNonFolderAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  // The entry is read without following a link, so a link to a folder is removed as a link.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoFor(errno, "stat", shown);
  if (S_ISDIR(st.st_mode)) return ErrnoFor(EISDIR, "remove", shown);
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return ErrnoFor(errno, "remove", shown);
  return {};
}

// path_ names the folder through the held descriptor, so it keeps reaching the same folder even if
// the folder is renamed.
HeldFolder::HeldFolder(int fd, dev_t dev, ino_t ino, std::string shown)
    : fd_(fd), dev_(dev), ino_(ino), path_("/proc/self/fd/" + std::to_string(fd)),
      shown_(std::move(shown)) {}

// By now this holder's own map entry has expired. An entry still alive belongs to a newer holder
// made for the same folder, so it is left in place.
HeldFolder::~HeldFolder() {
  {
    std::lock_guard<std::mutex> lock(g_held_mu);
    auto it = g_held.find({dev_, ino_});
    // A holder made after this one expired has replaced the entry.
    if (it != g_held.end() && it->second.expired()) g_held.erase(it);
  }
  ::close(fd_);
}

// While any shared pointer to a holder of the same device and inode is alive, that holder is
// returned and the passed descriptor is not kept. Otherwise operator[] gives an empty slot, and a
// new holder takes over the descriptor and fills the slot, all under the mutex.
Result<std::shared_ptr<const HeldFolder>> HoldFolder(UniqueFd folder, std::string shown) {
  struct stat st {};
  if (::fstat(folder.Get(), &st) != 0) return ErrnoFor(errno, "stat", shown);
  if (!S_ISDIR(st.st_mode)) return Error::New("folder " + shown + " is not a directory");
  std::lock_guard<std::mutex> lock(g_held_mu);
  std::weak_ptr<const HeldFolder>& slot = g_held[{st.st_dev, st.st_ino}];
  if (auto held = slot.lock()) return held;
  std::shared_ptr<const HeldFolder> held(
      new HeldFolder(folder.release(), st.st_dev, st.st_ino, std::move(shown)));
  slot = held;
  return held;
}

}  // namespace strova::platform::fs
