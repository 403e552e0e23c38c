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
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "core/result.h"
#include "filesystem/file_info.h"
#include "platform/fs/find_data.h"
#include "vss/snapshotter.h"

namespace strova::filesystem {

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
                                                                   std::vector<std::string>* unread) {
    (void)unread;
    return GetChildrenFiles(path);
  }
  // One entry, Name empty.
  virtual Result<FileInfo> GetFile(std::string_view path) = 0;
  // A regular file's contents, for reading only; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> ReadFile(std::string_view path) = 0;
};

// A tree rooted at a platform path: the live volume at its mount point.
class SnapshotlessFilesystemReader : public FilesystemReader {
 public:
  explicit SnapshotlessFilesystemReader(std::string mountpoint) : mountpoint_(std::move(mountpoint)) {}

  // Closes the kept root folder.
  Error Close() override;
  Result<std::vector<FileInfo>> GetChildrenFiles(std::string_view path) override;
  Result<std::vector<FileInfo>> GetChildrenFilesWithUnread(std::string_view path,
                                                           std::vector<std::string>* unread) override;
  Result<FileInfo> GetFile(std::string_view path) override;
  Result<std::unique_ptr<ReadCloser>> ReadFile(std::string_view path) override;

  const std::string& mountpoint() const { return mountpoint_; }
  // The platform path of a volume-relative path.
  std::string getAbsPath(std::string_view path) const;

 private:
  // `relative` opened below the root folder, which is opened once and kept.
  Result<platform::fs::UniqueFd> openBelowRoot(std::string_view relative, int flags);

  std::string mountpoint_;
  std::mutex root_mu_;
  platform::fs::UniqueFd root_;  // guarded by root_mu_; invalid until first opened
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

std::unique_ptr<SnapshotlessFilesystemReader> CreateSnapshotlessFilesystemReader(std::string mountpoint);

// Snapshots the volume at `mountpoint` (bootable, 180000 ms) through the
// snapshot platform and reads through the snapshot; the snapshot's error is
// returned unchanged. The platform comes from the agent's environment record.
Result<std::unique_ptr<FilesystemReader>> CreateVSSFilesystemReader(
    const std::string& mountpoint, std::shared_ptr<platform::vss::Platform> platform);

}  // namespace strova::filesystem
