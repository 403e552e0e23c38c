#include "agent/tasks/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/tasks/helpers/context_stream.h"
#include "agent/tasks/helpers/indexed_handle.h"
#include "agent/tasks/restore_checks.h"
#include "agent/tasks/restore_purge.h"
#include "agent/tasks/restore_writer.h"
#include "agent/tasks/scope_guards.h"
#include "core/io.h"
#include "core/text.h"
#include "filesystem/file_metadata.h"
#include "filesystem/paths.h"
#include "filesystem/volumes.h"
#include "log/log.h"
#include "platform/fs/restore_target.h"
#include "security/auth/tokens.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;
using datatransport::DownloadFilesReply;
using datatransport::DownloadFilesRequest;

constexpr uint64_t kBlockSize = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);
constexpr uint32_t kFolderMode = 0755;

// What the restore has of one file of the current batch.
struct FileProgress {
  BlockSet blocks;       // blocks in place: written, copied or matching
  bool touched = false;  // its target was opened for writing
  bool failed = false;   // a folder that could not be made
  // Its metadata went on through the open target as its last block was
  // written; a later write undoes this.
  bool metadata_done = false;
};

// A folder whose times wait until everything below it is written.
struct PendingFolder {
  RestoreEntry entry;
  filesystem::FileMetadata times;
};

filesystem::FileMetadata MetadataOf(const datatransport::File& f) {
  filesystem::FileMetadata m;
  m.ModTime = f.mtime();
  m.CreateTime = f.ctime();
  m.AccessTime = f.atime();
  m.Attrs = f.attributes();
  m.ACL = f.acl();
  return m;
}

// Adds the time from its creation to its end to `total`.
class Span {
 public:
  explicit Span(Duration& total) : total_(total), start_(Clock::now()) {}
  ~Span() { total_ += Clock::now() - start_; }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  Duration& total_;
  Clock::time_point start_;
};

// Receives the service's replies on a thread of its own, ahead of the
// restoring thread, so that the next data arrive (and are parsed) while the
// current ones are written. After a batch or block digests, which the
// service follows with nothing until it has the answer, it waits until the
// answer is sent: each receive is then made while the service is sending or
// about to, and its deadline means what it meant on the restoring thread.
class ReplyReader {
 public:
  using Recv = std::function<Result<DownloadFilesReply>()>;

  // `close` ends the stream, so that a receive under way returns.
  ReplyReader(Recv recv, std::function<void()> close) : recv_(std::move(recv)), close_(std::move(close)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~ReplyReader() {
    bool receiving;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      receiving = receiving_;
    }
    reader_cv_.notify_all();
    if (receiving) close_();
    thread_.join();
  }

  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next reply, or the error that ended the stream (the last one).
  Result<DownloadFilesReply> Next() {
    Result<DownloadFilesReply> out;
    {
      std::unique_lock lock(mu_);
      next_cv_.wait(lock, [this] { return !queue_.empty(); });
      out = std::move(queue_.front().reply);
      bytes_ -= queue_.front().bytes;
      queue_.pop_front();
    }
    reader_cv_.notify_all();
    return out;
  }

  // Block digests that arrived behind data not yet taken, taken out of
  // turn: they are answered at once, so that the service reads the next
  // blocks while the data before them are written. Only digests can be
  // waiting there (a batch needs the data before it written first) and
  // nothing follows them until they are answered.
  std::optional<DownloadFilesReply> TakeWaitingDigests() {
    std::lock_guard lock(mu_);
    if (queue_.size() < 2 || !awaiting_answer_) return std::nullopt;
    Queued& last = queue_.back();
    if (last.reply.err || !last.reply.value.has_block_reply()) return std::nullopt;
    std::optional<DownloadFilesReply> out(std::move(last.reply.value));
    bytes_ -= last.bytes;
    queue_.pop_back();
    return out;
  }

  // The answer to the last batch or digests was sent.
  void Answered() {
    {
      std::lock_guard lock(mu_);
      awaiting_answer_ = false;
    }
    reader_cv_.notify_all();
  }

 private:
  // What is received but not yet taken, at most.
  static constexpr size_t kMaxBytes = 16 << 20;
  static constexpr size_t kMaxReplies = 64;

