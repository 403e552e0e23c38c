#include "agent/rpc/context_stream.h"

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "security/auth/tokens.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"

namespace strova::helpers {
namespace {

using namespace std::chrono_literals;
using testsupport::CallInfo;
using testsupport::TestPeer;

// A scripted stream: each operation blocks until the test lets it through or
// the stream's context ends (unless it is told to ignore that, as a call
// stuck in the network would). It counts operations in flight per direction.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  int sends_allowed = 0;
  std::deque<Result<std::string>> replies;
  bool ignore_cancel = false;
  bool cancelled = false;
  int sends_started = 0, recvs_started = 0;
  int in_send = 0, in_recv = 0;
  int max_in_send = 0, max_in_recv = 0;
  std::vector<std::string> sent;

  void AllowSends(int n) {
    std::lock_guard lock(mu);
    sends_allowed += n;
    cv.notify_all();
  }
  void Reply(Result<std::string> r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
    cv.notify_all();
  }
  void WaitStarted(int sends, int recvs) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sends_started >= sends && recvs_started >= recvs; });
  }
};

class FakeStream {
 public:
  FakeStream(Ctx ctx, std::shared_ptr<Script> s) : ctx_(std::move(ctx)), s_(std::move(s)) {
    cb_ = ctx_->OnCancel([s = s_] {
      std::lock_guard lock(s->mu);
      s->cancelled = true;
      s->cv.notify_all();
    });
  }
  ~FakeStream() {
    if (cb_ != 0) ctx_->RemoveOnCancel(cb_);
  }

  Error Send(const std::string& msg) {
    std::unique_lock lock(s_->mu);
    ++s_->sends_started;
    s_->max_in_send = std::max(s_->max_in_send, ++s_->in_send);
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->sends_allowed > 0 || Stopped(); });
    --s_->in_send;
    if (s_->sends_allowed == 0) return kErrCanceled;
    --s_->sends_allowed;
    s_->sent.push_back(msg);
    return Error();
  }

  Result<std::string> Recv() {
    std::unique_lock lock(s_->mu);
    ++s_->recvs_started;
    s_->max_in_recv = std::max(s_->max_in_recv, ++s_->in_recv);
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->replies.empty() || Stopped(); });
    --s_->in_recv;
    if (s_->replies.empty()) return kErrCanceled;
    auto r = std::move(s_->replies.front());
    s_->replies.pop_front();
    return r;
  }

 private:
  bool Stopped() const { return s_->cancelled && !s_->ignore_cancel; }

  Ctx ctx_;
  std::shared_ptr<Script> s_;
  uint64_t cb_ = 0;
};

using FakeContextStream = ContextStream<std::string, std::string, FakeStream>;

std::unique_ptr<FakeContextStream> OpenFake(const std::shared_ptr<Script>& s,
                                            Duration op_timeout = 60s) {
  auto [stream, err] = NewContextStream<FakeContextStream>(
      Background(),
      [&](const Ctx& c) { return Result<std::unique_ptr<FakeStream>>(std::make_unique<FakeStream>(c, s)); },
      op_timeout);
  EXPECT_FALSE(err) << err.Text();
  return std::move(stream);
}

TEST(ContextStreamTest, FailingDialerLeavesNoContextRunning) {
  const Error dial_failed = Error::New("no route");
  Ctx seen;
  auto [stream, err] = NewContextStream<FakeContextStream>(Background(), [&](const Ctx& c) {
    seen = c;
    return Result<std::unique_ptr<FakeStream>>(dial_failed);
  });
  EXPECT_TRUE(Is(err, dial_failed));
  EXPECT_EQ(err.Text(), "no route");
  EXPECT_EQ(stream, nullptr);
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->Done());
}

