#include "tree/build_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "filesystem/reader.h"
#include "testsupport/fakes/memory_filesystem_reader.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace strova::tree {
namespace {

using testsupport::MemoryFilesystemReader;

// Excludes the listed paths exactly and remembers every path it was asked.
class RecordingMatcher : public matcher::Matcher {
 public:
  explicit RecordingMatcher(std::set<std::string> excluded) : excluded_(std::move(excluded)) {}
  bool Match(std::string_view path) const override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.emplace_back(path);
    return excluded_.contains(std::string(path));
  }
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::set<std::string> excluded_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

std::vector<std::string> Names(const Node& n) {
  std::vector<std::string> out;
  for (const NodePtr& c : n.Children) out.push_back(c->Name);
  return out;
}

const Node* Find(const Node& root, std::initializer_list<std::string_view> names) {
  const Node* n = &root;
  for (std::string_view name : names) {
    const Node* next = nullptr;
    for (const NodePtr& c : n->Children) {
      if (c->Name == name) next = c.get();
    }
    if (next == nullptr) return nullptr;
    n = next;
  }
  return n;
}

TEST(BuildTreeTest, NameOrderedHashedTree) {
  MemoryFilesystemReader fs;
  fs.AddFile("\\b.txt", "bbb", 100);
  fs.AddFolder("\\a");
  fs.AddFile("\\a\\z", "z", 5);
  fs.AddFile("\\a\\Z", "Z", 6);
  fs.AddFile("\\B", std::string(300000, 'x'), 7);
  fs.Info("\\link").Type = filesystem::FILE_SYMLINK;  // a leaf, never listed
  fs.FailListing("\\link", Error::New("must not be listed"));

  int64_t read_errors = 0;
  auto [root, err] = BuildTree(Background(), fs, nullptr, &read_errors);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read_errors, 0);
  EXPECT_EQ(root->Name, "\\");
  EXPECT_EQ(root->ID.load(), -1);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"B", "a", "b.txt", "link"}));
  const Node* a = Find(*root, {"a"});
  EXPECT_EQ(Names(*a), (std::vector<std::string>{"Z", "z"}));
  EXPECT_EQ(Find(*root, {"B"})->Size, 300000u);
  EXPECT_EQ(Find(*root, {"a", "z"})->Parent, a);
  EXPECT_TRUE(Find(*root, {"link"})->Children.empty());
  EXPECT_EQ(Find(*root, {"link"})->State, ReadState::kComplete);

  // Each hash is what the node's own builders give from the same metadata.
  Node expect_file("z", nullptr, 1);
  expect_file.buildAttrHash(fs.Info("\\a\\z"));
  expect_file.buildFileHash(fs.Info("\\a\\z"));
  EXPECT_EQ(Find(*root, {"a", "z"})->AttrHash.Load(), expect_file.AttrHash.Load());
  EXPECT_EQ(Find(*root, {"a", "z"})->DataHash.Load(), expect_file.DataHash.Load());
  Node expect_root("\\", nullptr, 0);
  expect_root.buildAttrHash(fs.Info("\\"));
  EXPECT_EQ(root->AttrHash.Load(), expect_root.AttrHash.Load());

  // Folder hashes follow the children, so a change below shows at the root.
  const NodeHash before = root->DataHash.Load();
  fs.Info("\\a\\z").ModTime = 99;
  auto rebuilt = BuildTree(Background(), fs, nullptr);
  ASSERT_FALSE(rebuilt.err);
  EXPECT_NE(rebuilt.value->DataHash.Load(), before);
  EXPECT_EQ(Find(*rebuilt.value, {"B"})->DataHash.Load(), Find(*root, {"B"})->DataHash.Load());
}

TEST(BuildTreeTest, FilterAndCloudPlaceholders) {
  MemoryFilesystemReader fs;
  fs.AddFile("\\keep\\f", "f");
  fs.AddFile("\\skip\\f", "f");
  fs.FailListing("\\skip", Error::New("excluded folders are never listed"));
  fs.AddFile("\\cloud.docx", "", 1, 0x400000);
  fs.AddFolder("\\cloudfolder", 0x10 | 0x40000);
  fs.FailListing("\\cloudfolder", Error::New("placeholder folders are never listed"));

  auto m = std::make_shared<RecordingMatcher>(std::set<std::string>{"\\skip"});
  PathFilter filter{nullptr, m};
  int64_t read_errors = 0;
  auto [root, err] = BuildTree(Background(), fs, &filter, &read_errors);
  ASSERT_FALSE(err);
  EXPECT_EQ(read_errors, 0);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"keep"}));
  std::vector<std::string> asked = m->Asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"\\cloud.docx", "\\cloudfolder", "\\keep", "\\keep\\f",
                                             "\\skip"}));
}

