// Writing restored files into folders that other users may own: every
// folder and file is reached from "/" one element at a time, never following
// a symbolic link on the way or at the end, and files are opened only when
// they are regular files (never a FIFO or device, never blocking). Callers
// keep the descriptors they get and reach everything below through them, so
// a link planted later by a folder's owner changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/fs/errors.h"
#include "platform/fs/find_data.h"
#include "platform/fs/security_descriptor.h"

namespace strova::platform::fs {

// What a walk fails with, wrapped, when it meets a symbolic link where a
// folder must be: Is(err, kErrLinkOnTheWay).
extern const Error kErrLinkOnTheWay;

// Every call here that fails because a file or folder does not exist
// returns an error for which IsNotFound (errors.h) is true.

// The folder `relative` ("" for the root itself; elements separated by "/",
// none of them "." or "..") below the absolute folder `root`, as an O_PATH
// descriptor; `root` itself is reached from "/" in the same way. With
// `create`, missing folders (of `root` too) are made with `mode` on the way.
// A symbolic link on the way fails with kErrLinkOnTheWay, a relative `root`
// or a non-folder on the way with another error.
Result<UniqueFd> OpenFolderBeneath(const std::string& root, std::string_view relative, bool create,
                                   uint32_t mode);

// The same below the open folder `rootfd`, which `root` names in errors.
Result<UniqueFd> OpenFolderBelow(int rootfd, const std::string& root, std::string_view relative, bool create,
                                 uint32_t mode);

// What a walk that writes below it fails with, wrapped, when it meets an
// existing folder it may not trust, or would make one where others could
// move it: Is(err, kErrForeignFolder). Whoever could have put a folder there
// could swap what lies inside.
extern const Error kErrForeignFolder;

// A folder a walk made: who it is and where it made it.
struct MadeFolderAt {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string path;
};

// What a walk checks of the existing folders it enters, and reports of them.
struct FolderWalk {
  // When set, an existing folder on the way that the walk did not make is
  // entered only when `trusted` says so, given its parent's descriptor, its
  // own (both O_PATH), its path and whether it is the walk's last folder;
  // otherwise the walk ends with kErrForeignFolder before anything is made
  // in it.
  std::function<bool(int parent_fd, int folder_fd, const std::string& path, bool last)> trusted;
  // When set, asked before a missing folder is made in the open folder
  // `parent_fd` (at `parent_path`): false ends the walk with
  // kErrForeignFolder, and nothing is made.
  std::function<bool(int parent_fd, const std::string& parent_path)> may_make;
  // When set, the folders (device, inode) the caller already has elsewhere:
  // one of them found where the walk just made a folder is not the folder
  // it made (nor is a folder that is not empty, or not the agent's).
  std::function<bool(uint64_t dev, uint64_t ino)> known;
  // Each folder the walk made is added here, when given.
  std::vector<MadeFolderAt>* made = nullptr;
};
Result<UniqueFd> OpenFolderBelow(int rootfd, const std::string& root, std::string_view relative, bool create,
                                 uint32_t mode, const FolderWalk& walk);
// The same from "/": `root` itself is walked to with `walk`, from its first
// element on.
Result<UniqueFd> OpenFolderBeneath(const std::string& root, bool create, uint32_t mode, const FolderWalk& walk);

// Who could change what a folder holds. The kernel lets a user add, rename
// or remove the entries of a folder when the user owns it (the owner can
// always give itself the right) or when its mode bits or ACL let the user
// write it; in a sticky folder only an entry's owner and the folder's owner
// may rename or remove that entry. Root, the agent's own user and, where
// given, `also` are the users a check allows. The group's write bit counts
// as others' (who its members are is not asked); an ACL entry counts only
// when it grants writing through the mask: one that grants reading alone
// (u:bob:r-x) changes nothing.

// Whether only allowed users can rename or remove the entries of the open
// folder `folder_fd` that belong to allowed users: it is theirs, and
// nobody else may write it or it is sticky.
Result<bool> OnlyTheseMayRename(int folder_fd, std::optional<uint32_t> also, const std::string& display_path);
// The same with root (and the agent's own user) alone.
Result<bool> OnlyRootMayRename(int folder_fd, const std::string& display_path);

// Whether only allowed users could have put the open folder `folder_fd` at
// its name in the open folder `parent_fd`: the parent is theirs and nobody
// else may write it, or it is sticky and the folder is theirs too.
Result<bool> PlacedOnlyBy(int parent_fd, int folder_fd, std::optional<uint32_t> also,
                          const std::string& display_path);

// Whether the open folder `folder_fd`, found in the open folder
// `parent_fd`, belongs to root (or the agent's own user) and only they
// could have put it at its name (PlacedOnlyBy with nobody else allowed).
Result<bool> PlacedByRootOnly(int parent_fd, int folder_fd, const std::string& display_path);

// Whether the open folder `folder_fd` (an O_PATH descriptor will do) lets
// its group or others do more than the permission bits `mode` (07777) let
// them, or has named ACL entries: it is then more open than that mode.
Result<bool> MoreOpenThan(int folder_fd, uint32_t mode, const std::string& display_path);
// Makes the open folder `folder_fd` its owner's alone (0700), whatever its
// mode and ACL said: what is written below it is hidden from others until
// its own security goes on.
Error NarrowToOwner(int folder_fd, const std::string& display_path);
// Gives the open folder `folder_fd` (an O_PATH descriptor will do) back the
// permission bits `found_mode` (07777) NarrowToOwner found it with: an
// access ACL's mask follows the group bits, so its ACL is as found too.
Error GiveBackMode(int folder_fd, uint32_t found_mode, const std::string& display_path);

// The open folder `folder_fd` (an O_PATH descriptor will do) opened again for
// listing.
Result<UniqueFd> ReopenForListing(int folder_fd, const std::string& display_path);

// The regular file `name` of the open folder `dirfd`, opened with `flags`
// (O_RDONLY, or O_WRONLY with O_CREAT and `mode` for new files; never
// truncated). A link, a FIFO, a device or a folder fails the call; errors
// name `display_path`. With `id` given, the open file's identity (below) is
// put there.
struct FileIdentity;
Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& name, int flags, uint32_t mode,
                                   const std::string& display_path, FileIdentity* id = nullptr);

