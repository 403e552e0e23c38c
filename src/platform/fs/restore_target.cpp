/*
 * Opens folders and files for a restore, reaching each one by descriptor from an open folder
 * without following a link at any element. WalkFrom does the walking for every OpenFolderBeneath
 * and OpenFolderBelow overload and for listing, with optional FolderWalk hooks that approve making
 * a folder, approve trusting one, and record the folders it made. The trust checks
 * (OnlyTheseMayRename, PlacedOnlyBy and their root-only forms) weigh the owner, the sticky bit,
 * the mode bits and the access ACL to tell whether anyone besides root, the effective user or one
 * extra uid could have placed or renamed a folder. RestoreTarget::OpenTarget chooses between an
 * exclusive create, writing in place, and replacing through a random temporary name, comparing
 * against an earlier identity when one is given. The rest are descriptor helpers: positional reads
 * and writes that retry EINTR and short writes, sorted listing, and removals that recheck device
 * and inode first.
 */
#include "platform/fs/restore_target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/fs/beneath.h"
#include "platform/fs/security.h"

namespace strova::platform::fs {

// Wrapped when a walked element turns out to be a symbolic link, as distinct from any other
// ENOTDIR or ELOOP.
const Error kErrLinkOnTheWay = Error::New("a symbolic link on the way is not followed");
// Wrapped when the walk's may_make or trusted hook refuses a folder.
const Error kErrForeignFolder = Error::New(
    "a folder on the way is not trusted: someone other than root or the recorded owner of what goes there could "
    "have put it at its place");

namespace {

// Adds O_CLOEXEC to every open and retries on EINTR; on failure it returns -1 with errno left as
// openat set it.
int OpenAt(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether the open folder `folder_fd` holds nothing; false when it cannot
// be listed.
bool IsEmptyFolder(int folder_fd) {
  // Reopens "." for reading because the walk's descriptors are O_PATH, which cannot be listed.
  int fd = OpenAt(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return false;
  UniqueFd f(fd);
  bool empty = true;
  // A listing error counts as not empty, so a made folder that cannot be listed is not treated as
  // made.
  if (ForEachDirectoryEntry(fd, "", [&](std::string_view) { empty = false; })) return false;
  return empty;
}

// Walks `relative` from the open folder `start`, opening each element with
// `flags` (plus no-follow and folder-only), making missing ones when
// `create`.
Result<UniqueFd> WalkFrom(UniqueFd start, const std::string& root, std::string_view relative, int flags,
                          bool create, uint32_t mode, const FolderWalk& walk = {}) {
  // Takes ownership of `start`; each step moves on to the child's descriptor, and the parent
  // closes at the end of the loop body.
  UniqueFd cur = std::move(start);
  size_t i = 0;
  // Elements are split on '/'; empty ones from "a//b" or a trailing slash are skipped, so "a//b/"
  // walks a and then b. "." and ".." fail with EINVAL, which keeps the walk below `start`.
  while (i < relative.size()) {
    const size_t start = i;
    size_t end = relative.find('/', i);
    if (end == std::string_view::npos) end = relative.size();
    std::string element(relative.substr(i, end - i));
    // When the last element has no trailing '/', i becomes size + 1, which ends the loop.
    i = end + 1;
    if (element.empty()) continue;
    if (element == "." || element == "..") {
      return ErrnoFor(EINVAL, "open", JoinedPath(root, relative));
    }
    // O_NOFOLLOW together with O_DIRECTORY makes the open fail on a link or a non-folder instead
    // of passing through it.
    int fd = OpenAt(cur.Get(), element.c_str(), flags | O_DIRECTORY | O_NOFOLLOW);
    bool made = false;
    // A folder is made only when the open reports ENOENT; may_make sees the parent's display path
    // with trailing slashes trimmed, so at element b of "a/b" it sees root joined with "a".
    if (fd < 0 && errno == ENOENT && create) {
      if (walk.may_make) {
        std::string_view above = relative.substr(0, start);
        while (!above.empty() && above.back() == '/') above.remove_suffix(1);
        if (!walk.may_make(cur.Get(), JoinedPath(root, above))) {
          return Wrap(kErrForeignFolder, "mkdir " + JoinedPath(root, relative.substr(0, end)) + ": ");
        }
      }
      // EEXIST is tolerated because another process may have made the name meanwhile; `made` then
      // stays false and the second open decides.
      if (::mkdirat(cur.Get(), element.c_str(), static_cast<mode_t>(mode)) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return ErrnoFor(errno, "mkdir", JoinedPath(root, relative.substr(0, end)));
      }
      // The new folder is opened by name again, with no-follow, and is checked further below.
      fd = OpenAt(cur.Get(), element.c_str(), flags | O_DIRECTORY | O_NOFOLLOW);
    }
    if (fd < 0) {
      const int open_errno = errno;
      const std::string path = JoinedPath(root, relative.substr(0, end));
      // A link met with no-follow and folder-only reads as "not a folder"
      // (or as a loop): say which it is.
      struct stat st {};
      // The fstatat runs without following so that a link can be told apart from a real non-folder
      // in the error.
      if ((open_errno == ENOTDIR || open_errno == ELOOP) &&
          ::fstatat(cur.Get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Wrap(kErrLinkOnTheWay, "open " + path + ": ");
      }
      return ErrnoFor(open_errno, "open", path);
    }
    // The parent stays open until the end of the iteration because the trusted hook takes both
    // descriptors.
    UniqueFd parent = std::move(cur);
    cur = UniqueFd(fd);
    // The stat runs only when a hook needs it; with no hooks, the walk is just opens and mkdirs.
    if (walk.trusted || walk.made != nullptr) {
      const std::string path = JoinedPath(root, relative.substr(0, end));
      struct stat st {};
      if (::fstat(cur.Get(), &st) != 0) return ErrnoFor(errno, "stat", path);
      // What the walk made is its own whoever could have made a folder of
      // the same name meanwhile: mkdir would then have failed, and the
      // folder counts as found. Between the mkdir and the open, though, a
      // user who may write the parent could have renamed another folder
      // of the agent's to the name: a new folder is empty, and none the
      // caller knows already.
      if (made && (st.st_uid != ::geteuid() ||
                   (walk.known && walk.known(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) ||
                   !IsEmptyFolder(cur.Get()))) {
        // A reclassified folder is no longer reported as made and goes through the trusted check
        // like any found folder.
        made = false;
      }
      // Records the device, inode and display path of each folder the walk really made, in walk
      // order.
      if (made) {
        if (walk.made != nullptr) {
          walk.made->push_back(MadeFolderAt{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), path});
        }
      } else if (walk.trusted) {
        if (!walk.trusted(parent.Get(), cur.Get(), path, end >= relative.size())) {
          return Wrap(kErrForeignFolder, "open " + path + ": ");
        }
      }
    }
  }
  // With an empty or all-slash `relative`, this is `start` itself.
  return cur;
}

}  // namespace

// Reaches `root` from "/" one element at a time, so a link anywhere inside the root path is
// refused too; `create` and `mode` also apply to missing root elements. For root "/srv/d" with
// relative "x", the walk goes srv, d, then x.
Result<UniqueFd> OpenFolderBeneath(const std::string& root, std::string_view relative, bool create,
                                   uint32_t mode) {
  if (root.empty() || root.front() != '/') return Error::New("open " + root + ": not an absolute path");
  auto [top, err] = Open("/", O_PATH | O_DIRECTORY);
  if (err) return err;
  // "/" names itself in errors; the rest of the root is walked like
  // any other path.
  auto [rootfd, rerr] = WalkFrom(std::move(top), "", std::string_view(root).substr(1), O_PATH, create, mode);
  if (rerr) return rerr;
  return WalkFrom(std::move(rootfd), root, relative, O_PATH, create, mode);
}

// Walks only the root path, with the hooks applied to each of its elements.
Result<UniqueFd> OpenFolderBeneath(const std::string& root, bool create, uint32_t mode, const FolderWalk& walk) {
  if (root.empty() || root.front() != '/') return Error::New("open " + root + ": not an absolute path");
  auto [top, err] = Open("/", O_PATH | O_DIRECTORY);
  if (err) return err;
  return WalkFrom(std::move(top), "", std::string_view(root).substr(1), O_PATH, create, mode, walk);
}

Result<UniqueFd> OpenFolderBelow(int rootfd, const std::string& root, std::string_view relative, bool create,
                                 uint32_t mode) {
  // Duplicates the caller's descriptor, because the walk owns and closes whatever it is given.
  int fd = ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrnoFor(errno, "open", root);
  return WalkFrom(UniqueFd(fd), root, relative, O_PATH, create, mode);
}

Result<UniqueFd> OpenFolderBelow(int rootfd, const std::string& root, std::string_view relative, bool create,
                                 uint32_t mode, const FolderWalk& walk) {
  int fd = ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrnoFor(errno, "open", root);
  return WalkFrom(UniqueFd(fd), root, relative, O_PATH, create, mode, walk);
}

namespace {

// True for root, the effective user, or the optional extra uid.
bool Allowed(uint32_t uid, std::optional<uint32_t> also) {
  return uid == 0 || uid == ::geteuid() || (also && uid == *also);
}

// The access ACL of the open folder, read through a descriptor opened for
// reading; empty when it has none (its mode alone).
Result<std::vector<PosixAclEntry>> AccessAclOf(int folder_fd, const std::string& display_path) {
  // Reopened for reading because fgetxattr fails on an O_PATH descriptor.
  int fd = OpenAt(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  UniqueFd f(fd);
  std::string buf(512, '\0');
  // The value may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Starts with 512 bytes; on ERANGE it asks for the current size and tries again, at most four
    // times in all.
    const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", buf.data(), buf.size());
    if (n >= 0) return ParseAclXattr(std::string_view(buf.data(), static_cast<size_t>(n)));
    // No stored ACL (ENODATA) or a file system without ACLs (EOPNOTSUPP) means the mode alone
    // rules, shown as an empty list.
    if (errno == ENODATA || errno == EOPNOTSUPP) return std::vector<PosixAclEntry>{};
    if (errno != ERANGE) return ErrnoFor(errno, "read the ACL of", display_path);
    const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == EOPNOTSUPP) return std::vector<PosixAclEntry>{};
      return ErrnoFor(errno, "read the ACL of", display_path);
    }
    buf.assign(static_cast<size_t>(size), '\0');
  }
  return ErrnoFor(ERANGE, "read the ACL of", display_path);
}

// Whether someone besides the folder's owner and the allowed users may
// write the folder `st` (open as `folder_fd`).
Result<bool> OthersMayWrite(int folder_fd, const struct stat& st, std::optional<uint32_t> also,
                            const std::string& display_path) {
  // The write bit in an ACL entry's rwx permission.
  constexpr uint16_t kWrite = 2;
  // A folder writable by others is reported at once, without reading the ACL.
  if ((st.st_mode & S_IWOTH) != 0) return true;
  auto [acl, err] = AccessAclOf(folder_fd, display_path);
  if (err) return err;
  // Without an ACL the group's bits are the owning group's own.
  if (acl.empty()) return (st.st_mode & S_IWGRP) != 0;
  // With one, the group's bits are the mask, which bounds every entry but
  // the owner's and others'.
  uint16_t mask = 7;
  // With no mask entry, the mask stays 7 and limits nothing.
  for (const PosixAclEntry& e : acl) {
    if (e.tag == kAclTagMask) mask = e.perm;
  }
  for (const PosixAclEntry& e : acl) {
    switch (e.tag) {
      case kAclTagUser:
        // A named user with write counts unless allowed; for example user:1000:rwx under mask r-x
        // gives 7 & 5 & 2 = 0, so that user is not counted.
        if ((e.perm & mask & kWrite) != 0 && !Allowed(e.id, also)) return true;
        break;
      case kAclTagGroupObj:
      // Any group entry that passes the mask counts, whoever its members are.
      case kAclTagGroup:
        if ((e.perm & mask & kWrite) != 0) return true;
        break;
      // The other entry is not bounded by the mask. The owner entry is not looked at here, because
      // callers check the owner separately.
      case kAclTagOther:
        if ((e.perm & kWrite) != 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// True when the folder's owner is allowed and either the folder is sticky or nobody else may write
// it. Owners outside the allowed set give false without reading the ACL.
Result<bool> OnlyTheseMayRename(int folder_fd, std::optional<uint32_t> also, const std::string& display_path) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  if (!Allowed(st.st_uid, also)) return false;
  if ((st.st_mode & S_ISVTX) != 0) return true;
  auto [others, err] = OthersMayWrite(folder_fd, st, also, display_path);
  if (err) return err;
  return !others;
}

// The same check with no extra uid: only root and the effective user count.
Result<bool> OnlyRootMayRename(int folder_fd, const std::string& display_path) {
  return OnlyTheseMayRename(folder_fd, std::nullopt, display_path);
}

// Decides whether only allowed users could have put `folder_fd` into `parent_fd`, from the
// parent's owner, its sticky bit with the folder's owner, and otherwise who may write the parent.
Result<bool> PlacedOnlyBy(int parent_fd, int folder_fd, std::optional<uint32_t> also,
                          const std::string& display_path) {
  struct stat parent {};
  struct stat folder {};
  if (::fstat(parent_fd, &parent) != 0 || ::fstat(folder_fd, &folder) != 0) {
    return ErrnoFor(errno, "stat", display_path);
  }
  if (!Allowed(parent.st_uid, also)) return false;
  // In a sticky folder others may add entries, but only an entry's owner
  // (or the folder's) may rename one: a folder of an allowed user's there
  // was put there by one of them.
  if ((parent.st_mode & S_ISVTX) != 0 && Allowed(folder.st_uid, also)) return true;
  auto [others, err] = OthersMayWrite(parent_fd, parent, also, display_path);
  if (err) return err;
  return !others;
}

// Additionally requires the folder itself to belong to root or the effective user.
Result<bool> PlacedByRootOnly(int parent_fd, int folder_fd, const std::string& display_path) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  if (!Allowed(st.st_uid, std::nullopt)) return false;
  return PlacedOnlyBy(parent_fd, folder_fd, std::nullopt, display_path);
}

namespace {

constexpr ssize_t kMinimalAclSize = 4 + 3 * 8;

}  // namespace

// True when the folder has group or other bits beyond `mode`, or a stored ACL. For example, with
// mode 0750 and an actual mode of 0755, 055 & ~0750 leaves 005, which gives true.
Result<bool> MoreOpenThan(int folder_fd, uint32_t mode, const std::string& display_path) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  if ((st.st_mode & 077 & ~mode) != 0) return true;
  int fd = OpenAt(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  UniqueFd f(fd);
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  // Without an ACL, n stays at -1, which is not above the limit, so the answer is false.
  if (n < 0 && errno != ENODATA && errno != EOPNOTSUPP) return ErrnoFor(errno, "read the ACL of", display_path);
  // A value longer than 28 bytes (4 + 3 * 8) counts as more open than the mode alone.
  return n > kMinimalAclSize;
}

// Sets exactly 0700, clearing setgid and sticky bits too; the readable reopen is needed because
// fchmod fails on an O_PATH descriptor.
Error NarrowToOwner(int folder_fd, const std::string& display_path) {
  int fd = OpenAt(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  UniqueFd f(fd);
  if (::fchmod(fd, 0700) != 0) return ErrnoFor(errno, "chmod", display_path);
  return {};
}

// Puts back a mode recorded earlier, keeping only the permission and special bits of `found_mode`.
Error GiveBackMode(int folder_fd, uint32_t found_mode, const std::string& display_path) {
  int fd = OpenAt(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  UniqueFd f(fd);
  if (::fchmod(fd, static_cast<mode_t>(found_mode & 07777)) != 0) return ErrnoFor(errno, "chmod", display_path);
  return {};
}

// Turns a descriptor (possibly O_PATH) into one that can be listed.
Result<UniqueFd> ReopenForListing(int folder_fd, const std::string& display_path) {
  int fd = OpenAt(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  return UniqueFd(fd);
}

// Wrapped when the entry at the name is not the one given as `same_as`.
const Error kErrTargetChanged = Error::New("the file is no longer the one the restore compared");

namespace {

FileIdentity IdentityFrom(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.nlink = static_cast<uint64_t>(st.st_nlink);
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  id.mode = st.st_mode;
  id.size = static_cast<uint64_t>(st.st_size);
  return id;
}

}  // namespace

// Captures device, inode, link count, owner, group, mode and size from the open descriptor, not
// from the name.
Result<FileIdentity> IdentityOf(int fd, const std::string& display_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  return IdentityFrom(st);
}

// Root or the effective user.
bool OwnedByAgent(const FileIdentity& id) { return id.uid == 0 || id.uid == ::geteuid(); }

// Only a regular file with a single name qualifies. With a nonzero recorded owner, that owner must
// match exactly (owner 1000 accepts a file of uid 1000 even when the agent runs as root);
// otherwise root or the effective user must own it.
bool MayWriteInPlace(const FileIdentity& id, std::optional<uint32_t> owner) {
  if (!S_ISREG(id.mode) || id.nlink != 1) return false;
  if (owner && *owner != 0) return id.uid == *owner;
  return OwnedByAgent(id);
}

Exposure ExposureOf(int fd, const FileIdentity& id) {
  // A minimal ACL is the mode itself and is not stored; a stored one holds
  // named entries (and a mask), whose users may have opened the file.
  constexpr ssize_t kMinimalAcl = 4 + 3 * 8;
  const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  // An ACL that cannot be read is treated as the worst case, writable.
  if (n > kMinimalAcl || (n < 0 && errno != ENODATA && errno != EOPNOTSUPP)) return Exposure::kWritable;
  // Group or other write gives kWritable; any other group or other bit gives kReadable, so 0640 is
  // readable and 0600 is private.
  if ((id.mode & 022) != 0) return Exposure::kWritable;
  if ((id.mode & 077) != 0) return Exposure::kReadable;
  return Exposure::kPrivate;
}

namespace {

// The mode for every file this code creates.
constexpr mode_t kPrivateFile = 0600;

// The third field is true here, where the in-place path in OpenTarget passes false.
Result<OpenedTarget> Made(UniqueFd fd, const std::string& display_path) {
  auto [id, err] = IdentityOf(fd.Get(), display_path);
  if (err) return err;
  return OpenedTarget{std::move(fd), id, true};
}

// A new owner-only file in the place of whatever is at `name`: made under a
// name of its own first, so nothing already there is ever opened.
Result<OpenedTarget> Replace(int dirfd, const std::string& name, const std::string& display_path) {
  // Up to eight random names are tried; each EEXIST moves on to the next, and after eight tries
  // the result is EEXIST.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) return ErrnoFor(errno, "getrandom", display_path);
    char tmp[40];
    // The name is ".strova-restore-" followed by the random value as 16 hex digits.
    std::snprintf(tmp, sizeof(tmp), ".strova-restore-%016llx", static_cast<unsigned long long>(r));
    // O_EXCL with O_NOFOLLOW only ever creates, so an entry or link already at the temporary name
    // is never opened.
    int fd = OpenAt(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, kPrivateFile);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ErrnoFor(errno, "create", display_path);
    }
    UniqueFd f(fd);
    // renameat swaps the new file in for whatever is at `name`; if that fails, the temporary file
    // is removed so it does not stay behind.
    if (::renameat(dirfd, tmp, dirfd, name.c_str()) != 0) {
      const int rename_errno = errno;
      ::unlinkat(dirfd, tmp, 0);
      return ErrnoFor(rename_errno, "replace", display_path);
    }
    return Made(std::move(f), display_path);
  }
  return ErrnoFor(EEXIST, "create", display_path);
}

}  // namespace

// The order is: an exclusive create when allowed, then a no-follow look at the type, an in-place
// open of a suitable regular file, and finally a replacement.
Result<OpenedTarget> RestoreTarget::OpenTarget(int dirfd, const std::string& name, const TargetRules& rules,
                                               const std::string& display_path) {
  // Skipped when `same_as` is given, because an existing file is expected there.
  if (rules.create && !rules.same_as) {
    int fd = OpenAt(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, kPrivateFile);
    if (fd >= 0) return Made(UniqueFd(fd), display_path);
    // Any failure other than EEXIST is final; EEXIST goes on to look at what is already there.
    if (errno != EEXIST) return ErrnoFor(errno, "create", display_path);
  }
  // Something is there: its type is looked at first, so that a FIFO or a
  // device is never opened; the open file itself is then what is checked.
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // With `same_as` set, a vanished entry counts as changed rather than as a plain stat error.
    if (errno == ENOENT && rules.same_as) return Wrap(kErrTargetChanged, "open " + display_path + ": ");
    return ErrnoFor(errno, "stat", display_path);
  }
  if (S_ISREG(st.st_mode) && !rules.replace) {
    // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the look.
    const int flags = (rules.write ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = OpenAt(dirfd, name.c_str(), flags);
    if (fd < 0) return ErrnoFor(errno, "open", display_path);
    UniqueFd f(fd);
    auto [id, err] = IdentityOf(fd, display_path);
    if (err) return err;
    // The open file is compared with `same_as` through its descriptor, so a swap after the fstatat
    // is caught.
    if (rules.same_as && !id.SameFile(*rules.same_as)) return Wrap(kErrTargetChanged, "open " + display_path + ": ");
    if (MayWriteInPlace(id, rules.owner)) {
      // Restored data go only into a file nobody else holds open: a
      // descriptor opened before now would keep reading and writing it
      // whatever its mode becomes.
      const Exposure exposure = ExposureOf(fd, id);
      if (exposure == Exposure::kPrivate || (rules.size_only && exposure == Exposure::kReadable)) {
        // Sets the open flags again without O_NONBLOCK, so later I/O blocks normally.
        if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrnoFor(errno, "fcntl", display_path);
        return OpenedTarget{std::move(f), id, false};
      }
    }
  }
  // Anything that did not pass: with `same_as` it has changed, without `create` it is refused, and
  // otherwise it is replaced by a new file.
  if (rules.same_as) return Wrap(kErrTargetChanged, "open " + display_path + ": ");
  if (!rules.create) return Error::New("open " + display_path + ": not a file the restore may write");
  return Replace(dirfd, name, display_path);
}

Error RestoreTarget::SetAcl(int fd, bool o_path, bool default_acl, const std::vector<PosixAclEntry>& entries,
                            const std::string& display_path) {
  // Forwards to the free WriteAcl.
  return WriteAcl(fd, o_path, default_acl, entries, display_path);
}

Error RestoreTarget::WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path) {
  return fs::WriteAllAt(fd, data, offset, display_path);
}

Error RestoreTarget::ResizeFile(int fd, uint64_t size, const std::string& display_path) {
  return fs::ResizeFile(fd, size, display_path);
}

Error RestoreTarget::RemoveListed(int dirfd, const std::string& name, const ChildStat& listed,
                                  const std::string& display_path) {
  return RemoveListedAt(dirfd, name, listed, display_path);
}

// A single instance, made on the first call and shared by every caller.
std::shared_ptr<RestoreTarget> DefaultRestoreTarget() {
  static const std::shared_ptr<RestoreTarget> kTarget = std::make_shared<RestoreTarget>();
  return kTarget;
}

// An empty root means the working folder. The walk opens each element for reading, so the result
// can be listed, and it never creates.
Result<UniqueFd> OpenFolderForListing(const std::string& root, std::string_view relative) {
  auto [rootfd, err] = Open(root.empty() ? std::string(".") : root, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (err) return err;
  return WalkFrom(std::move(rootfd), root, relative, O_RDONLY | O_NONBLOCK, false, 0);
}

Result<UniqueFd> OpenChildFolderForListing(int dirfd, const std::string& name, const std::string& display_path) {
  // No-follow and folder-only, so a link or a file at the name fails.
  int fd = OpenAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  return UniqueFd(fd);
}

// O_NONBLOCK during the open avoids hanging on a FIFO; anything that is not a regular file is then
// refused, and `id`, when given, gets the identity from that same fstat.
Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& name, int flags, uint32_t mode,
                                   const std::string& display_path, FileIdentity* id) {
  const int open_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = OpenAt(dirfd, name.c_str(), open_flags, static_cast<mode_t>(mode));
  if (fd < 0) return ErrnoFor(errno, "open", display_path);
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + display_path + ": not a regular file");
  // The status flags are the ones it was opened with: blocking from now on
  // (F_SETFL takes only the status flags among them).
  if (::fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK) != 0) return ErrnoFor(errno, "fcntl", display_path);
  if (id != nullptr) *id = IdentityFrom(st);
  return f;
}

// The same regular-file check for a descriptor the caller opened, with no-block cleared from the
// flags it actually has.
Error AcceptRegularFile(int fd, const std::string& display_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + display_path + ": not a regular file");
  // Regular files never block; later reads and writes are plain ones.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return ErrnoFor(errno, "fcntl", display_path);
  }
  return {};
}

// A missing entry is not an error: it returns a ChildStat whose `exists` is false.
Result<ChildStat> StatChildAt(int dirfd, const std::string& name, const std::string& display_path) {
  ChildStat cs;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
    if (errno == ENOENT) return cs;
    return ErrnoFor(errno, "stat", display_path);
  }
  cs.exists = true;
  cs.regular = S_ISREG(st.st_mode);
  cs.folder = S_ISDIR(st.st_mode);
  cs.size = static_cast<uint64_t>(st.st_size);
  cs.dev = static_cast<uint64_t>(st.st_dev);
  cs.ino = static_cast<uint64_t>(st.st_ino);
  if (cs.folder) {
    struct stat parent {};
    // A folder on another device than its parent marks a crossing.
    if (::fstat(dirfd, &parent) == 0 && parent.st_dev != st.st_dev) cs.crossing = true;
    struct statx sx {};
    // The statx mount-root attribute also catches a mount of the same file system, where the
    // device is unchanged.
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
      cs.crossing = true;
    }
  }
  return cs;
}

