#include "agent/tasks/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "agent/data/directories.h"
#include "agent/rpc/scope_guards.h"
#include "bundle/zip_bundler.h"
#include "core/text.h"
#include "security/auth/tokens.h"
#include "log/log.h"
#include "tree/path_filter.h"

namespace strova::tasks {
namespace {

// Admits exactly the listed file names at the folder's root, letter case
// ignored: the bundle must never take anything else from the data
// directory (settings with the registration token, the backup history),
// also not a file or folder whose name merely begins with a listed name.
class ExactNames final : public matcher::Matcher {
 public:
  explicit ExactNames(std::vector<std::string> names) {
    for (auto& n : names) names_.push_back(AsciiLower(n));
  }
  bool Match(std::string_view path) const override {
    std::string lower = AsciiLower(path);
    return std::find(names_.begin(), names_.end(), lower) != names_.end();
  }

 private:
  std::vector<std::string> names_;
};

std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

Result<size_t> StreamWriter::Write(std::string_view p) {
  datatransport::TelemetryRequest msg;
  msg.set_asset_id(assetId_);
  msg.set_bundle_id(bundleId_);
  msg.set_bundle_key(bundleKey_);
  msg.mutable_data()->set_data(p.data(), p.size());
  return Result<size_t>(p.size(), stream_.Send(msg));
}

TelemetrySources SystemTelemetrySources() {
  return TelemetrySources{
      .event_logs_directory = [] { return data::GetWinEvtLogsDirectory(); },
      .now = [] { return Time::Now(); },
  };
}

std::vector<std::string> LogFileNames(const Time& now, int32_t days) {
  std::vector<std::string> names;
  int32_t n = std::min(days, kMaxTelemetryDays);
  for (int32_t day = 0; day < n; ++day) {
    Civil c = now.Add(-std::chrono::hours(24) * day).Local().ToCivil();
    char buf[32];
    std::snprintf(buf, sizeof(buf), "log-%02d-%02d-%04d.log", c.day, c.month, c.year);
    names.emplace_back(buf);
  }
  return names;
}

Error SendTelemetry(const Ctx& ctx, const TelemetryRequest& req,
                    helpers::ServiceClientCreator& creator, const agent::Env& env,
                    const TelemetrySources& sources) {
  // One deadline for the stream, every message and the end.
  auto [upload_ctx, cancel] = WithTimeout(ctx, helpers::GRPC_TIMEOUT);
  CancelOnExit cancel_guard{cancel};

  auto [client, cerr] = creator.CreateStorageClient(req.StorageHost);
  if (cerr) return Wrap(cerr, "failed to get storage client - ");
  // Declared after the deadline's guard, so closed before it ends.
  Closer<helpers::StorageClient> close_guard{client.get()};

  auto sctx = auth::AddStorageTokenToContext(upload_ctx, req.AccessToken);
  auto [stream, serr] = client->SendTelemetry(sctx);
  if (serr) return Wrap(serr, "failed to open gRPC stream - ");

  StreamWriter writer(*stream, req.AssetId, req.BundleId, req.BundleKey);
  auto [bundler, berr] = bundle::NewZipBundler(writer);
  if (berr) {
    stream->Cancel();
    return Wrap(berr, "failed to create ZipBundler: ");
  }

  Error failure;
  tree::PathFilter filter;

  if (auto [evt, eerr] = sources.event_logs_directory(); eerr) {
    log::Info("Could not get windows event logs root directory, continuing to get agent logs.");
  } else {
    log::Info("AddFS", "root", evt);
    log::Info("Including windows event log files: System and Application");
    filter.Include = std::make_shared<ExactNames>(
        std::vector<std::string>{"System.evtx", "Application.evtx"});
    auto [fsys, ferr] = bundle::DirFS::Open(evt);
    Error aerr = ferr ? ferr : bundler->AddFS(fsys, "", &filter, true);
    if (aerr) log::Error("failed to send windows event log files:", "error", aerr);
  }

  if (auto [dir, derr] = env.data_directory(); derr) {
    failure = derr;
  } else {
    std::vector<std::string> names = LogFileNames(sources.now(), req.Days);
    log::Info("The list of log files", "log files list", ListText(names));
    log::Info("AddFS", "root", dir);
    filter.Include = std::make_shared<ExactNames>(names);
    auto [fsys, ferr] = bundle::DirFS::Open(dir);
    Error aerr = ferr ? ferr : bundler->AddFS(fsys, "", &filter, true);
    if (aerr) failure = Wrap(aerr, "failed to add log files to bundle: ");
  }

  // The end: finish the zip (central directory, last partial message),
  // half-close, and hear the service's verdict. A zip that could not be
  // finished is not offered as a bundle: the stream is cancelled instead.
  if (Error zerr = bundler->Close()) {
    stream->Cancel();
    if (!failure) failure = Wrap(zerr, "failed to close ZipBundler: ");
    return failure;
  }
  auto [reply, rerr] = stream->CloseAndRecv();
  if (rerr && !failure) failure = Wrap(rerr, "failed to send telemetry bundle: ");
  return failure;
}

}  // namespace strova::tasks
