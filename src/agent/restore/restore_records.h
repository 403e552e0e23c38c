// The records every part of the restore shares: the entries of the
// current batch as checked, what the restore has of each of its files, and
// what the whole restore did. They sit below every part, so that a part
// needs no other part to name them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "datatransport/datatransport.pb.h"
#include "filesystem/file_metadata.h"
#include "platform/fs/restore_target.h"
#include "tree/node.h"

namespace strova::tasks {

// The size of every block of a file but its last.
constexpr uint64_t kBlockSize = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);
// Folders the restore makes (the base folder too) stay the agent's own until
// their recorded security goes on, after everything below them.
constexpr uint32_t kFolderMode = 0700;

// `name` in the absolute folder `folder`.
std::string JoinName(std::string_view folder, std::string_view name);

// What one restore did.
struct RestoreStats {
  uint64_t entries = 0;          // entries received
  uint64_t entries_skipped = 0;   // entries refused by the checks
  uint64_t entries_protected = 0; // entries excluded or in the agent's folders, not written
  uint64_t entries_incomplete = 0;  // checked entries whose folder or data could not be restored
  uint64_t entries_not_restored = 0;  // links, FIFOs, sockets, devices: a backup holds no data of them
  uint64_t metadata_failed = 0;   // entries whose owner, mode, ACL or times could not all be applied
  uint64_t blocks_refused = 0;    // blocks refused by the checks or by their digests
  uint64_t blocks_failed = 0;     // blocks that could not be written
  uint64_t local_reads_failed = 0;  // local blocks that could not be read for comparison (then asked for)
  uint64_t blocks_requested = 0;  // blocks whose data was asked for
  uint64_t blocks_copied = 0;     // matching local blocks copied below the base
  uint64_t blocks_written = 0;    // received blocks written
  uint64_t bytes_written = 0;     // bytes written to targets, copies included
  uint64_t purged = 0;           // entries deleted by the purge
  uint64_t purge_failed = 0;     // entries the purge could not walk or delete

  // Where the restoring thread spent its time (steady clock), for the
  // benchmarks: what is not in a field below is loop overhead.
  struct Times {
    Duration receive{};       // waiting for the service's next reply
    Duration send{};          // sending requests
    Duration checks{};        // checking entries and blocks
    Duration folders{};       // creating folders
    Duration compare{};       // reading and hashing local copies
    Duration write{};         // opening, sizing and writing targets
    Duration metadata{};      // owners, modes, ACLs and times of a batch
    Duration folder_times{};  // folders' times at the end
    Duration purge{};
  } times;
};

// A checked entry of the current batch: where it goes and where its local
// copy is. Every target is reached from `root` through open folders.
struct RestoreEntry {
  bool ok = false;
  bool is_dir = false;
  bool plain_file = false;  // not a link or other special entry
  uint64_t size = 0;
  std::string recorded;  // cleaned recorded path of the entry
  std::string target;    // cleaned absolute target path
  std::string root;      // the absolute folder the target is reached from: the base, or the selected path's folder
  std::string rel_dir;   // the target's folder relative to root ("" for root)
  std::string name;      // last element of the target ("" for "/" itself)
  // The entry is the base folder or a selected path itself (below a base
  // folder: where the selected path goes): a link in its place fails its
  // whole selection rather than the entry.
  bool is_root = false;
  // The target of the selected path the entry lies at or below.
  std::string selection;
  bool have_local = false;
  std::string local_root;
  std::string local_rel_dir;
  std::string local_name;
};

// The block numbers of one file that are in place, as ranges.
class BlockSet {
 public:
  void Add(uint64_t block);
  // Whether blocks 0 .. count-1 are all in place.
  bool CoversAll(uint64_t count) const;
  // The number of blocks in place from block 0 on without a gap.
  uint64_t Prefix() const;
  // The blocks in place, as first block -> one past the last.
  const std::map<uint64_t, uint64_t>& Ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // first block -> one past the last
};

// What the comparison found of a local copy in place when it opened it:
// set only when its matching blocks may be left where they are (its
// recorded owner's, and nobody else could write it).
struct LocalInPlace {
  std::optional<platform::fs::FileIdentity> id;
  // Others could read it, and may hold it open: restored data never go
  // into it.
  bool shared = false;
};

// A folder entry as the restore made or found it.
struct MadeFolder {
  platform::fs::FileIdentity id;
  // Found more open than recorded and made its owner's alone while the
  // restore writes below it: `id.mode` is its mode as found, which it gets
  // back unless its recorded security goes on.
  bool narrowed = false;
};

// What the restore has of one file of the current batch.
struct FileProgress {
  BlockSet blocks;      // blocks in place: written, copied or matching
  bool failed = false;  // a folder that could not be made, a block that failed its digest
  // Its metadata went on through the open target as its last block was
  // written; a later write undoes this.
  bool metadata_done = false;
  // In place: the local copy, when its matching blocks may be left where
  // they are (`kept_in_place`). When others could read it, its first write
  // makes a new file, and the blocks left in place are copied into it from
  // the local copy.
  LocalInPlace local;
  bool kept_in_place = false;
  // The file the writes went into, once its target was opened for writing.
  std::optional<platform::fs::FileIdentity> written;
  // The owner its record names, read once when first needed.
  std::optional<std::optional<uint32_t>> owner;
  // A folder: the one the restore made or found at its place.
  std::optional<MadeFolder> folder;
};

// The current batch: its entries as sent and as checked, and what the
// restore has of each.
struct Batch {
  std::vector<datatransport::File> files;
  std::vector<RestoreEntry> entries;
  std::vector<FileProgress> progress;
  // The restore's index of the batch's first file.
  int64_t first_index = 0;

  int64_t IndexOf(size_t syn) const { return first_index + static_cast<int64_t>(syn); }
  // The owner the entry's record names, read once.
  std::optional<uint32_t> OwnerOf(size_t syn);
  // What the writes of a file may open or make at its target.
  platform::fs::TargetRules RulesFor(size_t syn);
};

// The metadata the service sent for an entry, as it goes on.
filesystem::FileMetadata MetadataOf(const datatransport::File& f);

// The owner the entry's recorded descriptor names, when it names a Unix user.
std::optional<uint32_t> RecordedOwner(const datatransport::File& f);
// The mode (07777 bits) the entry's recorded descriptor holds, when it holds one.
std::optional<uint32_t> RecordedMode(const datatransport::File& f);

}  // namespace strova::tasks