// For a file opened some other way with O_NONBLOCK (so that a FIFO in its
// place cannot hang the open): fails unless it is a regular file, then makes
// its later reads and writes blocking ones.
Error AcceptRegularFile(int fd, const std::string& display_path);

// Type and size of `name` in the open folder, the link itself for a link. A
// missing `name` is no failure but `exists` false: the one exception to the
// IsNotFound promise above, since callers only ask whether it is there.
struct ChildStat {
  bool exists = false;
  bool regular = false;
  bool folder = false;
  // On another device than the folder, or a mount root.
  bool crossing = false;
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
Result<ChildStat> StatChildAt(int dirfd, const std::string& name, const std::string& display_path);

Result<uint64_t> FileSizeOf(int fd, const std::string& display_path);
// Cuts or extends the open file to `size`.
Error ResizeFile(int fd, uint64_t size, const std::string& display_path);
// One read at `offset` into `buf`: the count read, 0 at the end of the file.
Result<size_t> ReadAt(int fd, std::span<char> buf, uint64_t offset, const std::string& display_path);
// Writes all of `data` at `offset`.
Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path);
// Writes `parts` one after the other from `offset`, in as few calls as the
// system allows.
Error WriteAllAt(int fd, std::span<const std::string_view> parts, uint64_t offset, const std::string& display_path);

// A path naming `name` inside the open folder `dirfd` through the process's
// descriptor table ("/proc/self/fd/<n>/<name>"): path-based calls that do not
// follow the last element then reach exactly that entry, whatever happens to
// the folder's path meanwhile.
std::string PathAt(int dirfd, std::string_view name);

// The folder `relative` below `root` opened for listing (read access, not
// following links on the way).
Result<UniqueFd> OpenFolderForListing(const std::string& root, std::string_view relative);
// The child folder `name` of an open folder, opened for listing; a link is
// not followed.
Result<UniqueFd> OpenChildFolderForListing(int dirfd, const std::string& name,
                                           const std::string& display_path);
// The names in an open folder, byte-wise ascending.
Result<std::vector<std::string>> SortedNames(int dirfd, const std::string& display_path);

// What the calls below fail with, wrapped, when `name` is no longer the
// entry a listing found there (another took its place, or it is no folder
// now): Is(err, kErrEntryChanged).
extern const Error kErrEntryChanged;
// The child folder `name` of an open folder, opened for listing (a link is
// not followed) and then compared: only the folder `listed` (device and
// inode, as StatChildAt found it) is handed back. What was checked is what
// is used: the descriptor, never the name again.
Result<UniqueFd> OpenListedFolderAt(int dirfd, const std::string& name, const ChildStat& listed,
                                    const std::string& display_path);
