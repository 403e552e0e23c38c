// Change-detection benchmark: times an incremental backup's scan against
// the raw walk of the same folder (readdir plus one fstatat per entry, single
// thread: the floor no scan can go below), beside the same walk that also
// reads each entry's ACL as a scan must, and the tree database's cost per
// stored row and per tree hash.
//
//   tree_bench [--files N] [--folders M] [--repeat R] [--batch B] [--tmp PATH] [--keep]
//              [--volume PATH]
//   tree_bench --dir PATH [--repeat R]
//   ... [--scan-only N [--threads T]]: only N unchanged scans after the first
//   store, for a profiler
//
// Without --dir a synthetic volume is created (below --tmp, default the
// system's temporary folder), or with --volume the one an earlier run of
// the same size kept (--keep) is used again; with --dir an existing tree is scanned read
// only (its tree database is kept in a temporary folder), and the rows that
// change files are left out.
//
// Ratios are medians over R pairs of runs, the two members of each pair
// alternating in order, so that both see the same load and cache state on a
// busy machine. Memory is measured two ways: the live C++ heap (every
// operator new/delete of this program is counted with the allocator's real
// block sizes) at its peak during building and comparing, and the growth of
// the process's maximum resident set size across the first build. The
// program fails (exit 1) when a result is wrong, never because of a timing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/context.h"
#include "filesystem/paths.h"
#include "filesystem/reader.h"
#include "tree/build_tree.h"
#include "tree/default_exclusions.h"
#include "tree/matcher/pattern_trie.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::bench {

const char* const kProgramName = "tree_bench";

namespace {

struct Options {
  int64_t files = 200000;
  int64_t folders = 20000;
  int repeat = 5;
  int64_t batch = 3600;  // rows per acknowledged batch of the backup pipeline
  std::string dir;       // an existing tree, scanned read only
  std::string tmp;       // where the synthetic volume and the databases go
  std::string volume;    // a synthetic volume kept (--keep) by an earlier run of the same size
  bool keep = false;
  int scan_only = 0;     // only that many unchanged scans after the first store (for profiling)
  unsigned threads = 0;  // walk threads of those scans (0: the default)
};

void Check(const Error& err, const char* step) {
  if (err) Fail(std::string(step) + ": " + err.Text());
}

struct Layout {
  std::vector<std::string> folder_paths;  // platform paths, [0] is the root
  std::vector<std::string> file_paths;
};

Layout MakeVolume(const std::string& root, const Options& o, bool create = true) {
  Layout l;
  l.folder_paths.push_back(root);
  for (int64_t i = 1; i <= o.folders; ++i) {
    const std::string p = l.folder_paths[(i - 1) / kFanOut] + "/" + FolderName(i);
    if (create && mkdir(p.c_str(), 0755) != 0) Fail("mkdir " + p + ": " + std::strerror(errno));
    l.folder_paths.push_back(p);
  }
  std::mt19937_64 rng(42);
  for (int64_t j = 0; j < o.files; ++j) {
    const std::string p = l.folder_paths[1 + j % o.folders] + "/" + FileName(j);
    l.file_paths.push_back(p);
    if (!create) continue;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + p + ": " + std::strerror(errno));
    // Sparse sizes up to 1 MiB, so some files are tracked block by block.
    if (ftruncate(fd, static_cast<off_t>(rng() % (1 << 20))) != 0) Fail("truncate " + p);
    close(fd);
  }
  return l;
}

