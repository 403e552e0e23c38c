#include "agent/backup/read_stage.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/paths.h"
#include "sinkkit/block_writer.h"
#include "sinkkit/bundler.h"
#include "log/log.h"
#include "sinkkit/sizes.h"
#include "tree/block.h"
#include "tree/build_tree.h"
#include "tree/md5.h"

namespace strova::tasks {

namespace {

// A source that keeps returning nothing without an error is broken; give
// up on it instead of spinning.
constexpr int kMaxEmptyReads = 100;

const Error kErrNoProgress = Error::New("multiple Read calls return no data or error");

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
  // kErrEof when the file ended within this chunk or the chunk reached the
  // end the read is bound to, another error when the read failed after
  // `bytes`; none for a whole chunk.
  Error err;
  // The file held more than the bound: what lay beyond it was not kept.
  bool grew = false;
};

// Block buffers for the chunks of one volume's run, handed out again when
// the bundles that held them are gone. A backup reads a chunk per file, and
// a fresh buffer for each would have every helper, and the stage that
// frees the bundles, take the allocator's locks for every file. Chunks of
// small files are packed into shared buffers (a file's chunk is freed only
// with the others packed beside it: in-flight data stays bounded by the
// pipeline's own limits). The buffers still out when the run's pool ends
// are freed by their last holder.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  // A buffer of kBlock bytes of its own.
  std::shared_ptr<char[]> Whole() {
    std::unique_ptr<char[]> buf;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        buf = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buf) buf.reset(new char[kBlock]);
    return Lend(std::move(buf));
  }

  // `n` bytes (at most kBlock) within a shared buffer, kept alive by the
  // returned keeper.
  std::pair<std::shared_ptr<const void>, char*> Packed(size_t n) {
    // The full buffer is let go after the lock: its last holder gives it
    // back here.
    std::shared_ptr<char[]> full;
    std::lock_guard<std::mutex> lock(mu_);
    if (!packing_ || kBlock - packed_ < n) {
      full = std::move(packing_);
      std::unique_ptr<char[]> buf;
      if (!free_.empty()) {
        buf = std::move(free_.back());
        free_.pop_back();
      } else {
        buf.reset(new char[kBlock]);
      }
      packing_ = Lend(std::move(buf));
      packed_ = 0;
    }
    char* at = packing_.get() + packed_;
    packed_ += n;
    return {std::shared_ptr<const void>(packing_, at), at};
  }

 private:
  // Free buffers kept for reuse at most: about what the pipeline holds at
  // once (bundles read ahead, gathered, sent and being acknowledged).
  static constexpr size_t kKeepFree = 64;

  std::shared_ptr<char[]> Lend(std::unique_ptr<char[]> buf) {
    return std::shared_ptr<char[]>(buf.release(), [pool = weak_from_this()](char* p) {
      if (std::shared_ptr<ChunkPool> owner = pool.lock()) {
        owner->GiveBack(p);
      } else {
        delete[] p;
      }
    });
  }
  void GiveBack(char* p) {
    std::unique_ptr<char[]> buf(p);
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKeepFree) free_.push_back(std::move(buf));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;  // guarded by mu_
  std::shared_ptr<char[]> packing_;            // guarded by mu_
  size_t packed_ = 0;                          // guarded by mu_
};

// Fills one chunk from `read` (a read at the chunk's position, returning 0
// at the end), as FillingReader fills a buffer, keeping at most `cap` bytes:
// the read is bound to the size the file had when it was opened, so a file
// that keeps growing still ends. A chunk below one block is read into a
// scratch buffer (as far as a block, which shows a file that grew past the
// bound) and copied at its size into a shared buffer of the pool; a whole
// chunk straight into a buffer of its own.
template <typename ReadFn>
Chunk FillChunk(ChunkPool& pool, ReadFn&& read, uint64_t cap) {
  thread_local std::unique_ptr<char[]> scratch;
  std::shared_ptr<char[]> own;
  char* buf;
  if (cap >= kBlock) {
    own = pool.Whole();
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
      c.err = kErrNoProgress;
      break;
    }
  }
  if (n > cap) {
    // Everything up to the bound is here: the read ends at it.
    n = static_cast<size_t>(cap);
    c.grew = true;
    c.err = kErrEof;
  }
  if (n > 0) {
    if (own) {
      c.bytes = std::string_view(own.get(), n);
      c.keeper = std::move(own);
    } else {
      auto [keeper, at] = pool.Packed(n);
      std::memcpy(at, buf, n);
      c.bytes = std::string_view(at, n);
      c.keeper = std::move(keeper);
    }
    tree::Md5 h;
    h.Update(c.bytes);
    c.hash = h.Final();
  }
  return c;
}

