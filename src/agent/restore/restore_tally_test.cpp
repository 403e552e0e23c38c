/*
 * Checks that RestoreTally keeps the rules its header states. Each failure kind raises its own
 * statistic and no other. Cancellation and deadline errors come back uncounted. A failure gives
 * one warning, with a reason rather than an error when it is protected. A metadata failure that
 * leaves an entry more open also makes it incomplete.
 */
#include "agent/restore/restore_tally.h"

#include <gtest/gtest.h>

#include "platform/fs/security.h"
#include "testsupport/log_capture.h"

namespace strova::tasks {
namespace {

TEST(RestoreTallyTest, EachFailureKindCountsInItsOwnStatistic) {
  struct Case {
    Failure kind;
    // A pointer to the member this kind should raise, so one loop body serves every kind.
    uint64_t RestoreStats::*counted;
  };
  const std::vector<Case> cases = {
      {Failure::kEntryRefused, &RestoreStats::entries_skipped},
      {Failure::kProtected, &RestoreStats::entries_protected},
      {Failure::kBlockRefused, &RestoreStats::blocks_refused},
      {Failure::kIncomplete, &RestoreStats::entries_incomplete},
      {Failure::kWrite, &RestoreStats::blocks_failed},
      {Failure::kMetadata, &RestoreStats::metadata_failed},
      {Failure::kLocalCopy, &RestoreStats::local_reads_failed},
      {Failure::kPurge, &RestoreStats::purge_failed},
  };
  for (const Case& c : cases) {
    RestoreTally tally;
    // A failure that is not cancellation gives the caller no error.
    EXPECT_FALSE(tally.Fail({c.kind, "failed", Error::New("broken")}, "path", "/x"));
    RestoreStats want;
    // Expected state: a default RestoreStats with only this case's member at 1. Every other
    // counter must be unchanged.
    want.*c.counted = 1;
    const RestoreStats& got = tally.stats();
    EXPECT_EQ(got.entries_skipped, want.entries_skipped);
    EXPECT_EQ(got.entries_protected, want.entries_protected);
    EXPECT_EQ(got.blocks_refused, want.blocks_refused);
    EXPECT_EQ(got.entries_incomplete, want.entries_incomplete);
    EXPECT_EQ(got.blocks_failed, want.blocks_failed);
    EXPECT_EQ(got.metadata_failed, want.metadata_failed);
    EXPECT_EQ(got.local_reads_failed, want.local_reads_failed);
    EXPECT_EQ(got.purge_failed, want.purge_failed);
  }
}

// Cancellation ends the restore: it goes back to the caller and is no
// item's failure.
TEST(RestoreTallyTest, CancellationIsHandedBackUncounted) {
  for (const Error& err : {kErrCanceled, kErrDeadlineExceeded}) {
    RestoreTally tally;
    // The cause is wrapped, so Is must find the cancellation through the wrap. blocks_failed stays
    // 0 even though the kind is kWrite.
    Error got = tally.Fail({Failure::kWrite, "failed", Wrap(err, "write: ")});
    EXPECT_TRUE(Is(got, err));
    EXPECT_EQ(tally.stats().blocks_failed, 0u);
  }
}

// A failure is one warning with the item's pairs and why; an entry left
// out on purpose gives a reason rather than an error. No failure, or one
// named once already (no cause), says and counts nothing.
TEST(RestoreTallyTest, EachFailureIsNamedOnceWithWhy) {
  testsupport::LogCapture logs;
  RestoreTally tally;
  EXPECT_FALSE(tally.Fail({Failure::kWrite, "Failed to open file for restore", Error::New("denied")}, "path", "/a"));
  // No cause means the failure was named already: no log, no count.
  EXPECT_FALSE(tally.Fail({Failure::kWrite, "Failed to open file for restore", {}}, "path", "/a"));
  // A default RestoreFailure is success and says nothing.
  EXPECT_FALSE(tally.Fail(RestoreFailure{}, "path", "/b"));
  EXPECT_FALSE(tally.Fail({Failure::kProtected, "Skipping restored entry", Error::New("excluded")}, "path", "/c"));
  const std::vector<testsupport::LogCapture::Record> records = logs.Records();
  // Only the first and fourth calls log.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Flat(), "Failed to open file for restore path /a error denied");
  // kProtected logs its cause under "reason", not "error".
  EXPECT_EQ(records[1].Flat(), "Skipping restored entry path /c reason excluded");
  EXPECT_EQ(tally.stats().blocks_failed, 1u);
  EXPECT_EQ(tally.stats().entries_protected, 1u);
}

TEST(RestoreTallyTest, MetadataLeavingAnEntryMoreOpenMakesItIncomplete) {
  RestoreEntry e;
  e.target = "/srv/a";
  RestoreTally tally;
  EXPECT_FALSE(tally.MetadataFailed(e, Error::New("no ACL")));
  EXPECT_EQ(tally.stats().metadata_failed, 1u);
  // A plain metadata error leaves Missing(), incomplete plus skipped, at 0.
  EXPECT_EQ(tally.Missing(), 0u);
  EXPECT_FALSE(tally.MetadataFailed(e, Wrap(platform::fs::kErrMoreOpenThanRecorded, "chmod: ")));
  EXPECT_EQ(tally.stats().metadata_failed, 2u);
  // The wrapped more-open error raises metadata_failed again and entries_incomplete once, so
  // Missing() is 1.
  EXPECT_EQ(tally.Missing(), 1u);
}

}  // namespace
}  // namespace strova::tasks
