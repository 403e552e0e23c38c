#include "agent/backup/read_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>

#include "testsupport/fakes/memory_filesystem_reader.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::tasks {
namespace {

using tree::Block;
using tree::Change;
using tree::Node;

constexpr int64_t kB = tree::NODE_BLOCK_SIZE;

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

// A volume whose file reads return at most a few bytes at a time, or fail
// after a given offset.
class ChoppyReader : public testsupport::MemoryFilesystemReader {
 public:
  size_t chunk = 0;           // most bytes per read; 0: no limit
  int64_t fail_after = -1;    // fails a read that starts at or after this offset
  Result<std::unique_ptr<ReadCloser>> ReadFile(std::string_view path) override {
    auto [inner, err] = MemoryFilesystemReader::ReadFile(path);
    if (err) return err;
    return std::unique_ptr<ReadCloser>(std::make_unique<Choppy>(std::move(inner), chunk, fail_after));
  }

 private:
  class Choppy : public ReadCloser {
   public:
    Choppy(std::unique_ptr<ReadCloser> in, size_t chunk, int64_t fail)
        : in_(std::move(in)), chunk_(chunk), fail_(fail) {}
    Result<size_t> Read(std::span<char> p) override {
      if (fail_ >= 0 && pos_ >= fail_) return Error::New("input/output error");
      if (chunk_ > 0 && p.size() > chunk_) p = p.first(chunk_);
      auto r = in_->Read(p);
      pos_ += static_cast<int64_t>(r.value);
      return r;
    }
    Error Close() override { return in_->Close(); }

   private:
    std::unique_ptr<ReadCloser> in_;
    size_t chunk_;
    int64_t fail_;
    int64_t pos_ = 0;
  };
};

class ReadStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Name = "\\";
    auto [db, err] = DefaultTreeOpener()(mount_);
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(db);
  }
  void TearDown() override { EXPECT_FALSE(db_->Close()); }

  // A node for a file of the volume, below the root.
  Node* File(const std::string& name, std::string content) {
    volume_.AddFile("\\" + name, content);
    root_.Children.push_back(std::make_unique<Node>(name, &root_, content.size()));
    Node* n = root_.Children.back().get();
    Walked(n, volume_);
    return n;
  }
  // Gives the node the type, hashes and inode the walk found.
  static void Walked(Node* n, filesystem::FilesystemReader& reader) {
    auto [info, err] = reader.GetFile(n->Path());
    ASSERT_FALSE(err) << err.Text();
    n->Type = info.Type;
    n->buildAttrHash(info);
    n->buildFileHash(info);
    n->file_id = info.file_id;
  }

  VolumeJob Job() const {
    VolumeJob job;
    job.BackupID = "b1";
    job.Mountpoint = mount_;
    return job;
  }

  std::vector<Bundle> Run(const std::vector<Change>& changes, const Ctx& ctx = Background()) {
    return RunOn(volume_, changes, ctx);
  }
  std::vector<Bundle> RunOn(filesystem::FilesystemReader& volume, const std::vector<Change>& changes,
                            const Ctx& ctx = Background()) {
    sinkkit::WaitGroup wg;
    auto [out, err] = CreateReadPipe(ctx, wg, Job(), volume, changes, DefaultTreeOpener(), errors_);
    EXPECT_FALSE(err) << err.Text();
    std::vector<Bundle> got;
    for (;;) {
      auto [b, rerr] = out->Recv(Background());
      if (rerr) break;
      got.push_back(std::move(b));
    }
    wg.Wait();
    return got;
  }

  // "C<name>" for a change, "<name>@<offset>+<size>" for a block.
  static std::vector<std::vector<std::string>> Shape(const std::vector<Bundle>& bundles) {
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < bundles.size(); ++i) {
      EXPECT_EQ(bundles[i].ID, static_cast<int64_t>(i));
      std::vector<std::string> items;
      for (const tree::Item& item : bundles[i].Content) {
        if (const Block* b = std::get_if<Block>(&item)) {
          items.push_back(b->Node->Name + "@" + std::to_string(b->Offset) + "+" + std::to_string(b->Size));
        } else {
          items.push_back("C" + std::get<Change>(item).Node->Name);
        }
      }
      out.push_back(items);
    }
    return out;
  }

  testsupport::TempDir tmp_{"readstage"};
  const std::string mount_ = tmp_.path() + "/";
  ChoppyReader volume_;
  Node root_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  helpers::ErrorCounter errors_;
};