// The caller's end (its deadline, its cancellation, or the operation's own
// timeout) returns at once with that end, cancels the stream and leaves it
// broken; a late result is dropped and the worker is joined.
TEST(ContextStreamTest, AbandonedOperationCancelsTheStreamAndDropsTheLateResult) {
  enum class End { kDeadline, kCancel, kOpTimeout };
  struct Case {
    const char* name;
    End end;
    bool recv;
    bool stuck;  // the operation ignores the cancellation until released
    bool here = false;  // received on the calling thread (RecvHere)
  } cases[] = {
      {"recv deadline", End::kDeadline, true, false},
      {"recv deadline, stuck call", End::kDeadline, true, true},
      {"send cancelled", End::kCancel, false, false},
      {"send cancelled, stuck call", End::kCancel, false, true},
      {"recv op timeout", End::kOpTimeout, true, false},
      {"send op timeout", End::kOpTimeout, false, true},
      // A call on the caller's thread returns once the cancellation reaches
      // it: never stuck there.
      {"recv here, deadline", End::kDeadline, true, false, true},
      {"recv here, cancelled", End::kCancel, true, false, true},
      {"recv here, op timeout", End::kOpTimeout, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<Script>();
    s->ignore_cancel = c.stuck;
    auto stream = OpenFake(s, c.end == End::kOpTimeout ? 50ms : 60s);
    Ctx op = Background();
    CancelFunc cancel = [] {};
    std::thread canceller;
    if (c.end == End::kDeadline) std::tie(op, cancel) = WithTimeout(Background(), 50ms);
    if (c.end == End::kCancel) {
      std::tie(op, cancel) = WithCancel(Background());
      canceller = std::thread([&] {
        s->WaitStarted(c.recv ? 0 : 1, c.recv ? 1 : 0);
        cancel();
      });
    }
    Error err = !c.recv ? stream->Send(op, std::string("late"))
                : c.here    ? stream->RecvHere(op).err
                            : stream->Recv(op).err;
    if (canceller.joinable()) canceller.join();
    const Error& want = c.end == End::kCancel ? kErrCanceled : kErrDeadlineExceeded;
    EXPECT_TRUE(Is(err, want)) << err.Text();
    EXPECT_TRUE(stream->Context()->Done());

    // The late result arrives after the caller left: nobody sees it.
    s->AllowSends(1);
    s->Reply(std::string("late reply"));
    // Every later operation reports the same end without touching the stream.
    auto [reply, rerr] = stream->Recv(Background());
    EXPECT_TRUE(Is(rerr, want)) << rerr.Text();
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(Is(stream->RecvHere(Background()).err, want));
    EXPECT_TRUE(Is(stream->Send(Background(), std::string("again")), want));
    stream->Close();  // joins the worker
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->sends_started + s->recvs_started, 1);
    EXPECT_EQ(s->in_send + s->in_recv, 0);
    cancel();
  }
}

TEST(ContextStreamTest, CloseEndsAnOperationInFlight) {
  for (bool here : {false, true}) {
    SCOPED_TRACE(here ? "received here" : "received by the worker");
    auto s = std::make_shared<Script>();
    auto stream = OpenFake(s);
    auto pending = std::async(std::launch::async, [&] {
      return here ? stream->RecvHere(Background()).err : stream->Recv(Background()).err;
    });
    s->WaitStarted(0, 1);
    stream->Close();
    Error err = pending.get();
    EXPECT_TRUE(err) << "a closed stream gave a reply";
    EXPECT_FALSE(Is(err, kErrEof));
    EXPECT_TRUE(Is(stream->Send(Background(), std::string("x")), kErrCanceled));
  }
}

// One sender and one receiver side by side, plus a second caller of each
// direction: gRPC never sees two operations of one direction at once.
TEST(ContextStreamTest, AtMostOneOperationPerDirection) {
  auto s = std::make_shared<Script>();
  auto stream = OpenFake(s);
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  std::atomic<int> send_errors{0}, recv_errors{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (stream->Send(Background(), std::to_string(i))) ++send_errors;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (stream->Recv(Background()).err) ++recv_errors;
      }
    });
  }
  for (int i = 0; i < 2 * kPerThread; ++i) {
    s->AllowSends(1);
    s->Reply(std::to_string(i));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(send_errors, 0);
  EXPECT_EQ(recv_errors, 0);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->sent.size(), 2u * kPerThread);
  EXPECT_EQ(s->max_in_send, 1);
  EXPECT_EQ(s->max_in_recv, 1);
}

