// Backup pipeline benchmark: whole backups (approval, registration, tree
// building and comparison, the read, send and acknowledge stages, the
// completions) of a synthetic volume against an in-process peer whose
// storage service receives and discards the data. The agent's side sends
// through its throttling relay, unlimited, as the agent does.
//
//   backup_bench [--files N] [--folders M] [--large K] [--large-mib S]
//                [--repeat R] [--tmp PATH]
//   backup_bench --dir PATH [--repeat R] [--tmp PATH]
//
// Phases: a full backup of N small files (sizes spread around 4 KiB) in M
// folders plus K files of S MiB on a second volume; a no-change incremental
// paired with a raw walk of the same folders (readdir + one fstatat per
// entry, one thread), medians of R alternated pairs; an incremental with 1%
// of the small files changed; a full backup of the large files alone,
// against one core's MD5 speed. With --dir the existing folder PATH is the
// one volume and is only read (so the same tree can be given to another
// tool): the full backup and the no-change pairs, nothing that writes. The
// synthetic volumes and the tree databases go in a temporary folder below
// --tmp (default the system's), removed at the end. Memory, counted during
// the full backup only: the peak of the live C++ heap (every operator
// new/delete counted with the allocator's block sizes) per entry, and the
// growth of the maximum resident set size. The load average is printed at
// the start and the end. The program fails (exit 1) when a backup fails or
// sends the wrong amount, never because of a timing.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/status/status.h"
#include "agent/backup/backup.h"
#include "bench/bench_common.h"
#include "controldb/jsonfields/throttling/throttling.h"
#include "security/rsa_key.h"
#include "log/log.h"
#include "testsupport/backup_run.h"
#include "testsupport/env/test_env.h"
#include "testsupport/log_capture.h"
#include "testsupport/peer/test_peer.h"
#include "tree/build_tree.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::bench {

const char* const kProgramName = "backup_bench";

namespace {

using testsupport::TestPeer;

struct Options {
  int64_t files = 200000;
  int64_t folders = 20000;
  int64_t large = 4;
  int64_t large_mib = 256;
  int repeat = 3;
  std::string dir;  // an existing tree to back up, read only
  std::string tmp;  // where the temporary folder goes; "" for the system's
};

// ---- the peer ----------------------------------------------------------------

// The services' backup calls: approval with a token good for an hour, the
// storage service answering FULL for a volume until a tree hash of it has
// been accepted (and for the volumes named in `full`), receiving and
// discarding the data.
class DiscardingPeer {
 public:
  std::set<std::string> take;  // the volumes taken; the others are ignored
  std::set<std::string> full;  // volumes to take in full whatever their hash

