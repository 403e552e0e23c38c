/*
 * Runs the agent binary as a forked child with a merged environment and its output appended to a
 * file, and follows its end with non-blocking waitpid polls. Exited reaps the child once, keeps
 * the exit code in status_ and sets pid_ to -1, so Signal, Wait and the destructor leave the
 * reaped pid alone. Wait and WaitForOutput poll through Eventually every 20 ms.
 */
#include "testsupport/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace strova::testsupport {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // pred is tested before the deadline check, so even a zero bound tests it once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, std::string output)
    : output_(std::move(output)) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // An inherited variable named in env is dropped here; an empty value in env then leaves it out
    // altogether, while a non-empty one replaces it.
    if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  // These pointers point into argv and envs, which stay alive and unchanged until execve in the
  // child.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // When the output file cannot be opened, no process starts and pid_ stays -1, so Wait returns
  // none and the destructor does nothing.
  if (fd < 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child clears the signal mask it inherited from the test process, so the agent starts
    // with no signal blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(fd);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool AgentProcess::Signal(int signo) const { return pid_ > 0 && ::kill(pid_, signo) == 0; }

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return status_;
  Eventually([&] { return Exited().has_value(); }, bound);
  return status_;
}

std::optional<int> AgentProcess::Exited() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    // A normal exit gives its code; death by a signal gives that signal's number negated.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  return status_;
}

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) const {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, bound);
}

}  // namespace strova::testsupport
