#include "testsupport/peer/storage_model.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "controlrpc/control.grpc.pb.h"
#include "core/timeval.h"
#include "datatransport/datatransport.grpc.pb.h"
#include "security/auth/jwt.h"
#include "core/base64.h"
#include "sinkkit/compute_hash.h"

namespace strova::testsupport {

namespace {

using grpc::Status;
using grpc::StatusCode;

constexpr char kStorage[] = "/datatransport.DataStorage/";
constexpr char kControl[] = "/controlrpc.Control/";
// gRPC's default limit on a received message, which the storage service
// keeps.
constexpr size_t kMaxRequestBytes = 4 << 20;

std::string FullPath(const datatransport::File& f) {
  const std::string& dir = f.path();
  if (!dir.empty() && dir.back() == '/') return dir + f.name();
  return dir + "/" + f.name();
}

// Counts a countdown down; true when it reaches its mark now.
bool Fires(int& countdown) {
  if (countdown <= 0) return false;
  return --countdown == 0;
}

std::string B64(const std::string& s) {
  return Base64Encode(s, Base64Alphabet::Standard, true);
}

Result<std::string> UnB64(const std::string& s) {
  return Base64Decode(s, Base64Alphabet::Standard, true);
}

}  // namespace

StorageModel::StorageModel() = default;

std::string StorageModel::IssueToken(const std::string& backupID) {
  std::lock_guard lock(mu_);
  return IssueTokenLocked(backupID);
}

std::string StorageModel::IssueTokenLocked(const std::string& backupID) {
  std::string token = TestPeer::MakeToken(backupID, Time::Now().Unix() + token_lifetime_.count());
  tokens_.insert(token);
  ++tokens_issued_;
  return token;
}

ModelBackup& StorageModel::BackupLocked(const std::string& id) {
  ModelBackup& b = backups_[id];
  b.ID = id;
  return b;
}

Status StorageModel::CheckToken(CallInfo& call) const {
  std::string token = call.Metadata("storage-token");
  {
    std::lock_guard lock(mu_);
    if (!tokens_.count(token)) return Status(StatusCode::UNAUTHENTICATED, "unknown storage token");
  }
  auto [claims, err] = auth::ParseUnverifiedClaims(token);
  if (err || !claims.exp || *claims.exp <= Time::Now().Unix()) {
    return Status(StatusCode::UNAUTHENTICATED, "storage token expired");
  }
  return Status::OK;
}

void StorageModel::Install(TestPeer& peer) {
  namespace dt = datatransport;
  namespace cr = controlrpc;
  const std::string s = kStorage, c = kControl;

  peer.OnUnary<dt::CreateBackupRequest, dt::CreateBackupReply>(
      s + "CreateBackup", [this](CallInfo& call, const dt::CreateBackupRequest& q, dt::CreateBackupReply* r) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_uuid());
        b.AssetID = q.asset_uuid();
        b.Key = q.key();
        ++b.Registrations;
        auto* types = r->mutable_volume_backup_types()->mutable_map();
        for (const auto& v : q.volumes()) {
          if (ignored_.count(v.guid())) {
            (*types)[v.guid()] = dt::IGNORE;
            b.Types[v.guid()] = dt::IGNORE;
            continue;
          }
          ModelVolume& vol = volumes_[v.guid()];
          vol.Guid = v.guid();
          vol.Mountpoint = v.mountpoint();
          dt::BackupType type = dt::INCREMENTAL;
          if (vol.AcceptedHash.empty() || vol.AcceptedHash != v.hash()) {
            type = dt::FULL;
            vol.AcceptedHash.clear();
            vol.Entries.clear();
          }
          (*types)[v.guid()] = type;
          b.Types[v.guid()] = type;
        }
        return Status::OK;
      });

  peer.OnBidi<dt::SendFilesRequest, dt::SendFilesReply>(
      s + "SendFiles",
      [this](CallInfo& call, grpc::ServerReaderWriter<dt::SendFilesReply, dt::SendFilesRequest>* stream) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        {
          std::lock_guard lock(mu_);
          ++streams_;
        }
        dt::SendFilesRequest req;
        while (stream->Read(&req)) {
          if (req.ByteSizeLong() > kMaxRequestBytes) {
            return Status(StatusCode::RESOURCE_EXHAUSTED, "received message larger than max");
          }
          bool lose_receipt = false;
          {
            std::lock_guard lock(mu_);
            if (drop_after_ == 0) {
              drop_after_ = -1;
              return Status(StatusCode::UNAVAILABLE, "stream dropped");
            }
            if (Status st = ApplyLocked(req); !st.ok()) return st;
            if (drop_after_ > 0) --drop_after_;
            lose_receipt = Fires(lose_receipt_);
            if (keep_requests_) requests_.push_back(req);
          }
          if (lose_receipt) return Status(StatusCode::UNAVAILABLE, "receipt lost");
          if (!stream->Write(dt::SendFilesReply())) break;
        }
        return Status::OK;
      });

  peer.OnUnary<dt::UpdateVolumeHashRequest, dt::UpdateVolumeHasReply>(
      s + "UpdateVolumeHash",
      [this](CallInfo& call, const dt::UpdateVolumeHashRequest& q, dt::UpdateVolumeHasReply*) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        if (Fires(fail_hash_)) return fail_hash_status_;
        for (const auto& v : q.volumes()) {
          ModelVolume& vol = volumes_[v.guid()];
          vol.Guid = v.guid();
          vol.AcceptedHash = v.hash();
        }
        return Status::OK;
      });

  peer.OnUnary<dt::FinalizeBackupRequest, dt::FinalizeBackupReply>(
      s + "FinalizeBackup",
      [this](CallInfo& call, const dt::FinalizeBackupRequest& q, dt::FinalizeBackupReply*) {
        if (Status st = CheckToken(call); !st.ok()) return st;
        std::lock_guard lock(mu_);
        BackupLocked(q.backup_uuid()).StorageFinalized = true;
        return Status::OK;
      });

  peer.OnUnary<cr::CreateBackupRequest, cr::CreateBackupReply>(
      c + "CreateBackup", [this, &peer](CallInfo&, const cr::CreateBackupRequest&, cr::CreateBackupReply* r) {
        std::lock_guard lock(mu_);
        std::string id = "backup-" + std::to_string(next_backup_++);
        BackupLocked(id);
        r->set_backup_id(id);
        r->set_access_token(IssueTokenLocked(id));
        r->set_storage_deployment(peer.Address());
        return Status::OK;
      });

  peer.OnUnary<cr::ResumeBackupRequest, cr::ResumeBackupReply>(
      c + "ResumeBackup", [this, &peer](CallInfo&, const cr::ResumeBackupRequest& q, cr::ResumeBackupReply* r) {
        std::lock_guard lock(mu_);
        auto it = backups_.find(q.backup_id());
        if (it == backups_.end()) return Status(StatusCode::NOT_FOUND, "unknown backup");
        ++it->second.Resumes;
        r->set_access_token(IssueTokenLocked(q.backup_id()));
        r->set_storage_deployment(peer.Address());
        return Status::OK;
      });

  peer.OnUnary<cr::GetBackupTokenRequest, cr::GetBackupTokenReply>(
      c + "GetBackupToken", [this](CallInfo&, const cr::GetBackupTokenRequest& q, cr::GetBackupTokenReply* r) {
        std::lock_guard lock(mu_);
        r->set_access_token(IssueTokenLocked(q.backup_id()));
        return Status::OK;
      });

  peer.OnUnary<cr::UpdateBackupRequest, cr::UpdateBackupReply>(
      c + "UpdateBackup", [this](CallInfo&, const cr::UpdateBackupRequest& q, cr::UpdateBackupReply*) {
        std::lock_guard lock(mu_);
        if (Fires(fail_progress_)) return StatusWithCode(fail_progress_code_, "backup cancelled");
        BackupLocked(q.backup_id()).Progress.push_back(q);
        return Status::OK;
      });

  peer.OnUnary<cr::FinalizeBackupRequest, cr::FinalizeBackupReply>(
      c + "FinalizeBackup", [this](CallInfo&, const cr::FinalizeBackupRequest& q, cr::FinalizeBackupReply*) {
        std::lock_guard lock(mu_);
        ModelBackup& b = BackupLocked(q.backup_id());
        b.ControlFinalized = true;
        b.Final = q;
        return Status::OK;
      });

  peer.OnUnary<cr::UpdateBackupHistoryRequest, cr::UpdateBackupHistoryReply>(
      c + "UpdateBackupHistory",
      [this](CallInfo&, const cr::UpdateBackupHistoryRequest& q, cr::UpdateBackupHistoryReply*) {
        std::lock_guard lock(mu_);
        history_ = q.history();
        return Status::OK;
      });
}