// Every folder listed and every entry's metadata read through the reader,
// nothing built.
int64_t ReaderWalk(filesystem::FilesystemReader& reader) {
  auto [root, err] = reader.GetFile("\\");
  Check(err, "stat root");
  int64_t entries = 1;
  std::vector<std::string> stack{"\\"};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    auto [list, lerr] = reader.GetChildrenFiles(path);
    if (lerr) continue;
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

int64_t g_read_errors = 0;

tree::NodePtr Build(filesystem::FilesystemReader& reader, const tree::PathFilter* filter, bool strict,
                    unsigned threads = 0) {
  int64_t read_errors = 0;
  auto [root, err] = tree::BuildTree(Background(), reader, filter, &read_errors, threads);
  Check(err, "build");
  if (strict && read_errors != 0) Fail("unreadable entries in the synthetic volume");
  g_read_errors = read_errors;
  return std::move(root);
}

tree::ChangeList Compare(tree::Node* root, tree::VolumeIndexProvider& db) {
  auto [list, err] = tree::CompareTree(Background(), root, db);
  Check(err, "compare");
  return std::move(list);
}

std::unique_ptr<tree::VolumeIndexProvider> OpenDb(const std::string& mount) {
  // The tree database wants an existing mount point.
  mkdir(mount.c_str(), 0700);
  auto [db, err] = tree::CreateSQLiteTreeDataProvider(mount);
  Check(err, "open tree database");
  return std::move(db);
}

// The hash the two aggregate statements give, computed from scratch.
std::string FullTreeHash(tree::VolumeIndexProvider& db) {
  auto* sql = dynamic_cast<tree::SQLiteTreeDataProvider*>(&db);
  if (sql == nullptr) Fail("not a SQLite tree database");
  auto [h, err] = sql->TreeHashV2();
  Check(err, "tree hash statements");
  return h;
}

struct BatchedStore {
  double first_rows_us = 0;  // per row, the first tenth of the batches
  double last_rows_us = 0;   // per row, the last tenth
  double first_hash_ms = 0;  // per tree hash, the first tenth
  double last_hash_ms = 0;   // per tree hash, the last tenth
  double total_s = 0;
  std::string hash;
};

// Stores the items as the backup's acknowledge stage does: one transaction
// per batch, and the tree hash after each.
BatchedStore StoreInBatches(const std::vector<tree::Item>& items, tree::VolumeIndexProvider& db, int64_t batch) {
  std::vector<double> row_us, hash_ms;
  const auto t0 = Clock::now();
  std::string hash;
  for (size_t at = 0; at < items.size(); at += static_cast<size_t>(batch)) {
    const size_t n = std::min(items.size() - at, static_cast<size_t>(batch));
    std::span<const tree::Item> part(items.data() + at, n);
    const double s = TimeOnce([&] {
      Check(db.WithTransaction([&] { return tree::SerializeChanges(Background(), part, db); }), "store batch");
    }).wall;
    row_us.push_back(s * 1e6 / static_cast<double>(n));
    hash_ms.push_back(TimeOnce([&] {
      auto [h, err] = db.GetTreeHash();
      Check(err, "tree hash");
      hash = h;
    }).wall * 1e3);
  }
  BatchedStore out;
  out.total_s = Seconds(Clock::now() - t0);
  const size_t tenth = std::max<size_t>(1, row_us.size() / 10);
  auto head = [&](const std::vector<double>& v) { return Median({v.begin(), v.begin() + static_cast<long>(tenth)}); };
  auto tail = [&](const std::vector<double>& v) { return Median({v.end() - static_cast<long>(tenth), v.end()}); };
  out.first_rows_us = head(row_us);
  out.last_rows_us = tail(row_us);
  out.first_hash_ms = head(hash_ms);
  out.last_hash_ms = tail(hash_ms);
  out.hash = hash;
  return out;
}

int Run(const Options& o) {
  const bool synthetic = o.dir.empty();
  std::string base = o.tmp.empty() ? std::filesystem::temp_directory_path().string() : o.tmp;
  std::string tmpl = base + "/tree-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp in " + base);
  std::string volume = !synthetic ? o.dir : !o.volume.empty() ? o.volume : tmpl + "/volume";
  while (volume.size() > 1 && volume.back() == '/') volume.pop_back();

  Layout layout;
  if (synthetic && !o.volume.empty()) {
    layout = MakeVolume(volume, o, false);
  } else if (synthetic) {
    mkdir(volume.c_str(), 0755);
    const double t = TimeOnce([&] { layout = MakeVolume(volume, o); }).wall;
    std::printf("created %lld files in %lld folders in %.1f s\n", static_cast<long long>(o.files),
                static_cast<long long>(o.folders), t);
  }
  std::printf("volume: %s\n", volume.c_str());
  std::printf("load average at start: %s\n", LoadAverage().c_str());

  auto reader = filesystem::CreateSnapshotlessFilesystemReader(volume + "/");
  // The databases live outside the walked tree, so storing them does not
  // change what is walked.
  auto db = OpenDb(tmpl + "/db/");

  // Warm the page cache, then count.
  const int64_t entries = RawWalk(volume);
  ReaderWalk(*reader);

  // First build: memory, then store everything as a first backup would.
  SetHeapCounting(true);
  const int64_t rss0 = MaxRssKiB();
  const int64_t heap0 = LiveHeap();
  SetPeakHeap(heap0);
  tree::NodePtr root = Build(*reader, nullptr, synthetic);
  const int64_t nodes = CountNodes(*root);
  if (synthetic && nodes != entries) {
    Fail("tree has " + std::to_string(nodes) + " nodes for " + std::to_string(entries) + " entries");
  }
  const int64_t heap_tree = LiveHeap() - heap0;
  const int64_t rss_build_kib = MaxRssKiB() - rss0;

  tree::ChangeList all;
  const double compare_empty = TimeOnce([&] { all = Compare(root.get(), *db); }).wall;
  if (static_cast<int64_t>(all.changes.size()) != nodes) Fail("first comparison is not all added");
  const int64_t heap_peak_first = PeakHeap() - heap0;
  SetHeapCounting(false);
  std::vector<tree::Item> items(all.changes.begin(), all.changes.end());
  const double store = TimeOnce([&] {
    Check(db->WithTransaction([&] { return tree::SerializeChanges(Background(), items, *db); }), "store");
  }).wall;
  std::string hash_first;
  const double hash_full_ms = TimeOnce([&] { hash_first = FullTreeHash(*db); }).wall * 1e3;

  // The same rows again, in batches with the tree hash after each, into a
  // second database: the identifiers come out the same, so must the hash.
  for (tree::Change& c : all.changes) c.Node->ID.store(-1);
  BatchedStore batched;
  {
    auto db2 = OpenDb(tmpl + "/db2/");
    batched = StoreInBatches(items, *db2, o.batch);
    const std::string full = FullTreeHash(*db2);
    if (batched.hash != full) Fail("tree hash after the batches " + batched.hash + " differs from the statements' " + full);
    if (full != hash_first) Fail("batched store gave another tree hash than the single store");
    Check(db2->Close(), "close second tree database");
  }
  items.clear();
  all = {};
  root.reset();

  if (o.scan_only > 0) {
    // Nothing but unchanged scans, so that a profiler sees them alone.
    std::vector<double> walls;
    for (int i = 0; i < o.scan_only; ++i) {
      const Timing t = TimeOnce([&] {
        tree::NodePtr r = Build(*reader, nullptr, synthetic, o.threads);
        tree::ChangeList list = Compare(r.get(), *db);
        if (synthetic && !list.changes.empty()) Fail("unchanged volume reported changes");
      });
      walls.push_back(t.wall);
    }
    std::printf("unchanged scans on %u threads: median %.3f s over %d\n", o.threads, Median(walls), o.scan_only);
    Check(db->Close(), "close tree database");
    if (!o.keep) std::filesystem::remove_all(tmpl);
    return 0;
  }

  // Unchanged volume: build + compare (and freeing the tree), as an
  // incremental backup does.
  auto scan = [&](bool expect_none, unsigned threads = 0) {
    return [&, expect_none, threads] {
      tree::NodePtr r = Build(*reader, nullptr, synthetic, threads);
      tree::ChangeList list = Compare(r.get(), *db);
      if (expect_none && !list.changes.empty()) {
        Fail("unchanged volume reported " + std::to_string(list.changes.size()) + " changes");
      }
    };
  };
  auto raw = [&] {
    if (RawWalk(volume) != entries) Fail("raw walk saw a different tree");
  };
  SetHeapCounting(true);
  ResetHeap();
  scan(synthetic)();
  const int64_t heap_peak_scan = PeakHeap();
  SetHeapCounting(false);
  const unsigned threads = tree::DefaultWalkThreads();
  auto raw_threads = [&] {
    if (RawWalkThreads(volume, threads) != entries) Fail("raw walk on threads saw a different tree");
  };
  // The default walk against a raw walk with as many threads.
  const Paired same = Pair(o.repeat, raw_threads, scan(synthetic));
  const Paired raw_threaded = Pair(o.repeat, raw, raw_threads);
  const Paired raw_threads_acl = Pair(o.repeat, raw_threads, [&] {
    if (RawWalkThreads(volume, threads, true) != entries) {
      Fail("raw walk on threads with ACL reads saw a different tree");
    }
  });
  const Paired same_one = Pair(o.repeat, raw, scan(synthetic, 1));
  const Paired reader_walk = Pair(o.repeat, raw, [&] { ReaderWalk(*reader); });
  const Paired raw_acl = Pair(o.repeat, raw, [&] {
    if (RawWalk(volume, true) != entries) Fail("raw walk with ACL reads saw a different tree");
  });
  const Paired build_only = Pair(o.repeat, raw, [&] { Build(*reader, nullptr, synthetic); });

  Paired changed{};
  size_t changed_files = 0;
  size_t changed_reported = 0;
  if (synthetic) {
    // 1% of the files changed (new modification time).
    std::mt19937_64 rng(7);
    std::vector<size_t> picks(layout.file_paths.size());
    for (size_t i = 0; i < picks.size(); ++i) picks[i] = i;
    std::shuffle(picks.begin(), picks.end(), rng);
    const size_t want = std::max<size_t>(1, layout.file_paths.size() / 100);
    for (size_t i = 0; i < want; ++i) {
      // Times not seen before, also on a kept volume touched by an earlier run.
      struct timespec ts[2] = {{0, UTIME_OMIT}, {time(nullptr) + static_cast<time_t>(i), 0}};
      if (utimensat(AT_FDCWD, layout.file_paths[picks[i]].c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) Fail("touch");
    }
    changed = Pair(o.repeat, raw, [&] {
      tree::NodePtr r = Build(*reader, nullptr, true);
      tree::ChangeList list = Compare(r.get(), *db);
      changed_reported = list.changes.size();
      changed_files = 0;
      for (const tree::Change& c : list.changes) {
        if (c.Type != tree::NODE_DATA_CHANGED) Fail("unexpected change " + c.Type.String() + " " + c.Node->Path());
        if (c.Node->Children.empty()) ++changed_files;
      }
    });
    if (changed_files != want) {
      Fail("reported " + std::to_string(changed_files) + " changed files, expected " + std::to_string(want));
    }
  }

  const double n = static_cast<double>(nodes);
  std::printf("\nentries: %lld (raw walk), nodes: %lld, unreadable: %lld\n", static_cast<long long>(entries),
              static_cast<long long>(nodes), static_cast<long long>(g_read_errors));
  std::printf("medians of %d alternated pairs, each against the raw walk (readdir + fstatat, one thread)\n"
              "unless the row names the raw walk on %u threads\n",
              o.repeat, threads);
  std::printf("the walk uses %u threads unless told; CPU seconds are the whole process's\n", threads);
  std::printf("%-42s %8s %8s %7s %8s %8s\n", "work", "raw s", "work s", "ratio", "user s", "sys s");
  auto row = [](const char* name, const Paired& p) {
    std::printf("%-42s %8.3f %8.3f %7.2f %8.3f %8.3f\n", name, p.a, p.b, p.ratio, p.b_user, p.b_sys);
  };
  const Paired raw_raw = Pair(o.repeat, raw, raw);
  row("raw walk (against itself)", raw_raw);
  row("raw walk + each entry's ACL read", raw_acl);
  row("reader walk (metadata, nothing built)", reader_walk);
  row("BuildTree", build_only);
  row("BuildTree + CompareTree, unchanged, 1 thread", same_one);
  if (synthetic) row("BuildTree + CompareTree, 1% files changed", changed);
  row("raw walk on the walk's threads", raw_threaded);
  std::printf("against the raw walk on %u threads:\n", threads);
  row("raw walk + each entry's ACL read", raw_threads_acl);
  row("BuildTree + CompareTree, unchanged", same);
  std::printf("\n%-50s %9.3f s\n", "CompareTree against an empty database", compare_empty);
  std::printf("%-50s %9.3f s %7.2f us/row\n", "first store, one transaction", store, store * 1e6 / n);
  std::printf("%-50s %9.3f s\n", "first store in batches, with the hash after each", batched.total_s);
  std::printf("%-50s %9.2f us/row (first tenth) %7.2f us/row (last tenth)\n",
              "  store per row in a batch", batched.first_rows_us, batched.last_rows_us);
  std::printf("%-50s %9.3f ms (first tenth) %7.3f ms (last tenth)\n", "  tree hash after a batch",
              batched.first_hash_ms, batched.last_hash_ms);
  std::printf("%-50s %9.3f ms\n", "tree hash by the two statements, whole database", hash_full_ms);
  if (synthetic) {
    std::printf("1%% changed: %zu files of %zu, %zu changes reported\n", changed_files, layout.file_paths.size(),
                changed_reported);
  }
  if (kCountedHeap) {
    std::printf("tree heap: %.1f bytes/node; peak heap during build + compare: %.1f bytes/node\n",
                static_cast<double>(heap_tree) / n,
                static_cast<double>(std::max(heap_peak_first, heap_peak_scan)) / n);
  }
  std::printf("max RSS growth over the first build: %.1f bytes/node\n",
              static_cast<double>(rss_build_kib) * 1024.0 / n);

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
    } else if (a == "--batch") {
      o.batch = std::stoll(next());
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--volume") {
      o.volume = next();
    } else if (a == "--tmp") {
      o.tmp = next();
    } else if (a == "--scan-only") {
      o.scan_only = std::stoi(next());
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(next()));
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: tree_bench [--files N] [--folders M] [--repeat R] [--batch B] [--tmp PATH] [--keep]\n"
                   "                  [--volume PATH (kept by an earlier run of the same size)]\n"
                   "       tree_bench --dir PATH [--repeat R] [--batch B] [--tmp PATH]\n"
                   "       either with [--scan-only N [--threads T]]\n");
      return 2;
    }
  }
  if (o.files < 1 || o.folders < 1 || o.repeat < 1 || o.batch < 1) strova::bench::Fail("sizes must be positive");
  return strova::bench::Run(o);
}
