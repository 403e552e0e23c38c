// The set-up that the tests of the backup and of each volume's backup
// share: whole backups, approval included, against the test peer's storage
// model, on temporary folders injected as volumes, and the check that the
// model holds a volume exactly as it is on disk.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/backup/backup_request.h"
#include "agent/rpc/service_connector.h"
#include "agent/status/status.h"
#include "controlrpc/control.pb.h"
#include "core/context.h"
#include "core/error.h"
#include "testsupport/env/test_env.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/test_peer.h"

namespace strova::testsupport {

// Starts with one volume "vol-1" in a fresh test environment.
class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // One attempt as the backup runner makes it: approval (new, or resuming
  // the stored identifier), then the backup. The identifier stays stored
  // until a backup succeeds.
  Error Attempt(const Ctx& ctx = Background());
  // An attempt that must succeed.
  void Run();

  // The peer holds exactly the volume's entries (the tree-database folder
  // and excluded paths left out), with their bytes and metadata.
  void ExpectMirrored(const std::vector<std::string>& excluded = {});

  // A fresh environment with one volume `guid`, for a test that goes
  // through several cases.
  void FreshVolume(const std::string& guid);

  // Names of the files whose entries the peer received since `from`.
  std::set<std::string> SentNames(size_t from);

  FakeVssPlatform::Script script_;
  std::unique_ptr<TestEnv> envp_;
  // The model outlives the peer: the peer's server ends its handlers, which
  // use the model, before it is destroyed.
  StorageModel model_;
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  status::implStatusNotifier notifier_;
  controlrpc::BackupPolicy policy_;
  tasks::BackupTimings timings_;
  std::string guid_ = "vol-1";
  std::string vol_;    // "<folder>/"
  std::string mount_;  // cleaned
  std::string stored_;
  std::string last_;
};

}  // namespace strova::testsupport