grpc::Status StorageModel::Apply(const datatransport::SendFilesRequest& request) {
  std::lock_guard lock(mu_);
  return ApplyLocked(request);
}

grpc::Status StorageModel::ApplyLocked(const datatransport::SendFilesRequest& request) {
  if (request.content_size() > 0 && !request.content(0).has_file()) {
    return Status(StatusCode::INVALID_ARGUMENT, "a block without its file");
  }
  ModelVolume& vol = volumes_[request.volume_uuid()];
  vol.Guid = request.volume_uuid();
  ModelEntry* current = nullptr;
  for (const auto& item : request.content()) {
    if (item.has_file()) {
      const datatransport::File& f = item.file();
      std::string path = FullPath(f);
      if (f.isdeleted()) {
        current = nullptr;
        vol.Entries.erase(path);
        const std::string below = path + "/";
        for (auto it = vol.Entries.lower_bound(below);
             it != vol.Entries.end() && it->first.compare(0, below.size(), below) == 0;) {
          it = vol.Entries.erase(it);
        }
        continue;
      }
      current = &vol.Entries[path];
      current->File = f;
      if (f.isdir()) {
        current->Blocks.clear();
      } else {
        current->Blocks.erase(current->Blocks.lower_bound(f.size()), current->Blocks.end());
      }
    } else if (item.has_data()) {
      ++blocks_received_;
      block_bytes_ += static_cast<int64_t>(item.data().data().size());
      // Blocks after a deletion belong to nothing; they are dropped.
      if (current == nullptr || discard_blocks_) continue;
      const std::string& data = item.data().data();
      std::string md5 = sinkkit::Md5Hex(data);
      blocks_.try_emplace(md5, data);
      current->Blocks[item.data().offset()] = md5;
    }
  }
  ++applied_;
  return Status::OK;
}

