#include "agent/backup/send_stage.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "agent/rpc/context_stream.h"
#include "agent/backup/stage_handles.h"
#include "agent/rpc/storage_token.h"
#include "filesystem/paths.h"
#include "security/auth/tokens.h"
#include "sinkkit/context_wait.h"
#include "tree/build_tree.h"
#include "log/log.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {

namespace {

using Request = datatransport::SendFilesRequest;

// BuildFileMessage for a caller that already holds the node's path.
datatransport::File FileMessage(const std::string& mountpoint, const tree::Node& node,
                                const std::string& path, tree::ChangeType type,
                                const filesystem::FileInfo* attr) {
  datatransport::File f;
  f.set_name(node.Name);
  f.set_path(filesystem::RecordedFolderPath(mountpoint, path));
  f.set_isdeleted(type == tree::NODE_REMOVED);
  if (attr != nullptr) {
    f.set_size(attr->Size);
    f.set_ctime(attr->CreateTime);
    f.set_mtime(attr->ModTime);
    f.set_atime(attr->AccessTime);
    f.set_isdir(attr->Type == filesystem::FILE_DIRECTORY);
    f.set_attributes(attr->Attrs);
    f.set_acl(attr->ACL);
  }
  return f;
}

// A changed entry's volume-relative path and its attributes at send time.
struct Looked {
  std::string path;
  Result<filesystem::FileInfo> attr;
};

class SendStage {
 public:
  SendStage(Ctx ctx, std::shared_ptr<BundleHandoff> input, std::shared_ptr<BundleHandoff> out,
            const VolumeJob& job, filesystem::FilesystemReader& reader, StageHandles handles,
            SendOptions options)
      : ctx_(std::move(ctx)),
        input_(std::move(input)),
        out_(std::move(out)),
        job_(job),
        token_(job.StorageToken),
        reader_(reader),
        db_(std::move(handles.Tree)),
        storage_(std::move(handles.Storage)),
        commander_(std::move(handles.Commander)),
        options_(std::move(options)) {
    if (!options_.Wait) options_.Wait = &sinkkit::WaitForContextCancel;
  }

  void Run() {
    for (;;) {
      if (ctx_->Done()) break;
      Prepared current;
      if (next_) {
        current = std::move(*next_);
        next_.reset();
      } else {
        auto [bundle, err] = input_->Recv(ctx_);
        if (err) break;  // the read stage is done, or the backup ended
        current = Prepare(std::move(bundle));
      }
      if (!SendBundle(current)) break;
    }
    // A bundle taken ahead is never sent: not acknowledged either, and its
    // record names nothing the service holds.
    if (next_ && next_->recorded) Forget(next_->bundle.ID);
    next_.reset();
    End();
  }

 private:
  // A bundle and the request built from it.
  struct Prepared {
    Bundle bundle;
    std::shared_ptr<const Request> request;
    // What the request names is recorded (Record).
    bool recorded = false;
    // The request went out at least once: the service may hold it.
    bool maybeReceived = false;
  };

  // Builds the request and records what it names, here while the previous
  // request awaits its receipt; a record that fails is written again before
  // the request first leaves.
  Prepared Prepare(Bundle bundle) {
    auto request = std::make_shared<Request>();
    BuildRequest(bundle, *request);
    Prepared prepared{std::move(bundle), std::move(request)};
    (void)Record(prepared);
    return prepared;
  }

  // The record that lets the next backup mark what the request names, should
  // this one end before the bundle is settled (tree/unacknowledged.h); it is
  // durable before the request first leaves.
  Error Record(Prepared& p) {
    if (p.recorded) return {};
    Error err = db_->RecordSent(p.bundle.ID, tree::EncodeSentEntries(p.bundle.Content));
    p.recorded = !err;
    return err;
  }

  void Forget(int64_t id) {
    if (Error err = db_->ForgetSent(id, id)) {
      // Its entries are then marked by the next backup, and sent again.
      log::Debug("Failed to forget the record of an unsent bundle", "id", id, "error", err);
    }
  }

  // While a request waits for its receipt, the next bundle on offer is
  // taken and its request built: the stream still carries one request at a
  // time, and the storage service's time per request is not followed by
  // the agent's. A bundle not yet on offer is not waited for.
  void PrepareNext() {
    if (next_) return;
    if (std::optional<Bundle> bundle = input_->TryRecv()) next_ = Prepare(std::move(*bundle));
  }

