/*
 * Counts heap use, times benchmark runs, parses log lines and builds synthetic folder trees, and
 * it also walks those trees as a baseline to measure scans against. Global operator new and delete
 * are replaced so that, while g_counting is set, every block's usable size is added to g_live on
 * allocation and subtracted on free, with g_peak tracking the highest value reached. The accessors
 * near the middle read and reset those three atomics. Timing runs callables in rotated rounds and
 * reduces them to medians. The walks list folders with readdir and fstatat, either depth first on
 * one thread or split at the top levels across a thread pool.
 */
#include "bench/bench_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

// ---- counted heap -----------------------------------------------------------

namespace {
// Sum of the usable sizes of the blocks allocated minus those freed, adjusted only while
// g_counting is set.
std::atomic<int64_t> g_live{0};
// Highest g_live seen, raised only upward by Counted; SetPeakHeap and ResetHeap overwrite it.
std::atomic<int64_t> g_peak{0};
// Read with relaxed order on every allocation and free, so turning it on or off costs those paths
// only one load.
std::atomic<bool> g_counting{false};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// Throws on a null result so the replaced operator new never returns null. It counts
// malloc_usable_size rather than the requested size, so the allocator's rounding is included and
// the free in Uncounted subtracts the identical amount.
void* Counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) return p;
  const int64_t size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads peak when it fails, so the loop ends once another thread has
  // stored a peak at least as high as now, or once this store succeeds.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
// Null is ignored, as delete of null must be. The subtraction measures the block the same way
// Counted added it.
void Uncounted(void* p) {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  free(p);
}
// A zero size becomes 1 so a distinct non-null block comes back. A posix_memalign failure yields
// null, which Counted turns into bad_alloc. The block is later released with plain free, which
// accepts posix_memalign memory.
void* AlignedAlloc(size_t size, std::align_val_t al) {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(al), size == 0 ? 1 : size) != 0) p = nullptr;
  return p;
}

}  // namespace

// Zero-byte requests are raised to 1 byte, because malloc(0) may return null and Counted would
// then throw.
void* operator new(size_t n) { return Counted(malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return Counted(malloc(n == 0 ? 1 : n)); }
void* operator new(size_t n, std::align_val_t al) { return Counted(AlignedAlloc(n, al)); }
void* operator new[](size_t n, std::align_val_t al) { return Counted(AlignedAlloc(n, al)); }
// All eight delete forms ignore the size and alignment arguments, since free needs neither.
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Uncounted(p); }

#endif

namespace strova::bench {

// Exits without unwinding, so destructors of the caller's objects do not run.
void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgramName, what.c_str());
  std::exit(1);
}

