// What one volume's backup is and where its stages report it.
//
// The backup builds one VolumeJob per volume it processes, from its approval
// and the volume list, and hands the same record to the read, send and
// acknowledge stages and to OpenStageHandles. The record holds every value
// that names the job to the services, so the stages cannot send one volume's
// blocks under another volume's or backup's identifiers. Each stage keeps
// its own copy and changes nothing in it but the storage token: a stage
// that renews the token keeps the fresh one in its copy or beside it.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace strova::tasks {

// Ends a volume's backup with `err` when a stage finds that the volume
// cannot go on this time (its own state cannot be written: the volume is
// full or read-only); the backup goes on with the other volumes. The first
// error given is the one told; null does nothing.
using VolumeStop = std::function<void(const Error& err)>;

struct VolumeJob {
  // The agent's identity at the storage service (the requests' asset).
  std::string AgentID;
  // The data-encryption key, sent with every storage request.
  std::string EncryptionKey;
  std::string BackupID;
  std::string volume_guid;
  // Where the volume is mounted, with its trailing '/'; the tree database
  // lives below it and the storage service records folders under it.
  std::string Mountpoint;
  // The approval's storage token, the stages' first token.
  std::string storage_token;
  std::string StorageHost;
  std::string CommanderHost;
};

}  // namespace strova::tasks
