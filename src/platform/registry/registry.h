// Read-only registry keys, kept as plain files.
//
// The agent reads a few lists that the system keeps in its registry (the
// files not to back up). Here a key is a folder and each of its values a
// file, all under one root folder:
//
//   <root>/HKEY_LOCAL_MACHINE/<key path, "\" becoming "/">/<value name>
//
// for example
//   /etc/strova/registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Control/
//       BackupRestore/FilesNotToBackup/Temporary files
//
// A value file starts with a line naming its type: REG_NONE, REG_SZ,
// REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_LINK,
// REG_MULTI_SZ, REG_RESOURCE_LIST, REG_FULL_RESOURCE_DESCRIPTOR,
// REG_RESOURCE_REQUIREMENTS_LIST or REG_QWORD. For REG_MULTI_SZ each further
// line is one string of the value, UTF-8, ending at a line feed (the last line
// may lack it; an empty line is an empty string):
//
//   REG_MULTI_SZ
//   \Pagefile.sys
//   %SystemRoot%\Temp\* /s
//
// Other types are recognised by name only; their data is not read.
//
// No registry exists on a Linux host unless someone writes these folders, so
// a missing root or key folder opens as an empty key: it lists no values and
// every value in it is absent (ErrNotExist), as is a missing value file.
// Anything else that keeps a key or value from being read (no permission, a
// link loop, a malformed or oversized value file) is an error. Subfolders are
// subkeys, not values; value names are listed in byte-wise ascending order.
// Key and value names are compared with their letter case, as the file
// system does. Names containing "/" cannot be kept, nor can a value and a
// subkey share a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace strova::platform::registry {

// The value types, numbered as the system numbers them.
enum ValueType : uint32_t {
  NONE = 0,
  SZ = 1,
  EXPAND_SZ = 2,
  BINARY = 3,
  DWORD = 4,
  DWORD_BIG_ENDIAN = 5,
  LINK = 6,
  MULTI_SZ = 7,
  RESOURCE_LIST = 8,
  FULL_RESOURCE_DESCRIPTOR = 9,
  RESOURCE_REQUIREMENTS_LIST = 10,
  QWORD = 11,
};

// The key or value does not exist (status code 2, as the system reports it).
extern const Error ErrNotExist;
// A value was read as a type it does not have.
extern const Error kErrUnexpectedType;

// Where the keys of this machine live; the agent's environment record names
// the root it uses (tests a temporary folder).
inline constexpr std::string_view kDefaultRoot = "/etc/strova/registry";

struct StringsValue {
  std::vector<std::string> strings;
  uint32_t type = NONE;  // the value's type, also when it is not MULTI_SZ
};

// An open key; the folder is closed when the Key is destroyed.
class Key {
 public:
  // Opens `path` ("SYSTEM\CurrentControlSet\...") below HKEY_LOCAL_MACHINE
  // of the registry kept in the folder `root`. A missing key is an empty key.
  static Result<Key> OpenLocalMachine(std::string_view root, std::string_view path);

  Key() = default;
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // The names of all values of the key.
  Result<std::vector<std::string>> ReadValueNames() const;

  // A REG_MULTI_SZ value. A value of another type fails with
  // kErrUnexpectedType; `type` of the result then holds its type.
  Result<StringsValue> GetStringsValue(std::string_view name) const;

 private:
  explicit Key(int fd) : fd_(fd), open_(true) {}
  int fd_ = -1;
  // False for a default-constructed key; true for an opened one, also when
  // it is missing (then fd_ is -1 and the key is empty).
  bool open_ = false;
};

}  // namespace strova::platform::registry