void StorageModel::DropStreamAfter(int requests) {
  std::lock_guard lock(mu_);
  drop_after_ = requests;
}

void StorageModel::LoseReceiptAfter(int nth) {
  std::lock_guard lock(mu_);
  lose_receipt_ = nth;
}

void StorageModel::FailVolumeHash(int nth, grpc::Status status) {
  std::lock_guard lock(mu_);
  fail_hash_ = nth;
  fail_hash_status_ = std::move(status);
}

void StorageModel::FailProgress(int nth, int code) {
  std::lock_guard lock(mu_);
  fail_progress_ = nth;
  fail_progress_code_ = code;
}

void StorageModel::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  token_lifetime_ = lifetime;
}

void StorageModel::IgnoreVolume(const std::string& guid) {
  std::lock_guard lock(mu_);
  ignored_.insert(guid);
}

void StorageModel::DiscardBlocks(bool discard) {
  std::lock_guard lock(mu_);
  discard_blocks_ = discard;
}

int64_t StorageModel::BlockBytesReceived() const {
  std::lock_guard lock(mu_);
  return block_bytes_;
}

void StorageModel::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keep_requests_ = keep;
}

std::optional<ModelVolume> StorageModel::Volume(const std::string& guid) const {
  std::lock_guard lock(mu_);
  auto it = volumes_.find(guid);
  if (it == volumes_.end()) return std::nullopt;
  return it->second;
}

