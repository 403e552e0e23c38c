/*
 * Builds the list of exclusion patterns for a volume from two sources. One is a fixed list built
 * once: system paging, hibernation and swap files, browser and application caches, temporary
 * folders, and the agent's own tree database. The other is the string values under a local-machine
 * registry key, each rewritten into the same pattern form. Registry patterns come first and the
 * built-ins follow. When the key or its value names cannot be read, the built-ins are returned
 * together with the error.
 */
#include "tree/default_exclusions.h"

#include <cstdlib>

#include "platform/registry/registry.h"
#include "log/log.h"

namespace strova::tree {
namespace {

namespace registry = platform::registry;

// Both browser profiles are combined with each of the eleven cache names, which gives 22 patterns.
std::vector<std::string> MakeBuiltIns() {
  std::vector<std::string> list = {
      R"(*\pagefile.sys)",
      R"(*\hyberfil.sys)",
      R"(*\swapfile.sys)",
  };
  const char* const browser_caches[] = {
      "Cache",
      "Code Cache",
      "GPUCache",
      "Media Cache",
      "ShaderCache",
      "Application Cache",
      "Session Storage",
      "IndexedDB",
      "Local Storage",
      "Service Worker",
      "Shared Proto Resources",
  };
  // Each profile prefix ends in a backslash, so a cache name is appended directly after it.
  for (const char* profile : {R"(*\Users\*\AppData\Local\Google\Chrome\User Data\Default\)",
                              R"(*\Users\*\AppData\Local\Microsoft\Edge\User Data\Default\)"}) {
    for (const char* cache : browser_caches) list.push_back(std::string(profile) + cache);
  }
  for (const char* pattern : {
           R"(*\Users\*\AppData\Local\Microsoft\Windows\INetCache)",
           R"(*\Users\*\AppData\Local\Microsoft\Windows\Temporary Internet Files)",
           R"(*\Users\*\AppData\Local\Microsoft\Windows\History)",
           R"(*\Users\*\AppData\Local\Microsoft\Windows\Cookies)",
           R"(*\Users\*\AppData\Local\Microsoft\Office\UnsavedFiles)",
           R"(*\Users\*\AppData\Local\Microsoft\Office\*\OfficeFileCache)",
           R"(*\Users\*\AppData\Local\Microsoft\Office\*\Licensing)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\Cache)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\Code Cache)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\GPUCache)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\Logs)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\meeting-addin\Cache)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\media-stack\Cache)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\IndexedDB)",
           R"(*\Users\*\AppData\Roaming\Microsoft\Teams\Local Storage)",
           R"(*\Users\*\AppData\Local\Temp)",
           R"(*\Windows\Temp)",
           R"(*\Windows\WinSxS\Temp)",
           R"(*\Windows\servicing\LCU)",
           R"(*\Windows\System32\sru\SRUDB.dat)",
           R"(*\Users\*\AppData\Local\Packages\Microsoft.Windows.Search*)",
           R"(*\Users\*\AppData\Local\Microsoft\Windows\Explorer\thumbcache_*.db)",
           R"(*\Windows\Prefetch)",
           R"(*\Windows\SoftwareDistribution\Download)",
           R"(*\ProgramData\Microsoft\Windows Defender\Scans\mpcache*)",
           // The agent's own tree database and its write-ahead-log companions.
           R"(*\.strova\tracking.sqlite)",
           R"(*\.strova\tracking.sqlite-wal)",
           R"(*\.strova\tracking.sqlite-shm)",
           // What was set aside of a damaged one, kept for diagnosis only.
           R"(*\.strova\tracking.sqlite.corrupt-*)",
           R"(*\.strova.corrupt-*)",
       }) {
    list.emplace_back(pattern);
  }
  return list;
}

// Rewrites one string of the system's list into a pattern. Gives false, with
// the variable's name in *missing, when the string names a variable that is
// unset or empty.
bool RewriteEntry(std::string_view entry, std::string* out, std::string* missing) {
  // For example, "%UserProfile%\Downloads\* /s" becomes "*\Users\*\Downloads\*".
  constexpr std::string_view kRecursive = " /s";
  constexpr std::string_view kUserProfile = "%UserProfile%";
  constexpr std::string_view kUsers = R"(*\Users\*)";
  // A trailing " /s" is dropped, so recursive and non-recursive entries give the same pattern.
  if (entry.ends_with(kRecursive)) entry.remove_suffix(kRecursive.size());

  std::string s;
  // Each case-sensitive "%UserProfile%" is replaced with a wildcard over every user folder. When
  // no hit remains, substr with npos - at takes the rest of the string, and the loop ends.
  for (size_t at = 0;;) {
    size_t hit = entry.find(kUserProfile, at);
    s.append(entry.substr(at, hit - at));
    if (hit == std::string_view::npos) break;
    s.append(kUsers);
    at = hit + kUserProfile.size();
  }

  // Each "%NAME%" with a non-empty NAME, taken leftmost first without
  // overlaps; a "%" that starts no such run is kept as it is.
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('%', i);
    if (open == std::string::npos) break;
    size_t close = s.find('%', open + 1);
    if (close == std::string::npos) break;
    // For "%%", the first "%" is kept and the scan resumes at the second. With "a%%b", "a%" is
    // written, the second "%" finds no closing "%", and the tail "%b" is appended as it is.
    if (close == open + 1) {
      out->append(s, i, open + 1 - i);
      i = open + 1;
      continue;
    }
    std::string name = s.substr(open + 1, close - open - 1);
    const char* value = std::getenv(name.c_str());
    // Returns early, leaving *out partly written; the caller skips such an entry.
    if (value == nullptr || *value == '\0') {
      *missing = std::move(name);
      return false;
    }
    out->append(s, i, open - i);
    out->append(value);
    i = close + 1;
  }
  // Appends whatever follows the last replaced variable, or the whole string when none was
  // replaced.
  out->append(s, i, std::string::npos);
  // A pattern that starts at a backslash gets a leading "*", like the built-ins that start with
  // "*\"; for example, "\pagefile.sys" becomes "*\pagefile.sys".
  if (out->starts_with('\\')) out->insert(out->begin(), '*');
  return true;
}

}  // namespace