// The leading space and trailing '=' stop a key from matching the tail of a longer one. For
// example, in " total_ms=12 send_ms=5" the key "send_ms" is found at " send_ms=", and strtoll
// starts key.size() + 2 characters later, returning 5.
int64_t Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// Each further search starts one character past the previous hit, so overlapping occurrences count
// separately; n = 0 gives the line of the first one.
std::string NthLine(const std::string& log, const std::string& text, int64_t n) {
  size_t at = log.find(text);
  for (int64_t i = 0; i < n && at != std::string::npos; ++i) at = log.find(text, at + 1);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  // Without a following line feed, the line runs to the end of the log.
  return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Every key rescans the whole log line by line, so the cost grows with keys times lines. Missing
// or negative fields count as 0. The output starts with a space before its first key, so Field can
// read every field from it, the first included.
std::string SumOfSenderLines(const std::string& log) {
  static const char* const kKeys[] = {"requests",  "block_bytes", "total_ms",        "input_wait_ms", "build_ms",
                                      "send_ms",   "ahead_ms",    "receipt_wait_ms", "hand_on_ms",    "record_ms"};
  std::string out;
  for (const char* key : kKeys) {
    int64_t sum = 0;
    bool any = false;
    for (int64_t n = 0;; ++n) {
      const std::string line = NthLine(log, kSenderLine, n);
      if (line.empty()) break;
      any = true;
      sum += std::max<int64_t>(0, Field(line, key));
    }
    if (!any) return "";
    out += " " + std::string(key) + "=" + std::to_string(sum);
  }
  return out;
}

// kReceiverLine ends in "requests=", so the count follows it directly and every field has the "
// key=" form that Field reads.
std::string ReceivedLine(int64_t requests, int64_t read_ms, int64_t store_ms, int64_t journal_ms,
                         int64_t digests_ms, int64_t receipt_ms) {
  char line[256];
  std::snprintf(line, sizeof line, "%s%lld read_ms=%lld store_ms=%lld journal_ms=%lld digests_ms=%lld receipt_ms=%lld",
                kReceiverLine, static_cast<long long>(requests), static_cast<long long>(read_ms),
                static_cast<long long>(store_ms), static_cast<long long>(journal_ms),
                static_cast<long long>(digests_ms), static_cast<long long>(receipt_ms));
  return line;
}

// The request counts are clamped to at least 1, so the per-request figures never divide by zero,
// or by -1 when the field is absent. Example: requests=4, send_ms=8, ahead_ms=4 and
// receipt_wait_ms=20 give a round trip of 8 ms, made of 2, 1 and 5 ms.
void PrintRoundTrips(const std::string& sender_line, const std::string& receiver_line) {
  const std::string& a = sender_line;
  const std::string& p = receiver_line;
  auto s = [](int64_t ms) { return static_cast<double>(ms) / 1000; };
  if (!a.empty()) {
    const int64_t requests = std::max<int64_t>(1, Field(a, "requests"));
    auto each = [&](int64_t ms) { return static_cast<double>(ms) / static_cast<double>(requests); };
    const int64_t send = Field(a, "send_ms"), ahead = Field(a, "ahead_ms"), wait = Field(a, "receipt_wait_ms");
    std::printf("  agent's sender: %lld requests (%.1f MB of blocks) in %.2f s; each request's round trip %.2f ms: "
                "send %.2f ms, building the next while its receipt is awaited %.2f ms, then waiting for the "
                "receipt %.2f ms; besides, in all: builds with no request in flight %.2f s, waits for the read "
                "stage %.2f s and for the acknowledge stage %.2f s; the sent-records %.2f s (within the builds)\n",
                static_cast<long long>(Field(a, "requests")), static_cast<double>(Field(a, "block_bytes")) / 1e6,
                s(Field(a, "total_ms")), each(send + ahead + wait), each(send), each(ahead), each(wait),
                s(Field(a, "build_ms")), s(Field(a, "input_wait_ms")), s(Field(a, "hand_on_ms")),
                s(Field(a, "record_ms")));
  }
  if (!p.empty()) {
    const int64_t requests = std::max<int64_t>(1, Field(p, "requests"));
    auto each = [&](int64_t ms) { return static_cast<double>(ms) / static_cast<double>(requests); };
    std::printf("  peer's receiving: %lld requests; each: from the last receipt to the request read whole %.2f ms, "
                "storing it %.2f ms",
                static_cast<long long>(Field(p, "requests")), each(Field(p, "read_ms")), each(Field(p, "store_ms")));
    // journal_ms and digests_ms are printed only when they are non-negative, matching the -1 that
    // ReceivedLine carries for a peer that keeps neither.
    if (Field(p, "journal_ms") >= 0) std::printf(" (its journal %.2f ms)", each(Field(p, "journal_ms")));
    std::printf(", its receipt %.2f ms", each(Field(p, "receipt_ms")));
    if (Field(p, "digests_ms") >= 0) {
      std::printf("; after the receipt, reading it into a message and starting its digests %.2f ms",
                  each(Field(p, "digests_ms")));
    }
    std::printf("\n");
  }
}

// Turning counting on or off leaves the counts as they are; ResetHeap zeroes them separately.
void SetHeapCounting(bool on) { g_counting.store(on); }
int64_t LiveHeap() { return g_live.load(); }
int64_t PeakHeap() { return g_peak.load(); }
void SetPeakHeap(int64_t peak) { g_peak.store(peak); }
void ResetHeap() {
  g_live.store(0);
  g_peak.store(0);
}

// ---- timing ------------------------------------------------------------------

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stays "unknown" when /proc/loadavg cannot be opened or read. Trailing line feeds are stripped so
// the text fits inside a report line.
std::string LoadAverage() {
  std::string out = "unknown";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) {
      out = buf;
      while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    std::fclose(f);
  }
  return out;
}

// On Linux ru_maxrss is reported in kilobytes; if getrusage fails, the zeroed struct yields 0.
int64_t MaxRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

