#include "agent/tasks/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "agent/data/directories.h"
#include "agent/tasks/helpers/context_stream.h"
#include "agent/tasks/helpers/indexed_handle.h"
#include "agent/tasks/scope_guards.h"
#include "core/io.h"
#include "filesystem/file_metadata.h"
#include "filesystem/paths.h"
#include "filesystem/volumes.h"
#include "platform/fs/restore_target.h"
#include "security/auth/tokens.h"
#include "log/log.h"
#include "tree/block.h"
#include "tree/md5.h"
#include "tree/node.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;
using datatransport::DownloadFilesReply;
using datatransport::DownloadFilesRequest;

constexpr uint64_t kBlockSize = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);
constexpr uint32_t kFolderMode = 0755;
constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kReparsePoint = 0x400;
// The name of a volume's root folder in a backup's tree.
constexpr std::string_view kVolumeRootName = "\\";

// The parent of a cleaned path ("/" and "." are their own parents).
std::string_view ParentOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string JoinName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct PathDigestHash {
  size_t operator()(const tree::Md5Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof(h));
    return h;
  }
};

tree::Md5Digest PathDigest(std::string_view path) {
  tree::Md5 md5;
  md5.Update(path);
  return md5.Final();
}

// A checked entry of the current batch: where it goes and where its local
// copy is.
struct Entry {
  bool ok = false;
  bool is_dir = false;
  bool plain_file = false;  // not a link or other special entry
  uint64_t size = 0;
  std::string recorded;  // cleaned recorded path of the entry
  std::string target;    // cleaned target path
  std::string root;      // the folder the target is reached from
  std::string rel_dir;    // the target's folder relative to root ("" for root)
  std::string name;      // last element of the target ("" for "/" itself)
  bool have_local = false;
  std::string local_root;
  std::string local_rel_dir;
  std::string local_name;
};

// One open folder below a root, kept while consecutive files share it.
class FolderCache {
 public:
  // `make_root`: the root may be missing and is then made first.
  Result<int> Get(const std::string& root, const std::string& rel, bool create, bool make_root = false) {
    if (fd_.valid() && root == root_ && rel == rel_) return fd_.get();
    fd_ = pfs::UniqueFd();
    Result<pfs::UniqueFd> opened = pfs::OpenFolderBeneath(root, rel, create, kFolderMode);
    if (opened.err && make_root && SysErrnoOf(opened.err) == ENOENT) {
      if (Error merr = pfs::MakeFolderPath(root, kFolderMode)) return merr;
      opened = pfs::OpenFolderBeneath(root, rel, create, kFolderMode);
    }
    if (opened.err) return opened.err;
    fd_ = std::move(opened.value);
    root_ = root;
    rel_ = rel;
    return fd_.get();
  }
  void Reset() { fd_ = pfs::UniqueFd(); }

 private:
  pfs::UniqueFd fd_;
  std::string root_;
  std::string rel_;
};

class Restorer {
 public:
  Restorer(const Ctx& ctx, const RestoreRequest& req, status::StatusNotifier& notifier,
           const RestoreOptions& opts, std::vector<std::string> inclusions)
      : ctx_(ctx),
        req_(req),
        notifier_(notifier),
        opts_(opts),
        inclusions_(std::move(inclusions)),
        buffer_(new char[kBlockSize]) {
    now_ = opts.now ? opts.now : [] { return Clock::now(); };
    start_ = now_();
    if (req.Base) base_root_ = req.Base->empty() ? std::string(".") : filesystem::CleanPath(*req.Base);
    for (const std::string& inc : inclusions_) {
      if (filesystem::IsRecordedPath(inc)) {
        roots_.push_back(filesystem::CleanPath(inc));
      } else {
        log::Warn("Selected path is not an absolute path", "path", inc);
      }
    }
  }

  ~Restorer() { CloseFiles(); }

  // Comparison file, then target file.
  void CloseFiles() {
    blockHandle_.Close();
    restoreHandle_.Close();
  }

