/*
 * Cleans, joins and converts paths between platform form (split by "/") and volume-relative form
 * (split by "\" and rooted at the volume), and compares or rebases them for backup and restore.
 * CleanPath is the lexical normaliser the rest build on. AppendVolumeRelative applies the same
 * rules to volume paths and writes in place, and JoinVolumePath and RecordedFolderPaths put its
 * output below a base from VolumeJoinBase. The remaining functions lower-case paths for
 * comparison, map user paths onto a mount point, escape volume names, and check or rebase recorded
 * and restore paths.
 */
#include "filesystem/paths.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace strova::filesystem {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string Replaced(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

}  // namespace

// Works lexically, without touching the file system. Example: "a/../../b" gives "a", then "", then
// ".." (the floor moves past it), then "../b"; "/a/b/.." gives "/a"; a ".." at "/" is dropped.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." may no longer remove an element.
  size_t floor = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > floor) {
        // Cuts back to the last "/" above the floor, e.g. "/a/b" becomes "/a" and "/a" becomes
        // "/".
        size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot cancel, and raising the floor stops a later ".."
        // from removing it.
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      // Adds a separator unless out is only the root "/" or is still empty.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// CleanPath of "/" + the path with "\" as "/", without the leading "/",
// written straight into `out`: called for every file a backup opens.
void AppendVolumeRelative(std::string& out, std::string_view volume_path) {
  // Only what this call appends may be cut back: a ".." never removes any part of the base already
  // in `out`.
  const size_t floor = out.size();
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  size_t i = 0;
  while (i < volume_path.size()) {
    if (separator(volume_path[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < volume_path.size() && !separator(volume_path[end])) ++end;
    const std::string_view name = volume_path.substr(i, end - i);
    i = end;
    if (name == ".") continue;
    if (name == "..") {
      // Up one name; at the root it stays at the root.
      const size_t cut = out.rfind('/');
      // With out "/mnt/" (floor 5), "\a\..\..\b" gives "/mnt/a", then "/mnt/", stays at "/mnt/",
      // then "/mnt/b".
      out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      continue;
    }
    if (out.size() > floor) out.push_back('/');
    out.append(name);
  }
}

std::string VolumeRelativeToRelative(std::string_view volume_path) {
  std::string out;
  out.reserve(volume_path.size());
  AppendVolumeRelative(out, volume_path);
  return out;
}

std::string VolumeJoinBase(const std::string& mountpoint) {
  // As CleanPath(mountpoint + "/" + relative) gives it for a relative path
  // that is clean and not empty.
  std::string out = mountpoint.empty() ? std::string("/") : CleanPath(mountpoint);
  if (out == ".") out.clear();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

std::string JoinVolumePath(const std::string& mountpoint, std::string_view volume_path) {
  // Only the exact "\" returns the mount point unchanged; "\.." also ends at the root but returns
  // the cleaned mount point (677), e.g. "/mnt/x" for "/mnt/x/".
  if (volume_path == "\\") return mountpoint;
  std::string out = VolumeJoinBase(mountpoint);
  const size_t sep = out.size();
  AppendVolumeRelative(out, volume_path);
  if (out.size() == sep) return CleanPath(mountpoint);
  return out;
}

std::string RecordedFolderPath(const std::string& mountpoint, std::string_view volume_path) {
  std::string out;
  RecordedFolderPaths(mountpoint).Into(out, volume_path);
  return out;
}

RecordedFolderPaths::RecordedFolderPaths(const std::string& mountpoint)
    : root_(CleanPath(mountpoint)), base_(VolumeJoinBase(mountpoint)) {}

void RecordedFolderPaths::Into(std::string& out, std::string_view volume_path) const {
  // The parent by volume-relative rules: up to the last separator, joined
  // below the mount point as JoinVolumePath joins (a ".." stops at the
  // mount point); the mount point itself when nothing is left of it.
  const size_t cut = volume_path.find_last_of('\\');
  // "\dir\file" has the parent "\dir", and "\file" or "file" have none, which leads to root_ at
  // 700.
  const std::string_view parent = cut == std::string_view::npos ? std::string_view() : volume_path.substr(0, cut);
  // One allocation at most, for a string that had none.
  out.reserve(std::max(base_.size() + parent.size(), root_.size()));
  // assign keeps the capacity reserved above, so the append writes without reallocating.
  out.assign(base_);
  AppendVolumeRelative(out, parent);
  if (out.size() == base_.size()) out.assign(root_);
}

std::string GetComparablePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      // ASCII is lowered directly; bytes from 0x80 go through the UTF-8 decoder and ICU.
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    // Every character to its simple lower case; a byte that is not valid
    // UTF-8 becomes U+FFFD.
    utf8::Decoded d = utf8::DecodeRune(path.substr(i));
    utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.size;
  }
  return out;
}

std::vector<std::string> GetRelativePaths(const std::string& mountpoint, const std::vector<std::string>& paths) {
  // Lower-cased and split by "\", like the paths it is compared with, so "/mnt/Data" becomes
  // "\mnt\data\".
  std::string vol = GetComparablePath(Replaced(mountpoint, '/', '\\'));
  if (vol.empty() || vol.back() != '\\') vol.push_back('\\');
  // The mount point as Linux writes it, without its trailing separator.
  std::string_view bare(vol.data(), vol.size() - 1);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::string q = GetComparablePath(Replaced(p, '/', '\\'));
    // A path with a leading "*" is passed on without its star; a path that is neither starred nor
    // at or below the mount point is dropped.
    if (StartsWith(q, "*")) {
      out.push_back(q.substr(1));
    } else if (StartsWith(q, vol)) {
      // "/mnt/data/X" under the mount "/mnt/data" gives "\x", lower case included.
      out.push_back("\\" + q.substr(vol.size()));
    } else if (!bare.empty() && q == bare) {
      out.push_back("\\");
    }
  }
  return out;
}

std::string EscapeVolumeName(std::string_view volume_name) {
  // Examples: `\\?\C:\` loses its trailing "\", then the `\\?\` prefix, then ":", and gives "C".
  std::string name = CleanPath(volume_name);
  if (!name.empty() && name.back() == '\\') name.pop_back();
  std::string out;
  out.reserve(name.size());
  std::string_view s = name;
  size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    if (StartsWith(rest, "\\\\.\\") || StartsWith(rest, "\\\\?\\")) {
      i += 4;
    } else if (StartsWith(rest, "\\\\")) {
      i += 2;
    } else {
      char c = s[i++];
      switch (c) {
        case '<': case '>': case ':': case '"': case '|': case '?': case '*':
          break;
        case '/': case '\\':
          out.push_back('_');
          break;
        default:
          out.push_back(c);
      }
    }
  }
  return out;
}

