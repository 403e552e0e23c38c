#include "agent/restore/restore_scope.h"

#include "agent/restore/restore_checks.h"
#include "filesystem/paths.h"
#include "filesystem/volumes.h"
#include "log/log.h"

namespace strova::tasks {

// An empty location is no location: in place. A relative one would land
// wherever the service's working folder happens to be, and its purge there.
Result<RestoreRequest> WithCheckedBase(const RestoreRequest& given) {
  RestoreRequest request = given;
  if (request.Base && request.Base->empty()) request.Base.reset();
  if (request.Base && request.Base->front() != '/') {
    return Error::New("restore location is not an absolute path: " + *request.Base);
  }
  return request;
}

// The volumes give the selection when the request names none, and their
// tree databases are never written or purged. Without them a restore of
// named paths goes on with a warning; a purge does not, since it would not
// know the tree databases it must keep.
Error FindVolumes(const agent::Env& env, const RestoreRequest& request, RestoreScope& scope) {
  scope.inclusions = request.Inclusions;
  auto [volumes, verr] = filesystem::GetVolumes(env.Volumes);
  if (verr && (scope.inclusions.empty() || request.PurgeUnrestored)) {
    return Wrap(verr, "failed to enumerate local asset volumes - ");
  }
  if (verr) log::Warn("Failed to enumerate local asset volumes", "error", verr);
  for (const filesystem::Volume& v : volumes) scope.volume_roots.push_back(v.Mountpoint);
  if (scope.inclusions.empty()) scope.inclusions = scope.volume_roots;
  return {};
}

// The agent's own folders are neither written nor purged; one it cannot
// name could be anywhere, so the restore does not start.
Error FindAgentFolders(const agent::Env& env, RestoreScope& scope) {
  if (env.data_directory) {
    auto [dir, derr] = env.data_directory();
    if (!derr && (dir.empty() || dir.front() != '/')) derr = Error::New("not an absolute path: " + dir);
    if (derr) return Wrap(derr, "failed to get agent data directory - ");
    scope.agent_folders.push_back(filesystem::CleanPath(dir));
  }
  if (!env.credentials_folder.empty()) scope.agent_folders.push_back(filesystem::CleanPath(env.credentials_folder));
  return {};
}

// The targets never written or purged: the agent's folders `agent`, the
// excluded paths' targets and each local volume's tree database.
std::vector<std::string> ProtectedTargets(const RestoreRequest& req, std::vector<std::string> agent,
                                          const std::vector<std::string>& volume_roots) {
  for (const std::string& ex : req.Exclusions) {
    if (filesystem::IsRecordedPath(ex)) agent.push_back(filesystem::RestoreTargetPath(req.Base, ex));
  }
  // The tree database of each local volume, wherever the restore goes
  // (below the base "/" the targets are the volumes' own paths).
  AddTreeDatabases(volume_roots, agent);
  return agent;
}

// The base folder, cleaned; none in place.
std::optional<std::string> CleanBase(const RestoreRequest& req) {
  return req.Base ? std::optional<std::string>(filesystem::CleanPath(*req.Base)) : std::nullopt;
}

// The targets of the selected paths.
std::vector<std::string> SelectionTargets(const RestoreRequest& req, const std::vector<std::string>& inclusions) {
  std::vector<std::string> targets;
  for (const std::string& inc : inclusions) {
    if (filesystem::IsRecordedPath(inc)) targets.push_back(filesystem::RestoreTargetPath(CleanBase(req), inc));
  }
  return targets;
}

}  // namespace strova::tasks