  RestoreStats& stats() { return stats_; }

  // A new batch: the previous batch's metadata, then folders created and
  // the other entries' indices collected.
  // The batch's entries are moved out of `reply`, which is not used again.
  Error OnFileReply(DownloadFilesReply::FileReply* reply, DownloadFilesRequest* answer) {
    if (Error err = RestoreFilesMetadata()) return err;
    fileCounter_ += static_cast<int64_t>(files_.size());
    files_.clear();
    entries_.clear();
    files_.reserve(static_cast<size_t>(reply->files_size()));
    for (auto& f : *reply->mutable_files()) files_.push_back(std::move(f));
    entries_.resize(files_.size());
    auto* request = answer->mutable_file_request();
    for (size_t i = 0; i < files_.size(); ++i) {
      if (ctx_->Done()) return ctx_->Err();
      ++stats_.entries;
      const datatransport::File& f = files_[i];
      Entry& e = entries_[i];
      if (!Check(f, &e)) continue;
      if (f.isdir()) {
        log::Trace("Restoring folder", "path", f.path(), "name", f.name());
        auto [fd, err] = target_folders_.Get(e.root, JoinRel(e.rel_dir, e.name), true, req_.Base.has_value());
        if (err) log::Warn("Failed to recreate folder structure", "path", e.target, "error", err);
        continue;
      }
      request->add_files(static_cast<uint32_t>(i));
    }
    return {};
  }

  Error OnBlockReply(const DownloadFilesReply::BlockReply& reply, DownloadFilesRequest* answer) {
    auto* request = answer->mutable_block_request();
    for (int k = 0; k < reply.blocks_size(); ++k) {
      if (ctx_->Done()) return ctx_->Err();
      const datatransport::Block& b = reply.blocks(k);
      const Entry* e = CheckBlock(b, /*digest=*/true);
      if (e == nullptr) continue;
      if (!LocalBlockMatches(b, *e)) {
        request->add_blocks(static_cast<uint32_t>(k));
        ++stats_.blocks_requested;
      }
    }
    return {};
  }

  Error OnDataReply(const DownloadFilesReply::DataReply& reply) {
    for (const datatransport::Block& b : reply.data()) {
      if (ctx_->Done()) return ctx_->Err();
      const Entry* e = CheckBlock(b, /*digest=*/false);
      if (e == nullptr) continue;
      const datatransport::File& f = files_[b.syn()];
      log::Trace("Restoring block from remote target", "path", f.path(), "name", f.name(), "offset", b.offset(),
                 "size", b.data().size());
      if (RestoreBlock(b.syn(), b.offset(), b.data())) ++stats_.blocks_written;
    }
    return {};
  }

  // The end of the stream: the last batch's metadata, then the purge.
  Error OnEnd() {
    if (Error err = RestoreFilesMetadata()) return err;
    CloseFiles();
    if (req_.PurgeUnrestored) Purge();
    return {};
  }

  void LogSummary() const {
    if (stats_.entries_skipped > 0 || stats_.blocks_refused > 0) {
      log::Warn("Restore skipped entries or blocks that failed the checks", "entries", stats_.entries_skipped,
                "blocks", stats_.blocks_refused);
    }
  }

 private:
  static std::string JoinRel(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (name.empty()) return dir;
    return dir + "/" + name;
  }

  void Skip(const datatransport::File& f, std::string_view why) {
    ++stats_.entries_skipped;
    log::Warn("Skipping restored entry", "path", f.path(), "name", f.name(), "reason", why);
  }

  // `path` (at or below `root`) as a folder below a root and a name; a path
  // equal to `root` is named from root's own folder. False for "/".
  static bool Split(const std::string& root, const std::string& path, std::string* out_root, std::string* rel_dir,
                    std::string* name) {
    std::string base = root;
    std::string rel = filesystem::RelativeTo(base, path);
    if (rel.empty()) {
      base = std::string(ParentOf(root));
      if (base == root) return false;
      rel = filesystem::RelativeTo(base, path);
      if (rel.empty()) return false;
    }
    size_t slash = rel.rfind('/');
    *out_root = std::move(base);
    *rel_dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return true;
  }