  // Sends one bundle until its receipt comes, then hands it on; false when
  // the backup ended first.
  bool SendBundle(Prepared& current) {
    Bundle& bundle = current.bundle;
    log::Trace("Sending bundle", "id", bundle.ID);

    bool sent = false;
    helpers::BackoffLoop(
        ctx_,
        [&](const Ctx& ctx) {
          Error err = Attempt(ctx, current);
          if (Is(err, helpers::ErrWantExit)) {
            sent = true;
            return err;
          }
          log::Warn("Failed to send changes, going to backoff", "error", err);
          CountError();
          return err;
        },
        MIN_BACKUP_SEND_BACKOFF, MAX_BACKUP_SEND_BACKOFF, options_.Wait);
    if (!sent) {
      if (!current.maybeReceived) {
        if (current.recorded) Forget(bundle.ID);
        return false;
      }
      // The service may hold it though no receipt came: the acknowledge
      // stage marks its entries, as it does a failed batch's.
      log::Debug("Bundle may have reached the storage service without a receipt", "id", bundle.ID);
      bundle.NoReceipt = true;
      (void)out_->Send(Background(), std::move(bundle));
      return false;
    }
    log::Trace("Bundle sent", "id", bundle.ID);
    // The service holds it now: it goes on even when the backup ended
    // meanwhile, so that the acknowledge stage stores it or marks its
    // entries (the stage takes bundles until this one closes its input).
    if (out_->Send(Background(), std::move(bundle))) return false;
    return !ctx_->Done();
  }

  // Fills the request from the bundle's items and drops from the bundle
  // what was left out of it, so that only what the storage service receives
  // is acknowledged.
  void BuildRequest(Bundle& bundle, Request& request) {
    request.set_backup_uuid(job_.BackupID);
    request.set_volume_uuid(job_.VolumeGUID);
    request.set_key(job_.EncryptionKey);
    request.set_asset_uuid(job_.AgentID);

    // A request's first block follows an entry of this request, or the
    // repeated entry of the file it continues.
    headerNode_ = nullptr;
    lastFileIndex_ = -1;
    LookUpChanges(bundle);
    std::vector<tree::Item> kept;
    kept.reserve(bundle.Content.size());
    for (size_t i = 0; i < bundle.Content.size(); ++i) {
      tree::Item& item = bundle.Content[i];
      if (tree::Block* block = std::get_if<tree::Block>(&item)) {
        if (!AddBlock(*block, request)) continue;
      } else if (!AddChange(std::get<tree::Change>(item), looked_[i], request)) {
        continue;
      }
      kept.push_back(std::move(item));
    }
    bundle.Content = std::move(kept);
    // Kept for a later request that opens with the rest of this file.
    if (lastFileIndex_ >= 0) lastFile_ = request.content(lastFileIndex_).file();
  }

