#include "filesystem/reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "filesystem/file_metadata.h"
#include "filesystem/paths.h"
#include "platform/fs/beneath.h"
#include "platform/fs/restore_target.h"
#include "platform/fs/security.h"

namespace strova::filesystem {
namespace {

namespace pfs = platform::fs;

class FileStream : public FileReadCloser {
 public:
  // `opened`: the file's state when it was opened.
  FileStream(pfs::UniqueFd fd, std::string path, pfs::OpenFileState opened)
      : fd_(std::move(fd)), path_(std::move(path)), opened_(opened) {}

  Result<size_t> Read(std::span<char> p) override {
    if (!fd_.Valid()) return Error::New("read " + path_ + ": file already closed");
    if (p.empty()) return size_t{0};
    // The stream keeps its own position: one positioned read per call, as
    // many system calls as plain reads would make.
    auto [n, err] = pfs::ReadAt(fd_.Get(), p, offset_, path_);
    if (err) return err;
    if (n == 0) return Result<size_t>(0, kErrEof);
    offset_ += n;
    return n;
  }

  Result<size_t> ReadAt(std::span<char> p, uint64_t offset) override {
    if (!fd_.Valid()) return Error::New("read " + path_ + ": file already closed");
    if (p.empty()) return size_t{0};
    return pfs::ReadAt(fd_.Get(), p, offset, path_);
  }

  Result<bool> ChangedSinceOpen() override {
    if (!fd_.Valid()) return Error::New("stat " + path_ + ": file already closed");
    auto [now, err] = pfs::StateOfOpenFile(fd_.Get(), path_);
    if (err) return err;
    return !(now == opened_);
  }

  Error Close() override {
    if (!fd_.Valid()) return Error::New("close " + path_ + ": file already closed");
    return pfs::Close(std::move(fd_), path_);
  }

 private:
  pfs::UniqueFd fd_;
  std::string path_;
  pfs::OpenFileState opened_;
  uint64_t offset_ = 0;  // where the next read starts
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

Result<pfs::UniqueFd> SnapshotlessFilesystemReader::OpenBelowRoot(std::string_view relative, int flags) {
  int rootfd;
  {
    std::lock_guard<std::mutex> lock(root_mu_);
    if (!root_.Valid()) {
      auto [fd, err] = pfs::OpenVolumeRoot(mountpoint_, expected_root_);
      if (err) return err;
      root_ = std::move(fd);
    }
    rootfd = root_.Get();  // stays open until the reader is destroyed
  }
  // A path longer than the platform takes in one call is opened a part at a
  // time, each part below the folder the one before it opened, so it stays
  // under the same rules (no link, no mount crossing, nothing above).
  constexpr size_t kPart = 2048;
  int at = rootfd;
  pfs::UniqueFd held;
  // The path of the folder `at`, for messages: the mount point until a part
  // has been opened (no copy of it for the usual short path).
  const std::string* shown = &mountpoint_;
  std::string below;
  while (relative.size() > kPart) {
    const size_t cut = relative.rfind('/', kPart);
    if (cut == std::string_view::npos || cut == 0) break;  // a name this long fails below
    auto [fd, err] = pfs::OpenBeneathAt(at, *shown, relative.substr(0, cut), O_PATH | O_DIRECTORY, lookup_);
    if (err) return err;
    held = std::move(fd);
    at = held.Get();
    if (shown != &below) {
      below = mountpoint_;
      shown = &below;
    }
    if (below.empty() || below.back() != '/') below.push_back('/');
    below.append(relative.substr(0, cut));
    relative.remove_prefix(cut + 1);
  }
  return pfs::OpenBeneathAt(at, *shown, relative, flags, lookup_);
}

namespace {

// The default walk: every folder by its path.
class PathFolderWalk : public FolderWalk {
 public:
  explicit PathFolderWalk(FilesystemReader& reader) : reader_(reader) {}
  Error ListFolder(size_t, std::string_view, std::string_view path, Listing* out,
                   std::vector<std::string>* unread) override {
    return List(path, out, unread);
  }
  Error ListFolderAt(size_t, std::string_view path, Listing* out, std::vector<std::string>* unread) override {
    return List(path, out, unread);
  }

