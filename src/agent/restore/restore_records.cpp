/*
 * Helpers shared by the restore's parts: joining a name onto a folder path, tracking which blocks
 * of a file are in place as merged ranges, caching each batch file's recorded owner and deriving
 * the rules its target writes must meet, reading owner and mode from a recorded security
 * descriptor, and copying a record's times, attributes and ACL into metadata.
 */
#include "agent/restore/restore_records.h"

#include <iterator>

#include "platform/fs/security_descriptor.h"

namespace strova::tasks {

namespace pfs = platform::fs;

// A slash is added only when missing: "/" and "a" give "/a", "/x" and "a" give "/x/a", and "" and
// "a" give "/a".
std::string JoinName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Keeps ranges disjoint and non-touching: with {0->3, 4->6}, Add(3) grows 0->3 to 0->4, then
// merges 4->6 into {0->6}.
void BlockSet::Add(uint64_t block) {
  auto next = ranges_.upper_bound(block);
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    // The block already lies inside the preceding range.
    if (block < prev->second) return;
    if (block == prev->second) {
      prev->second = block + 1;
      if (next != ranges_.end() && next->first == prev->second) {
        prev->second = next->second;
        ranges_.erase(next);
      }
      return;
    }
  }
  uint64_t end = block + 1;
  if (next != ranges_.end() && next->first == end) {
    end = next->second;
    ranges_.erase(next);
  }
  ranges_.emplace(block, end);
}

// Zero blocks are always covered; otherwise every block from 0 must be in place without a gap.
bool BlockSet::CoversAll(uint64_t count) const { return count == 0 || Prefix() >= count; }

uint64_t BlockSet::Prefix() const {
  if (ranges_.empty() || ranges_.begin()->first != 0) return 0;
  return ranges_.begin()->second;
}

std::optional<uint32_t> Batch::OwnerOf(size_t syn) {
  FileProgress& p = progress[syn];
  // The outer optional marks "read", so a record naming no owner is parsed only once too.
  if (!p.owner) p.owner = RecordedOwner(files[syn]);
  return *p.owner;
}

pfs::TargetRules Batch::RulesFor(size_t syn) {
  FileProgress& p = progress[syn];
  pfs::TargetRules rules;
  rules.owner = OwnerOf(syn);
  // What was written, or left in place, must still be there.
  if (p.written) {
    rules.same_as = p.written;
  } else if (p.kept_in_place) {
    rules.same_as = p.local.id;
  }
  return rules;
}

std::optional<uint32_t> RecordedOwner(const datatransport::File& f) {
  if (f.acl().empty()) return std::nullopt;
  auto [sd, err] = platform::fs::ParseSecurityDescriptor(f.acl());
  if (err || !sd.owner) return std::nullopt;
  return platform::fs::UidFromSid(*sd.owner);
}

std::optional<uint32_t> RecordedMode(const datatransport::File& f) {
  if (f.acl().empty()) return std::nullopt;
  auto [sd, err] = platform::fs::ParseSecurityDescriptor(f.acl());
  if (err || !sd.dacl) return std::nullopt;
  return platform::fs::PosixFromDacl(*sd.dacl).mode;
}

filesystem::FileMetadata MetadataOf(const datatransport::File& f) {
  filesystem::FileMetadata m;
  m.ModTime = f.mtime();
  m.CreateTime = f.ctime();
  m.AccessTime = f.atime();
  m.Attrs = f.attributes();
  m.ACL = f.acl();
  return m;
}

}  // namespace strova::tasks
