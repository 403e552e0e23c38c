// Restore benchmark: a tree of mixed small and large files is stored in the
// in-process test peer (over TLS on 127.0.0.1, as a storage service), then
//   1. restored in place into the emptied folder: every block travels; the
//      figure is MB/s (and files/s);
//   2. restored in place over the unchanged copy that the first run left:
//      the figure is the number of blocks requested (zero is the goal).
//
//   restore_bench [--size-mib N] [--large-mib L] [--tmp PATH] [--keep]
//   restore_bench --dir PATH [--tmp PATH] [--keep]
//
// About half the bytes are in small files (4 KiB to 60 KiB, 200 per folder),
// the rest in files of L MiB (default 64). With --dir the existing folder
// PATH is stored instead and only read (so the same tree can be given to
// another tool), recorded as if it lay where the synthetic tree does, so
// that no local copy of it is found and every block travels. The temporary
// folder is made below --tmp (default the system's)
// and removed at the end unless --keep. Each restore shows its wall time
// beside the process's CPU time (user and system) and the load average.
// The program fails (exit 1) when a result is wrong (a restored file
// differs, blocks are requested over an unchanged copy), never because of a
// timing.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/env.h"
#include "bench/bench_common.h"
#include "agent/status/status.h"
#include "agent/rpc/service_connector.h"
#include "agent/restore/restore.h"
#include "filesystem/paths.h"
#include "security/rsa_key.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/test_ca.h"
#include "testsupport/peer/test_peer.h"
#include "tree/md5.h"

namespace strova::bench {
const char* const kProgramName = "restore_bench";
}  // namespace strova::bench

namespace {

using namespace strova;
using bench::Fail;
namespace stdfs = std::filesystem;

struct Options {
  uint64_t size_mib = 1024;
  uint64_t large_mib = 64;
  std::string tmp;
  std::string dir;  // an existing tree to store and restore, read only
  bool keep = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  o.tmp = stdfs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--size-mib") {
      o.size_mib = std::stoull(next());
    } else if (a == "--large-mib") {
      o.large_mib = std::stoull(next());
    } else if (a == "--tmp") {
      o.tmp = next();
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      Fail("unknown argument " + a);
    }
  }
  if (o.large_mib == 0) Fail("--large-mib must be positive");
  return o;
}