TEST_F(ReadStageTest, EmptyListClosesAtOnce) {
  EXPECT_TRUE(Run({}).empty());
}

TEST_F(ReadStageTest, BlocksBundlesAndWeights) {
  std::string eight = Bytes(8 * kB, 'a');
  std::string whole = Bytes(kB, 'b');
  std::string over = Bytes(kB + 1, 'c');
  Node* big = File("big", eight);
  Node* one = File("one", whole);
  Node* two = File("two", over);
  Node* empty = File("empty", "");
  Node* attr = File("attr", Bytes(5000, 'd'));
  Node gone("gone", &root_, 0);

  // The first block of "two" is stored already: only its 1-byte tail goes.
  ASSERT_FALSE(db_->CreateNode(&root_).err);
  ASSERT_FALSE(db_->CreateNode(two).err);
  auto [first, ferr] = tree::CreateBlock(two, 0, std::string_view(over).substr(0, kB));
  ASSERT_FALSE(ferr);
  ASSERT_FALSE(db_->SetBlock(first, first.Hash));

  auto bundles = Run({{tree::NODE_REMOVED, &gone},
                      {tree::NODE_ADDED, big},
                      {tree::NODE_ADDED, one},
                      {tree::NODE_DATA_CHANGED, two},
                      {tree::NODE_ADDED, empty},
                      {tree::NODE_ATTR_CHANGED, attr}});
  using V = std::vector<std::string>;
  // The change of "big" and the removal before it push its eighth block
  // into the next bundle.
  EXPECT_EQ(Shape(bundles),
            (std::vector<V>{
                {"Cgone", "Cbig", "big@0+262144", "big@262144+262144", "big@524288+262144",
                 "big@786432+262144", "big@1048576+262144", "big@1310720+262144",
                 "big@1572864+262144"},
                {"big@1835008+262144", "Cone", "one@0+262144", "Ctwo",
                 "two@262144+1", "Cempty", "Cattr"},
            }));
  // Blocks own their bytes and carry their hashes.
  const Block& last = std::get<Block>(bundles[1].Content[0]);
  EXPECT_EQ(last.Data, std::string_view(eight).substr(7 * kB));
  EXPECT_EQ(last.Hash, tree::HashBlock(7 * kB, last.Data).value);
  EXPECT_EQ(errors_.Pending(), 0u);
}

// A file's change says its data follows, and the file's last item, once it
// was read to its end, completes it: its last kept block (here in the next
// bundle), or the change itself when no block is left to send. A file whose
// read failed is never completed.
TEST_F(ReadStageTest, TheItemThatCompletesAFilesDataIsMarked) {
  std::string nine = Bytes(9 * kB, 'a');
  std::string stored = Bytes(kB + 1, 's');
  Node* big = File("big", nine);
  Node* same = File("same", stored);
  Node* empty = File("empty", "");
  Node* attr = File("attr", Bytes(5000, 'd'));
  Node* bad = File("bad", Bytes(3 * kB, 'q'));
  ASSERT_FALSE(db_->CreateNode(&root_).err);
  ASSERT_FALSE(db_->CreateNode(same).err);
  for (int64_t off : {int64_t{0}, kB}) {
    auto [blk, err] = tree::CreateBlock(same, off, std::string_view(stored).substr(static_cast<size_t>(off), kB));
    ASSERT_FALSE(err);
    ASSERT_FALSE(db_->SetBlock(blk, blk.Hash));
  }
  volume_.fail_after = 2 * kB;  // fails "bad" after two blocks; the others are shorter
  auto bundles = Run({{tree::NODE_ADDED, empty},
                      {tree::NODE_DATA_CHANGED, same},
                      {tree::NODE_ATTR_CHANGED, attr},
                      {tree::NODE_ADDED, bad}});
  volume_.fail_after = -1;
  auto more = Run({{tree::NODE_ADDED, big}});
  // "~": the change's data follows; "!": the item completes its file.
  auto marks = [](const std::vector<Bundle>& bs) {
    std::vector<std::string> out;
    for (const Bundle& b : bs) {
      for (const tree::Item& item : b.Content) {
        if (const Block* blk = std::get_if<Block>(&item)) {
          out.push_back(blk->Node->Name + "@" + std::to_string(blk->Offset / kB) + (blk->completes_file ? "!" : ""));
        } else {
          const Change& c = std::get<Change>(item);
          out.push_back("C" + c.Node->Name + (c.data_follows ? "~" : ""));
        }
      }
    }
    return out;
  };
  EXPECT_EQ(marks(bundles), (std::vector<std::string>{"Cempty", "Csame", "Cattr", "Cbad~", "bad@0", "bad@1"}));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(marks(more), (std::vector<std::string>{"Cbig~", "big@0", "big@1", "big@2", "big@3", "big@4", "big@5",
                                                   "big@6", "big@7", "big@8!"}));
}

