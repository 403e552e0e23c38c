/*
 * Sets up the shared peer tests: StartPeer calls TrustedTestCA before starting the peer, and
 * StartModelPeer then installs the model and makes an agent connector bound to "asset-1".
 */
#include "testsupport/peer/peer_fixture.h"

#include <gtest/gtest.h>

#include "testsupport/peer/storage_model.h"
#include "testsupport/test_key.h"

namespace strova::testsupport {

const security::RsaPrivateKey& AgentKey() { return TestKey(); }

void StartPeer(std::unique_ptr<TestPeer>& peer) {
  TrustedTestCA();
  auto [started, err] = TestPeer::Start();
  // On failure the test function returns here and `peer` is left as it was.
  ASSERT_FALSE(err) << err.Text();
  peer = std::move(started);
}

std::shared_ptr<helpers::grpcServiceClientCreator> AgentConnector(
    std::vector<helpers::ConnectorModifier> extra) {
  std::vector<helpers::ConnectorModifier> options = {helpers::WithAuth(AgentKey())};
  for (auto& o : extra) options.push_back(std::move(o));
  return helpers::CreateGRPCServiceClientCreator(options);
}

void StartModelPeer(std::unique_ptr<TestPeer>& peer, StorageModel& model,
                    std::shared_ptr<helpers::grpcServiceClientCreator>& connector) {
  // Returns early when StartPeer failed, so the model is never installed on a missing peer.
  ASSERT_NO_FATAL_FAILURE(StartPeer(peer));
  model.Install(*peer);
  connector = AgentConnector();
  connector->SetAssetID("asset-1");
}

}  // namespace strova::testsupport
