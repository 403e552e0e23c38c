// The agent's own files and folders, opened so that nobody else can change
// what they are. The agent runs as root inside folders that other users may
// own (a volume's root), so every file and folder it keeps is checked through
// the descriptor it then keeps using, never checked by name and opened again:
//
//   - nothing is opened through a symbolic link at its last component;
//   - nothing blocks at open (a FIFO or a device at a file's place fails);
//   - only a regular file (or, for folders, a directory) owned by the
//     expected user is accepted;
//   - reads of small files (secrets, the seed file) stop at a size cap.
//
// A call that fails because a file or folder does not exist returns an
// error for which IsNotFound (errors.h) is true.
//
// Libraries that take a path (SQLite, libbtrfsutil's path calls) reach a
// verified folder through HeldFolder's "/proc/self/fd/N" path, so a folder
// swapped for a link afterwards cannot redirect them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/fs/find_data.h"

namespace strova::platform::fs {

// Wrapped by the refusals of OpenPrivateFolderAt (a folder of another user,
// or something else than a folder at its name) and of PreparePrivateFileAt
// (anything but a regular file of the effective user with one name): what is
// there is not the agent's own.
extern const Error kErrForeignEntry;

// How a private folder is opened.
enum class FolderMode {
  kExisting,  // fail when the folder is absent
  kCreate,    // create it (0700) when absent
  kAsItIs,    // fail when absent; check the owner but leave the mode alone
};

// Opens the folder `name` below `dirfd` (no link followed, a directory only)
// and makes it private: it must belong to the effective user (when
// `take_over` is set, a folder of another user is taken over with fchown)
// and loses every group and other bit. `shown` names it in errors.
Result<UniqueFd> OpenPrivateFolderAt(int dirfd, const std::string& name, const std::string& shown,
                                     FolderMode mode, bool take_over = false);

// The same for a whole path; its parents are followed as they are, its last
// component never. Missing parents are created (0755) in kCreate mode.
Result<UniqueFd> OpenPrivateFolder(const std::string& path, FolderMode mode);

// The agent's own folder `path`, made with every missing parent when absent.
// Each folder made here is owner-only (0700) whatever the umask; the folder
// itself, when it exists, must be a directory of the effective user and is
// made owner-only again (its last component is never followed; its parents
// are, as they are, and an existing parent keeps its mode). A failure
// on the way names the folder in an error "mkdir <folder>: <reason>".
Result<UniqueFd> MakePrivateFolderPath(const std::string& path);

// The effective user of this process: the owner the agent's own files must
// have.
uid_t EffectiveUser();

// Checks that an open descriptor is a regular file owned by `owner`.
Error CheckRegularFile(int fd, uid_t owner, const std::string& shown);

// Opens `name` below `dirfd` with the open(2) `flags` (O_CREAT creates it with
// mode 0600) as OpenRegularFileAt does (no link followed, no blocking, a
// regular file only) and accepts only a file owned by `owner`.
Result<UniqueFd> OpenOwnedFileAt(int dirfd, const std::string& name, int flags, uid_t owner,
                                 const std::string& shown);

// The same for a whole path (its last component is not followed).
Result<UniqueFd> OpenOwnedFile(const std::string& path, int flags, uid_t owner);

// Opens the file at `path` for reading as OpenOwnedFile does (a regular
// file of the effective user, no blocking), for a file whose content
// decides what the agent trusts (the seed file names the service it enrols
// with). It is reached from the root (or the working folder) one folder at
// a time, each checked through the descriptor that opens the next, with
// symbolic links to folders resolved by hand inside checked folders, and only
// when root or the effective user owns the link (the kernel's
// protected_symlinks rule: in a sticky folder anyone may have made it). The
// file's own name is never followed, and a link, a FIFO or anything else but
// a regular file of the effective user there is refused, as it is
// when anyone but root and the effective user could change it or what it
// resolves to: a folder on the way that belongs to another user, or that
// group or others may write (a sticky folder of root's, such as /tmp, is
// fine: others cannot rename what is in it), or a file that group or others
// may write. `what` names the file in errors ("seed file"), which give the
// fix. `mode` receives the file's mode bits.
Result<UniqueFd> OpenProtectedFile(const std::string& path, const std::string& what,
                                   mode_t* mode = nullptr);

// Wrapped by every read that stopped at its size cap.
extern const Error kErrFileTooLarge;

// Reads the whole file; a file of more than `max` bytes fails (kErrFileTooLarge).
Result<std::string> ReadCapped(int fd, size_t max, const std::string& shown);

// For a file that a library opens by name (a database): creates `name` below
// `dirfd` (0600) when absent and `create` is set, or checks it: a regular
// file of the effective user with a single name, made owner-only. The file is
// never opened for reading or writing here, so the POSIX locks that other
// handles of this process hold on it stay in place (closing any ordinary
// descriptor of a file drops them all). An absent file is fine when `create`
// is not set.
Error PreparePrivateFileAt(int dirfd, const std::string& name, const std::string& shown,
                           bool create);

// Renames the entry `from` of the open folder `dirfd` to `to` in the same
// folder, whatever it is (a link is renamed, never followed), only when
// nothing is called `to` yet: an existing `to` fails with errno EEXIST.
// `shown` names `from` in errors.
Error RenameNoReplaceAt(int dirfd, const std::string& from, const std::string& to, const std::string& shown);

// Deletes the entry `name` of the open folder `dirfd` unless it is a folder
// (which fails with errno EISDIR and stays); a link is deleted, never
// followed. `shown` names it in errors. Meant for folders only the
// effective user can write, where nothing can take the name between the
// look and the deletion.
Error RemoveNonFolderAt(int dirfd, const std::string& name, const std::string& shown);

// A verified folder held open for the life of whatever uses it through
// path(). One descriptor per folder (device and inode) is shared by every
// holder in the process, so the paths that a library remembers stay valid
// as long as any holder of that folder lives.
class HeldFolder {
 public:
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  int Fd() const { return fd_; }
  // "/proc/self/fd/N": resolves to the held folder whatever its name is now.
  const std::string& path() const { return path_; }
  // The name the folder had when it was verified, for messages.
  const std::string& Shown() const { return shown_; }

 private:
  friend Result<std::shared_ptr<const HeldFolder>> HoldFolder(UniqueFd folder, std::string shown);
  HeldFolder(int fd, dev_t dev, ino_t ino, std::string shown);

  int fd_;
  dev_t dev_;
  ino_t ino_;
  std::string path_;
  std::string shown_;
};

// Holds an open folder (see HeldFolder); `shown` names it in messages.
Result<std::shared_ptr<const HeldFolder>> HoldFolder(UniqueFd folder, std::string shown);

}  // namespace strova::platform::fs