  // The selected path that `path` lies at or below, or null.
  const std::string* SelectedRootOf(const std::string& path) const {
    for (const std::string& r : roots_) {
      if (filesystem::IsAtOrBelow(r, path)) return &r;
    }
    return nullptr;
  }

  bool Check(const datatransport::File& f, Entry* e) {
    if (!filesystem::IsRecordedPath(f.path())) {
      Skip(f, "the folder path is not a clean absolute path");
      return false;
    }
    // A volume's root travels as the folder named "\" at the mount point;
    // no other name holds a "\" (the backup's walk skips such names).
    const bool volume_root = f.name() == kVolumeRootName;
    if (volume_root ? !f.isdir()
                   : !filesystem::IsEntryName(f.name()) || f.name().find('\\') != std::string::npos) {
      Skip(f, "the name is not one path element");
      return false;
    }
    e->recorded = volume_root ? filesystem::CleanPath(f.path()) : JoinName(filesystem::CleanPath(f.path()), f.name());
    e->target = filesystem::RestoreTargetPath(req_.Base, e->recorded);
    const std::string* root = nullptr;
    if (req_.Base) {
      root = &base_root_;
    } else {
      root = SelectedRootOf(e->target);
    }
    if (root == nullptr || !filesystem::IsAtOrBelow(*root, e->target)) {
      Skip(f, "the target lies outside the selection");
      return false;
    }
    // The selected path itself is reached from its folder.
    if (!Split(*root, e->target, &e->root, &e->rel_dir, &e->name)) {
      // The root of the file system itself, a volume's root: reached by its
      // path, as the selection names it.
      if (!f.isdir()) {
        Skip(f, "a file cannot take the place of the root folder");
        return false;
      }
      e->root = e->target;
      e->rel_dir.clear();
      e->name.clear();
    }
    e->is_dir = f.isdir();
    e->plain_file = !f.isdir() && (f.attributes() & kReparsePoint) == 0;
    e->size = f.size();
    // The local copy at the recorded path, read only below a selected path.
    if (!e->is_dir) {
      if (const std::string* lroot = req_.Base ? SelectedRootOf(e->recorded) : root) {
        e->have_local = Split(*lroot, e->recorded, &e->local_root, &e->local_rel_dir, &e->local_name);
      }
    }
    e->ok = true;
    return true;
  }

  // The block's file when the block may be used: a file of this batch that
  // passed the checks, an offset on a block boundary inside the file, and
  // (for data) a length of at most one block that stays within the file.
  const Entry* CheckBlock(const datatransport::Block& b, bool digest) {
    const char* why = nullptr;
    const Entry* e = nullptr;
    if (b.syn() >= entries_.size()) {
      why = "no such file in the current batch";
    } else {
      e = &entries_[b.syn()];
      if (!e->ok || e->is_dir) {
        why = "the block's entry is not a file being restored";
      } else if (b.offset() % kBlockSize != 0) {
        why = "the offset is not on a block boundary";
      } else if (b.offset() >= e->size) {
        why = "the offset lies beyond the file's size";
      } else if (digest && b.data().size() != tree::NODE_HASH_SIZE) {
        why = "the digest has the wrong length";
      } else if (!digest && (b.data().size() > kBlockSize || b.data().size() > e->size - b.offset())) {
        why = "the data does not fit the file's size";
      }
    }
    if (why == nullptr) return e;
    ++stats_.blocks_refused;
    log::Warn("Refusing block from storage", "syn", b.syn(), "offset", b.offset(), "size", b.data().size(),
              "reason", why);
    return nullptr;
  }