namespace {

// User and system seconds of the whole process, covering every thread, as a pair.
std::pair<double, double> ProcessCpu() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}

}  // namespace

// RUSAGE_THREAD is Linux-specific. The seconds are summed and scaled first, then both microsecond
// parts are added.
int64_t ThreadCpuMicros() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

// The CPU reads sit outside the wall-clock bracket, so wall time excludes the two getrusage calls.
Timing TimeOnce(const std::function<void()>& fn) {
  const auto c0 = ProcessCpu();
  const auto t0 = Clock::now();
  fn();
  const double wall = Seconds(Clock::now() - t0);
  const auto c1 = ProcessCpu();
  return {wall, c1.first - c0.first, c1.second - c0.second};
}

// Round r starts at member r mod n, and each result is stored at the member's own index whatever
// order it ran in. Example: with n = 3, round 1 runs members 1, 2, 0. With n = 0 the inner loop
// never runs, so the modulo is never reached.
std::vector<std::vector<Timing>> Rotate(int repeat, const std::vector<std::function<void()>>& members) {
  std::vector<std::vector<Timing>> rounds;
  const size_t n = members.size();
  for (int r = 0; r < repeat; ++r) {
    std::vector<Timing> t(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t m = (static_cast<size_t>(r) + k) % n;
      t[m] = TimeOnce(members[m]);
    }
    rounds.push_back(std::move(t));
  }
  return rounds;
}

// Takes the vector by value, so sorting leaves the caller's copy untouched. An even count averages
// the middle two: {3,1,4,2} gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratio is the median of the per-round ratios b/a, which can differ from the median of b
// divided by the median of a. Pairing within a round cancels load that both members of that round
// shared.
Paired Pair(int repeat, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> ta, tb, ratio, bu, bs;
  for (const std::vector<Timing>& round : Rotate(repeat, {a, b})) {
    ta.push_back(round[0].wall);
    tb.push_back(round[1].wall);
    bu.push_back(round[1].user);
    bs.push_back(round[1].sys);
    ratio.push_back(round[1].wall / round[0].wall);
  }
  return {Median(ta), Median(tb), Median(ratio), Median(bu), Median(bs)};
}

// ---- the synthetic volumes -------------------------------------------------

std::string FolderName(int64_t i) { return (i % 3 == 0 ? "Project documents " : "dir") + std::to_string(i); }

// The suffix cycles every four files, so file 5 gets "-report-final-version.docx".
std::string FileName(int64_t j) {
  static const char* kinds[] = {".txt", "-report-final-version.docx", ".jpg", "_IMG_capture.png"};
  return "file" + std::to_string(j) + kinds[j % 4];
}

// Loops over short writes until every byte is written; a write returning 0 or less ends the
// program through Fail.
void WriteBenchFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) Fail("write " + path + ": " + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// One draw fills up to 8 bytes, and the last chunk copies only the n - i bytes that remain: n = 13
// takes two draws, copying 8 bytes and then 5.
std::string RandomContent(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = rng();
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return s;
}

// Folder i hangs below paths[(i - 1) / kFanOut], with paths[0] the root, so folders 1 to 10 sit in
// the root and 11 to 20 in folder 1. Files go only into folders, never the root, and folders must
// be positive because j % folders divides by it. mkdir fails when a name already exists, so the
// root must not already hold these names.
SmallFiles MakeSmallFiles(const std::string& root, int64_t files, int64_t folders) {
  SmallFiles v;
  std::vector<std::string> paths{root};
  for (int64_t i = 1; i <= folders; ++i) {
    const std::string p = paths[(i - 1) / kFanOut] + "/" + FolderName(i);
    if (mkdir(p.c_str(), 0755) != 0) Fail("mkdir " + p + ": " + std::strerror(errno));
    paths.push_back(p);
  }
  // The fixed seed makes the sizes and contents repeat on every run with the same arguments.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> size(4096, 1536);
  for (int64_t j = 0; j < files; ++j) {
    const std::string p = paths[1 + j % folders] + "/" + FileName(j);
    // Sizes are drawn around a mean of 4096 with a spread of 1536, then clamped to between 1 and
    // 16384 bytes. Each file's size draw comes before its content draws from the same generator.
    auto n = static_cast<size_t>(std::clamp(size(rng), 1.0, 16384.0));
    WriteBenchFile(p, RandomContent(rng, n));
    v.files.push_back(p);
    v.bytes += n;
  }
  return v;
}

namespace {

#ifndef SYS_getxattrat
// Used only when the system headers do not define it.
#define SYS_getxattrat 464
#endif

// What a scan must read of each entry beyond its stat: the ACL attribute,
// not following a link (and, of a folder, its default ACL), with the same
// one-name lookup the readers use. Its value is not looked at.
void ReadAclOf(int dirfd, const char* name, bool folder) {
  // The argument block getxattrat takes: the buffer address as a 64-bit value, its size and the
  // flags.
  struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  };
  static const char* const kAttrs[] = {"system.posix_acl_access", "system.posix_acl_default"};
  char buf[512];
  for (int i = 0; i < (folder ? 2 : 1); ++i) {
    const char* attr = kAttrs[i];
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), sizeof buf, 0};
    // Only ENOSYS triggers the fallback, which goes through the /proc/self/fd path with lgetxattr
    // so that a final link is not followed. Other errors, such as an entry without an ACL, are
    // ignored just as the value is.
    if (::syscall(SYS_getxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args) < 0 &&
        errno == ENOSYS) {
      char proc[300];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d/%s", dirfd, name);
      ::lgetxattr(proc, attr, buf, sizeof buf);
    }
  }
}

