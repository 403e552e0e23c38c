// Small files read and replaced whole (the agent's own state files in its
// data directory). The last element of a path is never followed when it is
// a link, nothing blocks on a FIFO, and only regular files of the agent's
// user are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fs/errors.h"

namespace strova::platform::fs {

// The whole content of the regular file `path`. Returns an error for which
// IsNotFound is true when the file does not exist; a file larger than
// `limit` bytes is an error too.
Result<std::string> ReadWholeFile(const std::string& path, size_t limit);

// Replaces the content of `path` with `data`: written to a new file beside
// it, synced, then renamed over it, so a crash leaves the old content or
// the new one, never a torn file. The file gets `mode` (umask aside).
Error ReplaceWholeFile(const std::string& path, std::string_view data, uint32_t mode);

// Renames `from` to `to` (the same file system) only when nothing is
// called `to` yet; an existing `to` fails with errno EEXIST and stays as it
// is.
Error RenameFileNoReplace(const std::string& from, const std::string& to);

// Removes the file `path` (not a folder). Returns an error for which
// IsNotFound is true when the file does not exist.
Error RemoveFile(const std::string& path);

}  // namespace strova::platform::fs
