#include "agent/restore/restore_checks.h"

#include <algorithm>
#include <limits>

#include "filesystem/paths.h"
#include "log/log.h"
#include "tree/node.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {
namespace {

constexpr uint32_t kReparsePoint = 0x400;
// The name of a volume's root folder in a backup's tree.
constexpr std::string_view kVolumeRootName = "\\";

constexpr const char* kSkippedEntry = "Skipping restored entry";

RestoreFailure Refused(const char* why) {
  return RestoreFailure::Of(Failure::kEntryRefused, kSkippedEntry, Error::New(why));
}

RestoreFailure BlockRefused(const char* why) {
  return RestoreFailure::Of(Failure::kBlockRefused, "Skipping restored block", Error::New(why));
}

}  // namespace

std::string_view ParentOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool SplitBelow(const std::string& root, const std::string& path, std::string* out_root, std::string* rel_dir,
                std::string* name) {
  std::string base = root;
  std::string rel = filesystem::RelativeTo(base, path);
  if (rel.empty()) {
    base = std::string(ParentOf(root));
    if (base == root) return false;
    rel = filesystem::RelativeTo(base, path);
    if (rel.empty()) return false;
  }
  size_t slash = rel.rfind('/');
  *out_root = std::move(base);
  *rel_dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return true;
}

RestoreChecks::RestoreChecks(std::optional<std::string> base, const std::vector<std::string>& inclusions,
                             std::vector<std::string> protected_targets)
    : base_(std::move(base)), protected_(std::move(protected_targets)) {
  for (const std::string& inc : inclusions) {
    if (filesystem::IsRecordedPath(inc)) {
      roots_.push_back(filesystem::CleanPath(inc));
      if (base_) selected_targets_.push_back(filesystem::RestoreTargetPath(base_, inc));
    } else {
      log::Warn("Selected path is not an absolute path", "path", inc);
    }
  }
}

const std::string* RestoreChecks::SelectedRootOf(const std::string& path) const {
  for (const std::string& r : roots_) {
    if (filesystem::IsAtOrBelow(r, path)) return &r;
  }
  return nullptr;
}

bool RestoreChecks::Protected(const std::string& target) const {
  for (const std::string& p : protected_) {
    if (filesystem::IsAtOrBelow(p, target)) return true;
  }
  return false;
}

RestoreFailure RestoreChecks::Check(const datatransport::File& f, RestoreEntry* e) const {
  if (!filesystem::IsRecordedPath(f.path())) {
    return Refused("the folder path is not a clean absolute path");
  }
  // A volume's root travels as the folder named "\" at the mount point;
  // no other name holds a "\" (the backup's walk skips such names).
  const bool volume_root = f.name() == kVolumeRootName;
  if (volume_root ? !f.isdir() : !filesystem::IsEntryName(f.name()) || f.name().find('\\') != std::string::npos) {
    return Refused("the name is not one path element");
  }
  e->recorded = volume_root ? filesystem::CleanPath(f.path()) : JoinName(filesystem::CleanPath(f.path()), f.name());
  e->target = filesystem::RestoreTargetPath(base_, e->recorded);
  const std::string* root = base_ ? &*base_ : SelectedRootOf(e->target);
  if (root == nullptr || !filesystem::IsAtOrBelow(*root, e->target)) {
    return Refused("the target lies outside the selection");
  }
  if (Protected(e->target)) {
    return RestoreFailure::Of(Failure::kProtected, kSkippedEntry,
                              Error::New("the target is excluded or belongs to the agent"));
  }
  e->is_root = e->target == *root ||
               std::find(selected_targets_.begin(), selected_targets_.end(), e->target) != selected_targets_.end();
  e->selection = *root;
  for (const std::string& t : selected_targets_) {
    if (filesystem::IsAtOrBelow(t, e->target)) {
      e->selection = t;
      break;
    }
  }
  // In place, the selected path and everything below it are reached from
  // the folder that holds it, the place the task names: the selected
  // folder is then entered, and checked, as any other folder on the way.
  const std::string from = base_ ? *root : std::string(ParentOf(*root));
  if (!SplitBelow(from, e->target, &e->root, &e->rel_dir, &e->name)) {
    // The root of the file system itself: reached by its path.
    if (!f.isdir()) {
      return Refused("a file cannot take the place of the root folder");
    }
    e->root = e->target;
    e->rel_dir.clear();
    e->name.clear();
  }
  // Sizes beyond what a file offset can reach are no file's: the block
  // count and every offset below would wrap.
  if (!f.isdir() && f.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Refused("the size is larger than any file can be");
  }
  e->is_dir = f.isdir();
  e->plain_file = !f.isdir() && (f.attributes() & kReparsePoint) == 0;
  e->size = f.size();
  // The local copy at the recorded path, read only below a selected path.
  if (!e->is_dir) {
    if (const std::string* lroot = base_ ? SelectedRootOf(e->recorded) : root) {
      e->have_local = SplitBelow(*lroot, e->recorded, &e->local_root, &e->local_rel_dir, &e->local_name);
    }
  }
  e->ok = true;
  return {};
}

RestoreFailure RestoreChecks::CheckBlock(const datatransport::Block& b, const std::vector<RestoreEntry>& entries,
                                         bool digest) {
  if (b.syn() >= entries.size()) return BlockRefused("no such file in the current batch");
  const RestoreEntry& e = entries[b.syn()];
  if (!e.ok || !e.plain_file) return BlockRefused("the block's entry is not a file being restored");
  if (b.offset() % kBlockSize != 0) return BlockRefused("the offset is not on a block boundary");
  if (b.offset() >= e.size) return BlockRefused("the offset lies beyond the file's size");
  if (digest && b.data().size() != tree::NODE_HASH_SIZE) return BlockRefused("the digest has the wrong length");
  if (!digest && (b.data().size() > kBlockSize || b.data().size() > e.size - b.offset())) {
    return BlockRefused("the data does not fit the file's size");
  }
  // All but the last block are whole: a short one would leave a hole.
  if (!digest && b.data().size() != std::min(kBlockSize, e.size - b.offset())) {
    return BlockRefused("the data is shorter than the block");
  }
  return {};
}

}  // namespace strova::tasks

namespace strova::tasks {

uint64_t BlockCount(uint64_t size) {
  return size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
}

void AddTreeDatabases(const std::vector<std::string>& volume_roots, std::vector<std::string>& out) {
  for (const std::string& v : volume_roots) {
    out.push_back(filesystem::JoinVolumePath(v, "\\" + std::string(tree::kTreeDataFolder)));
  }
}

}  // namespace strova::tasks