  // Whether the local copy holds the block; below the base a matching block
  // is copied into the target.
  bool LocalBlockMatches(const datatransport::Block& b, const Entry& e) {
    const datatransport::File& f = files_[b.syn()];
    const int64_t index = fileCounter_ + static_cast<int64_t>(b.syn());
    Error oerr = blockHandle_.OpenHandle(index, [&]() -> Result<pfs::UniqueFd> {
      log::Trace("Opening file for blocking", "path", f.path(), "name", f.name(), "size", f.size());
      if (!e.have_local) return Error::New("no local copy below the selected paths");
      auto [dirfd, derr] = local_folders_.Get(e.local_root, e.local_rel_dir, false);
      if (derr) return derr;
      return pfs::OpenRegularFileAt(dirfd, e.local_name, O_RDONLY, 0, e.recorded);
    });
    if (oerr) log::Trace("Failed to open file for restore", "path", f.path(), "name", f.name(), "error", oerr);
    if (!blockHandle_.HasHandle()) return false;

    log::Trace("Hashing local block", "path", f.path(), "name", f.name(), "offset", b.offset());
    // Only the block's recorded length is read, so a local copy longer than
    // the recorded size still matches in its last block (the size is set at
    // the end of the batch).
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, e.size - b.offset()));
    auto [n, rerr] = pfs::ReadAt(blockHandle_.GetHandle(), std::span<char>(buffer_.get(), want), b.offset(),
                                 e.recorded);
    if (!rerr && n == 0) rerr = ErrEOF;
    if (rerr) {
      log::Warn("Failed to read from blocking file", "path", f.path(), "name", f.name(), "error", rerr);
      return false;
    }
    std::string_view bytes(buffer_.get(), n);
    auto [hash, herr] = tree::HashBlock(static_cast<int64_t>(b.offset()), bytes);
    if (herr) {
      log::Warn("Failed to hash block", "path", f.path(), "name", f.name(), "offset", b.offset(), "error", herr);
      return false;
    }
    if (std::memcmp(hash.data(), b.data().data(), hash.size()) != 0) return false;

    log::Trace("Local block is equal to the remote", "path", f.path(), "name", f.name(), "offset", b.offset(),
               "size", n);
    if (req_.Base) {
      log::Trace("Restoring block from local target", "path", f.path(), "name", f.name(), "offset", b.offset(),
                 "size", n);
      if (RestoreBlock(b.syn(), b.offset(), bytes)) ++stats_.blocks_copied;
    }
    return true;
  }

  // Opens (creating, never truncating) and sizes the target of entry `syn`.
  Result<pfs::UniqueFd> OpenTarget(const Entry& e) {
    auto [dirfd, derr] = target_folders_.Get(e.root, e.rel_dir, true, req_.Base.has_value());
    if (derr) return derr;
    auto [fd, err] = pfs::OpenRegularFileAt(dirfd, e.name, O_WRONLY | O_CREAT, kFileMode, e.target);
    if (err) return err;
    if (Error serr = setSize(fd.get(), e)) return serr;
    return std::move(fd);
  }

  static Error setSize(int fd, const Entry& e) {
    auto [size, err] = pfs::FileSizeOf(fd, e.target);
    if (err) return err;
    if (size == e.size) return {};
    return pfs::ResizeFile(fd, e.size, e.target);
  }

  bool RestoreBlock(uint64_t syn, uint64_t offset, std::string_view data) {
    const datatransport::File& f = files_[syn];
    const Entry& e = entries_[syn];
    Error oerr = restoreHandle_.OpenHandle(fileCounter_ + static_cast<int64_t>(syn), [&] {
      log::Trace("Opening file for restore", "path", f.path(), "name", f.name(), "size", f.size());
      return OpenTarget(e);
    });
    if (oerr) {
      log::Warn("Failed to open file for restore", "path", f.path(), "name", f.name(), "error", oerr);
      return false;
    }
    if (!restoreHandle_.HasHandle()) return false;
    if (Error werr = pfs::WriteAllAt(restoreHandle_.GetHandle(), data, offset, e.target)) {
      log::Warn("Failed to write to file", "path", f.path(), "name", f.name(), "error", werr);
      return false;
    }
    stats_.bytes_written += data.size();
    // In the first second the bytes so far stand for the speed.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count();
    notifier_.SetSpeed(secs > 0 ? stats_.bytes_written / static_cast<uint64_t>(secs) : stats_.bytes_written);
    return true;
  }

  // A file that received no block still ends at its recorded size: an
  // empty file is created, a longer local copy is cut.
  void EnsureSize(size_t i, const Entry& e, int dirfd) {
    if (restoreHandle_.syn() == fileCounter_ + static_cast<int64_t>(i) && restoreHandle_.HasHandle()) return;
    auto [cs, serr] = pfs::StatChildAt(dirfd, e.name, e.target);
    if (serr || (cs.exists && (!cs.regular || cs.size == e.size))) return;
    if (!cs.exists && e.size != 0) return;
    auto [fd, err] = pfs::OpenRegularFileAt(dirfd, e.name, O_WRONLY | (cs.exists ? 0 : O_CREAT), kFileMode,
                                            e.target);
    if (!err) err = setSize(fd.get(), e);
    if (err) log::Warn("Failed to open file for restore", "path", files_[i].path(), "name", files_[i].name(),
                       "error", err);
  }

  void Mark(const std::string& target) {
    std::string_view p = target;
    for (;;) {
      // A folder already marked has its ancestors marked too.
      if (!restoredPaths_.insert(PathDigest(p)).second) break;
      std::string_view parent = ParentOf(p);
      if (parent == p) break;
      p = parent;
    }
  }

  Error RestoreFilesMetadata() {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (ctx_->Done()) return ctx_->Err();
      const Entry& e = entries_[i];
      if (!e.ok) continue;
      const datatransport::File& f = files_[i];
      if (req_.PurgeUnrestored) Mark(e.target);

      // Reached through its open folder, so no link on the way is followed.
      auto [dirfd, derr] = target_folders_.Get(e.root, e.rel_dir, false);
      if (derr) {
        log::Warn("Failed to restore file metadata", "path", e.target, "error", derr);
        continue;
      }
      if (e.plain_file) EnsureSize(i, e, dirfd);
      const std::string path = e.name.empty() ? e.target : pfs::PathAt(dirfd, e.name);
      log::Trace("Restoring file metadata", "path", e.target, "attributes", Hex(f.attributes()), "ACL",
                 log::Bytes{f.acl()}, "ctime", f.ctime(), "mtime", f.mtime(), "actime", f.atime());
      filesystem::FileMetadata m;
      m.ModTime = f.mtime();
      m.CreateTime = f.ctime();
      m.AccessTime = f.atime();
      m.Attrs = f.attributes();
      m.ACL = f.acl();
      if (Error err = filesystem::RestoreFileMetadata(path, m)) {
        log::Warn("Failed to restore file metadata", "path", e.target, "error", err);
      }
    }
    return {};
  }

  static std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llX", static_cast<unsigned long long>(v));
    return buf;
  }

  // Purge: below each selected path, what was not delivered goes, except the
  // agent's own folders, the excluded paths and other mounted file systems.
  void Purge() {
    std::vector<std::string> keep;
    if (opts_.data_directory) {
      keep.push_back(filesystem::CleanPath(*opts_.data_directory));
    } else {
      auto [dir, err] = data::GetDataDirectory();
      if (err) {
        log::Warn("Failed to purge unrestored entry", "path", "", "error",
                  Wrap(err, "the agent's data directory is unknown, nothing is purged - "));
        return;
      }
      keep.push_back(filesystem::CleanPath(dir));
    }
    for (const std::string& ex : req_.Exclusions) {
      if (!filesystem::IsRecordedPath(ex)) {
        log::Warn("Failed to purge unrestored entry", "path", ex, "error",
                  Error::New("an exclusion that is not an absolute path cannot be honoured, nothing is purged"));
        return;
      }
      keep.push_back(filesystem::RestoreTargetPath(req_.Base, ex));
    }
    keep_ = std::move(keep);
    for (const std::string& inc : inclusions_) {
      if (!filesystem::IsRecordedPath(inc)) continue;
      const std::string root = filesystem::RestoreTargetPath(req_.Base, inc);
      PurgeRoot(root);
    }
  }

  bool Kept(const std::string& path, std::string_view name) const {
    if (name == tree::TREE_DATA_FOLDER) return true;
    for (const std::string& k : keep_) {
      if (filesystem::IsAtOrBelow(k, path)) return true;
    }
    return false;
  }
  bool HoldsKept(const std::string& path) const {
    for (const std::string& k : keep_) {
      if (filesystem::IsAtOrBelow(path, k)) return true;
    }
    return false;
  }
  bool Restored(const std::string& path) const { return restoredPaths_.count(PathDigest(path)) > 0; }

  void PurgeRoot(const std::string& root) {
    std::string_view parent = ParentOf(root);
    std::string name = filesystem::RelativeTo(parent, root);
    if (!Restored(root) && !Kept(root, name) && !HoldsKept(root) && parent != root && !name.empty()) {
      auto [pfd, perr] = pfs::OpenFolderForListing(std::string(parent), "");
      if (perr) {
        log::Warn("Failed to walk included directory", "path", root, "error", perr);
        return;
      }
      auto [cs, serr] = pfs::StatChildAt(pfd.get(), name, root);
      if (serr) {
        log::Warn("Failed to walk included directory", "path", root, "error", serr);
        return;
      }
      if (!cs.exists) return;
      if (!cs.crossing) {
        Remove(pfd.get(), name, root);
        return;
      }
    }
    auto [fd, err] = pfs::OpenFolderForListing(root, "");
    if (err) {
      log::Warn("Failed to walk included directory", "path", root, "error", err);
      return;
    }
    Walk(fd.get(), root);
  }

  void Remove(int dirfd, const std::string& name, const std::string& path) {
    log::Trace("Purging unrestored entry", "path", path);
    if (Error err = pfs::RemoveTreeAt(dirfd, name, path)) {
      log::Warn("Failed to purge unrestored entry", "path", path, "error", err);
    } else {
      ++stats_.purged;
    }
  }

  void Walk(int dirfd, const std::string& folder) {
    if (ctx_->Done()) return;
    auto [names, err] = pfs::SortedNames(dirfd, folder);
    if (err) {
      log::Warn("Failed to walk included directory", "path", folder, "error", err);
      return;
    }
    for (const std::string& name : names) {
      const std::string path = JoinName(folder, name);
      if (Kept(path, name)) continue;
      auto [cs, serr] = pfs::StatChildAt(dirfd, name, path);
      if (serr) {
        log::Warn("Failed to walk included directory", "path", path, "error", serr);
        continue;
      }
      if (!cs.exists || cs.crossing) continue;
      if (Restored(path) || HoldsKept(path)) {
        if (!cs.folder) continue;
        auto [sub, oerr] = pfs::OpenChildFolderForListing(dirfd, name, path);
        if (oerr) {
          log::Warn("Failed to walk included directory", "path", path, "error", oerr);
          continue;
        }
        Walk(sub.get(), path);
        continue;
      }
      Remove(dirfd, name, path);
    }
  }

  const Ctx& ctx_;
  const RestoreRequest& req_;
  status::StatusNotifier& notifier_;
  const RestoreOptions& opts_;
  std::vector<std::string> inclusions_;
  std::vector<std::string> roots_;
  std::string base_root_;
  std::vector<std::string> keep_;

  std::vector<datatransport::File> files_;
  std::vector<Entry> entries_;
  int64_t fileCounter_ = 0;
  std::unique_ptr<char[]> buffer_;
  helpers::IndexedHandle restoreHandle_;
  helpers::IndexedHandle blockHandle_;
  FolderCache target_folders_;
  FolderCache local_folders_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  std::unordered_set<tree::Md5Digest, PathDigestHash> restoredPaths_;
  RestoreStats stats_;
};

}  // namespace

