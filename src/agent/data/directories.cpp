#include "agent/data/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace strova::data {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Error MkdirAll(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + path.string() + ": ");
  }
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(e, "mkdir " + path.string() + ": ");
  }
  // The umask may have taken owner bits away.
  if (::chmod(path.c_str(), 0700) != 0) {
    return Error::FromErrno(errno, "chmod " + path.string() + ": ");
  }
  return {};
}

}  // namespace

Result<std::string> GetDataDirectory() {
  std::string base = Getenv("LOCALAPPDATA");
  if (base.empty()) return Error::New("LOCALAPPDATA environment variable not set");
  auto dir = (std::filesystem::path(base) / DATA_DIRECTORY_NAME).lexically_normal();
  if (Error err = MkdirAll(dir)) return Wrap(err, "failed to create data directory - ");
  return dir.string();
}

Result<std::string> GetWinEvtLogsDirectory() {
  std::string root = Getenv("SystemRoot");
  if (root.empty()) return Error::New("systemroot environment variable not set");
  return (std::filesystem::path(root) / "System32" / "winevt" / "Logs").lexically_normal().string();
}

}  // namespace strova::data
