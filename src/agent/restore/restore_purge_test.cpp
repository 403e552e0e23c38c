#include "agent/restore/restore_purge.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "filesystem/paths.h"
#include "platform/fs/restore_target.h"
#include "testsupport/fakes/failing_restore_target.h"
#include "tree/matcher/pattern_trie.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

namespace stdfs = std::filesystem;
using testsupport::WriteFile;

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/sel";
    for (const char* d : {"/keep/sub", "/gone/sub", "/kept-by-rule", "/.strova"}) stdfs::create_directories(root_ + d);
    for (const char* f : {"/keep/sub/f", "/keep/extra", "/gone/sub/f", "/kept-by-rule/f", "/.strova/db", "/top"}) {
      WriteFile(root_ + f, "x");
    }
    restored_.Mark(root_ + "/keep/sub/f");
  }

  testsupport::TempDir tmp_{"strova-purge"};
  std::string root_;
  RestoredPaths restored_;
  PurgeCounts counts_;
};

TEST_F(PurgeTest, DeletesWhatWasNotDeliveredAndKeepsTheRest) {
  Purge purge(Background(), restored_, {root_ + "/kept-by-rule", root_ + "/.strova"}, std::nullopt, -1, counts_);
  ASSERT_FALSE(purge.Run(root_));
  EXPECT_TRUE(stdfs::exists(root_ + "/keep/sub/f"));
  EXPECT_TRUE(stdfs::exists(root_ + "/kept-by-rule/f"));
  EXPECT_TRUE(stdfs::exists(root_ + "/.strova/db"));
  EXPECT_FALSE(stdfs::exists(root_ + "/keep/extra"));
  EXPECT_FALSE(stdfs::exists(root_ + "/gone"));
  EXPECT_FALSE(stdfs::exists(root_ + "/top"));
  EXPECT_EQ(counts_.purged, 3u);
  EXPECT_FALSE(purge.Run("relative/path").Text().empty());
}

// Exclusions are matched as the backup's filter matches them: wildcard
// patterns, relative to the volume, without regard to case; what a pattern
// keeps below an unrestored folder keeps that folder too.
TEST_F(PurgeTest, PatternExclusionsKeepWhatTheyMatch) {
  const std::string volume = tmp_.path();
  for (const char* d : {"/logs/old", "/gone/logs"}) stdfs::create_directories(root_ + d);
  for (const char* f : {"/logs/a.log", "/logs/a.txt", "/logs/old/b.LOG", "/gone/logs/c.log", "/gone/logs/c.txt",
                        "/gone/x.log"}) {
    WriteFile(root_ + f, "x");
  }
  Purge purge(Background(), restored_, {}, std::nullopt, -1, counts_);
  purge.SetExclusions(std::make_shared<matcher::PatternTrie>(matcher::NewPatternTrie(
                          filesystem::GetRelativePaths(volume, {volume + "/sel/logs/*.log", "*/sel/gone/logs/*.log"}))),
                      volume);
  ASSERT_FALSE(purge.Run(root_));
  for (const char* kept : {"/logs/a.log", "/logs/old/b.LOG", "/gone/logs/c.log", "/keep/sub/f"}) {
    EXPECT_TRUE(stdfs::exists(root_ + kept)) << kept;
  }
  for (const char* gone : {"/logs/a.txt", "/gone/logs/c.txt", "/gone/x.log", "/gone/sub", "/top", "/keep/extra"}) {
    EXPECT_FALSE(stdfs::exists(root_ + gone)) << gone;
  }
}

