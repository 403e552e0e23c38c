#include "agent/tasks/read_stage.h"

#include <optional>

#include "filesystem/paths.h"
#include "sinkkit/block_writer.h"
#include "sinkkit/bundler.h"
#include "log/log.h"
#include "sinkkit/sizes.h"
#include "tree/block.h"

namespace strova::tasks {

namespace {

// A source that keeps returning nothing without an error is broken; give
// up on it instead of spinning.
constexpr int kMaxEmptyReads = 100;

const Error errNoProgress = Error::New("multiple Read calls return no data or error");

class ReadStage {
 public:
  ReadStage(Ctx ctx, std::string backupID, std::string mountpoint,
            filesystem::FilesystemReader& reader, const std::vector<tree::Change>& changes,
            std::unique_ptr<tree::VolumeIndexProvider> db, helpers::ErrorCounter* errors,
            std::shared_ptr<BundleHandoff> out)
      : ctx_(std::move(ctx)),
        backupID_(std::move(backupID)),
        mountpoint_(std::move(mountpoint)),
        reader_(reader),
        changes_(changes),
        db_(std::move(db)),
        errors_(errors),
        out_(std::move(out)) {
    batcher_.MaxSize = SEND_BUNDLE_SIZE;
    batcher_.Stat = [this](const tree::Item& item) -> uint64_t {
      if (const tree::Block* b = std::get_if<tree::Block>(&item)) return static_cast<uint64_t>(b->Size);
      return changeWeight_;
    };
    batcher_.OnBundle = [this](std::vector<tree::Item>& items) { return HandOver(items); };
  }

  void Run() {
    for (const tree::Change& entry : changes_) {
      if (ctx_->Done()) break;
      Examine(entry);
    }
    // After cancellation the partial bundle is dropped: nobody takes it.
    if (!ctx_->Done()) batcher_.Flush();
    db_->Close();
    out_->Close();
  }

 private:
  void CountError() {
    if (errors_ != nullptr) {
      errors_->Add();
    } else {
      helpers::RecordBackupError(backupID_, *db_);
    }
  }

  void Examine(const tree::Change& entry) {
    tree::Node* node = entry.Node;
    tree::Change change{entry.Type, node};
    std::string path = node->Path();

    filesystem::FileInfo attr;
    if (!entry.Type.IsDeleted()) {
      auto [info, err] = reader_.GetFile(path);
      if (err) {
        log::Warn("Failed to get attributes of changed node", "path", path, "error", err);
        CountError();
        node->Invalidate();
        return;
      }
      attr = std::move(info);
    }

    changeWeight_ = ChangeWeight(node->Name.size(), mountpoint_.size() + path.size(), attr.ACL.size());
    batcher_.Add(change);  // fails only once ctx has ended, which the loop notices
    if (log::Enabled(log::LevelTrace)) {
      log::Trace("Bundling changed node", "path", path, "type", filesystem::FileTypeString(attr.Type),
                 "change", entry.Type.String(), "size", sinkkit::ReadableSize(attr.Size));
    }

    if (attr.Type == filesystem::FILE_FILE && (entry.Type.IsAdded() || entry.Type.IsDataChanged())) {
      ReadChangedFile(node, path);
    }
  }

  void ReadChangedFile(tree::Node* node, const std::string& path) {
    auto [stream, oerr] = reader_.ReadFile(path);
    if (oerr) {
      log::Warn("Failed to open changed file", "path", path, "error", oerr);
      CountError();
      node->Invalidate();
      return;
    }

    // The block the filter built and compared, reused by the write step so
    // that a kept block is hashed once.
    std::optional<tree::Block> compared;
    const bool blockable = node->IsBlockable();
    sinkkit::BlockWriter writer;
    writer.FilterBlock = [&](int64_t offset, std::string_view bytes) -> Result<bool> {
      if (!blockable) {
        if (log::Enabled(log::LevelTrace)) {
          log::Trace("Bundling changed block of a non-blockable file", "path", path, "offset", offset,
                     "size", sinkkit::ReadableSize(bytes.size()));
        }
        return true;
      }
      auto [block, cerr] = tree::CreateBlock(node, offset, bytes);
      if (cerr) return cerr;
      auto [same, kerr] = tree::CompareBlock(ctx_, block, *db_);
      if (kerr) return kerr;
      if (same) return false;
      if (log::Enabled(log::LevelTrace)) {
        log::Trace("Bundling changed block of a blockable file", "path", path, "offset", offset, "size",
                   sinkkit::ReadableSize(bytes.size()));
      }
      compared = block;
      return true;
    };
    writer.OnWriteBlock = [&](int64_t offset, std::string_view bytes) -> Error {
      tree::Block block;
      if (compared && compared->Offset == offset) {
        block = *compared;
        compared.reset();
      } else {
        auto [made, err] = tree::CreateBlock(node, offset, bytes);
        if (err) return err;
        block = made;
      }
      // The read buffer is reused for the next block.
      block.KeepCopy();
      batcher_.Add(std::move(block));
      return {};
    };

    FillingReader filled(*stream);
    Error cerr = tree::CopyBlocks(ctx_, writer, filled).err;
    if (cerr) {
      log::Warn("Failed to read changed file", "path", path, "error", cerr);
      CountError();
      node->Invalidate();
    }
    stream->Close();
  }

  Error HandOver(std::vector<tree::Item>& items) {
    int64_t id = nextID_++;
    log::Trace("Bundle ready", "id", id);
    Bundle bundle{id, std::move(items)};
    if (Error err = out_->Send(ctx_, std::move(bundle))) return err;
    log::Trace("Preparing next bundle", "id", nextID_);
    return {};
  }

  Ctx ctx_;
  std::string backupID_;
  std::string mountpoint_;
  filesystem::FilesystemReader& reader_;
  const std::vector<tree::Change>& changes_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  helpers::ErrorCounter* errors_;
  std::shared_ptr<BundleHandoff> out_;
  sinkkit::Bundler<tree::Item> batcher_;
  // The weight of the change being added (Stat sees only the item).
  uint64_t changeWeight_ = FILE_HEADER_SIZE;
  int64_t nextID_ = 0;
};

}  // namespace

Result<size_t> FillingReader::Read(std::span<char> p) {
  size_t n = 0;
  int empty = 0;
  while (n < p.size()) {
    auto [k, err] = src_.Read(p.subspan(n));
    if (k > p.size() - n) k = p.size() - n;
    n += k;
    if (err) return Result<size_t>(n, err);
    if (k > 0) {
      empty = 0;
    } else if (++empty >= kMaxEmptyReads) {
      return Result<size_t>(n, errNoProgress);
    }
  }
  return n;
}

Result<std::shared_ptr<BundleHandoff>> createReadPipe(
    const Ctx& ctx, sinkkit::WaitGroup& wg, const std::string& backupID,
    const std::string& mountpoint, filesystem::FilesystemReader& volumeReader,
    const std::vector<tree::Change>& changes, const TreeOpener& openTree,
    helpers::ErrorCounter* errors) {
  auto [db, err] = openTree(mountpoint);
  if (err) return Wrap(err, "failed to create volume tree data provider - ");
  auto out = std::make_shared<BundleHandoff>();
  auto stage = std::make_shared<ReadStage>(ctx, backupID, mountpoint, volumeReader, changes,
                                           std::move(db), errors, out);
  wg.Go([stage] { stage->Run(); });
  return out;
}

}  // namespace strova::tasks
