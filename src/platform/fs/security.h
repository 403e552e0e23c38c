// Reading and writing an entry's security descriptor, attribute bits and
// times on the file system. Nothing here follows a symbolic link: reads use
// statx and getxattr of one name inside an open folder, writes go through an
// O_PATH descriptor of the entry itself (owner with fchownat, mode with
// chmod and ACLs with libacl through its /proc/self/fd name, times with
// utimensat).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/fs/find_data.h"
#include "platform/fs/security_descriptor.h"

namespace strova::platform::fs {

class RestoreTarget;

// What setting a security descriptor fails with, wrapped, when a step failed
// and the entry is left open to someone its recorded descriptor shuts out.
extern const Error kErrMoreOpenThanRecorded;

// The POSIX side of the entry `name` (one name, or "." for the folder
// itself) of the open folder `dirfd`, already stat'ed as `st`: owner, group,
// mode and its ACLs (none for symbolic links and crossings; the default ACL
// only for folders). The ACLs are read relative to the folder, so a folder
// swapped on the path after it was opened is never followed and no path
// length limit applies. Errors name `path`.
Result<PosixSecurity> ReadPosixSecurityAt(const EntryStat& st, int dirfd, const char* name,
                                          std::string_view path);

// The descriptor of such an entry (the walk has its statx result).
// With `reduced` given, it is set when the ACL did not fit and the descriptor
// keeps owner, group and mode alone.
Result<std::string> DescriptorAt(const EntryStat& st, int dirfd, const char* name, std::string_view path,
                                 bool* reduced = nullptr);
// The same, written over `out`, whose capacity a walk reuses from entry to
// entry; `out` is unspecified after an error. With `name` null, `dirfd` is
// the entry itself, opened for reading (not an O_PATH descriptor). An
// entry gone meanwhile fails with an error for which IsNotFound (errors.h)
// is true.
Error DescriptorInto(const EntryStat& st, int dirfd, const char* name, std::string_view path, std::string* out,
                     bool* reduced = nullptr);

// The descriptor of the entry at `path` (owner, group and DACL).
Result<std::string> GetNamedSecurityInfo(const std::string& path);

// One write of an entry's security: what goes on, through what, and what
// the writer already knows of the entry.
struct SecurityWrite {
  // The parts to apply: OWNER_SECURITY_INFORMATION sets the owner from
  // `owner`, GROUP_SECURITY_INFORMATION the group from `group`,
  // DACL_SECURITY_INFORMATION the mode and the access and default ACLs from
  // `dacl`.
  uint32_t info = 0;
  const Sid* owner = nullptr;
  const Sid* group = nullptr;
  const std::vector<Ace>* dacl = nullptr;
  // Writes the ACLs when given.
  RestoreTarget* target = nullptr;
  // Only for an entry already open (see SetSecurityInfoOfOpen): what is
  // known of it, and whether it was read without any ACL.
  const OwnerMode* known = nullptr;
  bool without_acl = false;
};

// Applies the parts named in `info`, as SecurityWrite says. The owner and
// group SIDs must be Unix user and group SIDs. A DACL whose ACL entries are
// incomplete (a named entry without the owner, group, mask or other entry)
// is refused. On a symbolic link only the owner and group are set. Every
// part is applied even when another fails (the first failure is returned):
// an ACL that cannot be written leaves the mode its owning group's entry
// allows, an owner that cannot be given leaves the mode to the owner alone,
// and an entry then more open than recorded fails with
// kErrMoreOpenThanRecorded. `target`, when given, writes the ACLs.
Error SetNamedSecurityInfo(const std::string& path, uint32_t info, const Sid* owner, const Sid* group,
                           const std::vector<Ace>* dacl, RestoreTarget* target = nullptr);

// Applies the read-only bit to a regular file: set removes every write
// permission, clear gives the owner write permission back when nobody has
// any. Other bits and other entry types are left alone.
Error SetFileAttributes(const std::string& path, uint32_t attributes);

// The same three for an entry already open as `fd`, an ordinary descriptor
// (not O_PATH), such as a file being restored: no name is looked up at all.
// `path` names the entry in errors. With `known` given (see OwnerMode; the
// write takes it in its SecurityWrite), the reads take owner, group and
// mode from it instead of a stat, and a change of the mode is put back into
// it; the security's write takes the entry's type and special bits from it
// (its check of the result still stats), and an owner and group it names
// already are not given again. With `without_acl` given, the read says
// whether the entry has no ACL at all (none is read when `known` says it
// carries none); when the write is told so (with `known`), an ACL that only
// repeats the mode goes on as the mode alone, and a mode `known` has
// already is not set again.
Result<std::string> GetSecurityInfoOfOpen(int fd, const std::string& path, const OwnerMode* known = nullptr,
                                          bool* without_acl = nullptr);
Error SetSecurityInfoOfOpen(int fd, const std::string& path, const SecurityWrite& write);

// Whether the open folder `folder_fd` (an O_PATH descriptor will do) has a
// default ACL, which what is made in it inherits.
Result<bool> HasDefaultAcl(int folder_fd, const std::string& path);

// Writes the access ACL (or a folder's default ACL) of the entry `fd`, an
// ordinary descriptor or (`o_path`) an O_PATH one.
Error WriteAcl(int fd, bool o_path, bool default_acl, const std::vector<PosixAclEntry>& entries,
               const std::string& path);
Error SetFileAttributesOfOpen(int fd, const std::string& path, uint32_t attributes, OwnerMode* known = nullptr);

// Opens the entry itself (a link is not followed) for changing its times.
Result<UniqueFd> OpenForTimes(const std::string& path);
// Sets the access and modification times; the creation time cannot be set.
Error SetFileTimes(int fd, const std::string& path, uint64_t last_access_time, uint64_t last_write_time);

}  // namespace strova::platform::fs
