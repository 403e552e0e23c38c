/*
 * Checks the text that HRESULTString, SnapshotStateString and VssError::Error give for platform
 * result codes and snapshot states. Generic codes map to their bare names, and each
 * platform-specific code maps to "NAME - description". A few descriptions carry further sentences,
 * and codes with no entry fall back to a decimal rendering. The table below pairs each expected
 * name with its code, so a code added to or removed from the mapping must also be changed here.
 */
#include "vss/hresult.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace strova::vss {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(HResultTest, GenericAndAsyncCodes) {
  // Generic codes come back as the bare name with no " - description" suffix, unlike the
  // platform-specific codes tested next.
  EXPECT_EQ(HRESULTString(0), "S_OK");
  EXPECT_EQ(HRESULTString(0x80070005), "E_ACCESSDENIED");
  EXPECT_EQ(HRESULTString(0x8007000E), "E_OUTOFMEMORY");
  EXPECT_EQ(HRESULTString(0x80070057), "E_INVALIDARG");
  // The three asynchronous-status codes map to a sentence alone, with no name before it.
  EXPECT_EQ(HRESULTString(0x42309), "The asynchronous operation is pending.");
  EXPECT_EQ(HRESULTString(0x4230A), "The asynchronous operation has completed.");
  EXPECT_EQ(HRESULTString(0x4230B), "The asynchronous operation has been cancelled.");
}

TEST(HResultTest, EveryPlatformCodeIsNamedWithADescription) {
  const std::pair<const char*, HRESULT> codes[] = {
      {"VSS_E_BAD_STATE", 0x80042301},
      {"VSS_E_UNEXPECTED", 0x80042302},
      {"VSS_E_PROVIDER_ALREADY_REGISTERED", 0x80042303},
      {"VSS_E_PROVIDER_NOT_REGISTERED", 0x80042304},
      {"VSS_E_PROVIDER_VETO", 0x80042306},
      {"VSS_E_PROVIDER_IN_USE", 0x80042307},
      {"VSS_E_OBJECT_NOT_FOUND", 0x80042308},
      {"VSS_E_VOLUME_NOT_SUPPORTED", 0x8004230C},
      {"VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER", 0x8004230E},
      {"VSS_E_OBJECT_ALREADY_EXISTS", 0x8004230D},
      {"VSS_E_UNEXPECTED_PROVIDER_ERROR", 0x8004230F},
      {"VSS_E_CORRUPT_XML_DOCUMENT", 0x80042310},
      {"VSS_E_INVALID_XML_DOCUMENT", 0x80042311},
      {"VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED", 0x80042312},
      {"VSS_E_FLUSH_WRITES_TIMEOUT", 0x80042313},
      {"VSS_E_HOLD_WRITES_TIMEOUT", 0x80042314},
      {"VSS_E_UNEXPECTED_WRITER_ERROR", 0x80042315},
      {"VSS_E_SNAPSHOT_SET_IN_PROGRESS", 0x80042316},
      {"VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED", 0x80042317},
      {"VSS_E_WRITER_INFRASTRUCTURE", 0x80042318},
      {"VSS_E_WRITER_NOT_RESPONDING", 0x80042319},
      {"VSS_E_WRITER_ALREADY_SUBSCRIBED", 0x8004231A},
      {"VSS_E_UNSUPPORTED_CONTEXT", 0x8004231B},
      {"VSS_E_VOLUME_IN_USE", 0x8004231D},
      {"VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED", 0x8004231E},
      {"VSS_E_INSUFFICIENT_STORAGE", 0x8004231F},
      {"VSS_E_NO_SNAPSHOTS_IMPORTED", 0x80042320},
      {"VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED", 0x80042321},
      {"VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED", 0x80042322},
      {"VSS_E_REMOTE_SERVER_UNAVAILABLE", 0x80042323},
      {"VSS_E_REMOTE_SERVER_UNSUPPORTED", 0x80042324},
      {"VSS_E_REVERT_IN_PROGRESS", 0x80042325},
      {"VSS_E_REVERT_VOLUME_LOST", 0x80042326},
      {"VSS_E_REBOOT_REQUIRED", 0x80042327},
      {"VSS_E_TRANSACTION_FREEZE_TIMEOUT", 0x80042328},
      {"VSS_E_TRANSACTION_THAW_TIMEOUT", 0x80042329},
      {"VSS_E_VOLUME_NOT_LOCAL", 0x8004232D},
      {"VSS_E_CLUSTER_TIMEOUT", 0x8004232E},
      {"VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT", 0x800423F0},
      {"VSS_E_WRITERERROR_OUTOFRESOURCES", 0x800423F1},
      {"VSS_E_WRITERERROR_TIMEOUT", 0x800423F2},
      {"VSS_E_WRITERERROR_RETRYABLE", 0x800423F3},
      {"VSS_E_WRITERERROR_NONRETRYABLE", 0x800423F4},
      {"VSS_E_WRITERERROR_RECOVERY_FAILED", 0x800423F5},
      {"VSS_E_BREAK_REVERT_ID_FAILED", 0x800423F6},
      {"VSS_E_LEGACY_PROVIDER", 0x800423F7},
      {"VSS_E_MISSING_DISK", 0x800423F8},
      {"VSS_E_MISSING_HIDDEN_VOLUME", 0x800423F9},
      {"VSS_E_MISSING_VOLUME", 0x800423FA},
      {"VSS_E_AUTORECOVERY_FAILED", 0x800423FB},
      {"VSS_E_DYNAMIC_DISK_ERROR", 0x800423FC},
      {"VSS_E_NONTRANSPORTABLE_BCD", 0x800423FD},
      {"VSS_E_CANNOT_REVERT_DISKID", 0x800423FE},
      {"VSS_E_RESYNC_IN_PROGRESS", 0x800423FF},
      {"VSS_E_CLUSTER_ERROR", 0x80042400},
      {"VSS_E_UNSELECTED_VOLUME", 0x8004232A},
      {"VSS_E_SNAPSHOT_NOT_IN_SET", 0x8004232B},
      {"VSS_E_NESTED_VOLUME_LIMIT", 0x8004232C},
      {"VSS_E_NOT_SUPPORTED", 0x8004232F},
      {"VSS_E_WRITERERROR_PARTIAL_FAILURE", 0x80042336},
      {"VSS_E_WRITER_STATUS_NOT_AVAILABLE", 0x80042409},
  };
  // For each code, the text must start with its name and " - ", and be more than ten characters
  // longer than the name. After the three-character separator, that leaves at least eight
  // characters of description. The name is streamed into each failure so the failing entry is
  // identified.
  for (const auto& [name, code] : codes) {
    std::string text = HRESULTString(code);
    EXPECT_THAT(text, StartsWith(std::string(name) + " - ")) << name;
    EXPECT_GT(text.size(), std::string(name).size() + 10) << name;
  }
}

