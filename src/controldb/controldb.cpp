/*
 * Checks at start-up that the built-in table descriptions and record types agree: each live table
 * against its archive twin, then the asset record against the deleted-asset record. CheckModels
 * returns the first mismatch as an Error (empty when all agree) and writes diagnostic lines to a
 * Writer the caller supplies. RunStartupSelfCheck and assertModelsAreIdentical turn a mismatch
 * into a time-stamped line on standard error and exit status 1.
 */
#include "controldb/controldb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "core/timeval.h"

namespace strova::controldb {

const Error kErrNonexistentRow = Error::New("Attempted to modify nonexistent row");
const Error kErrExistingRow = Error::New("Attempted to create already existing row");

namespace {

// The four-iterator std::equal also requires equal lengths, so {"a","b"} and {"a"} differ, and
// order counts: {"a","b"} and {"b","a"} differ too.
bool SameList(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// "2006/01/02 15:04:05 " in local time: the prefix of the diagnostic lines.
std::string StampPrefix() {
  // Local wall time with each field zero-padded, ending in one space so the message can follow
  // directly.
  Civil c = Time::Now().ToCivil();
  return StrFormat("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute,
                   c.second);
}

std::string Sv(std::string_view s) { return std::string(s); }

}  // namespace

Error CheckModelsAreIdentical(const models::TableDescription& t1,
                              const models::TableDescription& t2) {
  // Only the first differing aspect is reported, checked in the order columns, partition keys,
  // sort keys.
  const char* what = nullptr;
  if (!SameList(t1.Columns, t2.Columns)) {
    what = "column sets";
  } else if (!SameList(t1.PartKey, t2.PartKey)) {
    what = "partition keys";
  } else if (!SameList(t1.SortKey, t2.SortKey)) {
    what = "sort keys";
  } else {
    return {};
  }
  return Error::New(Sv(t1.Name) + " and " + Sv(t2.Name) + " " + what + " differ");
}

void assertModelsAreIdentical(const models::TableDescription& t1,
                              const models::TableDescription& t2) {
  if (Error err = CheckModelsAreIdentical(t1, t2)) {
    // Standard error is the last place to report to; the exit says the rest.
    (void)FdWriter(STDERR_FILENO).Write(StampPrefix() + err.Text() + "\n");
    std::exit(1);
  }
}

Error compareStructFields(const models::RecordType& a, const models::RecordType& b,
                          Writer& diag) {
  const bool counts_differ = a.fields.size() != b.fields.size();
  if (!a.is_record || !b.is_record || counts_differ) {
    // One line per flag in this order: a is not a record, b is not a record, the counts differ. A
    // count mismatch alone gives false, false, true.
    for (bool flag : {!a.is_record, !b.is_record, counts_differ}) {
      // Lines for the reader only: the returned error is the verdict.
      (void)diag.Write(StampPrefix() + "checking, " + (flag ? "true" : "false") + "\n");
    }
    return Error::New("structs do not match in kind or number of fields");
  }
  for (size_t i = 0; i < a.fields.size(); i++) {
    const models::FieldInfo& fa = a.fields[i];
    const models::FieldInfo& fb = b.fields[i];
    // Types compare through their type_info, so the same name with another type still fails; only
    // the first mismatching position is reported.
    if (fa.Name != fb.Name || *fa.Type != *fb.Type) {
      return Error::New("fields do not match: " + Sv(fa.Name) + " (" + Sv(fa.type_name) +
                        ") vs " + Sv(fb.Name) + " (" + Sv(fb.type_name) + ")");
    }
  }
  return {};
}

Error CheckModels(Writer& diag) {
  if (Error err = CheckModelsAreIdentical(models::Assets, models::DeletedAssets)) return err;
  if (Error err = CheckModelsAreIdentical(models::BackupPolicies,
                                          models::DeletedBackupPolicies)) {
    return err;
  }
  if (Error err = compareStructFields(models::kAssetsStructType, models::kDeletedAssetsStructType,
                                      diag)) {
    return Flatten(err, "Asset and DeletedAssets structs do not match: ");
  }
  return {};
}

void RunStartupSelfCheck() {
  FdWriter stderr_writer(STDERR_FILENO);
  if (Error err = CheckModels(stderr_writer)) {
    (void)stderr_writer.Write(StampPrefix() + err.Text() + "\n");  // nowhere else to report to
    std::exit(1);
  }
}

}  // namespace strova::controldb