TEST(BuildTreeTest, UnlistableFolderIsMarkedAndCounted) {
  MemoryFilesystemReader fs;
  fs.AddFile("\\ok\\f", "f");
  fs.AddFile("\\locked\\secret", "s");
  fs.FailListing("\\locked", Error::New("permission denied"));
  // An ACL too large for a descriptor: the file is kept (with owner, group
  // and mode) and counted as well.
  fs.AddFile("\\ok\\wide-acl", "w").acl_reduced = true;
  int64_t read_errors = 0;
  auto [root, err] = BuildTree(Background(), fs, nullptr, &read_errors);
  ASSERT_FALSE(err);
  EXPECT_EQ(read_errors, 2);
  EXPECT_NE(Find(*root, {"ok", "wide-acl"}), nullptr);
  const Node* locked = Find(*root, {"locked"});
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->State, ReadState::kChildrenUnread);
  EXPECT_TRUE(locked->Children.empty());
  EXPECT_EQ(locked->DataHash.Load(), InvalidNodeHash);
  EXPECT_NE(locked->AttrHash.Load(), InvalidNodeHash);
  EXPECT_EQ(Find(*root, {"ok"})->State, ReadState::kComplete);
}

TEST(BuildTreeTest, RootFailureAndCancellation) {
  MemoryFilesystemReader fs;
  fs.FailStat("\\", Error::New("access denied"));
  auto [root, err] = BuildTree(Background(), fs, nullptr);
  EXPECT_EQ(err.Text(), "cannot get info of the root node - access denied");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name, "\\");

  MemoryFilesystemReader fs2;
  fs2.AddFile("\\a\\b", "b");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto [none, cerr] = BuildTree(ctx, fs2, nullptr);
  EXPECT_TRUE(cerr.SameAs(kErrCanceled));
  EXPECT_EQ(none, nullptr);
}

TEST(BuildTreeTest, DeepChain) {
  MemoryFilesystemReader fs;
  std::string path;
  constexpr int kDepth = 2000;
  for (int i = 0; i < kDepth; ++i) path += "\\d";
  fs.AddFile(path + "\\leaf", "x");
  auto [root, err] = BuildTree(Background(), fs, nullptr);
  ASSERT_FALSE(err);
  const Node* n = root.get();
  int depth = 0;
  while (!n->Children.empty()) {
    n = n->Children.front().get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth + 1);
  EXPECT_EQ(n->Path(), path + "\\leaf");
}

// Removes everything below the open folder `dirfd` one name at a time: a
// path this long cannot be handed to the usual removal.
void RemoveBelow(int dirfd) {
  DIR* d = fdopendir(dup(dirfd));
  ASSERT_NE(d, nullptr);
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name, e->d_type == DT_DIR);
  }
  closedir(d);
  for (const auto& [name, dir] : names) {
    if (dir) {
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(sub, 0);
      RemoveBelow(sub);
      close(sub);
    }
    EXPECT_EQ(unlinkat(dirfd, name.c_str(), dir ? AT_REMOVEDIR : 0), 0) << name;
  }
}

// A user can make any number of names a backup cannot send: the walk names
// a bounded number of each kind in warnings and then gives one line with the
// count, while every one of them still counts as an error.
TEST(BuildTreeTest, ManySkippedNamesAreCountedButNamedOnlyUpToABound) {
  testsupport::TempDir tmp("skipnames");
  constexpr int kFolders = 20;
  constexpr int kBackslashEach = 1000;  // 20,000 in all
  constexpr int kNotUtf8 = 300;
  int top = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  auto create = [](int dir, const std::string& name) {
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  };
  for (int f = 0; f < kFolders; ++f) {
    const std::string sub = "user" + std::to_string(f);
    ASSERT_EQ(mkdirat(top, sub.c_str(), 0755), 0);
    int dir = openat(top, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < kBackslashEach; ++i) create(dir, "a\\" + std::to_string(i));
    close(dir);
  }
  for (int i = 0; i < kNotUtf8; ++i) create(top, "bad-\xff" + std::to_string(i));
  create(top, "fine");
  close(top);

  for (unsigned threads : {1u, 4u}) {
    testsupport::LogCapture log(log::LevelInfo);
    auto reader = filesystem::CreateSnapshotlessFilesystemReader(tmp.path() + "/");
    int64_t read_errors = 0;
    auto [root, err] = BuildTree(Background(), *reader, nullptr, &read_errors, threads);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(read_errors, kFolders * kBackslashEach + kNotUtf8) << threads;
    std::map<std::string, int> lines;
    std::map<std::string, std::string> skipped;
    for (const auto& r : log.Records()) {
      ++lines[r.msg];
      if (r.msg == "More entries were skipped than named") skipped[r.Value("reason")] = r.Value("skipped");
    }
    EXPECT_EQ(lines["Skipping entry whose name contains a backslash"], 200) << threads;
    EXPECT_EQ(lines["Skipping entry whose name is not valid UTF-8"], 200) << threads;
    EXPECT_EQ(lines["More entries were skipped than named"], 2) << threads;
    EXPECT_EQ(skipped["Skipping entry whose name contains a backslash"], "20000");
    EXPECT_EQ(skipped["Skipping entry whose name is not valid UTF-8"], "300");
    EXPECT_EQ(log.Records().size(), 402u) << threads;
    // About 3 MB if every name were warned.
    EXPECT_LT(log.Text().size(), 100u * 1024) << threads;
  }
}