TEST(HResultTest, OwnSentencesFollowThreeDescriptions) {
  // Each of these three codes has its description followed by further sentences. Only the tail is
  // checked, starting at the description's closing period, so the description itself may change
  // without breaking this.
  EXPECT_THAT(HRESULTString(0x80042301),
              EndsWith(". This indicates that Microsoft's VSS framework and/or perhaps some of the VSS writers are "
                       "in a bad state."));
  EXPECT_THAT(HRESULTString(0x80042308),
              EndsWith(". This error means that Microsoft VSS failed to take a snapshot of your file systems and "
                       "that the backup job will be unable to backup any files that are opened exclusively by other "
                       "applications. The most common cause of this error is that VSS has been disabled on one or "
                       "more of the volumes that are part of the backup."));
  EXPECT_THAT(HRESULTString(0x80042317),
              EndsWith(". Other possible reasons: There is not enough free disk space on the drive where the locked "
                       "file is located. Delete temporary files, empty recycle bin, etc. Fow WinXP, VSS has the "
                       "limitation that only one shadow volume can be created per drive at a time. There could be "
                       "another software that is already using the shadow volume for the drive. Restart your "
                       "computer and try again."));
}

TEST(HResultTest, UnknownCodeInDecimal) {
  // 0x80042305 lies between two named codes but has no entry, so it is printed in unsigned
  // decimal: 0x80000000 is 2147483648, plus 0x42305 (271109) gives 2147754757.
  EXPECT_EQ(HRESULTString(0x80042305), "UNKNOWN error with code: 2147754757");
  EXPECT_EQ(HRESULTString(1), "UNKNOWN error with code: 1");
}

TEST(SnapshotStateTest, Texts) {
  // States 0, 11 and 14 are checked only for their "NAME - " start; state 12 is checked in full.
  EXPECT_THAT(SnapshotStateString(0), StartsWith("VSS_SS_UNKNOWN - "));
  EXPECT_THAT(SnapshotStateString(11), StartsWith("VSS_SS_PROCESSING_POSTFINALCOMMIT - "));
  EXPECT_EQ(SnapshotStateString(12), "VSS_SS_CREATED - Shadow copy is created.");
  EXPECT_THAT(SnapshotStateString(14), StartsWith("VSS_SS_DELETED - "));
  // 15 has a name but no description, and 16 is marked reserved.
  EXPECT_EQ(SnapshotStateString(15), "VSS_SS_POSTCOMMITTED");
  EXPECT_EQ(SnapshotStateString(16), "VSS_SS_COUNT (Reserved value)");
  // Anything outside 0..16 is unknown and printed as a signed decimal, so -1 stays -1.
  EXPECT_EQ(SnapshotStateString(17), "UNKNOWN VSS_SNAPSHOT_STATE Error Code: 17");
  EXPECT_EQ(SnapshotStateString(-1), "UNKNOWN VSS_SNAPSHOT_STATE Error Code: -1");
}

TEST(VssErrorTest, NamesCallCodeTextAndCode) {
  // The error text is "VSS error: <call>: <code text> (0x<hex code>)".
  VssError e{"IVssBackupComponents.DoSnapshotSet", 0x80042317};
  EXPECT_EQ(e.Error(), "VSS error: IVssBackupComponents.DoSnapshotSet: " + HRESULTString(0x80042317) +
                           " (0x80042317)");
  // An unknown code shows both renderings: 0x80040001 is 2147745793 in decimal, while the hex
  // keeps its form.
  EXPECT_EQ(VssError({"IVssAsync.Wait", 0x80040001}).Error(),
            "VSS error: IVssAsync.Wait: UNKNOWN error with code: 2147745793 (0x80040001)");
}

}  // namespace
}  // namespace strova::vss
