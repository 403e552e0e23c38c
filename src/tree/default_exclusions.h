// The paths that no backup takes: the system's list of files not to back up
// followed by a fixed built-in list (swap and hibernation files, browser and
// Office caches, temporary folders, and the agent's own tree database).
//
// The patterns are written with "\" and a leading "*" for "any folder"; the
// backup turns them into volume-relative, lower-case patterns before they
// reach a matcher::PatternTrie.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace strova::tree {

// Where the system keeps its list: one multi-string value per entry.
inline constexpr std::string_view kFilesNotToBackupKey =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup";

// The built-in exclusions, in order.
const std::vector<std::string>& BuiltInVolumeExclusions();

// The system's patterns (values in enumeration order, strings in value order)
// followed by the built-in ones.
//
// Each system string is rewritten: a trailing " /s" is removed,
// "%UserProfile%" becomes "*\Users\*", every other "%NAME%" becomes the
// environment variable NAME, and a result beginning with "\" gets a leading
// "*". A string naming a variable that is unset or empty is skipped with a
// warning: expanded to nothing it could exclude far more than meant (an
// unset %TEMP% turns "%TEMP%\*" into "*\*", every path). A value that is not
// a multi-string is skipped with a warning.
//
// The list is read from the registry kept in the folder `registry_root`. A
// missing registry or key is an empty system list, not an error. When the
// system's list cannot be read (the key cannot be listed, or a value cannot
// be read), the error is returned TOGETHER WITH the
// built-in patterns: they keep the agent's own database and the other
// built-in paths out of the backup whatever the system's list holds. The
// list in the result is therefore always the one to use; the error only
// tells the caller to warn.
Result<std::vector<std::string>> GetDefaultVolumeExclusions(std::string_view registry_root);

}  // namespace strova::tree
