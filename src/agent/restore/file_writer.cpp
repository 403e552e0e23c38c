/*
 * Writes restored blocks into target files and tracks per file, in the batch's progress, which
 * blocks are in, which file was written, whether the local copy stays in place and whether
 * metadata is on. Write first offers a block to WriteWhole, which queues a file one block fills
 * entirely as a job for the thread pool running WriteWholeFileTo. Every other block goes through
 * WriteHere into TargetFile, which keeps a single indexed open handle and opens and sizes targets
 * through the folders of RestoreWriter. Flush hands queued jobs to the threads, and Collect folds
 * their outcomes into the progress and the tally. FinishFile, FinishUnwritten and Cut put on
 * metadata or set sizes once a file is whole, never written or left incomplete.
 */
#include "agent/restore/file_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>

#include "core/io.h"
#include "filesystem/file_metadata.h"
#include "log/log.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;

constexpr const char* kOpenFailed = "Failed to open file for restore";
constexpr const char* kWriteFailed = "Failed to write to file";

// 24 bytes hold the widest result: "0x" plus 16 hex digits plus the terminator makes 19.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

void TraceMetadata(const RestoreEntry& e, const datatransport::File& f) {
  log::Trace("Restoring file metadata", "path", e.target, "attributes", Hex(f.attributes()), "ACL",
             log::Bytes{f.acl()}, "ctime", f.ctime(), "mtime", f.mtime(), "actime", f.atime());
}

// Owner, group and mode of a file as opened, to stand in for a stat when
// its metadata goes on: none when writes by a process without CAP_FSETID
// drop its set-ID bits.
std::optional<pfs::OwnerMode> KnownOwnerMode(const pfs::OpenedTarget& opened, bool bare_folder) {
  // Example: a mode of 04755 carries S_ISUID, so nothing is returned and the metadata code looks
  // at the file itself.
  if ((opened.id.mode & (S_ISUID | S_ISGID)) != 0) return std::nullopt;
  // The last field is true only for a file this open created inside a bare folder.
  return pfs::OwnerMode{opened.id.uid, opened.id.gid, opened.id.mode, opened.created && bare_folder};
}

}  // namespace

Result<pfs::UniqueFd> TargetFile::OpenTarget(const RestoreEntry& e, bool whole_first_write,
                                             const pfs::TargetRules& rules) {
  // Cleared before anything can fail, so a failed open never leaves the identity or mode of the
  // file opened before it.
  open_owner_mode_.reset();
  open_id_.reset();
  bool bare = false;
  auto [folder, derr] = folders_.HoldFolderOf(e, &bare);
  if (derr) return derr;
  auto [opened, err] = target_.OpenTarget(folder->Get(), e.name, rules, e.target);
  if (err) return err;
  const uint64_t size = opened.id.size;
  // A shorter file that the first write fills whole from its start reaches
  // its size by that write; should the write fail, the file is cut short at
  // the batch's end like any incomplete one.
  if (size != e.size && !(size < e.size && whole_first_write)) {
    // Example with a recorded size of 8192: a 4096-byte file whose opening write covers all 8192
    // from offset 0 is left alone; the same file with a partial first write is extended to 8192; a
    // 10000-byte file is cut to 8192 first.
    if (Error serr = target_.ResizeFile(opened.fd.Get(), e.size, e.target)) return serr;
  }
  // Recorded only after the open and the resize succeed, so OpenIdentity and TakeOwnerMode
  // describe the file that is actually open.
  open_id_ = opened.id;
  open_owner_mode_ = KnownOwnerMode(opened, bare);
  return std::move(opened.fd);
}

std::optional<pfs::FileIdentity> TargetFile::OpenIdentity(int64_t index) const {
  if (!IsOpen(index)) return std::nullopt;
  return open_id_;
}

std::optional<pfs::OwnerMode> TargetFile::TakeOwnerMode(int64_t index) {
  if (!IsOpen(index)) return std::nullopt;
  std::optional<pfs::OwnerMode> om = open_owner_mode_;
  open_owner_mode_.reset();
  return om;
}