bool IsEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsRecordedPath(std::string_view path) {
  // Rooted and without ".", ".." or NUL in any element; empty elements, as in "/" or "/a//b", are
  // accepted.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    if (element == "." || element == "..") return false;
    i = end + 1;
  }
  return true;
}

// Examples: no base gives the cleaned recorded path; the base "/restore" and "/home/u/f" give
// "/restore/home/u/f"; "/../x" is cleaned to "/x" before it is joined, so it cannot climb above
// the base.
std::string RestoreTargetPath(const std::optional<std::string>& base, std::string_view recorded) {
  std::string clean = CleanPath(recorded);
  if (!base) return clean;
  std::string_view rel = clean;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // An empty base puts the path below the working folder, and "." stands for the root itself.
  if (base->empty()) return rel.empty() ? std::string(".") : CleanPath(rel);
  if (rel.empty()) return CleanPath(*base);
  return CleanPath(*base + "/" + std::string(rel));
}

bool IsAtOrBelow(std::string_view root, std::string_view path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  // The working folder: every cleaned relative path that does not climb.
  if (root == ".") {
    return !path.empty() && path.front() != '/' && path != ".." && !StartsWith(path, "../");
  }
  if (!StartsWith(path, root)) return false;
  // The check needs a "/" right after the prefix, so "/a" covers "/a/b" but not "/ab".
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string RelativeTo(std::string_view root, std::string_view path) {
  if (root == ".") return path == "." ? std::string() : std::string(path);
  // A path no longer than the root (the root itself) has the empty relative form; the caller is
  // expected to have checked IsAtOrBelow first.
  if (path.size() <= root.size()) return {};
  std::string_view rest = path.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace strova::filesystem
