#include "sinkkit/seed_file.h"

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/private_files.h"

namespace strova::sinkkit {

const Error kErrLineTooLong = Error::New("token too long");

namespace {

// A line must fit the reader's 64 KiB buffer: at most 65535 bytes before its
// line feed.
constexpr size_t kMaxLine = 65536;
// A seed file holds a few settings; 4 MiB is far beyond any real one.
constexpr size_t kMaxSeedFileSize = 4 << 20;

// The blanks of the line grammar. The vertical tab is deliberately not one.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

size_t SkipWord(std::string_view s, size_t i) {
  while (i < s.size() && IsWord(s[i])) ++i;
  return i;
}

struct Line {
  bool header = false;
  std::string_view name;   // the section name or the key
  std::string_view value;  // entries only
};

// Matches `[name]` or `key = value`, each with optional blanks around; the
// value is everything after the first '=' with blanks at both ends removed.
std::optional<Line> MatchLine(std::string_view s) {
  size_t i = SkipBlanks(s, 0);
  if (i < s.size() && s[i] == '[') {
    size_t end = SkipWord(s, i + 1);
    if (end > i + 1 && end < s.size() && s[end] == ']' && SkipBlanks(s, end + 1) == s.size()) {
      return Line{true, s.substr(i + 1, end - i - 1), {}};
    }
    return std::nullopt;  // '[' cannot start a key either
  }
  size_t key_end = SkipWord(s, i);
  if (key_end == i) return std::nullopt;
  size_t eq = SkipBlanks(s, key_end);
  if (eq == s.size() || s[eq] != '=') return std::nullopt;
  size_t v = SkipBlanks(s, eq + 1);
  size_t v_end = s.size();
  while (v_end > v && IsBlank(s[v_end - 1])) --v_end;
  return Line{false, s.substr(i, key_end - i), s.substr(v, v_end - v)};
}

}  // namespace

Result<std::vector<GroupKeyValue>> ParseInitializationFile(const std::string& path,
                                                           bool* others_may_read) {
  // The file decides where the agent enrols and whether it checks the
  // service's certificate: a FIFO (which would block), a device, another
  // user's file, or one that anyone but root could change on its way, is
  // refused; the size is capped, since a huge file would otherwise be read
  // for ever.
  mode_t mode = 0;
  auto [file, oerr] = platform::fs::OpenProtectedFile(path, "seed file", &mode);
  if (oerr) return Wrap(oerr, "failed to open file - ");
  if (others_may_read != nullptr) *others_may_read = (mode & 044) != 0;
  auto [text, rerr] = platform::fs::ReadCapped(file.Get(), kMaxSeedFileSize, path);
  if (rerr) return Wrap(rerr, "error reading file - ");

  std::vector<GroupKeyValue> out;
  std::string group;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() >= kMaxLine) return Wrap(kErrLineTooLong, "error reading file - ");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto m = MatchLine(line);
    if (!m) continue;
    if (m->header) {
      group.assign(m->name);
    } else {
      out.push_back(GroupKeyValue{group, std::string(m->name), std::string(m->value)});
    }
  }
  return out;
}

}  // namespace strova::sinkkit
