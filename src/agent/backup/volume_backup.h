// One volume's part of a backup: its tree database made ready for the type
// the storage service gave it, the snapshot, the tree comparison, and the
// read, send and acknowledge stages with the volume's progress reports
// running beside them. The whole backup (backup.h) calls it once per volume
// it registered, one volume after another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/backup/backup_request.h"
#include "agent/backup/tree_opener.h"
#include "agent/env.h"
#include "agent/rpc/service_clients.h"
#include "agent/rpc/service_connector.h"
#include "agent/status/status.h"
#include "core/context.h"
#include "core/error.h"
#include "filesystem/volumes.h"

namespace strova::tasks {

// What every volume's backup takes from the whole backup, read where it is
// and never copied: it outlives each volume's run. The clients are the
// backup's own, shared with its completion; a volume whose stages cannot
// all start cancels `backup_context` through `backup_cancel`.
struct BackupScope {
  const BackupRequest& request;
  const BackupTimings& timings;
  const agent::Env& env;
  status::StatusNotifier& notifier;
  helpers::ServiceConnector& connector;
  helpers::CommanderClient& Commander;
  helpers::StorageClient& storage;
  Ctx backup_context;
  CancelFunc backup_cancel;
  // The agent's data directory and secret store, left out of every volume.
  const std::vector<std::string>& agent_folders;
  // How many volumes the backup registered, for the progress reports.
  int32_t volume_count = 0;
};

// The volume's tree database, only while the volume is still mounted
// where the volume list found it.
TreeOpener VolumeTreeOpener(const agent::Env& env, const filesystem::Volume& volume);

// Backs up `volume`, the `index`-th of the backup, as the storage service's
// `type` for it says; a type other than FULL or INCREMENTAL only opens its
// tree database. Returns when the volume's stages have ended: the backup's
// cancellation, or the first error with which a stage stopped the volume,
// or the volume's unmount; none when the volume was processed. *unusable is
// set when the volume's tree database cannot be opened.
Error BackUpVolume(const BackupScope& scope, const filesystem::Volume& volume, int32_t index,
                   datatransport::BackupType type, bool* unusable);

}  // namespace strova::tasks
