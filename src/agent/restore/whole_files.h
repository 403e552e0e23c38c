// Files that one write makes whole (every file of up to one block): each is
// written by one of a few threads, while the dialogue goes on with the next
// blocks. A restore of many small files spends most of its time in those few
// calls per file, one file after the other; the checks, the folders and the
// dialogue stay on the restoring thread, which takes the outcomes back before
// the batch ends. How a file is written is the file writer's
// (file_writer.h): only the thread differs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/restore/restore_failure.h"
#include "core/error.h"
#include "filesystem/file_metadata.h"
#include "platform/fs/restore_target.h"

namespace strova::tasks {

// One file to write whole.
struct WholeFileJob {
  size_t syn = 0;  // within its batch
  // The open folder that holds it, kept open by the job.
  std::shared_ptr<const platform::fs::UniqueFd> folder;
  std::string name;
  std::string display;  // the target's path, for messages
  platform::fs::TargetRules rules;
  // Made by the restore where nothing could give it a default ACL.
  bool bare_folder = false;
  std::string data;
  filesystem::FileMetadata metadata;
  bool copied = false;  // its data came from a local copy, not the service
};

// What became of it.
struct WholeFileDone {
  size_t syn = 0;
  bool copied = false;
  uint64_t bytes = 0;
  // The file the write went into, once its target was open.
  std::optional<platform::fs::FileIdentity> written;
  // Failed to open or write: "Failed to open file for restore" or "Failed
  // to write to file", with the cause.
  RestoreFailure failed;
  // Whole, and its metadata failed to go on.
  Error metadata_err;
};

class WholeFileWriters {
 public:
  // How one file is written, on a writer's thread.
  using WriteFn = std::function<WholeFileDone(WholeFileJob&)>;

  // `threads` of at least one.
  WholeFileWriters(size_t threads, WriteFn write);
  // Files not started are left; the threads end once theirs are done.
  ~WholeFileWriters();
  WholeFileWriters(const WholeFileWriters&) = delete;
  WholeFileWriters& operator=(const WholeFileWriters&) = delete;

  // Kept with the files added since the last hand-over; they go to the
  // threads together (one wake-up for them all) once there are enough of
  // them, or at Flush.
  void Add(WholeFileJob job);
  // Hands the files added over to the threads; waits while enough files
  // are ahead of them.
  void Flush();
  // Waits for every file added so far and hands their outcomes over, in
  // no particular order.
  std::vector<WholeFileDone> Collect();
  // Drops the files not started and waits for those under way; their
  // outcomes are dropped too.
  void Cancel();

 private:
  void Run();
  size_t QueueLimit() const;

  // Added and not yet handed over: the restoring thread's alone.
  std::vector<WholeFileJob> added_;

  const WriteFn write_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a job, or the end
  std::condition_variable done_cv_;  // a job done, or room in the queue
  std::deque<WholeFileJob> queue_;
  size_t running_ = 0;
  std::vector<WholeFileDone> done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace strova::tasks