TEST_F(ReadStageTest, ShortReadsStillFillEachBlock) {
  volume_.chunk = 1000;
  Node* f = File("f", Bytes(2 * kB + 7, 'x'));
  auto bundles = Run({{tree::NODE_ADDED, f}});
  EXPECT_EQ(Shape(bundles), (std::vector<std::vector<std::string>>{
                                {"Cf", "f@0+262144", "f@262144+262144", "f@524288+7"}}));
  EXPECT_EQ(errors_.Pending(), 0u);
}

TEST_F(ReadStageTest, LargeMetadataWeighsItsSize) {
  // Two changes whose security descriptors are 1.5 MiB each cannot share a
  // request.
  Node* a = File("a", "");
  Node* b = File("b", "");
  volume_.Info("\\a").ACL = std::string(1536 * 1024, 'S');
  volume_.Info("\\b").ACL = std::string(1536 * 1024, 'S');
  auto bundles = Run({{tree::NODE_ATTR_CHANGED, a}, {tree::NODE_ATTR_CHANGED, b}});
  EXPECT_EQ(Shape(bundles), (std::vector<std::vector<std::string>>{{"Ca"}, {"Cb"}}));
}

TEST_F(ReadStageTest, FailuresAreCountedAndInvalidate) {
  struct Case {
    const char* name;
    bool stat_fails;
    int64_t fail_after;
    std::vector<std::string> want;
  } cases[] = {
      {"unreadable attributes", true, -1, {"Cok", "ok@0+4"}},
      {"read fails after the first block", false, kB, {"Cf", "f@0+262144", "Cok", "ok@0+4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Children.clear();
    errors_.Take();
    Node* f = File("f", Bytes(3 * kB, 'q'));
    Node* ok = File("ok", "fine");
    f->DataHash = tree::EmptyFolderHash();
    root_.DataHash = tree::EmptyFolderHash();
    if (c.stat_fails) volume_.FailStat("\\f", Error::New("permission denied"));
    volume_.fail_after = c.fail_after;
    auto bundles = Run({{tree::NODE_ADDED, f}, {tree::NODE_ADDED, ok}});
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(Shape(bundles)[0], c.want);
    EXPECT_EQ(errors_.Pending(), 1u);
    EXPECT_EQ(f->DataHash.Load(), tree::InvalidNodeHash);
    EXPECT_EQ(root_.DataHash.Load(), tree::InvalidNodeHash);
    volume_.FailStat("\\f", Error());
    volume_.fail_after = -1;
  }
}

TEST_F(ReadStageTest, CancelledWhileABundleWaits) {
  Node* f = File("f", Bytes(9 * kB, 'z'));
  auto [ctx, cancel] = WithCancel(Background());
  sinkkit::WaitGroup wg;
  std::vector<Change> changes{{tree::NODE_ADDED, f}};
  auto [out, err] = CreateReadPipe(ctx, wg, Job(), volume_, changes, DefaultTreeOpener(), errors_);
  ASSERT_FALSE(err);
  auto [b0, e0] = out->Recv(Background());
  ASSERT_FALSE(e0);
  EXPECT_EQ(b0.ID, 0);
  // The second bundle is on offer (or being read); nobody takes it.
  cancel();
  wg.Wait();
  auto [b1, e1] = out->Recv(Background());
  EXPECT_TRUE(Is(e1, sinkkit::kErrHandoffClosed));
}

// A live volume, read ahead on several threads: the bundles still hold the
// list's entries in order, each file's blocks after its change, every block
// with its bytes and their hash; entries that stopped being files since the
// walk are neither read nor sent, and are marked invalid with an error each.
TEST_F(ReadStageTest, LiveVolumeKeepsListOrder) {
  testsupport::TempDir vol{"readstage-vol"};
  auto reader = filesystem::CreateSnapshotlessFilesystemReader(vol.path() + "/");
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Change> changes;
  std::map<std::string, std::string> contents;
  auto add = [&](const std::string& name, const std::string& content, filesystem::FileType type) {
    if (type == filesystem::FILE_FILE) {
      testsupport::WriteFile(vol.path() + "/" + name, content);
      contents[name] = content;
    }
    nodes.push_back(std::make_unique<Node>(name, &root_, content.size()));
    nodes.back()->Type = filesystem::FILE_FILE;  // what the walk saw
    if (type == filesystem::FILE_FILE) Walked(nodes.back().get(), *reader);
    changes.push_back({tree::NODE_ADDED, nodes.back().get()});
  };
  for (int i = 0; i < 300; ++i) {
    add("s" + std::to_string(i), Bytes(static_cast<size_t>(i * 37 % 5000), static_cast<char>(i)),
        filesystem::FILE_FILE);
    if (i == 100) add("large", Bytes(static_cast<size_t>(5 * kB / 2), 'L'), filesystem::FILE_FILE);
    if (i == 200) {
      // Files when walked, a folder and a link now.
      add("now-folder", std::string(10, 'x'), filesystem::FILE_DIRECTORY);
      std::filesystem::create_directory(vol.path() + "/now-folder");
      add("now-link", std::string(10, 'x'), filesystem::FILE_SYMLINK);
      std::filesystem::create_symlink("s1", vol.path() + "/now-link");
    }
  }
  sinkkit::WaitGroup wg;
  auto [out, err] = CreateReadPipe(Background(), wg, Job(), *reader, changes, DefaultTreeOpener(), errors_);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> seen;
  std::map<std::string, std::string> read;
  int64_t id = 0;
  for (;;) {
    auto [b, rerr] = out->Recv(Background());
    if (rerr) break;
    EXPECT_EQ(b.ID, id++);
    for (const tree::Item& item : b.Content) {
      if (const Block* blk = std::get_if<Block>(&item)) {
        const std::string& name = blk->Node->Name;
        ASSERT_EQ(static_cast<int64_t>(read[name].size()), blk->Offset) << name;
        EXPECT_EQ(blk->Hash, tree::HashBlock(blk->Offset, blk->Data).value) << name;
        EXPECT_EQ(blk->Size, static_cast<int32_t>(blk->Data.size()));
        read[name].append(blk->Data);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), name);
      } else {
        seen.push_back(std::get<Change>(item).Node->Name);
      }
    }
  }
  wg.Wait();
  EXPECT_FALSE(reader->Close());
  std::vector<std::string> want;
  for (const Change& c : changes) {
    if (!c.Node->Name.starts_with("now-")) want.push_back(c.Node->Name);
  }
  EXPECT_EQ(seen, want);
  for (const auto& [name, content] : contents) {
    if (content.empty()) continue;
    EXPECT_EQ(read[name], content) << name;
  }
  EXPECT_EQ(read.count("now-folder"), 0u);
  EXPECT_EQ(read.count("now-link"), 0u);
  for (const auto& n : nodes) {
    if (n->Name.starts_with("now-")) {
      EXPECT_EQ(n->AttrHash.Load(), tree::InvalidNodeHash) << n->Name;
    }
  }
  EXPECT_EQ(errors_.Pending(), 2u);
}