Result<uint64_t> FileSizeOf(int fd, const std::string& display_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  return static_cast<uint64_t>(st.st_size);
}

// Grows or shrinks the file to exactly `size`, retrying on EINTR.
Error ResizeFile(int fd, uint64_t size, const std::string& display_path) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoFor(errno, "truncate", display_path);
  return {};
}

// A single pread: it may return fewer bytes than `buf` holds, and 0 at end of file.
Result<size_t> ReadAt(int fd, std::span<char> buf, uint64_t offset, const std::string& display_path) {
  ssize_t n;
  do {
    n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoFor(errno, "read", display_path);
  return static_cast<size_t>(n);
}

// Loops until every byte is written; a write of 0 bytes becomes EIO so the loop cannot spin
// forever.
Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFor(errno, "write", display_path);
    }
    if (n == 0) return ErrnoFor(EIO, "write", display_path);
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Writes all parts in order, at most IOV_MAX nonempty parts per pwritev call, refilling as parts
// finish.
Error WriteAllAt(int fd, std::span<const std::string_view> parts, uint64_t offset,
                 const std::string& display_path) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;  // the first part not yet in iov
  // Keeps going while parts remain unqueued or queued bytes remain unwritten.
  while (next < parts.size() || !iov.empty()) {
    while (iov.size() < IOV_MAX && next < parts.size()) {
      const std::string_view part = parts[next++];
      if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
    }
    if (iov.empty()) break;
    ssize_t n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFor(errno, "write", display_path);
    }
    if (n == 0) return ErrnoFor(EIO, "write", display_path);
    offset += static_cast<uint64_t>(n);
    // Drop what was written, keeping the rest of a part written in part.
    size_t left = static_cast<size_t>(n), done = 0;
    while (done < iov.size() && left >= iov[done].iov_len) left -= iov[done++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return {};
}

