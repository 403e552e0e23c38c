// Reading everything, in tests.
#pragma once

#include <filesystem>
#include <string>

#include "core/io.h"

namespace strova::testsupport {

// The rest of r's input, up to its end (kErrEof), read `chunk` bytes at a
// time. Any other read error fails the running test and gives what was read
// before it.
std::string ReadAll(Reader& r, size_t chunk = 4096);

// The whole content of the file at `path`; empty when it cannot be opened.
std::string ReadAll(const std::filesystem::path& path);

}  // namespace strova::testsupport
