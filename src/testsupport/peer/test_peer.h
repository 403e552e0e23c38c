// An in-process stand-in for the agent's remote services: the registration,
// token, control and storage services on one TLS port of 127.0.0.1, with a
// certificate from a test authority.
//
// Every call is recorded (method, metadata, requests, authority), or only
// those of the methods PeerOptions::recorded names: a unary
// call together with its request, so that no reader of the record ever sees
// one without it; a stream's requests as they arrive. Each
// method answers with a default that keeps the agent going, and a test
// scripts what it needs per method: a handler of its own, a failing status
// (such as the unpaired code 1001), or a delay before answering. Handlers run
// on the server's threads; CallInfo::Sleep waits cancellably.
//
// Defaults: Authorize issues an asset token for the identity token's subject
// (expiring in an hour); Register names the asset "asset-1";
// GetControlDeployment points at this peer with tenant "tenant-1"; streams
// answer every request with an empty reply; everything else replies empty.
//
// The server accepts keepalive pings every second and messages of any size.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <google/protobuf/message.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "testsupport/peer/test_ca.h"

namespace strova::testsupport {

class TestPeer;

// One received call, as recorded.
struct RecordedCall {
  std::string method;  // "/controlrpc.Control/Sync"
  std::multimap<std::string, std::string> metadata;
  std::string authority;
  // The client's end of the connection ("ipv4:127.0.0.1:40312"): calls with
  // the same value came over the same connection.
  std::string peer;
  // The deadline the client set (the largest time point when none).
  std::chrono::system_clock::time_point deadline;
  std::vector<std::shared_ptr<google::protobuf::Message>> requests;

  // The first value of a metadata key, or "".
  std::string Metadata(const std::string& key) const;
  bool HasMetadata(const std::string& key) const { return metadata.count(key) > 0; }
  template <class T>
  const T& Request(size_t i = 0) const {
    return dynamic_cast<const T&>(*requests.at(i));
  }
};

// What a handler sees of its call.
class CallInfo {
 public:
  // Records the call; with `request` (a unary call's) the record holds it
  // from the start.
  CallInfo(TestPeer* peer, grpc::ServerContext* context, std::string method,
           const google::protobuf::Message* request = nullptr);
  // The call's handler is over (TestPeer::WaitIdle).
  ~CallInfo();
  CallInfo(const CallInfo&) = delete;
  CallInfo& operator=(const CallInfo&) = delete;

  grpc::ServerContext* context() const { return context_; }
  const std::string& Method() const { return method_; }
  std::string Metadata(const std::string& key) const;
  // Waits d; false when the call was cancelled or the peer is stopping.
  bool Sleep(std::chrono::nanoseconds d) const;
  // Adds a streamed request to the call's record.
  void Record(const google::protobuf::Message& msg);

 private:
  TestPeer* peer_;
  grpc::ServerContext* context_;
  std::string method_;
  size_t index_;
};

// A status with any code, also one outside grpc::StatusCode's enumerators
// (the services' 1001).
grpc::Status StatusWithCode(int code, const std::string& message);

template <class Req, class Resp>
using UnaryHandler = std::function<grpc::Status(CallInfo&, const Req&, Resp*)>;
// A bidirectional stream's handler; a method served in its wire form
// (grpc::ByteBuffer) hands a typed handler a ParsingStream.
template <class Req, class Resp>
using BidiHandler = std::function<grpc::Status(CallInfo&, grpc::ServerReaderWriterInterface<Resp, Req>*)>;

// A typed stream over one that carries the messages' wire form.
template <class W, class R>
class ParsingStream final : public grpc::ServerReaderWriterInterface<W, R> {
 public:
  explicit ParsingStream(grpc::ServerReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>* raw) : raw_(raw) {}
  void SendInitialMetadata() override { raw_->SendInitialMetadata(); }
  bool NextMessageSize(uint32_t* sz) override { return raw_->NextMessageSize(sz); }
  bool Read(R* msg) override {
    grpc::ByteBuffer bb;
    return raw_->Read(&bb) && grpc::GenericDeserialize<grpc::ProtoBufferReader, R>(&bb, msg).ok();
  }
  using grpc::internal::WriterInterface<W>::Write;
  bool Write(const W& msg, grpc::WriteOptions options) override {
    grpc::ByteBuffer bb;
    bool own = false;
    return grpc::GenericSerialize<grpc::ProtoBufferWriter, W>(msg, &bb, &own).ok() && raw_->Write(bb, options);
  }

 private:
  grpc::ServerReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>* raw_;
};
template <class Req, class Resp>
using ClientStreamHandler = std::function<grpc::Status(CallInfo&, grpc::ServerReader<Req>*, Resp*)>;

struct PeerOptions {
  // Signs the peer's certificate; the process's trusted test authority when
  // null.
  const TestCA* ca = nullptr;
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
  // The host part of Address(). An address literal keeps gRPC's resolver
  // (c-ares, which leaks on "localhost" lookups) out of the tests.
  std::string host = "127.0.0.1";
  // The port to listen on; 0 takes a free one. A given port is bound
  // without SO_REUSEPORT, so one that is already in use fails the start.
  int port = 0;
  // The methods whose calls are recorded for Calls(); every method when
  // empty. A peer that serves for hours records only what it reads back,
  // as each recorded call stays for the peer's life.
  std::vector<std::string> recorded = {};
};

class TestPeer {
 public:
  static Result<std::unique_ptr<TestPeer>> Start(PeerOptions options = {});
  ~TestPeer();

  // "<host>:<port>".
  std::string Address() const;
  int Port() const { return port_; }

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;
  // Waits until no handler runs; false when `timeout` passed first. A
  // client that gives up on a call returns before the peer's handler is
  // done with what it already received: a test that counts what a later
  // run sends waits here first.
  bool WaitIdle(std::chrono::nanoseconds timeout);