// "/proc/self/fd/N", with "/name" added when a name is given.
std::string PathAt(int dirfd, std::string_view name) {
  std::string p = "/proc/self/fd/" + std::to_string(dirfd);
  if (!name.empty()) {
    p.push_back('/');
    p.append(name);
  }
  return p;
}

Result<std::vector<std::string>> SortedNames(int dirfd, const std::string& display_path) {
  std::vector<std::string> names;
  // getdents reads from the descriptor's position: start at the beginning.
  ::lseek(dirfd, 0, SEEK_SET);
  // Entry names are sorted after listing, so callers see a stable order.
  Error err = ForEachDirectoryEntry(dirfd, display_path, [&](std::string_view n) { names.emplace_back(n); });
  if (err) return err;
  std::sort(names.begin(), names.end());
  return names;
}

// Wrapped when the entry at a name no longer has the device and inode recorded when it was listed.
const Error kErrEntryChanged = Error::New("the entry is no longer the one that was listed");

Result<UniqueFd> OpenListedFolderAt(int dirfd, const std::string& name, const ChildStat& listed,
                                    const std::string& display_path) {
  // No-follow and folder-only, then a device and inode comparison with the listing.
  int fd = OpenAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A link or a file in its place: no longer the folder listed.
    if (errno == ENOTDIR || errno == ELOOP) return Wrap(kErrEntryChanged, "open " + display_path + ": ");
    return ErrnoFor(errno, "open", display_path);
  }
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", display_path);
  if (static_cast<uint64_t>(st.st_dev) != listed.dev || static_cast<uint64_t>(st.st_ino) != listed.ino) {
    return Wrap(kErrEntryChanged, "open " + display_path + ": ");
  }
  return f;
}

