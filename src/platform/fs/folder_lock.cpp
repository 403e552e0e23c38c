/*
 * Takes an exclusive, non-blocking flock on an owner-only file inside a folder and keeps the open
 * descriptor in a FolderLock, after writing this process's ID into the file. A refused caller
 * reads that ID back to name the holder in its error.
 */
#include "platform/fs/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/errors.h"
#include "platform/fs/private_files.h"

namespace strova::platform::fs {

const Error kErrFolderLocked = Error::New("the folder is locked by another process");

namespace {

// The process ID the holder wrote, or none.
std::string HolderOf(int fd) {
  // pread at offset 0 leaves the file offset alone and reads at most 31 bytes. The text counts as
  // an ID only if it is all digits once trailing newlines and spaces are dropped.
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

Result<std::unique_ptr<FolderLock>> LockFolder(const std::string& folder, const std::string& name) {
  // This path is used only in messages: "/run/x" and "/run/x/" with "a.lock" both show as
  // "/run/x/a.lock", and an empty folder shows as "a.lock".
  const std::string shown = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
  auto [dir, derr] = Open(folder, O_PATH | O_DIRECTORY);
  if (derr) return derr;
  auto [fd, err] = OpenOwnedFileAt(dir.Get(), name, O_RDWR | O_CREAT, EffectiveUser(), shown);
  if (err) return err;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoFor(errno, "stat", shown);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.Get(), 0600) != 0) return ErrnoFor(errno, "chmod", shown);
  int rc;
  // flock is retried when a signal interrupts it. EWOULDBLOCK means another open file already
  // holds the lock.
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return ErrnoFor(errno, "lock", shown);
    const std::string holder = HolderOf(fd.Get());
    return WrapText(kErrFolderLocked, "lock " + shown + " is held by " +
                                         (holder.empty() ? std::string("another process") : "process " + holder));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first leaves no digits of a longer earlier ID behind the new one.
  if (::ftruncate(fd.Get(), 0) != 0) return ErrnoFor(errno, "truncate", shown);
  if (::pwrite(fd.Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return ErrnoFor(errno, "write", shown);
  }
  return std::make_unique<FolderLock>(std::move(fd));
}

}  // namespace strova::platform::fs
