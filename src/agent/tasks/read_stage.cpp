#include "agent/tasks/read_stage.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "filesystem/paths.h"
#include "sinkkit/block_writer.h"
#include "sinkkit/bundler.h"
#include "log/log.h"
#include "sinkkit/sizes.h"
#include "tree/block.h"
#include "tree/md5.h"

namespace strova::tasks {

namespace {

// A source that keeps returning nothing without an error is broken; give
// up on it instead of spinning.
constexpr int kMaxEmptyReads = 100;

const Error errNoProgress = Error::New("multiple Read calls return no data or error");

constexpr size_t kBlock = static_cast<size_t>(tree::NODE_BLOCK_SIZE);

// How far the helpers may run ahead of the stage's own thread: entries
// looked at and opened, with the first block of each file read and hashed,
// and blocks of the file being bundled read and hashed ahead of it.
constexpr size_t kAheadEntries = 256;
constexpr uint64_t kAheadBytes = 2 * 1024 * 1024;
constexpr size_t kAheadBlocks = 8;

// "%w: %v" over the copy's side, as tree::CopyBlocks words its failures.
Error SideError(const Error& side, const Error& cause) { return WrapText(side, side.Text() + ": " + cause.Text()); }

// One 262144-byte piece of a file as a read of the whole buffer gives it:
// the bytes (the block's own buffer), their hash, and how the read ended.
struct Chunk {
  std::shared_ptr<const void> keeper;
  std::string_view bytes;
  tree::NodeHash hash{};
  // ErrEOF when the file ended within this chunk or the chunk reached the
  // end the read is bound to, another error when the read failed after
  // `bytes`; none for a whole chunk.
  Error err;
  // The file held more than the bound: what lay beyond it was not kept.
  bool grew = false;
};

// Fills one chunk from `read` (a read at the chunk's position, returning 0
// at the end), as FillingReader fills a buffer, keeping at most `cap` bytes:
// the read is bound to the size the file had when it was opened, so a file
// that keeps growing still ends. A chunk below one block is read into a
// scratch buffer (as far as a block, which shows a file that grew past the
// bound) and copied at its size; a whole chunk straight into its own.
template <typename ReadFn>
Chunk FillChunk(ReadFn&& read, uint64_t cap) {
  thread_local std::unique_ptr<char[]> scratch;
  std::shared_ptr<char[]> own;
  char* buf;
  if (cap >= kBlock) {
    own.reset(new char[kBlock]);
    buf = own.get();
  } else {
    if (!scratch) scratch.reset(new char[kBlock]);
    buf = scratch.get();
  }
  Chunk c;
  size_t n = 0;
  int empty = 0;
  while (n < kBlock) {
    auto [k, err] = read(std::span<char>(buf + n, kBlock - n));
    if (k > kBlock - n) k = kBlock - n;
    n += k;
    if (err) {
      c.err = err;
      break;
    }
    if (k > 0) {
      empty = 0;
    } else if (++empty >= kMaxEmptyReads) {
      c.err = errNoProgress;
      break;
    }
  }
  if (n > cap) {
    // Everything up to the bound is here: the read ends at it.
    n = static_cast<size_t>(cap);
    c.grew = true;
    c.err = ErrEOF;
  }
  if (n > 0) {
    if (!own) {
      own.reset(new char[n]);
      std::memcpy(own.get(), buf, n);
    }
    c.bytes = std::string_view(own.get(), n);
    c.keeper = std::move(own);
    tree::Md5 h;
    h.Update(c.bytes);
    c.hash = h.Final();
  }
  return c;
}

Chunk ReadChunkAt(filesystem::FileReadCloser& f, int64_t offset, uint64_t cap) {
  uint64_t at = static_cast<uint64_t>(offset);
  return FillChunk(
      [&](std::span<char> p) -> Result<size_t> {
        auto [n, err] = f.ReadAt(p, at);
        if (err) return err;
        if (n == 0) return Result<size_t>(0, ErrEOF);
        at += n;
        return n;
      },
      cap);
}

Chunk ReadChunk(Reader& r, uint64_t cap) {
  return FillChunk([&](std::span<char> p) { return r.Read(p); }, cap);
}

// The most a chunk at `offset` may keep of a file read up to `limit` bytes.
uint64_t Cap(uint64_t limit, int64_t offset) {
  const uint64_t off = static_cast<uint64_t>(offset);
  return limit > off ? std::min<uint64_t>(limit - off, kBlock) : 0;
}

// Whether the file opened is not the one the walk saw: another size,
// modification time or inode.
bool DiffersFromWalk(const tree::Node& node, const filesystem::FileInfo& opened) {
  if (opened.Size != node.Size) return true;
  if (node.FileID != 0 && opened.FileID != 0 && node.FileID != opened.FileID) return true;
  return tree::FileDataHash(opened) != node.DataHash.Load();
}

// What the helpers found out about one entry of the change list ahead of
// the stage's thread.
struct Prepared {
  std::string path;
  Error attrErr;
  filesystem::FileInfo attr;
  bool read = false;  // a file whose data is to be read
  Error openErr;
  std::unique_ptr<ReadCloser> stream;
  filesystem::FileReadCloser* positioned = nullptr;  // stream, when it reads at offsets
  std::optional<Chunk> first;                        // the chunk at offset 0
  bool changed = false;  // the file opened differs from the walk's
  uint64_t weight = 0;                               // counted against kAheadBytes
};

// A few threads that run the stage's work ahead of it: first every job for
// the file being bundled, then those for entries further on.
class Helpers {
 public:
  explicit Helpers(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error& e) {
        log::Debug("Backup read stage runs with fewer helpers", "threads", static_cast<int64_t>(i), "error",
                   e.what());
        break;
      }
    }
  }
  ~Helpers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  // Runs `job`, then marks `*done` under the helpers' lock.
  void Submit(bool urgent, std::function<void()> job, bool* done) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      (urgent ? urgent_ : ahead_).push_back({std::move(job), done});
    }
    work_.notify_one();
  }
  void Wait(const bool* done) {
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [&] { return *done; });
  }

 private:
  struct Job {
    std::function<void()> run;
    bool* done;
  };
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !urgent_.empty() || !ahead_.empty(); });
      if (urgent_.empty() && ahead_.empty()) return;  // stopping
      std::deque<Job>& q = urgent_.empty() ? ahead_ : urgent_;
      Job job = std::move(q.front());
      q.pop_front();
      lock.unlock();
      job.run();
      lock.lock();
      *job.done = true;
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job> urgent_;  // guarded by mu_
  std::deque<Job> ahead_;   // guarded by mu_
  bool stop_ = false;       // guarded by mu_
  std::vector<std::thread> threads_;
};

