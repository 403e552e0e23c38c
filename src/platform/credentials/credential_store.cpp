#include "platform/credentials/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace strova::platform::credentials {
namespace {

constexpr const char* kProductionFolder = "/var/lib/strova-credentials";

Error NotFound() { return Error::WithCode(kErrorNotFound, "Element not found."); }

Error ErrnoAt(int err, std::string_view op, const std::string& path) {
  return Error::FromErrno(err, StrFormat("%.*s %s: ", static_cast<int>(op.size()), op.data(),
                                         path.c_str()));
}

// Creates every missing parent of path (0755), like mkdir -p without the
// last element.
Error MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoAt(errno, "mkdir", part);
  }
  return Error();
}

// The folder must be a real directory of ours that nobody else can enter:
// anyone who could write into it could plant a key or an identifier.
Error CheckFolder(const std::string& folder, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Error::New("credential folder " + folder + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return Error::New("credential folder " + folder + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    return Error::New("credential folder " + folder + " is accessible to other users");
  }
  return Error();
}

// Checks an existing folder; sets *absent when there is none.
Error InspectFolder(const std::string& folder, bool* absent) {
  struct stat st;
  *absent = false;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *absent = true;
      return Error();
    }
    return ErrnoAt(errno, "stat", folder);
  }
  return CheckFolder(folder, st);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoAt(errno, "write", path);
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

std::string CredentialStore::PathOf(std::string_view target) const {
  return folder_ + "/" + HexEncode(target);
}

Error CredentialStore::EnsureFolder() const {
  bool absent = false;
  if (Error err = InspectFolder(folder_, &absent)) return err;
  if (!absent) return Error();
  if (Error err = MakeParents(folder_)) return err;
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoAt(errno, "mkdir", folder_);
  }
  // Another process may have made it first; check what is there now.
  if (Error err = InspectFolder(folder_, &absent)) return err;
  if (absent) return ErrnoAt(ENOENT, "stat", folder_);
  return Error();
}

Result<std::string> CredentialStore::Read(std::string_view target) const {
  bool absent = false;
  if (Error err = InspectFolder(folder_, &absent)) return err;
  if (absent) return NotFound();
  std::string path = PathOf(target);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return NotFound();
    return ErrnoAt(errno, "open", path);
  }
  std::string value;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoAt(err, "read", path);
    }
    if (n == 0) break;
    value.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return value;
}

Error CredentialStore::Write(std::string_view target, std::string_view value) const {
  if (Error err = EnsureFolder()) return err;
  std::string path = PathOf(target);
  std::string tmp = folder_ + "/." + HexEncode(target) + ".XXXXXX";
  // mkostemp creates the file 0600.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoAt(errno, "create", tmp);
  Error err = WriteAll(fd, value, tmp);
  if (!err && ::fsync(fd) != 0) err = ErrnoAt(errno, "fsync", tmp);
  if (::close(fd) != 0 && !err) err = ErrnoAt(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoAt(errno, "rename", path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ErrnoAt(errno, "open", folder_);
  if (::fsync(dir) != 0) err = ErrnoAt(errno, "fsync", folder_);
  ::close(dir);
  return err;
}

Error CredentialStore::Delete(std::string_view target) const {
  bool absent = false;
  if (Error err = InspectFolder(folder_, &absent)) return err;
  if (absent) return NotFound();
  std::string path = PathOf(target);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return NotFound();
    return ErrnoAt(errno, "remove", path);
  }
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Error();
}

}  // namespace strova::platform::credentials