  void Install(TestPeer& peer) {
    addr_ = peer.Address();
    peer.OnUnary<controlrpc::CreateBackupRequest, controlrpc::CreateBackupReply>(
        "/controlrpc.Control/CreateBackup", [this](auto&, const auto&, controlrpc::CreateBackupReply* r) {
          std::lock_guard l(mu_);
          r->set_backup_id("backup-" + std::to_string(++backups_));
          r->set_storage_deployment(addr_);
          r->set_access_token(Token());
          return grpc::Status::OK;
        });
    peer.OnUnary<controlrpc::GetBackupTokenRequest, controlrpc::GetBackupTokenReply>(
        "/controlrpc.Control/GetBackupToken", [this](auto&, const auto&, controlrpc::GetBackupTokenReply* r) {
          r->set_access_token(Token());
          return grpc::Status::OK;
        });
    peer.OnUnary<datatransport::CreateBackupRequest, datatransport::CreateBackupReply>(
        "/datatransport.DataStorage/CreateBackup",
        [this](auto&, const datatransport::CreateBackupRequest& q, datatransport::CreateBackupReply* r) {
          std::lock_guard l(mu_);
          auto* m = r->mutable_volume_backup_types()->mutable_map();
          for (const auto& v : q.volumes()) {
            if (!take.count(v.guid())) continue;
            bool same = !accepted_[v.guid()].empty() && accepted_[v.guid()] == v.hash();
            (*m)[v.guid()] = same && !full.count(v.guid()) ? datatransport::INCREMENTAL : datatransport::FULL;
          }
          return grpc::Status::OK;
        });
    peer.OnUnary<datatransport::UpdateVolumeHashRequest, datatransport::UpdateVolumeHasReply>(
        "/datatransport.DataStorage/UpdateVolumeHash",
        [this](auto&, const datatransport::UpdateVolumeHashRequest& q, auto*) {
          std::lock_guard l(mu_);
          for (const auto& v : q.volumes()) accepted_[v.guid()] = v.hash();
          return grpc::Status::OK;
        });
    peer.OnBidi<datatransport::SendFilesRequest, datatransport::SendFilesReply>(
        "/datatransport.DataStorage/SendFiles",
        [this](auto&, grpc::ServerReaderWriterInterface<datatransport::SendFilesReply, datatransport::SendFilesRequest>* s) {
          datatransport::SendFilesRequest q;
          Clock::time_point t0 = Clock::now();
          while (s->Read(&q)) {
            const Clock::time_point t1 = Clock::now();
            read_ns_ += (t1 - t0).count();
            int64_t files = 0, blocks = 0, bytes = 0;
            for (const auto& c : q.content()) {
              if (c.has_file()) ++files;
              if (c.has_data()) {
                ++blocks;
                bytes += static_cast<int64_t>(c.data().data().size());
              }
            }
            files_ += files;
            blocks_ += blocks;
            bytes_ += bytes;
            requests_++;
            const Clock::time_point t2 = Clock::now();
            store_ns_ += (t2 - t1).count();
            const bool written = s->Write(datatransport::SendFilesReply());
            t0 = Clock::now();
            receipt_ns_ += (t0 - t2).count();
            if (!written) break;
          }
          return grpc::Status::OK;
        });
  }

  struct Counts {
    int64_t requests, files, blocks, bytes;
  };
  Counts Take() {
    read_ns_ = store_ns_ = receipt_ns_ = 0;
    return {requests_.exchange(0), files_.exchange(0), blocks_.exchange(0), bytes_.exchange(0)};
  }
  // The receiving's share of each request's round trip since the last Take,
  // as bench::ReceivedLine (this peer keeps no journal and no digests).
  std::string Received() const {
    constexpr int64_t kMs = 1000000;
    return ReceivedLine(requests_, read_ns_ / kMs, store_ns_ / kMs, -1, -1, receipt_ns_ / kMs);
  }

 private:
  static std::string Token() {
    return TestPeer::MakeToken("backup", Time::Now().Unix() + 3600);
  }
  std::mutex mu_;
  std::string addr_;
  int backups_ = 0;
  std::map<std::string, std::string> accepted_;
  std::atomic<int64_t> requests_{0}, files_{0}, blocks_{0}, bytes_{0};
  std::atomic<int64_t> read_ns_{0}, store_ns_{0}, receipt_ns_{0};
};

// The regular files below `root` (the tree-database folder at its top left
// out, as the backup leaves it out) and their bytes.
struct TreeSize {
  int64_t files = 0;
  uint64_t bytes = 0;
};

void AddTreeSize(int fd, bool top, TreeSize* out) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  struct stat st {};
  while (const struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (top && tree::kTreeDataFolder == name) continue;
    if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++out->files;
      out->bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      int child = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) AddTreeSize(child, false, out);
    }
  }
  closedir(d);
}

TreeSize SizeOfTree(const std::string& root) {
  TreeSize t;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open " + root + ": " + std::strerror(errno));
  AddTreeSize(fd, true, &t);
  return t;
}

struct Bench {
  explicit Bench(const std::string& tmp) : env({}, tmp), record(env.env()) {}

  testsupport::TestEnv env;
  // The environment the backups run in: env's, with the tree databases
  // below env's folder when a volume must stay untouched.
  agent::Env record;
  std::unique_ptr<TestPeer> peer;
  DiscardingPeer storage;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector;
  status::implStatusNotifier notifier;

