// Client-side streams of the storage service, bound to the call context they
// were opened under (metadata, deadline, cancellation) and to their client
// (closing the client ends them).
//
// A stream may be used by two threads at once, one sending and one
// receiving. Recv reports the end of a server stream that finished cleanly as
// ErrEOF; every other end comes back as the call's error, status code
// included.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/io.h"
#include "core/result.h"
#include "security/auth/call_context.h"

namespace strova::helpers {

// Shared by both stream kinds: the call's status, fetched once.
class StreamCall {
 public:
  StreamCall(const auth::CallContext& ctx, const Ctx& closed,
             std::shared_ptr<grpc::ChannelInterface> channel)
      : scope_(ctx, closed), channel_(std::move(channel)) {}

  grpc::ClientContext* context() { return scope_.get(); }
  // Ends the stream in both directions.
  void Cancel() { scope_.get()->TryCancel(); }

 protected:
  // The call's final error (none when it ended cleanly); `finish` runs at
  // most once.
  Error FinishOnce(const std::function<grpc::Status()>& finish) {
    std::lock_guard lock(finish_mu_);
    if (!finished_) {
      finished_ = true;
      final_ = scope_.Finish(finish());
    }
    return final_;
  }

  auth::CallScope scope_;
  // The stream's call keeps its channel busy; hold it for the stream's life.
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::atomic<bool> receiving_{false};

 private:
  std::mutex finish_mu_;
  bool finished_ = false;
  Error final_;
};

// A bidirectional stream.
template <class W, class R>
class BidiStream : public StreamCall {
 public:
  using Opener = std::function<std::unique_ptr<grpc::ClientReaderWriterInterface<W, R>>(
      grpc::ClientContext*)>;

  BidiStream(const auth::CallContext& ctx, const Ctx& closed,
             std::shared_ptr<grpc::ChannelInterface> channel, const Opener& open)
      : StreamCall(ctx, closed, std::move(channel)), rw_(open(context())) {}

  // Sends one message. When the stream has ended, the call's error (ErrEOF
  // when it ended cleanly, or when a receive is under way, which will then
  // report the error).
  Error Send(const W& msg) {
    if (rw_->Write(msg)) return Error();
    if (receiving_) return ErrEOF;
    Error err = FinishOnce([this] { return rw_->Finish(); });
    return err ? err : ErrEOF;
  }

  // One message; ErrEOF after a clean end of the server's stream.
  Result<R> Recv() {
    R msg;
    receiving_ = true;
    bool ok = rw_->Read(&msg);
    receiving_ = false;
    if (ok) return msg;
    Error err = FinishOnce([this] { return rw_->Finish(); });
    return err ? err : ErrEOF;
  }

  // Half-closes: no more messages from this side.
  Error CloseSend() {
    if (rw_->WritesDone()) return Error();
    return ErrEOF;
  }

 private:
  std::unique_ptr<grpc::ClientReaderWriterInterface<W, R>> rw_;
};

// A client-streaming call: many messages out, one reply back.
template <class W, class R>
class ClientWriterStream : public StreamCall {
 public:
  using Opener =
      std::function<std::unique_ptr<grpc::ClientWriterInterface<W>>(grpc::ClientContext*, R*)>;

  ClientWriterStream(const auth::CallContext& ctx, const Ctx& closed,
                     std::shared_ptr<grpc::ChannelInterface> channel, const Opener& open)
      : StreamCall(ctx, closed, std::move(channel)), writer_(open(context(), &reply_)) {}

  Error Send(const W& msg) {
    if (writer_->Write(msg)) return Error();
    Error err = FinishOnce([this] { return writer_->Finish(); });
    return err ? err : ErrEOF;
  }

  Error CloseSend() {
    if (writer_->WritesDone()) return Error();
    return ErrEOF;
  }

  // Half-closes, then waits for the one reply.
  Result<R> CloseAndRecv() {
    writer_->WritesDone();
    if (Error err = FinishOnce([this] { return writer_->Finish(); })) return err;
    return reply_;
  }

 private:
  R reply_;
  std::unique_ptr<grpc::ClientWriterInterface<W>> writer_;
};

}  // namespace strova::helpers