// A real tree whose deepest paths are longer than the platform's path limit
// and deeper than the folders a walk keeps open: every level holds the next
// level, a file and a side folder with a file, so some side folders are
// listed after the walk went down the long branch and closed their parent.
TEST(BuildTreeTest, RealTreeDeeperThanThePathLimitIsWalkedFully) {
  testsupport::TempDir tmp("deeptree");
  constexpr int kDepth = 150;
  const std::string level_name(40, 'd');
  static_assert(kDepth * 41 > 4096);
  static_assert(kDepth > filesystem::SnapshotlessFilesystemReader::kWalkHeldFolders + 2);

  int top = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  int dir = dup(top);
  for (int i = 0; i < kDepth; ++i) {
    // A side name of its own per level, so that its place in the listing
    // (and so whether it is listed before the long branch) varies.
    const std::string side = "s" + std::to_string(i);
    for (const std::string& sub : {level_name, side}) ASSERT_EQ(mkdirat(dir, sub.c_str(), 0755), 0);
    for (const std::string& file : {std::string("f"), side + "/g"}) {
      int fd = openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << i << file;
      close(fd);
    }
    int next = openat(dir, level_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    close(dir);
    dir = next;
  }
  close(dir);

  auto reader = filesystem::CreateSnapshotlessFilesystemReader(tmp.path() + "/");
  int64_t read_errors = 0;
  auto [root, err] = BuildTree(Background(), *reader, nullptr, &read_errors);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read_errors, 0);
  const Node* n = root.get();
  for (int i = 0; i < kDepth; ++i) {
    const std::string side_name = "s" + std::to_string(i);
    ASSERT_EQ(Names(*n), (std::vector<std::string>{level_name, "f", side_name})) << "level " << i;
    EXPECT_EQ(n->State, ReadState::kComplete) << "level " << i;
    const Node* side = Find(*n, {side_name});
    ASSERT_EQ(Names(*side), std::vector<std::string>{"g"}) << "level " << i;
    n = Find(*n, {level_name});
  }
  EXPECT_TRUE(n->Children.empty());
  EXPECT_EQ(n->State, ReadState::kComplete);
  EXPECT_GT(n->Path().size(), 4096u);
  // Files that deep can be read too, for the backup's read stage.
  const std::string deepest_file = Find(*n->Parent, {"f"})->Path();
  EXPECT_GT(deepest_file.size(), 4096u);
  auto [info, ierr] = reader->GetFile(deepest_file);
  ASSERT_FALSE(ierr) << ierr.Text();
  EXPECT_EQ(info.Type, filesystem::FILE_FILE);
  auto [stream, rerr] = reader->ReadFile(deepest_file);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_FALSE(stream->Close());
  EXPECT_FALSE(reader->Close());

  RemoveBelow(top);
  close(top);
}

// The two trees agree node for node: names, order, sizes, states, hashes.
void ExpectSameTree(const Node& a, const Node& b) {
  std::vector<std::pair<const Node*, const Node*>> todo{{&a, &b}};
  size_t nodes = 0;
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    ++nodes;
    const std::string where = x->Path();
    ASSERT_EQ(x->Name, y->Name) << where;
    ASSERT_EQ(x->Size, y->Size) << where;
    ASSERT_EQ(x->State, y->State) << where;
    ASSERT_EQ(x->AttrHash.Load(), y->AttrHash.Load()) << where;
    ASSERT_EQ(x->DataHash.Load(), y->DataHash.Load()) << where;
    ASSERT_EQ(Names(*x), Names(*y)) << where;
    for (size_t i = 0; i < x->Children.size(); ++i) {
      ASSERT_EQ(x->Children[i]->Parent, x) << where;
      ASSERT_EQ(y->Children[i]->Parent, y) << where;
      todo.push_back({x->Children[i].get(), y->Children[i].get()});
    }
  }
  EXPECT_GT(nodes, 100u);
}

