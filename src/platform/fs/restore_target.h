// Writing restored files below a root folder that other users may own: every
// folder and file is reached from the root one element at a time, never
// following a symbolic link on the way or at the end, and files are opened
// only when they are regular files (never a FIFO or device, never blocking).
// The root itself is the caller's choice and is opened as given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/fs/find_data.h"

namespace strova::platform::fs {

// The folder `relative` ("" for the root itself; elements separated by "/",
// none of them "." or "..") below `root`, as an O_PATH descriptor. With
// `create`, missing folders are made with `mode` on the way. A symbolic link
// or non-folder on the way fails the call.
Result<UniqueFd> OpenFolderBeneath(const std::string& root, std::string_view relative, bool create,
                                   uint32_t mode);

// Makes the folder `path` with any missing parents (`mode`), following links
// on the way as any caller-chosen path does; an existing folder is fine.
Error MakeFolderPath(const std::string& path, uint32_t mode);

// The regular file `name` of the open folder `dirfd`, opened with `flags`
// (O_RDONLY, or O_WRONLY with O_CREAT and `mode` for new files; never
// truncated). A link, a FIFO, a device or a folder fails the call; errors
// name `display_path`.
Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& name, int flags, uint32_t mode,
                                   const std::string& display_path);

// For a file opened some other way with O_NONBLOCK (so that a FIFO in its
// place cannot hang the open): fails unless it is a regular file, then makes
// its later reads and writes blocking ones.
Error AcceptRegularFile(int fd, const std::string& display_path);

// Type and size of `name` in the open folder, the link itself for a link;
// ENOENT errors are recognisable with SysErrnoOf.
struct ChildStat {
  bool exists = false;
  bool regular = false;
  bool folder = false;
  // On another device than the folder, or a mount root.
  bool crossing = false;
  uint64_t size = 0;
};
Result<ChildStat> StatChildAt(int dirfd, const std::string& name, const std::string& display_path);

Result<uint64_t> FileSizeOf(int fd, const std::string& display_path);
// Cuts or extends the open file to `size`.
Error ResizeFile(int fd, uint64_t size, const std::string& display_path);
// One read at `offset` into `buf`: the count read, 0 at the end of the file.
Result<size_t> ReadAt(int fd, std::span<char> buf, uint64_t offset, const std::string& display_path);
// Writes all of `data` at `offset`.
Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path);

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
// Deletes `name` of the open folder with everything below it; links are
// removed, never followed, and nothing on another device is entered.
Error RemoveTreeAt(int dirfd, const std::string& name, const std::string& display_path);

}  // namespace strova::platform::fs
