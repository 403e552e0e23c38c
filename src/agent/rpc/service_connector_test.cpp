/*
 * Exercises the gRPC service connector against a test peer whose recorded calls expose each call's
 * method, metadata, connection peer, authority and request messages. Most tests build a connector
 * with AgentConnector, sometimes with extra options, open a client for an address, make calls,
 * then compare the peer's recorded calls or the returned errors with what the connector should
 * produce. Throttled cases add a transfer rater, so channels are tunnelled through a proxy route;
 * they check that TLS and authority keep the service's name and that failures name the service and
 * its cause. Other tests cover storage tokens, large messages, stream ends, status codes,
 * deadlines, close and identity changes.
 */
#include "agent/rpc/service_connector.h"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/auth/jwt.h"
#include "log/log.h"
#include "testsupport/log_capture.h"
#include "testsupport/loopback_server.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"

namespace strova::helpers {
namespace {

using testsupport::AgentConnector;
using testsupport::AgentKey;
using testsupport::TestPeer;

// The deadline callers use, shortened: a hung call fails the test instead of
// stalling it.
std::pair<Ctx, CancelFunc> CallCtx() { return WithTimeout(Background(), std::chrono::seconds(60)); }

// Each test gets a fresh peer from SetUp; ASSERT_NO_FATAL_FAILURE stops the test when StartPeer
// fails, because an assertion inside a helper only returns from that helper.
class ServiceConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer_));
  }

  std::unique_ptr<TestPeer> peer_;
};

