/*
 * Implements the test peer. Five thin service classes pass each gRPC method to TestPeer's Handle
 * templates under its full method name. A CallInfo records the call, Prelude applies any scripted
 * delay and failure, and then a scripted handler or the default answer runs. One mutex guards the
 * record, the scripts and the count of running handlers. Each CallInfo's constructor and
 * destructor bracket a handler, and WaitIdle depends on that. Start issues the certificate, builds
 * the server and owns the services; the destructor wakes sleeping handlers before shutting the
 * server down.
 */
#include "testsupport/peer/test_peer.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "controlrpc/control.grpc.pb.h"
#include "core/text.h"
#include "core/timeval.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "registerrpc/register.grpc.pb.h"
#include "security/auth/jwt.h"
#include "security/authrpc/auth.grpc.pb.h"
#include "core/base64.h"

namespace strova::testsupport {
namespace {

using grpc::ServerContext;
using grpc::Status;

// Stringizing builds the full method name, so PEER_UNARY(controlrpc, Control, Sync) routes under
// "/controlrpc.Control/Sync" with types SyncRequest and SyncReply; scripts must use that exact
// string.
#define PEER_UNARY(Pkg, Service, Method)                                                  \
  Status Method(ServerContext* c, const Pkg::Method##Request* q, Pkg::Method##Reply* r)   \
      override {                                                                          \
    return peer_->HandleUnary(c, "/" #Pkg "." #Service "/" #Method, *q, r);               \
  }

class ControlService final : public controlrpc::Control::Service {
 public:
  explicit ControlService(TestPeer* peer) : peer_(peer) {}
  PEER_UNARY(controlrpc, Control, Sync)
  PEER_UNARY(controlrpc, Control, AgentInfo)
  PEER_UNARY(controlrpc, Control, GetEncryptionKey)
  PEER_UNARY(controlrpc, Control, CreateBackup)
  PEER_UNARY(controlrpc, Control, UpdateBackup)
  PEER_UNARY(controlrpc, Control, GetBackupToken)
  PEER_UNARY(controlrpc, Control, ResumeBackup)
  PEER_UNARY(controlrpc, Control, FinalizeBackup)
  PEER_UNARY(controlrpc, Control, UpdateBackupHistory)
  PEER_UNARY(controlrpc, Control, NextTask)
  PEER_UNARY(controlrpc, Control, UpdateTask)
  PEER_UNARY(controlrpc, Control, FinalizeTask)
  PEER_UNARY(controlrpc, Control, GetRecoveryData)
  PEER_UNARY(controlrpc, Control, AgentLog)

 private:
  // Not owned: the peer owns every service in services_, and its destructor waits for the server
  // before any of them goes.
  TestPeer* peer_;
};

class AssetService final : public registerrpc::Asset::Service {
 public:
  explicit AssetService(TestPeer* peer) : peer_(peer) {}
  PEER_UNARY(registerrpc, Asset, Register)
  PEER_UNARY(registerrpc, Asset, GetControlDeployment)

 private:
  TestPeer* peer_;
};

class AgentVersionService final : public registerrpc::AgentVersion::Service {
 public:
  explicit AgentVersionService(TestPeer* peer) : peer_(peer) {}
  PEER_UNARY(registerrpc, AgentVersion, GetVersion)

 private:
  TestPeer* peer_;
};

class AuthService final : public authrpc::Auth::Service {
 public:
  explicit AuthService(TestPeer* peer) : peer_(peer) {}
  PEER_UNARY(authrpc, Auth, Authorize)
  PEER_UNARY(authrpc, Auth, GetPublicKey)

 private:
  TestPeer* peer_;
};

class StorageService final : public datatransport::DataStorage::Service {
 public:
  explicit StorageService(TestPeer* peer) : peer_(peer) {
    // SendFiles in its wire form, so that a handler can keep a request's
    // bytes before (or without) turning them into a message; typed handlers
    // get a ParsingStream. 1 is its place among the service's methods in
    // datatransport.proto.
    using Raw = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;
    // This replaces the generated handler at method index 1 with one over ByteBuffer. The lambda
    // reaches the peer through the service pointer passed as the last argument.
    MarkMethodStreamed(1, new grpc::internal::BidiStreamingHandler<StorageService, grpc::ByteBuffer, grpc::ByteBuffer>(
                              [](StorageService* self, ServerContext* c, Raw* s) {
                                // Req and Resp are given here because only the typed fallback,
                                // through ParsingStream, needs to know what to parse the bytes
                                // into.
                                return self->peer_->HandleRawBidi<datatransport::SendFilesRequest,
                                                                  datatransport::SendFilesReply>(
                                    c, "/datatransport.DataStorage/SendFiles", s);
                              },
                              this));
  }
  PEER_UNARY(datatransport, DataStorage, CreateBackup)
  PEER_UNARY(datatransport, DataStorage, FinalizeBackup)

  Status UpdateVolumeHash(ServerContext* c, const datatransport::UpdateVolumeHashRequest* q,
                          datatransport::UpdateVolumeHasReply* r) override {
    // Written out instead of with PEER_UNARY because the reply type's name does not follow the
    // Method##Reply pattern the macro builds.
    return peer_->HandleUnary(c, "/datatransport.DataStorage/UpdateVolumeHash", *q, r);
  }
  Status DownloadFiles(ServerContext* c,
                       grpc::ServerReaderWriter<datatransport::DownloadFilesReply,
                                                datatransport::DownloadFilesRequest>* s) override {
    return peer_->HandleBidi(c, "/datatransport.DataStorage/DownloadFiles", s);
  }
  Status SendTelemetry(ServerContext* c, grpc::ServerReader<datatransport::TelemetryRequest>* r,
                       datatransport::SendTelemetryReply* reply) override {
    // The default handler reads the whole stream and leaves the single reply empty.
    return peer_->HandleClientStream(c, "/datatransport.DataStorage/SendTelemetry", r, reply);
  }

 private:
  TestPeer* peer_;
};

#undef PEER_UNARY

}  // namespace

// The message goes in through the constructor. Only the code is then changed, by copying `code`
// over the status's leading bytes, so values such as 1001 that no enumerator names come back from
// error_code() as given.
grpc::Status StatusWithCode(int code, const std::string& message) {
  grpc::Status status(grpc::StatusCode::UNKNOWN, message);
  // The code is the status's first member (see auth::StatusCodeOf).
  std::memcpy(static_cast<void*>(&status), &code, sizeof code);
  return status;
}

std::string RecordedCall::Metadata(const std::string& key) const {
  auto it = metadata.find(key);
  // A missing key and an empty value both give "", and HasMetadata tells them apart.
  return it == metadata.end() ? std::string() : it->second;
}

CallInfo::CallInfo(TestPeer* peer, grpc::ServerContext* context, std::string method,
                   const google::protobuf::Message* request)
    : peer_(peer), context_(context), method_(std::move(method)) {
  // An unrecorded call still goes through AddCall, so active_ and WaitIdle count it; its index is
  // kNotRecorded, and that makes Record a no-op.
  if (!peer_->Records(method_)) {
    index_ = peer_->AddCall(std::nullopt);
    return;
  }
  RecordedCall rec;
  rec.method = method_;
  // The string_refs point into the call's own buffers, so each key and value is copied to outlive
  // the call.
  for (const auto& [k, v] : context_->client_metadata()) {
    rec.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  grpc::string_ref authority = context_->ExperimentalGetAuthority();
  rec.authority.assign(authority.data(), authority.size());
  rec.peer = context_->peer();
  rec.deadline = context_->deadline();
  // The unary request is deep-copied into the record before AddCall publishes it, so a reader of
  // Calls() never sees a unary call without its request.
  if (request != nullptr) {
    std::shared_ptr<google::protobuf::Message> copy(request->New());
    copy->CopyFrom(*request);
    rec.requests.push_back(std::move(copy));
  }
  index_ = peer_->AddCall(std::move(rec));
}

// This pairs with the ++active_ in AddCall, so the count drops however the handler returns.
CallInfo::~CallInfo() { peer_->EndCall(); }

std::string CallInfo::Metadata(const std::string& key) const {
  // This reads the live context, not the record, so it also works for calls that are not recorded.
  auto it = context_->client_metadata().find(key);
  if (it == context_->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

bool CallInfo::Sleep(std::chrono::nanoseconds d) const { return peer_->SleepFor(context_, d); }

void CallInfo::Record(const google::protobuf::Message& msg) {
  std::shared_ptr<google::protobuf::Message> copy(msg.New());
  copy->CopyFrom(msg);
  peer_->AddRequest(index_, std::move(copy));
}

Result<std::unique_ptr<TestPeer>> TestPeer::Start(PeerOptions options) {
  // The authority that signs this certificate must be the one clients trust; the default matches
  // TrustedTestCA's root store.
  const TestCA& ca = options.ca ? *options.ca : TrustedTestCA();
  auto [cert, err] = ca.Issue(options.dns_names, options.ips);
  if (err) return err;

  std::unique_ptr<TestPeer> peer(new TestPeer());
  peer->host_ = options.host;
  peer->recorded_ = options.recorded;
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});

  grpc::ServerBuilder builder;
  // With port 0, BuildAndStart writes the chosen free port into port_.
  builder.AddListeningPort(StrFormat("127.0.0.1:%d", options.port),
                           grpc::SslServerCredentials(ssl), &peer->port_);
  // Turning SO_REUSEPORT off only for an explicit port makes a second bind of that port fail
  // instead of sharing it.
  if (options.port != 0) builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // -1 lifts the size limit in both directions.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // The agent pings after 10 s without activity; accept that and more.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // A limit of 0 strikes lets clients ping as often as the one-second minimum allows without the
  // connection being closed.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  peer->services_.push_back(std::make_unique<ControlService>(peer.get()));
  peer->services_.push_back(std::make_unique<AssetService>(peer.get()));
  peer->services_.push_back(std::make_unique<AgentVersionService>(peer.get()));
  peer->services_.push_back(std::make_unique<AuthService>(peer.get()));
  peer->services_.push_back(std::make_unique<StorageService>(peer.get()));
  for (auto& s : peer->services_) builder.RegisterService(s.get());
  peer->server_ = builder.BuildAndStart();
  // port_ stays 0 when no listening port could be bound, even if a server object was built.
  if (!peer->server_ || peer->port_ == 0) return Error::New("test peer: server did not start");
  return peer;
}

TestPeer::~TestPeer() {
  {
    std::lock_guard lock(mu_);
    // Setting stopping_ first, under the lock, makes every SleepFor return false at its next check
    // instead of holding up the shutdown.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) {
    // After two seconds, calls that are still running are cancelled, and Wait then returns once
    // the handlers have finished.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
}

std::string TestPeer::Address() const { return StrFormat("%s:%d", host_.c_str(), port_); }

std::vector<RecordedCall> TestPeer::Calls() const {
  std::lock_guard lock(mu_);
  // The snapshot is a copy, but each request message is shared by shared_ptr with the live record.
  return calls_;
}

std::vector<RecordedCall> TestPeer::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void TestPeer::FailWith(const std::string& method, grpc::Status status) {
  std::lock_guard lock(mu_);
  if (status.ok()) {
    failures_.erase(method);
  } else {
    failures_[method] = std::move(status);
  }
}

void TestPeer::Delay(const std::string& method, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  delays_[method] = delay;
}

// The record of calls is kept, so indexes held by running CallInfos stay valid.
void TestPeer::Reset() {
  std::lock_guard lock(mu_);
  handlers_.clear();
  failures_.clear();
  delays_.clear();
}

bool TestPeer::Records(const std::string& method) const {
  // recorded_ is read without mu_ because it is only written before the server starts.
  return recorded_.empty() || std::find(recorded_.begin(), recorded_.end(), method) != recorded_.end();
}

size_t TestPeer::AddCall(std::optional<RecordedCall> call) {
  std::lock_guard lock(mu_);
  ++active_;
  if (!call) return kNotRecorded;
  // calls_ only ever grows, so the returned index keeps naming this call for the peer's life.
  calls_.push_back(std::move(*call));
  return calls_.size() - 1;
}

void TestPeer::EndCall() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  // The notify comes after the unlock, so woken waiters find the mutex free.
  idle_cv_.notify_all();
}

bool TestPeer::WaitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

void TestPeer::AddRequest(size_t index, std::shared_ptr<google::protobuf::Message> msg) {
  // calls_.at throws on a bad index, so the sentinel is screened out first.
  if (index == kNotRecorded) return;
  std::lock_guard lock(mu_);
  calls_.at(index).requests.push_back(std::move(msg));
}

bool TestPeer::SleepFor(grpc::ServerContext* sc, std::chrono::nanoseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  // A zero or negative d returns true on the first pass, unless the peer is already stopping or
  // the call is cancelled. A d of 12 ms takes about three 5 ms waits; the destructor's notify cuts
  // a wait short.
  while (!stopping_ && !sc->IsCancelled()) {
    if (std::chrono::steady_clock::now() >= until) return true;
    // Cancellation has no wake-up of its own; look again every few ms.
    stop_cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return false;
}

bool TestPeer::Prelude(CallInfo& call, grpc::Status* status) {
  std::chrono::nanoseconds delay{0};
  {
    // The lock is dropped before sleeping: SleepFor takes mu_ itself, and holding it would also
    // stall every other call and script.
    std::lock_guard lock(mu_);
    if (auto it = delays_.find(call.Method()); it != delays_.end()) delay = it->second;
  }
  if (delay.count() > 0 && !SleepFor(call.context(), delay)) {
    *status = grpc::Status(grpc::StatusCode::CANCELLED, "call ended while delayed");
    return false;
  }
  // The failure is looked up after the delay, so a FailWith set while a call sleeps still applies
  // to that call.
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(call.Method()); it != failures_.end()) {
    *status = it->second;
    return false;
  }
  return true;
}

std::string TestPeer::MakeToken(const std::string& subject, int64_t exp_unix) {
  // The counter gives each token its own jti, so two tokens for the same subject and expiry still
  // differ.
  static std::atomic<int> serial{0};
  nlohmann::json claims = {{"exp", exp_unix}, {"jti", std::to_string(++serial)}, {"sub", subject}};
  auto seg = [](std::string_view s) {
    return Base64Encode(s, Base64Alphabet::kUrl, false);
  };
  return seg(R"({"alg":"PS256","typ":"JWT"})") + "." + seg(claims.dump()) + "." +
         seg("not-a-real-signature");
}

grpc::Status TestPeer::DefaultUnary(CallInfo& call, const google::protobuf::Message& req,
                                    google::protobuf::Message* resp) {
  const std::string& m = call.Method();
  if (m == "/authrpc.Auth/Authorize") {
    // A reference dynamic_cast throws std::bad_cast if the types do not match; these casts hold
    // because each method name is used with only one request and reply type.
    const auto& q = dynamic_cast<const authrpc::AuthorizeRequest&>(req);
    auto [claims, err] = auth::ParseUnverifiedClaims(q.identity());
    // The identity token's signature is not checked; only a non-empty subject is needed, and the
    // new token lasts 3600 seconds.
    if (err || claims.sub.empty()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid identity token");
    }
    dynamic_cast<authrpc::AuthorizeReply*>(resp)->set_asset_token(
        MakeToken(claims.sub, Time::Now().Unix() + 3600));
  } else if (m == "/registerrpc.Asset/Register") {
    dynamic_cast<registerrpc::RegisterReply*>(resp)->set_asset_id("asset-1");
  } else if (m == "/registerrpc.Asset/GetControlDeployment") {
    auto* r = dynamic_cast<registerrpc::GetControlDeploymentReply*>(resp);
    r->set_control_deployment(Address());
    r->set_tenant_id("tenant-1");
  }
  // Methods without a branch here return OK with an empty reply.
  return grpc::Status::OK;
}

}  // namespace strova::testsupport
