/*
 * Compile-time checks that the column counts stay as listed and that the asset record has one
 * field per column.
 */
#include "controldb/models/models.h"

namespace strova::models {

static_assert(Assets.Columns.size() == 44);
static_assert(BackupPolicies.Columns.size() == 10);
static_assert(Backups.Columns.size() == 16);
static_assert(TaskRestoreFiles.Columns.size() == 13);
static_assert(std::size(AssetsStruct::kFields) == Assets.Columns.size());

}  // namespace strova::models
