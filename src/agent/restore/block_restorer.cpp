/*
 * Writes each restored block into its file's target through RestoreWriter, marks it in the file's
 * progress, counts its bytes in the tally and reports the speed to the notifier. For a local copy
 * kept in place that others may share, the first write opens that copy through LocalCopy::OpenKept
 * and has the target made as a new file. After that write, CopyKeptBlocks copies the blocks
 * already marked as kept into the new file. Any failure marks the file failed and goes to the
 * tally, whose returned error alone ends the restore.
 */
#include "agent/restore/block_restorer.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "core/io.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;

constexpr uint64_t kBlockSize = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);

}  // namespace

BlockRestorer::BlockRestorer(RestoreWriter& writer, LocalCopy& local_copy, RestoreTally& tally,
                             status::StatusNotifier& notifier, std::function<Clock::time_point()> now)
    : writer_(writer),
      local_copy_(local_copy),
      tally_(tally),
      notifier_(notifier),
      now_(std::move(now)),
      start_(now_()) {}

Result<bool> BlockRestorer::Write(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data) {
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
    // Taken only for the first write of such a file, before the writer holds a target open for it;
    // later blocks go straight into the new file.
    if (p.local.shared && p.kept_in_place && !p.written && !writer_.IsOpen(index)) {
      auto [src, serr] = local_copy_.OpenKept(e, *p.local.id);
      if (serr) {
        p.failed = true;
        if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kWrite, "Failed to open file for restore", serr),
                                    "path", f.path(), "name", f.name())) {
          return err;
        }
        return false;
      }
      shared = std::move(src);
      // The header states the aim: with same_as cleared and replace set, the data go into a new
      // file rather than into the copy others may hold open.
      rules.same_as.reset();
      rules.replace = true;
    }
    RestoreFailure failed = writer_.WriteBlock(index, e, f, offset, data, rules);
    if (!p.written) p.written = writer_.OpenIdentity(index);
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
    // Marked only once the write has succeeded: a block at offset 2 * kBlockSize marks block 2.
    p.blocks.Add(offset / kBlockSize);
    tally_.Wrote(data.size());
    ReportSpeed();
  }
  return true;
}

void BlockRestorer::ReportSpeed() {
  const uint64_t bytes = tally_.BytesWritten();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count();
  // Bytes per whole second since start_: 1000 bytes after 2 s shows 500, and in the first second
  // the byte count itself is shown.
  notifier_.SetSpeed(secs > 0 ? bytes / static_cast<uint64_t>(secs) : bytes);
}

RestoreFailure BlockRestorer::CopyKeptBlocks(const Batch& batch, uint64_t syn, int src,
                                             const pfs::TargetRules& rules) {
  static constexpr const char* kWriteFailed = "Failed to write to file";
  const RestoreEntry& e = batch.entries[syn];
  const int64_t index = batch.IndexOf(syn);
  if (!writer_.IsOpen(index)) {
    return RestoreFailure::Of(Failure::kWrite, kWriteFailed, Error::New("the target is not open"));
  }
  if (!copy_buffer_) copy_buffer_.reset(new char[kBlockSize]);
  for (const auto& [first, end] : batch.progress[syn].blocks.Ranges()) {
    for (uint64_t block = first; block < end; ++block) {
      const uint64_t offset = block * kBlockSize;
      // The last block may be short: for a size of kBlockSize + 10, block 1 reads only 10 bytes.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, e.size - offset));
      auto [n, rerr] = pfs::ReadAt(src, std::span<char>(copy_buffer_.get(), want), offset, e.recorded);
      if (rerr) return RestoreFailure::Of(Failure::kWrite, kWriteFailed, rerr);
      // A read that returns fewer bytes than asked means the copy is shorter than recorded, so it
      // fails as EOF on the recorded path.
      if (n != want) return RestoreFailure::Of(Failure::kWrite, kWriteFailed, Wrap(kErrEof, "read " + e.recorded + ": "));
      if (RestoreFailure wfailed = writer_.WriteBlock(index, e, batch.files[syn], offset,
                                                      std::string_view(copy_buffer_.get(), n), rules)) {
        return wfailed;
      }
      tally_.BlockCopied();
      tally_.Wrote(n);
    }
  }
  return {};
}

}  // namespace strova::tasks
