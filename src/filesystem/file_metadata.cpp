#include "filesystem/file_metadata.h"

#include <fcntl.h>

#include <cerrno>
#include <iterator>

#include "core/utf8.h"
#include "filesystem/paths.h"
#include "platform/fs/errors.h"
#include "platform/fs/restore_target.h"
#include "platform/fs/security.h"
#include "log/log.h"

namespace strova::filesystem {
namespace {

namespace pfs = platform::fs;

// The platform's "object not found" code, for a descriptor without a DACL.
constexpr int ERROR_OBJECT_NOT_FOUND = 4312;

std::string_view BaseName(std::string_view clean) {
  size_t slash = clean.rfind('/');
  return slash == std::string_view::npos ? clean : clean.substr(slash + 1);
}

// The entry `name` of the open folder `dirfd`, stat'ed as `st`.
Result<FileInfo> InfoFromStat(const pfs::EntryStat& st, int dirfd, const char* name, std::string_view path) {
  bool reduced = false;
  auto [acl, err] = pfs::DescriptorAt(st, dirfd, name, path, &reduced);
  if (err) return err;
  if (reduced) log::Warn("ACL too large to back up; owner, group and mode are kept", "path", path);
  FileInfo fi = FileInfoFromFindData(st.data);
  fi.ACL = std::move(acl);
  fi.acl_reduced = reduced;
  return fi;
}

}  // namespace

SkippedNameKind SkippedName(std::string_view name) {
  // The service separates path components with "\": such a name would be
  // taken apart.
  if (name.find('\\') != std::string_view::npos) return SkippedNameKind::kBackslash;
  // Names travel in protobuf text fields, which hold UTF-8 only: the service
  // would refuse the name, and its bundle would be retried for ever.
  if (!utf8::Valid(name)) return SkippedNameKind::kNotUtf8;
  return SkippedNameKind::kNone;
}

Error TraverseOpenDirectoryInto(int dirfd, const std::string& path, Listing* out,
                                std::vector<std::string>* unread) {
  out->Clear();
  auto [folder_dev, derr] = pfs::DeviceOf(dirfd, path);
  if (derr) return derr;
  return TraverseOpenDirectoryInto(dirfd, folder_dev, path, out, unread);
}

Error TraverseOpenDirectoryInto(int dirfd, const pfs::DevId& folder_dev, const std::string& path, Listing* out,
                                std::vector<std::string>* unread) {
  out->Clear();
  return pfs::ForEachDirectoryEntry(dirfd, path, [&](std::string_view name) {
    if (SkippedName(name) != SkippedNameKind::kNone) {
      // Counted as an entry that could not be read, so the backup that
      // leaves it out reports an error. Not warned here: the caller names a
      // bounded number of them (a user can make any number).
      if (unread != nullptr) unread->emplace_back(name);
      return;
    }
    // The name is NUL-terminated in the directory buffer. Errors name the
    // entry alone (the trace line below names the folder): no path is built
    // per entry.
    auto [st, serr] = pfs::StatAt(dirfd, name.data(), name, &folder_dev, name);
    Error failed = serr;
    if (!failed) {
      FileInfo& fi = out->Next();
      bool reduced = false;
      failed = pfs::DescriptorInto(st, dirfd, name.data(), name, &fi.ACL, &reduced);
      if (!failed) {
        SetFromFindData(st.data, &fi);
        fi.acl_reduced = reduced;
        fi.Name.assign(name);
        out->Commit();
        return;
      }
    }
    log::Trace("Failed to get children ACL", "children", name, "path", path, "error", failed);
    if (unread != nullptr && !pfs::IsNotFound(failed)) unread->emplace_back(name);
  });
}

Result<std::vector<FileInfo>> TraverseOpenDirectory(int dirfd, const std::string& path,
                                                   std::vector<std::string>* unread) {
  Listing listing;
  if (Error err = TraverseOpenDirectoryInto(dirfd, path, &listing, unread)) return err;
  return std::vector<FileInfo>(std::make_move_iterator(listing.begin()), std::make_move_iterator(listing.end()));
}

Result<std::vector<FileInfo>> TraverseDirectory(const std::string& path) {
  std::string clean = CleanPath(path);
  auto [fd, err] = pfs::Open(clean, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (err) return err;
  return TraverseOpenDirectory(fd.Get(), clean);
}

Result<FileInfo> StatChild(int dirfd, const std::string& name, const std::string& path) {
  auto [folder_dev, derr] = pfs::DeviceOf(dirfd, path);
  if (derr) return derr;
  auto [st, err] = pfs::StatAt(dirfd, name.c_str(), name, &folder_dev, path);
  if (err) return err;
  return InfoFromStat(st, dirfd, name.c_str(), path);
}

Result<FileInfo> StatFile(const std::string& path) {
  std::string clean = CleanPath(path);
  // Through the entry's folder, so both reads look up the one last name.
  const size_t slash = clean.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty()) name = ".";
  auto [dirfd, oerr] = pfs::Open(folder, O_PATH | O_DIRECTORY);
  if (oerr) return oerr;
  auto [st, err] = pfs::StatAt(dirfd.Get(), name.c_str(), BaseName(clean), nullptr, clean);
  if (err) return err;
  return InfoFromStat(st, dirfd.Get(), name.c_str(), clean);
}

Result<std::string> getFileACL(const std::string& path) { return pfs::GetNamedSecurityInfo(path); }

Error setFileAttributes(const std::string& path, uint64_t attrs) {
  return pfs::SetFileAttributes(path, static_cast<uint32_t>(attrs));
}

namespace {

// Writes the descriptor `acl` unless the entry has it already: `get` reads
// the entry's descriptor, `set` applies the parts of one that a
// SecurityWrite names (as SetNamedSecurityInfo does).
template <class Get, class Set>
Error SetAclWith(const std::string& path, const std::string& acl, Get get, Set set) {
  if (acl.empty()) {
    log::Warn("ACL is empty", "path", path);
    return {};
  }
  auto [current, cerr] = get();
  if (cerr) return cerr;
  if (current == acl) return {};

  auto [sd, perr] = pfs::ParseSecurityDescriptor(acl);
  if (perr) return perr;
  if (!sd.dacl) {
    return Error::WithCode(ERROR_OBJECT_NOT_FOUND, "The object identifier does not represent a valid object.");
  }
  if (sd.control & pfs::SE_DACL_DEFAULTED) log::Warn("sd.DACL() defaulted", "path", path);
  if (sd.owner && (sd.control & pfs::SE_OWNER_DEFAULTED)) log::Warn("sd.Owner() defaulted", "path", path);
  if (sd.group && (sd.control & pfs::SE_GROUP_DEFAULTED)) log::Warn("sd.Group() defaulted", "path", path);

  pfs::SecurityWrite parts{.info = pfs::DACL_SECURITY_INFORMATION, .dacl = &*sd.dacl};
  if (sd.control & pfs::SE_DACL_PROTECTED) parts.info |= pfs::PROTECTED_DACL_SECURITY_INFORMATION;
  // Here a SID is only valid when it names a Unix user or group.
  if (sd.owner) {
    if (pfs::IsValidSid(*sd.owner) && pfs::UidFromSid(*sd.owner)) {
      parts.info |= pfs::OWNER_SECURITY_INFORMATION;
      parts.owner = &*sd.owner;
    } else {
      log::Warn("Owner SID is not valid", "SID", sd.owner->String(), "path", path);
    }
  }
  if (sd.group) {
    if (pfs::IsValidSid(*sd.group) && pfs::GidFromSid(*sd.group)) {
      parts.info |= pfs::GROUP_SECURITY_INFORMATION;
      parts.group = &*sd.group;
    } else {
      log::Warn("Group SID is not valid", "SID", sd.group->String(), "path", path);
    }
  }
  return set(parts);
}

}  // namespace

Error setFileACL(const std::string& path, const std::string& acl) {
  return SetAclWith(
      path, acl, [&] { return getFileACL(path); },
      [&](const pfs::SecurityWrite& w) {
        return pfs::SetNamedSecurityInfo(path, w.info, w.owner, w.group, w.dacl);
      });
}

Error setFileTimes(const std::string& path, int64_t /*create_time: cannot be set here*/, int64_t access_time,
                   int64_t mod_time) {
  auto [fd, err] = pfs::OpenForTimes(path);
  if (err) return Wrap(err, "failed to open file: ");
  if (Error e = pfs::SetFileTimes(fd.Get(), path, UnixNanoToFiletime(access_time), UnixNanoToFiletime(mod_time))) {
    return Wrap(e, "failed to set file times: ");
  }
  return {};
}

Error RestoreFileMetadata(const std::string& path, const FileMetadata& m, pfs::RestoreTarget* target) {
  if (Error e = RestoreFileSecurity(path, m, target)) return e;
  return RestoreFileTimes(path, m);
}

Error RestoreFileSecurity(const std::string& path, const FileMetadata& m, pfs::RestoreTarget* target) {
  if (Error e = setFileAttributes(path, m.Attrs)) return e;
  return SetAclWith(
      path, m.ACL, [&] { return getFileACL(path); },
      [&](const pfs::SecurityWrite& w) {
        return pfs::SetNamedSecurityInfo(path, w.info, w.owner, w.group, w.dacl, target);
      });
}

Error RestoreFileTimes(const std::string& path, const FileMetadata& m) {
  return setFileTimes(path, m.CreateTime, m.AccessTime, m.ModTime);
}

Error RestoreOpenFileMetadata(int fd, const std::string& path, const FileMetadata& m, pfs::OwnerMode* known,
                              pfs::RestoreTarget* target) {
  if (Error e = pfs::SetFileAttributesOfOpen(fd, path, static_cast<uint32_t>(m.Attrs), known)) return e;
  bool without_acl = false;
  if (Error e = SetAclWith(
          path, m.ACL, [&] { return pfs::GetSecurityInfoOfOpen(fd, path, known, &without_acl); },
          [&](pfs::SecurityWrite w) {
            w.target = target;
            w.known = known;
            w.without_acl = without_acl;
            return pfs::SetSecurityInfoOfOpen(fd, path, w);
          })) {
    return e;
  }
  if (Error e = pfs::SetFileTimes(fd, path, UnixNanoToFiletime(m.AccessTime), UnixNanoToFiletime(m.ModTime))) {
    return Wrap(e, "failed to set file times: ");
  }
  return {};
}

}  // namespace strova::filesystem
