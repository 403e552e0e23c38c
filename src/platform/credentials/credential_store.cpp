#include "platform/credentials/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/fs/errors.h"
#include "platform/fs/private_files.h"

namespace strova::platform::credentials {
namespace fs = platform::fs;
namespace {

constexpr const char* kProductionFolder = "/var/lib/strova-credentials";

Error NotFound() { return Error::WithCode(kErrorNotFound, "Element not found."); }

// Secrets are small (keys, tokens, identifiers); a larger file is not one of
// ours, and reading it whole could exhaust memory.
constexpr size_t kMaxCredentialSize = 4 << 20;

// The prefix of the store's temporary files (see Write).
constexpr char kTempPrefix = '.';

// Temporary files left by a process that ended between creating and
// renaming them are removed once per folder and process, before this process
// makes temporary files of its own there.
std::mutex g_swept_mu;
std::set<std::string> g_swept;  // guarded by g_swept_mu

void SweepTemporaryFiles(int dirfd, const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_swept_mu);
  if (!g_swept.insert(folder).second) return;
  // A descriptor of its own, so the listing leaves dirfd's position alone.
  fs::UniqueFd list(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list.Valid()) return;
  std::vector<std::string> stale;
  // A failed read ends the listing: what was listed is still removed.
  (void)fs::ForEachDirectoryEntry(list.Get(), folder, [&](std::string_view name) {
    if (name.size() > 1 && name[0] == kTempPrefix) stale.emplace_back(name);
  });
  for (const std::string& name : stale) ::unlinkat(dirfd, name.c_str(), 0);
}

// A unique part for a temporary file's name.
std::string RandomBytes() {
  std::array<char, 8> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return std::string(b.data(), b.size());
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::ErrnoFor(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::string DefaultFolder() { return kProductionFolder; }

CredentialStore::CredentialStore() : folder_(DefaultFolder()) {}

CredentialStore::CredentialStore(std::string folder) : folder_(std::move(folder)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

Result<fs::UniqueFd> CredentialStore::OpenFolder(bool create) const {
  Result<fs::UniqueFd> opened = fs::OpenPrivateFolder(folder_, fs::FolderMode::kAsItIs);
  if (opened.err && create && fs::IsNotFound(opened.err)) {
    opened = fs::OpenPrivateFolder(folder_, fs::FolderMode::kCreate);
  }
  auto& [fd, err] = opened;
  if (err) {
    if (!create && fs::IsNotFound(err)) return NotFound();
    return Wrap(err, "credential folder - ");
  }
  // Anyone who could write into the folder could plant a key or an
  // identifier.
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return fs::ErrnoFor(errno, "stat", folder_);
  if ((st.st_mode & 077) != 0) {
    return Error::New("credential folder " + folder_ + " is accessible to other users");
  }
  SweepTemporaryFiles(fd.Get(), folder_);
  return std::move(fd);
}

Result<std::string> CredentialStore::Read(std::string_view target) const {
  auto [dir, derr] = OpenFolder(false);
  if (derr) return derr;
  const std::string name = HexEncode(target);
  const std::string path = folder_ + "/" + name;
  // Not following links, not blocking on a FIFO, only a regular file of ours
  // and never more than a secret can be: a device node would read forever.
  auto [fd, err] = fs::OpenOwnedFileAt(dir.Get(), name, O_RDONLY, ::geteuid(), path);
  if (err) {
    if (fs::IsNotFound(err)) return NotFound();
    return err;
  }
  return fs::ReadCapped(fd.Get(), kMaxCredentialSize, path);
}

Error CredentialStore::Write(std::string_view target, std::string_view value) const {
  if (value.size() > kMaxCredentialSize) {
    return Error::New("credential " + std::string(target) + " is too large");
  }
  auto [dir, derr] = OpenFolder(true);
  if (derr) return derr;
  const std::string name = HexEncode(target);
  const std::string path = folder_ + "/" + name;
  std::string tmpname = std::string(1, kTempPrefix) + name + "." + HexEncode(RandomBytes());
  const std::string tmp = folder_ + "/" + tmpname;
  int fd = ::openat(dir.Get(), tmpname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (fd < 0) return fs::ErrnoFor(errno, "create", tmp);
  Error err = WriteAll(fd, value, tmp);
  if (!err && ::fsync(fd) != 0) err = fs::ErrnoFor(errno, "fsync", tmp);
  if (::close(fd) != 0 && !err) err = fs::ErrnoFor(errno, "close", tmp);
  if (!err && ::renameat(dir.Get(), tmpname.c_str(), dir.Get(), name.c_str()) != 0) {
    err = fs::ErrnoFor(errno, "rename", path);
  }
  if (err) {
    ::unlinkat(dir.Get(), tmpname.c_str(), 0);
    return err;
  }
  // Make the rename itself durable.
  if (::fsync(dir.Get()) != 0) return fs::ErrnoFor(errno, "fsync", folder_);
  return Error();
}

Error CredentialStore::Delete(std::string_view target) const {
  auto [dir, derr] = OpenFolder(false);
  if (derr) return derr;
  const std::string name = HexEncode(target);
  if (::unlinkat(dir.Get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return NotFound();
    return fs::ErrnoFor(errno, "remove", folder_ + "/" + name);
  }
  ::fsync(dir.Get());
  return Error();
}

}  // namespace strova::platform::credentials
