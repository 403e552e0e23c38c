#include "agent/backup/backup_stats.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "sinkkit/config_provider.h"
#include "sinkkit/json_writer.h"
#include "log/log.h"

namespace strova::helpers {

namespace {

Result<uint64_t> ReadCount(const nlohmann::json& v, std::string_view name) {
  if (v.is_null()) return uint64_t{0};
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                    " into field \"" + std::string(name) + "\" of type uint64");
}

Result<std::string> ReadText(const nlohmann::json& v, std::string_view name) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                    " into field \"" + std::string(name) + "\" of type string");
}

// The counts of the record, in the order they are stored.
struct CountField {
  const char* name;
  uint64_t BackupStats::*field;
};
constexpr CountField kCounts[] = {
    {"elapsed_time", &BackupStats::ElapsedTime},     {"total_files", &BackupStats::TotalFiles},
    {"processed_files", &BackupStats::ProcessedFiles}, {"total_bytes", &BackupStats::TotalBytes},
    {"processed_bytes", &BackupStats::ProcessedBytes}, {"sent_bytes", &BackupStats::SentBytes},
    {"error_count", &BackupStats::ErrorCount},
};

// One read-modify-write of the record in a transaction of `provider`.
template <class F>
Error Modify(const std::string& backupID, tree::VolumeIndexProvider& provider, F&& change) {
  return provider.WithTransaction([&]() -> Error {
    auto [last, err] = GetBackupStats(backupID, provider);
    if (err) return err;
    change(last);
    return SetBackupStats(last, provider);
  });
}

}  // namespace

std::string EncodeBackupStats(const BackupStats& s) {
  sinkkit::JsonWriter w;
  w.BeginObject();
  w.Key("backup_id");
  w.String(s.BackupID);
  for (const CountField& f : kCounts) {
    w.Key(f.name);
    w.Uint(s.*f.field);
  }
  w.Key("active_file");
  w.String(s.ActiveFile);
  w.EndObject();
  return w.Take();
}

Result<BackupStats> DecodeBackupStats(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("invalid character in backup stats: not valid JSON");
  if (!doc.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(doc.type_name()) +
                      " into the backup stats");
  }
  BackupStats s;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    if (AsciiEqualFold(key, "backup_id")) {
      auto [v, err] = ReadText(it.value(), "backup_id");
      if (err) return err;
      s.BackupID = std::move(v);
      continue;
    }
    if (AsciiEqualFold(key, "active_file")) {
      auto [v, err] = ReadText(it.value(), "active_file");
      if (err) return err;
      s.ActiveFile = std::move(v);
      continue;
    }
    for (const CountField& f : kCounts) {
      if (!AsciiEqualFold(key, f.name)) continue;
      auto [v, err] = ReadCount(it.value(), f.name);
      if (err) return err;
      s.*f.field = v;
      break;
    }
  }
  return s;
}

Result<BackupStats> GetBackupStats(const std::string& backupID, tree::VolumeIndexProvider& provider,
                                   bool* found) {
  if (found != nullptr) *found = false;
  BackupStats fresh;
  fresh.BackupID = backupID;
  auto [text, err] = provider.GetValue(kBackupStatsKey);
  if (err) {
    if (Is(err, sinkkit::ErrConfigNoValue)) return fresh;
    return {fresh, err};
  }
  auto [stored, perr] = DecodeBackupStats(text);
  if (perr) return {fresh, perr};
  if (stored.BackupID != backupID) return fresh;
  if (found != nullptr) *found = true;
  return stored;
}

Error SetBackupStats(const BackupStats& stats, tree::VolumeIndexProvider& provider) {
  return provider.SetValue(kBackupStatsKey, EncodeBackupStats(stats));
}

void ResumeBackupStats(const BackupStats& stats, tree::VolumeIndexProvider& provider) {
  Error err = Modify(stats.BackupID, provider, [&](BackupStats& last) {
    last.TotalFiles = last.ProcessedFiles + stats.TotalFiles;
    last.TotalBytes = last.ProcessedBytes + stats.TotalBytes;
  });
  if (err) log::Error("Failed to resume backup stats", "error", err);
}

void UpdateBackupStats(const BackupStats& stats, tree::VolumeIndexProvider& provider,
                       ErrorCounter* errors) {
  uint64_t pending = errors != nullptr ? errors->Take() : 0;
  Error err = Modify(stats.BackupID, provider, [&](BackupStats& last) {
    last.ElapsedTime += stats.ElapsedTime;
    last.ProcessedFiles += stats.ProcessedFiles;
    last.ProcessedBytes += stats.ProcessedBytes;
    last.SentBytes += stats.SentBytes;
    last.ErrorCount += pending;
    last.ActiveFile = stats.ActiveFile;
  });
  if (err) {
    if (pending > 0) errors->Add(pending);
    log::Error("Failed to update backup stats", "error", err);
  }
}

void FlushBackupErrors(const std::string& backupID, tree::VolumeIndexProvider& provider,
                       ErrorCounter& errors) {
  uint64_t pending = errors.Take();
  if (pending == 0) return;
  Error err = Modify(backupID, provider, [&](BackupStats& last) { last.ErrorCount += pending; });
  if (err) {
    errors.Add(pending);
    log::Error("Failed to record backup error", "error", err);
  }
}

}  // namespace strova::helpers
