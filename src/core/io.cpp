/*
 * Writes a whole buffer to a file descriptor, looping over partial writes.
 */
#include "core/io.h"

#include <cerrno>
#include <unistd.h>

namespace strova {

const Error kErrEof = Error::New("EOF");

Result<size_t> FdWriter::Write(std::string_view p) { return WriteAll(fd_, p); }

Result<size_t> WriteAll(int fd, std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count returned with the error is what reached the descriptor before the failure.
      return Result<size_t>(done, Error::FromErrno(errno, "write: "));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace strova
