// What a restore is asked to do, and how it is run: below the restore's
// parts, so that those that read the request need not include the public
// header (restore.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/restore/restore_records.h"
#include "core/context.h"

namespace strova::tasks {

struct RestoreRequest {
  std::string StorageHost;
  std::string EncryptionKey;
  std::string AccessToken;
  std::string AgentID;
  std::string BackupID;
  // Restore below this absolute folder; in place when absent or empty. A
  // relative folder is refused.
  std::optional<std::string> Base;
  // Selected paths as recorded; every eligible volume's mount point when empty.
  std::vector<std::string> Inclusions;
  // Paths to leave out; sent as they are, and never purged.
  std::vector<std::string> Exclusions;
  // Delete below each selected path what this restore did not deliver.
  bool PurgeUnrestored = false;
};

struct RestoreOptions {
  // The clock of the speed shown to the tray.
  std::function<Clock::time_point()> now;
  // Filled when given.
  RestoreStats* stats = nullptr;
};

}  // namespace strova::tasks