RestoreFailure TargetFile::WriteBlock(int64_t index, const RestoreEntry& e, const datatransport::File& f,
                                      uint64_t offset, std::string_view data, const pfs::TargetRules& rules) {
  Error oerr = handle_.OpenHandle(index, [&] {
    log::Trace("Opening file for restore", "path", f.path(), "name", f.name(), "size", f.size());
    // whole_first_write holds only when this opening write starts at 0 and spans the recorded
    // size, e.g. one 3000-byte block of a 3000-byte file.
    return OpenTarget(e, offset == 0 && data.size() == e.size, rules);
  });
  if (oerr) return RestoreFailure::Of(Failure::kWrite, kOpenFailed, oerr);
  // No error but no handle: the failure goes out without a cause, which WriteHere's tally passes
  // over.
  if (!handle_.HasHandle()) return RestoreFailure::Of(Failure::kWrite, kOpenFailed, {});
  if (Error werr = target_.WriteAllAt(handle_.GetHandle(), data, offset, e.target)) {
    return RestoreFailure::Of(Failure::kWrite, kWriteFailed, werr);
  }
  return {};
}

Result<pfs::UniqueFd> TargetFile::OpenSized(const RestoreEntry& e, int dirfd, const pfs::TargetRules& rules,
                                            uint64_t size) {
  // A file already at `size` comes back from this first open, so one needing no resize is never
  // opened for writing.
  auto [opened, err] = target_.OpenTarget(dirfd, e.name, rules, e.target);
  if (err) return err;
  if (opened.id.size == size) return std::move(opened.fd);
  if (!rules.write) {
    // Sizing takes a file open for writing: the same file again.
    pfs::TargetRules writable = rules;
    writable.write = true;
    writable.same_as = opened.id;
    auto [again, aerr] = target_.OpenTarget(dirfd, e.name, writable, e.target);
    if (aerr) return aerr;
    opened = std::move(again);
  }
  // Shorter and longer files alike are set here: with a size of 4096, a 5000-byte file is cut and
  // a 1000-byte one extended.
  if (Error serr = target_.ResizeFile(opened.fd.Get(), size, e.target)) return serr;
  return std::move(opened.fd);
}

WholeFileWriters::WriteFn WriteWholeFileTo(pfs::RestoreTarget& target) {
  // The job captures `target` by reference, so it must outlive every job the threads run.
  return [&target](WholeFileJob& job) {
    WholeFileDone done;
    // Set before any step can fail, so Collect can match even a failed job to its file.
    done.syn = job.syn;
    done.copied = job.copied;
    // The job's held folder stays open while the job runs, so the name is resolved against it.
    const int dirfd = job.folder->Get();
    log::Trace("Opening file for restore", "path", job.display, "size", job.data.size());
    auto [opened, err] = target.OpenTarget(dirfd, job.name, job.rules, job.display);
    if (err) {
      done.failed = RestoreFailure::Of(Failure::kWrite, kOpenFailed, err);
      return done;
    }
    // A longer file is cut to the data; a shorter one reaches it by the write.
    if (opened.id.size > job.data.size()) {
      if (Error serr = target.ResizeFile(opened.fd.Get(), job.data.size(), job.display)) {
        done.failed = RestoreFailure::Of(Failure::kWrite, kOpenFailed, serr);
        return done;
      }
    }
    // Recorded before the write, so a failed write still reports which file it touched.
    done.written = opened.id;
    if (Error werr = target.WriteAllAt(opened.fd.Get(), job.data, 0, job.display)) {
      done.failed = RestoreFailure::Of(Failure::kWrite, kWriteFailed, werr);
      return done;
    }
    // Bytes are set only after the whole write succeeded.
    done.bytes = job.data.size();
    // Without the owner and mode as opened, the metadata's write looks at
    // the file again.
    std::optional<pfs::OwnerMode> known = KnownOwnerMode(opened, job.bare_folder);
    // A metadata error is carried back rather than failing the job; Collect counts it through the
    // tally.
    done.metadata_err = filesystem::RestoreOpenFileMetadata(opened.fd.Get(), pfs::PathAt(dirfd, job.name),
                                                            job.metadata, known ? &*known : nullptr, &target);
    return done;
  };
}

