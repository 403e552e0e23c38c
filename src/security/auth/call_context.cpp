#include "security/auth/call_context.h"

#include <chrono>

#include "core/text.h"

namespace strova::auth {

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

Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return Error();
  int code = static_cast<int>(status.error_code());
  return Error::WithCode(code, "rpc error: code = " + StatusCodeName(code) +
                                   " desc = " + status.error_message());
}

CallScope::CallScope(const CallContext& cc, const Ctx& also) : ctx_(cc.ctx()), also_(also) {
  for (const auto& [key, value] : cc.metadata()) client_.AddMetadata(key, value);
  if (auto deadline = ctx_->Deadline()) {
    // The context's deadline is on the steady clock; gRPC wants wall time.
    auto left = *deadline - Clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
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
  if (status.ok()) return Error();
  // The caller's own end explains a cancelled or expired call best.
  if (Error ended = ctx_->Err()) {
    int code = Is(ended, ErrDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                               : grpc::StatusCode::CANCELLED;
    return Wrap(ended, "rpc error: code = " + StatusCodeName(code) + " desc = ");
  }
  if (also_ && also_->Done() && status.error_code() == grpc::StatusCode::CANCELLED) {
    return Error::WithCode(grpc::StatusCode::CANCELLED,
                           "rpc error: code = Canceled desc = grpc: the client connection is closing");
  }
  return StatusToError(status);
}

}  // namespace strova::auth