// A gRPC stream stand-in that tells when Finish runs beside a Read (gRPC
// aborts the process on that) or when a finished call is read again.
class RacingReaderWriter : public grpc::ClientReaderWriterInterface<std::string, std::string> {
 public:
  void WaitForInitialMetadata() override {}
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 1 << 20;
    return true;
  }
  bool WritesDone() override { return false; }
  bool Write(const std::string&, grpc::WriteOptions) override { return false; }  // the call ended
  bool Read(std::string*) override {
    std::unique_lock lock(mu);
    if (finishing || finished) violation = true;
    ++reads;
    cv.notify_all();
    return false;
  }
  grpc::Status Finish() override {
    std::unique_lock lock(mu);
    finishing = true;
    cv.notify_all();
    // Gives a receiver that starts now the time to reach Read.
    cv.wait_for(lock, 200ms, [&] { return reads > 0; });
    finishing = false;
    finished = true;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
  }

  std::mutex mu;
  std::condition_variable cv;
  bool finishing = false, finished = false, violation = false;
  int reads = 0;
};

// The sender finds the call ended and fetches its status while the receiver
// enters Recv: the receiver must wait for the status instead of reading,
// and both report the call's error.
TEST(BidiStreamTest, SenderFinishesWhileTheReceiverStarts) {
  auto* rw = new RacingReaderWriter;
  BidiStream<std::string, std::string> stream(
      auth::CallContext(), nullptr, nullptr,
      [rw](grpc::ClientContext*) {
        return std::unique_ptr<grpc::ClientReaderWriterInterface<std::string, std::string>>(rw);
      });
  Error send_err;
  std::thread sender([&] { send_err = stream.Send("x"); });
  {
    std::unique_lock lock(rw->mu);
    rw->cv.wait(lock, [&] { return rw->finishing; });
  }
  Error recv_err = stream.Recv().err;
  sender.join();
  std::lock_guard lock(rw->mu);
  EXPECT_FALSE(rw->violation);
  EXPECT_EQ(CodeOf(send_err), grpc::StatusCode::UNAVAILABLE) << send_err.Text();
  EXPECT_EQ(CodeOf(recv_err), grpc::StatusCode::UNAVAILABLE) << recv_err.Text();
}

// Against gRPC itself, through the storage client.
class ContextStreamGrpcTest : public ::testing::Test {
 protected:
  using Stream = grpc::ServerReaderWriterInterface<datatransport::SendFilesReply, datatransport::SendFilesRequest>;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer_));
    auto connector = testsupport::AgentConnector();
    auto [storage, serr] = connector->CreateStorageClient(peer_->Address());
    ASSERT_FALSE(serr) << serr.Text();
    storage_ = std::move(storage);
  }
  void TearDown() override {
    if (storage_) {
      EXPECT_FALSE(storage_->Close());
    }
  }

  void Serve(std::function<grpc::Status(CallInfo&, Stream*)> h) {
    peer_->OnBidi<datatransport::SendFilesRequest, datatransport::SendFilesReply>(
        "/datatransport.DataStorage/SendFiles", std::move(h));
  }

  std::unique_ptr<SendFilesStream> Open(const Ctx& ctx) {
    auto [stream, err] = NewContextStream<SendFilesStream>(ctx, [&](const Ctx& c) {
      return storage_->SendFiles(auth::AddStorageTokenToContext(c, "token-1"));
    });
    EXPECT_FALSE(err) << err.Text();
    return std::move(stream);
  }

  static datatransport::SendFilesRequest Request(const std::string& backup) {
    datatransport::SendFilesRequest r;
    r.set_backup_uuid(backup);
    return r;
  }

  std::unique_ptr<TestPeer> peer_;
  std::unique_ptr<StorageClient> storage_;
};

