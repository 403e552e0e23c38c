#include "agent/backup/request_builder.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "filesystem/paths.h"
#include "log/log.h"
#include "tree/build_tree.h"

namespace strova::tasks {

namespace {

using Request = datatransport::SendFilesRequest;

// The entry of a change as the storage service records it, written into
// the request's own message: `attr` are the entry's attributes at send
// time; a removal carries only its name, folder and the deletion mark.
void FillFileMessage(datatransport::File& f, const filesystem::RecordedFolderPaths& folders,
                     const tree::Node& node, std::string_view path, tree::ChangeType type,
                     const filesystem::FileInfo* attr) {
  f.set_name(node.Name);
  folders.Into(*f.mutable_path(), path);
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
}

}  // namespace

RequestBuilder::RequestBuilder(const VolumeJob& job, filesystem::FilesystemReader& reader,
                               helpers::ErrorCounter& errors)
    : job_(job), reader_(reader), errors_(errors), folders_(job.Mountpoint) {}

// Fills the request from the bundle's items and drops from the bundle
// what was left out of it, so that only what the storage service receives
// is acknowledged.
void RequestBuilder::Build(Bundle& bundle, Request& request) { Build(bundle, request, nullptr); }

void RequestBuilder::Build(Bundle& bundle, Request& request, std::vector<helpers::WireBlock>& blocks) {
  Build(bundle, request, &blocks);
}

void RequestBuilder::Build(Bundle& bundle, Request& request, std::vector<helpers::WireBlock>* blocks) {
  request.set_backup_uuid(job_.BackupID);
  request.set_volume_uuid(job_.volume_guid);
  request.set_key(job_.EncryptionKey);
  request.set_asset_uuid(job_.AgentID);

  // A request's first block follows an entry of this request, or the
  // repeated entry of the file it continues.
  header_node_ = nullptr;
  last_file_index_ = -1;
  LookUpChanges(bundle);
  std::vector<tree::Item> kept;
  kept.reserve(bundle.Content.size());
  for (size_t i = 0; i < bundle.Content.size(); ++i) {
    tree::Item& item = bundle.Content[i];
    if (tree::Block* block = std::get_if<tree::Block>(&item)) {
      if (!AddBlock(*block, request, blocks)) continue;
    } else if (!AddChange(std::get<tree::Change>(item), looked_[i], request)) {
      continue;
    }
    kept.push_back(std::move(item));
  }
  bundle.Content = std::move(kept);
  // Kept for a later request that opens with the rest of this file.
  if (last_file_index_ >= 0) lastFile_ = request.content(last_file_index_).file();
}

// The path and the attributes of each change of the bundle but its
// removals, in looked_ at the change's index. The attributes are read now,
// at send time, on up to kLookUpThreads threads: a bundle holds up to a
// few hundred changed entries, and one lookup after the other would hold
// up the stream, which carries one request at a time.
void RequestBuilder::LookUpChanges(const Bundle& bundle) {
  const std::vector<tree::Item>& content = bundle.Content;
  // Each slot keeps its path's capacity from earlier bundles.
  looked_.resize(content.size());
  std::vector<size_t> wanted;
  for (size_t i = 0; i < content.size(); ++i) {
    const tree::Change* change = std::get_if<tree::Change>(&content[i]);
    // A file read by the read stage goes with the attributes it was read
    // with: a look now could describe data the blocks do not hold.
    if (change != nullptr && change->Type != tree::NODE_REMOVED && !change->attr) wanted.push_back(i);
  }
  auto look_up = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      Looked& l = looked_[wanted[k]];
      l.path.clear();
      std::get<tree::Change>(content[wanted[k]]).Node->AppendPath(l.path);
      l.attr = reader_.GetFile(l.path);
    }
  };
  const size_t threads = std::min(kLookUpThreads, wanted.size() / kLookUpsPerThread);
  if (threads < 2) {
    look_up(0, wanted.size());
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    workers.emplace_back(look_up, wanted.size() * t / threads, wanted.size() * (t + 1) / threads);
  }
  look_up(0, wanted.size() / threads);
  for (std::thread& w : workers) w.join();
}