const std::vector<std::string>& BuiltInVolumeExclusions() {
  // A function-local static, so the list is built on the first call only and its initialization is
  // thread-safe.
  static const std::vector<std::string> kList = MakeBuiltIns();
  return kList;
}

Result<std::vector<std::string>> GetDefaultVolumeExclusions(std::string_view registry_root) {
  const std::vector<std::string>& built_ins = BuiltInVolumeExclusions();
  auto [key, err] = registry::Key::OpenLocalMachine(registry_root, kFilesNotToBackupKey);
  // Even on failure the caller gets the built-ins, together with the error.
  if (err) return {built_ins, err};
  auto [names, names_err] = key.ReadValueNames();
  if (names_err) return {built_ins, names_err};

  std::vector<std::string> patterns;
  std::string pattern, missing;
  for (const std::string& name : names) {
    auto [value, value_err] = key.GetStringsValue(name);
    // A value of an unexpected type is warned about and skipped; any other read error ends the
    // whole read with the built-ins.
    if (Is(value_err, registry::kErrUnexpectedType)) {
      log::Warn("Unexpected type for registry key", "entry", name, "type", value.type);
      continue;
    }
    if (value_err) return {built_ins, value_err};
    for (const std::string& entry : value.strings) {
      // pattern and missing are reused across entries; RewriteEntry clears pattern before it
      // writes.
      if (!RewriteEntry(entry, &pattern, &missing)) {
        log::Warn("Skipping exclusion with unset environment variable", "entry", name, "pattern",
                  entry, "variable", missing);
        continue;
      }
      patterns.push_back(pattern);
    }
  }
  // The built-ins go after the registry patterns.
  patterns.insert(patterns.end(), built_ins.begin(), built_ins.end());
  return patterns;
}

}  // namespace strova::tree
