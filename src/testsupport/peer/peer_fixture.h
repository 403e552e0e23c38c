// The set-up that tests of the agent's service calls share: the in-process
// peer, trusted through the test authority, and a connector that signs in
// with one agent key.
#pragma once

#include <memory>
#include <vector>

#include "agent/rpc/service_connector.h"
#include "security/rsa_key.h"
#include "testsupport/peer/test_peer.h"

namespace strova::testsupport {

class StorageModel;

// The agent's key: the test program's TestKey (test_key.h).
const security::RsaPrivateKey& AgentKey();

// Starts the peer into `peer`; a fatal test failure when it cannot start, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE.
void StartPeer(std::unique_ptr<TestPeer>& peer);

// A connector that signs in with AgentKey(), plus the given options.
std::shared_ptr<helpers::grpcServiceClientCreator> AgentConnector(
    std::vector<helpers::ConnectorModifier> extra = {});

// StartPeer with `model` answering on it, and an AgentConnector for the
// agent "asset-1"; callers wrap it in ASSERT_NO_FATAL_FAILURE.
void StartModelPeer(std::unique_ptr<TestPeer>& peer, StorageModel& model,
                    std::shared_ptr<helpers::grpcServiceClientCreator>& connector);

}  // namespace strova::testsupport