  struct Queued {
    Result<DownloadFilesReply> reply;
    size_t bytes = 0;
  };

  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        reader_cv_.wait(lock, [this] {
          return stop_ || (!awaiting_answer_ && bytes_ < kMaxBytes && queue_.size() < kMaxReplies);
        });
        if (stop_) return;
        receiving_ = true;
      }
      Queued q{recv_(), 0};
      const bool last = static_cast<bool>(q.reply.err);
      if (!last) q.bytes = q.reply.value.ByteSizeLong();
      const bool answer = !last && (q.reply.value.has_file_reply() || q.reply.value.has_block_reply());
      {
        std::lock_guard lock(mu_);
        receiving_ = false;
        bytes_ += q.bytes;
        if (answer) awaiting_answer_ = true;
        queue_.push_back(std::move(q));
      }
      next_cv_.notify_one();
      if (last) return;
    }
  }

  Recv recv_;
  std::function<void()> close_;
  std::mutex mu_;
  std::condition_variable next_cv_;    // a reply was queued
  std::condition_variable reader_cv_;  // room, an answer, or the stop
  std::deque<Queued> queue_;
  size_t bytes_ = 0;
  bool awaiting_answer_ = false;
  bool receiving_ = false;
  bool stop_ = false;
  std::thread thread_;
};

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

class Restorer {
 public:
  Restorer(const Ctx& ctx, const RestoreRequest& req, status::StatusNotifier& notifier,
           const RestoreOptions& opts, std::vector<std::string> inclusions, std::vector<std::string> agent_folders,
           RootFolders& roots, pfs::RestoreTarget& target)
      : ctx_(ctx),
        req_(req),
        notifier_(notifier),
        inclusions_(std::move(inclusions)),
        agent_folders_(agent_folders),
        checks_(req.Base ? std::optional<std::string>(filesystem::CleanPath(*req.Base)) : std::nullopt,
                inclusions_, ProtectedTargets(req, std::move(agent_folders))),
        roots_(roots),
        writer_(target, roots, req.Base.has_value()),
        local_folders_(roots),
        buffer_(new char[kBlockSize]) {
    now_ = opts.now ? opts.now : [] { return Clock::now(); };
    start_ = now_();
    // A local copy that is missing is missing for every file of a reply.
    local_folders_.RememberFailures(true);
  }

  ~Restorer() { CloseFiles(); }

  // Comparison file, then target file.
  void CloseFiles() {
    blockHandle_.Close();
    writer_.Close();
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
    progress_.clear();
    files_.reserve(static_cast<size_t>(reply->files_size()));
    for (auto& f : *reply->mutable_files()) files_.push_back(std::move(f));
    entries_.resize(files_.size());
    progress_.resize(files_.size());
    auto* request = answer->mutable_file_request();
    for (size_t i = 0; i < files_.size(); ++i) {
      if (ctx_->Done()) return ctx_->Err();
      ++stats_.entries;
      const datatransport::File& f = files_[i];
      RestoreEntry& e = entries_[i];
      std::string why;
      RestoreChecks::Verdict verdict;
      {
        Span span(stats_.times.checks);
        verdict = checks_.Check(f, &e, &why);
      }
      switch (verdict) {
        case RestoreChecks::Verdict::kOk:
          break;
        case RestoreChecks::Verdict::kRefused:
          ++stats_.entries_skipped;
          log::Warn("Skipping restored entry", "path", f.path(), "name", f.name(), "reason", why);
          continue;
        case RestoreChecks::Verdict::kProtected:
          ++stats_.entries_protected;
          log::Warn("Skipping restored entry", "path", f.path(), "name", f.name(), "reason", why);
          continue;
      }
      if (Error err = CheckRoot(e)) return err;
      if (f.isdir()) {
        log::Trace("Restoring folder", "path", f.path(), "name", f.name());
        Span span(stats_.times.folders);
        if (Error err = writer_.MakeFolder(e)) {
          log::Warn("Failed to recreate folder structure", "path", e.target, "error", err);
          if (e.is_root && Is(err, pfs::ErrLinkOnTheWay)) return Wrap(err, "failed to open restore folder - ");
          progress_[i].failed = true;
        }
        continue;
      }
      request->add_files(static_cast<uint32_t>(i));
    }
    return {};
  }

  Error OnBlockReply(const DownloadFilesReply::BlockReply& reply, DownloadFilesRequest* answer) {
    auto* request = answer->mutable_block_request();
    local_folders_.ForgetFailures();
    for (int k = 0; k < reply.blocks_size(); ++k) {
      if (ctx_->Done()) return ctx_->Err();
      const datatransport::Block& b = reply.blocks(k);
      if (!UsableBlock(b, /*digest=*/true)) continue;
      if (LocalBlockMatches(b, entries_[b.syn()])) continue;
      request->add_blocks(static_cast<uint32_t>(k));
      ++stats_.blocks_requested;
    }
    return {};
  }

