#include "testsupport/other_user.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace strova::testsupport {

bool CanTestAsOtherUser() { return ::geteuid() == 0; }

bool AsOtherUser(const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Raw system calls: the child of a threaded process does only what is
    // safe there (glibc's set*id would signal threads that are gone).
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(2);
    }
    ::_exit(act() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OtherUserCanRead(const std::string& path) {
  const char* p = path.c_str();
  return AsOtherUser([p] {
    return ::syscall(SYS_openat, AT_FDCWD, p, O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0;
  });
}

}  // namespace strova::testsupport
