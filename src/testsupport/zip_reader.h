// Reading a zip archive in tests, through its central directory as unzip does.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace strova::testsupport {

// The archive's entries in order, as name and content. Names are as the
// reader returns them ("\" turned into "/"). A damaged archive fails the
// running test and gives the entries read before the damage.
std::vector<std::pair<std::string, std::string>> ReadZipEntries(const std::string& zip);

}  // namespace strova::testsupport
