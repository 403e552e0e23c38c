// Change-detection benchmark: builds a synthetic volume on disk, stores its
// tree, and times the stages of an incremental backup's scan against the
// bare metadata walk of the same tree through the same reader (the floor no
// scan can go below).
//
//   tree_bench [--files N] [--folders M] [--repeat R] [--dir PATH] [--keep]
//
// Timings are wall-clock, best and median of R runs on a warm page cache.
// Memory is measured two ways: the live C++ heap (every operator new/delete
// of this program is counted with the allocator's real block sizes) at its
// peak during building and comparing, and the growth of the process's
// maximum resident set size across the first build. The program fails (exit
// 1) when a result is wrong, never because of a timing.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/context.h"
#include "filesystem/paths.h"
#include "filesystem/reader.h"
#include "tree/build_tree.h"
#include "tree/default_exclusions.h"
#include "tree/matcher/pattern_trie.h"
#include "tree/sqlite_tree_data_provider.h"

// ---- counted heap -----------------------------------------------------------

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  free(p);
}
void* AlignedAlloc(size_t size, std::align_val_t al) {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(al), size == 0 ? 1 : size) != 0) p = nullptr;
  return p;
}
}  // namespace

void* operator new(size_t n) { return Counted(malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return Counted(malloc(n == 0 ? 1 : n)); }
void* operator new(size_t n, std::align_val_t al) { return Counted(AlignedAlloc(n, al)); }
void* operator new[](size_t n, std::align_val_t al) { return Counted(AlignedAlloc(n, al)); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Uncounted(p); }

namespace strova::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int64_t files = 200000;
  int64_t folders = 20000;
  int repeat = 3;
  std::string dir;
  bool keep = false;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tree_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* step) {
  if (err) Fail(std::string(step) + ": " + err.Text());
}

int64_t MaxRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time (user + system) of the calling thread: steadier than wall time
// on a machine that is busy with other work.
double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Timing {
  double best = 0;
  double median = 0;
  double cpu_best = 0;
};

Timing Time(int repeat, const std::function<void()>& fn) {
  std::vector<double> runs;
  std::vector<double> cpu;
  for (int i = 0; i < repeat; ++i) {
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    fn();
    runs.push_back(Seconds(Clock::now() - t0));
    cpu.push_back(CpuSeconds() - c0);
  }
  std::sort(runs.begin(), runs.end());
  std::sort(cpu.begin(), cpu.end());
  return {runs.front(), runs[runs.size() / 2], cpu.front()};
}

// Folder i (1-based; 0 is the root) sits below folder (i - 1) / kFanOut, so
// 20000 folders make a tree five levels deep. Names vary in length like real
// ones do, some beyond the short-string size.
constexpr int64_t kFanOut = 10;

std::string FolderName(int64_t i) { return (i % 3 == 0 ? "Project documents " : "dir") + std::to_string(i); }
std::string FileName(int64_t j) {
  static const char* kinds[] = {".txt", "-report-final-version.docx", ".jpg", "_IMG_capture.png"};
  return "file" + std::to_string(j) + kinds[j % 4];
}

struct Layout {
  std::vector<std::string> folder_paths;  // platform paths, [0] is the root
  std::vector<std::string> file_paths;
};

Layout MakeVolume(const std::string& root, const Options& o) {
  Layout l;
  l.folder_paths.push_back(root);
  for (int64_t i = 1; i <= o.folders; ++i) {
    const std::string p = l.folder_paths[(i - 1) / kFanOut] + "/" + FolderName(i);
    if (mkdir(p.c_str(), 0755) != 0) Fail("mkdir " + p + ": " + std::strerror(errno));
    l.folder_paths.push_back(p);
  }
  std::mt19937_64 rng(42);
  for (int64_t j = 0; j < o.files; ++j) {
    const std::string p = l.folder_paths[1 + j % o.folders] + "/" + FileName(j);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + p + ": " + std::strerror(errno));
    // Sparse sizes up to 1 MiB, so some files are tracked block by block.
    if (ftruncate(fd, static_cast<off_t>(rng() % (1 << 20))) != 0) Fail("truncate " + p);
    close(fd);
    l.file_paths.push_back(p);
  }
  return l;
}

// The floor: every folder listed and every entry's metadata read through the
// reader, nothing built.
int64_t BareWalk(filesystem::FilesystemReader& reader) {
  auto [root, err] = reader.GetFile("\\");
  Check(err, "stat root");
  int64_t entries = 1;
  std::vector<std::string> stack{"\\"};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    auto [list, lerr] = reader.GetChildrenFiles(path);
    Check(lerr, "list");
    for (const filesystem::FileInfo& fi : list) {
      ++entries;
      if (fi.Type == filesystem::FILE_DIRECTORY) stack.push_back(path == "\\" ? "\\" + fi.Name : path + "\\" + fi.Name);
    }
  }
  return entries;
}