// Runs the registration and control dialogue of a fresh agent; the same for
// plain and throttled channels.
void RegisterAndDeploy(ServiceClientCreator& connector, TestPeer& peer) {
  // One 60-second context serves every call of the dialogue and is cancelled at the end.
  auto [ctx, cancel] = CallCtx();
  auto [reg, err] = connector.CreateRegistrationClient(peer.Address());
  ASSERT_FALSE(err) << err.Text();

  registerrpc::RegisterRequest request;
  request.set_public_key(security::EncodeRsaPublicKey(AgentKey().Public()));
  // Register runs before any asset ID is set, which is why the recorded call carries neither "id"
  // nor "storage-token" metadata.
  auto [registered, rerr] = reg->Register(ctx, request);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(registered.asset_id(), "asset-1");
  // From here the signer issues tokens with "asset-1" as issuer, which the claims check below
  // relies on.
  connector.SetAssetID(registered.asset_id());

  // Authorize returns a context carrying the identity token that GetControlDeployment then sends
  // as "id" metadata.
  auto [actx, aerr] = reg->Authorize(ctx);
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [deployment, derr] = reg->GetControlDeployment(actx, {});
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(deployment.control_deployment(), peer.Address());
  EXPECT_FALSE(reg->Close());

  auto reg_calls = peer.Calls();
  // Exactly three calls: Register, the token request made by Authorize, and GetControlDeployment,
  // with nothing retried.
  ASSERT_EQ(reg_calls.size(), 3u);
  const auto& reg_call = reg_calls[0];
  const auto& auth_call = reg_calls[1];
  const auto& deploy_call = reg_calls[2];
  EXPECT_EQ(reg_call.method, "/registerrpc.Asset/Register");
  EXPECT_FALSE(reg_call.HasMetadata("id"));
  EXPECT_FALSE(reg_call.HasMetadata("storage-token"));
  EXPECT_EQ(auth_call.method, "/authrpc.Auth/Authorize");
  EXPECT_EQ(deploy_call.method, "/registerrpc.Asset/GetControlDeployment");
  // The token service is asked on the registration connection itself.
  EXPECT_EQ(auth_call.peer, reg_call.peer);
  EXPECT_EQ(deploy_call.peer, reg_call.peer);
  // The authority is the address given, even when throttled: the channel then targets the proxy,
  // but the default authority stays the service address.
  EXPECT_EQ(reg_call.authority, peer.Address());
  auto identity = auth::ParseUnverifiedClaims(
      auth_call.Request<authrpc::AuthorizeRequest>().identity());
  ASSERT_FALSE(identity.err) << identity.err.Text();
  // The token's audience is the service address, whatever route the channel takes.
  EXPECT_EQ(identity.value.aud, std::vector<std::string>{peer.Address()});
  EXPECT_EQ(identity.value.iss, "asset-1");
  EXPECT_FALSE(deploy_call.Metadata("id").empty());

  // The control client fetches its own asset token once and reuses it.
  connector.SetTenantID(deployment.tenant_id());
  // The peer names itself as the control deployment, so the commander client talks to the same
  // peer.
  auto [control, cerr] = connector.CreateCommanderClient(deployment.control_deployment());
  ASSERT_FALSE(cerr) << cerr.Text();
  for (int i = 0; i < 2; ++i) {
    auto [cctx, caerr] = control->Authorize(ctx);
    ASSERT_FALSE(caerr) << caerr.Text();
    ASSERT_FALSE(control->Sync(cctx, {}).err);
  }
  EXPECT_FALSE(control->Close());
  auto authorizations = peer.Calls("/authrpc.Auth/Authorize");
  // Two in all: one from the registration client and one from the first control Authorize; the
  // second Authorize in the loop never reaches the peer.
  ASSERT_EQ(authorizations.size(), 2u);
  auto syncs = peer.Calls("/controlrpc.Control/Sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].Metadata("id"), syncs[1].Metadata("id"));
  EXPECT_NE(syncs[0].Metadata("id"), deploy_call.Metadata("id"));
  // The control token was fetched on the control connection, not on the registration one.
  EXPECT_EQ(syncs[0].peer, authorizations[1].peer);
  // Only parsing is checked here; the tenant claims themselves are not compared.
  auto tenant_claims = auth::ParseUnverifiedClaims(
      authorizations[1].Request<authrpc::AuthorizeRequest>().identity());
  ASSERT_FALSE(tenant_claims.err);
  cancel();
}

TEST_F(ServiceConnectorTest, RegistrationAndControlDialogue) {
  auto connector = AgentConnector();
  RegisterAndDeploy(*connector, *peer_);
}

// The rater reports 4 << 20 = 4194304 bytes per second.
TEST_F(ServiceConnectorTest, ThrottledChannelsTunnelToTheService) {
  std::atomic<int> rater_calls{0};
  auto connector = AgentConnector({WithTransferRater([&] {
    ++rater_calls;
    return int64_t{4 << 20};
  })});
  RegisterAndDeploy(*connector, *peer_);
  // GetActiveThrottle is called only after this check, so the count comes from dialing through the
  // throttled route.
  EXPECT_GT(rater_calls.load(), 0);
  // GetActiveThrottle returns the rater's value unchanged.
  EXPECT_EQ(connector->GetActiveThrottle(), 4 << 20);
}

TEST_F(ServiceConnectorTest, ThrottledChannelsIgnoreProxyEnvironment) {
  // Environment proxies and no-proxy lists must neither capture nor bypass
  // the throttled route.
  ::setenv("grpc_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_grpc_proxy", "localhost,127.0.0.1", 1);
  // Only the throttled route calls the rater here, so a count above zero shows the call used the
  // route rather than the proxy named in the environment.
  std::atomic<int> dials{0};
  auto connector = AgentConnector({WithTransferRater([&] {
    ++dials;
    return int64_t{1 << 20};
  })});
  auto [ctx, cancel] = CallCtx();
  auto [reg, err] = connector->CreateRegistrationClient(peer_->Address());
  ASSERT_FALSE(err);
  // The environment variables are removed right after the call so that later tests do not see
  // them.
  auto [reply, rerr] = reg->Register(ctx, {});
  ::unsetenv("grpc_proxy");
  ::unsetenv("no_grpc_proxy");
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_GT(dials.load(), 0);
}

TEST_F(ServiceConnectorTest, ThrottledTlsChecksTheServiceName) {
  // A certificate that names only "localhost": the tunnel must not make the
  // client check it against the proxy's address.
  auto [peer, err] = TestPeer::Start({.ips = {}, .host = "localhost"});
  ASSERT_FALSE(err) << err.Text();
  // A rater returning 0 still makes the channel throttled: OpenChannel tests whether the function
  // is set, not its value.
  auto connector = AgentConnector({WithTransferRater([] { return int64_t{0}; })});
  auto [ctx, cancel] = CallCtx();
  auto [reg, cerr] = connector->CreateRegistrationClient(peer->Address());
  ASSERT_FALSE(cerr);
  auto [reply, rerr] = reg->Register(ctx, {});
  EXPECT_FALSE(rerr) << rerr.Text();
  // The call carries the service address as authority, not the proxy's.
  EXPECT_EQ(peer->Calls().at(0).authority, peer->Address());
}

TEST_F(ServiceConnectorTest, StorageCallsCarryTheStorageToken) {
  auto connector = AgentConnector();
  auto [ctx, cancel] = CallCtx();
  auto [storage, err] = connector->CreateStorageClient(peer_->Address());
  ASSERT_FALSE(err) << err.Text();
  // Both an identity token and a storage token are attached; the recorded calls show that only the
  // storage token is sent.
  auto with_id = auth::AddIdentityTokenToContext(ctx, "asset-token");
  auto sctx = auth::AddStorageTokenToContext(with_id, "storage-token-1");
  ASSERT_FALSE(storage->CreateBackup(sctx, {}).err);

  auto [stream, serr] = storage->SendFiles(sctx);
  ASSERT_FALSE(serr) << serr.Text();
  datatransport::SendFilesRequest big;
  big.set_backup_uuid("backup-1");
  // Above gRPC's default 4 MiB message limit.
  big.add_content()->mutable_data()->set_data(std::string(5 << 20, 'b'));
  // The peer answers every message, so each Send is followed by its own Recv.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(stream->Send(big)) << i;
    auto [reply, rerr] = stream->Recv();
    ASSERT_FALSE(rerr) << rerr.Text();
  }
  ASSERT_FALSE(stream->CloseSend());
  // After CloseSend the next Recv ends with kErrEof, the clean end of the stream.
  EXPECT_TRUE(Is(stream->Recv().err, kErrEof));
  stream.reset();
  EXPECT_FALSE(storage->Close());

  auto calls = peer_->Calls();
  // Two calls: CreateBackup and the SendFiles stream, which is recorded once with all of its
  // requests.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.Metadata("storage-token"), "storage-token-1") << c.method;
    EXPECT_FALSE(c.HasMetadata("id")) << c.method;
  }
  ASSERT_EQ(calls[1].requests.size(), 2u);
  // Index 1 is the second 5 MiB message, received whole.
  EXPECT_EQ(calls[1].Request<datatransport::SendFilesRequest>(1).content(0).data().data().size(),
            5u << 20);
}