  void Start() {
    testsupport::TrustedTestCA();
    auto [p, err] = TestPeer::Start();
    if (err) Fail("peer: " + err.Text());
    peer = std::move(p);
    storage.Install(*peer);
    static const security::RsaPrivateKey key = security::GenerateRsaPrivateKey().value;
    // Through the throttling relay, unlimited, as the agent always sends:
    // its hop is part of every request's round trip.
    connector = helpers::CreateGRPCServiceClientCreator(
        {helpers::WithAuth(key), helpers::WithTransferRater([] { return throttling::Unlimited; })});
    connector->SetAssetID("asset-1");
  }

  // One whole backup; its time in seconds.
  double Backup() {
    auto t0 = Clock::now();
    testsupport::BackupAttempt attempt;
    attempt.CommanderHost = peer->Address();
    attempt.EncryptionKey = "key";
    auto [id, err] = testsupport::RegisterAndBackUp(Background(), attempt, notifier, *connector, record);
    if (err) Fail((id.empty() ? "approval: " : "backup: ") + err.Text());
    return Seconds(Clock::now() - t0);
  }
};

// The change detection of a no-change backup alone: building each taken
// volume's tree and comparing it with its tree database, as the backup does.
void Scan(const agent::Env& env, const std::vector<std::string>& mounts) {
  tasks::BackupRequest req;
  for (const std::string& m : mounts) {
    auto reader = filesystem::CreateSnapshotlessFilesystemReader(m);
    tree::PathFilter filter = req.CreatePathFilter(m, env.registry_root);
    auto [root, berr] = tree::BuildTree(Background(), *reader, &filter);
    if (berr) Fail("scan: " + berr.Text());
    auto [db, derr] = env.open_tree_database(m, {});
    if (derr) Fail("scan: " + derr.Text());
    auto [changes, cerr] = tree::CompareTree(Background(), root.get(), *db);
    if (Error e = db->Close()) Fail("scan: " + e.Text());
    if (cerr) Fail("scan: " + cerr.Text());
    if (!changes.changes.empty()) Fail("scan found changes in an unchanged volume");
  }
}

// The tree hash of each volume from a freshly opened tree database, as the
// backup's registration reads it.
double FreshTreeHash(const agent::Env& env, const std::vector<std::string>& mounts) {
  auto t0 = Clock::now();
  for (const std::string& m : mounts) {
    auto [db, derr] = env.open_tree_database(m, {});
    if (derr) Fail("tree hash: " + derr.Text());
    auto [hash, herr] = db->GetTreeHash();
    if (Error e = db->Close()) Fail("tree hash: " + e.Text());
    if (herr) Fail("tree hash: " + herr.Text());
  }
  return Seconds(Clock::now() - t0);
}

double Md5MBps() {
  std::string buf(64 << 20, 'x');
  unsigned char d[16];
  unsigned int len = 0;
  auto t0 = Clock::now();
  for (size_t off = 0; off < buf.size(); off += 262144) {
    EVP_Digest(buf.data() + off, 262144, d, &len, EVP_md5(), nullptr);
  }
  return static_cast<double>(buf.size()) / 1e6 / Seconds(Clock::now() - t0);
}

// Adds the existing folder `dir` as a volume whose tree database lives below
// the bench's own folder, so the folder is only read.
std::string AddReadOnlyVolume(Bench& b, const std::string& dir) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) Fail("--dir " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) Fail("--dir " + dir + " is not a folder");
  filesystem::Win32_Volume v;
  v.GUID = "small";
  v.Name = "/dev/bench-dir";
  v.Mountpoint = std::string(real) + (std::string(real) == "/" ? "" : "/");
  v.DriveType = filesystem::DriveTypeFixed;
  v.FileSystem = "ext4";
  v.Capacity = uint64_t{1} << 40;
  b.env.AddRawVolume(v);
  const std::string dbs = b.env.root() + "/tree-databases/";
  if (mkdir(dbs.c_str(), 0700) != 0) Fail("mkdir " + dbs + ": " + std::strerror(errno));
  const std::string mount = v.Mountpoint;
  b.record.open_tree_database = [mount, dbs](const std::string& m, const platform::fs::VolumeRootId& root) {
    // The database opener wants the folder it keeps its own folder in; that
    // folder is no volume root.
    if (m == mount) return tree::CreateSQLiteTreeDataProvider(dbs);
    return tree::CreateSQLiteTreeDataProvider(m, root);
  };
  return v.Mountpoint;
}

