/*
 * Turns mountinfo text into MountEntry values. Each line is split on spaces and its fixed fields
 * are read, then the "-" separator is found after any optional tags, and the type, source and
 * superblock options are taken from after it. Path-like fields have their octal escapes undone,
 * and a line that fails any check is skipped rather than reported.
 */
#include "platform/fs/mountinfo.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace strova::platform::fs {
namespace {

// Runs of spaces count as one separator, so leading, trailing or doubled spaces give no empty
// field.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Matches one whole comma-separated item, so "relatime" never counts as "ro". The loop runs while
// i <= size so that the last item is checked: "rw,ro" tests "rw" and then "ro".
bool HasOption(std::string_view options, std::string_view want) {
  size_t i = 0;
  while (i <= options.size()) {
    size_t comma = options.find(',', i);
    if (comma == std::string_view::npos) comma = options.size();
    if (options.substr(i, comma - i) == want) return true;
    i = comma + 1;
  }
  return false;
}

// "254:0" gives 254 and 0. Each side must be digits up to its end, so "8:1x" and ":5" are
// rejected.
bool ParseDev(std::string_view field, uint32_t* major, uint32_t* minor) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = std::from_chars(field.data(), field.data() + colon, *major);
  auto b = std::from_chars(field.data() + colon + 1, field.data() + field.size(), *minor);
  return a.ec == std::errc() && a.ptr == field.data() + colon && b.ec == std::errc() &&
         b.ptr == field.data() + field.size();
}

}  // namespace

bool MountEntry::ReadOnly() const { return HasOption(mount_options, "ro") || HasOption(super_options, "ro"); }

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // Only a backslash followed by three octal digits is an escape: "\040" gives 4*8 = 32, a
    // space. A backslash with fewer digits, or with other characters, is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) &&
        oct(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string_view> f = SplitFields(line);
    // Six fixed fields, the separator, the type and the source make nine at least.
    if (f.size() < 9) continue;
    // Optional tags sit between the options at index 5 and the separator. With "shared:1" at 6,
    // the "-" is at 7, the type at 8, the source at 9 and the super options at 10.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    // A line with no separator, or without both type and source after it, is skipped; the super
    // options alone may be missing.
    if (sep + 2 >= f.size()) continue;
    MountEntry e;
    auto id = std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.mount_id);
    if (id.ec != std::errc() || id.ptr != f[0].data() + f[0].size()) continue;
    if (!ParseDev(f[2], &e.major, &e.minor)) continue;
    e.root = UnescapeMountField(f[3]);
    e.mount_point = UnescapeMountField(f[4]);
    e.mount_options = std::string(f[5]);
    e.fs_type = UnescapeMountField(f[sep + 1]);
    e.source = UnescapeMountField(f[sep + 2]);
    e.super_options = sep + 3 < f.size() ? std::string(f[sep + 3]) : std::string();
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<MountEntry>> ReadMountInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno(errno, "open " + path + ": ");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::FromErrno(errno, "read " + path + ": ");
  return ParseMountInfo(ss.str());
}

}  // namespace strova::platform::fs