  // Scripts a method; replaces what was scripted before.
  template <class Req, class Resp>
  void OnUnary(const std::string& method, UnaryHandler<Req, Resp> handler) {
    SetHandler(method, std::move(handler));
  }
  template <class Req, class Resp>
  void OnBidi(const std::string& method, BidiHandler<Req, Resp> handler) {
    SetHandler(method, std::move(handler));
  }
  template <class Req, class Resp>
  void OnClientStream(const std::string& method, ClientStreamHandler<Req, Resp> handler) {
    SetHandler(method, std::move(handler));
  }
  // Answers every call of the method with this status (OK clears it).
  void FailWith(const std::string& method, grpc::Status status);
  // Waits this long before handling each call of the method.
  void Delay(const std::string& method, std::chrono::nanoseconds delay);
  // Forgets every script.
  void Reset();

  // An asset or storage token as the services issue them: PS256 header,
  // subject and expiry claims, a signature nobody checks.
  static std::string MakeToken(const std::string& subject, int64_t exp_unix);

  // Dispatch from the service classes.
  template <class Req, class Resp>
  grpc::Status HandleUnary(grpc::ServerContext* sc, const char* method, const Req& req, Resp* resp);
  template <class Req, class Resp>
  grpc::Status HandleBidi(grpc::ServerContext* sc, const char* method,
                          grpc::ServerReaderWriterInterface<Resp, Req>* stream);
  // A method served in its wire form: a handler of the wire form if one is
  // set, else as HandleBidi<Req, Resp> would.
  template <class Req, class Resp>
  grpc::Status HandleRawBidi(grpc::ServerContext* sc, const char* method,
                             grpc::ServerReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>* raw);
  template <class Req, class Resp>
  grpc::Status HandleClientStream(grpc::ServerContext* sc, const char* method,
                                  grpc::ServerReader<Req>* reader, Resp* resp);

 private:
  friend class CallInfo;
  TestPeer() = default;

  template <class H>
  void SetHandler(const std::string& method, H handler) {
    std::lock_guard lock(mu_);
    handlers_[method] = std::move(handler);
  }
  template <class H>
  H FindHandler(const std::string& method) {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return nullptr;
    const H* h = std::any_cast<H>(&it->second);
    return h ? *h : nullptr;
  }
  // Applies the scripted delay and status; false with *status set when the
  // call ends there.
  bool Prelude(CallInfo& call, grpc::Status* status);
  // Whether calls of `method` are recorded (PeerOptions::recorded).
  bool Records(const std::string& method) const;
  // A call begins: its index in calls_, or kNotRecorded without a record.
  size_t AddCall(std::optional<RecordedCall> call);
  static constexpr size_t kNotRecorded = static_cast<size_t>(-1);
  void EndCall();
  void AddRequest(size_t index, std::shared_ptr<google::protobuf::Message> msg);
  bool SleepFor(grpc::ServerContext* sc, std::chrono::nanoseconds d);
  grpc::Status DefaultUnary(CallInfo& call, const google::protobuf::Message& req,
                            google::protobuf::Message* resp);

  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<RecordedCall> calls_;
  // PeerOptions::recorded; set before the server starts.
  std::vector<std::string> recorded_;
  // Handlers running now (from the record of their call to its end).
  int active_ = 0;
  std::condition_variable idle_cv_;
  std::map<std::string, std::any> handlers_;
  std::map<std::string, grpc::Status> failures_;
  std::map<std::string, std::chrono::nanoseconds> delays_;
};

template <class Req, class Resp>
grpc::Status TestPeer::HandleUnary(grpc::ServerContext* sc, const char* method, const Req& req,
                                   Resp* resp) {
  CallInfo call(this, sc, method, &req);
  grpc::Status status;
  if (!Prelude(call, &status)) return status;
  if (auto h = FindHandler<UnaryHandler<Req, Resp>>(method)) return h(call, req, resp);
  return DefaultUnary(call, req, resp);
}

template <class Req, class Resp>
grpc::Status TestPeer::HandleRawBidi(grpc::ServerContext* sc, const char* method,
                                     grpc::ServerReaderWriterInterface<grpc::ByteBuffer, grpc::ByteBuffer>* raw) {
  if (auto h = FindHandler<BidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>>(method)) {
    CallInfo call(this, sc, method);
    grpc::Status status;
    if (!Prelude(call, &status)) return status;
    return h(call, raw);
  }
  ParsingStream<Resp, Req> typed(raw);
  return HandleBidi<Req, Resp>(sc, method, &typed);
}

template <class Req, class Resp>
grpc::Status TestPeer::HandleBidi(grpc::ServerContext* sc, const char* method,
                                  grpc::ServerReaderWriterInterface<Resp, Req>* stream) {
  CallInfo call(this, sc, method);
  grpc::Status status;
  if (!Prelude(call, &status)) return status;
  if (auto h = FindHandler<BidiHandler<Req, Resp>>(method)) return h(call, stream);
  Req req;
  while (stream->Read(&req)) {
    call.Record(req);
    if (!stream->Write(Resp())) break;
  }
  return grpc::Status::OK;
}

template <class Req, class Resp>
grpc::Status TestPeer::HandleClientStream(grpc::ServerContext* sc, const char* method,
                                          grpc::ServerReader<Req>* reader, Resp* resp) {
  CallInfo call(this, sc, method);
  grpc::Status status;
  if (!Prelude(call, &status)) return status;
  if (auto h = FindHandler<ClientStreamHandler<Req, Resp>>(method)) return h(call, reader, resp);
  Req req;
  while (reader->Read(&req)) call.Record(req);
  return grpc::Status::OK;
}

}  // namespace strova::testsupport