// start_ calls now_, which is declared before it and so already holds the moved clock; reordering
// those fields would call an empty function.
FileWriter::FileWriter(FileWriterParts parts, size_t threads)
    : target_(parts.target),
      folders_(parts.folders),
      local_copy_(parts.local_copy),
      tally_(parts.tally),
      notifier_(parts.notifier),
      now_(std::move(parts.now)),
      start_(now_()),
      file_(parts.target, parts.folders),
      whole_files_(threads, WriteWholeFileTo(parts.target)) {}

Result<bool> FileWriter::Write(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data, bool copied) {
  // A queued block reports false: it is not written yet.
  if (WriteWhole(batch, syn, offset, data, copied)) return false;
  auto [written, err] = WriteHere(batch, syn, offset, data);
  if (err || !written) return {written, std::move(err)};
  // FinishFile does nothing until the blocks cover the whole file.
  if (Error ferr = FinishFile(batch, syn)) return ferr;
  return true;
}

bool FileWriter::KeepInPlace(Batch& batch, uint64_t syn, uint64_t offset) {
  FileProgress& p = batch.progress[syn];
  // Refused when no local copy was identified, or when this file's writes already went into a file
  // other than the local copy, which then would lack the kept blocks.
  if (!p.local.id || (p.written && !p.written->SameFile(*p.local.id))) return false;
  // A short read is a shorter block and has a different digest.
  p.blocks.Add(offset / kBlockSize);
  p.kept_in_place = true;
  return true;
}

bool FileWriter::WriteWhole(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data, bool copied) {
  const RestoreEntry& e = batch.entries[syn];
  FileProgress& p = batch.progress[syn];
  // Example: an empty file never qualifies, nor does a file whose first arriving block sits at
  // offset kBlockSize.
  if (offset != 0 || data.size() != e.size || data.empty() || p.failed || p.written || p.kept_in_place ||
      !p.blocks.Ranges().empty() || file_.IsOpen(batch.IndexOf(syn))) {
    return false;
  }
  bool bare = false;
  // A folder that cannot be reached fails the write as the target file names it.
  auto [folder, ferr] = folders_.HoldFolderOf(e, &bare);
  if (ferr) return false;
  WholeFileJob job;
  job.syn = syn;
  job.folder = std::move(folder);
  job.name = e.name;
  job.display = e.target;
  job.rules = batch.RulesFor(syn);
  job.bare_folder = bare;
  job.copied = copied;
  // The job keeps the block's bytes for its later write on another thread.
  job.data.assign(data);
  job.metadata = MetadataOf(batch.files[syn]);
  // Not written again by this restore: only a refused duplicate could
  // come for it now.
  p.metadata_done = true;
  // Queued only: Flush hands it to the threads.
  whole_files_.Add(std::move(job));
  return true;
}

Error FileWriter::Collect(Batch& batch) {
  for (WholeFileDone& done : whole_files_.Collect()) {
    FileProgress& p = batch.progress[done.syn];
    const RestoreEntry& e = batch.entries[done.syn];
    const datatransport::File& f = batch.files[done.syn];
    // Kept even for a failed write, so Cut later trims the file it touched.
    if (done.written) p.written = done.written;
    if (done.failed) {
      // Undoes the early mark WriteWhole set when it queued the job.
      p.metadata_done = false;
      // An error from the tally stops collecting at once, and the remaining outcomes are dropped.
      if (Error err = tally_.Fail(done.failed, "path", f.path(), "name", f.name())) return err;
      continue;
    }
    // One block is the whole file, so block 0 marks it complete.
    p.blocks.Add(0);
    tally_.Wrote(done.bytes);
    if (done.copied) {
      tally_.BlockCopied();
    } else {
      tally_.BlockWritten();
    }
    if (done.metadata_err) {
      if (Error err = tally_.MetadataFailed(e, done.metadata_err)) return err;
    }
  }
  ReportSpeed();
  return {};
}