// A file that changed between the walk and its read, on a live volume:
// the read ends at the size the file had when it was opened (never waiting
// on a file that keeps growing), the entry is declared with the attributes
// it was read with and the blocks cover exactly that, and the node is
// marked invalid with one warning and one counted error, so that the next
// backup sends it again.
TEST_F(ReadStageTest, FileChangedSinceTheWalkIsSentAsReadAndMarkedInvalid) {
  struct Case {
    const char* name;
    size_t walked;
    size_t now;
    bool replace;  // a new file (same size and time) put in its place
  } cases[] = {
      {"grew by several blocks", static_cast<size_t>(kB + 100), static_cast<size_t>(5 * kB + 3), false},
      {"empty, then one whole block", 0, static_cast<size_t>(kB), false},
      {"shrank below one block", static_cast<size_t>(3 * kB + 1), static_cast<size_t>(kB - 1), false},
      {"shrank to empty", static_cast<size_t>(2 * kB), 0, false},
      {"replaced by another of its size and time", static_cast<size_t>(kB + 7), static_cast<size_t>(kB + 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.Take();
    testsupport::TempDir vol{"readstage-changed"};
    const std::string path = vol.path() + "/f";
    testsupport::WriteFile(path, Bytes(c.walked, 'w'));
    auto reader = filesystem::CreateSnapshotlessFilesystemReader(vol.path() + "/");
    root_.Children.clear();
    root_.Children.push_back(std::make_unique<Node>("f", &root_, c.walked));
    Node* f = root_.Children.back().get();
    f->Type = filesystem::FILE_FILE;
    Walked(f, *reader);
    struct stat walked {};
    ASSERT_EQ(stat(path.c_str(), &walked), 0);
    const std::string now = Bytes(c.now, 'n');
    if (c.replace) {
      testsupport::WriteFile(path + ".new", now);
      std::filesystem::rename(path + ".new", path);
      const struct timespec times[2] = {walked.st_atim, walked.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    } else {
      testsupport::WriteFile(path, now);
    }

    testsupport::LogCapture log(log::LevelWarning);
    sinkkit::WaitGroup wg;
    std::vector<Change> changes = {{tree::NODE_ADDED, f}};
    auto [out, err] = CreateReadPipe(Background(), wg, Job(), *reader, changes, DefaultTreeOpener(), errors_);
    ASSERT_FALSE(err) << err.Text();
    std::string read;
    uint64_t declared = ~uint64_t{0};
    for (;;) {
      auto [b, rerr] = out->Recv(Background());
      if (rerr) break;
      for (const tree::Item& item : b.Content) {
        if (const Block* blk = std::get_if<Block>(&item)) {
          ASSERT_EQ(static_cast<int64_t>(read.size()), blk->Offset);
          read.append(blk->Data);
          if (blk->redeclare >= 0) declared = static_cast<uint64_t>(blk->redeclare);
        } else {
          const Change& ch = std::get<Change>(item);
          ASSERT_TRUE(ch.attr);
          declared = ch.attr->Size;
          EXPECT_EQ(ch.attr->ModTime, filesystem::FileInfo(reader->GetFile("\\f").value).ModTime);
        }
      }
    }
    wg.Wait();
    EXPECT_FALSE(reader->Close());
    EXPECT_EQ(declared, c.now);
    EXPECT_TRUE(read == now) << read.size();
    EXPECT_EQ(f->DataHash.Load(), tree::InvalidNodeHash);
    EXPECT_EQ(errors_.Pending(), 1u);
    auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].msg, "File changed while it was read, it goes again with the next backup");
  }
}

// A file that ends before the size it had when looked at: the data covers
// less than the entry claims, so the item that completes the file carries
// the size its data covers.
TEST_F(ReadStageTest, FileEndingBeforeItsOpenSizeIsDeclaredAtWhatWasRead) {
  Node* small = File("small", Bytes(100, 's'));
  Node* big = File("big", Bytes(static_cast<size_t>(2 * kB + 9), 'b'));
  volume_.Info("\\small").Size = 5000;
  volume_.Info("\\big").Size = 3 * kB;
  auto bundles = Run({{tree::NODE_ADDED, small}, {tree::NODE_ADDED, big}});
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(Shape(bundles)[0], (std::vector<std::string>{"Csmall", "small@0+100", "Cbig", "big@0+262144",
                                                          "big@262144+262144", "big@524288+9"}));
  const auto& items = bundles[0].Content;
  EXPECT_EQ(std::get<Change>(items[0]).attr->Size, 5000u);  // its block says what it covers
  EXPECT_EQ(std::get<Block>(items[1]).redeclare, 100);
  EXPECT_EQ(std::get<Change>(items[2]).attr->Size, static_cast<uint64_t>(3 * kB));
  EXPECT_EQ(std::get<Block>(items[3]).redeclare, -1);
  const Block& last_big = std::get<Block>(items.back());
  EXPECT_EQ(last_big.redeclare, 2 * kB + 9);
  EXPECT_TRUE(last_big.completes_file);
  EXPECT_EQ(small->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(big->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(errors_.Pending(), 2u);
}

// A file rewritten in place while it is read, at its size: no short or long
// read shows it, so the open file is looked at again after its last chunk,
// and the change makes the entry invalid with a warning and an error. A
// file left alone beside it is not.
TEST_F(ReadStageTest, FileRewrittenWhileReadIsStoredInvalid) {
  testsupport::MemoryFilesystemReader volume;
  auto walked = [&](const std::string& name, const std::string& content) {
    volume.AddFile("\\" + name, content);
    root_.Children.push_back(std::make_unique<Node>(name, &root_, content.size()));
    Node* n = root_.Children.back().get();
    Walked(n, volume);
    return n;
  };
  Node* torn = walked("torn", Bytes(3 * kB, 'a'));
  Node* calm = walked("calm", Bytes(3 * kB, 'c'));
  auto rewritten = std::make_shared<std::atomic<bool>>(false);
  volume.OnRead([&volume, rewritten](const std::string& path, uint64_t offset) {
    if (path == "\\torn" && offset >= static_cast<uint64_t>(kB) && !rewritten->exchange(true)) {
      volume.Rewrite(path, Bytes(3 * kB, 'b'));
    }
  });
  testsupport::LogCapture log(log::LevelWarning);
  auto bundles = RunOn(volume, {{tree::NODE_DATA_CHANGED, torn}, {tree::NODE_DATA_CHANGED, calm}});
  volume.OnRead(nullptr);
  ASSERT_TRUE(rewritten->load());
  EXPECT_EQ(Shape(bundles)[0], (std::vector<std::string>{"Ctorn", "torn@0+262144", "torn@262144+262144",
                                                         "torn@524288+262144", "Ccalm", "calm@0+262144",
                                                         "calm@262144+262144", "calm@524288+262144"}));
  EXPECT_EQ(torn->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_NE(calm->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(errors_.Pending(), 1u);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "File changed while it was read, it goes again with the next backup");
  EXPECT_EQ(records[0].Value("path"), "\\torn");
}

// A read that fails part-way (here an I/O error at 48 KiB, after one block
// and 100 bytes, and at once): the entry is declared again at the size its
// data covers, so the service never holds the new entry over the earlier
// version's later blocks, and it is stored invalid. The item is not marked
// as completing the file.
TEST_F(ReadStageTest, ReadFailingPartWayIsDeclaredAtWhatWasRead) {
  struct Case {
    const char* name;
    uint64_t fails_at;
    std::vector<std::string> want;
  } cases[] = {
      {"at 48 KiB", 48 * 1024, {"Cf", "f@0+49152"}},
      {"after one block and 100 bytes", static_cast<uint64_t>(kB + 100), {"Cf", "f@0+262144", "f@262144+100"}},
      {"at once", 0, {"Cf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.Take();
    root_.Children.clear();
    testsupport::MemoryFilesystemReader volume;
    volume.AddFile("\\f", Bytes(1 << 20, 'f'));
    root_.Children.push_back(std::make_unique<Node>("f", &root_, 1u << 20));
    Node* f = root_.Children.back().get();
    Walked(f, volume);
    volume.FailReadAt("\\f", c.fails_at, Error::New("input/output error"));
    testsupport::LogCapture log(log::LevelWarning);
    auto bundles = RunOn(volume, {{tree::NODE_DATA_CHANGED, f}});
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(Shape(bundles)[0], c.want);
    const auto& items = bundles[0].Content;
    const Change& change = std::get<Change>(items[0]);
    if (items.size() == 1) {
      EXPECT_EQ(change.attr->Size, c.fails_at);
    } else {
      EXPECT_EQ(change.attr->Size, 1u << 20);
      const Block& last = std::get<Block>(items.back());
      EXPECT_EQ(last.redeclare, static_cast<int64_t>(c.fails_at));
      EXPECT_FALSE(last.completes_file);
    }
    EXPECT_EQ(f->DataHash.Load(), tree::InvalidNodeHash);
    EXPECT_EQ(errors_.Pending(), 1u);
    auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].msg, "Failed to read changed file");
  }
}

// Entries that are no longer of the walk's type when the read stage looks
// at them (a FIFO for a file, a file for a link) go nowhere in this backup:
// they are marked invalid, with a warning and an error each. One whose mode
// changed is sent as it was read and marked invalid too.
TEST_F(ReadStageTest, EntryChangedSinceTheWalkIsStoredInvalid) {
  testsupport::TempDir vol{"readstage-swapped"};
  const std::string dir = vol.path() + "/";
  auto reader = filesystem::CreateSnapshotlessFilesystemReader(dir);
  root_.Children.clear();
  auto walked = [&](const std::string& name) {
    root_.Children.push_back(std::make_unique<Node>(name, &root_, 0));
    Node* n = root_.Children.back().get();
    auto [info, err] = reader->GetFile("\\" + name);
    EXPECT_FALSE(err) << err.Text();
    n->Size = info.Size;
    Walked(n, *reader);
    return n;
  };
  testsupport::WriteFile(dir + "fifo", "a file when walked");
  Node* fifo = walked("fifo");
  std::filesystem::create_symlink("elsewhere", dir + "link");
  Node* link = walked("link");
  testsupport::WriteFile(dir + "mode", "its mode changes");
  std::filesystem::permissions(dir + "mode", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Node* mode = walked("mode");
  testsupport::WriteFile(dir + "calm", "left alone");
  Node* calm = walked("calm");

  std::filesystem::remove(dir + "fifo");
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0644), 0);
  std::filesystem::remove(dir + "link");
  testsupport::WriteFile(dir + "link", "a file now");
  std::filesystem::permissions(dir + "mode", std::filesystem::perms::owner_all);

  testsupport::LogCapture log(log::LevelWarning);
  auto bundles = RunOn(*reader, {{tree::NODE_DATA_CHANGED, fifo},
                                 {tree::NODE_DATA_CHANGED, link},
                                 {tree::NODE_DATA_CHANGED, mode},
                                 {tree::NODE_DATA_CHANGED, calm}});
  EXPECT_FALSE(reader->Close());
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(Shape(bundles)[0], (std::vector<std::string>{"Cmode", "mode@0+16", "Ccalm", "calm@0+10"}));
  for (Node* n : {fifo, link, mode}) {
    EXPECT_EQ(n->AttrHash.Load(), tree::InvalidNodeHash) << n->Name;
    EXPECT_EQ(n->DataHash.Load(), tree::InvalidNodeHash) << n->Name;
  }
  EXPECT_NE(calm->DataHash.Load(), tree::InvalidNodeHash);
  EXPECT_EQ(errors_.Pending(), 3u);
  int changed = 0;
  for (const auto& r : log.Records()) {
    if (r.msg == "File changed while it was read, it goes again with the next backup") ++changed;
  }
  EXPECT_EQ(changed, 3);
}

TEST_F(ReadStageTest, UnopenableDatabaseStartsNothing) {
  sinkkit::WaitGroup wg;
  std::vector<Change> none;
  TreeOpener failing = [](const std::string&) -> Result<std::unique_ptr<tree::VolumeIndexProvider>> {
    return Error::New("disk full");
  };
  auto [out, err] = CreateReadPipe(Background(), wg, Job(), volume_, none, failing, errors_);
  EXPECT_EQ(err.Text(), "failed to create volume tree data provider - disk full");
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace strova::tasks