Chunk ReadChunkAt(ChunkPool& pool, filesystem::FileReadCloser& f, int64_t offset, uint64_t cap) {
  uint64_t at = static_cast<uint64_t>(offset);
  return FillChunk(
      pool,
      [&](std::span<char> p) -> Result<size_t> {
        auto [n, err] = f.ReadAt(p, at);
        if (err) return err;
        if (n == 0) return Result<size_t>(0, kErrEof);
        at += n;
        return n;
      },
      cap);
}

Chunk ReadChunk(ChunkPool& pool, Reader& r, uint64_t cap) {
  return FillChunk(pool, [&](std::span<char> p) { return r.Read(p); }, cap);
}

// The most a chunk at `offset` may keep of a file read up to `limit` bytes.
uint64_t Cap(uint64_t limit, int64_t offset) {
  const uint64_t off = static_cast<uint64_t>(offset);
  return limit > off ? std::min<uint64_t>(limit - off, kBlock) : 0;
}

// What the helpers found out about one entry of the change list ahead of
// the stage's thread.
struct Prepared {
  const tree::Change* entry = nullptr;  // in the stage's change list
  std::string path;
  Error attr_err;
  filesystem::FileInfo attr;
  bool read = false;  // a file whose data is to be read
  Error open_err;
  std::unique_ptr<ReadCloser> stream;
  filesystem::FileReadCloser* positioned = nullptr;  // stream, when it reads at offsets
  std::optional<Chunk> first;                        // the chunk at offset 0
  bool changed = false;  // what was looked at or opened differs from the walk's
  // The first chunk ended the file, and the open file was looked at again
  // after it: whether it changed since it was opened.
  std::optional<bool> changed_while_read;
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
  // Only the stage's thread submits and waits. A helper is woken only when
  // one is idle, and the stage's thread only for the job it waits on: a
  // wake-up per job kept every thread of a full backup of small files
  // busy with the helpers' lock.
  void Submit(bool urgent, std::function<void()> job, bool* done) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      (urgent ? urgent_ : ahead_).push_back({std::move(job), done});
      wake = idle_ > 0;
    }
    if (wake) work_.notify_one();
  }
  void Wait(const bool* done) {
    std::unique_lock<std::mutex> lock(mu_);
    if (*done) return;
    awaited_ = done;
    finished_.wait(lock, [&] { return *done; });
    awaited_ = nullptr;
  }

 private:
  struct Job {
    std::function<void()> run;
    bool* done;
  };
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stop_ || !urgent_.empty() || !ahead_.empty(); });
      --idle_;
      if (urgent_.empty() && ahead_.empty()) return;  // stopping
      std::deque<Job>& q = urgent_.empty() ? ahead_ : urgent_;
      Job job = std::move(q.front());
      q.pop_front();
      lock.unlock();
      job.run();
      job.run = nullptr;  // what the job held goes before the stage sees it done
      lock.lock();
      *job.done = true;
      if (job.done == awaited_) finished_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job> urgent_;  // guarded by mu_
  std::deque<Job> ahead_;   // guarded by mu_
  bool stop_ = false;       // guarded by mu_
  size_t idle_ = 0;         // helpers waiting for work; guarded by mu_
  const bool* awaited_ = nullptr;  // the job the stage's thread waits on; guarded by mu_
  std::vector<std::thread> threads_;
};

class ReadStage {
 public:
  ReadStage(Ctx ctx, const VolumeJob& job, filesystem::FilesystemReader& reader,
            const std::vector<tree::Change>& changes,
            std::unique_ptr<tree::VolumeIndexProvider> db, helpers::ErrorCounter& errors,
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
      return change_weight_;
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
        ahead_bytes_ -= slot.prepared.weight;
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
    if (next_ahead_ < i) next_ahead_ = i;
    while (next_ahead_ < changes_.size() && slots_.size() < kAheadEntries &&
           (slots_.empty() || ahead_bytes_ < kAheadBytes)) {
      const tree::Change& entry = changes_[next_ahead_++];
      slots_.emplace_back();
      Slot& slot = slots_.back();
      const bool read = !entry.Type.IsDeleted() && (entry.Type.IsAdded() || entry.Type.IsDataChanged());
      if (read) slot.prepared.weight = std::min<uint64_t>(entry.Node->Size, kBlock);
      ahead_bytes_ += slot.prepared.weight;
      slot.prepared.entry = &entry;
      // Two pointers: the job fits in the function object, no allocation.
      helpers_->Submit(false, [this, p = &slot.prepared] { Prepare(*p->entry, *p); }, &slot.done);
    }
  }