  Error OnDataReply(const DownloadFilesReply::DataReply& reply) {
    for (const datatransport::Block& b : reply.data()) {
      if (ctx_->Done()) return ctx_->Err();
      if (!UsableBlock(b, /*digest=*/false)) continue;
      const datatransport::File& f = files_[b.syn()];
      log::Trace("Restoring block from remote target", "path", f.path(), "name", f.name(), "offset", b.offset(),
                 "size", b.data().size());
      if (RestoreBlock(b.syn(), b.offset(), b.data())) ++stats_.blocks_written;
    }
    return {};
  }

  // The end of the stream: the last batch's metadata, the purge, then the
  // folders' times; and whether everything came back.
  Error OnEnd() {
    if (Error err = RestoreFilesMetadata()) return err;
    CloseFiles();
    Error purge_err;
    if (req_.PurgeUnrestored) {
      Span span(stats_.times.purge);
      purge_err = Purge();
      if (Is(purge_err, ErrCanceled) || Is(purge_err, ErrDeadlineExceeded)) return purge_err;
    }
    RestoreFolderTimes();
    const uint64_t missing = stats_.entries_incomplete + stats_.entries_skipped;
    if (missing > 0) {
      std::string text = StrFormat("restore is incomplete - %llu of the selected files and folders could not be restored",
                                   static_cast<unsigned long long>(missing));
      if (purge_err) text += "; the purge did not finish - " + purge_err.Text();
      return Error::New(text);
    }
    if (purge_err) return Wrap(purge_err, "restore is incomplete - the purge did not finish - ");
    return {};
  }

  void LogSummary() const {
    if (stats_.entries_skipped > 0 || stats_.blocks_refused > 0) {
      log::Warn("Restore skipped entries or blocks that failed the checks", "entries", stats_.entries_skipped,
                "blocks", stats_.blocks_refused);
    }
    if (stats_.entries_protected > 0) {
      log::Warn("Restore left out entries in excluded paths or in the agent's own folders", "entries",
                stats_.entries_protected);
    }
  }

 private:
  static std::vector<std::string> ProtectedTargets(const RestoreRequest& req, std::vector<std::string> agent) {
    for (const std::string& ex : req.Exclusions) {
      if (filesystem::IsRecordedPath(ex)) agent.push_back(filesystem::RestoreTargetPath(req.Base, ex));
    }
    return agent;
  }

  // The root an entry is reached from: a link in its place, or above it,
  // ends the restore, since every entry below would meet it.
  Error CheckRoot(const RestoreEntry& e) {
    auto [fd, err] = roots_.Get(e.root, req_.Base.has_value());
    if (err && Is(err, pfs::ErrLinkOnTheWay)) return Wrap(err, "failed to open restore folder - ");
    return {};
  }

  bool UsableBlock(const datatransport::Block& b, bool digest) {
    const char* why;
    {
      Span span(stats_.times.checks);
      why = RestoreChecks::CheckBlock(b, entries_, digest);
    }
    if (why == nullptr) return true;
    ++stats_.blocks_refused;
    log::Warn("Skipping restored block", "syn", b.syn(), "offset", b.offset(), "reason", why);
    return false;
  }

  // Whether the local copy at the recorded path already holds block `b`;
  // below another folder a matching block is copied into the target.
  bool LocalBlockMatches(const datatransport::Block& b, const RestoreEntry& e) {
    auto [match, n] = CompareLocalBlock(b, e);
    if (!match) return false;
    const datatransport::File& f = files_[b.syn()];
    if (!req_.Base) {
      // A short read is a shorter block and has a different digest.
      progress_[b.syn()].blocks.Add(b.offset() / kBlockSize);
      return true;
    }
    log::Trace("Restoring block from local target", "path", f.path(), "name", f.name(), "offset", b.offset(),
               "size", n);
    if (RestoreBlock(b.syn(), b.offset(), std::string_view(buffer_.get(), n))) ++stats_.blocks_copied;
    return true;
  }