// False when the change is left out, together with its blocks.
bool RequestBuilder::AddChange(const tree::Change& change, Looked& looked, Request& request) {
  tree::Node* node = change.Node;
  // Blocks from here on belong to this change's file, or to none.
  header_node_ = nullptr;
  // A removal and a file the read stage read were not looked up: their
  // slot takes the path here.
  if (change.Type == tree::NODE_REMOVED || change.attr) {
    looked.path.clear();
    node->AppendPath(looked.path);
  }
  const std::string& path = looked.path;
  if (change.Type == tree::NODE_REMOVED) {
    last_node_ = node;
    last_file_index_ = request.content_size();
    FillFileMessage(*request.add_content()->mutable_file(), folders_, *node, path, change.Type, nullptr);
    header_node_ = node;
    header_size_ = 0;
    return true;
  }
  const filesystem::FileInfo& attr = change.attr ? *change.attr : looked.attr.value;
  if (const Error& err = looked.attr.err; err && !change.attr) {
    log::Warn("Failed to get attributes of changed file", "path", path, "error", err);
    // Not acknowledged: the next backup finds the entry changed again.
    // Left out of this backup, so an error of it.
    errors_.Add();
    node->Invalidate();
    dropped_node_ = node;
    return false;
  }
  if (!change.attr && tree::ChangedSinceWalk(*node, attr)) {
    // Not the entry the walk hashed: sending this look would leave the
    // walk's hashes stored for it. It stays out, so the service keeps its
    // earlier version and so does its row, and the invalid mark makes the
    // next backup send it whole.
    log::Warn("File changed while it was read, it goes again with the next backup", "path", path,
              "walked_type", filesystem::FileTypeString(node->Type), "type", filesystem::FileTypeString(attr.Type));
    errors_.Add();
    node->Invalidate();
    dropped_node_ = node;
    return false;
  }
  if (attr.Type == filesystem::FILE_DIRECTORY && change.Type.IsDataChanged() &&
      !change.Type.IsAttributeChanged()) {
    // Its entries travel as changes of their own.
    return true;
  }
  last_node_ = node;
  last_file_index_ = request.content_size();
  FillFileMessage(*request.add_content()->mutable_file(), folders_, *node, path, change.Type, &attr);
  header_node_ = node;
  header_size_ = attr.Size;
  return true;
}

// False when the block is dropped: its file's change was left out, or
// there is no entry of its file for it to follow.
bool RequestBuilder::AddBlock(const tree::Block& block, Request& request, std::vector<helpers::WireBlock>* blocks) {
  if (header_node_ == nullptr && request.content_size() == 0 && last_node_ != nullptr &&
      block.Node == last_node_) {
    // The rest of a file whose entry went in an earlier request.
    *request.add_content()->mutable_file() = lastFile_;
    header_node_ = last_node_;
    header_size_ = lastFile_.size();
  }
  if (block.Node == nullptr || block.Node != header_node_) {
    if (block.Node != nullptr && block.Node != dropped_node_) {
      // A block without its own entry would be stored as part of another
      // file; drop it and make the next backup send the file again.
      log::Warn("Dropping a block without its file entry", "path", block.Node->Path(), "offset",
                block.Offset);
      errors_.Add();
      block.Node->Invalidate();
      dropped_node_ = block.Node;
    }
    return false;
  }
  if (static_cast<uint64_t>(block.Offset) + static_cast<uint64_t>(block.Data.size()) > header_size_) {
    // The file shrank after it was read: the entry declares less than the
    // blocks hold. What was read no longer matches the file, so none of
    // its remaining blocks go and the next backup sends it again.
    if (block.Node != dropped_node_) {
      log::Warn("Dropping blocks beyond the size of a file that shrank", "path", block.Node->Path(),
                "offset", block.Offset, "size", static_cast<int64_t>(header_size_));
      errors_.Add();
      block.Node->Invalidate();
      dropped_node_ = block.Node;
    }
    return false;
  }
  auto* data = request.add_content()->mutable_data();
  data->set_offset(static_cast<uint64_t>(block.Offset));
  if (blocks != nullptr) {
    blocks->push_back({request.content_size() - 1, block.Data, block.keeper()});
  } else {
    data->set_data(block.Data.data(), block.Data.size());
  }
  if (block.redeclare >= 0) {
    // The file ended before the size its entry declared: the entry goes
    // again with the size its data covers.
    datatransport::File again = last_file_index_ >= 0 && last_node_ == block.Node
                                    ? request.content(last_file_index_).file()
                                    : lastFile_;
    again.set_size(static_cast<uint64_t>(block.redeclare));
    last_node_ = block.Node;
    last_file_index_ = request.content_size();
    *request.add_content()->mutable_file() = std::move(again);
    header_size_ = static_cast<uint64_t>(block.redeclare);
  }
  return true;
}

}  // namespace strova::tasks