TEST_F(ContextStreamGrpcTest, OneStreamCarriesRequestAfterRequestUntilACleanEnd) {
  Serve([](CallInfo& call, Stream* s) {
    datatransport::SendFilesRequest req;
    for (int i = 0; i < 3 && s->Read(&req); ++i) {
      call.Record(req);
      s->Write({});
    }
    return grpc::Status::OK;
  });
  auto stream = Open(Background());
  for (int i = 0; i < 3; ++i) {
    auto [op, release] = WithTimeout(stream->Context(), 30s);
    ASSERT_FALSE(stream->Send(op, std::make_shared<const datatransport::SendFilesRequest>(
                                      Request("b" + std::to_string(i)))));
    ASSERT_FALSE(stream->Recv(op).err);
    release();
  }
  EXPECT_TRUE(Is(stream->Recv(Background()).err, kErrEof));
  auto calls = peer_->Calls("/datatransport.DataStorage/SendFiles");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), 3u);
  EXPECT_EQ(calls[0].Request<datatransport::SendFilesRequest>(2).backup_uuid(), "b2");
  EXPECT_EQ(calls[0].Metadata("storage-token"), "token-1");
}

// A stream the service drops is an error with its status code, never a
// clean end, for whichever side notices first.
TEST_F(ContextStreamGrpcTest, DroppedStreamIsAnError) {
  Serve([](CallInfo&, Stream* s) {
    datatransport::SendFilesRequest req;
    s->Read(&req);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "dropped");
  });
  auto stream = Open(Background());
  ASSERT_FALSE(stream->Send(Background(), Request("b")));
  auto [reply, err] = stream->Recv(Background());
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, kErrEof)) << err.Text();
  EXPECT_EQ(CodeOf(err), grpc::StatusCode::UNAVAILABLE) << err.Text();
  // The call is finished: a later send reports the same error.
  Error serr = stream->Send(Background(), Request("b"));
  EXPECT_EQ(CodeOf(serr), grpc::StatusCode::UNAVAILABLE) << serr.Text();
}

// A reply that does not come within the deadline ends the call on the wire
// too: the service sees the cancellation.
TEST_F(ContextStreamGrpcTest, MissedDeadlineCancelsTheCall) {
  std::promise<bool> server_saw;
  Serve([&](CallInfo& call, Stream* s) {
    datatransport::SendFilesRequest req;
    s->Read(&req);
    server_saw.set_value(!call.Sleep(60s));
    return grpc::Status::OK;
  });
  auto stream = Open(Background());
  auto [op, release] = WithTimeout(stream->Context(), 100ms);
  ASSERT_FALSE(stream->Send(op, Request("b")));
  auto [reply, err] = stream->Recv(op);
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.Text();
  auto saw = server_saw.get_future();
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
  release();
}

// The plain stream's sender may find the call ended while the receiver is
// entering Read: the status is fetched once, never beside a Read (gRPC
// aborts the process on that), and both sides report the error.
TEST_F(ContextStreamGrpcTest, SenderAndReceiverRaceOnAnEndingCall) {
  Serve([](CallInfo&, Stream* s) {
    datatransport::SendFilesRequest req;
    s->Read(&req);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "full");
  });
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    auto [stream, err] = storage_->SendFiles(auth::AddStorageTokenToContext(ctx, "t"));
    ASSERT_FALSE(err);
    std::atomic<bool> recv_done{false};
    Error send_err, recv_err;
    std::thread receiver([&, &stream = stream] {
      for (;;) {
        auto r = stream->Recv();
        if (r.err) {
          recv_err = r.err;
          break;
        }
      }
      recv_done = true;
    });
    for (;;) {
      send_err = stream->Send(Request("b"));
      if (send_err) break;
    }
    receiver.join();
    EXPECT_EQ(CodeOf(recv_err), grpc::StatusCode::RESOURCE_EXHAUSTED) << recv_err.Text();
    EXPECT_TRUE(Is(send_err, kErrEof) || CodeOf(send_err) == grpc::StatusCode::RESOURCE_EXHAUSTED)
        << send_err.Text();
    cancel();
  }
}

}  // namespace
}  // namespace strova::helpers
