/*
 * Checks that Approve and Run route each value to its own service: fake RegisterBackup and Backup
 * functions record what they receive, and every BackupJob field is compared with the approval's or
 * the round's value.
 */
#include "agent/runtime/backup_round.h"

#include <optional>

#include <gtest/gtest.h>

namespace strova::agent {
namespace {

// The round's steps hand each service what belongs to it: the approval's
// storage, token and identifier and the round's own address, agent, key and
// policy, none in another's place.
TEST(BackupRoundTest, StepsHandOnTheirOwnFields) {
  status::implStatusNotifier notifier;
  std::string asked_resume;
  std::optional<BackupJob> ran;
  Services services;
  services.RegisterBackup = [&](const Ctx&,
                                const tasks::RegisterBackupRequest& req) -> Result<Approval> {
    EXPECT_EQ(req.CommanderHost, "control:443");
    EXPECT_EQ(req.AgentID, "asset-7");
    EXPECT_EQ(req.Policy.schedule(), "daily");
    asked_resume = req.BackupID;
    // Each approval value differs from the round's, so a field taken from the wrong side fails its
    // check below.
    return Approval{.StorageHost = "storage:443", .BackupID = "b-9", .AccessToken = "token"};
  };
  services.Backup = [&](const Ctx&, const BackupJob& job, status::StatusNotifier& n) {
    // The round must pass its own notifier by reference, not another one.
    EXPECT_EQ(&n, &notifier);
    ran = job;
    return Error();
  };
  controlrpc::BackupPolicy policy;
  policy.set_schedule("daily");
  const BackupRound round{
      .services = services,
      .notifier = notifier,
      .commander = "control:443",
      .agent_id = "asset-7",
      .encryption_key = "key-1",
      .policy = policy,
  };

  // The resume ID "b-resumed" differs from the approved "b-9", so the BackupID check below proves
  // Run uses the approval's identifier.
  auto [approval, err] = round.Approve(Background(), "b-resumed");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(asked_resume, "b-resumed");
  Error rerr = round.Run(Background(), approval);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->CommanderHost, "control:443");
  EXPECT_EQ(ran->StorageHost, "storage:443");
  EXPECT_EQ(ran->AccessToken, "token");
  EXPECT_EQ(ran->AgentID, "asset-7");
  EXPECT_EQ(ran->BackupID, "b-9");
  EXPECT_EQ(ran->EncryptionKey, "key-1");
  EXPECT_EQ(ran->Policy.schedule(), "daily");
}

}  // namespace
}  // namespace strova::agent