Result<bool> FileWriter::WriteHere(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data) {
  FileProgress& p = batch.progress[syn];
  const RestoreEntry& e = batch.entries[syn];
  const datatransport::File& f = batch.files[syn];
  const int64_t index = batch.IndexOf(syn);
  {
    Span span(tally_.times().write);
    // A write after the metadata changes the times: they go on again at
    // the batch's end.
    p.metadata_done = false;
    pfs::TargetRules rules = batch.RulesFor(syn);
    // Others may hold the local copy open: the data go into a new file.
    pfs::UniqueFd shared;
    // Only the first write into the file takes this path: nothing is written or open yet and its
    // blocks were kept in the shared local copy.
    if (p.local.shared && p.kept_in_place && !p.written && !file_.IsOpen(index)) {
      auto [src, serr] = local_copy_.OpenKept(e, *p.local.id);
      if (serr) {
        // Marked failed, so FinishFile and WriteWhole pass this file over afterwards.
        p.failed = true;
        if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kWrite, kOpenFailed, serr), "path", f.path(),
                                    "name", f.name())) {
          return err;
        }
        return false;
      }
      shared = std::move(src);
      // Clearing same_as and setting replace lets the open make a new target instead of writing
      // into the local copy's file.
      rules.same_as.reset();
      rules.replace = true;
    }
    RestoreFailure failed = file_.WriteBlock(index, e, f, offset, data, rules);
    // The first identity seen stays; later writes do not replace it.
    if (!p.written) p.written = file_.OpenIdentity(index);
    // The kept blocks are copied from the still-open local copy only after the first block went
    // in.
    if (shared.Get() >= 0 && !failed) {
      if (RestoreFailure cfailed = CopyKeptBlocks(batch, syn, shared.Get(), rules)) {
        p.failed = true;
        if (Error err = tally_.Fail(cfailed, "path", f.path(), "name", f.name())) return err;
        return false;
      }
    }
    if (failed) {
      // A failed open is named once (the tally passes over a failure
      // without a cause); the file's later blocks go unsaid.
      if (Error err = tally_.Fail(failed, "path", f.path(), "name", f.name())) return err;
      return false;
    }
    p.blocks.Add(offset / kBlockSize);
    tally_.Wrote(data.size());
    ReportSpeed();
  }
  return true;
}

Error FileWriter::FinishFile(Batch& batch, uint64_t syn) {
  const FileProgress& p = batch.progress[syn];
  // Example: a three-block file with blocks 0 and 2 in is not yet finished.
  if (p.failed || !p.blocks.CoversAll(BlockCount(batch.entries[syn].size))) return {};
  const int64_t index = batch.IndexOf(syn);
  Span span(tally_.times().metadata);
  const int fd = file_.OpenFd(index);
  // Nothing is open for this file, so there is no descriptor to put metadata on.
  if (fd < 0) return {};
  const RestoreEntry& e = batch.entries[syn];
  // Named as the batch's end names it.
  auto [dirfd, derr] = folders_.FolderOf(e, false);
  if (derr) return {};
  const datatransport::File& f = batch.files[syn];
  TraceMetadata(e, f);
  std::optional<pfs::OwnerMode> known = file_.TakeOwnerMode(index);
  // Set before the attempt, so a failed attempt still counts as done.
  batch.progress[syn].metadata_done = true;
  if (Error err = filesystem::RestoreOpenFileMetadata(fd, pfs::PathAt(dirfd, e.name), MetadataOf(f),
                                                      known ? &*known : nullptr, &target_)) {
    return tally_.MetadataFailed(e, err);
  }
  return {};
}

