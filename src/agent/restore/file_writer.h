// The restore's file writes: the one place that opens, sizes and writes a
// target file, copies the blocks left in place into it, puts its metadata
// on and closes it, on the restoring thread or (a file one block makes
// whole) on a few threads of its own (whole_files.h); and the one part that
// changes what the restore has of each file (its blocks, the file written,
// the local copy kept in place, whether its metadata is on). Targets are
// reached through the open folders of the folder writer (restore_writer.h),
// never through a path; one target file is open at a time, created when
// missing, never truncated except to its recorded size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/restore/indexed_handle.h"
#include "agent/restore/local_copy.h"
#include "agent/restore/restore_failure.h"
#include "agent/restore/restore_records.h"
#include "agent/restore/restore_tally.h"
#include "agent/restore/restore_writer.h"
#include "agent/restore/whole_files.h"
#include "agent/status/status.h"
#include "core/context.h"
#include "core/result.h"
#include "platform/fs/restore_target.h"

namespace strova::tasks {

// The one target file open on the restoring thread.
class TargetFile {
 public:
  TargetFile(platform::fs::RestoreTarget& target, RestoreWriter& folders) : target_(target), folders_(folders) {}

  // Writes `data` at `offset` into the target of `e`, whose file is number
  // `index` within the restore; the target is opened by `rules` (and
  // sized) when another file was open. A failure is kWrite: "Failed to
  // open file for restore" or "Failed to write to file", with its cause, or
  // without one when an earlier open of the same file failed.
  RestoreFailure WriteBlock(int64_t index, const RestoreEntry& e, const datatransport::File& f, uint64_t offset,
                            std::string_view data, const platform::fs::TargetRules& rules);
  // Whether the file number `index` is the open target.
  bool IsOpen(int64_t index) const { return handle_.syn() == index && handle_.HasHandle(); }
  // The open target's descriptor when it is file number `index`, else -1.
  int OpenFd(int64_t index) const { return IsOpen(index) ? handle_.GetHandle() : -1; }
  // The file the open target is (when it is file number `index`).
  std::optional<platform::fs::FileIdentity> OpenIdentity(int64_t index) const;
  // Owner, group and mode of the open target when it is file number
  // `index`, as opened, once: its metadata is then written without a stat.
  // None when it could change under the writes (set-ID bits) or was taken.
  std::optional<platform::fs::OwnerMode> TakeOwnerMode(int64_t index);

  // The target of `e` opened by `rules` and set to `size` (a file that
  // needs no write still ends at its recorded size; an incomplete one is
  // cut short of it), for its metadata to go on through it.
  Result<platform::fs::UniqueFd> OpenSized(const RestoreEntry& e, int dirfd, const platform::fs::TargetRules& rules,
                                           uint64_t size);

  // Closes the open target.
  void Close() { handle_.Close(); }

 private:
  // `whole_first_write`: the write that opens it covers the whole file.
  Result<platform::fs::UniqueFd> OpenTarget(const RestoreEntry& e, bool whole_first_write,
                                            const platform::fs::TargetRules& rules);

  platform::fs::RestoreTarget& target_;
  RestoreWriter& folders_;
  helpers::IndexedHandle handle_;
  std::optional<platform::fs::FileIdentity> open_id_;        // of handle_'s file
  std::optional<platform::fs::OwnerMode> open_owner_mode_;  // of handle_'s file, until taken
};

// How a file one block makes whole is written on a writer's thread: opened
// by its rules through the folder it holds, cut to its data when longer,
// written, given its metadata.
WholeFileWriters::WriteFn WriteWholeFileTo(platform::fs::RestoreTarget& target);

// What the file writer works with.
struct FileWriterParts {
  platform::fs::RestoreTarget& target;
  RestoreWriter& folders;
  LocalCopy& local_copy;
  RestoreTally& tally;
  status::StatusNotifier& notifier;
  // The clock of the speed shown through `notifier`, counted from the
  // writer's creation.
  std::function<Clock::time_point()> now;
};

class FileWriter {
 public:
  // `threads`: those that write the files one block makes whole.
  FileWriter(FileWriterParts parts, size_t threads);

  // Writes `data` at `offset` into the target of file `syn` of `batch`, and
  // whether it was written. A file this block makes whole by itself, with
  // nothing of it written, open or left in place yet, goes to another
  // thread (false: its outcome is counted at Collect). Otherwise it is
  // written here, and the block that makes the file whole puts its metadata
  // on at once. A block that cannot be written is named and counted (a file
  // whose open failed once, only once) and leaves its file incomplete; the
  // error ends the restore (a cancellation). Where the local copy in place
  // keeps its matching blocks but others may hold it open, the first write
  // makes a new file instead, and the blocks left in place are copied into
  // it from the local copy, which must still be the file compared.
  Result<bool> Write(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data, bool copied = false);

  // Block `offset` of file `syn` matches its local copy in place: whether
  // it stays there (not when the file's writes went into another file).
  bool KeepInPlace(Batch& batch, uint64_t syn, uint64_t offset);

  // The files added for the threads go to them.
  void Flush() { whole_files_.Flush(); }
  // The outcomes of the threads' writes, into the batch and the tally.
  Error Collect(Batch& batch);

  // The batch's end, for file `syn`, whole, whose metadata is not on yet
  // (every block left in place, or none at all): opened through `dirfd`
  // (for writing only when its size must change), set to its recorded size,
  // given its metadata. The file it is when `identity`; none when it could
  // not be opened or looked at (named, and counted as incomplete).
  Result<std::optional<platform::fs::FileIdentity>> FinishUnwritten(Batch& batch, size_t syn, int dirfd,
                                                                    bool identity);
  // File `syn`, incomplete, is cut to the blocks written from its start:
  // never its recorded size, so that the next backup sees it as changed.
  void Cut(Batch& batch, size_t syn, int dirfd);

  // The speed so far, to the notifier (in the first second, the bytes so
  // far stand for it).
  void ReportSpeed();

  // The files under way on other threads end first, and those not started
  // are left.
  void Cancel() { whole_files_.Cancel(); }
  // Closes the open target.
  void Close() { file_.Close(); }

 private:
  // Hands the file of `syn` to the whole-file writers when this block is
  // all of it and nothing of it is written, open or left in place yet.
  bool WriteWhole(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data, bool copied);
  // A block into the open target, on this thread.
  Result<bool> WriteHere(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data);
  // After a write into file `syn`: once the file is whole, its metadata,
  // through its open target; nothing before.
  Error FinishFile(Batch& batch, uint64_t syn);
  // The blocks left in place in the local copy `src`, copied into the new
  // target of file `syn`, opened by `rules`.
  RestoreFailure CopyKeptBlocks(const Batch& batch, uint64_t syn, int src, const platform::fs::TargetRules& rules);

  platform::fs::RestoreTarget& target_;
  RestoreWriter& folders_;
  LocalCopy& local_copy_;
  RestoreTally& tally_;
  status::StatusNotifier& notifier_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  TargetFile file_;
  std::unique_ptr<char[]> copy_buffer_;  // made at the first copy
  // Last: its threads end before anything they use goes.
  WholeFileWriters whole_files_;
};

}  // namespace strova::tasks
