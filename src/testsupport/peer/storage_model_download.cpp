/*
 * Serves the storage model's side of the download dialogue over a bidirectional gRPC stream, and
 * builds the sources it serves from. The client first sends its file selections; Server then pages
 * entries from a DownloadSource cursor, keeps the selected ones and sends them in batches of file
 * descriptions. For each batch the client names the files it wants, and the server answers with
 * their block digests in groups. For each group the client names the blocks it wants, and the
 * server sends those blocks' bytes through a BlockPrefetch. MemorySource keeps entries and blocks
 * in memory, while PackedSource writes each distinct block once into a pack file and reads it back
 * by digest. ForEachEntryOfTree walks a mounted folder into StoredEntry values, with the root
 * first and then each folder's children sorted by name.
 */
#include "testsupport/peer/storage_model_download.h"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <unordered_map>

#include "filesystem/file_metadata.h"
#include "filesystem/paths.h"
#include "platform/fs/restore_target.h"
#include "testsupport/peer/block_prefetch.h"
#include "tree/md5.h"
#include "tree/node.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::testsupport {
namespace {

using datatransport::DownloadFilesReply;
using datatransport::DownloadFilesRequest;
using Stream = grpc::ServerReaderWriterInterface<DownloadFilesReply, DownloadFilesRequest>;

// A batch's blocks read ahead of the dialogue and not yet sent: a few
// data replies of large blocks, all of a batch of small files.
constexpr uint64_t kPrefetchBytes = 32ull << 20;

std::string FullPath(const datatransport::File& f) {
  // A volume's root folder is named "\\" at its mount point.
  if (f.name() == "\\") return f.path();
  // Joins with exactly one slash: path "/a" or "/a/" with name "b" both give "/a/b".
  std::string p = f.path();
  if (p.empty() || p.back() != '/') p.push_back('/');
  return p + f.name();
}

// With no includes nothing is selected, and an exclude that matches rejects the file even when an
// include also matched; both sides are cleaned before filesystem::IsAtOrBelow compares them.
bool Selected(const std::string& full, const DownloadFilesRequest::FileSelection& sel) {
  bool in = false;
  for (const std::string& inc : sel.includes()) {
    if (filesystem::IsAtOrBelow(filesystem::CleanPath(inc), full)) in = true;
  }
  if (!in) return false;
  for (const std::string& ex : sel.excludes()) {
    if (filesystem::IsAtOrBelow(filesystem::CleanPath(ex), full)) return false;
  }
  return true;
}

std::string Digest(const std::string& data) {
  tree::Md5 md5;
  md5.Update(data);
  tree::Md5Digest d = md5.Final();
  // The raw digest bytes, not hex: the same string keys MemorySource and PackedSource lookups and
  // is sent as a block reply's data.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

class Server {
 public:
  // `call` and `opts` are held by reference and must outlive Serve; `counters` may be null, and
  // every count is then skipped.
  Server(CallInfo& call, Stream* stream, const DownloadOptions& opts, DownloadCounters* counters)
      : call_(call), stream_(stream), opts_(opts), counters_(counters) {}

  // False when the stream must end with `*status`.
  bool Send(DownloadFilesReply reply, grpc::Status* status) {
    // Counts every reply offered, including the one that is then refused: with fail_before_reply
    // 3, two replies are written and the third ends the stream UNAVAILABLE. Zero turns either
    // option off, and failing is checked first, so it wins when both counts are reached.
    ++sent_;
    if (opts_.fail_before_reply != 0 && sent_ >= opts_.fail_before_reply) {
      *status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "storage stream broken");
      return false;
    }
    if (opts_.end_before_reply != 0 && sent_ >= opts_.end_before_reply) {
      *status = grpc::Status::OK;
      return false;
    }
    // The tamper hook only sees replies that are actually about to be written.
    if (opts_.tamper) opts_.tamper(reply);
    if (!stream_->Write(reply)) {
      *status = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      return false;
    }
    return true;
  }

  bool Read(DownloadFilesRequest* req, DownloadFilesRequest::ContentCase want, grpc::Status* status) {
    if (!stream_->Read(req)) {
      *status = grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      return false;
    }
    // Recorded before its kind is checked, so a request of the wrong kind is still in the call's
    // record.
    call_.Record(*req);
    if (req->content_case() != want) {
      *status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unexpected request");
      return false;
    }
    return true;
  }

  grpc::Status Serve(const DownloadSource& source) {
    grpc::Status status;
    DownloadFilesRequest req;
    if (!Read(&req, DownloadFilesRequest::kFileSelections, &status)) return status;
    const DownloadFilesRequest::FileSelection selection = req.file_selections();
    // A batch size of zero is served as batches of one file.
    const size_t batch_size = std::max<size_t>(1, opts_.batch_size);
    std::unique_ptr<DownloadCursor> cursor = source.Entries();
    std::deque<SourceEntry> pending;  // selected, not yet sent
    bool end = false;
    for (;;) {
      // The filter can drop a whole page, so Next may run several times to fill a batch; only an
      // empty page marks the end of the source.
      while (!end && pending.size() < batch_size) {
        auto [more, err] = cursor->Next(batch_size);
        if (err) return grpc::Status(grpc::StatusCode::INTERNAL, "reading the store: " + err.Text());
        end = more.empty();
        for (SourceEntry& e : more) {
          if (Selected(FullPath(e.file), selection)) pending.push_back(std::move(e));
        }
      }
      if (pending.empty()) break;
      // For example, with batch_size 3 and five pending entries, three are sent now and two stay
      // for the next batch.
      const size_t n = std::min(batch_size, pending.size());
      std::vector<SourceEntry> selected(std::make_move_iterator(pending.begin()),
                                        std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(n)));
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      DownloadFilesReply batch;
      for (const SourceEntry& e : selected) *batch.mutable_file_reply()->add_files() = e.file;
      if (!Send(std::move(batch), &status)) return status;
      // The answer lists indices into this batch, not into the whole source.
      if (!Read(&req, DownloadFilesRequest::kFileRequest, &status)) return status;

      // Every block of the requested files, as (file index, block index).
      std::vector<std::pair<uint32_t, size_t>> blocks;
      for (uint32_t idx : req.file_request().files()) {
        // Out-of-range indices are skipped; an index listed twice adds its blocks twice.
        if (idx >= n) continue;
        if (counters_) ++counters_->files_requested;
        const SourceEntry& e = selected[idx];
        for (size_t b = 0; b < e.digests.size(); ++b) blocks.emplace_back(idx, b);
      }
      // Built only when some block was requested; the group loop below is the only user of `ahead`
      // and does not run when `blocks` is empty.
      std::optional<BlockPrefetch> ahead;
      if (!blocks.empty()) {
        std::vector<std::string> served;
        served.reserve(blocks.size());
        for (const auto& [idx, b] : blocks) served.push_back(selected[idx].digests[b]);
        ahead.emplace(source, std::move(served), opts_.blocks_per_data, kPrefetchBytes);
      }
      // Groups of digests_per_reply: ten blocks with 4 per reply give groups [0,4), [4,8) and
      // [8,10), each answered by its own block request.
      for (size_t bs = 0; bs < blocks.size(); bs += opts_.digests_per_reply) {
        const size_t be = std::min(blocks.size(), bs + opts_.digests_per_reply);
        DownloadFilesReply digests;
        for (size_t k = bs; k < be; ++k) {
          auto* b = digests.mutable_block_reply()->add_blocks();
          // syn carries the file's index within the batch, and the offset is the block's index
          // times NODE_BLOCK_SIZE.
          b->set_syn(blocks[k].first);
          b->set_offset(blocks[k].second * static_cast<uint64_t>(tree::NODE_BLOCK_SIZE));
          b->set_data(selected[blocks[k].first].digests[blocks[k].second]);
        }
        if (!Send(std::move(digests), &status)) return status;
        if (!Read(&req, DownloadFilesRequest::kBlockRequest, &status)) return status;
        // The requested blocks, as read ahead, a data reply's worth at a time.
        std::vector<size_t> wanted;
        // k counts from the start of this group; it becomes an index into `blocks`, and positions
        // past the group are skipped.
        for (uint32_t k : req.block_request().blocks()) {
          if (k >= be - bs) continue;
          if (counters_) ++counters_->blocks_requested;
          wanted.push_back(bs + k);
        }
        // Reports the group's range and its wanted blocks to the prefetch before any of them is
        // taken.
        ahead->Answered(bs, be, wanted);
        // Zero is treated as one; five wanted blocks with 2 per reply go out as data replies of 2,
        // 2 and 1.
        const size_t per_reply = std::max<size_t>(1, opts_.blocks_per_data);
        for (size_t ws = 0; ws < wanted.size(); ws += per_reply) {
          const size_t we = std::min(wanted.size(), ws + per_reply);
          DownloadFilesReply data;
          for (size_t w = ws; w < we; ++w) {
            auto [bytes, berr] = ahead->Take(wanted[w]);
            if (berr) return grpc::Status(grpc::StatusCode::INTERNAL, "reading the store: " + berr.Text());
            const auto& [idx, b] = blocks[wanted[w]];
            auto* out = data.mutable_data_reply()->add_data();
            out->set_syn(idx);
            out->set_offset(b * static_cast<uint64_t>(tree::NODE_BLOCK_SIZE));
            out->set_data(std::move(bytes));
            if (counters_) ++counters_->blocks_sent;
          }
          if (!Send(std::move(data), &status)) return status;
        }
      }
    }
    // Reached only once the source is exhausted and every selected entry has been sent.
    return grpc::Status::OK;
  }