  // Whether the local copy holds block `b`, and then its length (read into
  // the buffer).
  std::pair<bool, size_t> CompareLocalBlock(const datatransport::Block& b, const RestoreEntry& e) {
    Span span(stats_.times.compare);
    const datatransport::File& f = files_[b.syn()];
    const int64_t index = fileCounter_ + static_cast<int64_t>(b.syn());
    Error oerr = blockHandle_.OpenHandle(index, [&]() -> Result<pfs::UniqueFd> {
      log::Trace("Opening file for blocking", "path", f.path(), "name", f.name(), "size", f.size());
      if (!e.have_local) return Error::New("no local copy below the selected paths");
      auto [dirfd, derr] = local_folders_.Get(e.local_root, e.local_rel_dir, false, false);
      if (derr) return derr;
      return pfs::OpenRegularFileAt(dirfd, e.local_name, O_RDONLY, 0, e.recorded);
    });
    if (oerr) log::Trace("Failed to open file for restore", "path", f.path(), "name", f.name(), "error", oerr);
    if (!blockHandle_.HasHandle()) return {false, 0};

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
      return {false, 0};
    }
    std::string_view bytes(buffer_.get(), n);
    auto [hash, herr] = tree::HashBlock(static_cast<int64_t>(b.offset()), bytes);
    if (herr) {
      log::Warn("Failed to hash block", "path", f.path(), "name", f.name(), "offset", b.offset(), "error", herr);
      return {false, 0};
    }
    if (std::memcmp(hash.data(), b.data().data(), hash.size()) != 0) return {false, 0};

