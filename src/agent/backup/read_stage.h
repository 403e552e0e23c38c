// The read stage of a volume's backup pipeline: walks the change list in
// order, reads added and data-changed files in 262144-byte blocks, keeps
// the blocks the tree database does not already hold, and hands changes and
// blocks to the send stage in bundles of at most SEND_BUNDLE_SIZE weight.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/backup/bundle.h"
#include "agent/backup/backup_stats.h"
#include "agent/backup/tree_opener.h"
#include "agent/backup/volume_job.h"
#include "core/context.h"
#include "core/result.h"
#include "filesystem/reader.h"
#include "sinkkit/wait_group.h"
#include "tree/node.h"

namespace strova::tasks {

// Opens the stage's own tree-database handle at `job`'s mount point ("failed to create volume tree
// data provider - ..." when it cannot) and starts the reader thread on `wg`;
// the returned hand-off is closed when the thread ends, after the last
// bundle or once `ctx` has ended. `volumeReader` and `changes` (with the
// tree their nodes belong to) must outlive the thread.
//
// An entry that cannot be examined or read is logged, counted on `errors`
// (which must outlive the thread) and marked invalid, so the
// next backup finds it changed again; the stage goes on with the next.
Result<std::shared_ptr<BundleHandoff>> CreateReadPipe(
    const Ctx& ctx, sinkkit::WaitGroup& wg, const VolumeJob& job,
    filesystem::FilesystemReader& volumeReader,
    const std::vector<tree::Change>& changes, const TreeOpener& open_tree,
    helpers::ErrorCounter& errors);

// A reader that fills each buffer completely unless the input ends (or
// fails) first: a source may return fewer bytes than asked before its end,
// and every block but the last must be whole.
class FillingReader : public Reader {
 public:
  explicit FillingReader(Reader& src) : src_(src) {}
  Result<size_t> Read(std::span<char> p) override;

 private:
  Reader& src_;
};

}  // namespace strova::tasks
