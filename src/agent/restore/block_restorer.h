// The restore's block writes: each block goes into its file's target
// through the writer (restore_writer.h), and the speed shown follows the
// bytes written. Where the local copy in place keeps its matching blocks
// but others may hold it open, the first write makes a new file instead,
// and the blocks left in place are copied into it from the local copy,
// which must still be the file compared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/restore/local_copy.h"
#include "agent/restore/restore_records.h"
#include "agent/restore/restore_tally.h"
#include "agent/restore/restore_writer.h"
#include "agent/status/status.h"
#include "core/result.h"
#include "core/context.h"

namespace strova::tasks {

class BlockRestorer {
 public:
  // `now`: the clock of the speed shown through `notifier`, counted from
  // this restorer's creation.
  BlockRestorer(RestoreWriter& writer, LocalCopy& local_copy, RestoreTally& tally, status::StatusNotifier& notifier,
                std::function<Clock::time_point()> now);

  // Writes `data` at `offset` into the target of file `syn` of `batch`, and
  // whether it was written (the file's metadata is then the caller's, once
  // the file is whole: BatchFinisher::FinishFile). A block that cannot be
  // written is named and counted (a file whose open failed once, only once)
  // and leaves its file incomplete; the error ends the restore (a
  // cancellation).
  Result<bool> Write(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data);

  // The speed so far, to the notifier (in the first second, the bytes so
  // far stand for it).
  void ReportSpeed();

 private:
  // The blocks left in place in the local copy `src`, copied through the
  // writer into the new target of file `syn`, opened by `rules`.
  RestoreFailure CopyKeptBlocks(const Batch& batch, uint64_t syn, int src, const platform::fs::TargetRules& rules);

  RestoreWriter& writer_;
  LocalCopy& local_copy_;
  RestoreTally& tally_;
  status::StatusNotifier& notifier_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  std::unique_ptr<char[]> copy_buffer_;  // made at the first copy
};

}  // namespace strova::tasks
