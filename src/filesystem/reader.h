// Reading one volume with volume-relative paths ("\" is the root), either
// live or through a snapshot. Paths are joined to the reader's root in the
// safe form (cleaned as rooted paths) and opened below it without following
// links or crossing mounts, so no path can reach outside the volume.
//
// A reader serves several threads at once; Close is called once, after every
// user has finished.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "core/result.h"
#include "filesystem/file_info.h"
#include "filesystem/paths.h"
#include "platform/fs/beneath.h"
#include "platform/fs/find_data.h"
#include "platform/fs/volume_info.h"
#include "vss/snapshotter.h"

namespace strova::filesystem {

// The folder listings of one depth-first walk. A folder is named by its one
// name inside its parent, which the walk listed before it, so a reader can
// open it relative to the parent it already has open: no path is looked up
// again from the root and no path length limit applies. One walk serves one
// thread.
class FolderWalk {
 public:
  virtual ~FolderWalk() = default;
  // Lists the folder at `depth` (0 is the root, whose `name` is ignored)
  // called `name` inside the folder that this walk listed last at depth - 1.
  // `path` is its volume-relative path (messages, path-only readers). With
  // `unread` given, entries left out because their metadata could not be read
  // are named there, as in GetChildrenFilesWithUnread. The entries are
  // written into `out`, over those of the walk's previous listing.
  virtual Error ListFolder(size_t depth, std::string_view name, std::string_view path, Listing* out,
                           std::vector<std::string>* unread) = 0;
  // Lists the folder at `path` (at `depth`, its number of names) opened
  // from the root one name at a time, whatever this walk listed before; the
  // walk then goes on below it. Meant for a few shallow folders, where a
  // walk starts on a subtree.
  virtual Error ListFolderAt(size_t depth, std::string_view path, Listing* out,
                             std::vector<std::string>* unread) = 0;
};

// A file's contents that can also be read at any offset, from several
// threads at once, without moving the stream's own position.
class FileReadCloser : public ReadCloser {
 public:
  // Reads up to p.size() bytes at `offset`; 0 at the end of the file.
  virtual Result<size_t> ReadAt(std::span<char> p, uint64_t offset) = 0;
  // Whether the open file was written, truncated or had its metadata
  // changed since it was opened: its size, modification or change time is
  // not what it was then. Asked after the last read, it tells whether the
  // bytes read may be from more than one version of the file. A stream that
  // cannot tell answers false.
  virtual Result<bool> ChangedSinceOpen() { return false; }
};

// A regular file's metadata (as GetFile gives it) and its contents opened
// for reading.
struct OpenedFile {
  FileInfo Info;
  std::unique_ptr<ReadCloser> stream;
};

class FilesystemReader {
 public:
  virtual ~FilesystemReader() = default;
  virtual Error Close() = 0;
  // The entries of a folder.
  virtual Result<std::vector<FileInfo>> GetChildrenFiles(std::string_view path) = 0;
  // The same, also naming in *unread the entries left out because their
  // metadata could not be read (not those that vanished meanwhile). A reader
  // that cannot tell names none.
  virtual Result<std::vector<FileInfo>> GetChildrenFilesWithUnread(std::string_view path,
                                                                   std::vector<std::string>* /*unread*/) {
    return GetChildrenFiles(path);
  }
  // One entry, Name empty.
  virtual Result<FileInfo> GetFile(std::string_view path) = 0;
  // A walk over this reader's folders. The default lists each folder by its
  // path.
  virtual std::unique_ptr<FolderWalk> StartFolderWalk();
  // A regular file's contents, for reading only; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> ReadFile(std::string_view path) = 0;
  // For an entry the walk found to be a regular file: opens it by one lookup
  // of its path and reads its metadata from the open descriptor, instead of
  // a GetFile and a ReadFile that each look the path up. Gives no stream
  // when that cannot be done (the entry is gone or no longer a regular file,
  // or this reader cannot tell): the caller then asks GetFile and ReadFile,
  // which give their usual results and errors. The default gives none.
  virtual OpenedFile OpenRegularFile(std::string_view path);
};

// A tree rooted at a platform path: the live volume at its mount point.
class SnapshotlessFilesystemReader : public FilesystemReader {
 public:
  // With `root` known, the root folder is opened only while the mount point
  // still leads to that folder (a volume unmounted before the first read
  // fails every read with an error that Is platform::fs::kErrVolumeNotMounted
  // instead of reading the folder under it). Once open, the root is kept, so
  // later reads stay on the volume. `lookup` is how paths below the root
  // are looked up (tests ask for the walk of kernels without openat2).
  explicit SnapshotlessFilesystemReader(std::string mountpoint, platform::fs::VolumeRootId root = {},
                                        platform::fs::BeneathLookup lookup = platform::fs::BeneathLookup::kKernel)
      : mountpoint_(std::move(mountpoint)),
        join_base_(VolumeJoinBase(mountpoint_)),
        expected_root_(root),
        lookup_(lookup) {}