int64_t CountNodes(const tree::Node& root) {
  int64_t n = 0;
  std::vector<const tree::Node*> stack{&root};
  while (!stack.empty()) {
    const tree::Node* x = stack.back();
    stack.pop_back();
    ++n;
    for (const tree::NodePtr& c : x->Children) stack.push_back(c.get());
  }
  return n;
}

tree::NodePtr Build(filesystem::FilesystemReader& reader, const tree::PathFilter* filter) {
  int64_t read_errors = 0;
  auto [root, err] = tree::BuildTree(Background(), reader, filter, &read_errors);
  Check(err, "build");
  if (read_errors != 0) Fail("unreadable entries in the synthetic volume");
  return std::move(root);
}

tree::ChangeList Compare(tree::Node* root, tree::VolumeIndexProvider& db) {
  auto [list, err] = tree::CompareTree(Background(), root, db);
  Check(err, "compare");
  return std::move(list);
}

int Run(const Options& o) {
  std::string base = o.dir.empty() ? std::filesystem::temp_directory_path().string() : o.dir;
  std::string tmpl = base + "/tree-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp in " + base);
  const std::string volume = tmpl + "/volume";
  const std::string dbmount = tmpl + "/db/";
  mkdir(volume.c_str(), 0755);

  std::printf("volume: %s\n", volume.c_str());
  auto t0 = Clock::now();
  Layout layout = MakeVolume(volume, o);
  std::printf("created %lld files in %lld folders in %.1f s\n", static_cast<long long>(o.files),
              static_cast<long long>(o.folders), Seconds(Clock::now() - t0));

  auto reader = filesystem::CreateSnapshotlessFilesystemReader(volume + "/");
  // The database lives outside the walked tree, so storing it does not
  // change what is walked.
  auto [db, dberr] = tree::CreateSQLiteTreeDataProvider(dbmount);
  Check(dberr, "open tree database");

  // Warm the page cache once, then the floor.
  const int64_t entries = BareWalk(*reader);
  Timing walk = Time(o.repeat, [&] {
    if (BareWalk(*reader) != entries) Fail("walk saw a different tree");
  });

  // First build: memory, then store everything as a first backup would.
  const int64_t rss0 = MaxRssKiB();
  const int64_t heap0 = g_live.load();
  g_peak.store(heap0);
  tree::NodePtr root = Build(*reader, nullptr);
  const int64_t nodes = CountNodes(*root);
  if (nodes != entries) Fail("tree has " + std::to_string(nodes) + " nodes for " + std::to_string(entries) + " entries");
  const int64_t heap_tree = g_live.load() - heap0;
  const int64_t heap_peak_build = g_peak.load() - heap0;
  const int64_t rss_build_kib = MaxRssKiB() - rss0;

  t0 = Clock::now();
  tree::ChangeList all = Compare(root.get(), *db);
  const double compare_empty = Seconds(Clock::now() - t0);
  if (static_cast<int64_t>(all.Changes.size()) != nodes) Fail("first comparison is not all added");
  const int64_t heap_peak_first = g_peak.load() - heap0;
  t0 = Clock::now();
  {
    std::vector<tree::Item> items(all.Changes.begin(), all.Changes.end());
    Check(db->WithTransaction([&] { return tree::SerializeChanges(Background(), items, *db); }), "store");
  }
  const double store = Seconds(Clock::now() - t0);
  all = {};
  root.reset();

  // Unchanged volume: build + compare, as an incremental backup does.
  Timing build = Time(o.repeat, [&] { Build(*reader, nullptr); });
  g_peak.store(g_live.load());
  const int64_t heap1 = g_live.load();
  double compare_same = 0;
  Timing scan_same = Time(o.repeat, [&] {
    tree::NodePtr r = Build(*reader, nullptr);
    const auto c0 = Clock::now();
    tree::ChangeList none = Compare(r.get(), *db);
    compare_same = Seconds(Clock::now() - c0);
    if (!none.Changes.empty()) Fail("unchanged volume reported " + std::to_string(none.Changes.size()) + " changes");
  });
  const int64_t heap_peak_scan = g_peak.load() - heap1;

  // The same scan paired with a walk right before it, so that both see the
  // same load on a busy machine; the median of the per-pair ratios.
  std::vector<double> ratio_wall;
  std::vector<double> ratio_cpu;
  for (int i = 0; i < o.repeat; ++i) {
    Timing w = Time(1, [&] { BareWalk(*reader); });
    Timing sc = Time(1, [&] {
      tree::NodePtr r = Build(*reader, nullptr);
      if (!Compare(r.get(), *db).Changes.empty()) Fail("unchanged volume reported changes");
    });
    ratio_wall.push_back(sc.best / w.best);
    ratio_cpu.push_back(sc.cpu_best / w.cpu_best);
  }
  std::sort(ratio_wall.begin(), ratio_wall.end());
  std::sort(ratio_cpu.begin(), ratio_cpu.end());

  // With the backup's default exclusions in force.
  auto excl = std::make_shared<matcher::PatternTrie>(
      matcher::NewPatternTrie(filesystem::GetRelativePaths(volume + "/", tree::BuiltInVolumeExclusions())));
  tree::PathFilter filter{nullptr, excl};
  Timing build_filtered = Time(o.repeat, [&] { Build(*reader, &filter); });

  // 1% of the files changed (new modification time).
  std::mt19937_64 rng(7);
  std::vector<size_t> picks(layout.file_paths.size());
  for (size_t i = 0; i < picks.size(); ++i) picks[i] = i;
  std::shuffle(picks.begin(), picks.end(), rng);
  const size_t changed = std::max<size_t>(1, layout.file_paths.size() / 100);
  for (size_t i = 0; i < changed; ++i) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000000 + static_cast<time_t>(i), 0}};
    if (utimensat(AT_FDCWD, layout.file_paths[picks[i]].c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) Fail("touch");
  }
  double compare_changed = 0;
  size_t changed_reported = 0;
  size_t changed_files = 0;
  Timing scan_changed = Time(o.repeat, [&] {
    tree::NodePtr r = Build(*reader, nullptr);
    const auto c0 = Clock::now();
    tree::ChangeList list = Compare(r.get(), *db);
    compare_changed = Seconds(Clock::now() - c0);
    changed_reported = list.Changes.size();
    changed_files = 0;
    for (const tree::Change& c : list.Changes) {
      if (c.Type != tree::NODE_DATA_CHANGED) Fail("unexpected change " + c.Type.String() + " " + c.Node->Path());
      if (c.Node->Children.empty()) ++changed_files;
    }
  });
  if (changed_files != changed) {
    Fail("reported " + std::to_string(changed_files) + " changed files, expected " + std::to_string(changed));
  }

  const double per_node_tree = static_cast<double>(heap_tree) / static_cast<double>(nodes);
  const double per_node_peak =
      static_cast<double>(std::max(heap_peak_first, heap_peak_scan)) / static_cast<double>(nodes);
  std::printf("\nentries (nodes): %lld\n", static_cast<long long>(nodes));
  std::printf("%-44s %9s %9s %9s\n", "stage", "best s", "median s", "cpu s");
  auto row = [](const char* name, Timing t) {
    std::printf("%-44s %9.3f %9.3f %9.3f\n", name, t.best, t.median, t.cpu_best);
  };
  row("bare metadata walk (floor)", walk);
  row("BuildTree", build);
  row("BuildTree with default exclusions", build_filtered);
  row("BuildTree + CompareTree, unchanged", scan_same);
  row("BuildTree + CompareTree, 1% files changed", scan_changed);
  std::printf("%-44s %9.6f\n", "CompareTree alone, unchanged (last run)", compare_same);
  std::printf("%-44s %9.3f\n", "CompareTree alone, 1% changed (last run)", compare_changed);
  std::printf("%-44s %9.3f\n", "CompareTree against an empty database", compare_empty);
  std::printf("%-44s %9.3f\n", "SerializeChanges of the whole tree", store);
  std::printf("\nunchanged scan / walk: %.2fx (best), %.2fx (median), %.2fx (cpu)\n", scan_same.best / walk.best,
              scan_same.median / walk.median, scan_same.cpu_best / walk.cpu_best);
  std::printf("unchanged scan / walk, paired runs, median: %.2fx wall, %.2fx cpu\n",
              ratio_wall[ratio_wall.size() / 2], ratio_cpu[ratio_cpu.size() / 2]);
  std::printf("1%% changed: %zu files of %zu, %zu changes reported\n", changed_files, layout.file_paths.size(),
              changed_reported);
  std::printf("tree heap: %.1f bytes/node; peak heap during build + compare: %.1f bytes/node\n", per_node_tree,
              per_node_peak);
  std::printf("max RSS growth over the first build: %.1f bytes/node\n",
              static_cast<double>(rss_build_kib) * 1024.0 / static_cast<double>(nodes));
  std::printf("(peak heap during the first build alone: %.1f bytes/node)\n",
              static_cast<double>(heap_peak_build) / static_cast<double>(nodes));

  Check(db->Close(), "close tree database");
  if (!o.keep) std::filesystem::remove_all(tmpl);
  return 0;
}

}  // namespace
}  // namespace strova::bench

int main(int argc, char** argv) {
  strova::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) strova::bench::Fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--files") {
      o.files = std::stoll(next());
    } else if (a == "--folders") {
      o.folders = std::stoll(next());
    } else if (a == "--repeat") {
      o.repeat = std::stoi(next());
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: tree_bench [--files N] [--folders M] [--repeat R] [--dir PATH] [--keep]\n");
      return 2;
    }
  }
  if (o.files < 1 || o.folders < 1 || o.repeat < 1) strova::bench::Fail("sizes must be positive");
  return strova::bench::Run(o);
}
