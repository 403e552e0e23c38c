/*
 * Supplies a tree-database opener bound only to the mount point, and moves a volume's tree
 * database aside when an opening or reading error marks it as damaged. A move happens only when
 * the error is set, the environment has a set-aside hook and tree::IsDamagedTreeDatabase accepts
 * the error.
 */
#include "agent/backup/tree_opener.h"

#include "log/log.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {

TreeOpener DefaultTreeOpener() {
  return [](const std::string& mountpoint) { return tree::CreateSQLiteTreeDataProvider(mountpoint); };
}

bool SetAsideDamagedTreeDatabase(const agent::Env& env, const filesystem::Volume& volume, const Error& err) {
  if (!err || !env.set_aside_tree_database || !tree::IsDamagedTreeDatabase(err)) return false;
  auto [moved, merr] = env.set_aside_tree_database(volume.Mountpoint, volume.root);
  if (merr) {
    log::Warn("Volume tree database cannot be used and cannot be set aside", "guid", volume.GUID, "mountpoint",
              volume.Mountpoint, "error", err, "set_aside_error", merr);
    return false;
  }
  // One value without blanks of its own, so that each path reads as written.
  std::string names;
  // A comma goes in only once names is non-empty, so the moved paths {a, b} give "a,b" with no
  // leading comma.
  for (const std::string& m : moved) names += (names.empty() ? "" : ",") + m;
  log::Warn("Volume tree database cannot be used, it was set aside and a new one is started: the volume is backed "
            "up in full",
            "guid", volume.GUID, "mountpoint", volume.Mountpoint, "set_aside", names, "error", err);
  return true;
}

}  // namespace strova::tasks