class ReadStage {
 public:
  ReadStage(Ctx ctx, const VolumeJob& job, filesystem::FilesystemReader& reader,
            const std::vector<tree::Change>& changes,
            std::unique_ptr<tree::VolumeIndexProvider> db, helpers::ErrorCounter* errors,
            std::shared_ptr<BundleHandoff> out)
      : ctx_(std::move(ctx)),
        job_(job),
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
    {
      // Opening, looking at, reading and hashing files runs on the helpers,
      // ahead of this thread and in parallel; everything that orders the
      // output (bundling, logging, counting, marking nodes invalid, the tree
      // database) stays here, in list order.
      Helpers helpers(HelperThreads());
      helpers_ = &helpers;
      for (size_t i = 0; i < changes_.size(); ++i) {
        if (ctx_->Done()) break;
        Ahead(i);
        Slot& slot = slots_.front();
        helpers.Wait(&slot.done);
        aheadBytes_ -= slot.prepared.weight;
        Examine(changes_[i], slot.prepared);
        slots_.pop_front();
      }
      // Jobs still queued or running finish before their slots go; their
      // streams close with them.
      for (Slot& slot : slots_) helpers.Wait(&slot.done);
      slots_.clear();
      helpers_ = nullptr;
    }
    // After cancellation the partial bundle is dropped: nobody takes it.
    if (!ctx_->Done()) (void)batcher_.Flush();  // fails only once ctx has ended
    (void)db_->Close();  // the stage is over and its records stored
    out_->Close();
  }

 private:
  struct Slot {
    Prepared prepared;
    bool done = false;  // set by the helpers under their lock
  };

  static size_t HelperThreads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw / 2, 1, 4);
  }

  // Keeps the entries from `i` on prepared ahead, within the limits.
  void Ahead(size_t i) {
    if (nextAhead_ < i) nextAhead_ = i;
    while (nextAhead_ < changes_.size() && slots_.size() < kAheadEntries &&
           (slots_.empty() || aheadBytes_ < kAheadBytes)) {
      const tree::Change& entry = changes_[nextAhead_++];
      slots_.emplace_back();
      Slot& slot = slots_.back();
      const bool read = !entry.Type.IsDeleted() && (entry.Type.IsAdded() || entry.Type.IsDataChanged());
      if (read) slot.prepared.weight = std::min<uint64_t>(entry.Node->Size, kBlock);
      aheadBytes_ += slot.prepared.weight;
      helpers_->Submit(false, [this, entry, p = &slot.prepared] { Prepare(entry, *p); }, &slot.done);
    }
  }

  // On a helper: what Examine needs of one entry, and the first chunk of a
  // file to read.
  void Prepare(const tree::Change& entry, Prepared& p) {
    tree::Node* node = entry.Node;
    p.path = node->Path();
    if (entry.Type.IsDeleted()) return;
    const bool wantData = entry.Type.IsAdded() || entry.Type.IsDataChanged();
    if (wantData && node->Type == filesystem::FILE_FILE) {
      filesystem::OpenedFile f = reader_.OpenRegularFile(p.path);
      if (f.Stream) {
        p.attr = std::move(f.Info);
        p.stream = std::move(f.Stream);
      }
    }
    if (!p.stream) {
      auto [info, err] = reader_.GetFile(p.path);
      if (err) {
        p.attrErr = err;
        return;
      }
      p.attr = std::move(info);
      if (p.attr.Type != filesystem::FILE_FILE || !wantData) return;
      auto [stream, oerr] = reader_.ReadFile(p.path);
      if (oerr) {
        p.read = true;
        p.openErr = oerr;
        return;
      }
      p.stream = std::move(stream);
    }
    p.read = true;
    p.positioned = dynamic_cast<filesystem::FileReadCloser*>(p.stream.get());
    p.changed = DiffersFromWalk(*node, p.attr);
    p.first = p.positioned != nullptr ? ReadChunkAt(*p.positioned, 0, Cap(p.attr.Size, 0))
                                      : ReadChunk(*p.stream, Cap(p.attr.Size, 0));
  }

  void CountError() {
    if (errors_ != nullptr) {
      errors_->Add();
    } else {
      helpers::RecordBackupError(job_.BackupID, *db_);
    }
  }

  void Examine(const tree::Change& entry, Prepared& p) {
    tree::Node* node = entry.Node;
    tree::Change change{entry.Type, node};
    const std::string& path = p.path;

    if (p.attrErr) {
      log::Warn("Failed to get attributes of changed node", "path", path, "error", p.attrErr);
      CountError();
      node->Invalidate();
      return;
    }
    const uint64_t openedSize = p.attr.Size;
    change.DataFollows = p.read;
    // The entry goes with the attributes its data is read with, handed over
    // rather than copied: the read needs only their size.
    if (p.read && !p.openErr) change.Attr = std::make_shared<filesystem::FileInfo>(std::move(p.attr));
    const filesystem::FileInfo& attr = change.Attr ? *change.Attr : p.attr;
    changeWeight_ = ChangeWeight(node->Name.size(), job_.Mountpoint.size() + path.size(), attr.ACL.size());
    (void)batcher_.Add(change);  // fails only once ctx has ended, which the loop notices
    if (log::Enabled(log::LevelTrace)) {
      log::Trace("Bundling changed node", "path", path, "type", filesystem::FileTypeString(attr.Type),
                 "change", entry.Type.String(), "size", sinkkit::ReadableSize(attr.Size));
    }

    if (p.read) ReadChangedFile(node, p, openedSize);
  }

  // The file was read to its end: its last item, still held by the batcher,
  // is the one whose acknowledgement completes the file's data. When the
  // data covers less than the entry declares (`covered` >= 0), that item
  // carries the size the data covers.
  void MarkDataComplete(tree::Node* node, int64_t covered) {
    tree::Item* last = batcher_.Last();
    if (last == nullptr) return;
    if (tree::Block* b = std::get_if<tree::Block>(last)) {
      if (b->Node == node) {
        b->CompletesFile = true;
        b->Redeclare = covered;
      }
    } else if (tree::Change& c = std::get<tree::Change>(*last); c.Node == node) {
      c.DataFollows = false;
      if (covered >= 0 && c.Attr) c.Attr->Size = static_cast<uint64_t>(covered);
    }
  }

  // `size` is the file's as it was opened: the read stops there.
  void ReadChangedFile(tree::Node* node, Prepared& p, uint64_t size) {
    const std::string& path = p.path;
    if (p.openErr) {
      log::Warn("Failed to open changed file", "path", path, "error", p.openErr);
      CountError();
      node->Invalidate();
      return;
    }
    uint64_t covered = 0;
    bool grew = false;
    Error cerr = CopyChunks(node, p, size, &covered, &grew);
    if (cerr) {
      log::Warn("Failed to read changed file", "path", path, "error", cerr);
      CountError();
      node->Invalidate();
    } else {
      const bool shorter = covered != size;
      MarkDataComplete(node, shorter ? static_cast<int64_t>(covered) : -1);
      if (p.changed || shorter || grew) {
        // Sent as it was read, which the walk's hashes do not describe: the
        // entry is stored invalid, so the next backup sends it whole again.
        log::Warn("File changed while it was read, it goes again with the next backup", "path", path,
                  "walked_size", static_cast<int64_t>(node->Size), "sent_size", static_cast<int64_t>(covered));
        CountError();
        node->Invalidate();
      }
    }
    (void)p.stream->Close();  // only read
  }

  // The chunks of one file in order, as tree::CopyBlocks hands them to a
  // block writer: the context is tested before each, a kept chunk becomes a
  // block, and the first short chunk, or the size the file had when it was
  // opened (`limit`), ends the file. `*covered` is the bytes the chunks
  // held, `*grew` whether the file held more than that size.
  Error CopyChunks(tree::Node* node, Prepared& p, uint64_t limit, uint64_t* covered, bool* grew) {
    const bool blockable = node->IsBlockable();
    // Later chunks, read ahead on the helpers when the stream reads at
    // offsets; their jobs all finish before this returns (they use the
    // stream).
    struct Pending {
      Chunk chunk;
      bool done = false;
    };
    std::deque<Pending> pending;
    int64_t nextRead = static_cast<int64_t>(kBlock);
    bool ended = false;  // a chunk short of kBlock was seen: nothing to read ahead
    auto readAhead = [&] {
      while (p.positioned != nullptr && !ended && pending.size() < kAheadBlocks &&
             static_cast<uint64_t>(nextRead) < limit) {
        pending.emplace_back();
        Pending* slot = &pending.back();
        const int64_t at = nextRead;
        nextRead += static_cast<int64_t>(kBlock);
        helpers_->Submit(
            true, [slot, at, limit, f = p.positioned] { slot->chunk = ReadChunkAt(*f, at, Cap(limit, at)); },
            &slot->done);
      }
    };
    auto drain = [&] {
      for (Pending& q : pending) helpers_->Wait(&q.done);
    };

    int64_t offset = 0;
    Chunk chunk = std::move(*p.first);
    p.first.reset();
    for (;;) {
      if (Error e = ctx_->Err()) {
        drain();
        return e;
      }
      if (chunk.err) ended = true;
      readAhead();
      if (!chunk.bytes.empty()) {
        if (Error werr = Keep(node, blockable, offset, chunk, p.path)) {
          drain();
          return SideError(tree::ErrWriter, werr);
        }
        offset += static_cast<int64_t>(chunk.bytes.size());
        *covered = static_cast<uint64_t>(offset);
      }
      *grew = *grew || chunk.grew;
      if (chunk.err) {
        drain();
        if (Is(chunk.err, ErrEOF)) return {};
        return SideError(tree::ErrReader, chunk.err);
      }
      if (static_cast<uint64_t>(offset) >= limit) {
        // The size the file had when it was opened is read.
        drain();
        return {};
      }
      if (p.positioned != nullptr && !pending.empty()) {
        Pending& next = pending.front();
        helpers_->Wait(&next.done);
        chunk = std::move(next.chunk);
        pending.pop_front();
      } else if (p.positioned != nullptr) {
        chunk = ReadChunkAt(*p.positioned, offset, Cap(limit, offset));
      } else {
        chunk = ReadChunk(*p.stream, Cap(limit, offset));
      }
    }
  }

  // Filter and write step for one chunk: a small file's chunks are all kept;
  // a large file's are kept unless the tree database holds their hash.
  Error Keep(tree::Node* node, bool blockable, int64_t offset, const Chunk& chunk, const std::string& path) {
    tree::Block block;
    block.Node = node;
    block.Offset = offset;
    block.Size = static_cast<int32_t>(chunk.bytes.size());
    block.Hash = chunk.hash;
    if (!blockable) {
      if (log::Enabled(log::LevelTrace)) {
        log::Trace("Bundling changed block of a non-blockable file", "path", path, "offset", offset, "size",
                   sinkkit::ReadableSize(chunk.bytes.size()));
      }
    } else {
      auto [same, kerr] = tree::CompareBlock(ctx_, block, *db_);
      if (kerr) return kerr;
      if (same) return {};
      if (log::Enabled(log::LevelTrace)) {
        log::Trace("Bundling changed block of a blockable file", "path", path, "offset", offset, "size",
                   sinkkit::ReadableSize(chunk.bytes.size()));
      }
    }
    // The chunk's buffer is the block's own: nothing is copied.
    block.Own(chunk.keeper, chunk.bytes);
    // A block not added (the backup ended) must fail the file, so that no
    // earlier block is taken for its last.
    return batcher_.Add(std::move(block));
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
  const VolumeJob job_;
  filesystem::FilesystemReader& reader_;
  const std::vector<tree::Change>& changes_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  helpers::ErrorCounter* errors_;
  std::shared_ptr<BundleHandoff> out_;
  sinkkit::Bundler<tree::Item> batcher_;
  // The weight of the change being added (Stat sees only the item).
  uint64_t changeWeight_ = FILE_HEADER_SIZE;
  int64_t nextID_ = 0;
  Helpers* helpers_ = nullptr;
  // Entries from the one being examined on, prepared or being prepared.
  std::deque<Slot> slots_;
  size_t nextAhead_ = 0;
  uint64_t aheadBytes_ = 0;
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

Result<std::shared_ptr<BundleHandoff>> CreateReadPipe(
    const Ctx& ctx, sinkkit::WaitGroup& wg, const VolumeJob& job,
    filesystem::FilesystemReader& volumeReader, const std::vector<tree::Change>& changes,
    const TreeOpener& openTree, helpers::ErrorCounter* errors) {
  auto [db, err] = openTree(job.Mountpoint);
  if (err) return Wrap(err, "failed to create volume tree data provider - ");
  auto out = std::make_shared<BundleHandoff>();
  auto stage = std::make_shared<ReadStage>(ctx, job, volumeReader, changes, std::move(db), errors,
                                           out);
  wg.Go([stage] { stage->Run(); });
  return out;
}

}  // namespace strova::tasks
