/*
 * Keeps a duplicate of the starting standard error in an atomic and writes whole lines to it,
 * falling back to descriptor 2 when none was kept.
 */
#include "platform/service/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace strova::platform::service {
namespace {

std::atomic<int> g_kept{-1};

}  // namespace

void KeepStandardError() {
  if (g_kept.load() >= 0) return;
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 up, away from 0 to 2, and closes it on
  // exec; a failed duplicate stores -1, so writes go to descriptor 2.
  g_kept.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
}

void WriteStandardError(std::string_view text) noexcept {
  const int kept = g_kept.load();
  const int fd = kept >= 0 ? kept : STDERR_FILENO;
  auto write_all = [fd](std::string_view p) {
    for (size_t done = 0; done < p.size();) {
      ssize_t n = ::write(fd, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A zero write or a failure other than EINTR drops the rest of the text.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
  write_all(text);
  if (text.empty() || text.back() != '\n') write_all("\n");
}

}  // namespace strova::platform::service
