// The test peer's record of calls as a reader on another thread sees it while
// the calls arrive: the development peer polls it from its main thread and
// reads each new registration's and task report's request at once.
#include "testsupport/peer/test_peer.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "registerrpc/register.grpc.pb.h"

namespace strova::testsupport {
namespace {

constexpr const char* kRegister = "/registerrpc.Asset/Register";

struct Case {
  const char* name;
  // Scripts the registration on the peer.
  std::function<void(TestPeer&)> script;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TestPeerRecordTest : public ::testing::TestWithParam<Case> {};

TEST_P(TestPeerRecordTest, UnaryCallIsNeverSeenWithoutItsRequest) {
  auto [peer, err] = TestPeer::Start();
  ASSERT_FALSE(err) << err.Text();
  GetParam().script(*peer);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = TrustedTestCA().cert_pem();
  auto stub = registerrpc::Asset::NewStub(grpc::CreateChannel(peer->Address(), grpc::SslCredentials(ssl)));

  // Looks at the record over and over while the calls come in, as the
  // development peer's poll does, and counts the registrations it found
  // without their request or with another one.
  std::atomic<bool> done{false};
  int seen = 0, without = 0, other = 0;
  std::thread reader([&, &peer = peer] {
    while (!done.load()) {
      for (const RecordedCall& call : peer->Calls(kRegister)) {
        ++seen;
        if (call.requests.empty()) {
          ++without;
        } else if (call.Request<registerrpc::RegisterRequest>().public_key().rfind("key-", 0) != 0) {
          ++other;
        }
      }
    }
  });
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) {
    registerrpc::RegisterRequest q;
    q.set_public_key("key-" + std::to_string(i));
    registerrpc::RegisterReply r;
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    grpc::Status st = stub->Register(&c, q, &r);
    ASSERT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }
  done = true;
  reader.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(without, 0) << "of " << seen << " registrations seen";
  EXPECT_EQ(other, 0);

  const std::vector<RecordedCall> calls = peer->Calls(kRegister);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i].requests.size(), 1u) << "call " << i;
    EXPECT_EQ(calls[i].Request<registerrpc::RegisterRequest>().public_key(), "key-" + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TestPeerRecordTest,
    ::testing::Values(
        Case{"DefaultAnswer", [](TestPeer&) {}},
        Case{"Handler",
             [](TestPeer& p) {
               p.OnUnary<registerrpc::RegisterRequest, registerrpc::RegisterReply>(
                   kRegister, [](CallInfo&, const registerrpc::RegisterRequest&, registerrpc::RegisterReply* r) {
                     r->set_asset_id("asset-2");
                     return grpc::Status::OK;
                   });
             }},
        Case{"Failure",
             [](TestPeer& p) { p.FailWith(kRegister, StatusWithCode(1001, "asset is not paired yet")); }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace strova::testsupport