TEST_F(ServiceConnectorTest, StreamEndsAreReported) {
  peer_->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      "/datatransport.DataStorage/DownloadFiles",
      [](testsupport::CallInfo& call,
         grpc::ServerReaderWriterInterface<datatransport::DownloadFilesReply,
                                  datatransport::DownloadFilesRequest>* s) {
        // The handler records one request and writes one reply; for asset "drop" it then fails
        // with UNAVAILABLE, otherwise it writes a second reply and ends with OK.
        datatransport::DownloadFilesRequest req;
        // A stream closed before its first request ends cleanly.
        if (!s->Read(&req)) return grpc::Status::OK;
        call.Record(req);
        datatransport::DownloadFilesReply reply;
        reply.mutable_file_reply();
        s->Write(reply);
        if (req.file_selections().asset_id() == "drop") {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream dropped");
        }
        s->Write(reply);
        return grpc::Status::OK;
      });
  auto connector = AgentConnector();
  auto [storage, err] = connector->CreateStorageClient(peer_->Address());
  ASSERT_FALSE(err);
  struct Case {
    std::string asset;
    int replies;
    std::optional<int> code;  // none: a clean end
  } cases[] = {{"whole", 2, std::nullopt}, {"drop", 1, grpc::StatusCode::UNAVAILABLE}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = CallCtx();
    auto [stream, serr] = storage->DownloadFiles(auth::AddStorageTokenToContext(ctx, "t"));
    ASSERT_FALSE(serr);
    datatransport::DownloadFilesRequest first;
    first.mutable_file_selections()->set_asset_id(c.asset);
    ASSERT_FALSE(stream->Send(first));
    for (int i = 0; i < c.replies; ++i) {
      auto [reply, rerr] = stream->Recv();
      ASSERT_FALSE(rerr) << c.asset << ": " << rerr.Text();
      EXPECT_TRUE(reply.has_file_reply());
    }
    auto [last, lerr] = stream->Recv();
    if (c.code) {
      // Wrap must keep the gRPC status code of the error it wraps.
      EXPECT_EQ(CodeOf(Wrap(lerr, "failed to receive - ")), *c.code) << lerr.Text();
    } else {
      EXPECT_TRUE(Is(lerr, kErrEof)) << lerr.Text();
    }
  }
}

