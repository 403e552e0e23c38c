/*
 * Helpers that write files, map a folder tree to its contents, and make reproducible random bytes.
 */
#include "testsupport/files.h"

#include <fstream>
#include <random>

#include "testsupport/read_all.h"

namespace strova::testsupport {

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  // trunc makes a shorter write leave no old bytes behind.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so an empty folder does not change the map.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadAll(e.path());
  }
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each byte is the low 8 bits of one 32-bit draw.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace strova::testsupport
