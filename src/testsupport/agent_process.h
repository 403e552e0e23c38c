// The built agent program run as a child process, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/read_all.h"

namespace strova::testsupport {

// Polls, with a generous bound, until pred holds.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

class AgentProcess {
 public:
  // Starts `binary` with `args` (after its path) and the test's environment
  // changed by `env` (an empty value removes a variable), no signal
  // blocked; standard output and error go to `output`.
  AgentProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::string output);
  // Kills the process when it still runs.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Signal(int signo) const;
  // The exit code (negative: the signal that ended it), or none when it did
  // not end within the bound.
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Without waiting: the exit code once the process has ended (as Wait
  // gives it, also to a later Wait), none while it runs.
  std::optional<int> Exited();
  std::string Output() const { return ReadAll(std::filesystem::path(output_)); }
  // Waits until the output holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // once the ended process is reaped
  std::string output_;
};

}  // namespace strova::testsupport