// An entry already gone counts as removed. A different device or inode is refused; a folder is
// removed with AT_REMOVEDIR, which fails if it is not empty.
Error RemoveListedAt(int dirfd, const std::string& name, const ChildStat& listed, const std::string& display_path) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) {
    if (errno == ENOENT) return {};
    return ErrnoFor(errno, "stat", display_path);
  }
  if (static_cast<uint64_t>(st.st_dev) != listed.dev || static_cast<uint64_t>(st.st_ino) != listed.ino) {
    return Wrap(kErrEntryChanged, "remove " + display_path + ": ");
  }
  if (::unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return ErrnoFor(errno, "remove", display_path);
  }
  return {};
}

// Removes depth first in sorted name order, refuses a mount point, and extends the display path
// for each child; an absent entry counts as success.
Error RemoveTreeAt(int dirfd, const std::string& name, const std::string& display_path) {
  auto [cs, err] = StatChildAt(dirfd, name, display_path);
  if (err) return err;
  if (!cs.exists) return {};
  if (cs.folder) {
    if (cs.crossing) return Error::New("remove " + display_path + ": another file system is mounted there");
    auto [sub, oerr] = OpenChildFolderForListing(dirfd, name, display_path);
    if (oerr) return oerr;
    auto [names, lerr] = SortedNames(sub.Get(), display_path);
    if (lerr) return lerr;
    for (const std::string& n : names) {
      if (Error e = RemoveTreeAt(sub.Get(), n, display_path + "/" + n)) return e;
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return ErrnoFor(errno, "remove", display_path);
    }
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return ErrnoFor(errno, "remove", display_path);
  return {};
}

}  // namespace strova::platform::fs