std::optional<ModelBackup> StorageModel::Backup(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = backups_.find(id);
  if (it == backups_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> StorageModel::FileBytes(const std::string& guid, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto vol = volumes_.find(guid);
  if (vol == volumes_.end()) return Error::New("no volume " + guid);
  auto e = vol->second.Entries.find(path);
  if (e == vol->second.Entries.end()) return Error::New("no entry " + path);
  if (e->second.File.isdir()) return Error::New(path + " is a folder");
  std::string out;
  const uint64_t size = e->second.File.size();
  out.reserve(size);
  for (const auto& [offset, md5] : e->second.Blocks) {
    if (offset != out.size()) return Error::New(path + ": no block at " + std::to_string(out.size()));
    out += blocks_.at(md5);
  }
  if (out.size() != size) {
    return Error::New(path + ": blocks hold " + std::to_string(out.size()) + " of " +
                      std::to_string(size) + " bytes");
  }
  return out;
}

std::vector<StoredEntry> StorageModel::DownloadEntries(const std::string& guid) const {
  std::lock_guard lock(mu_);
  std::vector<StoredEntry> out;
  auto vol = volumes_.find(guid);
  if (vol == volumes_.end()) return out;
  for (const auto& [path, e] : vol->second.Entries) {
    StoredEntry s;
    s.file = e.File;
    for (const auto& [offset, md5] : e.Blocks) s.blocks.push_back(blocks_.at(md5));
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> StorageModel::BlockBytes(const std::string& md5) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(md5);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

std::vector<datatransport::SendFilesRequest> StorageModel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int64_t StorageModel::RequestsApplied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

int64_t StorageModel::BlocksReceived() const {
  std::lock_guard lock(mu_);
  return blocks_received_;
}

int64_t StorageModel::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streams_;
}

int64_t StorageModel::TokensIssued() const {
  std::lock_guard lock(mu_);
  return tokens_issued_;
}

std::string StorageModel::LastHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

Error StorageModel::Save(const std::string& folder) const {
  namespace fs = std::filesystem;
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::create_directories(fs::path(folder) / "blocks", ec);
  if (ec) return Error::New("failed to create " + folder + ": " + ec.message());
  for (const auto& [md5, data] : blocks_) {
    fs::path p = fs::path(folder) / "blocks" / md5;
    if (fs::exists(p, ec)) continue;
    fs::path tmp = p;
    tmp += ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return Error::New("failed to write block " + md5);
    fs::rename(tmp, p, ec);
    if (ec) return Error::New("failed to store block " + md5 + ": " + ec.message());
  }
  nlohmann::json j;
  j["next_backup"] = next_backup_;
  for (const auto& [guid, v] : volumes_) {
    nlohmann::json jv = {{"guid", v.Guid}, {"mountpoint", v.Mountpoint}, {"hash", v.AcceptedHash}};
    jv["entries"] = nlohmann::json::array();
    for (const auto& [path, e] : v.Entries) {
      nlohmann::json je = {{"file", B64(e.File.SerializeAsString())}};
      je["blocks"] = nlohmann::json::array();
      for (const auto& [offset, md5] : e.Blocks) je["blocks"].push_back({offset, md5});
      jv["entries"].push_back(std::move(je));
    }
    j["volumes"].push_back(std::move(jv));
  }
  for (const auto& [id, b] : backups_) {
    nlohmann::json jb = {{"id", b.ID},
                         {"asset", b.AssetID},
                         {"key", b.Key},
                         {"storage_finalized", b.StorageFinalized},
                         {"control_finalized", b.ControlFinalized}};
    for (const auto& [guid, t] : b.Types) jb["types"][guid] = static_cast<int>(t);
    j["backups"].push_back(std::move(jb));
  }
  fs::path file = fs::path(folder) / "model.json";
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump();
    out.close();
    if (!out) return Error::New("failed to write " + tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) return Error::New("failed to store " + file.string() + ": " + ec.message());
  return Error();
}

Error StorageModel::Load(const std::string& folder) {
  namespace fs = std::filesystem;
  std::ifstream in(fs::path(folder) / "model.json", std::ios::binary);
  if (!in) return Error::New("failed to open " + folder + "/model.json");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("model.json is not a model");

  std::map<std::string, ModelVolume> volumes;
  std::map<std::string, ModelBackup> backups;
  std::map<std::string, std::string> blocks;
  try {
    for (const auto& jv : j.value("volumes", nlohmann::json::array())) {
      ModelVolume v;
      v.Guid = jv.at("guid").get<std::string>();
      v.Mountpoint = jv.at("mountpoint").get<std::string>();
      v.AcceptedHash = jv.at("hash").get<std::string>();
      for (const auto& je : jv.at("entries")) {
        ModelEntry e;
        auto [raw, err] = UnB64(je.at("file").get<std::string>());
        if (err || !e.File.ParseFromString(raw)) return Error::New("model.json: bad entry");
        for (const auto& jb : je.at("blocks")) {
          std::string md5 = jb.at(1).get<std::string>();
          // Block names come from the file: only MD5 digests name files.
          if (md5.size() != 32 || md5.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return Error::New("model.json: bad block name");
          }
          if (!blocks.count(md5)) {
            std::ifstream bin(fs::path(folder) / "blocks" / md5, std::ios::binary);
            if (!bin) return Error::New("missing block " + md5);
            std::stringstream data;
            data << bin.rdbuf();
            blocks.emplace(md5, data.str());
          }
          e.Blocks[jb.at(0).get<uint64_t>()] = md5;
        }
        v.Entries.emplace(FullPath(e.File), std::move(e));
      }
      volumes.emplace(v.Guid, std::move(v));
    }
    for (const auto& jb : j.value("backups", nlohmann::json::array())) {
      ModelBackup b;
      b.ID = jb.at("id").get<std::string>();
      b.AssetID = jb.at("asset").get<std::string>();
      b.Key = jb.at("key").get<std::string>();
      b.StorageFinalized = jb.at("storage_finalized").get<bool>();
      b.ControlFinalized = jb.at("control_finalized").get<bool>();
      if (jb.contains("types")) {
        for (const auto& [guid, t] : jb.at("types").items()) {
          b.Types[guid] = static_cast<datatransport::BackupType>(t.get<int>());
        }
      }
      backups.emplace(b.ID, std::move(b));
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("model.json: ") + e.what());
  }
  std::lock_guard lock(mu_);
  volumes_ = std::move(volumes);
  backups_ = std::move(backups);
  blocks_ = std::move(blocks);
  next_backup_ = j.value("next_backup", 1);
  return Error();
}

}  // namespace strova::testsupport
