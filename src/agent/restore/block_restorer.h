// The restore's block writes: each block goes into its file's target
// through the writer (restore_writer.h), and a file whose last block is in
// place gets its recorded metadata at once (batch_finisher.h). Where the
// local copy in place keeps its matching blocks but others may hold it open,
// the first write makes a new file instead, and the blocks left in place are
// copied into it from the local copy, which must still be the file compared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/restore/batch_finisher.h"
#include "agent/restore/local_copy.h"
#include "agent/restore/restore_tally.h"
#include "agent/restore/restore_writer.h"
#include "agent/status/status.h"
#include "core/result.h"
#include "core/context.h"
#include "platform/fs/restore_target.h"

namespace strova::tasks {

class BlockRestorer {
 public:
  // `now`: the clock of the speed shown through `notifier`, counted from
  // this restorer's creation.
  BlockRestorer(RestoreWriter& writer, LocalCopy& local_copy, BatchFinisher& finisher,
                platform::fs::RestoreTarget& target, RestoreTally& tally, status::StatusNotifier& notifier,
                std::function<Clock::time_point()> now);

  // Writes `data` at `offset` into the target of file `syn` of `batch`, and
  // whether it was written. A block that cannot be written is named and
  // counted (a file whose open failed once, only once) and leaves its file
  // incomplete; the error ends the restore (a cancellation, or the file's
  // metadata after its last block).
  Result<bool> Write(Batch& batch, uint64_t syn, uint64_t offset, std::string_view data);

 private:
  // The blocks left in place in the local copy `src`, copied into the new
  // target `dst`.
  Error CopyKeptBlocks(const Batch& batch, uint64_t syn, int src, int dst);

  RestoreWriter& writer_;
  LocalCopy& local_copy_;
  BatchFinisher& finisher_;
  platform::fs::RestoreTarget& target_;
  RestoreTally& tally_;
  status::StatusNotifier& notifier_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  std::unique_ptr<char[]> copy_buffer_;  // made at the first copy
};

}  // namespace strova::tasks