 private:
  CallInfo& call_;
  Stream* stream_;
  const DownloadOptions& opts_;
  DownloadCounters* counters_;
  size_t sent_ = 0;
};

// Entries held in memory; the blocks' digests are what the service keeps
// beside the data.
class MemorySource final : public DownloadSource {
 public:
  // Each block's digest goes both into the per-entry list and into by_digest_, which points at the
  // block string inside entries_; for identical blocks emplace keeps the first pointer, and the
  // pointers stay valid because entries_ is not changed after construction.
  explicit MemorySource(std::vector<StoredEntry> entries) : entries_(std::move(entries)) {
    digests_.reserve(entries_.size());
    for (const StoredEntry& e : entries_) {
      auto& d = digests_.emplace_back();
      for (const std::string& b : e.blocks) {
        d.push_back(Digest(b));
        by_digest_.emplace(d.back(), &b);
      }
    }
  }

  std::unique_ptr<DownloadCursor> Entries() const override { return std::make_unique<Cursor>(*this); }

  Result<std::string> Block(const std::string& digest) const override {
    auto it = by_digest_.find(digest);
    if (it == by_digest_.end()) return Error::New("no block with that digest");
    return *it->second;
  }

 private:
  class Cursor final : public DownloadCursor {
   public:
    explicit Cursor(const MemorySource& s) : s_(s) {}
    // Copies up to `limit` entries from where the last call stopped; an empty result is the end
    // Serve waits for.
    Result<std::vector<SourceEntry>> Next(size_t limit) override {
      std::vector<SourceEntry> out;
      for (; next_ < s_.entries_.size() && out.size() < limit; ++next_) {
        out.push_back({s_.entries_[next_].file, s_.digests_[next_]});
      }
      return out;
    }