// Deletes `name` of the open folder when it is still the entry `listed`
// (device and inode): a file or link is unlinked, a folder removed only
// when empty, so whatever was put into it meanwhile stays with it. A name
// that is gone is no failure. The kernel has no "unlink if this inode":
// the entry is compared just before it is deleted.
Error RemoveListedAt(int dirfd, const std::string& name, const ChildStat& listed, const std::string& display_path);
// Who an open file is, and what decides whether a restore may write into it.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  uint64_t size = 0;
  bool SameFile(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
};
Result<FileIdentity> IdentityOf(int fd, const std::string& display_path);
// Whether `id` belongs to root or to the agent's own user.
bool OwnedByAgent(const FileIdentity& id);

// Whether a restore may use the existing regular file `id` in place: it has
// one link (no name elsewhere, outside the target, reaches it) and belongs
// to its recorded `owner` (root's, or the agent's own user's, only when the
// record names root or no owner): a file of someone else, root's included,
// that another user moved to the name is never written, chowned or kept.
// Whether its data may be written there is then a matter of who could have
// opened it (Exposure).
bool MayWriteInPlace(const FileIdentity& id, std::optional<uint32_t> owner);

// Who besides its owner (and root) could have opened the open file `fd`
// (`id`) before now, and may hold a descriptor of it still.
enum class Exposure {
  kPrivate,   // nobody: no group or other access, no named ACL entries
  kReadable,  // others may read it, nobody else write it
  kWritable,  // others may write it (or named ACL entries say who may)
};
Exposure ExposureOf(int fd, const FileIdentity& id);

// What OpenTarget may open or make at a target.
struct TargetRules {
  // The recorded owner, when the backup names one.
  std::optional<uint32_t> owner;
  // An existing file is written in place only when it is this one (the
  // local copy whose matching blocks were left where they are); anything
  // else there fails with kErrTargetChanged instead of being replaced.
  std::optional<FileIdentity> same_as;
  // A missing target is made; otherwise it must exist and may be written
  // in place.
  bool create = true;
  // Opened for writing; otherwise read only (its metadata is then set
  // through it).
  bool write = true;
  // Only sized and given its metadata, no restored data written into it:
  // an existing file others may read (not write) is then opened in place.
  bool size_only = false;
  // Whatever is at the target is replaced by a new file (its data come
  // from elsewhere).
  bool replace = false;
};

struct OpenedTarget {
  UniqueFd fd;
  FileIdentity id;
  // A new file, owner-only (0600), empty; it took the place of whatever was
  // at the target.
  bool created = false;
};

// What OpenTarget fails with, wrapped, when the file at a target is no
// longer the local copy the restore compared.
extern const Error kErrTargetChanged;

// The file operations of a restore, as one object so that a test can make
// them fail (a full disk, a failing device, an open, a file system without
// ACLs). The defaults are the calls above.
class RestoreTarget {
 public:
  virtual ~RestoreTarget() = default;
  // The target `name` of the open folder `dirfd`. An existing regular file
  // that MayWriteInPlace (and is `same_as`, when given) is opened in place
  // when nobody else could have opened it (or, `size_only`, nobody else
  // could write it); anything else there (a file others could have opened,
  // a file another user placed, a hard link, a link, a FIFO, a device) is
  // never opened, written or changed: a new owner-only file is made under
  // another name and renamed into its place. A missing target is made
  // exclusively.
  virtual Result<OpenedTarget> OpenTarget(int dirfd, const std::string& name, const TargetRules& rules,
                                          const std::string& display_path);
  virtual Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path);
  virtual Error ResizeFile(int fd, uint64_t size, const std::string& display_path);
  // Writes the access ACL (or the default ACL of a folder) of the open
  // entry `fd` (an ordinary or an O_PATH descriptor, `o_path` saying which).
  virtual Error SetAcl(int fd, bool o_path, bool default_acl, const std::vector<PosixAclEntry>& entries,
                       const std::string& display_path);
  // The purge's deletions (RemoveListedAt).
  virtual Error RemoveListed(int dirfd, const std::string& name, const ChildStat& listed,
                             const std::string& display_path);
};

// The machine's restore target: the calls above, unchanged.
std::shared_ptr<RestoreTarget> DefaultRestoreTarget();

// Deletes `name` of the open folder with everything below it; links are
// removed, never followed, and nothing on another device is entered.
Error RemoveTreeAt(int dirfd, const std::string& name, const std::string& display_path);

}  // namespace strova::platform::fs
