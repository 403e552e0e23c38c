// A cancellable wrapper around a client stream whose single sends and
// receives each obey the caller's context and a deadline.
//
// A blocking gRPC stream operation cannot be abandoned by its caller: a Write
// held up by flow control or a Read that waits for a reply that never comes
// blocks its thread until the call ends. ContextStream runs each Send and
// Recv on a worker thread of its direction (one per direction, started at
// its first operation and kept until the stream is closed: a restore makes
// thousands of operations, and a thread per operation would cost each of
// them a thread's start and end); the caller waits for the worker or for
// the end of its context (or of the per-operation timeout), whichever comes
// first. When the caller stops waiting, the whole stream is cancelled
// (TryCancel through the wrapper's context), which makes the worker return at
// once; its late result is dropped, and the stream reports itself broken from
// then on without touching gRPC again.
//
//   auto [stream, err] = helpers::NewContextStream<SendFilesStream>(ctx,
//       [&](const Ctx& sctx) { return storage->SendFiles(
//           auth::AddStorageTokenToContext(sctx, token)); });
//   if (err) return err;                       // the dialer's error, unchanged
//   auto [opctx, release] = WithTimeout(stream->Context(), GRPC_TIMEOUT);
//   if (Error e = stream->Send(opctx, request)) ...   // kErrDeadlineExceeded,
//   auto [reply, rerr] = stream->Recv(opctx);         // kErrCanceled or the call's
//   release();                                        // error; kErrEof = clean end
//   stream->Close();                                  // cancels; also on destruction
//
// API (Stream is any type with `Error Send(const Req&)` and `Result<Rep>
// Recv()` whose calls end when the context it was opened under ends, such as
// helpers::BidiStream):
//
//   NewContextStream<Req, Rep, Stream>(ctx, dialer[, op_timeout]), or
//   NewContextStream<SendFilesStream>(...), or ContextStream::Open(...)
//       -> Result<std::unique_ptr<ContextStream>>; Dialer is
//       std::function<Result<std::unique_ptr<Stream>>(const Ctx&)>
//     Derives a cancellable context from ctx and calls dialer(context) to
//     open the stream. When the dialer fails, the derived context is
//     cancelled and the dialer's error is returned unchanged.
//   Error Send(ctx, const Req&) / Send(ctx, std::shared_ptr<const M>)
//     One message. The shared form does not copy the message (the worker
//     keeps it alive for as long as it needs it); its M is Req or any
//     other message Stream::Send takes (a request in wire form).
//   Result<Rep> Recv(ctx)
//     One reply. kErrEof only when the service ended the stream cleanly: a
//     receive that finds the stream ended asks gRPC's Finish for the status,
//     so a dropped or failed stream comes back as its error, status code
//     readable with CodeOf.
//   Result<Rep> RecvHere(ctx)
//     The same, received on the calling thread instead of the worker's.
//   Ctx Context()  the wrapper's own context (derive per-operation deadlines
//     from it; it ends when the stream is closed or its parent ends).
//   void Close()   cancels the wrapper's context, tearing the stream down in
//     both directions (no half-close first), and joins the workers.
//
// Each Send and Recv waits at most op_timeout (default GRPC_TIMEOUT) even
// when the caller's context has no deadline. When ctx (or op_timeout) ends
// first the call returns ctx's error (kErrCanceled or kErrDeadlineExceeded,
// wrapped with "rpc error: code = ... desc = " like a failed call) and the
// stream is cancelled: every later Send and Recv returns that same error.
//
// Concurrency: one Send and one Recv may run at the same time from two
// threads; two callers of the same direction are served one after the other.
// A stream that was abandoned never sees another operation, so at most one
// operation of each direction is ever in flight on it, and gRPC's Finish
// (made by the stream after a failed Read) never runs beside a Read. The
// stream object is shared with the workers while they run, and destroying
// the wrapper cancels the stream and joins them, so no thread stays blocked
// and nothing is freed under a worker. Do not destroy the wrapper while
// another thread is inside Send or Recv.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "agent/rpc/service_connector.h"
#include "core/context.h"
#include "core/result.h"

namespace strova::helpers {

// How a context's end reads as the error of a stream operation.
inline Error ContextStreamEndError(const Error& ended) {
  return Wrap(ended, Is(ended, kErrDeadlineExceeded) ? "rpc error: code = DeadlineExceeded desc = "
                                                     : "rpc error: code = Canceled desc = ");
}

template <class Req, class Rep, class Stream>
class ContextStream {
 public:
  using Dialer = std::function<Result<std::unique_ptr<Stream>>(const Ctx&)>;

