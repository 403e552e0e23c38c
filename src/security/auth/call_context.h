// Call contexts: a cancellation context plus the metadata that every service
// call made under it sends, and the glue that runs a gRPC call under one.
//
//   auto [actx, err] = client->Authorize(ctx);      // carries "id"
//   auto [reply, err2] = client->Sync(actx, request);
//
// A plain Ctx converts to a CallContext without metadata. Deriving a context
// with new metadata keeps the cancellation and deadline and replaces the
// metadata as a whole.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/netproxy/connect_proxy.h"

namespace strova::auth {

using Metadata = std::vector<std::pair<std::string, std::string>>;

class CallContext {
 public:
  // The background context without metadata.
  CallContext() : ctx_(Background()) {}
  CallContext(Ctx ctx) : ctx_(std::move(ctx)) {}  // NOLINT: a plain context carries no metadata
  CallContext(Ctx ctx, Metadata metadata) : ctx_(std::move(ctx)), metadata_(std::move(metadata)) {}

  const Ctx& ctx() const { return ctx_; }
  const Metadata& metadata() const { return metadata_; }
  // The same cancellation and deadline with exactly `metadata`.
  CallContext WithMetadata(Metadata metadata) const { return CallContext(ctx_, std::move(metadata)); }

 private:
  Ctx ctx_;
  Metadata metadata_;
};

// A service error as the agent reports it: "rpc error: code = <Name> desc =
// <message>", carrying the status code (also codes outside gRPC's own set,
// such as 1001) so that CodeOf reads it through any wrapping. For a call on
// a channel through the process's proxy (`route`), a failure to connect
// reports why the route's latest tunnel could not reach the service, with
// the service's address, instead of gRPC's text that names the proxy.
Error StatusToError(const grpc::Status& status, const platform::netproxy::ProxyRoute* route = nullptr);
// The status code as a number. grpc::StatusCode names gRPC's own codes
// only, so a service's application code (1001) must not be read through it.
int StatusCodeOf(const grpc::Status& status);
// "OK", "Canceled", ..., "Unauthenticated"; "Code(<n>)" for other numbers.
std::string StatusCodeName(int code);

// The grpc::ClientContext of one call or stream, bound to a call context:
// it sends the metadata, obeys the deadline and is cancelled when the call
// context ends, and also when `also` ends (for example when the client that
// owns the call is closed). Lives as long as the call or stream.
class CallScope {
 public:
  explicit CallScope(const CallContext& cc, const Ctx& also = nullptr,
                     std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  grpc::ClientContext* Get() { return &client_; }

  // The error of a finished call: none for OK; when the call context ended,
  // its own error (canceled or deadline exceeded) in the service-error form;
  // when `also` ended first, a closed-connection error; else StatusToError.
  Error Finish(const grpc::Status& status) const;

 private:
  Ctx ctx_;
  Ctx also_;
  std::shared_ptr<const platform::netproxy::ProxyRoute> route_;
  grpc::ClientContext client_;
  uint64_t ctx_cb_ = 0;
  uint64_t also_cb_ = 0;
};

}  // namespace strova::auth