int Run(const Options& o) {
  // The per-volume lines at info level are not what is measured.
  log::SetLogLevel(log::LevelWarning);
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  Bench b(o.tmp);
  b.Start();
  const bool synthetic = o.dir.empty();
  std::string small, large;
  SmallFiles sv;
  uint64_t large_bytes = 0;
  int64_t files = 0;
  std::vector<std::string> mounts;
  if (synthetic) {
    small = b.env.AddVolume("small");
    large = b.env.AddVolume("large");
    std::printf("generating %lld files in %lld folders and %lld files of %lld MiB...\n",
                static_cast<long long>(o.files), static_cast<long long>(o.folders),
                static_cast<long long>(o.large), static_cast<long long>(o.large_mib));
    std::fflush(stdout);
    sv = MakeSmallFiles(small.substr(0, small.size() - 1), o.files, o.folders);
    std::mt19937_64 rng(7);
    for (int64_t i = 0; i < o.large; ++i) {
      WriteBenchFile(large + "large" + std::to_string(i), RandomContent(rng, static_cast<size_t>(o.large_mib) << 20));
    }
    large_bytes = static_cast<uint64_t>(o.large) * (static_cast<uint64_t>(o.large_mib) << 20);
    files = o.files + o.large;
    mounts = {small, large};
    b.storage.take = {"small", "large"};
  } else {
    small = AddReadOnlyVolume(b, o.dir);
    const TreeSize t = SizeOfTree(small);
    sv.bytes = t.bytes;
    files = t.files;
    mounts = {small};
    b.storage.take = {"small"};
    std::printf("volume %s (read only): %lld files, %.1f MB\n", small.c_str(), static_cast<long long>(files),
                static_cast<double>(t.bytes) / 1e6);
  }
  int64_t entries = 0;
  for (const std::string& m : mounts) entries += RawWalk(m);
  const double total_mb = static_cast<double>(sv.bytes + large_bytes) / 1e6;

  // Full backup, the only phase whose heap is counted.
  ResetHeap();
  std::string sender_line;
  double full = 0;
  const int64_t rss0 = MaxRssKiB();
  {
    // At debug level the sender logs where its time went; the warnings
    // are shown afterwards.
    testsupport::LogCapture capture(log::LevelDebug);
    SetHeapCounting(true);
    full = b.Backup();
    SetHeapCounting(false);
    const std::string text = capture.Text();
    sender_line = SumOfSenderLines(text);
    for (const std::string& line : capture.Lines()) {
      if (line.rfind("level=WARN", 0) == 0 || line.rfind("level=ERROR", 0) == 0) std::fputs(line.c_str(), stderr);
    }
  }
  const int64_t heap_peak = PeakHeap();
  const int64_t rss_growth = MaxRssKiB() - rss0;
  const std::string receiver_line = b.storage.Received();
  auto sent = b.storage.Take();
  if (sent.bytes != static_cast<int64_t>(sv.bytes + large_bytes)) Fail("full backup sent a different number of bytes");
  std::printf("full backup:        %8.2f s  %8.1f MB/s  %9.0f files/s  (%lld entries, %.1f MB, %lld requests)\n",
              full, total_mb / full, static_cast<double>(files) / full,
              static_cast<long long>(entries), total_mb, static_cast<long long>(sent.requests));
  PrintRoundTrips(sender_line, receiver_line);
  if (kCountedHeap) {
    std::printf("  peak heap %.0f bytes/entry, max RSS growth %.0f bytes/entry\n",
                static_cast<double>(heap_peak) / static_cast<double>(entries),
                static_cast<double>(rss_growth) * 1024 / static_cast<double>(entries));
  }

  // No-change incremental against the raw walk and against the scan alone,
  // in rotating order.
  std::vector<double> inc, walk, scan, ratio, overhead;
  for (const std::vector<Timing>& round :
       Rotate(o.repeat, {[&] { b.Backup(); },
                         [&] {
                           for (const std::string& m : mounts) RawWalk(m);
                         },
                         [&] { Scan(b.record, mounts); }})) {
    const double x = round[0].wall, y = round[1].wall, z = round[2].wall;
    inc.push_back(x);
    walk.push_back(y);
    scan.push_back(z);
    ratio.push_back(x / y);
    overhead.push_back(x / z);
  }
  if (b.storage.Take().requests != 0) Fail("no-change incremental sent data");
  std::printf("no-change incr.:    %8.3f s  raw walk %.3f s  ratio %.2f; scan alone %.3f s, backup/scan %.2f "
              "(medians of %d rounds)\n",
              Median(inc), Median(walk), Median(ratio), Median(scan), Median(overhead), o.repeat);
  std::printf("  of which the tree hashes from fresh handles (registration): %.3f s\n",
              FreshTreeHash(b.record, mounts));
  if (!synthetic) {
    int64_t after = 0;
    for (const std::string& m : mounts) after += RawWalk(m);
    if (after != entries) Fail("the tree given with --dir changed while it was backed up");
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    return 0;
  }

  // 1% of the small files changed.
  std::mt19937_64 crng(99);
  uint64_t changed_bytes = 0;
  const int64_t changed = std::max<int64_t>(1, o.files / 100);
  for (int64_t i = 0; i < changed; ++i) {
    const std::string& p = sv.files[static_cast<size_t>(i * 100 % o.files)];
    std::string data = RandomContent(crng, 4096);
    WriteBenchFile(p, data);
    changed_bytes += data.size();
  }
  const double pct = b.Backup();
  sent = b.storage.Take();
  std::printf("1%% changed incr.:   %8.3f s  %lld files, %.1f MB sent, %lld requests\n", pct,
              static_cast<long long>(changed), static_cast<double>(sent.bytes) / 1e6,
              static_cast<long long>(sent.requests));
  if (sent.bytes != static_cast<int64_t>(changed_bytes)) Fail("1% incremental sent a different number of bytes");

  // Large files alone, in full, against one core's MD5.
  if (o.large > 0) {
    b.storage.take = {"large"};
    b.storage.full = {"large"};
    const double t = b.Backup();
    b.storage.Take();
    const double mbps = static_cast<double>(large_bytes) / 1e6 / t;
    const double md5 = Md5MBps();
    std::printf("large files full:   %8.2f s  %8.1f MB/s  = %.0f%% of one core's MD5 (%.0f MB/s)\n", t, mbps,
                100 * mbps / md5, md5);
  }
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}

int64_t ParseInt(const char* s) {
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || *end != '\0' || v < 0) Fail(std::string("not a count: ") + s);
  return v;
}

}  // namespace
}  // namespace strova::bench

int main(int argc, char** argv) {
  strova::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) strova::bench::Fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--files") {
      o.files = strova::bench::ParseInt(next());
    } else if (a == "--folders") {
      o.folders = strova::bench::ParseInt(next());
    } else if (a == "--large") {
      o.large = strova::bench::ParseInt(next());
    } else if (a == "--large-mib") {
      o.large_mib = strova::bench::ParseInt(next());
    } else if (a == "--repeat") {
      o.repeat = static_cast<int>(strova::bench::ParseInt(next()));
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--tmp") {
      o.tmp = next();
    } else {
      strova::bench::Fail("unknown argument " + a);
    }
  }
  if (o.folders < 1 || o.repeat < 1) strova::bench::Fail("--folders and --repeat must be at least 1");
  return strova::bench::Run(o);
}