 private:
  Error List(std::string_view path, Listing* out, std::vector<std::string>* unread) {
    out->Clear();
    auto [entries, err] = reader_.GetChildrenFilesWithUnread(path, unread);
    if (err) return err;
    for (FileInfo& e : entries) {
      out->Next() = std::move(e);
      out->Commit();
    }
    return {};
  }

  FilesystemReader& reader_;
};

}  // namespace

std::unique_ptr<FolderWalk> FilesystemReader::StartFolderWalk() { return std::make_unique<PathFolderWalk>(*this); }

// The open folders of the current branch, one per depth. Only the most
// recently opened ones stay open (a deep tree would otherwise hold one
// descriptor per level); a closed one keeps its identity so that reopening it
// by name can tell when another folder took its place.
class SnapshotlessFolderWalk : public FolderWalk {
 public:
  explicit SnapshotlessFolderWalk(SnapshotlessFilesystemReader& reader) : reader_(reader) {
    base_ = reader_.mountpoint_;
    while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  }

  Error ListFolder(size_t depth, std::string_view name, std::string_view path, Listing* out,
                   std::vector<std::string>* unread) override {
    out->Clear();
    Abs(depth, path);
    auto [dirfd, err] = Open(depth, name, abs_);
    if (err) return err;
    return TraverseOpenDirectoryInto(dirfd, dev_, abs_, out, unread);
  }

  Error ListFolderAt(size_t depth, std::string_view path, Listing* out,
                     std::vector<std::string>* unread) override {
    out->Clear();
    Abs(depth, path);
    const std::string& abs = abs_;
    // Down from the root, each name in its open parent, as a walk would.
    std::vector<std::string_view> names;
    for (size_t pos = 0; pos < path.size();) {
      size_t end = path.find('\\', pos);
      if (end == std::string_view::npos) end = path.size();
      if (end > pos) names.push_back(path.substr(pos, end - pos));
      pos = end + 1;
    }
    if (names.size() != depth) return Error::New("list " + abs + ": not at depth " + std::to_string(depth));
    int dirfd = -1;
    for (size_t d = 0; d <= depth; ++d) {
      auto [fd, err] = Open(d, d == 0 ? std::string_view() : names[d - 1], abs);
      if (err) return err;
      dirfd = fd;
    }
    return TraverseOpenDirectoryInto(dirfd, dev_, abs, out, unread);
  }

 private:
  // The platform path into abs_, for messages only.
  void Abs(size_t depth, std::string_view path) {
    abs_.assign(base_);
    if (depth > 0) {
      if (abs_.back() != '/') abs_.push_back('/');
      for (char c : path.substr(path.starts_with('\\') ? 1 : 0)) abs_.push_back(c == '\\' ? '/' : c);
    }
  }

  // Opens the folder `name` at `depth` in the folder open at depth - 1 (the
  // root at depth 0) and keeps it as the branch's folder at that depth.
  Result<int> Open(size_t depth, std::string_view name, const std::string& abs) {
    // Folders of the branch below the parent are done with.
    while (levels_.size() > depth) {
      if (levels_.back().fd.Valid()) --held_;
      levels_.pop_back();
    }
    if (lowest_held_ > depth) lowest_held_ = depth;
    pfs::UniqueFd fd;
    if (depth == 0) {
      auto [root, err] = reader_.OpenBelowRoot("", kListFlags);
      if (err) return err;
      if (!have_dev_) {
        auto [dev, derr] = pfs::DeviceOf(root.Get(), abs);
        if (derr) return derr;
        dev_ = dev;
        have_dev_ = true;
      }
      fd = std::move(root);
    } else {
      if (levels_.size() != depth) return Error::New("list " + abs + ": its parent folder was not listed");
      if (Error err = Reopen(depth - 1, abs)) return err;
      auto [opened, oerr] = OpenChild(levels_[depth - 1].fd.Get(), name, abs);
      if (oerr) return oerr;
      fd = std::move(opened);
    }
    const int dirfd = fd.Get();
    levels_.push_back(Level{std::move(fd), std::string(name), {}});
    ++held_;
    Evict();
    return dirfd;
  }

