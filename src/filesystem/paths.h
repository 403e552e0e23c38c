// The path forms: platform paths (a mount point, a snapshot folder),
// volume-relative paths ("\" for the volume root, names joined with "\"),
// comparable (lower-case) paths and one-component volume names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strova::filesystem {

// Lexical clean of a "/" path: repeated separators collapse, "." and ".."
// are resolved (".." at the root stays at the root), a trailing separator
// disappears; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// A volume-relative path as a relative platform path below the volume root,
// cleaned as a rooted path so that it can never climb out of the volume:
// "\" gives "", "\Users\x" gives "Users/x", "\..\..\etc" gives "etc".
std::string VolumeRelativeToRelative(std::string_view volume_path);
// The same, appended to `out`: for building a platform path in one string.
void AppendVolumeRelative(std::string& out, std::string_view volume_path);

// The platform path of a volume-relative path below `mountpoint`: the root
// "\" is the mount point exactly as given; anything else is joined to it in
// the safe form above.
std::string JoinVolumePath(const std::string& mountpoint, std::string_view volume_path);
// What JoinVolumePath puts before a relative path that is not empty: the
// cleaned mount point with its trailing "/".
std::string VolumeJoinBase(const std::string& mountpoint);

// The form in which paths are compared: lower case.
std::string GetComparablePath(std::string_view path);

// The policy paths that apply to the volume at `mountpoint`, as lower-case
// volume-relative paths in input order: "/" becomes "\"; a path beginning
// with "*" applies to every volume (the star is dropped); a path beginning
// with the mount point (or equal to it without its trailing separator) has
// that leading mount point replaced by "\"; any other path is dropped.
std::vector<std::string> GetRelativePaths(const std::string& mountpoint, const std::vector<std::string>& paths);

// A mount path or volume name as one folder name: cleaned, one trailing "\"
// dropped, device prefixes and characters that cannot be in a name removed,
// separators turned into "_".
// Kept though nothing in the agent calls it: the agreed volume folder name.
std::string EscapeVolumeName(std::string_view volume_name);

// The recorded form of an entry's folder (`File.path` of the backup): the
// cleaned absolute path of the folder that holds the entry at
// `volume_path`, below `mountpoint`; for an entry at the volume root the
// cleaned mount point itself. "/srv/data/" with "\\docs\\a.txt" gives
// "/srv/data/docs", with "\\a.txt" "/srv/data".
std::string RecordedFolderPath(const std::string& mountpoint, std::string_view volume_path);

// RecordedFolderPath for the many entries of one mount point: the mount
// point's cleaned forms are made once, and each folder path is written over
// a string the caller keeps (a message's own field), without temporaries.
class RecordedFolderPaths {
 public:
  explicit RecordedFolderPaths(const std::string& mountpoint);
  // Replaces `out` with RecordedFolderPath(mountpoint, volume_path).
  void Into(std::string& out, std::string_view volume_path) const;

 private:
  std::string root_;  // the cleaned mount point
  std::string base_;  // VolumeJoinBase's
};

// The restore's direction of the recorded form (`File.path`, a cleaned
// absolute folder path, and `File.name`). What the storage service sends is
// checked with the two tests below before it is used.

// One path element: not empty, no "/", no NUL, neither "." nor "..".
bool IsEntryName(std::string_view name);

// An absolute path without NUL and without "." or ".." elements (repeated or
// trailing separators are allowed; they disappear in the cleaned form).
bool IsRecordedPath(std::string_view path);

// Where a recorded path is restored: without `base` the cleaned path itself;
// below `base`, `base` joined with the path made relative, so
// "/srv/data/docs" below "/tmp/r" is "/tmp/r/srv/data/docs". An empty base
// gives a path relative to the working folder.
std::string RestoreTargetPath(const std::optional<std::string>& base, std::string_view recorded);

// Whether the cleaned `path` is the cleaned `root` or lies below it, element
// by element ("/a/b2" is not below "/a/b"; everything is below "/").
bool IsAtOrBelow(std::string_view root, std::string_view path);

// `path` relative to `root` for a path IsAtOrBelow(root, path): "" for the
// root itself, else without a leading "/".
std::string RelativeTo(std::string_view root, std::string_view path);

}  // namespace strova::filesystem
