#include "platform/boot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

namespace strova::platform {
namespace {

std::string ReadBootId() {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  // A UUID in its text form; anything else is not trusted to tell boots
  // apart.
  if (id.size() != 36) return {};
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return {};
  }
  return id;
}

}  // namespace

std::string BootId() {
  static const std::string id = ReadBootId();
  return id;
}

}  // namespace strova::platform
