// The machine's credential store: one generic credential per target name,
// readable and writable only by the service account.
//
// Every credential is one file in a folder that only the owner may enter
// (0700). The file name is the target name in lower-case hexadecimal, so any
// target text (slashes included) maps to a single safe name; the content is
// the credential's bytes exactly (0600). Writes go to a temporary file that is
// synced and then renamed over the old one, so a reader sees the old or the
// new value, never a torn one.
//
// The folder lives outside the agent's data directory so that the agent
// identifier outlives a cleaned-up data directory. Tests point a store at a
// temporary folder.
//
// An absent credential is reported with status code kErrorNotFound (the
// platform's "element not found"): an error for which IsNotFound
// (platform/fs/errors.h) is true.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "platform/fs/errors.h"
#include "platform/fs/find_data.h"

namespace strova::platform::credentials {

namespace fs = platform::fs;

// Status code of a read or delete of a credential that does not exist.
using fs::kErrorNotFound;

// The machine's folder. Tests give a store a temporary folder instead.
std::string DefaultFolder();

class CredentialStore {
 public:
  // A store over DefaultFolder().
  CredentialStore();
  explicit CredentialStore(std::string folder);

  const std::string& Folder() const { return folder_; }

  // The credential's bytes; code kErrorNotFound when there is none.
  Result<std::string> Read(std::string_view target) const;
  // Creates or replaces the credential (and the folder when missing).
  Error Write(std::string_view target, std::string_view value) const;
  // Removes the credential; code kErrorNotFound when there is none.
  Error Delete(std::string_view target) const;

 private:
  // The folder, checked that only we can enter it; created when missing and
  // `create` is set, else a missing folder reads as an absent credential.
  Result<fs::UniqueFd> OpenFolder(bool create) const;

  std::string folder_;
};

}  // namespace strova::platform::credentials
