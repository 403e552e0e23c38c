// The agent's one status record for the tray program, and the notifier
// every part of the agent reports through. The tray reads the record and
// asks for backups over the local socket of status/ipc.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/status/ipc/ipc_server.h"
#include "core/context.h"
#include "core/result.h"
#include "core/timeval.h"
#include "core/version.h"

namespace strova::status {

// The version the tray is shown.
inline constexpr const char* AGENT_VERSION = kAgentVersion;

// A state of the agent as the tray shows it; any number is a state, the
// named ones are below.
class State {
 public:
  constexpr State() = default;
  constexpr State(int64_t v) : v_(v) {}  // NOLINT: implicit by design
  constexpr int64_t Value() const { return v_; }

  bool IsError() const;
  // Kept though nothing in the agent calls it: part of the agreed state.
  bool IsBackupAllowed() const;
  // "Stopped", "Scanning files", ...; "Undefined" for unnamed values.
  std::string String() const;

  friend constexpr auto operator<=>(State, State) = default;

 private:
  int64_t v_ = 0;
};

inline constexpr State Stopped{0};
inline constexpr State Starting{1};
inline constexpr State Unpaired{2};
inline constexpr State Paused{3};
inline constexpr State Idle{4};
inline constexpr State Scanning{5};
inline constexpr State BackingUp{6};
inline constexpr State Restoring{7};
inline constexpr State ConnectionError{8};
inline constexpr State ConfigError{9};
inline constexpr State BackUpError{10};
inline constexpr State RestoreError{11};

// The record served to the tray, members in JSON order.
struct AgentStatus {
  std::string AgentID;    // "agent_id"
  std::string TenantID;   // "tenant_id"
  std::string Version;    // "version"
  status::State State;    // "state"
  float Progress = 0;     // "progress"
  uint64_t Speed = 0;     // "speed"
  std::string ErrorMsg;   // "error_msg"
  Time LastBackup;        // "last_backup"; the zero time before the first backup

  // Compact JSON; fails for values JSON cannot hold (a non-finite progress,
  // a last-backup year outside 0..9999).
  Result<std::string> ToJSON() const;
};

// The tray's request.
using Command = int64_t;
inline constexpr Command CmdStatus = 0;
inline constexpr Command CmdBackupNow = 1;

struct AgentCommand {
  Command Id = CmdStatus;
};

// Decodes {"Id": n}: the member name matches in any letter case, other
// members are ignored, a missing or null Id is CmdStatus.
Result<AgentCommand> DecodeAgentCommand(std::string_view request);

class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;

  // Whether the tray asked for a backup; the request is cleared in the same step.
  virtual bool IsBackupNow() = 0;
  virtual void SetAgentID(std::string id) = 0;
  // Stores the state and the message, whatever the state.
  virtual void SetError(State state, std::string msg) = 0;
  virtual void SetLastBackup(Time last_backup) = 0;
  virtual void SetProgress(float progress) = 0;
  virtual void SetSpeed(uint64_t speed) = 0;
  // Scanning zeroes progress and speed; a non-error state clears the message.
  virtual void SetState(State state) = 0;
  virtual void SetTenantID(std::string id) = 0;
};

// The record behind a lock, and the tray's request handler.
class implStatusNotifier : public StatusNotifier {
 public:
  bool IsBackupNow() override;
  void SetAgentID(std::string id) override;
  void SetError(State state, std::string msg) override;
  void SetLastBackup(Time last_backup) override;
  void SetProgress(float progress) override;
  void SetSpeed(uint64_t speed) override;
  void SetState(State state) override;
  void SetTenantID(std::string id) override;

  // Answers one tray request: the status JSON, an empty reply for a backup
  // request, an error (no reply) for anything else.
  Result<std::string> handleConnection(std::string_view request);

  // A consistent copy of the record.
  AgentStatus Snapshot() const;

 private:
  mutable std::mutex mu_;
  AgentStatus status_;
  std::atomic<bool> backup_now_request_{false};
};

// Creates the notifier and starts the tray server under ctx; the server's
// error is returned unchanged (another agent serving the socket included).
// The server stops when ctx ends or the notifier is destroyed.
Result<std::shared_ptr<StatusNotifier>> CreateIPCStatusNotifier(const Ctx& ctx,
                                                                ipc::ServerOptions opts = {});

}  // namespace strova::status