std::string getRestoredFilePath(const RestoreRequest& request, std::string_view path) {
  return filesystem::RestoreTargetPath(request.Base, path);
}

Error Restore(const Ctx& ctx, const agent::Env& env, const RestoreRequest& request,
              helpers::ServiceClientCreator& creator,
              status::StatusNotifier& notifier, const RestoreOptions& options) {
  auto [client, cerr] = creator.CreateStorageClient(request.StorageHost);
  if (cerr) return Wrap(cerr, "failed to get storage client - ");
  Closer<helpers::StorageClient> close_client{client.get()};

  notifier.SetState(status::Restoring);

  std::vector<std::string> inclusions = request.Inclusions;
  if (inclusions.empty()) {
    auto [volumes, verr] = filesystem::GetVolumes(env.Volumes);
    if (verr) return Wrap(verr, "failed to enumerate local asset volumes - ");
    for (const filesystem::Volume& v : volumes) inclusions.push_back(v.Mountpoint);
  }

  auto [stream, serr] = helpers::NewContextStream<helpers::DownloadFilesStream>(
      ctx, [&](const Ctx& sctx) -> Result<std::unique_ptr<helpers::DataStorage_DownloadFilesClient>> {
        auto [s, err] = client->DownloadFiles(auth::AddStorageTokenToContext(sctx, request.AccessToken));
        if (err) return Wrap(err, "failed to create downloade stream - ");
        return std::move(s);
      });
  if (serr) return serr;
  // Each send and receive gets its own deadline from the stream's context.
  auto send = [&stream](const DownloadFilesRequest& req) {
    auto [opctx, release] = WithTimeout(stream->Context(), helpers::GRPC_TIMEOUT);
    Error err = stream->Send(opctx, req);
    release();
    return err;
  };
  auto recv = [&stream]() {
    auto [opctx, release] = WithTimeout(stream->Context(), helpers::GRPC_TIMEOUT);
    Result<DownloadFilesReply> reply = stream->Recv(opctx);
    release();
    return reply;
  };

  DownloadFilesRequest selection;
  auto* sel = selection.mutable_file_selections();
  sel->set_asset_id(request.AgentID);
  sel->set_backup_uuid(request.BackupID);
  sel->set_key(request.EncryptionKey);
  for (const std::string& p : inclusions) sel->add_includes(p);
  for (const std::string& p : request.Exclusions) sel->add_excludes(p);
  if (Error err = send(selection)) return Wrap(err, "failed to send selections request - ");

  // Declared after the stream, so its files close before the stream does.
  Restorer restorer(ctx, request, notifier, options, inclusions);
  struct StatsOut {
    Restorer& r;
    RestoreStats* out;
    ~StatsOut() {
      r.LogSummary();
      if (out != nullptr) *out = r.stats();
    }
  } stats_out{restorer, options.stats};

  for (;;) {
    auto [reply, rerr] = recv();
    if (Is(rerr, ErrEOF)) return restorer.OnEnd();
    if (rerr) return Wrap(rerr, "failed to receive reply from gRPC stream - ");
    DownloadFilesRequest answer;
    switch (reply.content_case()) {
      case DownloadFilesReply::kFileReply:
        if (Error err = restorer.OnFileReply(reply.mutable_file_reply(), &answer)) return err;
        break;
      case DownloadFilesReply::kBlockReply:
        if (Error err = restorer.OnBlockReply(reply.block_reply(), &answer)) return err;
        break;
      case DownloadFilesReply::kDataReply:
        if (Error err = restorer.OnDataReply(reply.data_reply())) return err;
        continue;
      default:
        continue;
    }
    if (Error err = send(answer)) return Wrap(err, "failed to send files request - ");
  }
}

}  // namespace strova::tasks