  // NewContextStream; see above.
  static Result<std::unique_ptr<ContextStream>> Open(const Ctx& ctx, const Dialer& dialer,
                                                     Duration op_timeout = GRPC_TIMEOUT) {
    auto [context, cancel] = WithCancel(ctx);
    auto [stream, err] = dialer(context);
    if (err) {
      cancel();
      return err;
    }
    return std::unique_ptr<ContextStream>(
        new ContextStream(std::move(context), std::move(cancel), std::move(stream), op_timeout));
  }

  ~ContextStream() { Close(); }
  ContextStream(const ContextStream&) = delete;
  ContextStream& operator=(const ContextStream&) = delete;

  Error Send(const Ctx& ctx, const Req& message) {
    return Send(ctx, std::make_shared<const Req>(message));
  }

  Error Send(const Ctx& ctx, std::shared_ptr<const Req> message) { return SendShared(ctx, std::move(message)); }

  // Also any other message the stream can send as it is (a request in
  // wire form, for WireBidiStream).
  template <class M>
  Error Send(const Ctx& ctx, std::shared_ptr<const M> message) {
    return SendShared(ctx, std::move(message));
  }

 private:
  template <class M>
  Error SendShared(const Ctx& ctx, std::shared_ptr<const M> message) {
    std::lock_guard caller(send_.caller);
    if (Error broken = Broken()) return broken;
    auto slot = std::make_shared<Slot>();
    StartWorker(send_, [core = core_, slot, message = std::move(message)] {
      Error err = core->stream->Send(*message);
      std::lock_guard lock(slot->mu);
      slot->err = std::move(err);
      slot->done = true;
      slot->cv.notify_all();
    });
    if (Error ended = Wait(ctx, *slot)) return ended;
    std::lock_guard lock(slot->mu);
    return slot->err;
  }

 public:
  Result<Rep> Recv(const Ctx& ctx) {
    std::lock_guard caller(recv_.caller);
    if (Error broken = Broken()) return broken;
    auto slot = std::make_shared<Slot>();
    StartWorker(recv_, [core = core_, slot] {
      Result<Rep> got = core->stream->Recv();
      std::lock_guard lock(slot->mu);
      slot->reply = std::move(got.value);
      slot->err = std::move(got.err);
      slot->done = true;
      slot->cv.notify_all();
    });
    if (Error ended = Wait(ctx, *slot)) return ended;
    std::lock_guard lock(slot->mu);
    if (slot->err) return slot->err;
    return std::move(slot->reply);
  }

  // One reply, received on the calling thread: for a caller that keeps a
  // thread of its own for receiving, which then does not hand each receive
  // to the direction's worker and wait for it back (a wake-up each way per
  // reply, paid tens of thousands of times by a restore of small files).
  // The caller's context and the timeout end it as they end Recv: the
  // stream is cancelled, which makes the receive return, and is broken
  // from then on. Unlike Recv, the caller stays until the stream gives
  // its thread back.
  Result<Rep> RecvHere(const Ctx& ctx) {
    std::lock_guard caller(recv_.caller);
    if (Error broken = Broken()) return broken;
    auto [opctx, release] = WithTimeout(ctx, op_timeout_);
    std::atomic<bool> fired{false};
    uint64_t id = opctx->OnCancel([this, &fired] {
      fired = true;
      cancel_();
    });
    Result<Rep> got = core_->stream->Recv();
    if (id != 0) opctx->RemoveOnCancel(id);
    Error ended = opctx->Err();
    release();
    if (!fired) return got;
    return Abandon(ended);
  }

