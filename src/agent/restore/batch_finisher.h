// The end of each batch of the restore, and of the restore itself: a file
// that came back whole gets its recorded metadata through a descriptor of
// the file written (or left in place); one that did not is named and cut so
// that the next backup sees it as changed; folders get their security and
// times at the very end, only when they are still the folders the restore
// made or found there. It also records what the restore delivered, for the
// purge to find.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/restore/file_writer.h"
#include "agent/restore/restore_checks.h"
#include "agent/restore/restore_purge.h"
#include "agent/restore/restore_records.h"
#include "agent/restore/restore_tally.h"
#include "agent/restore/restore_writer.h"
#include "core/context.h"
#include "datatransport/datatransport.pb.h"
#include "filesystem/file_metadata.h"
#include "platform/fs/restore_target.h"
#include "tree/node.h"

namespace strova::tasks {

// A folder whose security and times wait until everything below it is
// written: they go only onto the folder the restore made or found there.
struct PendingFolder {
  RestoreEntry entry;
  filesystem::FileMetadata metadata;
  RestoreWriter::Folder folder;
};

class BatchFinisher {
 public:
  // `purge`: a purge was asked for, so what is delivered is recorded.
  // `selection_targets`: the targets of the selected paths.
  BatchFinisher(const Ctx& ctx, RestoreWriter& writer, FileWriter& files, platform::fs::RestoreTarget& target,
                RestoreTally& tally, bool purge, const std::vector<std::string>& selection_targets);

  // The batch's end: each file is whole or named as incomplete; a whole
  // file gets its metadata through a descriptor of the file written (or
  // left in place: the file writer's); folders wait for the very end.
  Error FinishBatch(Batch& batch);
  // Before a purge: folders whose owner and mode may not go on, or that are
  // no longer the ones the restore made, are named once and left as they are.
  Error CheckPendingFolders();
  // Folders' security and times, after the last write below them (and after
  // the purge); also after a restore that ended early, so that what it
  // restored is reachable. Stops at cancellation.
  Error FinishFolders();

  // The found folder `e` was made its owner's alone while the restore
  // writes below it (MadeFolder::narrowed): however the restore ends, it
  // gets its recorded security or its found mode back (GiveBackFolders).
  void Narrowed(const RestoreEntry& e, const MadeFolder& folder);
  // Last, however the restore ended (a failure, a cancellation, a stop):
  // every narrowed folder that has not had its recorded security yet gets
  // it when its entry was delivered (its batch ended), and otherwise the
  // mode and ACL it was found with. Local work that a cancellation does not
  // stop, so that nobody is shut out of their own folder; a folder it cannot
  // give back (moved or changed meanwhile) is named in a warning.
  void GiveBackFolders();

  RestoredPaths& Restored() { return restored_; }

 private:
  // A file of the batch that did not come back whole is named, and cut to
  // the blocks written from its start: never its recorded size, so that the
  // next backup sees it as changed. It keeps no recorded metadata, and stays
  // the agent's own.
  Error LeaveIncomplete(Batch& batch, size_t i, int dirfd);
  // What the restore left at `target`, for the purge to find there; only
  // what lies below a selected path is looked for.
  void Delivered(const std::string& target, uint64_t dev, uint64_t ino);
  // The folder at a pending folder's place, reached from its parent without
  // following a link, when it is the one the restore made or found there
  // and its recorded security may go on it.
  Result<platform::fs::UniqueFd> CheckedFolder(const RestoreEntry& e, const platform::fs::FileIdentity& id);
  // The recorded security and times onto a pending folder; its failures are
  // named and counted.
  Error FinishFolder(const PendingFolder& pf);

  const Ctx& ctx_;
  RestoreWriter& writer_;
  FileWriter& files_;
  platform::fs::RestoreTarget& target_;
  RestoreTally& tally_;
  bool purge_;
  const std::vector<std::string>& selection_targets_;
  std::vector<PendingFolder> pending_folders_;
  // Narrowed folders owed their recorded security or their found mode, by
  // device and inode.
  std::map<std::pair<uint64_t, uint64_t>, PendingFolder> narrowed_;
  RestoredPaths restored_;
};

}  // namespace strova::tasks