  // On a helper: what Examine needs of one entry, and the first chunk of a
  // file to read.
  void Prepare(const tree::Change& entry, Prepared& p) {
    tree::Node* node = entry.Node;
    p.path = node->Path();
    if (entry.Type.IsDeleted()) return;
    const bool want_data = entry.Type.IsAdded() || entry.Type.IsDataChanged();
    if (want_data && node->Type == filesystem::FILE_FILE) {
      filesystem::OpenedFile f = reader_.OpenRegularFile(p.path);
      if (f.stream) {
        p.attr = std::move(f.Info);
        p.stream = std::move(f.stream);
      }
    }
    if (!p.stream) {
      auto [info, err] = reader_.GetFile(p.path);
      if (err) {
        p.attr_err = err;
        return;
      }
      p.attr = std::move(info);
      // Another type than the walk's: neither read nor sent (Examine).
      if (p.attr.Type != node->Type) {
        p.changed = true;
        return;
      }
      if (p.attr.Type != filesystem::FILE_FILE || !want_data) return;
      auto [stream, oerr] = reader_.ReadFile(p.path);
      if (oerr) {
        p.read = true;
        p.open_err = oerr;
        return;
      }
      p.stream = std::move(stream);
    }
    p.read = true;
    p.positioned = dynamic_cast<filesystem::FileReadCloser*>(p.stream.get());
    p.changed = tree::ChangedSinceWalk(*node, p.attr);
    p.first = p.positioned != nullptr ? ReadChunkAt(*pool_, *p.positioned, 0, Cap(p.attr.Size, 0))
                                      : ReadChunk(*pool_, *p.stream, Cap(p.attr.Size, 0));
    const bool whole = Is(p.first->err, kErrEof) || (!p.first->err && p.first->bytes.size() >= p.attr.Size);
    if (p.positioned != nullptr && whole) {
      // Read whole: the look after its last chunk is taken here, off the
      // stage's thread.
      auto [changed, serr] = p.positioned->ChangedSinceOpen();
      p.changed_while_read = changed || serr;
    }
  }

  void CountError() { errors_.Add(); }

  void Examine(const tree::Change& entry, Prepared& p) {
    tree::Node* node = entry.Node;
    tree::Change change{entry.Type, node};
    const std::string& path = p.path;

    if (p.attr_err) {
      log::Warn("Failed to get attributes of changed node", "path", path, "error", p.attr_err);
      CountError();
      node->Invalidate();
      return;
    }
    if (!p.read && p.changed) {
      // Another entry than the walk saw (a link, FIFO or folder where a file
      // was, or the reverse): nothing of it goes, so the service keeps the
      // entry's earlier version, and the invalid mark makes the next backup
      // look at it again.
      log::Warn("File changed while it was read, it goes again with the next backup", "path", path, "walked_type",
                filesystem::FileTypeString(node->Type), "type", filesystem::FileTypeString(p.attr.Type));
      CountError();
      node->Invalidate();
      return;
    }
    if (p.open_err) {
      // Its entry without its data would put the file's new size and time
      // over the service's earlier blocks.
      log::Warn("Failed to open changed file", "path", path, "error", p.open_err);
      CountError();
      node->Invalidate();
      return;
    }
    // A file opened as another than the walk saw is sent as it was read and
    // stored invalid: marked now, before its entry can be acknowledged.
    if (p.changed) node->Invalidate();
    const uint64_t opened_size = p.attr.Size;
    change.data_follows = p.read;
    // The entry goes with the attributes its data is read with, handed over
    // rather than copied: the read needs only their size.
    if (p.read) change.attr = std::make_shared<filesystem::FileInfo>(std::move(p.attr));
    const filesystem::FileInfo& attr = change.attr ? *change.attr : p.attr;
    change_weight_ = ChangeWeight(node->Name.size(), job_.Mountpoint.size() + path.size(), attr.ACL.size());
    (void)batcher_.Add(change);  // fails only once ctx has ended, which the loop notices
    if (log::Enabled(log::LevelTrace)) {
      log::Trace("Bundling changed node", "path", path, "type", filesystem::FileTypeString(attr.Type),
                 "change", entry.Type.String(), "size", sinkkit::ReadableSize(attr.Size));
    }

    if (p.read) ReadChangedFile(node, p, opened_size);
  }

