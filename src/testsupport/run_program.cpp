/*
 * Runs a program through posix_spawnp with no shell, with standard input from /dev/null and
 * standard output and error sharing one pipe. The parent reads that pipe to its end before it
 * waits, so a child that fills the pipe cannot stall. The sqlite3 helpers are single calls to it.
 */
#include "testsupport/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace strova::testsupport {

ProgramRun RunProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  if (argv.empty()) return run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is already closed, so read returns 0 once the child's fds 1 and 2
  // close. A failed spawn leaves started false and Status -1.
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.started = true;
    // This is the raw wait status: exit code 1 is stored as 256, so only 0 is a clean exit.
    run.Status = status;
  }
  ::close(fds[0]);
  return run;
}

bool HaveSqlite3() {
  const ProgramRun run = RunProgram({"sqlite3", "-version"});
  return run.started && run.Status == 0;
}

std::string Sqlite3Output(const std::string& path, const std::string& sql) {
  return RunProgram({"sqlite3", path, sql}).output;
}

}  // namespace strova::testsupport