// Below a base folder, the base's own entries are never deleted: only
// within what the backup recorded there.
TEST_F(PurgeTest, TheBaseFoldersOwnEntriesStay) {
  auto [basefd, err] = platform::fs::OpenFolderBeneath(root_, "", false, 0);
  ASSERT_FALSE(err);
  Purge purge(Background(), restored_, {}, root_, basefd.Get(), counts_);
  ASSERT_FALSE(purge.Run(root_));
  EXPECT_TRUE(stdfs::exists(root_ + "/gone/sub/f"));
  EXPECT_TRUE(stdfs::exists(root_ + "/top"));
  EXPECT_TRUE(stdfs::exists(root_ + "/keep/sub/f"));
  EXPECT_FALSE(stdfs::exists(root_ + "/keep/extra"));
}

TEST_F(PurgeTest, CancellationCutsThePurgeShortWithTheCancellationError) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Purge purge(ctx, restored_, {}, std::nullopt, -1, counts_);
  EXPECT_TRUE(Is(purge.Run(root_), kErrCanceled));
  EXPECT_TRUE(stdfs::exists(root_ + "/top"));
}

// A restore's purge runs by its plan only when every delivered entry is
// still where the restore left it; one moved away purges nothing, and is
// the restore's loss rather than an error of the purge.
TEST_F(PurgeTest, SelectionsArePurgedOnlyWhenEverythingDeliveredIsInPlace) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "in place");
    SetUp();
    const std::string delivered = root_ + "/keep/sub/f";
    struct stat st {};
    ASSERT_EQ(::stat(delivered.c_str(), &st), 0);
    RestoredPaths restored;
    restored.Mark(delivered);
    restored.Delivered(delivered, st.st_dev, st.st_ino);
    if (moved) stdfs::rename(delivered, root_ + "/keep/sub/elsewhere");
    const PurgePlan plan = PlanPurge({root_}, {}, {root_ + "/kept-by-rule"}, {tmp_.path()}, std::nullopt, -1);
    PurgeCounts counts;
    EXPECT_FALSE(PurgeSelections(Background(), restored, plan, counts, nullptr));
    EXPECT_EQ(counts.missing, moved ? 1u : 0u);
    EXPECT_EQ(stdfs::exists(root_ + "/top"), moved);
    EXPECT_EQ(stdfs::exists(root_ + "/gone"), moved);
    EXPECT_TRUE(stdfs::exists(root_ + "/kept-by-rule/f"));
    EXPECT_EQ(stdfs::exists(delivered), !moved);
  }
}

// Each entry the purge cannot delete is reported as a purge failure, with
// its text and path; an error the report hands back (a cancellation) ends
// the purge with it, and nothing more is deleted.
TEST_F(PurgeTest, AReportedFailureThatComesBackEndsThePurge) {
  testsupport::FailingRestoreTarget target;
  bool replaced = false;
  target.BeforeRemove([&](const std::string& path) {
    if (std::exchange(replaced, true)) return;
    // Replaced since it was listed: not what the purge found, so it stays.
    stdfs::rename(path, path + ".aside");
    WriteFile(path, "new");
  });
  struct Reported {
    Failure kind;
    std::string message;
    std::string path;
  };
  std::vector<Reported> reported;
  Purge purge(Background(), restored_, {}, std::nullopt, -1, counts_);
  purge.RemoveThrough(target);
  purge.ReportFailuresTo([&](const RestoreFailure& failure, const std::string& path) {
    reported.push_back({failure.kind, failure.message, path});
    return Wrap(kErrCanceled, "purge: ");
  });
  EXPECT_TRUE(Is(purge.Run(root_), kErrCanceled));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].kind, Failure::kPurge);
  EXPECT_EQ(reported[0].message, "Failed to purge unrestored entry");
  EXPECT_EQ(reported[0].path, root_ + "/.strova/db");
  EXPECT_EQ(counts_.purged, 0u);
  EXPECT_EQ(counts_.failed, 0u);
  for (const char* kept : {"/.strova/db", "/gone/sub/f", "/keep/extra", "/top"}) {
    EXPECT_TRUE(stdfs::exists(root_ + kept)) << kept;
  }
}

}  // namespace
}  // namespace strova::tasks
