// The local copy of a file at its recorded path, compared block by block
// with the digests the service sends, so that only the blocks that differ
// are asked for. One file stays open while its blocks come, and a folder
// that is missing is missing for every file of a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/restore/indexed_handle.h"
#include "agent/restore/restore_checks.h"
#include "agent/restore/restore_records.h"
#include "agent/restore/restore_tally.h"
#include "agent/restore/restore_writer.h"
#include "datatransport/datatransport.pb.h"
#include "platform/fs/restore_target.h"

namespace strova::tasks {

class LocalCopy {
 public:
  // `in_place`: the restore writes at the recorded paths, so the local copy
  // is also the target.
  LocalCopy(RootFolders& roots, bool in_place, RestoreTally& tally);

  using InPlace = LocalInPlace;
  using OwnerFn = std::function<std::optional<uint32_t>()>;

  // The bytes of block `b` of entry `e` (file `index` of the restore) when
  // its local copy holds them, read into a buffer valid until the next
  // comparison. A copy that cannot be opened or read holds nothing (a read
  // or digest failure is counted). `owner` gives the recorded owner. The
  // error ends the restore (a cancellation).
  Result<std::optional<std::string_view>> Compare(const datatransport::Block& b, const RestoreEntry& e,
                                                  const datatransport::File& f, int64_t index, const OwnerFn& owner,
                                                  InPlace& in_place);

  // The local copy of `e`, open for reading, when it is still the file `id`
  // compared.
  Result<platform::fs::UniqueFd> OpenKept(const RestoreEntry& e, const platform::fs::FileIdentity& id);

  // A new reply: folders that were missing are looked for again.
  void ForgetFailures() { folders_.ForgetFailures(); }
  void Close() { handle_.Close(); }

 private:
  FolderCache folders_;
  helpers::IndexedHandle handle_;
  std::unique_ptr<char[]> buffer_;
  bool in_place_;
  RestoreTally& tally_;
};

}  // namespace strova::tasks
