// The model as a download source (StorageModel::Download).
#include "testsupport/peer/storage_model.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "testsupport/peer/storage_model_store.h"

namespace strova::testsupport {

namespace {

// Hexadecimal digits to bytes; "" when they are not an MD5 in hexadecimal.
std::string DigestFromHex(std::string_view hex) {
  if (hex.size() != 32) return "";
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return "";
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// StorageModel::Download: each cursor walks the volumes in turn, a batch of
// entries per lock.
class ModelSource final : public DownloadSource {
 public:
  // Up to `limit` entries of a volume after the path `after` ("": from the
  // first).
  using Fetch = std::function<Result<std::vector<std::pair<std::string, ModelEntry>>>(
      const std::string& guid, const std::string& after, size_t limit)>;
  ModelSource(const StorageModel& model, std::vector<std::string> guids, Fetch fetch)
      : model_(model), guids_(std::move(guids)), fetch_(std::move(fetch)) {}

  std::unique_ptr<DownloadCursor> Entries() const override { return std::make_unique<Cursor>(*this); }

  Result<std::string> Block(const std::string& digest) const override {
    const std::string md5 = HexEncode(digest);
    auto data = model_.BlockBytes(md5);
    if (!data) return Error::New("no block " + md5);
    return std::move(*data);
  }

  Result<std::vector<std::string>> Blocks(const std::vector<std::string>& digests) const override {
    std::vector<std::string> md5s;
    md5s.reserve(digests.size());
    for (const std::string& d : digests) md5s.push_back(HexEncode(d));
    return model_.BlockBytesMany(md5s);
  }

 private:
  class Cursor final : public DownloadCursor {
   public:
    explicit Cursor(const ModelSource& s) : s_(s) {}
    Result<std::vector<SourceEntry>> Next(size_t limit) override {
      std::vector<SourceEntry> out;
      while (out.empty() && volume_ < s_.guids_.size()) {
        auto [batch, err] = s_.fetch_(s_.guids_[volume_], after_, limit);
        if (err) return err;
        if (batch.empty()) {
          ++volume_;
          after_.clear();
          continue;
        }
        after_ = batch.back().first;
        for (auto& [path, e] : batch) {
          SourceEntry& se = out.emplace_back();
          se.file = std::move(e.File);
          for (const auto& [offset, md5] : e.blocks) se.digests.push_back(DigestFromHex(md5));
        }
      }
      return out;
    }

   private:
    const ModelSource& s_;
    size_t volume_ = 0;
    std::string after_;
  };

  const StorageModel& model_;
  std::vector<std::string> guids_;
  Fetch fetch_;
};

}  // namespace

std::shared_ptr<DownloadSource> StorageModel::Download(std::vector<std::string> guids) const {
  auto fetch = [this](const std::string& guid, const std::string& after,
                      size_t limit) -> Result<std::vector<std::pair<std::string, ModelEntry>>> {
    std::lock_guard lock(mu_);
    if (store_) {
      if (Error err = Drain()) return err;
      std::lock_guard db(db_mu_);
      return store_->Entries(guid, after, limit);
    }
    std::vector<std::pair<std::string, ModelEntry>> out;
    auto vol = volumes_.find(guid);
    if (vol == volumes_.end()) return out;
    const auto& entries = vol->second.entries;
    for (auto it = entries.upper_bound(after);
         it != entries.end() && out.size() < limit; ++it) {
      out.emplace_back(it->first, it->second);
    }
    return out;
  };
  return std::make_shared<ModelSource>(*this, std::move(guids), std::move(fetch));
}

}  // namespace strova::testsupport
