/*
 * Supplies the default opener, which creates an SQLite tree data provider at the given mount
 * point.
 */
#include "agent/tasks/tree_opener.h"

#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {

TreeOpener DefaultTreeOpener() {
  return [](const std::string& mountpoint) { return tree::CreateSQLiteTreeDataProvider(mountpoint); };
}

}  // namespace strova::tasks
