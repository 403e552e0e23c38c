/*
 * Checks getStorageToken against a model peer started in SetUp. A token with six minutes left is
 * kept, and one with four minutes left, an empty one or an unreadable one is renewed with one
 * GetBackupToken call. A failed renewal returns an empty token whose error keeps the peer's status
 * code and the send-request prefix.
 */
#include "agent/rpc/storage_token.h"

#include <gtest/gtest.h>

#include "agent/rpc/service_connector.h"
#include "core/timeval.h"
#include "log/log.h"
#include "testsupport/log_capture.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/test_peer.h"

namespace strova::tasks {
namespace {

using namespace std::chrono_literals;
using testsupport::TestPeer;

constexpr const char* kGetBackupToken = "/controlrpc.Control/GetBackupToken";

class StorageTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartModelPeer(peer_, model_, connector_));
    auto [client, cerr] = connector_->CreateCommanderClient(peer_->Address());
    ASSERT_FALSE(cerr) << cerr.Text();
    commander_ = std::move(client);
  }
  // Closing must succeed here because getStorageToken leaves the client open.
  void TearDown() override { EXPECT_FALSE(commander_->Close()); }

  // The model outlives the peer: the peer's server ends its handlers, which
  // use the model, before it is destroyed.
  testsupport::StorageModel model_;
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  std::unique_ptr<helpers::CommanderClient> commander_;
};

TEST_F(StorageTokenTest, RenewsOnlyATokenThatExpiresWithinFiveMinutes) {
  testsupport::LogCapture logs;
  struct Case {
    const char* name;
    std::string token;
    bool renewed;
    bool warned;
  } cases[] = {
      {"six minutes left", TestPeer::MakeToken("b1", Time::Now().Unix() + 360), false, false},
      {"four minutes left", TestPeer::MakeToken("b1", Time::Now().Unix() + 240), true, false},
      {"empty", "", true, true},
      {"unreadable", "not.a.token", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's call log grows across the loop's cases, so each case counts only the calls added
    // since it began.
    size_t calls_before = peer_->Calls(kGetBackupToken).size();
    // Clearing the capture for each case keeps one case's warning from satisfying the next case's
    // check.
    logs.Clear();
    auto [token, err] = getStorageToken(Background(), c.token, "b1", *commander_);
    ASSERT_FALSE(err) << err.Text();
    auto calls = peer_->Calls(kGetBackupToken);
    EXPECT_EQ(calls.size() - calls_before, c.renewed ? 1u : 0u);
    if (c.renewed) {
      EXPECT_NE(token, c.token);
      EXPECT_EQ(calls.back().Request<controlrpc::GetBackupTokenRequest>().backup_id(), "b1");
      // The request must carry non-empty "id" metadata, which it can only have through the context
      // that Authorize returned.
      EXPECT_FALSE(calls.back().Metadata("id").empty()) << "renewal without the asset token";
    } else {
      EXPECT_EQ(token, c.token);
    }
    EXPECT_EQ(logs.Text().find("Failed to check if token is expired") != std::string::npos, c.warned)
        << logs.Text();
  }
}

TEST_F(StorageTokenTest, FailedRenewalKeepsTheServiceCode) {
  // GetBackupToken is scripted to fail with code 1001, so the test can check that CodeOf still
  // finds that code through Wrap.
  peer_->FailWith(kGetBackupToken, testsupport::StatusWithCode(1001, "backup cancelled"));
  auto [token, err] = getStorageToken(Background(), "", "b1", *commander_);
  ASSERT_TRUE(err);
  EXPECT_EQ(token, "");
  EXPECT_EQ(CodeOf(err), 1001);
  EXPECT_EQ(err.Text().rfind("failed to send backup token request - ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace strova::tasks