TEST_F(ServiceConnectorTest, ServiceStatusCodeSurvivesWrapping) {
  // 1001 is outside gRPC's standard codes, and a service-specific code like this must survive
  // wrapping.
  peer_->FailWith("/registerrpc.Asset/GetControlDeployment",
                  testsupport::StatusWithCode(1001, "asset has not been paired"));
  auto connector = AgentConnector();
  // The asset ID is set before the client is created so that Authorize can sign a token.
  connector->SetAssetID("asset-1");
  auto [ctx, cancel] = CallCtx();
  auto [reg, err] = connector->CreateRegistrationClient(peer_->Address());
  ASSERT_FALSE(err);
  auto [actx, aerr] = reg->Authorize(ctx);
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [reply, derr] = reg->GetControlDeployment(actx, {});
  Error wrapped = Wrap(derr, "failed to request commander address - ");
  EXPECT_EQ(CodeOf(wrapped), 1001);
  // The text keeps the numeric code and the peer's description.
  EXPECT_EQ(derr.Text(), "rpc error: code = Code(1001) desc = asset has not been paired");
  EXPECT_FALSE(reg->Close());
}

TEST_F(ServiceConnectorTest, UnreachableServiceFailsTheCallNotTheClient) {
  testsupport::LogCapture log(log::LevelDebug);
  auto connector = AgentConnector();
  connector->SetAssetID("asset-1");
  // Port 1 refuses connections.
  auto [control, err] = connector->CreateCommanderClient("127.0.0.1:1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(log.Text().find("Commander gRPC connection established"), std::string::npos);
  auto [ctx, cancel] = CallCtx();
  auto [actx, aerr] = control->Authorize(ctx);
  // Authorize fails with UNAVAILABLE, which shows the token is fetched from the service over the
  // channel.
  EXPECT_EQ(CodeOf(aerr), grpc::StatusCode::UNAVAILABLE) << aerr.Text();
  // The plain context, without a token, still meets the connection failure first.
  auto [reply, serr] = control->Sync(ctx, {});
  EXPECT_EQ(CodeOf(serr), grpc::StatusCode::UNAVAILABLE) << serr.Text();
}

// Through the throttling proxy a failed connection reports its real cause
// and address, never the proxy's "502".
TEST_F(ServiceConnectorTest, ThrottledConnectionFailuresNameTheirCause) {
  struct Case {
    std::string address;
    std::string cause;
  } cases[] = {
      {"127.0.0.1:1", "connect to 127.0.0.1:1: dial tcp: Connection refused"},
      // A reserved name that never resolves.
      {"nosuch.invalid:443", "connect to nosuch.invalid:443: dial tcp: lookup nosuch.invalid: "},
  };
  auto connector = AgentConnector({WithTransferRater([] { return int64_t{1 << 20}; })});
  connector->SetAssetID("asset-1");
  for (const Case& c : cases) {
    auto [reg, err] = connector->CreateRegistrationClient(c.address);
    ASSERT_FALSE(err) << err.Text();
    auto [ctx, cancel] = CallCtx();
    auto [reply, rerr] = reg->Register(ctx, {});
    EXPECT_EQ(CodeOf(rerr), grpc::StatusCode::UNAVAILABLE) << rerr.Text();
    EXPECT_NE(rerr.Text().find(c.cause), std::string::npos) << rerr.Text();
    // The proxy's "502" must not replace the real cause.
    EXPECT_EQ(rerr.Text().find("502"), std::string::npos) << rerr.Text();
    EXPECT_FALSE(reg->Close());
    cancel();
  }
}

// A service that accepts the connection and never answers is named with its
// own address and the cause, not the proxy's address: the proxy gives up
// before the channel's attempt does. Each channel reports what its own
// connections met, whatever another channel met meanwhile.
TEST_F(ServiceConnectorTest, SilentServiceIsNamedWithItsOwnAddress) {
  // The server accepts connections and holds them open without reading or writing, so the peer
  // never answers.
  testsupport::LoopbackServer silent([](int fd) {
    std::vector<int> held;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) held.push_back(c);
    for (int c : held) ::close(c);
  });
  const std::string silent_address = "127.0.0.1:" + std::to_string(silent.Port());
  // With a 2000 ms connect timeout the route dials within 1000 ms and must answer within 2000 * 3
  // / 4 = 1500 ms, the "1.5s" in the expected message.
  auto connector = AgentConnector({WithTransferRater([] { return int64_t{1 << 20}; }),
                                   WithConnectTimeout(std::chrono::milliseconds(2000))});
  connector->SetAssetID("asset-1");
  auto [refused, err] = connector->CreateRegistrationClient("127.0.0.1:1");
  ASSERT_FALSE(err) << err.Text();
  auto [quiet, err2] = connector->CreateRegistrationClient(silent_address);
  ASSERT_FALSE(err2) << err2.Text();
  auto [ctx, cancel] = CallCtx();

  // The calls alternate refused, silent, refused: each channel has a route of its own, so the
  // silent channel's outcome must not change what the refused channel reports.
  auto [r1, rerr1] = refused->Register(ctx, {});
  EXPECT_EQ(CodeOf(rerr1), grpc::StatusCode::UNAVAILABLE) << rerr1.Text();
  auto [r2, rerr2] = quiet->Register(ctx, {});
  EXPECT_EQ(CodeOf(rerr2), grpc::StatusCode::UNAVAILABLE) << rerr2.Text();
  EXPECT_NE(rerr2.Text().find("connect to " + silent_address +
                              ": no answer within 1.5s (the service accepted the connection)"),
            std::string::npos)
      << rerr2.Text();
  // The refused channel still names its own cause.
  auto [r3, rerr3] = refused->Register(ctx, {});
  EXPECT_NE(rerr3.Text().find("connect to 127.0.0.1:1: dial tcp: Connection refused"), std::string::npos)
      << rerr3.Text();
  // None of the three errors may mention the handshake or the HTTP proxy in place of the real
  // cause.
  for (const Error& e : {rerr1, rerr2, rerr3}) {
    EXPECT_EQ(e.Text().find("Handshake"), std::string::npos) << e.Text();
    EXPECT_EQ(e.Text().find("HTTP proxy"), std::string::npos) << e.Text();
  }
  EXPECT_FALSE(refused->Close());
  EXPECT_FALSE(quiet->Close());
}