Result<std::optional<pfs::FileIdentity>> FileWriter::FinishUnwritten(Batch& batch, size_t syn, int dirfd,
                                                                     bool identity) {
  const RestoreEntry& e = batch.entries[syn];
  const datatransport::File& f = batch.files[syn];
  pfs::TargetRules rules = batch.RulesFor(syn);
  // Opened for writing only when its size must change.
  rules.write = false;
  rules.size_only = true;
  // Reopened for writing only when the size on disk differs from the recorded size.
  auto [fd, oerr] = file_.OpenSized(e, dirfd, rules, e.size);
  if (oerr) {
    if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kWrite, kOpenFailed, oerr), "path", f.path(), "name",
                                f.name())) {
      return err;
    }
    // The open failure is named and counted incomplete, then no identity is returned instead of an
    // error, so the batch goes on.
    if (Error err = tally_.Incomplete(e, oerr)) return err;
    return std::optional<pfs::FileIdentity>();
  }
  std::optional<pfs::FileIdentity> id;
  if (identity) {
    auto [found, ierr] = pfs::IdentityOf(fd.Get(), e.target);
    if (ierr) {
      if (Error err = tally_.Incomplete(e, ierr)) return err;
      return std::optional<pfs::FileIdentity>();
    }
    id = found;
  }
  TraceMetadata(e, f);
  // No owner and mode are passed: OpenSized returns only a descriptor, so the metadata code looks
  // at the file itself.
  if (Error err = filesystem::RestoreOpenFileMetadata(fd.Get(), pfs::PathAt(dirfd, e.name), MetadataOf(f), nullptr,
                                                      &target_)) {
    // A metadata failure the tally lets pass still returns the identity.
    if (Error ferr = tally_.MetadataFailed(e, err)) return ferr;
  }
  return id;
}

void FileWriter::Cut(Batch& batch, size_t syn, int dirfd) {
  const RestoreEntry& e = batch.entries[syn];
  const FileProgress& p = batch.progress[syn];
  // A file that was never written is left as it is.
  if (!p.written) return;
  pfs::TargetRules rules = batch.RulesFor(syn);
  // create is off so cutting never makes a missing target.
  rules.create = false;
  // Example: written blocks 0, 1 and 3 make a prefix of two blocks, so the file ends at
  // 2*kBlockSize.
  const uint64_t cut = std::min(e.size, p.blocks.Prefix() * kBlockSize);
  const int fd = file_.OpenFd(batch.IndexOf(syn));
  Error cerr;
  if (fd >= 0) {
    cerr = target_.ResizeFile(fd, cut, e.target);
  } else {
    cerr = file_.OpenSized(e, dirfd, rules, cut).err;
  }
  // A failed cut is only traced; the restore goes on.
  if (cerr) log::Trace("Failed to cut incomplete file", "path", e.target, "error", cerr);
}

void FileWriter::ReportSpeed() {
  const uint64_t bytes = tally_.BytesWritten();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count();
  // Example: 9000 bytes after 4 seconds reports 2250; before a full second secs is 0, and the byte
  // count is sent to avoid dividing by zero.
  notifier_.SetSpeed(secs > 0 ? bytes / static_cast<uint64_t>(secs) : bytes);
}

RestoreFailure FileWriter::CopyKeptBlocks(const Batch& batch, uint64_t syn, int src, const pfs::TargetRules& rules) {
  const RestoreEntry& e = batch.entries[syn];
  const int64_t index = batch.IndexOf(syn);
  // WriteHere has just written the first block into the new target, so it should be open here.
  if (!file_.IsOpen(index)) {
    return RestoreFailure::Of(Failure::kWrite, kWriteFailed, Error::New("the target is not open"));
  }
  // Made at the first copy and reused for every later block.
  if (!copy_buffer_) copy_buffer_.reset(new char[kBlockSize]);
  for (const auto& [first, end] : batch.progress[syn].blocks.Ranges()) {
    for (uint64_t block = first; block < end; ++block) {
      const uint64_t offset = block * kBlockSize;
      // The last block may be short: for a file 2.5 blocks long, block 2 reads half a block.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, e.size - offset));
      auto [n, rerr] = pfs::ReadAt(src, std::span<char>(copy_buffer_.get(), want), offset, e.recorded);
      if (rerr) return RestoreFailure::Of(Failure::kWrite, kWriteFailed, rerr);
      // A short read means the local copy ended early; it fails the copy rather than writing a
      // short block.
      if (n != want) return RestoreFailure::Of(Failure::kWrite, kWriteFailed, Wrap(kErrEof, "read " + e.recorded + ": "));
      // Each block goes through WriteBlock under the same index, so it lands in the open target.
      if (RestoreFailure wfailed = file_.WriteBlock(index, e, batch.files[syn], offset,
                                                    std::string_view(copy_buffer_.get(), n), rules)) {
        return wfailed;
      }
      tally_.BlockCopied();
      // Counted as copied, not as written, for each block moved.
      tally_.Wrote(n);
    }
  }
  return {};
}

}  // namespace strova::tasks