  // The path and the attributes of each change of the bundle but its
  // removals, in looked_ at the change's index. The attributes are read now,
  // at send time, on up to kLookUpThreads threads: a bundle holds up to a
  // few hundred changed entries, and one lookup after the other would hold
  // up the stream, which carries one request at a time.
  void LookUpChanges(const Bundle& bundle) {
    const std::vector<tree::Item>& content = bundle.Content;
    looked_.clear();
    looked_.resize(content.size());
    std::vector<size_t> wanted;
    for (size_t i = 0; i < content.size(); ++i) {
      const tree::Change* change = std::get_if<tree::Change>(&content[i]);
      // A file read by the read stage goes with the attributes it was read
      // with: a look now could describe data the blocks do not hold.
      if (change != nullptr && change->Type != tree::NODE_REMOVED && !change->Attr) wanted.push_back(i);
    }
    auto lookUp = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) {
        Looked& l = looked_[wanted[k]];
        l.path = std::get<tree::Change>(content[wanted[k]]).Node->Path();
        l.attr = reader_.GetFile(l.path);
      }
    };
    const size_t threads = std::min(kLookUpThreads, wanted.size() / kLookUpsPerThread);
    if (threads < 2) {
      lookUp(0, wanted.size());
      return;
    }
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
      workers.emplace_back(lookUp, wanted.size() * t / threads, wanted.size() * (t + 1) / threads);
    }
    lookUp(0, wanted.size() / threads);
    for (std::thread& w : workers) w.join();
  }

  // False when the change is left out, together with its blocks.
  bool AddChange(const tree::Change& change, Looked& looked, Request& request) {
    tree::Node* node = change.Node;
    // Blocks from here on belong to this change's file, or to none.
    headerNode_ = nullptr;
    if (change.Type == tree::NODE_REMOVED) {
      lastNode_ = node;
      lastFileIndex_ = request.content_size();
      *request.add_content()->mutable_file() = BuildFileMessage(job_.Mountpoint, *node, change.Type, nullptr);
      headerNode_ = node;
      headerSize_ = 0;
      return true;
    }
    if (change.Attr) looked.path = node->Path();
    const std::string& path = looked.path;
    const filesystem::FileInfo& attr = change.Attr ? *change.Attr : looked.attr.value;
    if (const Error& err = looked.attr.err; err && !change.Attr) {
      log::Warn("Failed to get attributes of changed file", "path", path, "error", err);
      // Not acknowledged: the next backup finds the entry changed again.
      // Left out of this backup, so an error of it.
      CountError();
      node->Invalidate();
      droppedNode_ = node;
      return false;
    }
    if (!change.Attr && tree::ChangedSinceWalk(*node, attr)) {
      // Not the entry the walk hashed: sending this look would leave the
      // walk's hashes stored for it. It stays out, so the service keeps its
      // earlier version and so does its row, and the invalid mark makes the
      // next backup send it whole.
      log::Warn("File changed while it was read, it goes again with the next backup", "path", path,
                "walked_type", filesystem::FileTypeString(node->Type), "type", filesystem::FileTypeString(attr.Type));
      CountError();
      node->Invalidate();
      droppedNode_ = node;
      return false;
    }
    if (attr.Type == filesystem::FILE_DIRECTORY && change.Type.IsDataChanged() &&
        !change.Type.IsAttributeChanged()) {
      // Its entries travel as changes of their own.
      return true;
    }
    lastNode_ = node;
    lastFileIndex_ = request.content_size();
    *request.add_content()->mutable_file() = FileMessage(job_.Mountpoint, *node, path, change.Type, &attr);
    headerNode_ = node;
    headerSize_ = attr.Size;
    return true;
  }

  // False when the block is dropped: its file's change was left out, or
  // there is no entry of its file for it to follow.
  bool AddBlock(const tree::Block& block, Request& request) {
    if (headerNode_ == nullptr && request.content_size() == 0 && lastNode_ != nullptr &&
        block.Node == lastNode_) {
      // The rest of a file whose entry went in an earlier request.
      *request.add_content()->mutable_file() = lastFile_;
      headerNode_ = lastNode_;
      headerSize_ = lastFile_.size();
    }
    if (block.Node == nullptr || block.Node != headerNode_) {
      if (block.Node != nullptr && block.Node != droppedNode_) {
        // A block without its own entry would be stored as part of another
        // file; drop it and make the next backup send the file again.
        log::Warn("Dropping a block without its file entry", "path", block.Node->Path(), "offset",
                  block.Offset);
        CountError();
        block.Node->Invalidate();
        droppedNode_ = block.Node;
      }
      return false;
    }
    if (static_cast<uint64_t>(block.Offset) + static_cast<uint64_t>(block.Data.size()) > headerSize_) {
      // The file shrank after it was read: the entry declares less than the
      // blocks hold. What was read no longer matches the file, so none of
      // its remaining blocks go and the next backup sends it again.
      if (block.Node != droppedNode_) {
        log::Warn("Dropping blocks beyond the size of a file that shrank", "path", block.Node->Path(),
                  "offset", block.Offset, "size", static_cast<int64_t>(headerSize_));
        CountError();
        block.Node->Invalidate();
        droppedNode_ = block.Node;
      }
      return false;
    }
    auto* data = request.add_content()->mutable_data();
    data->set_offset(static_cast<uint64_t>(block.Offset));
    data->set_data(block.Data.data(), block.Data.size());
    if (block.Redeclare >= 0) {
      // The file ended before the size its entry declared: the entry goes
      // again with the size its data covers.
      datatransport::File again = lastFileIndex_ >= 0 && lastNode_ == block.Node
                                      ? request.content(lastFileIndex_).file()
                                      : lastFile_;
      again.set_size(static_cast<uint64_t>(block.Redeclare));
      lastNode_ = block.Node;
      lastFileIndex_ = request.content_size();
      *request.add_content()->mutable_file() = std::move(again);
      headerSize_ = static_cast<uint64_t>(block.Redeclare);
    }
    return true;
  }

  // One attempt: the request on the current stream (opened when there is
  // none) and its receipt, each within the operation deadline.
  Error Attempt(const Ctx& ctx, Prepared& current) {
    if (Error err = Record(current)) return Wrap(err, "failed to record sent changes - ");
    const std::shared_ptr<const Request>& request = current.request;
    if (!stream_) {
      auto [stream, err] = helpers::NewContextStream<helpers::SendFilesStream>(
          ctx, [this](const Ctx& sctx) { return Dial(sctx); }, options_.OpTimeout);
      if (err) return err;
      stream_ = std::move(stream);
    }
    auto [op, release] = WithTimeout(stream_->Context(), options_.OpTimeout);
    current.maybeReceived = true;
    if (Error err = stream_->Send(op, request)) {
      release();
      CloseStream();
      return Wrap(err, "failed to send changes request - ");
    }
    PrepareNext();
    // A stream that ends here, even cleanly, gave no receipt.
    auto [reply, err] = stream_->Recv(op);
    release();
    if (err) {
      CloseStream();
      return Wrap(err, "failed to acknowledge changes request - ");
    }
    return helpers::ErrWantExit;
  }

  Result<std::unique_ptr<helpers::DataStorage_SendFilesClient>> Dial(const Ctx& ctx) {
    auto [token, err] = getStorageToken(ctx, token_, job_.BackupID, *commander_);
    token_ = token;
    if (err) return Wrap(err, "failed to get storage token - ");
    auto [stream, serr] = storage_->SendFiles(auth::AddStorageTokenToContext(ctx, token_));
    if (serr) return Wrap(serr, "failed to create send stream - ");
    return std::move(stream);
  }

  void CloseStream() {
    if (stream_) stream_->Close();
    stream_.reset();
  }

  void CountError() {
    if (options_.Errors != nullptr) {
      options_.Errors->Add();
    } else {
      helpers::RecordBackupError(job_.BackupID, *db_);
    }
  }

  void End() {
    CloseStream();
    (void)storage_->Close();  // the stage is over and its records stored:
    (void)commander_->Close();  // a failed close loses nothing
    (void)db_->Close();
    out_->Close();
  }

  // Lookups are spread over threads only when each gets at least this many.
  static constexpr size_t kLookUpThreads = 4, kLookUpsPerThread = 16;

  Ctx ctx_;
  std::shared_ptr<BundleHandoff> input_;
  std::shared_ptr<BundleHandoff> out_;
  const VolumeJob job_;
  // The job's storage token, renewed when it runs out.
  std::string token_;
  filesystem::FilesystemReader& reader_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  std::unique_ptr<helpers::StorageClient> storage_;
  std::unique_ptr<helpers::CommanderClient> commander_;
  SendOptions options_;
  std::unique_ptr<helpers::SendFilesStream> stream_;
  // The next bundle, taken while the current request awaited its receipt.
  std::optional<Prepared> next_;
  // The current bundle's lookups (LookUpChanges), kept for their capacity.
  std::vector<Looked> looked_;
  // The entry of the last change put into a request, and its node.
  datatransport::File lastFile_;
  tree::Node* lastNode_ = nullptr;
  // Where the current request holds the entry of its last change (-1: none);
  // lastFile_ is taken from it once the request is built.
  int lastFileIndex_ = -1;
  // The node whose entry the current request's blocks follow; null after a
  // change that was left out (its blocks are dropped).
  tree::Node* headerNode_ = nullptr;
  // The size that entry declares: no block may reach beyond it.
  uint64_t headerSize_ = 0;
  // The node of the last change left out, or of the last stray block:
  // its blocks are dropped without another warning.
  tree::Node* droppedNode_ = nullptr;
};

}  // namespace

datatransport::File BuildFileMessage(const std::string& mountpoint, const tree::Node& node,
                                     tree::ChangeType type, const filesystem::FileInfo* attr) {
  return FileMessage(mountpoint, node, node.Path(), type, attr);
}

Result<std::shared_ptr<BundleHandoff>> CreateSendPipe(const Ctx& ctx, sinkkit::WaitGroup& wg,
                                                      std::shared_ptr<BundleHandoff> input,
                                                      const VolumeJob& job,
                                                      filesystem::FilesystemReader& volumeReader,
                                                      helpers::ServiceConnector& connector,
                                                      SendOptions options) {
  auto [handles, err] = OpenStageHandles(options.OpenTree, job, connector);
  if (err) return err;
  auto out = std::make_shared<BundleHandoff>();
  auto stage = std::make_shared<SendStage>(ctx, std::move(input), out, job, volumeReader,
                                           std::move(handles), std::move(options));
  wg.Go([stage] { stage->Run(); });
  return out;
}

}  // namespace strova::tasks