    log::Trace("Local block is equal to the remote", "path", f.path(), "name", f.name(), "offset", b.offset(),
               "size", n);
    return {true, n};
  }

  bool RestoreBlock(uint64_t syn, uint64_t offset, std::string_view data) {
    FileProgress& p = progress_[syn];
    const RestoreEntry& e = entries_[syn];
    const int64_t index = fileCounter_ + static_cast<int64_t>(syn);
    {
      Span span(stats_.times.write);
      p.touched = true;
      // A write after the metadata changes the times: they go on again at
      // the batch's end.
      p.metadata_done = false;
      if (!writer_.WriteBlock(index, e, files_[syn], offset, data)) return false;
      p.blocks.Add(offset / kBlockSize);
      stats_.bytes_written += data.size();
      // In the first second the bytes so far stand for the speed.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count();
      notifier_.SetSpeed(secs > 0 ? stats_.bytes_written / static_cast<uint64_t>(secs) : stats_.bytes_written);
    }
    if (e.plain_file && p.blocks.CoversAll((e.size + kBlockSize - 1) / kBlockSize)) {
      RestoreOpenFileMetadata(syn, index);
    }
    return true;
  }

  // A whole file's metadata, through its open target rather than by name
  // at the batch's end: the same steps without a lookup.
  void RestoreOpenFileMetadata(uint64_t syn, int64_t index) {
    Span span(stats_.times.metadata);
    const int fd = writer_.OpenFd(index);
    if (fd < 0) return;
    const RestoreEntry& e = entries_[syn];
    // Named as the batch's end names it.
    auto [dirfd, derr] = writer_.FolderOf(e, false);
    if (derr) return;
    const datatransport::File& f = files_[syn];
    log::Trace("Restoring file metadata", "path", e.target, "attributes", Hex(f.attributes()), "ACL",
               log::Bytes{f.acl()}, "ctime", f.ctime(), "mtime", f.mtime(), "actime", f.atime());
    std::optional<pfs::OwnerMode> known = writer_.TakeOwnerMode(index);
    if (Error err = filesystem::RestoreOpenFileMetadata(fd, pfs::PathAt(dirfd, e.name), MetadataOf(f),
                                                        known ? &*known : nullptr)) {
      log::Warn("Failed to restore file metadata", "path", e.target, "error", err);
    }
    progress_[syn].metadata_done = true;
  }

  // The batch's end: each file is whole or named as incomplete; metadata
  // goes onto every entry, times only onto whole files (folders get theirs
  // at the very end).
  Error RestoreFilesMetadata() {
    Span span(stats_.times.metadata);
    for (size_t i = 0; i < files_.size(); ++i) {
      if (ctx_->Done()) return ctx_->Err();
      const RestoreEntry& e = entries_[i];
      if (!e.ok) continue;
      const datatransport::File& f = files_[i];
      FileProgress& p = progress_[i];
      if (req_.PurgeUnrestored) restored_.Mark(e.target);
      // Whole, and its metadata is on already.
      if (p.metadata_done) continue;

      // Reached through its open folder, so no link on the way is followed.
      auto [dirfd, derr] = writer_.FolderOf(e, false);
      if (derr) {
        log::Warn("Failed to restore file metadata", "path", e.target, "error", derr);
        if (e.is_dir ? p.failed : true) Incomplete(e, derr);
        continue;
      }
      const int64_t index = fileCounter_ + static_cast<int64_t>(i);
      bool whole = !p.failed;
      if (!e.is_dir) {
        whole = p.blocks.CoversAll((e.size + kBlockSize - 1) / kBlockSize);
        if (whole && e.plain_file && !writer_.IsOpen(index)) {
          if (Error serr = writer_.EnsureSize(e, dirfd)) {
            log::Warn("Failed to open file for restore", "path", f.path(), "name", f.name(), "error", serr);
            whole = false;
          }
        }
        if (!whole && p.touched) {
          // Never the recorded size: the written blocks from the start.
          const uint64_t cut = std::min(e.size, p.blocks.Prefix() * kBlockSize);
          if (Error cerr = writer_.CutShort(e, dirfd, cut)) {
            log::Trace("Failed to cut incomplete file", "path", e.target, "error", cerr);
          }
        }
        if (!whole) Incomplete(e, Error::New("not every block of the file was restored"));
      } else if (!whole) {
        Incomplete(e, Error::New("the folder could not be made"));
      }
      const std::string path = e.name.empty() ? e.target : pfs::PathAt(dirfd, e.name);
      log::Trace("Restoring file metadata", "path", e.target, "attributes", Hex(f.attributes()), "ACL",
                 log::Bytes{f.acl()}, "ctime", f.ctime(), "mtime", f.mtime(), "actime", f.atime());
      const filesystem::FileMetadata m = MetadataOf(f);
      Error err;
      if (e.is_dir) {
        err = filesystem::RestoreFileSecurity(path, m);
        if (!err) pending_folders_.push_back({e, m});
      } else if (whole) {
        err = filesystem::RestoreFileMetadata(path, m);
      } else if (p.touched) {
        err = filesystem::RestoreFileSecurity(path, m);
      }
      if (err) log::Warn("Failed to restore file metadata", "path", e.target, "error", err);
    }
    return {};
  }

  void Incomplete(const RestoreEntry& e, const Error& why) {
    ++stats_.entries_incomplete;
    log::Warn("Restored entry is incomplete", "path", e.target, "error", why);
  }

  // Folder times, after the last write below them (and after the purge).
  void RestoreFolderTimes() {
    Span span(stats_.times.folder_times);
    for (auto it = pending_folders_.rbegin(); it != pending_folders_.rend(); ++it) {
      const RestoreEntry& e = it->entry;
      auto [dirfd, derr] = writer_.FolderOf(e, false);
      Error err = derr;
      if (!err) err = filesystem::RestoreFileTimes(e.name.empty() ? e.target : pfs::PathAt(dirfd, e.name), it->times);
      if (err) log::Warn("Failed to restore file metadata", "path", e.target, "error", err);
    }
    pending_folders_.clear();
  }

  // Below each selected path, what was not delivered goes, except the
  // agent's own folders, the excluded paths and other mounted file systems.
  Error Purge() {
    std::vector<std::string> keep = agent_folders_;
    for (const std::string& ex : req_.Exclusions) {
      if (!filesystem::IsRecordedPath(ex)) {
        log::Warn("Failed to purge unrestored entry", "path", ex, "error",
                  Error::New("an exclusion that is not an absolute path cannot be honoured, nothing is purged"));
        return Error::New("the exclusion " + ex + " is not an absolute path, nothing was purged");
      }
      keep.push_back(filesystem::RestoreTargetPath(req_.Base, ex));
    }
    PurgeCounts counts;
    std::optional<std::string> base;
    int base_fd = -1;
    if (req_.Base) {
      base = filesystem::CleanPath(*req_.Base);
      auto [fd, err] = roots_.Get(*base, false);
      if (err) return err;
      base_fd = fd;
    }
    tasks::Purge purge(ctx_, restored_, std::move(keep), base, base_fd, counts);
    Error first;
    for (const std::string& inc : inclusions_) {
      if (!filesystem::IsRecordedPath(inc)) continue;
      const std::string root = filesystem::RestoreTargetPath(req_.Base, inc);
      Error err = purge.Run(root);
      if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) {
        first = err;
        break;
      }
      if (err) {
        log::Warn("Failed to walk included directory", "path", root, "error", err);
        if (!first) first = err;
      }
    }
    stats_.purged += counts.purged;
    stats_.purge_failed += counts.failed;
    return first;
  }

  const Ctx& ctx_;
  const RestoreRequest& req_;
  status::StatusNotifier& notifier_;
  std::vector<std::string> inclusions_;
  std::vector<std::string> agent_folders_;
  RestoreChecks checks_;
  RootFolders& roots_;
  RestoreWriter writer_;
  FolderCache local_folders_;

  std::vector<datatransport::File> files_;
  std::vector<RestoreEntry> entries_;
  std::vector<FileProgress> progress_;
  std::vector<PendingFolder> pending_folders_;
  int64_t fileCounter_ = 0;
  std::unique_ptr<char[]> buffer_;
  helpers::IndexedHandle blockHandle_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  RestoredPaths restored_;
  RestoreStats stats_;
};

}  // namespace