// Walks on several threads give the tree, hashes and error count of a walk
// on one thread: over a generated tree in memory with unlistable folders and
// unreadable entries, and over a generated tree on disk.
TEST(BuildTreeTest, ParallelWalkMatchesSingleThreadedWalk) {
  std::mt19937 rng(12);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  MemoryFilesystemReader mem;
  std::vector<std::string> folders{"\\"};
  for (int i = 0; i < 400; ++i) {
    const std::string& parent = folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))];
    const std::string path = (parent == "\\" ? "" : parent) + "\\d" + std::to_string(i);
    mem.AddFolder(path, 0x10, pick(3) == 0 ? "other-acl" : "o");
    folders.push_back(path);
    if (pick(40) == 0) mem.FailListing(path, Error::New("permission denied"));
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string& parent = folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))];
    const std::string path = (parent == "\\" ? "" : parent) + "\\f" + std::to_string(i);
    mem.AddFile(path, std::string(static_cast<size_t>(pick(50)), 'x'), pick(1000), pick(4) == 0 ? 0x1 : 0x80);
    if (pick(100) == 0) mem.FailEntry(path);
  }

  testsupport::TempDir tmp("paralleltree");
  {
    std::vector<std::string> disk{tmp.path()};
    for (int i = 0; i < 300; ++i) {
      const std::string path = disk[static_cast<size_t>(pick(static_cast<int>(disk.size())))] + "/d" + std::to_string(i);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
      disk.push_back(path);
    }
    for (int i = 0; i < 2000; ++i) {
      const std::string path = disk[static_cast<size_t>(pick(static_cast<int>(disk.size())))] + "/f" + std::to_string(i);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, pick(3) == 0 ? 0444 : 0644);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(ftruncate(fd, pick(5000)), 0);
      struct timespec ts[2] = {{0, UTIME_OMIT}, {1600000000 + pick(100000), 0}};
      ASSERT_EQ(futimens(fd, ts), 0);
      close(fd);
    }
    // A name that cannot be sent: counted as an entry that could not be read.
    const std::string bad = disk.back() + "/bad\xff";
    int fd = open(bad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto disk = filesystem::CreateSnapshotlessFilesystemReader(tmp.path() + "/");

  for (filesystem::FilesystemReader* reader : std::initializer_list<filesystem::FilesystemReader*>{&mem, disk.get()}) {
    int64_t single_errors = 0;
    auto [single, serr] = BuildTree(Background(), *reader, nullptr, &single_errors, 1);
    ASSERT_FALSE(serr);
    EXPECT_GT(single_errors, 0);
    for (unsigned threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(threads);
      int64_t errors = 0;
      auto [multi, merr] = BuildTree(Background(), *reader, nullptr, &errors, threads);
      ASSERT_FALSE(merr);
      EXPECT_EQ(errors, single_errors);
      ExpectSameTree(*single, *multi);
    }
  }
}

// Ends the context at its n-th listing.
class CancellingReader : public MemoryFilesystemReader {
 public:
  CancellingReader(int at, CancelFunc cancel) : at_(at), cancel_(std::move(cancel)) {}
  Result<std::vector<filesystem::FileInfo>> GetChildrenFilesWithUnread(std::string_view path,
                                                                      std::vector<std::string>* unread) override {
    if (calls_.fetch_add(1) + 1 == at_) cancel_();
    return MemoryFilesystemReader::GetChildrenFilesWithUnread(path, unread);
  }

 private:
  const int at_;
  CancelFunc cancel_;
  std::atomic<int> calls_{0};
};

// A context that ends while subtrees are being walked ends the walk on every
// thread with the cancellation error and no tree.
TEST(BuildTreeTest, CancellationDuringTheWalkEndsEveryThread) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    auto [ctx, cancel] = WithCancel(Background());
    CancellingReader fs(150, cancel);
    for (int a = 0; a < 10; ++a) {
      for (int b = 0; b < 10; ++b) {
        for (int c = 0; c < 5; ++c) {
          fs.AddFile("\\a" + std::to_string(a) + "\\b" + std::to_string(b) + "\\c" + std::to_string(c) + "\\f", "x");
        }
      }
    }
    auto [root, err] = BuildTree(ctx, fs, nullptr, nullptr, threads);
    EXPECT_TRUE(err.SameAs(kErrCanceled)) << err.Text();
    EXPECT_EQ(root, nullptr);
  }
}

}  // namespace
}  // namespace strova::tree
