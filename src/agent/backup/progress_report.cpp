/*
 * Builds and sends one volume's progress report, and runs such reports on a timer. Report reads
 * the volume's statistics record from a freshly opened tree, adds errors not yet folded in, and
 * updates the tray notifier: scanning while no change count is set, otherwise state, percentage
 * and speed. It then sends the same figures to the control service. ProgressTicker calls a report
 * function every interval under a context of its own, and Close cancels that context before
 * waiting for a running report.
 */
#include "agent/backup/progress_report.h"

#include "agent/rpc/service_connector.h"
#include "agent/rpc/scope_guards.h"
#include "controlrpc/control.h"
#include "log/log.h"
#include "sinkkit/sizes.h"

namespace strova::tasks {

void ProgressReport::Report(const Ctx& ctx) {
  log::Debug("Updating backup status");

  auto [db, oerr] = p_.open_tree(p_.Volume.Mountpoint);
  if (oerr) {
    log::Warn("Failed to create volume tree data provider", "error", oerr);
    return;
  }
  // The tree is opened anew on each report and closed on every return path below.
  Closer<tree::VolumeIndexProvider> closer{db.get()};

  auto [stats, serr] = helpers::GetBackupStats(p_.BackupID, *db);
  // On a failed read the report still goes out; the test UnreadableRecordReportsZeros shows a
  // total of 0 being sent.
  if (serr) log::Warn("Failed to get backup stats", "error", serr);
  // Errors counted since the last batch are not in the record yet.
  if (p_.errors != nullptr) stats.ErrorCount += p_.errors->Pending();

  // A change count of 0 means either no list yet or an empty list; both report as scanning.
  bool scanning = changes_.load(std::memory_order_relaxed) == 0;
  log::Info("Volume backup is in progress", "guid", p_.Volume.GUID, "mountpoint",
            p_.Volume.Mountpoint, "scanning", scanning, "files", stats.TotalFiles, "bytes",
            sinkkit::ReadableSize(stats.TotalBytes), "processed",
            sinkkit::ReadableSize(stats.ProcessedBytes), "sent", sinkkit::ReadableSize(stats.SentBytes));

  uint64_t speed = 0;
  if (scanning) {
    p_.notifier->SetState(status::Scanning);
  } else {
    p_.notifier->SetState(status::BackingUp);
    // A zero total would divide by zero, so no percentage is shown. Example: 250 of 1000 bytes
    // gives 25.
    if (stats.TotalBytes > 0) {
      float progress = static_cast<float>(stats.ProcessedBytes) / static_cast<float>(stats.TotalBytes) *
                       100.0f;
      p_.notifier->SetProgress(progress);
    }
    // The first report after scanning only records the baseline. Example with the 60-second
    // interval: 250 then 670 bytes gives (670 - 250) / 60 = 7 bytes per second.
    if (lastProcessedBytes_ > 0) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(p_.Interval).count();
      if (secs < 1) secs = 1;
      // A count below the previous one (a record that could not be read
      // this time) shows no speed rather than a wrapped-around one.
      if (stats.ProcessedBytes > lastProcessedBytes_) {
        speed = (stats.ProcessedBytes - lastProcessedBytes_) / static_cast<uint64_t>(secs);
      }
      p_.notifier->SetSpeed(speed);
    }
    // The baseline is taken even when the count went down, so the next speed is measured from this
    // value.
    lastProcessedBytes_ = stats.ProcessedBytes;
  }

  controlrpc::UpdateBackupRequest request;
  request.set_backup_id(p_.BackupID);
  request.set_volume_count(p_.volume_count);
  request.set_volume_id(p_.volume_index);
  request.set_volume_name(p_.Volume.Mountpoint);
  request.set_total_size(static_cast<int64_t>(stats.TotalBytes));
  request.set_processed_size(static_cast<int64_t>(stats.ProcessedBytes));
  request.set_current_file(stats.ActiveFile);
  request.set_sent_size(static_cast<int64_t>(stats.SentBytes));
  request.set_changed_files(static_cast<int64_t>(stats.TotalFiles));
  request.set_error_count(static_cast<int64_t>(stats.ErrorCount));
  Time now = p_.now();
  request.mutable_agent_time()->set_seconds(now.Unix());
  request.mutable_agent_time()->set_nanos(now.Nanosecond());
  request.set_current_speed(static_cast<int64_t>(speed));

  auto [callCtx, release] = WithTimeout(ctx, p_.call_timeout);
  auto [authorized, aerr] = p_.Commander->Authorize(callCtx);
  if (aerr) {
    release();
    log::Warn("failed to authorize commander client", "error", aerr);
    return;
  }
  Error uerr = p_.Commander->UpdateBackup(authorized, request).err;
  release();
  if (!uerr) return;
  // Only the paused code cancels the whole backup; any other failure is just logged and the next
  // tick tries again.
  if (CodeOf(uerr) == controlrpc::CodePaused) {
    log::Info("Backup cancelation requested by C&C");
    p_.backup_cancel();
    return;
  }
  log::Warn("Failed to send commander update backup request", "error", uerr);
}

ProgressTicker::ProgressTicker(const Ctx& ctx, std::chrono::nanoseconds interval,
                               std::function<void(const Ctx&)> report) {
  auto [reportCtx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  // The Done check keeps a tick that fires after cancellation from starting a report.
  ticker_ = sinkkit::CreateTicker(interval, [report_ctx = reportCtx, report = std::move(report)] {
    if (!report_ctx->Done()) report(report_ctx);
  });
}

void ProgressTicker::Close() {
  // Cancelling first ends a call still waiting on the service, so the wait in the reset below does
  // not last until the call's deadline.
  if (cancel_) cancel_();
  // Destroying the ticker waits for a report that is still running.
  ticker_.reset();
}

}  // namespace strova::tasks