  // Closes the kept root folder.
  Error Close() override;
  Result<std::vector<FileInfo>> GetChildrenFiles(std::string_view path) override;
  Result<std::vector<FileInfo>> GetChildrenFilesWithUnread(std::string_view path,
                                                           std::vector<std::string>* unread) override;
  Result<FileInfo> GetFile(std::string_view path) override;
  Result<std::unique_ptr<ReadCloser>> ReadFile(std::string_view path) override;
  OpenedFile OpenRegularFile(std::string_view path) override;
  // Opens each folder by its one name in its parent's open descriptor
  // (never following a link, refusing a mount crossing). It keeps the open
  // folders of the current branch, at most kWalkHeldFolders of them; a
  // deeper branch reopens the folders it closed, one name at a time, and
  // fails the listing when one is no longer the folder it was. Folders are
  // taken to be on the root folder's device, as those that the walk's own
  // listings type as folders are.
  std::unique_ptr<FolderWalk> StartFolderWalk() override;
  static constexpr size_t kWalkHeldFolders = 48;

  const std::string& mountpoint() const { return mountpoint_; }
  // The platform path of a volume-relative path. Kept though only tests call
  // it: the reader's agreed path mapping.
  std::string getAbsPath(std::string_view path) const;

 private:
  // `relative` opened below the root folder, which is opened once and kept.
  Result<platform::fs::UniqueFd> OpenBelowRoot(std::string_view relative, int flags);
  friend class SnapshotlessFolderWalk;

  std::string mountpoint_;
  // The platform path before a relative path below the root (getAbsPath).
  std::string join_base_;
  // The root folder's device, read once.
  Result<platform::fs::DevId> RootDevice();

  platform::fs::VolumeRootId expected_root_;
  const platform::fs::BeneathLookup lookup_;
  std::mutex root_mu_;
  platform::fs::UniqueFd root_;  // guarded by root_mu_; invalid until first opened
  std::optional<platform::fs::DevId> root_dev_;  // guarded by root_mu_
};

// A live reader over a snapshot's folder that owns the snapshot: Close
// releases it (a failed release is not reported).
class VSSFilesystemReader : public SnapshotlessFilesystemReader {
 public:
  VSSFilesystemReader(std::string device_path, std::unique_ptr<vss::Snapshotter> snapshotter)
      : SnapshotlessFilesystemReader(std::move(device_path)), snapshotter_(std::move(snapshotter)) {}
  Error Close() override;

 private:
  std::unique_ptr<vss::Snapshotter> snapshotter_;
};

std::unique_ptr<SnapshotlessFilesystemReader> CreateSnapshotlessFilesystemReader(
    std::string mountpoint, platform::fs::VolumeRootId root = {},
    platform::fs::BeneathLookup lookup = platform::fs::BeneathLookup::kKernel);

// Snapshots the volume at `mountpoint` (bootable, 180000 ms) through the
// snapshot platform and reads through the snapshot; the snapshot's error is
// returned unchanged. The platform comes from the agent's environment record.
Result<std::unique_ptr<FilesystemReader>> CreateVSSFilesystemReader(
    const std::string& mountpoint, std::shared_ptr<platform::vss::Platform> platform);

}  // namespace strova::filesystem
