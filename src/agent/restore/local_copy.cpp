#include "agent/restore/local_copy.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "log/log.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;


// The local copy's bytes of a block, when they match.
using Match = std::optional<std::string_view>;

}  // namespace

LocalCopy::LocalCopy(RootFolders& roots, bool in_place, RestoreTally& tally)
    : folders_(roots), buffer_(new char[kBlockSize]), in_place_(in_place), tally_(tally) {
  // A local copy that is missing is missing for every file of a reply.
  folders_.RememberFailures(true);
}

Result<std::optional<std::string_view>> LocalCopy::Compare(const datatransport::Block& b, const RestoreEntry& e,
                                                           const datatransport::File& f, int64_t index,
                                                           const OwnerFn& owner, InPlace& in_place) {
  Span span(tally_.times().compare);
  Error oerr = handle_.OpenHandle(index, [&]() -> Result<pfs::UniqueFd> {
    log::Trace("Opening file for blocking", "path", f.path(), "name", f.name(), "size", f.size());
    if (!e.have_local) return Error::New("no local copy below the selected paths");
    auto [dirfd, derr] = folders_.Get(e.local_root, e.local_rel_dir, false, false);
    if (derr) return derr;
    pfs::FileIdentity id;
    auto [fd, err] = pfs::OpenRegularFileAt(dirfd, e.local_name, O_RDONLY, 0, e.recorded, &id);
    if (err) return err;
    // In place its matching blocks stay where they are only when it is
    // its recorded owner's and nobody else could write it; otherwise they
    // are copied into a new file.
    if (in_place_ && pfs::MayWriteInPlace(id, owner())) {
      const pfs::Exposure exposure = pfs::ExposureOf(fd.Get(), id);
      if (exposure != pfs::Exposure::kWritable) {
        in_place.id = id;
        in_place.shared = exposure == pfs::Exposure::kReadable;
      }
    }
    return std::move(fd);
  });
  if (oerr) log::Trace("Failed to open file for restore", "path", f.path(), "name", f.name(), "error", oerr);
  if (!handle_.HasHandle()) return Match();

  log::Trace("Hashing local block", "path", f.path(), "name", f.name(), "offset", b.offset());
  // Only the block's recorded length is read, so a local copy longer than
  // the recorded size still matches in its last block (the size is set at
  // the end of the batch).
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, e.size - b.offset()));
  auto [n, rerr] = pfs::ReadAt(handle_.GetHandle(), std::span<char>(buffer_.get(), want), b.offset(), e.recorded);
  if (!rerr && n == 0) rerr = kErrEof;
  if (rerr) {
    if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kLocalCopy, "Failed to read from blocking file", rerr),
                                "path", f.path(), "name", f.name())) {
      return err;
    }
    return Match();
  }
  std::string_view bytes(buffer_.get(), n);
  auto [hash, herr] = tree::HashBlock(static_cast<int64_t>(b.offset()), bytes);
  if (herr) {
    if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kLocalCopy, "Failed to hash block", herr), "path",
                                f.path(), "name", f.name(), "offset", b.offset())) {
      return err;
    }
    return Match();
  }
  if (std::memcmp(hash.data(), b.data().data(), hash.size()) != 0) return Match();

  log::Trace("Local block is equal to the remote", "path", f.path(), "name", f.name(), "offset", b.offset(),
             "size", n);
  return Match(bytes);
}

Result<pfs::UniqueFd> LocalCopy::OpenKept(const RestoreEntry& e, const pfs::FileIdentity& id) {
  auto [dirfd, derr] = folders_.Get(e.local_root, e.local_rel_dir, false, false);
  if (derr) return derr;
  pfs::FileIdentity found;
  auto [fd, err] = pfs::OpenRegularFileAt(dirfd, e.local_name, O_RDONLY, 0, e.recorded, &found);
  if (err) return err;
  if (!found.SameFile(id)) return Wrap(pfs::kErrTargetChanged, "open " + e.recorded + ": ");
  return std::move(fd);
}

}  // namespace strova::tasks
