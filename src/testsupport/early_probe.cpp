// Preloaded into the built agent by the tests of its first instant. Its
// initialiser runs once the program is loaded: after the program's own
// earliest code, before every other library's initialisers and before main,
// so it acts as a signal or a curious local user could right after exec.
//   STROVA_PROBE_CMDLINE=FILE  copies /proc/self/cmdline into FILE
//   STROVA_PROBE_SIGNAL=N      sends signal N to the process
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

void CopyCommandLine(const char* path) {
  int in = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char buf[4096];
  ssize_t n = 0;
  while (in >= 0 && out >= 0 && (n = ::read(in, buf, sizeof buf)) > 0) {
    if (::write(out, buf, static_cast<size_t>(n)) != n) break;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

__attribute__((constructor)) void Probe() {
  if (const char* path = ::getenv("STROVA_PROBE_CMDLINE"); path != nullptr && *path != '\0') {
    CopyCommandLine(path);
  }
  if (const char* sig = ::getenv("STROVA_PROBE_SIGNAL"); sig != nullptr && *sig != '\0') {
    ::kill(::getpid(), ::atoi(sig));
  }
}

}  // namespace