  static constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK;

  struct Level {
    pfs::UniqueFd fd;  // invalid once closed to stay within the budget
    std::string name;
    pfs::FileId id;  // recorded when closed
  };

  Result<pfs::UniqueFd> OpenChild(int parent, std::string_view name, const std::string& abs) const {
    // One name below the parent: no link followed, no mount crossed.
    return pfs::OpenBeneathAt(parent, abs, name, kListFlags | O_NOFOLLOW, reader_.lookup_);
  }

  // Closes the shallowest open folders (never the root) beyond the budget.
  void Evict() {
    while (held_ > SnapshotlessFilesystemReader::kWalkHeldFolders) {
      size_t i = lowest_held_ < 1 ? 1 : lowest_held_;
      while (!levels_[i].fd.Valid()) ++i;
      // An identity that cannot be read stays zero, which never matches: a
      // reopen then fails.
      auto [id, err] = pfs::FileIdOf(levels_[i].fd.Get(), "");
      levels_[i].id = err ? pfs::FileId{} : id;
      levels_[i].fd = pfs::UniqueFd();
      --held_;
      lowest_held_ = i + 1;
    }
  }

  // Makes the folder at `depth` open again, by name from its nearest open
  // ancestor.
  Error Reopen(size_t depth, const std::string& abs) {
    if (levels_[depth].fd.Valid()) return {};
    size_t open = depth;
    while (!levels_[open].fd.Valid()) --open;  // the root stays open
    for (size_t k = open + 1; k <= depth; ++k) {
      auto [fd, err] = OpenChild(levels_[k - 1].fd.Get(), levels_[k].name, abs);
      if (err) return err;
      auto [id, ierr] = pfs::FileIdOf(fd.Get(), abs);
      if (ierr) return ierr;
      if (id != levels_[k].id) {
        return Error::New("list " + abs + ": a folder above it was replaced during the walk");
      }
      levels_[k].fd = std::move(fd);
      ++held_;
    }
    if (lowest_held_ > open + 1) lowest_held_ = open + 1;
    Evict();
    return {};
  }

