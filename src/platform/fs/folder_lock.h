// One process at a time in a folder: an exclusive flock on a file inside it,
// held for as long as the lock lives. The holder's process ID is written in
// the file, so that the one refused can name who holds it.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "platform/fs/find_data.h"

namespace strova::platform::fs {

// What LockFolder fails with, wrapped, when another holder has the lock.
extern const Error kErrFolderLocked;

// A held lock; destroying it (or the process ending) releases it.
class FolderLock {
 public:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Takes the lock of `folder` through its file `name`: made 0600 when absent;
// an existing one must be a regular file of the effective user (no link is
// followed, nothing blocks) and is made 0600. Another holder, in this
// process or another, fails the call at once with an error that wraps
// kErrFolderLocked and reads "lock <folder>/<name> is held by process <pid>"
// (or "by another process" when the file names none).
Result<std::unique_ptr<FolderLock>> LockFolder(const std::string& folder, const std::string& name);

}  // namespace strova::platform::fs
