// Client-side streams of the storage service, bound to the call context they
// were opened under (metadata, deadline, cancellation) and to their client
// (closing the client ends them).
//
// A stream may be used by two threads at once, one sending and one
// receiving; gRPC's Finish never runs beside a Read, and a finished call is
// neither read nor written again. Recv reports the end of a server stream that finished cleanly as
// kErrEof; every other end comes back as the call's error, status code
// included.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>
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
             std::shared_ptr<grpc::ChannelInterface> channel,
             std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr)
      : scope_(ctx, closed, std::move(route)), channel_(std::move(channel)) {}

  grpc::ClientContext* context() { return scope_.Get(); }
  // Ends the stream in both directions.
  void Cancel() { scope_.Get()->TryCancel(); }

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

  bool Finished() {
    std::lock_guard lock(finish_mu_);
    return finished_;
  }
  // The final error as a stream operation reports it: kErrEof for a clean
  // end.
  Error FinalError(const std::function<grpc::Status()>& finish = nullptr) {
    Error err;
    if (finish) {
      err = FinishOnce(finish);
    } else {
      std::lock_guard lock(finish_mu_);
      err = final_;
    }
    return err ? err : kErrEof;
  }

  auth::CallScope scope_;
  // The stream's call keeps its channel busy; hold it for the stream's life.
  std::shared_ptr<grpc::ChannelInterface> channel_;
  // Held by a receiver for the whole of its Read and Finish.
  std::mutex recv_mu_;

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
             std::shared_ptr<grpc::ChannelInterface> channel, const Opener& open,
             std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr)
      : StreamCall(ctx, closed, std::move(channel), std::move(route)), rw_(open(context())) {}

  // Sends one message. When the stream has ended, the call's error (kErrEof
  // when it ended cleanly, or when a receive is under way, which will then
  // report the error). One sender at a time.
  Error Send(const W& msg) {
    if (Finished()) return FinalError();
    if (rw_->Write(msg)) return Error();
    // The call's status comes from Finish, which gRPC aborts on when it runs
    // beside a Read (both would ask for the initial metadata). Finish here
    // only while no receive is under way and none can start; otherwise the
    // receiver finishes the call and reports the error.
    std::unique_lock receiving(recv_mu_, std::try_to_lock);
    if (!receiving.owns_lock()) return kErrEof;
    return FinalError([this] { return rw_->Finish(); });
  }

  // One message; kErrEof after a clean end of the server's stream. A Read
  // that fails is followed by Finish, so a broken stream reports its error,
  // never a clean end. One receiver at a time.
  Result<R> Recv() {
    std::lock_guard receiving(recv_mu_);
    // A finished call is not read again.
    if (Finished()) return FinalError();
    R msg;
    if (rw_->Read(&msg)) return msg;
    return FinalError([this] { return rw_->Finish(); });
  }

  // Half-closes: no more messages from this side.
  Error CloseSend() {
    if (rw_->WritesDone()) return Error();
    return kErrEof;
  }

 private:
  std::unique_ptr<grpc::ClientReaderWriterInterface<W, R>> rw_;
};

// A bidirectional stream whose messages travel through gRPC in wire form:
// sent as they are given (a message W, serialised here as gRPC would), or
// as bytes already put together (send_files_wire.h), which the sending
// thread then neither serialises nor copies. Otherwise as BidiStream.
template <class W, class R>
class WireBidiStream {
 public:
  using Raw = BidiStream<grpc::ByteBuffer, grpc::ByteBuffer>;

  WireBidiStream(const auth::CallContext& ctx, const Ctx& closed, std::shared_ptr<grpc::ChannelInterface> channel,
                 const typename Raw::Opener& open,
                 std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr)
      : raw_(ctx, closed, std::move(channel), open, std::move(route)) {}

  grpc::ClientContext* context() { return raw_.context(); }
  void Cancel() { raw_.Cancel(); }

  Error Send(const W& msg) {
    grpc::ByteBuffer wire;
    bool own = true;
    grpc::Status st = grpc::SerializationTraits<W>::Serialize(msg, &wire, &own);
    if (!st.ok()) return Error::WithCode(st.error_code(), "rpc error: " + st.error_message());
    return raw_.Send(wire);
  }
  Error Send(const grpc::ByteBuffer& wire) { return raw_.Send(wire); }

  Result<R> Recv() {
    auto [wire, err] = raw_.Recv();
    if (err) return err;
    R msg;
    grpc::Status st = grpc::SerializationTraits<R>::Deserialize(&wire, &msg);
    if (!st.ok()) return Error::WithCode(st.error_code(), "rpc error: " + st.error_message());
    return msg;
  }

  Error CloseSend() { return raw_.CloseSend(); }

 private:
  Raw raw_;
};

// A client-streaming call: many messages out, one reply back.
template <class W, class R>
class ClientWriterStream : public StreamCall {
 public:
  using Opener =
      std::function<std::unique_ptr<grpc::ClientWriterInterface<W>>(grpc::ClientContext*, R*)>;

  ClientWriterStream(const auth::CallContext& ctx, const Ctx& closed,
                     std::shared_ptr<grpc::ChannelInterface> channel, const Opener& open,
                     std::shared_ptr<const platform::netproxy::ProxyRoute> route = nullptr)
      : StreamCall(ctx, closed, std::move(channel), std::move(route)), writer_(open(context(), &reply_)) {}

  Error Send(const W& msg) {
    if (writer_->Write(msg)) return Error();
    Error err = FinishOnce([this] { return writer_->Finish(); });
    return err ? err : kErrEof;
  }

  Error CloseSend() {
    if (writer_->WritesDone()) return Error();
    return kErrEof;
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
