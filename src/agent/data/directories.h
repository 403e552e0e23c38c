// Where the agent keeps its files, and where the system keeps its event logs.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace strova::data {

inline constexpr std::string_view kDataDirectoryName = "Strova Backup Agent";

// $LOCALAPPDATA/Strova Backup Agent, created with any missing parents when
// absent. Folders created here are owner-only (0700) whatever the umask: the
// directory holds the settings with the registration token, the logs and the
// backup history. An existing folder must be a folder of the agent's user,
// not a link, and is made owner-only again at every call.
Result<std::string> GetDataDirectory();

// $SystemRoot/System32/winevt/Logs; neither created nor checked.
Result<std::string> GetWinEvtLogsDirectory();

}  // namespace strova::data
