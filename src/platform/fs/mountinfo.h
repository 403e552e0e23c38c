// The mount table of the process (/proc/self/mountinfo).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace strova::platform::fs {

struct MountEntry {
  uint64_t mount_id = 0;  // the kernel's identifier of the mount
  uint32_t major = 0;  // the superblock's device (0 for btrfs and pseudo file systems)
  uint32_t minor = 0;
  std::string root;         // the mounted folder inside the file system
  std::string mount_point;  // escapes undone
  std::string mount_options;
  std::string fs_type;
  std::string source;  // escapes undone
  std::string super_options;
  // "ro" among the mount's or the superblock's options.
  bool ReadOnly() const;
};

// Parses mountinfo text; lines that do not have the format are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Reads and parses the file (normally /proc/self/mountinfo).
Result<std::vector<MountEntry>> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");

// Undoes the octal escapes (\040 and friends) of a mountinfo field.
std::string UnescapeMountField(std::string_view field);

}  // namespace strova::platform::fs
