// Writing test files and making their content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace strova::testsupport {

// Makes `data` the whole content of the file at `path`, creating the folders
// above it.
void WriteFile(const std::filesystem::path& path, std::string_view data);

// Every regular file below `root`, by its path relative to `root`, with its
// content: two trees compare equal when they hold the same files.
std::map<std::string, std::string> Tree(const std::filesystem::path& root);

// n bytes from a generator seeded with `seed`: the same for the same seed,
// and incompressible.
std::string RandomBytes(size_t n, uint32_t seed);

}  // namespace strova::testsupport
