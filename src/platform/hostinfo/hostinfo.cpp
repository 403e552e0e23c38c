/*
 * Answers the host queries from Linux sources: gethostname for the name, getifaddrs for the
 * interfaces, localtime_r for the zone and an os-release file for the product name. Interfaces
 * folds every getifaddrs entry into one record per device, then sorts addresses and devices so
 * that the kernel's dump order never shows in the result. ProductName reads its file through
 * ReadSmallFile, which accepts only a regular file of bounded size, and unquotes the PRETTY_NAME
 * value with UnquoteValue. The os-release path is process-wide state guarded by os_release_mu.
 */
#include "platform/hostinfo/hostinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/fs/errors.h"

namespace strova::platform::hostinfo {
namespace {

// Guards os_release_path; SetOsReleasePath writes it and ProductName copies it.
std::mutex os_release_mu;
std::string os_release_path;  // empty: the system's files

int PrefixLength(const sockaddr* mask, int family) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Reads a small regular file whole; os-release is a few hundred bytes.
Result<std::string> ReadSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO; the regular-file check
  // below then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fs::ErrnoFor(errno, "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fs::ErrnoFor(e, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("read " + path + ": not a regular file");
  }
  // The check follows each append, so up to 65536 bytes pass and the first read that goes beyond
  // fails the whole call.
  constexpr size_t kLimit = 1 << 16;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fs::ErrnoFor(e, "read", path);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (out.size() > kLimit) {
      ::close(fd);
      return Error::New("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

// The value of one os-release assignment: shell-like quoting with "..." or
// '...', backslash escapes inside double quotes and outside quotes.
std::string UnquoteValue(std::string_view v) {
  std::string out;
  char quote = 0;
  // Example: "Escaped \"x\"" yields Escaped "x". Inside single quotes a backslash is kept as it
  // is, a backslash at the very end is kept, and an unclosed quote runs to the end of the value.
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out.push_back(c);
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out.push_back(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> HostName() {
  // gethostname gets one byte less than the buffer, and the buffer starts zeroed, so buf stays
  // NUL-terminated even when the name is cut.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::FromErrno(errno, "gethostname: ");
  std::string name(buf);
  // "node7.lan" becomes "node7"; a name without a dot stays whole.
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::FromErrno(errno, "getifaddrs: ");
  std::map<std::string, Interface> by_name;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // An IPv4 address with a label ("eth0:1") belongs to its device.
    std::string name = a->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // Every entry of one device, labelled or not, goes into the same record. The first entry sets
    // its name and index, and if_nametoindex gives 0 for a name the kernel no longer knows.
    Interface& itf = by_name[name];
    if (itf.name.empty()) {
      itf.name = name;
      itf.index = static_cast<int>(::if_nametoindex(name.c_str()));
    }
    // The flags are ORed over the device's entries, so one entry marked up makes the whole device
    // up. Entries without an address still count here.
    itf.up = itf.up || (a->ifa_flags & IFF_UP) != 0;
    itf.loopback = itf.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen is clamped to the 8-byte sll_addr array; an Ethernet link gives 6 bytes.
      size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      itf.hardware_address.assign(reinterpret_cast<const char*>(ll->sll_addr), n);
    } else if (family == AF_INET || family == AF_INET6) {
      InterfaceAddress addr;
      addr.family = family;
      if (family == AF_INET) {
        std::memcpy(addr.bytes.data(),
                    &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      } else {
        std::memcpy(addr.bytes.data(),
                    &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      }
      if (a->ifa_netmask != nullptr) {
        addr.has_prefix = true;
        addr.prefix_length = PrefixLength(a->ifa_netmask, family);
      }
      itf.addresses.push_back(addr);
    }
  }
  ::freeifaddrs(list);

  std::vector<Interface> out;
  out.reserve(by_name.size());
  for (auto& [name, itf] : by_name) {
    std::sort(itf.addresses.begin(), itf.addresses.end(),
              [](const InterfaceAddress& x, const InterfaceAddress& y) {
                if (x.family != y.family) return x.family == AF_INET;
                if (x.bytes != y.bytes) return x.bytes < y.bytes;
                return x.prefix_length < y.prefix_length;
              });
    out.push_back(std::move(itf));
  }
  // The map yields the devices by name; this reorders them by index, and the name breaks ties such
  // as two devices with index 0.
  std::sort(out.begin(), out.end(), [](const Interface& x, const Interface& y) {
    if (x.index != y.index) return x.index < y.index;
    return x.name < y.name;
  });
  return out;
}

TimeZone LocalTimeZone(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  TimeZone zone;
  // A time that cannot be converted is reported as UTC with no offset.
  if (::localtime_r(&t, &tm) == nullptr) return {"UTC", 0};
  zone.name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  zone.offset_seconds = tm.tm_gmtoff;
  return zone;
}

void SetOsReleasePath(std::string path) {
  std::lock_guard lock(os_release_mu);
  os_release_path = std::move(path);
}

Result<std::string> ProductName() {
  std::string override_path;
  {
    std::lock_guard lock(os_release_mu);
    override_path = os_release_path;
  }
  Result<std::string> text;
  if (!override_path.empty()) {
    text = ReadSmallFile(override_path);
  } else {
    text = ReadSmallFile("/etc/os-release");
    // Only a missing /etc/os-release falls back; any other error there is returned as it is.
    if (text.err && fs::IsNotFound(text.err)) text = ReadSmallFile("/usr/lib/os-release");
  }
  if (text.err) return text.err;
  std::string name = "Linux";
  size_t pos = 0;
  const std::string& s = text.value;
  // Each line is trimmed of spaces and tabs at both ends and of a trailing CR. A later PRETTY_NAME
  // line replaces an earlier one, and "# PRETTY_NAME=x" does not match the key.
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.substr(0, kKey.size()) == kKey) name = UnquoteValue(line.substr(kKey.size()));
  }
  return name;
}

uint32_t BuildNumber() { return 0; }

}  // namespace strova::platform::hostinfo
