#include "filesystem/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/file_metadata.h"
#include "filesystem/paths.h"
#include "platform/fs/beneath.h"
#include "platform/fs/restore_target.h"

namespace strova::filesystem {
namespace {

namespace pfs = platform::fs;

class FileStream : public ReadCloser {
 public:
  FileStream(pfs::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<char> p) override {
    if (!fd_.valid()) return Error::New("read " + path_ + ": file already closed");
    if (p.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd_.get(), p.data(), p.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Result<size_t>(0, ErrEOF);
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path_ + ": ");
    }
  }

  Error Close() override {
    int fd = fd_.release();
    if (fd < 0) return Error::New("close " + path_ + ": file already closed");
    if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno(errno, "close " + path_ + ": ");
    return {};
  }

 private:
  pfs::UniqueFd fd_;
  std::string path_;
};

// The folder part and the last name of a cleaned relative path.
std::pair<std::string_view, std::string> SplitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), std::string(rel)};
  return {rel.substr(0, slash), std::string(rel.substr(slash + 1))};
}

}  // namespace

std::string SnapshotlessFilesystemReader::getAbsPath(std::string_view path) const {
  return JoinVolumePath(mountpoint_, path);
}

Result<pfs::UniqueFd> SnapshotlessFilesystemReader::openBelowRoot(std::string_view relative, int flags) {
  int rootfd;
  {
    std::lock_guard<std::mutex> lock(root_mu_);
    if (!root_.valid()) {
      auto [fd, err] = pfs::Open(mountpoint_, O_PATH | O_DIRECTORY);
      if (err) return err;
      root_ = std::move(fd);
    }
    rootfd = root_.get();  // stays open until the reader is destroyed
  }
  return pfs::OpenBeneathAt(rootfd, mountpoint_, relative, flags);
}

Result<std::vector<FileInfo>> SnapshotlessFilesystemReader::GetChildrenFiles(std::string_view path) {
  return GetChildrenFilesWithUnread(path, nullptr);
}

Result<std::vector<FileInfo>> SnapshotlessFilesystemReader::GetChildrenFilesWithUnread(
    std::string_view path, std::vector<std::string>* unread) {
  std::string rel = VolumeRelativeToRelative(path);
  auto [fd, err] = openBelowRoot(rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (err) return err;
  // getAbsPath, from the relative path already cleaned.
  std::string abs = path == "\\" ? mountpoint_ : CleanPath(rel.empty() ? mountpoint_ : mountpoint_ + "/" + rel);
  return traverseOpenDirectory(fd.get(), abs, unread);
}

Result<FileInfo> SnapshotlessFilesystemReader::GetFile(std::string_view path) {
  std::string rel = VolumeRelativeToRelative(path);
  if (rel.empty()) return StatFile(mountpoint_);
  auto [folder, name] = SplitLast(rel);
  auto [fd, err] = openBelowRoot(folder, O_PATH | O_DIRECTORY);
  if (err) return err;
  return statChild(fd.get(), name, getAbsPath(path));
}

Result<std::unique_ptr<ReadCloser>> SnapshotlessFilesystemReader::ReadFile(std::string_view path) {
  std::string abs = getAbsPath(path);
  // Non-blocking, so that a FIFO put in the file's place cannot hang the open.
  auto [fd, err] = openBelowRoot(VolumeRelativeToRelative(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (err) return err;
  if (Error aerr = pfs::AcceptRegularFile(fd.get(), abs)) return aerr;
  return std::unique_ptr<ReadCloser>(std::make_unique<FileStream>(std::move(fd), std::move(abs)));
}

Error SnapshotlessFilesystemReader::Close() {
  std::lock_guard<std::mutex> lock(root_mu_);
  root_ = pfs::UniqueFd();
  return {};
}

Error VSSFilesystemReader::Close() {
  // Nothing of the snapshot may stay open while it is released.
  (void)SnapshotlessFilesystemReader::Close();
  if (snapshotter_) (void)snapshotter_->Release();
  return {};
}

std::unique_ptr<SnapshotlessFilesystemReader> CreateSnapshotlessFilesystemReader(std::string mountpoint) {
  return std::make_unique<SnapshotlessFilesystemReader>(std::move(mountpoint));
}

Result<std::unique_ptr<FilesystemReader>> CreateVSSFilesystemReader(
    const std::string& mountpoint, std::shared_ptr<platform::vss::Platform> platform) {
  auto snapshotter = std::make_unique<vss::Snapshotter>(std::move(platform));
  auto [snapshot, err] = snapshotter->CreateSnapshot(mountpoint, true, 180000);
  if (err) return err;
  return std::unique_ptr<FilesystemReader>(
      std::make_unique<VSSFilesystemReader>(snapshot.DeviceObjectPath, std::move(snapshotter)));
}

}  // namespace strova::filesystem
