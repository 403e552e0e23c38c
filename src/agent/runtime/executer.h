// The main loop: the agent's control state machine (Register, Deploy, Sync),
// one step per call, run by the start-up under the retry loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/agent_config_provider.h"
#include "agent/runtime/runner.h"
#include "agent/runtime/services.h"
#include "agent/status/status.h"
#include "agent/rpc/service_connector.h"
#include "agent/runtime/timings.h"
#include "core/context.h"
#include "core/timeval.h"

namespace strova::agent {

enum AgentState : uint8_t { Register = 0, Deploy = 1, Sync = 2 };

struct AgentExecuter {
  AgentState state = Register;
  std::shared_ptr<helpers::ServiceClientCreator> service_creator;
  std::shared_ptr<AgentConfigProvider> config_creator;
  std::shared_ptr<status::StatusNotifier> status_notifier;
  // When the last successful sync finished, on the steady clock; none at
  // start, so the first Sync step syncs at once.
  std::optional<Clock::time_point> last_sync;
  std::shared_ptr<Runner> task_runner;
  std::shared_ptr<Runner> backup_runner;
  std::shared_ptr<Runner> log_runner;

  Services services;
  Timings timings;
  // How the agent reaches the machine (the data directory for the backup
  // runner); the run's record, which outlives the executer.
  const Env* env = nullptr;

  // One step of the current state: no error, helpers::ErrWantSleep, or the
  // failure.
  Error Run(const Ctx& ctx);
  // True when no runner is running.
  bool IsDone() const;
  // Waits for every runner's thread.
  void JoinRunners();

 private:
  // A stored last backup time later than now (the wall clock was set back
  // since it was stored, or was ahead then) and the time it is taken as.
  struct FutureLastBackup {
    Time stored;
    Time taken_as;
  };

  Error StepRegister(const Ctx& ctx, data::AgentConfig& cfg, data::AgentSecrets& secrets);
  Error StepDeploy(const Ctx& ctx, data::AgentConfig& cfg, data::AgentSecrets& secrets);
  Error StepSync(const Ctx& ctx, data::AgentConfig& cfg, data::AgentSecrets& secrets);
  // Logs the failure and shows it with `shown` on the status; gives it back.
  Error Report(status::State shown, std::string_view msg, const Error& err);
  // Replaces a finished runner of a kind, joining its thread.
  static void Replace(std::shared_ptr<Runner>& slot, std::shared_ptr<Runner> next);
  // The last backup time the schedule counts from: the stored one, or now
  // when the stored one lies ahead of now (told once per stored value).
  Time ScheduleFrom(const Time& stored, const Time& now);

  std::optional<FutureLastBackup> future_last_backup_;
};

}  // namespace strova::agent
