// What a restore may write and purge beyond its request, found before the
// dialogue starts: the selected paths, the local volumes and the agent's
// own folders, and the targets they make.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/env.h"
#include "agent/restore/restore_request.h"
#include "core/error.h"
#include "core/result.h"

namespace strova::tasks {

// What a restore may write and purge, beyond the request itself.
struct RestoreScope {
  std::vector<std::string> inclusions;     // the selected paths
  std::vector<std::string> volume_roots;   // mount points of the local volumes
  std::vector<std::string> agent_folders;  // the agent's own: never written, never purged
};

// The request with its location checked: an empty location is no location
// (in place); a relative one is refused.
Result<RestoreRequest> WithCheckedBase(const RestoreRequest& given);

// The volumes give the selection when the request names none, and their
// tree databases are never written or purged. Without them a restore of
// named paths goes on with a warning; a purge does not, since it would not
// know the tree databases it must keep.
Error FindVolumes(const agent::Env& env, const RestoreRequest& request, RestoreScope& scope);

// The agent's own folders are neither written nor purged; one it cannot
// name could be anywhere, so the restore does not start.
Error FindAgentFolders(const agent::Env& env, RestoreScope& scope);

// The base folder, cleaned; none in place.
std::optional<std::string> CleanBase(const RestoreRequest& req);

// The targets never written or purged: the agent's folders `agent`, the
// excluded paths' targets and each local volume's tree database.
std::vector<std::string> ProtectedTargets(const RestoreRequest& req, std::vector<std::string> agent,
                                          const std::vector<std::string>& volume_roots);

// The targets of the selected paths.
std::vector<std::string> SelectionTargets(const RestoreRequest& req, const std::vector<std::string>& inclusions);

}  // namespace strova::tasks
