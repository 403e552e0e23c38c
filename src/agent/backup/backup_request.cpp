#include "agent/backup/backup_request.h"

#include <memory>
#include <utility>

#include "filesystem/paths.h"
#include "log/log.h"
#include "tree/default_exclusions.h"
#include "tree/matcher/pattern_trie.h"
#include "tree/matcher/prefix_include_list.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::tasks {

tree::PathFilter BackupRequest::CreatePathFilter(const std::string& mountpoint, std::string_view registry_root,
                                                 const std::vector<std::string>& agent_folders) const {
  std::vector<std::string> inclusions(Policy.inclusions().begin(), Policy.inclusions().end());
  std::vector<std::string> exclusions(Policy.exclusions().begin(), Policy.exclusions().end());
  auto [defaults, err] = tree::GetDefaultVolumeExclusions(registry_root);
  if (err) log::Warn("Failed to get default volume exclusions", "error", err);
  exclusions.insert(exclusions.end(), defaults.begin(), defaults.end());
  // The folder of the tree database itself: the defaults leave out the
  // database's files, and an empty folder of the agent's own is no data of
  // the user's.
  std::string root = mountpoint;
  if (root.empty() || root.back() != '/') root.push_back('/');
  exclusions.push_back(root + std::string(tree::kTreeDataFolder));
  // The agent's own folders, on whichever volume they are.
  for (std::string folder : agent_folders) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() > 1 && folder.front() == '/') exclusions.push_back(std::move(folder));
  }

  tree::PathFilter filter;
  if (!inclusions.empty()) {
    filter.Include = std::make_shared<matcher::PrefixIncludeList>(
        filesystem::GetRelativePaths(mountpoint, inclusions));
  }
  filter.Exclude = std::make_shared<matcher::PatternTrie>(
      matcher::NewPatternTrie(filesystem::GetRelativePaths(mountpoint, exclusions)));
  return filter;
}

}  // namespace strova::tasks
