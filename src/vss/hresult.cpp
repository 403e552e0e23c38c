/*
 * Turns the snapshot platform's result codes and snapshot states into readable texts for error
 * messages. HRESULTString scans kCodes for a code. A row with a text returns that text as it is,
 * and a row whose text is null gets it from WithRetry, which appends the shared retry advice in
 * kRetry. A code found in no row falls back to a decimal rendering of the number.
 * SnapshotStateString uses the state number as an index into kStates, and VssError::Error joins a
 * call's own text, the code's text and the code in hexadecimal. Every table is constant, and no
 * function keeps state between calls.
 */
#include "vss/hresult.h"

#include "core/text.h"

namespace strova::vss {
namespace {

// One entry of kCodes: a result code paired with its name and description, or with a null text
// when WithRetry builds the description.
struct Row {
  // HRESULTString compares this with the whole requested code for exact equality, with no masking
  // of any bits, so a code matches only a row holding exactly that value.
  HRESULT code;
  const char* text;
};

// Starts with a space so it can follow a description's closing full stop directly; every text that
// WithRetry builds ends with it.
constexpr const char* kRetry = " This can be a transient problem. It is recommended to wait ten minutes and try again, up to three times.";

// HRESULTString searches this front to back and stops at the first match, so rows need not be in
// code order, and several are not. If a code appeared twice, only its first row would ever be
// used. A null text marks a row whose description comes from WithRetry, and each such code needs a
// matching case there.
const Row kCodes[] = {
    {0x00000000, "S_OK"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x00042309, "The asynchronous operation is pending."},
    {0x0004230A, "The asynchronous operation has completed."},
    {0x0004230B, "The asynchronous operation has been cancelled."},
    {0x80042301,
     "VSS_E_BAD_STATE - A method call was made when the object was in an incorrect state. This indicates that "
     "Microsoft's VSS framework and/or perhaps some of the VSS writers are in a bad state."},
    {0x80042302, "VSS_E_UNEXPECTED - An unexpected error occurred."},
    {0x80042303, "VSS_E_PROVIDER_ALREADY_REGISTERED - The provider has already been registered."},
    {0x80042304,
     "VSS_E_PROVIDER_NOT_REGISTERED - The specified identifier does not correspond to a registered provider."},
    {0x80042306, nullptr},  // VSS_E_PROVIDER_VETO, built below
    {0x80042307, "VSS_E_PROVIDER_IN_USE - The provider is currently in use and cannot be unregistered."},
    {0x80042308,
     "VSS_E_OBJECT_NOT_FOUND - The specified object was not found. This error means that Microsoft VSS failed to "
     "take a snapshot of your file systems and that the backup job will be unable to backup any files that are "
     "opened exclusively by other applications. The most common cause of this error is that VSS has been disabled "
     "on one or more of the volumes that are part of the backup."},
    {0x8004230C, "VSS_E_VOLUME_NOT_SUPPORTED - Creating shadow copies is not supported for the specified volume."},
    {0x8004230E,
     "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER - The specified volume is not supported by the specified provider."},
    {0x8004230D, "VSS_E_OBJECT_ALREADY_EXISTS - The object already exists."},
    {0x8004230F, nullptr},  // VSS_E_UNEXPECTED_PROVIDER_ERROR, built below
    {0x80042310, "VSS_E_CORRUPT_XML_DOCUMENT - The XML document is not valid."},
    {0x80042311,
     "VSS_E_INVALID_XML_DOCUMENT - The given XML document is invalid. It is either incorrectly-formed XML or it "
     "does not match the schema."},
    {0x80042312,
     "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED - The maximum number of volumes for this operation has been "
     "reached."},
    {0x80042313, nullptr},  // VSS_E_FLUSH_WRITES_TIMEOUT, built below
    {0x80042314, nullptr},  // VSS_E_HOLD_WRITES_TIMEOUT, built below
    {0x80042315, "VSS_E_UNEXPECTED_WRITER_ERROR - An unexpected error occurred during communication with writers."},
    {0x80042316,
     "VSS_E_SNAPSHOT_SET_IN_PROGRESS - The creation of a shadow copy is in progress, and only one shadow copy "
     "creation operation can be in progress at one time. Either wait to try again or return with a failure error "
     "code."},
    {0x80042317,
     "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED - The system or provider has reached the maximum number of shadow "
     "copies that it can support. Other possible reasons: There is not enough free disk space on the drive where "
     "the locked file is located. Delete temporary files, empty recycle bin, etc. Fow WinXP, VSS has the "
     "limitation that only one shadow volume can be created per drive at a time. There could be another software "
     "that is already using the shadow volume for the drive. Restart your computer and try again."},
    {0x80042318,
     "VSS_E_WRITER_INFRASTRUCTURE - An error was detected in the Volume Shadow Copy Service (VSS) while it was "
     "getting information about the writers on the system."},
    {0x80042319,
     "VSS_E_WRITER_NOT_RESPONDING - A writer did not respond to a GatherWriterStatus call. The writer may have "
     "terminated, or it may be stuck."},
    {0x8004231A,
     "VSS_E_WRITER_ALREADY_SUBSCRIBED - The writer has already successfully called the Subscribe function. It "
     "cannot call Subscribe multiple times."},
    {0x8004231B,
     "VSS_E_UNSUPPORTED_CONTEXT - The shadow copy provider does not support the specified shadow copy context."},
    {0x8004231D, "VSS_E_VOLUME_IN_USE - The specified shadow copy storage association is in use."},
    {0x8004231E,
     "VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED - The maximum number of shadow copy storage associations for the "
     "volume has been reached."},
    {0x8004231F,
     "VSS_E_INSUFFICIENT_STORAGE - The system or provider has insufficient storage space. If possible delete any "
     "old or unnecessary persistent shadow copies and try again."},
    {0x80042320, "VSS_E_NO_SNAPSHOTS_IMPORTED - No shadow copies were successfully imported."},
    {0x80042321, "VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED - Some shadow copies were not successfully imported."},
    {0x80042322,
     "VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED - The maximum number of remote machines for this operation "
     "has been reached."},
    {0x80042323, "VSS_E_REMOTE_SERVER_UNAVAILABLE - The remote server is unavailable."},
    {0x80042324,
     "VSS_E_REMOTE_SERVER_UNSUPPORTED - The remote server is running a version of the Volume Shadow Copy Service "
     "that does not support remote shadow copy creation."},
    {0x80042325,
     "VSS_E_REVERT_IN_PROGRESS - A revert is currently in progress for the specified volume. Another revert cannot "
     "be started until the current revert is completed."},
    {0x80042326, "VSS_E_REVERT_VOLUME_LOST - The volume being reverted was lost during the revert."},
    {0x80042327, "VSS_E_REBOOT_REQUIRED - A reboot is required after completing this operation."},
    {0x80042328, "VSS_E_TRANSACTION_FREEZE_TIMEOUT - A timeout occurred while freezing a transaction manager."},
    {0x80042329,
     "VSS_E_TRANSACTION_THAW_TIMEOUT - Too much time elapsed between freezing a transaction manager and thawing "
     "the transaction manager."},
    {0x8004232D, "VSS_E_VOLUME_NOT_LOCAL - The volume being backed up is not mounted on the local host."},
    {0x8004232E,
     "VSS_E_CLUSTER_TIMEOUT - A timeout occurred while preparing a cluster shared volume for backup."},
    {0x800423F0,
     "VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT - The shadow copy contains only a subset of the volumes needed by the "
     "writer to correctly back up the application component."},
    {0x800423F1, nullptr},  // VSS_E_WRITERERROR_OUTOFRESOURCES, built below
    {0x800423F2, nullptr},  // VSS_E_WRITERERROR_TIMEOUT, built below
    {0x800423F3, nullptr},  // VSS_E_WRITERERROR_RETRYABLE, built below
    {0x800423F4,
     "VSS_E_WRITERERROR_NONRETRYABLE - The writer operation failed because of an error that might recur if "
     "another shadow copy is created."},
    {0x800423F5, "VSS_E_WRITERERROR_RECOVERY_FAILED - The writer experienced a non-transient error during recovery."},
    {0x800423F6,
     "VSS_E_BREAK_REVERT_ID_FAILED - The shadow copy set break operation failed because the disk or partition "
     "identities could not be reverted."},
    {0x800423F7, "VSS_E_LEGACY_PROVIDER - This version of the hardware provider does not support this operation."},
    {0x800423F8, "VSS_E_MISSING_DISK - An expected disk did not arrive in the system."},
    {0x800423F9, "VSS_E_MISSING_HIDDEN_VOLUME - An expected hidden volume did not arrive in the system."},
    {0x800423FA, "VSS_E_MISSING_VOLUME - An expected volume did not arrive in the system."},
    {0x800423FB, "VSS_E_AUTORECOVERY_FAILED - The autorecovery operation failed to complete on the shadow copy."},
    {0x800423FC,
     "VSS_E_DYNAMIC_DISK_ERROR - An error occurred in processing the dynamic disks involved in the operation."},
    {0x800423FD,
     "VSS_E_NONTRANSPORTABLE_BCD - The given Backup Components Document is for a non-transportable shadow copy. "
     "This operation can only be done on transportable shadow copies."},
    {0x800423FE,
     "VSS_E_CANNOT_REVERT_DISKID - The MBR signature or GPT ID for one or more disks could not be set to the "
     "intended value."},
    {0x800423FF,
     "VSS_E_RESYNC_IN_PROGRESS - The LUN resynchronization operation could not be started because another "
     "resynchronization operation is already in progress."},
    {0x80042400,
     "VSS_E_CLUSTER_ERROR - The clustered disks could not be enumerated or could not be put into cluster "
     "maintenance mode."},
    {0x8004232A,
     "VSS_E_UNSELECTED_VOLUME - The requested operation would overwrite a volume that is not explicitly "
     "selected."},
    {0x8004232B,
     "VSS_E_SNAPSHOT_NOT_IN_SET - The shadow copy ID was not found in the backup components document for the "
     "shadow copy set."},
    {0x8004232C,
     "VSS_E_NESTED_VOLUME_LIMIT - The specified volume is nested too deeply to participate in the VSS operation."},
    {0x8004232F, "VSS_E_NOT_SUPPORTED - The requested operation is not supported."},
    {0x80042336,
     "VSS_E_WRITERERROR_PARTIAL_FAILURE - The writer is reporting one or more component-level errors."},
    {0x80042409, "VSS_E_WRITER_STATUS_NOT_AVAILABLE - The writer status is not available for one or more writers."},
};

// The rows whose descriptions end in the common retry advice.
std::string WithRetry(HRESULT hr) {
  // Handles the same codes that have null rows in kCodes. Each case returns the code's name and
  // description followed by kRetry; for example, 0x80042313 gives the flush-writes sentence ending
  // in the ten-minute retry advice.
  switch (hr) {
    case 0x80042306:
      return std::string("VSS_E_PROVIDER_VETO - The provider was unable to perform the request at this time.") +
             kRetry;
    case 0x8004230F:
      return std::string("VSS_E_UNEXPECTED_PROVIDER_ERROR - The provider returned an unexpected error code.") +
             kRetry;
    case 0x80042313:
      return std::string("VSS_E_FLUSH_WRITES_TIMEOUT - The system was unable to flush I/O writes.") + kRetry;
    case 0x80042314:
      return std::string("VSS_E_HOLD_WRITES_TIMEOUT - The system was unable to hold I/O writes.") + kRetry;
    case 0x800423F1:
      return std::string("VSS_E_WRITERERROR_OUTOFRESOURCES - The writer ran out of memory or other system "
                         "resources.") +
             kRetry;
    case 0x800423F2:
      return std::string("VSS_E_WRITERERROR_TIMEOUT - The writer operation failed because of a time-out between "
                         "the Freeze and Thaw events.") +
             kRetry;
    case 0x800423F3:
      return std::string("VSS_E_WRITERERROR_RETRYABLE - The writer failed due to an error that would likely not "
                         "occur if the entire backup, restore, or shadow copy creation process was restarted.") +
             kRetry;
    // Reached for any code without a case here. Because HRESULTString calls WithRetry only for
    // rows with a null text, this branch returns an empty text only if such a row has no matching
    // case.
    default:
      return {};
  }
}

// The state number itself is the index, so each entry's position gives its meaning: index 0 is
// VSS_SS_UNKNOWN, 12 is VSS_SS_CREATED and 16, the last of the 17 entries, is VSS_SS_COUNT.
// Inserting or reordering an entry shifts the text of every later state. The range check in
// SnapshotStateString follows the array's size.
const char* const kStates[] = {
    "VSS_SS_UNKNOWN - Reserved for system use. Unknown shadow copy state.",
    "VSS_SS_PREPARING - Shadow copy creation is being prepared.",
    "VSS_SS_PROCESSING_PREPARE - Processing of the shadow copy preparation is in progress.",
    "VSS_SS_PREPARED - Processing of the shadow copy preparation is done.",
    "VSS_SS_PROCESSING_PRECOMMIT - Processing of the shadow copy precommit is in progress.",
    "VSS_SS_PRECOMMITTED - Processing of the shadow copy precommit is done.",
    "VSS_SS_PROCESSING_COMMIT - Processing of the shadow copy commit is in progress.",
    "VSS_SS_COMMITTED - Processing of the shadow copy commit is done.",
    "VSS_SS_PROCESSING_POSTCOMMIT - Processing of the shadow copy postcommit is in progress.",
    "VSS_SS_PROCESSING_PREFINALCOMMIT - Processing of the shadow copy file commit operation is underway.",
    "VSS_SS_PREFINALCOMMITTED - Processing of the shadow copy file commit operation is done.",
    "VSS_SS_PROCESSING_POSTFINALCOMMIT - Processing of the shadow copy following the final commit and prior to "
    "shadow copy create is underway.",
    "VSS_SS_CREATED - Shadow copy is created.",
    "VSS_SS_ABORTED - Shadow copy creation is aborted.",
    "VSS_SS_DELETED - Shadow copy has been deleted.",
    "VSS_SS_POSTCOMMITTED",
    "VSS_SS_COUNT (Reserved value)",
};

}  // namespace

// Works in two steps: it finds the row for the code, then takes either the row's text or the text
// that WithRetry builds. Only a code found in no row falls through to the formatted fallback.
std::string HRESULTString(HRESULT hr) {
  // A linear pass over the constant table, and the first matching row decides the result.
  for (const Row& row : kCodes) {
    if (row.code != hr) continue;
    // A row with a text is copied into the returned string. A row with a null text is built by
    // WithRetry, so the caller gets an owned string in both cases.
    return row.text != nullptr ? std::string(row.text) : WithRetry(hr);
  }
  // Used only when no row matches. The code is printed in decimal through %u, so 0x1234 becomes
  // "UNKNOWN error with code: 4660".
  return StrFormat("UNKNOWN error with code: %u", hr);
}

// Gives the text of a snapshot state by using the state as a position in kStates.
std::string SnapshotStateString(int32_t state) {
  // Checks both ends before indexing. Negative states and states at or beyond the array's 17
  // entries fall through to the fallback: -1 and 17 both give the unknown text, while 13 gives
  // VSS_SS_ABORTED. The cast lets the size be compared with a signed state without a
  // signed/unsigned mismatch.
  if (state >= 0 && state < static_cast<int32_t>(std::size(kStates))) return kStates[state];
  // The state is printed in signed decimal, so -1 shows as -1 rather than as a large unsigned
  // number.
  return StrFormat("UNKNOWN VSS_SNAPSHOT_STATE Error Code: %d", state);
}

// Builds the full message for one failed call. It contains the call's text, the code's text from
// HRESULTString and the raw code in hexadecimal, so the message still identifies the code when the
// table has no row for it.
std::string VssError::Error() const {
  // For a call that fails with 0x80042308, the message ends in "VSS_E_OBJECT_NOT_FOUND - The
  // specified object was not found. ... (0x80042308)". A code with no row shows as "UNKNOWN error
  // with code: 4660 (0x1234)". AsError in the header wraps exactly this string.
  return StrFormat("VSS error: %s: %s (0x%x)", text.c_str(), HRESULTString(hresult).c_str(), hresult);
}

}  // namespace strova::vss