  const Ctx& Context() const { return context_; }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = ContextStreamEndError(kErrCanceled);
    }
    cancel_();
    // A second Close returns only once the first has joined the workers.
    std::lock_guard join(join_mu_);
    std::thread sender, receiver;
    {
      std::lock_guard lock(threads_mu_);
      stopping_ = true;
      sender = std::move(send_.worker);
      receiver = std::move(recv_.worker);
    }
    send_.cv.notify_all();
    recv_.cv.notify_all();
    if (sender.joinable()) sender.join();
    if (receiver.joinable()) receiver.join();
  }

 private:
  // What the workers share with the wrapper: the stream stays alive while
  // any worker is inside it.
  struct Core {
    std::unique_ptr<Stream> stream;
  };
  // One operation's outcome, written by its worker.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ended = false;  // the caller's wait ended first
    Error err;
    Rep reply{};
  };
  struct Lane {
    std::mutex caller;  // one caller per direction
    // The direction's worker and its one operation, guarded by threads_mu_.
    std::thread worker;
    std::function<void()> job;
    bool busy = false;           // an operation was given and has not ended
    std::condition_variable cv;  // a job or the stop for the worker; idle for the caller
  };

  ContextStream(Ctx context, CancelFunc cancel, std::unique_ptr<Stream> stream,
                Duration op_timeout)
      : context_(std::move(context)),
        cancel_(std::move(cancel)),
        core_(std::make_shared<Core>()),
        op_timeout_(op_timeout) {
    core_->stream = std::move(stream);
  }

  Error Broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

  template <class F>
  void StartWorker(Lane& lane, F&& work) {
    std::unique_lock lock(threads_mu_);
    // The direction's previous operation has delivered its result (it was
    // waited for) or was abandoned, and then the stream is broken and this
    // is not reached; either way the worker is leaving it without waiting on
    // the network.
    lane.cv.wait(lock, [&lane] { return !lane.busy; });
    lane.job = std::forward<F>(work);
    lane.busy = true;
    // Started at the first operation, and again after a Close that raced
    // with this call (it runs the operation on the cancelled stream, which
    // returns at once, and ends; the destructor joins it).
    if (!lane.worker.joinable()) lane.worker = std::thread([this, &lane] { Work(lane); });
    lock.unlock();
    lane.cv.notify_all();
  }

  // A direction's worker: its operations one after the other, until Close.
  void Work(Lane& lane) {
    std::unique_lock lock(threads_mu_);
    for (;;) {
      // After a Close that raced with a StartWorker, the worker Close took
      // out and the one started then may both be awake: only the one that
      // takes the job runs it.
      lane.cv.wait(lock, [&] { return lane.job != nullptr || stopping_; });
      if (lane.job == nullptr) return;
      std::function<void()> job = std::move(lane.job);
      lane.job = nullptr;
      lock.unlock();
      job();
      // The operation's captures (its message, its slot) go before the
      // worker takes the next.
      job = nullptr;
      lock.lock();
      lane.busy = false;
      lane.cv.notify_all();
    }
  }

  // Waits for the worker. When the caller's context or the operation's
  // timeout ends first, cancels the stream and returns that end as the
  // operation's error; the worker's late result is never read.
  Error Wait(const Ctx& ctx, Slot& slot) {
    auto [opctx, release] = WithTimeout(ctx, op_timeout_);
    uint64_t id = opctx->OnCancel([&slot] {
      std::lock_guard lock(slot.mu);
      slot.ended = true;
      slot.cv.notify_all();
    });
    bool done;
    {
      std::unique_lock lock(slot.mu);
      slot.cv.wait(lock, [&slot] { return slot.done || slot.ended; });
      done = slot.done;
    }
    if (id != 0) opctx->RemoveOnCancel(id);
    Error ended = opctx->Err();
    release();
    if (done) return Error();
    return Abandon(ended);
  }

  // The caller's end (`ended`, or a cancellation when it has none) as the
  // operation's error: the stream is cancelled and broken from then on.
  Error Abandon(const Error& ended) {
    Error err = ContextStreamEndError(ended ? ended : kErrCanceled);
    {
      std::lock_guard lock(mu_);
      if (!broken_) broken_ = err;
    }
    cancel_();
    return err;
  }

  Ctx context_;
  CancelFunc cancel_;
  std::shared_ptr<Core> core_;
  Duration op_timeout_;
  Lane send_;
  Lane recv_;
  std::mutex threads_mu_;
  std::mutex join_mu_;
  bool stopping_ = false;  // guarded by threads_mu_
  std::mutex mu_;
  Error broken_;  // set once the stream was abandoned or closed
};

template <class Req, class Rep, class Stream>
Result<std::unique_ptr<ContextStream<Req, Rep, Stream>>> NewContextStream(
    const Ctx& ctx, const typename ContextStream<Req, Rep, Stream>::Dialer& dialer,
    Duration op_timeout = GRPC_TIMEOUT) {
  return ContextStream<Req, Rep, Stream>::Open(ctx, dialer, op_timeout);
}

// The same, named by the wrapper type: NewContextStream<SendFilesStream>(ctx, dialer).
template <class CS>
Result<std::unique_ptr<CS>> NewContextStream(const Ctx& ctx, const typename CS::Dialer& dialer,
                                             Duration op_timeout = GRPC_TIMEOUT) {
  return CS::Open(ctx, dialer, op_timeout);
}

// The two streams the agent wraps.
using SendFilesStream = ContextStream<datatransport::SendFilesRequest,
                                      datatransport::SendFilesReply, DataStorage_SendFilesClient>;
using DownloadFilesStream =
    ContextStream<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply,
                  DataStorage_DownloadFilesClient>;

}  // namespace strova::helpers
