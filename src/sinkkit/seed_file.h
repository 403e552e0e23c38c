// The seed file: an INI-form file an installer hands the agent to preset
// some settings.
//
//   registration_address = host:1234
//   [main]
//   log_level = debug
//
// Every well-formed `key = value` line becomes one entry with the name of the
// last `[section]` above it (empty before the first). Values are trimmed of
// blanks but otherwise kept literally (quotes included). Malformed lines are
// skipped.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace strova::sinkkit {

// One seed-file entry or one entry of a configuration task.
struct GroupKeyValue {
  std::string Group;
  std::string Key;
  std::string Value;

  bool operator==(const GroupKeyValue&) const = default;
};

// The cause of "error reading file - ..." for a line of 65536 bytes or more.
extern const Error kErrLineTooLong;

// Reads the file's entries in file order, duplicates included. Errors:
// "failed to open file - %w" and "error reading file - %w"; on a read error
// or an over-long line no entries are returned at all. A file that anyone
// but root (and the agent's user) could change, directly or through a
// folder above it, fails to open, with the fix in the error
// (platform::fs::OpenProtectedFile). `others_may_read`, when given, tells
// whether group or others may read the file.
Result<std::vector<GroupKeyValue>> ParseInitializationFile(const std::string& path,
                                                           bool* others_may_read = nullptr);

}  // namespace strova::sinkkit