   private:
    const MemorySource& s_;
    size_t next_ = 0;
  };

  std::vector<StoredEntry> entries_;
  std::vector<std::vector<std::string>> digests_;
  std::unordered_map<std::string, const std::string*> by_digest_;
};

void SetMetadata(datatransport::File& f, const filesystem::FileInfo& fi) {
  // Folders report size zero whatever the file info holds.
  f.set_size(fi.Type == filesystem::FILE_DIRECTORY ? 0 : fi.Size);
  f.set_ctime(fi.CreateTime);
  f.set_mtime(fi.ModTime);
  f.set_atime(fi.AccessTime);
  f.set_isdir(fi.Type == filesystem::FILE_DIRECTORY);
  f.set_attributes(fi.Attrs);
  f.set_acl(fi.ACL);
}

// Depth first: each child goes to `take` before its own subtree, and the first error, whether from
// traversal or from `take`, stops the walk and is returned.
Error AddTree(const std::string& mountpoint, const std::string& folder, const std::string& volume_folder,
              const std::function<Error(StoredEntry)>& take) {
  auto [children, err] = filesystem::TraverseDirectory(folder);
  if (err) return err;
  std::sort(children.begin(), children.end(),
            [](const filesystem::FileInfo& a, const filesystem::FileInfo& b) { return a.Name < b.Name; });
  for (const filesystem::FileInfo& fi : children) {
    // The tree's own data folder at the volume root is never served.
    if (volume_folder == "\\" && fi.Name == tree::kTreeDataFolder) continue;
    // Volume paths use backslashes: "a" under the root is "\\a", and "b" under it is "\\a\\b".
    const std::string volume_path = (volume_folder == "\\" ? "\\" : volume_folder + "\\") + fi.Name;
    StoredEntry e;
    e.file.set_name(fi.Name);
    e.file.set_path(filesystem::RecordedFolderPath(mountpoint, volume_path));
    SetMetadata(e.file, fi);
    // Platform paths use '/'; no second slash is added when the folder already ends with one.
    const std::string platform_path = folder + (folder.back() == '/' ? "" : "/") + fi.Name;
    if (fi.Type == filesystem::FILE_FILE) {
      std::ifstream in(platform_path, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The whole file is cut into NODE_BLOCK_SIZE pieces with a shorter last one; an empty file
      // has no blocks.
      for (size_t off = 0; off < data.size(); off += static_cast<size_t>(tree::NODE_BLOCK_SIZE)) {
        e.blocks.push_back(data.substr(off, static_cast<size_t>(tree::NODE_BLOCK_SIZE)));
      }
    }
    if (Error terr = take(std::move(e))) return terr;
    if (fi.Type == filesystem::FILE_DIRECTORY) {
      if (Error aerr = AddTree(mountpoint, platform_path, volume_path, take)) return aerr;
    }
  }
  return {};
}

}  // namespace