  // The file was read to its end (`complete`) or as far as a failed read:
  // its last item, still held by the batcher, is the one whose
  // acknowledgement completes the file's data, if it is complete. When the
  // data covers less than the entry declares (`covered` >= 0), that item
  // carries the size the data covers.
  void MarkDataComplete(tree::Node* node, int64_t covered, bool complete = true) {
    tree::Item* last = batcher_.Last();
    if (last == nullptr) return;
    if (tree::Block* b = std::get_if<tree::Block>(last)) {
      if (b->Node == node) {
        b->completes_file = complete;
        b->redeclare = covered;
      }
    } else if (tree::Change& c = std::get<tree::Change>(*last); c.Node == node) {
      if (complete) c.data_follows = false;
      if (covered >= 0 && c.attr) c.attr->Size = static_cast<uint64_t>(covered);
    }
  }

  // `size` is the file's as it was opened: the read stops there.
  void ReadChangedFile(tree::Node* node, Prepared& p, uint64_t size) {
    const std::string& path = p.path;
    uint64_t covered = 0;
    bool grew = false;
    Error cerr = CopyChunks(node, p, size, &covered, &grew);
    if (cerr) {
      log::Warn("Failed to read changed file", "path", path, "error", cerr);
      CountError();
      // The entry goes again at the size its data covers, as for a file
      // that ended early: the service's earlier blocks beyond it must not
      // complete the new entry.
      node->Invalidate();
      MarkDataComplete(node, static_cast<int64_t>(covered), false);
    } else {
      const bool shorter = covered != size;
      MarkDataComplete(node, shorter ? static_cast<int64_t>(covered) : -1);
      // A rewrite at the file's size while it is read shows in no short or
      // long read: the open file is looked at once more after its last
      // chunk (its size and its modification and change times).
      bool torn = false;
      if (p.changed_while_read) {
        torn = *p.changed_while_read;
      } else if (p.positioned != nullptr) {
        auto [changed, serr] = p.positioned->ChangedSinceOpen();
        torn = changed || serr;
      }
      if (p.changed || shorter || grew || torn) {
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
    int64_t next_read = static_cast<int64_t>(kBlock);
    bool ended = false;  // a chunk short of kBlock was seen: nothing to read ahead
    auto read_ahead = [&] {
      while (p.positioned != nullptr && !ended && pending.size() < kAheadBlocks &&
             static_cast<uint64_t>(next_read) < limit) {
        pending.emplace_back();
        Pending* slot = &pending.back();
        const int64_t at = next_read;
        next_read += static_cast<int64_t>(kBlock);
        helpers_->Submit(
            true,
            [slot, at, limit, f = p.positioned, pool = pool_.get()] {
              slot->chunk = ReadChunkAt(*pool, *f, at, Cap(limit, at));
            },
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
      read_ahead();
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
        if (Is(chunk.err, kErrEof)) return {};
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
        chunk = ReadChunkAt(*pool_, *p.positioned, offset, Cap(limit, offset));
      } else {
        chunk = ReadChunk(*pool_, *p.stream, Cap(limit, offset));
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
    int64_t id = next_id_++;
    log::Trace("Bundle ready", "id", id);
    Bundle bundle{id, std::move(items)};
    if (Error err = out_->Send(ctx_, std::move(bundle))) return err;
    log::Trace("Preparing next bundle", "id", next_id_);
    return {};
  }

  Ctx ctx_;
  const VolumeJob job_;
  filesystem::FilesystemReader& reader_;
  const std::vector<tree::Change>& changes_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  helpers::ErrorCounter& errors_;
  std::shared_ptr<BundleHandoff> out_;
  sinkkit::Bundler<tree::Item> batcher_;
  // The weight of the change being added (Stat sees only the item).
  uint64_t change_weight_ = FILE_HEADER_SIZE;
  int64_t next_id_ = 0;
  Helpers* helpers_ = nullptr;
  // The buffers of this volume's chunks; those still in bundles keep it.
  std::shared_ptr<ChunkPool> pool_ = std::make_shared<ChunkPool>();
  // Entries from the one being examined on, prepared or being prepared.
  std::deque<Slot> slots_;
  size_t next_ahead_ = 0;
  uint64_t ahead_bytes_ = 0;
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
      return Result<size_t>(n, kErrNoProgress);
    }
  }
  return n;
}

Result<std::shared_ptr<BundleHandoff>> CreateReadPipe(
    const Ctx& ctx, sinkkit::WaitGroup& wg, const VolumeJob& job,
    filesystem::FilesystemReader& volumeReader, const std::vector<tree::Change>& changes,
    const TreeOpener& open_tree, helpers::ErrorCounter& errors) {
  auto [db, err] = open_tree(job.Mountpoint);
  if (err) return Wrap(err, "failed to create volume tree data provider - ");
  auto out = std::make_shared<BundleHandoff>();
  auto stage = std::make_shared<ReadStage>(ctx, job, volumeReader, changes, std::move(db), errors,
                                           out);
  wg.Go([stage] { stage->Run(); });
  return out;
}

}  // namespace strova::tasks