struct Tree {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

void WriteRandom(const std::string& path, size_t size, std::mt19937_64& gen) {
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

Tree MakeTree(const std::string& root, const Options& o) {
  std::mt19937_64 gen(42);
  Tree t;
  const uint64_t total = o.size_mib << 20;
  const uint64_t large = o.large_mib << 20;
  // Large files: half the bytes, at least one file.
  const uint64_t nlarge = std::max<uint64_t>(1, total / 2 / large);
  stdfs::create_directories(root + "/large");
  for (uint64_t i = 0; i < nlarge && t.bytes < total; ++i) {
    const uint64_t size = std::min(large, total - t.bytes);
    WriteRandom(root + "/large/f" + std::to_string(i) + ".bin", size, gen);
    t.bytes += size;
    ++t.files;
  }
  std::uniform_int_distribution<size_t> small(4096, 61440);
  uint64_t folder = 0;
  while (t.bytes < total) {
    const std::string dir = root + "/small/d" + std::to_string(folder++);
    stdfs::create_directories(dir);
    for (int i = 0; i < 200 && t.bytes < total; ++i) {
      const size_t size = std::min<uint64_t>(small(gen), total - t.bytes);
      WriteRandom(dir + "/s" + std::to_string(i), size, gen);
      t.bytes += size;
      ++t.files;
    }
  }
  return t;
}

// Each stored file's path and the digest of its contents.
using Digests = std::vector<std::pair<std::string, tree::Md5Digest>>;

std::pair<std::string, tree::Md5Digest> DigestOf(const testsupport::StoredEntry& e) {
  tree::Md5 md5;
  for (const auto& b : e.blocks) md5.Update(b);
  return {e.file.path() + "/" + e.file.name(), md5.Final()};
}

void Check(const Digests& want) {
  std::string buf(1 << 20, '\0');
  for (const auto& [path, digest] : want) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("restored file missing: " + path);
    tree::Md5 md5;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      md5.Update(buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (md5.Final() != digest) Fail("restored file differs: " + path);
  }
}

// Where the restoring thread's time went, beside the wall time.
void PrintTimes(const tasks::RestoreStats::Times& t, double wall) {
  const std::pair<const char*, Duration> parts[] = {
      {"receiving from the peer", t.receive}, {"sending requests", t.send},
      {"checks", t.checks},                   {"creating folders", t.folders},
      {"comparing local copies", t.compare},  {"writing files", t.write},
      {"file metadata", t.metadata},          {"folder times", t.folder_times},
      {"purge", t.purge}};
  double sum = 0;
  for (const auto& [name, d] : parts) {
    const double s = std::chrono::duration<double>(d).count();
    sum += s;
    std::printf("  %-26s %7.2f s  %5.1f%%\n", name, s, wall > 0 ? 100 * s / wall : 0);
  }
  std::printf("  %-26s %7.2f s  %5.1f%%\n", "other", wall - sum, wall > 0 ? 100 * (wall - sum) / wall : 0);
}

// The in-process peer's part of the process's CPU time: the rest is the
// agent's restore.
void PrintPeerShare(double peer, const bench::Timing& t) {
  const double cpu = t.user + t.sys;
  std::printf("  the peer's serving threads: %.2f s CPU, %.1f%% of the process's (the restore's own %.2f s)\n", peer,
              cpu > 0 ? 100 * peer / cpu : 0, cpu - peer);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  testsupport::TrustedTestCA();
  auto [peer, perr] = testsupport::TestPeer::Start();
  if (perr) Fail("peer: " + perr.Text());
  auto [key, kerr] = security::GenerateRsaPrivateKey();
  if (kerr) Fail("key: " + kerr.Text());
  auto creator = helpers::CreateGRPCServiceClientCreator({helpers::WithAuth(key)});

  std::string dir = o.tmp + "/strova-restore-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) Fail("cannot create a temporary folder below " + o.tmp);
  const std::string root = filesystem::CleanPath(dir);

  // The tree is restored in place into the emptied (or new) folder `data`.
  const bool synthetic = o.dir.empty();
  const std::string data = root + "/data";
  std::string tree_root = data;
  Tree t;
  if (synthetic) {
    t = MakeTree(tree_root, o);
  } else {
    char real[PATH_MAX];
    if (realpath(o.dir.c_str(), real) == nullptr) Fail("--dir " + o.dir + ": " + std::strerror(errno));
    tree_root = real;
  }
  // The peer serves the blocks from a pack file beside the tree (read
  // through the system's file cache), not from memory: what it costs is a
  // read per block, and what the bench measures is the agent.
  auto [pack, perr2] = testsupport::PackedSource::Create(root + "/blocks.pack");
  if (perr2) Fail("pack: " + perr2.Text());
  Digests kept;
  Error eerr = testsupport::ForEachEntryOfTree(tree_root + "/", [&, &pack = pack](testsupport::StoredEntry e) -> Error {
    if (!synthetic) {
      // Recorded below `data` instead of where the tree lies.
      const std::string& p = e.file.path();
      if (p == tree_root || p.rfind(tree_root + "/", 0) == 0) e.file.set_path(data + p.substr(tree_root.size()));
      if (!e.file.isdir()) {
        ++t.files;
        t.bytes += e.file.size();
      }
    }
    if (!e.file.isdir()) kept.push_back(DigestOf(e));
    return pack->Add(std::move(e));
  });
  if (eerr) Fail("reading the tree: " + eerr.Text());
  auto counters = std::make_shared<testsupport::DownloadCounters>();
  auto serve = testsupport::ServeDownloadFrom(pack, {}, counters);
  // The CPU time of the threads that serve the streams: the peer's part of
  // the process's.
  auto peer_cpu = std::make_shared<std::atomic<int64_t>>(0);
  peer->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      testsupport::kDownloadFilesMethod,
      [serve, peer_cpu](testsupport::CallInfo& call,
                        grpc::ServerReaderWriterInterface<datatransport::DownloadFilesReply, datatransport::DownloadFilesRequest>*
                            stream) {
        const int64_t t0 = bench::ThreadCpuMicros();
        grpc::Status status = serve(call, stream);
        *peer_cpu += bench::ThreadCpuMicros() - t0;
        return status;
      });
  // The first restore finds an empty folder.
  stdfs::remove_all(data);
  stdfs::create_directories(data);

  tasks::RestoreRequest req;
  req.StorageHost = peer->Address();
  req.AccessToken = testsupport::TestPeer::MakeToken("storage", 4102444800);
  req.AgentID = "asset";
  req.BackupID = "backup";
  req.Inclusions = {data};
  status::implStatusNotifier notifier;
  agent::Env env;

  std::printf("load average at start: %s\n", bench::LoadAverage().c_str());
  std::printf("tree %s%s: %llu files, %.1f MiB", tree_root.c_str(), synthetic ? "" : " (read only)",
              static_cast<unsigned long long>(t.files), static_cast<double>(t.bytes) / (1 << 20));
  if (synthetic) std::printf(" (large files of %llu MiB)", static_cast<unsigned long long>(o.large_mib));
  std::printf("\n");

  tasks::RestoreStats full;
  tasks::RestoreOptions fo;
  fo.stats = &full;
  bench::Timing tf = bench::TimeOnce([&] {
    if (Error err = tasks::Restore(Background(), env, req, *creator, notifier, fo)) Fail("restore: " + err.Text());
  });
  Check(kept);
  std::printf("into an empty folder: %.2f s (CPU user %.2f s, system %.2f s), %.1f MB/s, %.0f files/s, "
              "%llu entries, %llu blocks requested, %llu written\n",
              tf.wall, tf.user, tf.sys, static_cast<double>(full.bytes_written) / 1e6 / tf.wall,
              static_cast<double>(t.files) / tf.wall, static_cast<unsigned long long>(full.entries),
              static_cast<unsigned long long>(full.blocks_requested),
              static_cast<unsigned long long>(full.blocks_written));
  PrintTimes(full.times, tf.wall);
  PrintPeerShare(static_cast<double>(peer_cpu->exchange(0)) / 1e6, tf);

  tasks::RestoreStats again;
  tasks::RestoreOptions ao;
  ao.stats = &again;
  bench::Timing ta = bench::TimeOnce([&] {
    if (Error err = tasks::Restore(Background(), env, req, *creator, notifier, ao)) Fail("restore: " + err.Text());
  });
  std::printf("over the unchanged copy: %.2f s (CPU user %.2f s, system %.2f s), %.1f MB/s compared, "
              "%llu blocks requested, %llu bytes written\n",
              ta.wall, ta.user, ta.sys, static_cast<double>(t.bytes) / 1e6 / ta.wall,
              static_cast<unsigned long long>(again.blocks_requested),
              static_cast<unsigned long long>(again.bytes_written));
  PrintTimes(again.times, ta.wall);
  PrintPeerShare(static_cast<double>(peer_cpu->exchange(0)) / 1e6, ta);
  if (again.blocks_requested != 0 || again.bytes_written != 0) Fail("an unchanged copy must need no block");
  Check(kept);
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());

  if (!o.keep) stdfs::remove_all(root);
  return 0;
}