TEST_F(ServiceConnectorTest, UnknownAuthorityFailsUnlessVerificationIsOff) {
  // The peer's certificate comes from a CA the connector does not trust.
  auto [other_ca, cerr] = testsupport::TestCA::Create("someone else");
  ASSERT_FALSE(cerr);
  auto [stranger, perr] = TestPeer::Start({.ca = other_ca.get()});
  ASSERT_FALSE(perr) << perr.Text();
  struct Case {
    bool insecure;
    bool throttled;
    bool want_ok;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    std::vector<ConnectorModifier> options;
    if (c.throttled) options.push_back(WithTransferRater([] { return int64_t{1 << 20}; }));
    options.push_back(WithInsecure(c.insecure));
    auto connector = AgentConnector(options);
    auto [ctx, cancel] = CallCtx();
    auto [reg, err] = connector->CreateRegistrationClient(stranger->Address());
    ASSERT_FALSE(err);
    auto [reply, rerr] = reg->Register(ctx, {});
    EXPECT_EQ(rerr.Ok(), c.want_ok) << c.insecure << c.throttled << ": " << rerr.Text();
    if (!c.want_ok) {
      // A rejected certificate shows as UNAVAILABLE, not as a distinct error.
      EXPECT_EQ(CodeOf(rerr), grpc::StatusCode::UNAVAILABLE);
    }
  }
}

