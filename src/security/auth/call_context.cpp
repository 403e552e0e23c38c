#include "security/auth/call_context.h"

#include <grpc/support/time.h>

#include <chrono>
#include <cstring>
#include <type_traits>

#include "core/text.h"
#include "platform/netproxy/connect_proxy.h"

namespace strova::auth {

namespace {
// How much earlier than the context gRPC may see its deadline pass: the
// deadline is carried over to gRPC's own clock and millisecond timers.
constexpr Duration kDeadlineSkew = std::chrono::milliseconds(50);
}  // namespace

std::string StatusCodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",          "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",       "DataLoss",
      "Unauthenticated",
  };
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return StrFormat("Code(%d)", code);
}

int StatusCodeOf(const grpc::Status& status) {
  static_assert(sizeof(grpc::StatusCode) == sizeof(int));
  static_assert(std::is_standard_layout_v<grpc::Status>);
  // The code is the first member; its bytes are read as the integer they are.
  int code;
  std::memcpy(&code, &status, sizeof code);
  return code;
}

Error StatusToError(const grpc::Status& status, const platform::netproxy::ProxyRoute* route) {
  int code = StatusCodeOf(status);
  if (code == grpc::StatusCode::OK) return Error();
  std::string desc = status.error_message();
  // gRPC names the proxy's address and at best its HTTP status; the route
  // knows what its tunnel met at the service's address.
  if (route != nullptr && code == grpc::StatusCode::UNAVAILABLE) {
    if (std::string cause = route->DialFailure(); !cause.empty()) desc = cause;
  }
  return Error::WithCode(code, "rpc error: code = " + StatusCodeName(code) + " desc = " + desc);
}

CallScope::CallScope(const CallContext& cc, const Ctx& also,
                     std::shared_ptr<const platform::netproxy::ProxyRoute> route)
    : ctx_(cc.ctx()), also_(also), route_(std::move(route)) {
  for (const auto& [key, value] : cc.metadata()) client_.AddMetadata(key, value);
  if (auto deadline = ctx_->Deadline()) {
    // Given on gRPC's monotonic clock, so a jump of the wall clock before
    // the call starts cannot move it.
    auto left = *deadline - Clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    client_.set_deadline(gpr_time_add(
        gpr_now(GPR_CLOCK_MONOTONIC),
        gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                            GPR_TIMESPAN)));
  }
  // TryCancel before the call starts cancels it as soon as it starts.
  ctx_cb_ = ctx_->OnCancel([this] { client_.TryCancel(); });
  if (also_) also_cb_ = also_->OnCancel([this] { client_.TryCancel(); });
}

CallScope::~CallScope() {
  if (ctx_cb_ != 0) ctx_->RemoveOnCancel(ctx_cb_);
  if (also_ && also_cb_ != 0) also_->RemoveOnCancel(also_cb_);
}

Error CallScope::Finish(const grpc::Status& status) const {
  const int code = StatusCodeOf(status);
  if (code == grpc::StatusCode::OK) return Error();
  // The caller's own end explains a cancelled or expired call best.
  Error ended = ctx_->Err();
  // gRPC enforces the context's own deadline, carried over to its own clock
  // and timers, and may find it passed a moment before the context's
  // timer does: that is still the caller's deadline, not the service's.
  if (!ended && code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto deadline = ctx_->Deadline(); deadline && Clock::now() + kDeadlineSkew >= *deadline) {
      ended = kErrDeadlineExceeded;
    }
  }
  if (ended) {
    int ended_code = Is(ended, kErrDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                     : grpc::StatusCode::CANCELLED;
    return Wrap(ended, "rpc error: code = " + StatusCodeName(ended_code) + " desc = ");
  }
  if (also_ && also_->Done() && code == grpc::StatusCode::CANCELLED) {
    return Error::WithCode(grpc::StatusCode::CANCELLED,
                           "rpc error: code = Canceled desc = grpc: the client connection is closing");
  }
  return StatusToError(status, route_.get());
}

}  // namespace strova::auth
