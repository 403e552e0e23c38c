#include "agent/rpc/grpc_log.h"

#include <grpc/support/log.h>

#include <string>
#include <string_view>

#include "log/log.h"

namespace strova::helpers {
namespace {

log::Level LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_ERROR: return log::LevelError;
    case GPR_LOG_SEVERITY_INFO: return log::LevelInfo;
    case GPR_LOG_SEVERITY_DEBUG: break;
  }
  return log::LevelDebug;
}

// Runs on whichever thread gRPC logs from, possibly under gRPC's locks: it
// only formats and writes one line.
void LogGrpcLine(gpr_log_func_args* args) {
  const log::Level level = LevelOf(args->severity);
  if (!log::Enabled(level)) return;
  std::string_view file = args->file != nullptr ? args->file : "";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string source(file);
  source += ':';
  source += std::to_string(args->line);
  log::Record(level, args->message != nullptr ? args->message : "",
              log::Args{"component", "grpc", "source", std::move(source)});
}

}  // namespace

void RouteGrpcLog() { gpr_set_log_function(LogGrpcLine); }

}  // namespace strova::helpers