TEST_F(ServiceConnectorTest, DeadlineAndCloseEndCalls) {
  // The peer holds each Sync for 30 seconds, longer than any deadline used here.
  peer_->Delay("/controlrpc.Control/Sync", std::chrono::seconds(30));
  auto connector = AgentConnector();
  auto [control, err] = connector->CreateCommanderClient(peer_->Address());
  ASSERT_FALSE(err);
  {
    // Long enough for the call to reach the peer on a loaded machine: the
    // wait below counts on it having arrived.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
    // The 2-second deadline expires while the peer still holds the call.
    auto [reply, serr] = control->Sync(ctx, {});
    EXPECT_TRUE(Is(serr, kErrDeadlineExceeded)) << serr.Text();
  }
  std::thread caller([&, &control = control] {
    auto [ctx, cancel] = CallCtx();
    auto [reply, serr] = control->Sync(ctx, {});
    EXPECT_EQ(CodeOf(serr), grpc::StatusCode::CANCELLED) << serr.Text();
    // Close ends the in-flight call with CANCELLED and says the connection is closing.
    EXPECT_NE(serr.Text().find("client connection is closing"), std::string::npos) << serr.Text();
  });
  // Polls until both Syncs have reached the peer, so that Close cancels a call in progress rather
  // than one not yet sent.
  while (peer_->Calls("/controlrpc.Control/Sync").size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(control->Close());
  caller.join();
  // Closing a second time returns an error.
  EXPECT_TRUE(control->Close());  // a second close reports the closed channel
  auto [ctx, cancel] = CallCtx();
  // Calls on a closed client fail with CANCELLED.
  EXPECT_EQ(CodeOf(control->Sync(ctx, {}).err), grpc::StatusCode::CANCELLED);
}

TEST_F(ServiceConnectorTest, IdentityChangesReachExistingClients) {
  auto connector = AgentConnector();
  auto [control, err] = connector->CreateCommanderClient(peer_->Address());
  ASSERT_FALSE(err);
  auto [ctx, cancel] = CallCtx();
  // No asset ID is set yet, so token creation fails locally and no call reaches the peer.
  EXPECT_EQ(control->Authorize(ctx).err.Text(), "cannot create token without an AssetId");
  EXPECT_TRUE(peer_->Calls().empty());
  connector->SetAssetID("asset-7");
  connector->SetTenantID("tenant-3");
  // The client was created before the IDs were set, yet sees them: it shares the connector's
  // signer and identity objects.
  ASSERT_FALSE(control->Authorize(ctx).err);
  auto claims = auth::ParseUnverifiedClaims(
      peer_->Calls().at(0).Request<authrpc::AuthorizeRequest>().identity());
  ASSERT_FALSE(claims.err);
  EXPECT_EQ(claims.value.iss, "asset-7");
  // Issuer and subject both come from the asset ID.
  EXPECT_EQ(claims.value.sub, "asset-7");
  EXPECT_EQ(claims.value.aud, std::vector<std::string>{peer_->Address()});
}

TEST(ServiceConnectorOptionsTest, ActiveThrottle) {
  // Without a rater the throttle is 0.
  EXPECT_EQ(CreateGRPCServiceClientCreator({})->GetActiveThrottle(), 0);
  const int64_t none = std::numeric_limits<int64_t>::max();
  // Even the largest int64 value passes through unchanged.
  EXPECT_EQ(CreateGRPCServiceClientCreator({WithTransferRater([=] { return none; })})
                ->GetActiveThrottle(),
            none);
  auto plain = CreateGRPCServiceClientCreator({WithInsecure(true)});
  EXPECT_TRUE(plain->insecureSkipVerify);
  // Without WithAuth no signer is created.
  EXPECT_EQ(plain->signer, nullptr);
  // SetAssetID checks each pointer for null, so with neither set it does nothing.
  plain->SetAssetID("x");  // without an identity this changes nothing and must not crash
}

}  // namespace
}  // namespace strova::helpers