// Keeps the digests' order and returns the first lookup error instead of a partial list.
Result<std::vector<std::string>> DownloadSource::Blocks(const std::vector<std::string>& digests) const {
  std::vector<std::string> out;
  out.reserve(digests.size());
  for (const std::string& d : digests) {
    auto [bytes, err] = Block(d);
    if (err) return err;
    out.push_back(std::move(bytes));
  }
  return out;
}

BidiHandler<DownloadFilesRequest, DownloadFilesReply> ServeDownloadFrom(std::shared_ptr<const DownloadSource> source,
                                                                        DownloadOptions options,
                                                                        std::shared_ptr<DownloadCounters> counters) {
  // The options are shared by every call of the handler and live as long as it; each call gets its
  // own Server, so reply counts restart per stream.
  auto opts = std::make_shared<const DownloadOptions>(std::move(options));
  return [source, opts, counters](CallInfo& call, Stream* stream) {
    Server s(call, stream, *opts, counters.get());
    return s.Serve(*source);
  };
}

BidiHandler<DownloadFilesRequest, DownloadFilesReply> ServeDownloadFrom(std::vector<StoredEntry> entries,
                                                                        DownloadOptions options,
                                                                        std::shared_ptr<DownloadCounters> counters) {
  return ServeDownloadFrom(std::make_shared<const MemorySource>(std::move(entries)), std::move(options),
                           std::move(counters));
}

