/*
 * Keeps registry keys as folders and values as files: OpenLocalMachine checks a backslash path and
 * keeps a descriptor of the folder under root/HKEY_LOCAL_MACHINE, and both readers work relative
 * to that descriptor. A missing folder gives an open key with fd_ -1 that reads as empty, while a
 * never-opened Key makes the readers fail. GetStringsValue reads one file, matches its first line
 * against the type names and splits REG_MULTI_SZ data into lines.
 */
#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace strova::platform::registry {

const Error ErrNotExist = Error::WithCode(2, "The system cannot find the file specified.");
const Error kErrUnexpectedType = Error::New("unexpected key value type");

namespace {

// Registry values are small; a larger file is not a value we wrote.
constexpr off_t kMaxValueSize = 4 << 20;

// A name's index is its numeric type, so the order must match ValueType: REG_MULTI_SZ sits at
// index 7, which is MULTI_SZ.
constexpr std::array<std::string_view, 12> kTypeNames = {
    "REG_NONE",
    "REG_SZ",
    "REG_EXPAND_SZ",
    "REG_BINARY",
    "REG_DWORD",
    "REG_DWORD_BIG_ENDIAN",
    "REG_LINK",
    "REG_MULTI_SZ",
    "REG_RESOURCE_LIST",
    "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
};

Error OpenError(int err, std::string_view what) {
  // ENOTDIR counts as absent as well, so a key path running through a value file opens as an empty
  // key; other failures, such as a link loop, stay errors.
  if (err == ENOENT || err == ENOTDIR) return ErrNotExist;
  return Error::FromErrno(err, what);
}

// A link may point at a folder and some file systems leave d_type unknown, so those entries are
// checked with fstatat, which follows links; an entry whose stat fails is treated as a value.
bool IsFolder(int dir_fd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> ReadSmallFile(int fd, std::string_view name) {
  const std::string what = "registry value " + std::string(name);
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::FromErrno(errno, "failed to stat " + what + ": ");
  // A FIFO or device is rejected here, before any read, so the read loop cannot block on it.
  if (!S_ISREG(st.st_mode)) return Error::New(what + " is not a regular file");
  if (st.st_size > kMaxValueSize) return Error::New(what + " is too large");
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "failed to read " + what + ": ");
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (data.size() > static_cast<size_t>(kMaxValueSize)) return Error::New(what + " is too large");
  }
  return data;
}

}  // namespace

Result<Key> Key::OpenLocalMachine(std::string_view root, std::string_view path) {
  std::string dir = std::string(root) + "/HKEY_LOCAL_MACHINE";
  size_t start = 0;
  // Running while start <= size makes an empty tail a part of its own, so "" and "SYSTEM\\" both
  // end in an empty part and are refused; refusing ".", ".." and "/" keeps the folder below root.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return Error::New(std::string("invalid registry key path ").append(path));
    }
    dir += '/';
    dir += part;
    start = end + 1;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Error err = OpenError(errno, "failed to open registry key: ");
    // open_ stays true with fd_ -1, so the readers return no names and ErrNotExist instead of
    // failing.
    if (Is(err, ErrNotExist)) return Key(-1);  // an empty key
    return err;
  }
  return Key(fd);
}

Key::Key(Key&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), open_(std::exchange(other.open_, false)) {}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Key::~Key() {
  if (fd_ >= 0) close(fd_);
}

Result<std::vector<std::string>> Key::ReadValueNames() const {
  if (!open_) return Error::New("registry key is not open");
  if (fd_ < 0) return std::vector<std::string>{};
  // A fresh open of the folder, so listings never share a position.
  int list_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return Error::FromErrno(errno, "failed to list registry key: ");
  // On success the DIR owns list_fd and closedir closes it; only on failure must it be closed
  // here.
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    int err = errno;
    close(list_fd);
    return Error::FromErrno(err, "failed to list registry key: ");
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      closedir(dir);
      if (err != 0) return Error::FromErrno(err, "failed to list registry key: ");
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (IsFolder(fd_, entry)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<StringsValue> Key::GetStringsValue(std::string_view name) const {
  if (!open_) return Error::New("registry key is not open");
  if (fd_ < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return ErrNotExist;
  }
  std::string file(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; ReadSmallFile
  // then rejects it.
  int fd = openat(fd_, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OpenError(errno, "failed to open registry value " + file + ": ");
  auto [data, err] = ReadSmallFile(fd, name);
  close(fd);
  if (err) return err;

  std::string_view rest = data;
  size_t eol = rest.find('\n');
  std::string_view type_name = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  auto it = std::find(kTypeNames.begin(), kTypeNames.end(), type_name);
  if (it == kTypeNames.end()) {
    return Error::New("malformed registry value " + file + ": unknown type");
  }
  StringsValue value;
  value.type = static_cast<uint32_t>(it - kTypeNames.begin());
  if (value.type != MULTI_SZ) return {std::move(value), kErrUnexpectedType};
  // Each line becomes one string, including a final line without a line feed; a trailing line feed
  // adds nothing, so "a\n\nb\n" yields "a", "", "b".
  while (!rest.empty()) {
    eol = rest.find('\n');
    value.strings.emplace_back(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  return value;
}

}  // namespace strova::platform::registry