  SnapshotlessFilesystemReader& reader_;
  // The root folder's device, read once: every folder of the walk is on it.
  // A listing types an entry on another device as a mount crossing, which a
  // walk does not descend into, and a folder is opened without crossing a
  // mount; so each folder's device need not be read again. (Should another
  // device's folder, such as a nested subvolume, take a listed folder's place
  // before it is opened, its entries then list as crossings.)
  pfs::DevId dev_;
  bool have_dev_ = false;
  std::string base_;
  std::string abs_;  // the folder being listed
  std::vector<Level> levels_;
  size_t held_ = 0;         // open descriptors in levels_
  size_t lowest_held_ = 1;  // no open descriptor below this depth but the root's
};

std::unique_ptr<FolderWalk> SnapshotlessFilesystemReader::StartFolderWalk() {
  return std::make_unique<SnapshotlessFolderWalk>(*this);
}

Result<std::vector<FileInfo>> SnapshotlessFilesystemReader::GetChildrenFiles(std::string_view path) {
  return GetChildrenFilesWithUnread(path, nullptr);
}

Result<std::vector<FileInfo>> SnapshotlessFilesystemReader::GetChildrenFilesWithUnread(
    std::string_view path, std::vector<std::string>* unread) {
  std::string rel = VolumeRelativeToRelative(path);
  auto [fd, err] = OpenBelowRoot(rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (err) return err;
  // getAbsPath, from the relative path already cleaned.
  std::string abs = path == "\\" ? mountpoint_ : CleanPath(rel.empty() ? mountpoint_ : mountpoint_ + "/" + rel);
  return TraverseOpenDirectory(fd.Get(), abs, unread);
}

Result<FileInfo> SnapshotlessFilesystemReader::GetFile(std::string_view path) {
  std::string rel = VolumeRelativeToRelative(path);
  if (rel.empty()) return StatFile(mountpoint_);
  auto [folder, name] = SplitLast(rel);
  auto [fd, err] = OpenBelowRoot(folder, O_PATH | O_DIRECTORY);
  if (err) return err;
  return StatChild(fd.Get(), name, getAbsPath(path));
}

Result<std::unique_ptr<ReadCloser>> SnapshotlessFilesystemReader::ReadFile(std::string_view path) {
  std::string abs = getAbsPath(path);
  // Non-blocking, so that a FIFO put in the file's place cannot hang the open.
  auto [fd, err] = OpenBelowRoot(VolumeRelativeToRelative(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (err) return err;
  if (Error aerr = pfs::AcceptRegularFile(fd.Get(), abs)) return aerr;
  auto [opened, serr] = pfs::StateOfOpenFile(fd.Get(), abs);
  if (serr) return serr;
  return std::unique_ptr<ReadCloser>(std::make_unique<FileStream>(std::move(fd), std::move(abs), opened));
}

OpenedFile FilesystemReader::OpenRegularFile(std::string_view) { return {}; }

Result<pfs::DevId> SnapshotlessFilesystemReader::RootDevice() {
  {
    std::lock_guard<std::mutex> lock(root_mu_);
    if (root_dev_) return *root_dev_;
  }
  auto [fd, err] = OpenBelowRoot("", O_PATH | O_DIRECTORY);
  if (err) return err;
  auto [dev, derr] = pfs::DeviceOf(fd.Get(), mountpoint_);
  if (derr) return derr;
  std::lock_guard<std::mutex> lock(root_mu_);
  root_dev_ = dev;
  return dev;
}

OpenedFile SnapshotlessFilesystemReader::OpenRegularFile(std::string_view path) {
  // The platform path (getAbsPath's, kept by the stream for its messages)
  // with the relative path below the root as its tail: one string per file.
  std::string abs;
  abs.reserve(join_base_.size() + path.size());
  abs.append(join_base_);
  const size_t sep = abs.size();
  AppendVolumeRelative(abs, path);
  if (abs.size() == sep) return {};
  const std::string_view rel = std::string_view(abs).substr(sep);
  auto [dev, derr] = RootDevice();
  if (derr) return {};
  // The flags ReadFile opens with: no link followed, no hang on a FIFO.
  auto [fd, err] = OpenBelowRoot(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (err) return {};
  const std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  // The lookup crossed no mount, so the file's folder is on the root's
  // device exactly when the file is; anything else is left to GetFile.
  auto [st, serr] = pfs::StatOpenEntry(fd.Get(), name, &dev, abs);
  if (serr || !S_ISREG(st.mode) || st.crossing) return {};
  OpenedFile out;
  bool reduced = false;
  if (pfs::DescriptorInto(st, fd.Get(), nullptr, abs, &out.Info.ACL, &reduced)) return {};
  SetFromFindData(st.data, &out.Info);
  out.Info.acl_reduced = reduced;
  // Regular files never block; later reads are plain ones.
  if (::fcntl(fd.Get(), F_SETFL, 0) != 0) return {};
  out.stream = std::make_unique<FileStream>(std::move(fd), std::move(abs),
                                            pfs::OpenFileState{st.data.size, st.data.last_write_time, st.change_time});
  return out;
}

Error SnapshotlessFilesystemReader::Close() {
  std::lock_guard<std::mutex> lock(root_mu_);
  root_ = pfs::UniqueFd();
  return {};
}

Error VSSFilesystemReader::Close() {
  // Nothing of the snapshot may stay open while it is released. A release
  // that fails is not reported: the backup's data was read by then, and the
  // release has already let go of everything it held.
  Error err = SnapshotlessFilesystemReader::Close();
  if (snapshotter_) (void)snapshotter_->Release();
  return err;
}

std::unique_ptr<SnapshotlessFilesystemReader> CreateSnapshotlessFilesystemReader(std::string mountpoint,
                                                                                 pfs::VolumeRootId root,
                                                                                 pfs::BeneathLookup lookup) {
  return std::make_unique<SnapshotlessFilesystemReader>(std::move(mountpoint), root, lookup);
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
