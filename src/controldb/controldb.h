// The start-up self-check of the service-side table descriptions
// (controldb/models): each live table and its archive twin must agree, and so
// must the row records of the two asset tables. Nothing else in the agent
// uses these; a failure can only come from the built-in definitions.
#pragma once

#include <cstddef>

#include "controldb/models/models.h"
#include "core/error.h"
#include "core/io.h"

namespace strova::controldb {

// The service's limit on rows changed in one operation.
inline constexpr size_t MaxRecordsToUpdate = 5000;

// The service's row-operation errors.
extern const Error kErrNonexistentRow;   // "Attempted to modify nonexistent row"
extern const Error kErrExistingRow;      // "Attempted to create already existing row"

// Compares two descriptions (columns, then partition keys, then sort keys;
// lists in order) and returns the mismatch as an error.
Error CheckModelsAreIdentical(const models::TableDescription& t1,
                              const models::TableDescription& t2);

// As CheckModelsAreIdentical, but a mismatch stops the process. Kept though
// nothing in the agent calls it: the agreed check of the service-side tables.
void assertModelsAreIdentical(const models::TableDescription& t1,
                              const models::TableDescription& t2);

// Compares the field lists of two record types by name and type, in order.
// When they differ in kind or field count, three diagnostic lines go to
// `diag` before the error is returned.
Error compareStructFields(const models::RecordType& a, const models::RecordType& b,
                          Writer& diag);

// The whole self-check as a pure function: the error is the text that stops
// the process; `diag` receives the diagnostic lines.
Error CheckModels(Writer& diag);

// The self-check for main(): on a mismatch the message goes to standard
// error and the process ends with status 1.
void RunStartupSelfCheck();

}  // namespace strova::controldb