Result<std::vector<StoredEntry>> EntriesFromTree(const std::string& mountpoint) {
  std::vector<StoredEntry> out;
  // Collects every entry in walk order; the callback never fails, so only walking errors return.
  if (Error err = ForEachEntryOfTree(mountpoint, [&out](StoredEntry e) -> Error {
        out.push_back(std::move(e));
        return {};
      })) {
    return err;
  }
  return out;
}

Error ForEachEntryOfTree(const std::string& mountpoint, const std::function<Error(StoredEntry)>& take) {
  auto [root, serr] = filesystem::StatFile(mountpoint);
  if (serr) return serr;
  StoredEntry r;
  r.file.set_name("\\");
  // The root entry, named "\\", precedes every entry AddTree produces.
  r.file.set_path(filesystem::RecordedFolderPath(mountpoint, "\\"));
  SetMetadata(r.file, root);
  if (Error err = take(std::move(r))) return err;
  return AddTree(mountpoint, mountpoint, "\\", take);
}

Result<std::shared_ptr<PackedSource>> PackedSource::Create(const std::string& pack_path) {
  // Creates or truncates the pack; O_NOFOLLOW makes the open fail when the path's last component
  // is a symbolic link.
  auto [fd, err] = platform::fs::Open(pack_path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (err) return err;
  std::shared_ptr<PackedSource> source(new PackedSource());
  source->path_ = pack_path;
  source->fd_ = std::move(fd);
  return source;
}

// Blocks whose digest is already packed are not written again and share the first copy's place:
// blocks A (10 bytes), B (6 bytes), A land at 0, 10 and 0, leaving end_ at 16.
Error PackedSource::Add(StoredEntry entry) {
  SourceEntry& e = entries_.emplace_back();
  e.file = std::move(entry.file);
  e.digests.reserve(entry.blocks.size());
  for (const std::string& b : entry.blocks) {
    e.digests.push_back(Digest(b));
    auto [it, added] = places_.try_emplace(e.digests.back(), Place{end_, b.size()});
    if (!added) continue;
    if (Error werr = platform::fs::WriteAllAt(fd_.Get(), b, end_, path_)) return werr;
    end_ += b.size();
  }
  return {};
}

std::unique_ptr<DownloadCursor> PackedSource::Entries() const {
  class Cursor final : public DownloadCursor {
   public:
    explicit Cursor(const std::vector<SourceEntry>& entries) : entries_(entries) {}
    Result<std::vector<SourceEntry>> Next(size_t limit) override {
      std::vector<SourceEntry> out;
      // Pages are copies of the entries, so a consumer may move from them.
      for (; next_ < entries_.size() && out.size() < limit; ++next_) out.push_back(entries_[next_]);
      return out;
    }

   private:
    const std::vector<SourceEntry>& entries_;
    size_t next_ = 0;
  };
  return std::make_unique<Cursor>(entries_);
}

Result<std::string> PackedSource::Block(const std::string& digest) const {
  auto it = places_.find(digest);
  if (it == places_.end()) return Error::New("no block with that digest");
  const Place& p = it->second;
  std::string out(p.size, '\0');
  // ReadAt may return fewer bytes than asked, so reading repeats from where it stopped; a
  // zero-byte read means the pack ends before the block does.
  for (size_t done = 0; done < p.size;) {
    auto [n, err] = platform::fs::ReadAt(fd_.Get(), std::span<char>(out.data() + done, p.size - done), p.at + done,
                                         path_);
    if (err) return err;
    if (n == 0) return Error::New(path_ + ": a block beyond the end");
    done += n;
  }
  return out;
}

}  // namespace strova::testsupport