// Takes ownership of fd: closedir closes it after fdopendir succeeds, and it is closed here when
// fdopendir fails. Entries are counted even when their stat fails. Each recursion level keeps one
// DIR open.
int64_t RawWalkFolder(int fd, bool acl) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  int64_t n = 0;
  struct stat st {};
  while (const struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    ++n;
    if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (acl && !S_ISLNK(st.st_mode)) ReadAclOf(dirfd(d), name, S_ISDIR(st.st_mode));
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the name became a link after fstatat.
      int child = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) n += RawWalkFolder(child, acl);
    }
  }
  closedir(d);
  return n;
}

}  // namespace

// The 1 counts the root itself. The root is opened without O_NOFOLLOW, so a linked root is
// followed.
int64_t RawWalk(const std::string& root, bool acl) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) Fail("stat " + root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open " + root);
  return 1 + RawWalkFolder(fd, acl);
}

// Lists up to three levels breadth first on this thread, stopping early once the frontier holds at
// least 16 folders per thread; with 4 threads that is 64. The frontier folders were counted when
// they were listed, and the workers count only their contents.
int64_t RawWalkThreads(const std::string& root, unsigned threads, bool acl) {
  if (threads <= 1) return RawWalk(root, acl);
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) Fail("stat " + root);
  // The top levels breadth first on this thread, as the tree building splits
  // its walk, then whole subtrees taken by the threads in turn.
  constexpr size_t kSubtreesPerThread = 16;
  constexpr size_t kMaxSplitDepth = 3;
  int64_t n = 1;
  std::vector<std::string> frontier{root};
  for (size_t depth = 0; depth < kMaxSplitDepth && !frontier.empty() && frontier.size() < kSubtreesPerThread * threads;
       ++depth) {
    std::vector<std::string> next;
    for (const std::string& folder : frontier) {
      DIR* d = opendir(folder.c_str());
      if (d == nullptr) continue;
      while (const struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        ++n;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (acl && !S_ISLNK(st.st_mode)) ReadAclOf(dirfd(d), name, S_ISDIR(st.st_mode));
        if (S_ISDIR(st.st_mode)) next.push_back(folder + "/" + name);
      }
      closedir(d);
    }
    frontier = std::move(next);
  }
  std::atomic<size_t> next_subtree{0};
  std::atomic<int64_t> total{n};
  auto work = [&] {
    int64_t mine = 0;
    for (;;) {
      const size_t i = next_subtree.fetch_add(1, std::memory_order_relaxed);
      if (i >= frontier.size()) break;
      // Workers claim frontier folders by index through the atomic counter, so each subtree is
      // walked exactly once.
      int fd = open(frontier[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) mine += RawWalkFolder(fd, acl);
    }
    // Each worker adds its total once, after it runs out of subtrees.
    total.fetch_add(mine);
  };
  {
    // The calling thread works too, so threads - 1 jthreads are started. Leaving the scope joins
    // them before total is read.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }  // joined
  return total.load();
}

}  // namespace strova::bench
