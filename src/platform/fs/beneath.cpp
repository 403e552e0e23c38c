#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace strova::platform::fs {
namespace {

// Cleared after the first ENOSYS so later calls go straight to the fallback.
std::atomic<bool> g_have_openat2{true};

}  // namespace

std::string JoinedPath(const std::string& root, std::string_view relative) {
  std::string p = root;
  if (!relative.empty()) {
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(relative);
  }
  return p;
}

Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view relative, int flags) {
  auto [rootfd, err] = Open(root, O_PATH | O_DIRECTORY);
  if (err) return err;
  return OpenBeneathAt(rootfd.get(), root, relative, flags);
}

Result<UniqueFd> OpenBeneathAt(int rootfd, const std::string& root, std::string_view relative, int flags) {
  std::string rel(relative.empty() ? std::string_view(".") : relative);

  int fd = -1;
  int saved = 0;
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof(how)));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    saved = errno;
    if (fd < 0 && saved == ENOSYS) g_have_openat2.store(false, std::memory_order_relaxed);
  }
  if (!g_have_openat2.load(std::memory_order_relaxed)) {
    do {
      fd = ::openat(rootfd, rel.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    saved = errno;
  }
  if (fd < 0) return Error::FromErrno(saved, "open " + JoinedPath(root, relative) + ": ");
  return UniqueFd(fd);
}

}  // namespace strova::platform::fs
