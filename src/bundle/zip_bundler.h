// Zip bundles written as a stream: the archive goes to any byte sink while
// it is produced, nothing is staged on disk and nothing is ever sought back.
//
// Entries are DEFLATE at level 1 (speed over size), each followed by a data
// descriptor with its sizes and CRC-32; the central directory comes at the
// end (with the 64-bit extensions when needed). One buffer of bufferSize
// bytes sits in front of the output: the sink receives writes of exactly
// bufferSize bytes while the archive grows and one shorter write, the rest,
// when it is closed (none when nothing is left).
//
// Only regular files are added, opened without following links and checked
// again once open; folders are walked depth first in byte-wise name order,
// and entry names use "\" between folders.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/result.h"
#include "platform/fs/find_data.h"
#include "tree/path_filter.h"

namespace strova::bundle {

inline constexpr size_t bufferSize = 1048576;

// A folder of the local disk opened as a read-only tree. The folder is held
// open by descriptor, so what is walked is the folder that was opened.
class DirFS {
 public:
  // Opens the folder `path` for listing (the path itself as given; nothing
  // below it is reached through a link).
  static Result<DirFS> Open(const std::string& path);
  DirFS() = default;  // holds no folder

  const std::string& path() const { return path_; }
  int Fd() const { return fd_.Get(); }

 private:
  DirFS(std::string path, platform::fs::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  platform::fs::UniqueFd fd_;
};

class Bundler {
 public:
  virtual ~Bundler() = default;

  // Adds the regular files below `fsys` that `pf` admits (all when pf is
  // null), named `prefix` + their path below the folder. Paths handed to the
  // filter are relative with "/" ("a/b.log"); a folder the filter refuses
  // is not entered. Returns the first failure unchanged: a folder that
  // cannot be listed, an entry that cannot be read, a file that cannot be
  // opened (its entry then stays, empty) or copied, or a failed write to the
  // output. `includeEmptyDirectories` changes nothing: folders are never
  // entries of their own.
  virtual Error AddFS(const DirFS& fsys, std::string_view prefix, const tree::PathFilter* pf,
                      bool includeEmptyDirectories) = 0;

  // Finishes the archive (last entry, central directory) and hands the
  // buffer's rest to the output. A failure here means the output does not
  // hold a complete archive and is returned. Call once; the bundler is
  // spent afterwards.
  virtual Error Close() = 0;
};

// A zip bundler writing into `out`, which must outlive it and is not closed
// by it. Used by one thread at a time.
Result<std::unique_ptr<Bundler>> NewZipBundler(Writer& out);

// The entry name of `path` (relative, "/" between its elements) with
// `prefix` before it: "\" between the elements, no empty, "." or ".."
// element, no separator at either end.
std::string EntryName(std::string_view prefix, std::string_view path);

}  // namespace strova::bundle
