// The telemetry upload: the system's System and Application event logs and
// the agent's daily log files of the last days, packed into one zip bundle
// that streams to the storage service while it is written (nothing is
// staged on disk).
//
// The zip leaves in messages of exactly 1 MiB, the last one the rest (never
// an empty one); each repeats the asset, bundle and bundle key. One
// 600-second deadline covers the whole upload. The upload has succeeded only
// when the service, asked after the stream is half-closed, accepts it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/env.h"
#include "agent/rpc/service_connector.h"
#include "core/context.h"
#include "core/io.h"
#include "core/result.h"
#include "core/timeval.h"

namespace strova::tasks {

// The most daily log files that can exist at once, so more days are never
// asked for: the clean-up keeps the files of the last five days by their
// dates read as midnight UTC, so east of UTC, in the hours after local
// midnight, the file of a sixth day is still there.
inline constexpr int32_t kMaxTelemetryDays = 6;

struct TelemetryRequest {
  std::string StorageHost;  // the task's storage deployment
  std::string AssetId;      // this agent, sent as asset_id
  int32_t Days = 0;         // days of agent log files, today first
  std::string BundleKey;    // already unwrapped, sent as bundle_key
  std::string AccessToken;  // storage token for the stream
  std::string BundleId;     // sent as bundle_id
};

// A byte sink over the open stream: each Write sends one message carrying a
// copy of the bytes and reports their full length with the send's error.
class StreamWriter : public Writer {
 public:
  StreamWriter(helpers::DataStorage_SendTelemetryClient& stream, std::string assetId,
               std::string bundleId, std::string bundleKey)
      : stream_(stream),
        assetId_(std::move(assetId)),
        bundleId_(std::move(bundleId)),
        bundleKey_(std::move(bundleKey)) {}

  Result<size_t> Write(std::string_view p) override;

 private:
  helpers::DataStorage_SendTelemetryClient& stream_;
  std::string assetId_;
  std::string bundleId_;
  std::string bundleKey_;
};

// Where the upload's files and dates come from.
struct TelemetrySources {
  // The event log folder (data::GetWinEvtLogsDirectory).
  std::function<Result<std::string>()> event_logs_directory;
  // The wall clock (agent::Env::now); dates are taken in the local zone.
  std::function<Time()> now;
};
// The machine's folders and clock.
TelemetrySources SystemTelemetrySources();

// Packs and uploads the bundle. `Days` is capped at kMaxTelemetryDays; 0 or
// less sends no agent log. A failure to reach the event logs is logged and
// the agent logs still go; a failure to find the data directory
// (env.data_directory, which holds the daily logs) or to add the agent logs,
// a failed close of the zip or a rejected stream fails the upload.
Error SendTelemetry(const Ctx& ctx, const TelemetryRequest& req,
                    helpers::ServiceClientCreator& creator, const agent::Env& env,
                    const TelemetrySources& sources);

// "log-DD-MM-YYYY.log" of `now` and the days before it, 24 hours apart in
// local time, today first; at most kMaxTelemetryDays names.
std::vector<std::string> LogFileNames(const Time& now, int32_t days);

}  // namespace strova::tasks
