/*
 * Whole-file operations. A read is capped at a size limit, and a replace writes a temporary
 * sibling and renames it over the target. A rename can refuse to replace an existing name, and a
 * remove unlinks a file. Errors name the failed step and the path.
 */
#include "platform/fs/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <random>

#include "platform/fs/errors.h"
#include "platform/fs/find_data.h"
#include "platform/fs/private_files.h"
#include "platform/fs/restore_target.h"

namespace strova::platform::fs {

// The file is opened through OpenOwnedFile with the effective uid. A file over limit is reported
// as too large, and the error still wraps kErrFileTooLarge so Is matches it.
Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  auto [fd, err] = OpenOwnedFile(path, O_RDONLY, ::geteuid());
  if (err) return err;
  auto [text, rerr] = ReadCapped(fd.Get(), limit, path);
  if (Is(rerr, kErrFileTooLarge)) return WrapText(rerr, "read " + path + ": file too large");
  if (rerr) return rerr;
  return std::move(text);
}

Error ReplaceWholeFile(const std::string& path, std::string_view data, uint32_t mode) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  // The process id, a per-process counter and a random number make clashes unlikely. With O_EXCL,
  // an existing name is an error and is never overwritten.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
  auto [fd, oerr] = OpenRegularFileAt(AT_FDCWD, tmp, O_WRONLY | O_CREAT | O_EXCL, mode, tmp);
  if (oerr) return oerr;
  // Every failure after creation unlinks the temporary file, so no partial copy is left beside the
  // target.
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = WriteAllAt(fd.Get(), data, 0, tmp)) return fail(err);
  // The mode as asked, whatever the umask made of it at creation.
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) return fail(ErrnoFor(errno, "chmod", tmp));
  // Syncing before the rename keeps the target name from pointing at data not yet on disk.
  if (::fsync(fd.Get()) != 0) return fail(ErrnoFor(errno, "sync", tmp));
  // release hands the descriptor to close, so UniqueFd does not close it again, and close errors
  // are still checked.
  if (::close(fd.release()) != 0) return fail(ErrnoFor(errno, "close", tmp));
  // rename swaps the name in one step, so readers see either the old contents or the new ones.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoFor(errno, "rename", tmp));
  return Error();
}

Error RenameFileNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
  // Only EINVAL and ENOSYS mean the flag is unsupported; any other error, such as EEXIST when to
  // exists, is returned.
  if (errno != EINVAL && errno != ENOSYS) return ErrnoFor(errno, "rename", from);
  // A file system without the flag: a second name that cannot replace
  // anything, then the first name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return ErrnoFor(errno, "rename", from);
  if (::unlink(from.c_str()) != 0) return ErrnoFor(errno, "rename", from);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoFor(errno, "remove", path);
  return Error();
}

}  // namespace strova::platform::fs
