// The progress report of one volume's backup: every 60 seconds from the
// start of the volume's processing, the volume's statistics are logged,
// shown to the tray and sent to the control service. The control service
// answers with status code 1001 to ask for the backup to stop; the backup
// then ends cancelled and stays resumable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/status/status.h"
#include "agent/backup/backup_stats.h"
#include "agent/rpc/service_clients.h"
#include "agent/rpc/service_connector.h"
#include "agent/backup/tree_opener.h"
#include "core/context.h"
#include "core/timeval.h"
#include "filesystem/volumes.h"
#include "sinkkit/ticker.h"

namespace strova::tasks {

inline constexpr std::chrono::seconds kProgressReportInterval{60};

// What one volume's report works on; everything referred to outlives the
// ticker that runs the report.
struct ProgressReportParams {
  filesystem::Volume Volume;
  std::string BackupID;
  // All eligible volumes of the backup, and this one's 0-based position.
  int32_t volume_count = 0;
  int32_t volume_index = 0;
  status::StatusNotifier* notifier = nullptr;
  // The backup's control client, shared with the backup's own calls.
  helpers::CommanderClient* Commander = nullptr;
  // Cancels the whole backup.
  CancelFunc backup_cancel;
  TreeOpener open_tree;
  // Errors counted but not yet in the volume's record; may be null.
  const helpers::ErrorCounter* errors = nullptr;
  // The report period, also the divisor of the speed.
  std::chrono::nanoseconds Interval = kProgressReportInterval;
  // The deadline of the report's calls.
  std::chrono::nanoseconds call_timeout = helpers::GRPC_TIMEOUT;
  // The agent's time sent with each report.
  std::function<Time()> now = &Time::Now;
};

class ProgressReport {
 public:
  explicit ProgressReport(ProgressReportParams params) : p_(std::move(params)) {}

  // The number of entries of the change list, once the comparison has made
  // it; until then (and for an empty list) the volume counts as scanning.
  void SetChangeCount(size_t n) { changes_.store(n, std::memory_order_relaxed); }

  // One report. Its service calls run under `ctx` (each with the 600-second
  // deadline); one thread at a time.
  void Report(const Ctx& ctx);

 private:
  ProgressReportParams p_;
  std::atomic<size_t> changes_{0};
  uint64_t lastProcessedBytes_ = 0;
};

// Runs a report every interval on a thread of its own, the first one
// interval after the start. Close (and the destructor) cancels the context
// that the report's calls run under, so a call waiting for the control
// service ends at once, and waits until a running report has returned:
// afterwards the report is neither running nor will it run again.
class ProgressTicker {
 public:
  ProgressTicker(const Ctx& ctx, std::chrono::nanoseconds interval,
                 std::function<void(const Ctx&)> report);
  ~ProgressTicker() { Close(); }
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  void Close();

 private:
  CancelFunc cancel_;
  std::unique_ptr<sinkkit::Ticker> ticker_;
};

}  // namespace strova::tasks