std::string getRestoredFilePath(const RestoreRequest& request, std::string_view path) {
  if (request.Base && request.Base->empty()) return filesystem::RestoreTargetPath(std::nullopt, path);
  return filesystem::RestoreTargetPath(request.Base, path);
}

Error Restore(const Ctx& ctx, const agent::Env& env, const RestoreRequest& given,
              helpers::ServiceClientCreator& creator,
              status::StatusNotifier& notifier, const RestoreOptions& options) {
  // An empty location is no location: in place. A relative one would land
  // wherever the service's working folder happens to be, and its purge there.
  RestoreRequest request = given;
  if (request.Base && request.Base->empty()) request.Base.reset();
  if (request.Base && request.Base->front() != '/') {
    return Error::New("restore location is not an absolute path: " + *request.Base);
  }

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

  // The agent's own folders are neither written nor purged.
  std::vector<std::string> agent_folders;
  if (env.DataDirectory) {
    auto [dir, derr] = env.DataDirectory();
    if (!derr && (dir.empty() || dir.front() != '/')) derr = Error::New("not an absolute path: " + dir);
    if (derr) return Wrap(derr, "failed to get agent data directory - ");
    agent_folders.push_back(filesystem::CleanPath(dir));
  }
  if (!env.CredentialsFolder.empty()) agent_folders.push_back(filesystem::CleanPath(env.CredentialsFolder));

  // The base folder is reached (and made) once, from "/", and kept.
  RootFolders roots;
  if (request.Base) {
    const std::string base = filesystem::CleanPath(*request.Base);
    auto [basefd, berr] = pfs::OpenFolderBeneath(base, "", true, kFolderMode);
    if (berr) return Wrap(berr, "failed to open restore location - ");
    roots.Add(base, std::move(basefd));
  }
  pfs::RestoreTarget& target = env.RestoreTarget ? *env.RestoreTarget : *pfs::DefaultRestoreTarget();

  auto [stream, serr] = helpers::NewContextStream<helpers::DownloadFilesStream>(
      ctx, [&](const Ctx& sctx) -> Result<std::unique_ptr<helpers::DataStorage_DownloadFilesClient>> {
        auto [s, err] = client->DownloadFiles(auth::AddStorageTokenToContext(sctx, request.AccessToken));
        if (err) return Wrap(err, "failed to create downloade stream - ");
        return std::move(s);
      });
  if (serr) return serr;
  // Each send and receive gets its own deadline from the stream's context.
  RestoreStats::Times times;
  auto send = [&stream, &times](const DownloadFilesRequest& req) {
    Span span(times.send);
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

  // Declared after the stream and before the restorer: the restorer's files
  // close first, then the stream (ended here if a receive is under way).
  ReplyReader reader(recv, [&stream] { stream->Close(); });
  auto next = [&reader, &times] {
    Span span(times.receive);
    return reader.Next();
  };

  // Declared after the stream, so its files close before the stream does.
  Restorer restorer(ctx, request, notifier, options, inclusions, std::move(agent_folders), roots, target);
  struct StatsOut {
    Restorer& r;
    RestoreStats::Times& times;
    RestoreStats* out;
    ~StatsOut() {
      r.LogSummary();
      r.stats().times.receive = times.receive;
      r.stats().times.send = times.send;
      if (out != nullptr) *out = r.stats();
    }
  } stats_out{restorer, times, options.stats};

  for (;;) {
    if (std::optional<DownloadFilesReply> digests = reader.TakeWaitingDigests()) {
      DownloadFilesRequest answer;
      if (Error err = restorer.OnBlockReply(digests->block_reply(), &answer)) return err;
      if (Error err = send(answer)) return Wrap(err, "failed to send files request - ");
      reader.Answered();
      continue;
    }
    auto [reply, rerr] = next();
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
    reader.Answered();
  }
}

}  // namespace strova::tasks
