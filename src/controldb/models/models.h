// Descriptions of the control service's own tables: a wide-column store
// whose rows are placed by a partition key and ordered within a partition by
// a sort key. The agent opens no connection to it; the descriptions are the
// shared vocabulary of the service side and are checked once at start-up
// (controldb/controldb.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/timeval.h"

namespace strova::models {

// Describes one table through static column-name arrays. Columns holds every column of the table,
// while PartKey and SortKey name the key columns separately instead of marking them inside
// Columns. The spans only point at the arrays, so the arrays must outlive the description; the
// inline constexpr arrays in columns do.
struct TableDescription {
  std::string_view Name;
  std::span<const std::string_view> Columns;  // ascending alphabetical order
  // The partition-key columns; for every table in this header each of them is also listed in
  // Columns.
  std::span<const std::string_view> PartKey;
  // The sort-key columns in order; RecoveryData uses two, source_asset_id then source_backup_id.
  std::span<const std::string_view> SortKey;  // may be empty
};

// One field of a row record: its name and type.
struct FieldInfo {
  // The member name as written in the field list. It pairs by position with a snake_case column:
  // the 5th column, backup_changed_files, goes with the 5th field, BackupChangedFiles.
  std::string_view Name;
  // The type as spelled in the list, so an alias stays unresolved: UUID, not std::array<uint8_t,
  // 16>.
  std::string_view type_name;
  // Points at the type_info of the actual type. typeid yields an object of static storage
  // duration, so the pointer stays valid for the whole run. Two spellings of one type compare
  // equal here while differing in type_name.
  const std::type_info* Type;
};

// The shape of a row record type, for comparing two of them field by field.
struct RecordType {
  // The record's name, given as text in kAssetsStructType and kDeletedAssetsStructType rather than
  // taken from the type.
  std::string_view Name;
  // Both records below set this to true explicitly.
  bool is_record = true;
  // Points at a record's static kFields array, which lists the fields in declaration order.
  std::span<const FieldInfo> fields;
};

using UUID = std::array<uint8_t, 16>;
using TaskCount = std::pair<UUID, int32_t>;

namespace columns {
// One-element arrays serve as keys, and the same array backs the keys of several tables. These
// arrays are the only storage the spans refer to.
inline constexpr std::string_view kTenantId[] = {"tenant_id"};
inline constexpr std::string_view kAssetId[] = {"asset_id"};
inline constexpr std::string_view kPolicyId[] = {"policy_id"};
inline constexpr std::string_view kBackupId[] = {"backup_id"};
inline constexpr std::string_view kTokenId[] = {"token_id"};
inline constexpr std::string_view kTaskId[] = {"task_id"};
// The two sort-key columns of RecoveryData, listed in key order.
inline constexpr std::string_view kSourceIds[] = {"source_asset_id", "source_backup_id"};

// 44 names, the count models.cpp checks. The list is shared by Assets and DeletedAssets, and each
// name pairs by position with one field of the asset row records below.
inline constexpr std::string_view kAssets[] = {
    "address", "agent_info_hash", "agent_version", "asset_id", "backup_changed_files",
    "backup_clock_time", "backup_current_file", "backup_error_count", "backup_id",
    "backup_policy_hash", "backup_speed", "backup_status", "backup_volume_count",
    "backup_volume_id", "backup_volume_name", "backup_volume_processed_size",
    "backup_volume_sent_size", "backup_volume_total_size", "control_deployment",
    "has_customer_managed_key", "history", "incomplete_tasks", "last_backup_end_time",
    "last_backup_id", "last_seen", "last_updated", "name", "organization_id", "os_version",
    "paused", "policy_id", "public_key", "pushed_to_vistrel", "queued_tasks",
    "restore_processed_files", "restore_processed_size", "restore_total_files",
    "restore_total_size", "storage_deployment", "storage_used", "tenant_id",
    "throttling_target", "timezone", "volumes"};

// 10 names, shared by BackupPolicies and DeletedBackupPolicies.
inline constexpr std::string_view kBackupPolicies[] = {
    "description", "exclusions", "include_system_state", "inclusions", "name",
    "policy_id", "retention", "schedule", "tenant_id", "throttling"};

// 16 names, a count checked in models.cpp.
inline constexpr std::string_view kBackups[] = {
    "actual_sent_size_bytes", "asset_id", "backup_id", "duration_seconds", "end_time",
    "error_count", "exclusions", "file_count", "inclusions", "policy_id",
    "selection_size_bytes", "size_bytes", "start_time", "status", "storage_deployment",
    "volume_count"};

// models.cpp checks no count for this list, nor for the lists of RecoveryData, Tasks and Tenants.
inline constexpr std::string_view kDeploymentTokens[] = {
    "organization_id", "policy_id", "storage_location", "tenant_id", "token_id"};

// source_encryption_key_wrapped and source_storage_deployment are its only columns outside the
// key.
inline constexpr std::string_view kRecoveryData[] = {
    "asset_id", "source_asset_id", "source_backup_id", "source_encryption_key_wrapped",
    "source_storage_deployment"};

// 13 names, a count checked in models.cpp.
inline constexpr std::string_view kTaskRestoreFiles[] = {
    "backup_asset_id", "backup_encryption_key_wrapped", "backup_id", "conflict_resolution",
    "exclusions", "flatten", "inclusions", "purge_unrestored", "restore_location",
    "storage_deployment", "task_id", "total_files", "total_size"};

// Nine names; asset_id and task_id are the keys.
inline constexpr std::string_view kTasks[] = {
    "action", "asset_id", "end_time", "request", "result", "start_time", "status", "task_id",
    "type"};

// enabled is the only column outside the key.
inline constexpr std::string_view kTenants[] = {"enabled", "tenant_id"};
}  // namespace columns

// Partitioned by tenant_id and ordered by asset_id, so one tenant's assets share a partition.
inline constexpr TableDescription Assets{"assets", columns::kAssets, columns::kTenantId,
                                         columns::kAssetId};
// Uses the very same column and key arrays as Assets, so the two tables always have identical
// columns and keys. Only their row records can differ.
inline constexpr TableDescription DeletedAssets{"deleted_assets", columns::kAssets,
                                                columns::kTenantId, columns::kAssetId};
// Partitioned by tenant_id and ordered by policy_id.
inline constexpr TableDescription BackupPolicies{"backup_policies", columns::kBackupPolicies,
                                                 columns::kTenantId, columns::kPolicyId};
// Same arrays as BackupPolicies.
inline constexpr TableDescription DeletedBackupPolicies{
    "deleted_backup_policies", columns::kBackupPolicies, columns::kTenantId,
    columns::kPolicyId};
// Partitioned by asset_id rather than tenant_id, and ordered by backup_id.
inline constexpr TableDescription Backups{"backups", columns::kBackups, columns::kAssetId,
                                          columns::kBackupId};
inline constexpr TableDescription DeploymentTokens{"deployment_tokens",
                                                   columns::kDeploymentTokens,
                                                   columns::kTenantId, columns::kTokenId};
// Keyed by asset_id plus the pair of source ids from kSourceIds.
inline constexpr TableDescription RecoveryData{"recovery_data", columns::kRecoveryData,
                                               columns::kAssetId, columns::kSourceIds};
// {} gives an empty SortKey, so rows are placed by task_id alone.
inline constexpr TableDescription TaskRestoreFiles{"task_restore_files",
                                                   columns::kTaskRestoreFiles,
                                                   columns::kTaskId, {}};
// Tasks are partitioned per asset and ordered by task_id.
inline constexpr TableDescription Tasks{"tasks", columns::kTasks, columns::kAssetId,
                                        columns::kTaskId};
// Empty SortKey, like TaskRestoreFiles.
inline constexpr TableDescription Tenants{"tenants", columns::kTenants, columns::kTenantId, {}};

// Row records of the two asset tables, one field per column, in column order.
#define STROVA_MODELS_ASSETS_FIELDS(F)                                                    \
  F(std::string, Address)                                                                 \
  F(std::string, AgentInfoHash)                                                           \
  F(std::string, AgentVersion)                                                            \
  F(std::string, AssetId)                                                                 \
  F(int64_t, BackupChangedFiles)                                                          \
  F(Time, BackupClockTime)                                                                \
  F(std::string, BackupCurrentFile)                                                       \
  F(int64_t, BackupErrorCount)                                                            \
  F(UUID, BackupId)                                                                       \
  F(std::string, BackupPolicyHash)                                                        \
  F(float, BackupSpeed)                                                                   \
  F(int32_t, BackupStatus)                                                                \
  F(int32_t, BackupVolumeCount)                                                           \
  F(int32_t, BackupVolumeId)                                                              \
  F(std::string, BackupVolumeName)                                                        \
  F(int64_t, BackupVolumeProcessedSize)                                                   \
  F(int64_t, BackupVolumeSentSize)                                                        \
  F(int64_t, BackupVolumeTotalSize)                                                       \
  F(std::string, ControlDeployment)                                                       \
  F(bool, HasCustomerManagedKey)                                                          \
  F(std::string, History)                                                                 \
  F(std::vector<UUID>, IncompleteTasks)                                                   \
  F(Time, LastBackupEndTime)                                                              \
  F(UUID, LastBackupId)                                                                   \
  F(Time, LastSeen)                                                                       \
  F(Time, LastUpdated)                                                                    \
  F(std::string, Name)                                                                    \
  F(UUID, OrganizationId)                                                                 \
  F(std::string, OsVersion)                                                               \
  F(bool, Paused)                                                                         \
  F(UUID, PolicyId)                                                                       \
  F(std::string, PublicKey)                                                               \
  F(bool, PushedToVistrel)                                                                \
  F(TaskCount, QueuedTasks)                                                               \
  F(int64_t, RestoreProcessedFiles)                                                       \
  F(int64_t, RestoreProcessedSize)                                                        \
  F(int64_t, RestoreTotalFiles)                                                           \
  F(int64_t, RestoreTotalSize)                                                            \
  F(std::string, StorageDeployment)                                                       \
  F(int64_t, StorageUsed)                                                                 \
  F(UUID, TenantId)                                                                       \
  F(int64_t, ThrottlingTarget)                                                            \
  F(std::string, Timezone)                                                                \
  F(std::string, Volumes)

// The archive twin is spelled out on its own: the start-up check exists to
// catch the two drifting apart.
#define STROVA_MODELS_DELETED_ASSETS_FIELDS(F)                                            \
  F(std::string, Address)                                                                 \
  F(std::string, AgentInfoHash)                                                           \
  F(std::string, AgentVersion)                                                            \
  F(std::string, AssetId)                                                                 \
  F(int64_t, BackupChangedFiles)                                                          \
  F(Time, BackupClockTime)                                                                \
  F(std::string, BackupCurrentFile)                                                       \
  F(int64_t, BackupErrorCount)                                                            \
  F(UUID, BackupId)                                                                       \
  F(std::string, BackupPolicyHash)                                                        \
  F(float, BackupSpeed)                                                                   \
  F(int32_t, BackupStatus)                                                                \
  F(int32_t, BackupVolumeCount)                                                           \
  F(int32_t, BackupVolumeId)                                                              \
  F(std::string, BackupVolumeName)                                                        \
  F(int64_t, BackupVolumeProcessedSize)                                                   \
  F(int64_t, BackupVolumeSentSize)                                                        \
  F(int64_t, BackupVolumeTotalSize)                                                       \
  F(std::string, ControlDeployment)                                                       \
  F(bool, HasCustomerManagedKey)                                                          \
  F(std::string, History)                                                                 \
  F(std::vector<UUID>, IncompleteTasks)                                                   \
  F(Time, LastBackupEndTime)                                                              \
  F(UUID, LastBackupId)                                                                   \
  F(Time, LastSeen)                                                                       \
  F(Time, LastUpdated)                                                                    \
  F(std::string, Name)                                                                    \
  F(UUID, OrganizationId)                                                                 \
  F(std::string, OsVersion)                                                               \
  F(bool, Paused)                                                                         \
  F(UUID, PolicyId)                                                                       \
  F(std::string, PublicKey)                                                               \
  F(bool, PushedToVistrel)                                                                \
  F(TaskCount, QueuedTasks)                                                               \
  F(int64_t, RestoreProcessedFiles)                                                       \
  F(int64_t, RestoreProcessedSize)                                                        \
  F(int64_t, RestoreTotalFiles)                                                           \
  F(int64_t, RestoreTotalSize)                                                            \
  F(std::string, StorageDeployment)                                                       \
  F(int64_t, StorageUsed)                                                                 \
  F(UUID, TenantId)                                                                       \
  F(int64_t, ThrottlingTarget)                                                            \
  F(std::string, Timezone)                                                                \
  F(std::string, Volumes)

// Each field becomes a value-initialized member, so numbers start at 0, bools at false, and
// strings and vectors empty. Both macros and both field lists are #undef'd after the two structs,
// so files that include this header cannot use them.
#define STROVA_MODELS_MEMBER(type, name) type name{};
// #type and #name stringize the macro arguments, so F(UUID, TenantId) yields FieldInfo{"TenantId",
// "UUID", &typeid(UUID)}.
#define STROVA_MODELS_FIELD_INFO(type, name) FieldInfo{#name, #type, &typeid(type)},

// The alias spellings UUID and TaskCount keep each type a single macro argument, because a comma
// inside std::pair<UUID, int32_t> or std::array<uint8_t, 16> would split it. kFields lists the
// members in the order they are declared.
struct AssetsStruct {
  STROVA_MODELS_ASSETS_FIELDS(STROVA_MODELS_MEMBER)
  static constexpr FieldInfo kFields[] = {STROVA_MODELS_ASSETS_FIELDS(STROVA_MODELS_FIELD_INFO)};
};

// Built from its own list, so its kFields can differ from AssetsStruct's; models.cpp counts only
// AssetsStruct's fields.
struct DeletedAssetsStruct {
  STROVA_MODELS_DELETED_ASSETS_FIELDS(STROVA_MODELS_MEMBER)
  static constexpr FieldInfo kFields[] = {
      STROVA_MODELS_DELETED_ASSETS_FIELDS(STROVA_MODELS_FIELD_INFO)};
};

#undef STROVA_MODELS_MEMBER
#undef STROVA_MODELS_FIELD_INFO
#undef STROVA_MODELS_ASSETS_FIELDS
#undef STROVA_MODELS_DELETED_ASSETS_FIELDS

// Flags and names are given by hand, and the spans refer to each struct's static kFields.
inline constexpr RecordType kAssetsStructType{"AssetsStruct", true, AssetsStruct::kFields};
inline constexpr RecordType kDeletedAssetsStructType{"DeletedAssetsStruct", true,
                                                    DeletedAssetsStruct::kFields};

}  // namespace strova::models
