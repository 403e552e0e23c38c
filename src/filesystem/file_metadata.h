// Reading the metadata of one entry or of every entry of a folder, and
// writing stored metadata back onto a restored entry. All paths are absolute
// platform paths (a mount point or a snapshot folder and what lies below).
//
// Entries are read without following links; FIFOs, sockets, devices and
// mount crossings read as FILE_OTHER and are never opened. A name that
// contains "\" cannot be part of a volume-relative path, so a listing leaves
// such an entry out with a warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "filesystem/file_info.h"
#include "platform/fs/find_data.h"

namespace strova::platform::fs {
class RestoreTarget;
}

namespace strova::filesystem {

// Every entry of the folder except "." and "..", in directory order. An
// entry whose metadata or descriptor cannot be read is left out (trace line
// "Failed to get children ACL"); a failed read of the folder fails the whole
// listing. The agent's own scans read below an open root instead; kept as the
// agreed listing of a folder by path, which the test peer uses.
Result<std::vector<FileInfo>> TraverseDirectory(const std::string& path);

// The entry at `path` itself (a link is not followed), Name empty.
Result<FileInfo> StatFile(const std::string& path);

// Writes the attribute bits, then the security descriptor, then the times;
// the first failure ends the sequence and is returned. Kept though the
// restore writes through descriptors (below): the agreed write by path.
// `target`, when given, writes the ACLs (a restore's, which a test may make
// fail).
Error RestoreFileMetadata(const std::string& path, const FileMetadata& m,
                          platform::fs::RestoreTarget* target = nullptr);

// The same in two steps, for entries whose times must wait (a folder whose
// contents are still being written) or must not be given (a file whose data
// is incomplete): the attribute bits and the descriptor, then the times.
Error RestoreFileSecurity(const std::string& path, const FileMetadata& m,
                          platform::fs::RestoreTarget* target = nullptr);
Error RestoreFileTimes(const std::string& path, const FileMetadata& m);

// RestoreFileMetadata for a regular file open as `fd` (for writing, say):
// the same steps through the descriptor, without looking up any name;
// `path` names the file in warnings and errors. `known`, when given, is the
// file's owner, group and mode as opened (see OwnerMode): no stat then.
Error RestoreOpenFileMetadata(int fd, const std::string& path, const FileMetadata& m,
                              platform::fs::OwnerMode* known = nullptr,
                              platform::fs::RestoreTarget* target = nullptr);

// The steps behind the functions above; getFileACL is kept, though only tests
// call it, as the agreed read of a descriptor by path.
Result<std::string> getFileACL(const std::string& path);
Error setFileAttributes(const std::string& path, uint64_t attrs);
// Kept though only tests call it: the agreed write of a descriptor by path.
Error setFileACL(const std::string& path, const std::string& acl);
Error setFileTimes(const std::string& path, int64_t create_time, int64_t access_time, int64_t mod_time);

// Names a backup cannot send: the listings leave such entries out (and name
// them as unread), without a warning each, which the tree walk gives for a
// bounded number of them.
enum class SkippedNameKind { kNone, kBackslash, kNotUtf8 };
SkippedNameKind SkippedName(std::string_view name);

// Lists the open folder `dirfd` whose platform path is `path`; children
// that are mount roots or on another device than the folder read as
// FILE_OTHER. Used by the volume readers.
// With `unread` given, the names of entries left out because their metadata
// could not be read are appended to it (not those that vanished meanwhile),
// so a tree walk can keep what it knows of them instead of losing them.
Result<std::vector<FileInfo>> TraverseOpenDirectory(int dirfd, const std::string& path,
                                                   std::vector<std::string>* unread = nullptr);

// The same into `out` (cleared first), writing over the entries an earlier
// listing left there.
Error TraverseOpenDirectoryInto(int dirfd, const std::string& path, Listing* out,
                                std::vector<std::string>* unread = nullptr);
// The same for a folder whose device the caller knows (a walk that stays on
// one device knows it for every folder), which saves reading it again.
Error TraverseOpenDirectoryInto(int dirfd, const platform::fs::DevId& folder_dev, const std::string& path,
                                Listing* out, std::vector<std::string>* unread = nullptr);

// The entry `name` of the open folder `dirfd`, typed like a listing would
// type it; `path` is the entry's platform path. Name is left empty.
Result<FileInfo> StatChild(int dirfd, const std::string& name, const std::string& path);

}  // namespace strova::filesystem
