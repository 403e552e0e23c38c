#include "agent/data/directories.h"

#include <cstdlib>
#include <filesystem>

#include "platform/fs/private_files.h"

namespace strova::data {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> GetDataDirectory() {
  std::string base = Getenv("LOCALAPPDATA");
  if (base.empty()) return Error::New("LOCALAPPDATA environment variable not set");
  auto dir = (std::filesystem::path(base) / kDataDirectoryName).lexically_normal();
  auto [fd, err] = platform::fs::MakePrivateFolderPath(dir.string());
  if (err) return Wrap(err, "failed to create data directory - ");
  return dir.string();
}

Result<std::string> GetWinEvtLogsDirectory() {
  std::string root = Getenv("SystemRoot");
  if (root.empty()) return Error::New("systemroot environment variable not set");
  return (std::filesystem::path(root) / "System32" / "winevt" / "Logs").lexically_normal().string();
}

}  // namespace strova::data
