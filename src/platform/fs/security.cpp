#include "platform/fs/security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "log/log.h"
#include "platform/fs/errors.h"
#include "platform/fs/restore_target.h"

namespace strova::platform::fs {
namespace {

constexpr const char* kAccessXattr = "system.posix_acl_access";
constexpr const char* kDefaultXattr = "system.posix_acl_default";

bool NoAcl(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

#ifndef SYS_getxattrat
#define SYS_getxattrat 464  // one number on every architecture
#endif

// The argument block of getxattrat(2).
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Cleared once the kernel (or a sandbox) refuses getxattrat.
std::atomic<bool> g_have_getxattrat{true};

// getxattr of `name` (a single name, "." for the folder itself) inside the
// open folder `dirfd`, not following a link: a lookup of one name from a
// folder the caller verified, never of a whole path that someone could
// redirect, and free of the PATH_MAX limit of a full path.
// With `name` null, of the open entry `dirfd` itself (not an O_PATH one).
ssize_t GetXattrAt(int dirfd, const char* name, const char* attr, void* buf, size_t size) {
  if (name == nullptr) return ::fgetxattr(dirfd, attr, buf, size);
  if (g_have_getxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
    ssize_t n;
    do {
      n = ::syscall(SYS_getxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof(args));
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    g_have_getxattrat.store(false, std::memory_order_relaxed);
  }
  // Older kernels: the same one-name lookup through the folder's own
  // descriptor entry in /proc (a name is at most 255 bytes).
  char proc[300];
  const int len = std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d/%s", dirfd, name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(proc)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::lgetxattr(proc, attr, buf, size);
}

// One ACL attribute of the entry `name` of the open folder `dirfd`; empty
// when it has none. Errors name `path`.
Result<std::vector<PosixAclEntry>> ReadAclXattr(int dirfd, const char* name, const char* attr,
                                                std::string_view path) {
  char small[512];
  ssize_t n = GetXattrAt(dirfd, name, attr, small, sizeof(small));
  if (n >= 0) return ParseAclXattr(std::string_view(small, static_cast<size_t>(n)));
  if (NoAcl(errno)) return std::vector<PosixAclEntry>{};
  if (errno != ERANGE) return ErrnoFor(errno, "getxattr", path);
  // Larger than the stack buffer: ask for the size, then read (the value may
  // grow in between, so retry a few times).
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = GetXattrAt(dirfd, name, attr, nullptr, 0);
    if (size < 0) {
      if (NoAcl(errno)) return std::vector<PosixAclEntry>{};
      return ErrnoFor(errno, "getxattr", path);
    }
    std::string buf(static_cast<size_t>(size), '\0');
    n = GetXattrAt(dirfd, name, attr, buf.data(), buf.size());
    if (n >= 0) return ParseAclXattr(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (NoAcl(errno)) return std::vector<PosixAclEntry>{};
    if (errno != ERANGE) return ErrnoFor(errno, "getxattr", path);
  }
  return ErrnoFor(ERANGE, "getxattr", path);
}

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

acl_tag_t LibaclTag(uint16_t tag) {
  switch (tag) {
    case kAclTagUserObj: return ACL_USER_OBJ;
    case kAclTagUser: return ACL_USER;
    case kAclTagGroupObj: return ACL_GROUP_OBJ;
    case kAclTagGroup: return ACL_GROUP;
    case kAclTagMask: return ACL_MASK;
    default: return ACL_OTHER;
  }
}

Result<AclPtr> MakeAcl(const std::vector<PosixAclEntry>& entries) {
  AclPtr acl(acl_init(static_cast<int>(entries.size())));
  if (!acl) return Error::FromErrno(errno, "acl_init: ");
  for (const PosixAclEntry& e : entries) {
    acl_t raw = acl.get();
    acl_entry_t entry;
    if (acl_create_entry(&raw, &entry) != 0) return Error::FromErrno(errno, "acl_create_entry: ");
    acl.release();
    acl.reset(raw);
    if (acl_set_tag_type(entry, LibaclTag(e.tag)) != 0) return Error::FromErrno(errno, "acl_set_tag_type: ");
    if (e.tag == kAclTagUser || e.tag == kAclTagGroup) {
      id_t id = e.id;
      if (acl_set_qualifier(entry, &id) != 0) return Error::FromErrno(errno, "acl_set_qualifier: ");
    }
    acl_permset_t perms;
    if (acl_get_permset(entry, &perms) != 0) return Error::FromErrno(errno, "acl_get_permset: ");
    acl_clear_perms(perms);
    if (e.perm & 4) acl_add_perm(perms, ACL_READ);
    if (e.perm & 2) acl_add_perm(perms, ACL_WRITE);
    if (e.perm & 1) acl_add_perm(perms, ACL_EXECUTE);
  }
  if (acl_valid(acl.get()) != 0) return Error::New("security descriptor holds an incomplete POSIX ACL");
  return acl;
}

bool HasNamedOrMask(const std::vector<PosixAclEntry>& entries) {
  for (const PosixAclEntry& e : entries) {
    if (e.tag == kAclTagUser || e.tag == kAclTagGroup || e.tag == kAclTagMask) return true;
  }
  return false;
}

// The rwx bits that the three base entries give, when all three are there.
std::optional<uint32_t> ModeFromBaseEntries(const std::vector<PosixAclEntry>& entries) {
  int have = 0;
  uint32_t mode = 0;
  for (const PosixAclEntry& e : entries) {
    const auto perm = static_cast<uint32_t>(e.perm);
    if (e.tag == kAclTagUserObj) {
      mode |= perm << 6;
      have |= 1;
    } else if (e.tag == kAclTagGroupObj) {
      mode |= perm << 3;
      have |= 2;
    } else if (e.tag == kAclTagOther) {
      mode |= perm;
      have |= 4;
    }
  }
  if (have != 7) return std::nullopt;
  return mode;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<UniqueFd> OpenEntry(const std::string& path) { return Open(path, O_PATH | O_NOFOLLOW); }

Result<struct stat> StatFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFor(errno, "stat", path);
  return st;
}

}  // namespace

Result<PosixSecurity> ReadPosixSecurityAt(const EntryStat& st, int dirfd, const char* name,
                                          std::string_view path) {
  PosixSecurity sec;
  sec.uid = st.uid;
  sec.gid = st.gid;
  sec.mode = st.mode & 07777;
  if (S_ISLNK(st.mode) || st.crossing) return sec;
  auto [access, err] = ReadAclXattr(dirfd, name, kAccessXattr, path);
  if (err) return err;
  sec.access = std::move(access);
  if (S_ISDIR(st.mode)) {
    auto [defaults, derr] = ReadAclXattr(dirfd, name, kDefaultXattr, path);
    if (derr) return derr;
    sec.default_acl = std::move(defaults);
  }
  return sec;
}

namespace {

// The descriptor of `sec`, written over `out`.
void DescriptorFrom(const PosixSecurity& sec, std::string_view path, std::string* out, bool* reduced) {
  if (!sec.access.empty() || !sec.default_acl.empty()) {
    if (!AclFitsDescriptor(sec)) {
      // A caller that asks is told and reports it (a folder's walk names a
      // bounded number of them); others get the warning here.
      if (reduced != nullptr) {
        *reduced = true;
      } else {
        log::Warn("ACL too large to back up; owner, group and mode are kept", "path", path,
                  "entries", sec.access.size() + sec.default_acl.size());
      }
    }
    *out = BuildSecurityDescriptor(sec);
    return;
  }
  // Without ACLs the descriptor depends on owner, group and mode alone, and
  // neighbouring entries mostly share them: a walk builds each once.
  struct Memo {
    uint32_t uid, gid, mode;
    std::string descriptor;
  };
  constexpr size_t kMemoSize = 8;
  thread_local std::array<Memo, kMemoSize> memo{};
  thread_local size_t used = 0;
  thread_local size_t next = 0;
  for (size_t i = 0; i < used; ++i) {
    const Memo& m = memo[i];
    if (m.uid == sec.uid && m.gid == sec.gid && m.mode == sec.mode) {
      out->assign(m.descriptor);  // into the caller's capacity
      return;
    }
  }
  Memo& m = memo[next];
  next = (next + 1) % kMemoSize;
  if (used < kMemoSize) ++used;
  m.uid = sec.uid;
  m.gid = sec.gid;
  m.mode = sec.mode;
  m.descriptor = BuildSecurityDescriptor(sec);
  out->assign(m.descriptor);
}

}  // namespace

Error DescriptorInto(const EntryStat& st, int dirfd, const char* name, std::string_view path, std::string* out,
                     bool* reduced) {
  auto [sec, err] = ReadPosixSecurityAt(st, dirfd, name, path);
  if (err) return err;
  DescriptorFrom(sec, path, out, reduced);
  return {};
}

Result<std::string> DescriptorAt(const EntryStat& st, int dirfd, const char* name, std::string_view path,
                                 bool* reduced) {
  std::string out;
  if (Error err = DescriptorInto(st, dirfd, name, path, &out, reduced)) return err;
  return out;
}

Result<std::string> GetNamedSecurityInfo(const std::string& path) {
  // Through the entry's folder: the entry itself is then looked up by its
  // one name for both the stat and the ACLs.
  const size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = ".";
  auto [dirfd, oerr] = Open(folder, O_PATH | O_DIRECTORY);
  if (oerr) return oerr;
  auto [st, err] = StatAt(dirfd.Get(), name.c_str(), {}, nullptr, path);
  if (err) return err;
  return DescriptorAt(st, dirfd.Get(), name.c_str(), path);
}

namespace {

// One ACL of the entry `fd`, through the restore's target when given.
// A file system without ACL support still takes the mode: with `minimal`
// (the ACL only repeats the mode) that is no failure.
Error SetAclOf(RestoreTarget* target, int fd, bool open_fd, const std::string& path, bool default_acl,
               const std::vector<PosixAclEntry>& entries, bool minimal) {
  Error err = target != nullptr ? target->SetAcl(fd, !open_fd, default_acl, entries, path)
                                : WriteAcl(fd, !open_fd, default_acl, entries, path);
  if (err && minimal) {
    std::optional<int> e = SysErrnoOf(err);
    if (e && (*e == ENOTSUP || *e == EOPNOTSUPP)) return {};
  }
  return err;
}

// The mode bits that a DACL's POSIX entries let each class have at most:
// with named entries, the owning group's entry within the mask, so that a
// mode set without the ACL opens nothing the ACL did not.
// `special`: the set-ID and sticky bits when the DACL carries no mode.
std::optional<uint32_t> EffectiveMode(const PosixDacl& p, uint32_t special) {
  if (p.mode) special = *p.mode & 07000;
  std::optional<uint32_t> rwx = ModeFromBaseEntries(p.access);
  if (!rwx) {
    if (!p.mode) return std::nullopt;
    rwx = *p.mode & 0777;
  }
  for (const PosixAclEntry& e : p.access) {
    if (e.tag == kAclTagMask) *rwx &= ~(((~static_cast<uint32_t>(e.perm)) & 7) << 3);
  }
  return special | *rwx;
}

// `w.without_acl`: `w.known` is as read with the entry's ACLs, and it had none.
Error SetSecurityOn(int fd, bool open_fd, const std::string& path, const SecurityWrite& w) {
  // Type and special bits of the entry before any change.
  mode_t st_mode = 0;
  if (w.known != nullptr) {
    st_mode = w.known->mode;
  } else {
    auto [st, serr] = StatFd(fd, path);
    if (serr) return serr;
    st_mode = st.st_mode;
  }

  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if ((w.info & OWNER_SECURITY_INFORMATION) != 0 && w.owner != nullptr) {
    std::optional<uint32_t> u = UidFromSid(*w.owner);
    if (!u) return Error::New("owner SID " + w.owner->String() + " is not a Unix user");
    uid = *u;
  }
  if ((w.info & GROUP_SECURITY_INFORMATION) != 0 && w.group != nullptr) {
    std::optional<uint32_t> g = GidFromSid(*w.group);
    if (!g) return Error::New("group SID " + w.group->String() + " is not a Unix group");
    gid = *g;
  }
  // The first failure is returned, but every step is still made: a failed
  // owner or ACL must never leave the entry more open than its mode says.
  Error first;
  bool owner_failed = false;
  // An owner and group the entry has already are not given again (an
  // entry with set-ID bits, which a chown clears, comes without `w.known`).
  if (w.known != nullptr && (uid == static_cast<uid_t>(-1) || uid == w.known->uid) &&
      (gid == static_cast<gid_t>(-1) || gid == w.known->gid)) {
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
  }
  if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
      first = ErrnoFor(errno, "chown", path);
      owner_failed = true;
    }
  }

  if ((w.info & DACL_SECURITY_INFORMATION) == 0 || w.dacl == nullptr || S_ISLNK(st_mode)) return first;
  PosixDacl p = PosixFromDacl(*w.dacl);
  const std::string proc = ProcPath(fd);

  std::optional<uint32_t> mode = p.mode;
  if (!mode) {
    if (std::optional<uint32_t> rwx = ModeFromBaseEntries(p.access)) mode = (st_mode & 07000) | *rwx;
  }
  bool acl_failed = false;
  bool acl_written = false;
  if (HasNamedOrMask(p.access)) {
    acl_written = true;
    if (Error e = SetAclOf(w.target, fd, open_fd, path, false, p.access, false)) {
      if (!first) first = e;
      acl_failed = true;
      // Without its named entries the entry gets what its owning group's
      // entry allows, and any ACL it had goes.
      mode = EffectiveMode(p, st_mode & 07000);
      // An old ACL that stays is caught below.
      if (mode) (void)SetAclOf(w.target, fd, open_fd, path, false, MinimalAcl(*mode), true);
    }
  } else if (mode && !(w.without_acl && w.known != nullptr)) {
    // No extended entries: drop any extended ACL the entry has now (one
    // without any takes the mode alone, below).
    acl_written = true;
    if (Error e = SetAclOf(w.target, fd, open_fd, path, false, MinimalAcl(*mode), true)) {
      if (!first) first = e;
      acl_failed = true;
    }
  }
  // A DACL without any POSIX entry (from another system) leaves the ACLs be.
  const bool posix = mode || !p.access.empty() || !p.default_acl.empty();
  if (posix && S_ISDIR(st_mode)) {
    if (!p.default_acl.empty()) {
      if (Error e = SetAclOf(w.target, fd, open_fd, path, true, p.default_acl, false)) {
        if (!first) first = e;
      }
    } else if (acl_delete_def_file(proc.c_str()) != 0 && !NoAcl(errno)) {
      if (!first) first = ErrnoFor(errno, "setfacl", path);
    }
  }
  // Last, so the special bits survive the owner change and the ACL writes.
  // An owner that could not be given keeps the entry to its current owner.
  if (mode) {
    mode_t m = static_cast<mode_t>(owner_failed ? (*mode & 0700) : *mode);
    // An ACL write sets the group bits: the mode goes on after one always.
    const bool unchanged = w.known != nullptr && !acl_written && !owner_failed && uid == static_cast<uid_t>(-1) &&
                           gid == static_cast<gid_t>(-1) && (w.known->mode & 07777) == m;
    if (!unchanged) {
      const int rc = open_fd ? ::fchmod(fd, m) : ::chmod(proc.c_str(), m);
      if (rc != 0 && !first) first = ErrnoFor(errno, "chmod", path);
    }
  }
  if (!first) return {};
  // Whether anyone may now do more than the recorded mode lets them.
  const std::optional<uint32_t> allowed = EffectiveMode(p, 0);
  auto [now, nerr] = StatFd(fd, path);
  bool more_open = nerr || (allowed && (now.st_mode & 0777 & ~(*allowed & 0777)) != 0);
  if (!more_open && acl_failed && mode) {
    // An extended ACL that could not be replaced may still grant more.
    if (open_fd) {
      auto [left, lerr] = ReadAclXattr(fd, nullptr, kAccessXattr, path);
      more_open = lerr || HasNamedOrMask(left);
    } else {
      more_open = ::getxattr(proc.c_str(), kAccessXattr, nullptr, 0) >= 0 || !NoAcl(errno);
    }
  }
  if (more_open) return WrapText(kErrMoreOpenThanRecorded, first.Text() + " - left more open than recorded");
  return first;
}

Error SetAttributesOn(int fd, bool open_fd, const std::string& path, uint32_t attributes, OwnerMode* known) {
  mode_t current = 0;
  if (known != nullptr) {
    current = known->mode;
  } else {
    auto [st, serr] = StatFd(fd, path);
    if (serr) return serr;
    current = st.st_mode;
  }
  if (!S_ISREG(current)) return {};
  const bool want_ro = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  const bool is_ro = (current & 0222) == 0;
  if (want_ro == is_ro) return {};
  mode_t mode = current & 07777;
  mode = want_ro ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  const int rc = open_fd ? ::fchmod(fd, mode) : ::chmod(ProcPath(fd).c_str(), mode);
  if (rc != 0) return ErrnoFor(errno, "chmod", path);
  if (known != nullptr) known->mode = (current & S_IFMT) | mode;
  return {};
}

}  // namespace

const Error kErrMoreOpenThanRecorded = Error::New("left more open than recorded");

Result<bool> HasDefaultAcl(int folder_fd, const std::string& path) {
  const ssize_t n = GetXattrAt(folder_fd, ".", kDefaultXattr, nullptr, 0);
  if (n >= 0) return n > 0;
  if (NoAcl(errno)) return false;
  return ErrnoFor(errno, "getxattr", path);
}

Error WriteAcl(int fd, bool o_path, bool default_acl, const std::vector<PosixAclEntry>& entries,
               const std::string& path) {
  auto [acl, err] = MakeAcl(entries);
  if (err) return err;
  const acl_type_t type = default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS;
  const int rc = !o_path && !default_acl ? acl_set_fd(fd, acl.get())
                                         : acl_set_file(ProcPath(fd).c_str(), type, acl.get());
  if (rc != 0) return ErrnoFor(errno, "setfacl", path);
  return {};
}

Result<std::string> GetSecurityInfoOfOpen(int fd, const std::string& path, const OwnerMode* known,
                                          bool* without_acl) {
  EntryStat st;
  if (known != nullptr) {
    // The descriptor is built from these three and the ACLs alone.
    st.uid = known->uid;
    st.gid = known->gid;
    st.mode = known->mode;
  } else {
    auto [stat, err] = StatOpenEntry(fd, {}, nullptr, path);
    if (err) return err;
    st = std::move(stat);
  }
  PosixSecurity sec;
  if (known != nullptr && known->without_acl) {
    sec.uid = st.uid;
    sec.gid = st.gid;
    sec.mode = st.mode & 07777;
  } else {
    auto [read, err] = ReadPosixSecurityAt(st, fd, nullptr, path);
    if (err) return err;
    sec = std::move(read);
  }
  if (without_acl != nullptr) *without_acl = sec.access.empty() && sec.default_acl.empty();
  std::string out;
  DescriptorFrom(sec, path, &out, nullptr);
  return out;
}

Error SetNamedSecurityInfo(const std::string& path, uint32_t info, const Sid* owner, const Sid* group,
                           const std::vector<Ace>* dacl, RestoreTarget* target) {
  auto [fd, err] = OpenEntry(path);
  if (err) return err;
  return SetSecurityOn(fd.Get(), false, path,
                       {.info = info, .owner = owner, .group = group, .dacl = dacl, .target = target});
}

Error SetSecurityInfoOfOpen(int fd, const std::string& path, const SecurityWrite& write) {
  return SetSecurityOn(fd, true, path, write);
}

Error SetFileAttributes(const std::string& path, uint32_t attributes) {
  auto [fd, err] = OpenEntry(path);
  if (err) return err;
  return SetAttributesOn(fd.Get(), false, path, attributes, nullptr);
}

Error SetFileAttributesOfOpen(int fd, const std::string& path, uint32_t attributes, OwnerMode* known) {
  return SetAttributesOn(fd, true, path, attributes, known);
}

Result<UniqueFd> OpenForTimes(const std::string& path) { return OpenEntry(path); }

Error SetFileTimes(int fd, const std::string& path, uint64_t last_access_time, uint64_t last_write_time) {
  struct timespec ts[2] = {TimespecFromFiletime(last_access_time), TimespecFromFiletime(last_write_time)};
  if (::utimensat(fd, "", ts, AT_EMPTY_PATH) == 0) return {};
  if (errno != EINVAL) return ErrnoFor(errno, "utimensat", path);
  // Kernels without AT_EMPTY_PATH here: by name, still not following a link.
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoFor(errno, "utimensat", path);
  }
  return {};
}

}  // namespace strova::platform::fs
