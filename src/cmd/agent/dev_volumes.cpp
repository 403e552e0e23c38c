/*
 * Turns a ':'-separated folder list into fixed volumes in list order, one for each folder whose
 * file system size can be read.
 */
#include "cmd/agent/dev_volumes.h"

#include <string>

#include "controldb/jsonfields/schedule/schedule.h"
#include "core/text.h"
#include "log/log.h"
#include "platform/fs/volume_info.h"

namespace strova::cmd {

std::vector<filesystem::Win32_Volume> FolderVolumes(std::string_view list) {
  std::vector<filesystem::Win32_Volume> out;
  size_t start = 0;
  // The loop runs once past the last separator so that the final piece is taken. Empty pieces, as
  // from "a::b" or a trailing ':', are skipped.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string dir(list.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The trimmed name is the one that gets queried: "/data/" becomes Name "/data" with Mountpoint
    // "/data/", and a lone "/" is kept.
    auto [total, err] = platform::fs::TotalBytes(dir);
    if (err) {
      log::Warn("Failed to get volume space information, volume will be excluded", "name", dir, "error", err);
      continue;
    }
    filesystem::Win32_Volume v;
    // Only the first group comes from the path's hash.
    v.GUID = StrFormat("%08x-0000-4000-8000-000000000000", schedule::SeedHash(dir));
    v.Name = dir;
    v.Mountpoint = dir == "/" ? dir : dir + "/";
    v.DriveType = filesystem::DriveTypeFixed;
    v.FileSystem = "ext4";
    v.Capacity = total;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace strova::cmd
