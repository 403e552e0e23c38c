// Development peer benchmark: the built agent backs a tree up through the
// built `strova-devpeer` (both child processes, over TLS on 127.0.0.1), then
// restores it through the peer into an empty folder.
//
//   devpeer_bench [--files N] [--folders M] [--large K] [--large-mib S]
//                 [--rounds R [--changed C] [--restore-every E]]
//                 [--tmp PATH] [--keep] [--timeout SECONDS]
//   devpeer_bench --dir PATH [--tmp PATH] [--keep] [--timeout SECONDS]
//
// The tree: N small files in M folders plus K files of S MiB (as
// backup_bench makes them), or the existing folder PATH. Figures: the full
// backup's wall time from the agent's start to the peer's report of the
// finished backup (start-up and enrolment included) and by the agent's log
// (from its start of the backup to its completion); the restore's from the
// queued request to the peer's report of the finished task (up to one sync
// interval of the agent, 1 s, included) and by the agent's log; the CPU
// seconds of the peer and of the agent in each (for the backup also of each
// one's busiest thread: the peer's stream thread serves one request after
// the other); the peak resident memory (VmHWM) of the peer and of the
// agent, and the size of the peer's state folder.
// With --rounds (synthetic tree only), R rounds follow the full backup: C
// files of the tree are rewritten and the tray asks for a backup, and every
// E-th round a restore into a fresh folder follows; the agent's and the
// peer's resident memory (VmRSS) are printed after the full backup and after
// each round, with their ratios to the levels after the full backup: a
// service that backs up every hour must give back what a backup took, and
// a peer that serves many backups must not keep what each one took.
// Each request's round trip is accounted for on both sides, from the
// agent's log (run at debug level) and the peer's report of the finished
// backup: the agent's send, building the next request while the receipt is
// awaited and the wait for the receipt after that; the peer's wait for and
// reading of each request, its storing (the journal's append among it), its
// receipt, and after the receipt its reading into a message and the start
// of its digests.
// The tree is moved aside while it is restored, so that the agent finds no
// local copy to take blocks from and every block travels through the peer;
// the backup and the restore each start once what was written before them
// is on the disk (sync). With --dir, PATH is renamed to PATH.devpeer-bench-aside
// beside it for the restore and renamed back right after it, also when the
// run fails or is stopped by SIGINT, SIGTERM or SIGHUP (a run killed
// otherwise leaves it there, and the next run refuses to start until it is
// put back); the agent keeps its tree database in PATH/.strova (the backup
// leaves it out), removed at the end unless it was there before the run
// (the program then says so: the full backup first empties the database it
// holds, and takes longer); nothing else in PATH is written. Everything
// else lives in a temporary folder below --tmp (default the system's),
// removed at the end unless --keep. The program
// fails (exit 1) when a step fails or the restored tree differs from the
// source, never because of a timing; also when the peer or the agent ends
// before it is stopped, or the whole run has not ended within --timeout
// (default two hours), with the last lines of both logs.
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_common.h"
#include "testsupport/agent_process.h"
#include "testsupport/devpeer/quiet_schedule.h"
#include "testsupport/tray_client.h"
#include "tree/sqlite_tree_data_provider.h"

namespace strova::bench {

const char* const kProgramName = "devpeer_bench";

namespace {

namespace fs = std::filesystem;
using testsupport::AgentProcess;

struct Options {
  int64_t files = 200000;
  int64_t folders = 20000;
  int64_t large = 4;
  int64_t large_mib = 256;
  std::string dir;
  std::string tmp;
  bool keep = false;
  int64_t timeout = 2 * 3600;  // seconds
  int64_t rounds = 0;
  int64_t changed = 500;
  int64_t restore_every = 10;
};

// The child processes, held where exit() (after a Fail) still destroys, and
// so stops, them.
std::unique_ptr<AgentProcess> g_peer, g_agent;
// When the run gives up waiting for either of them.
Clock::time_point g_deadline;

// The tree given with --dir while it is moved aside for the restore: its
// path and the path it has meanwhile, as C strings for a signal handler.
char g_tree_path[4096], g_aside_path[4096 + 32];
volatile sig_atomic_t g_tree_aside = 0;

// Puts a tree that is moved aside back where it was: at the exit of a
// failed run and on a stop signal (rename is safe in a handler).
void PutTreeBack() {
  if (g_tree_aside == 0) return;
  if (::rename(g_aside_path, g_tree_path) == 0) {
    g_tree_aside = 0;
    return;
  }
  const char msg[] = "devpeer_bench: could not move the tree back; it is at ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, g_aside_path, std::strlen(g_aside_path));
  (void)!::write(2, "\n", 1);
}

void PutTreeBackAndStop(int signo) {
  PutTreeBack();
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

// Moves the tree at `tree` to `aside` (beside it) until PutTreeBack.
void MoveTreeAside(const fs::path& tree, const fs::path& aside) {
  std::snprintf(g_tree_path, sizeof g_tree_path, "%s", tree.c_str());
  std::snprintf(g_aside_path, sizeof g_aside_path, "%s", aside.c_str());
  static bool installed = false;
  if (!installed) {
    installed = true;
    std::atexit(PutTreeBack);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::signal(signo, PutTreeBackAndStop);
  }
  // Marked before the rename: a signal between the two finds the rename
  // failing (nothing there yet) and leaves the tree where it is.
  g_tree_aside = 1;
  if (::rename(tree.c_str(), aside.c_str()) != 0) {
    g_tree_aside = 0;
    Fail("cannot move " + tree.string() + " aside to " + aside.string() + ": " + std::strerror(errno));
  }
}

// The last `n` lines of a log.
std::string Tail(const std::string& log, int n) {
  size_t from = log.size();
  if (from > 0 && log[from - 1] == '\n') --from;  // the last line's end
  for (int i = 0; i < n; ++i) {
    const size_t newline = from == 0 ? std::string::npos : log.rfind('\n', from - 1);
    if (newline == std::string::npos) return log;
    from = newline;
  }
  return log.substr(from + 1);
}

// Fails with what the peer and the agent last logged: whatever stopped the
// run, their logs say how far each one got.
[[noreturn]] void FailWithLogs(const std::string& what) {
  std::string text = what;
  for (const auto& [name, p] : {std::pair{"peer", g_peer.get()}, std::pair{"agent", g_agent.get()}}) {
    if (p == nullptr) continue;
    text += std::string("\n--- the ") + name + "'s log, last lines:\n" + Tail(p->Output(), 30);
  }
  Fail(text);
}

// Waits until the output of `waited` (the peer or the agent, named `who`)
// holds `text`, failing at once when the peer or the agent has ended, and at
// the run's deadline.
void Await(const AgentProcess& waited, const char* who, const std::string& text, const std::string& step) {
  for (;;) {
    if (waited.Output().find(text) != std::string::npos) return;
    for (const auto& [name, p] : {std::pair{"peer", g_peer.get()}, std::pair{"agent", g_agent.get()}}) {
      if (p == nullptr) continue;
      if (std::optional<int> code = p->Exited()) {
        FailWithLogs(step + ": the " + name + " ended (" +
                     (*code < 0 ? "signal " + std::to_string(-*code) : "exit code " + std::to_string(*code)) +
                     ") before the " + who + " reported \"" + text + "\"");
      }
    }
    if (Clock::now() > g_deadline) {
      FailWithLogs(step + ": the " + who + " did not report \"" + text + "\" before the run's deadline");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The time left before the run's deadline (none once it has passed).
std::chrono::milliseconds Left() {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(g_deadline - Clock::now()));
}

// A process's peak resident memory in KiB, from /proc; 0 when unknown.
int64_t PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A process's current resident memory in KiB, from /proc; 0 when unknown.
int64_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// User plus system CPU seconds of a /proc stat file (a process's or one
// of its threads').
double StatCpuSeconds(const fs::path& stat) {
  // A thread may end between the listing and this read, which then fails
  // with ESRCH; the stream operator turns that into a failed stream (no
  // text, no seconds) where reading through iterators would throw.
  std::ifstream in(stat);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  // The command name in parentheses may hold spaces: the fields follow its
  // closing parenthesis, utime and stime being the 14th and 15th.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process's CPU seconds so far, and those of its busiest thread: a peer
// whose one stream thread is busy for most of a backup sets its pace.
struct Cpu {
  double process = 0;
  double busiest_thread = 0;
};
Cpu CpuOf(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Cpu c;
  c.process = StatCpuSeconds(proc / "stat");
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    c.busiest_thread = std::max(c.busiest_thread, StatCpuSeconds(task.path() / "stat"));
  }
  return c;
}

// The seconds between the first line of the agent's log that holds `from`
// and the first later one that holds `to`, by the lines' own "time=" stamps
// (ISO 8601 with milliseconds, UTC); negative when either is missing.
double LogSpan(const std::string& log, const std::string& from, const std::string& to) {
  auto stamp = [&](size_t at) -> double {
    const size_t line = log.rfind('\n', at);
    const size_t t = log.find("time=", line == std::string::npos ? 0 : line);
    if (t == std::string::npos || t > at) return -1;
    int y, mo, d, h, mi;
    double sec;
    if (std::sscanf(log.c_str() + t + 5, "%d-%d-%dT%d:%d:%lfZ", &y, &mo, &d, &h, &mi, &sec) != 6) return -1;
    return ((d * 24.0 + h) * 60 + mi) * 60 + sec;  // within one month
  };
  const size_t a = log.find(from);
  if (a == std::string::npos) return -1;
  const size_t b = log.find(to, a);
  if (b == std::string::npos) return -1;
  const double ta = stamp(a), tb = stamp(b);
  return ta < 0 || tb < 0 ? -1 : tb - ta;
}

uint64_t FolderBytes(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

std::string Md5OfFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(d), len);
}

// How often `text` occurs in `log`.
int64_t Occurrences(const std::string& log, const std::string& text) {
  int64_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Waits until the agent's log holds `text` `n` times (as Await).
void AwaitCount(const std::string& text, int64_t n, const std::string& step) {
  while (Occurrences(g_agent->Output(), text) < n) {
    if (g_agent->Exited() || g_peer->Exited() || Clock::now() > g_deadline) {
      FailWithLogs(step + ": the agent did not report \"" + text + "\" " + std::to_string(n) + " times");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every regular file below `root` by relative path (the tree-database
// folder at its top left out) with the MD5 of its contents.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == tree::kTreeDataFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      out[fs::relative(it->path(), root).string()] = Md5OfFile(it->path());
    }
  }
  if (ec) Fail("walking " + root.string() + ": " + ec.message());
  return out;
}

// A short private folder below /tmp for the tray socket, removed at the end.
struct SocketFolder {
  std::string path;
  SocketFolder() {
    std::string tmpl = "/tmp/strova-sock-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot create a folder below /tmp for the tray socket");
    path = tmpl;
  }
  ~SocketFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The rounds after the full backup (see the top of the file); returns the
// number of restores they queued.
int64_t Rounds(const Options& o, const fs::path& root, const fs::path& state, const std::string& tray_socket,
               const std::vector<std::string>& files) {
  if (files.empty()) Fail("--rounds needs the synthetic tree");
  const pid_t agent = g_agent->Pid();
  const pid_t peer = g_peer->Pid();
  const int64_t base = RssKiB(agent);
  const int64_t peer_base = RssKiB(peer);
  std::printf("rounds: %lld, %lld changed files each, a restore every %lld\n", static_cast<long long>(o.rounds),
              static_cast<long long>(o.changed), static_cast<long long>(o.restore_every));
  std::printf("resident memory after the full backup: agent %.1f MB, peer %.1f MB\n", static_cast<double>(base) / 1024,
              static_cast<double>(peer_base) / 1024);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<size_t> pick(0, files.size() - 1);
  int64_t tasks = 0;
  int64_t highest = base, peer_highest = peer_base;
  for (int64_t r = 1; r <= o.rounds; ++r) {
    for (int64_t i = 0; i < o.changed; ++i) {
      WriteBenchFile(files[pick(rng)], RandomContent(rng, 1 + static_cast<size_t>(rng() % 16384)));
    }
    const int64_t backup_no = r + 1;
    const auto t0 = Clock::now();
    // The tray's backup-now; the agent's first second accepts no connection,
    // and a refused request is asked again.
    for (;;) {
      auto [reply, err] = testsupport::TrayRequest(tray_socket, "{\"Id\": 1}");
      if (!err) break;
      if (Clock::now() > g_deadline) FailWithLogs("the tray request failed: " + err.Text());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Await(*g_peer, "peer", "backup backup-" + std::to_string(backup_no) + " finished", "round backup");
    AwaitCount("msg=\"Backup completed", backup_no, "round backup");
    char what_buf[64];
    std::snprintf(what_buf, sizeof what_buf, "backup %.2f s", Seconds(Clock::now() - t0));
    std::string what = what_buf;
    if (o.restore_every > 0 && r % o.restore_every == 0) {
      const fs::path target = root / "round-restore";
      fs::create_directories(target);
      AgentProcess request(STROVA_DEVPEER_BINARY, {"restore", "--state", state.string(), target.string()}, {},
                           (root / "request.log").string());
      if (request.Wait(Left()) != 0) Fail("restore request: " + request.Output());
      ++tasks;
      const std::string done = "task task-" + std::to_string(tasks) + " finished";
      Await(*g_peer, "peer", done, "round restore");
      if (g_peer->Output().find(done + ": COMPLETED") == std::string::npos) FailWithLogs("a round's restore failed");
      AwaitCount("msg=\"Restore completed", tasks, "round restore");
      std::error_code ec;
      fs::remove_all(target, ec);
      what += ", then a restore";
    }
    // The agent gives its memory back once the run has ended; let it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t rss = RssKiB(agent), peer_rss = RssKiB(peer);
    highest = std::max(highest, rss);
    peer_highest = std::max(peer_highest, peer_rss);
    std::printf("round %3lld (%s): agent resident memory %.1f MB, %.2fx the level after the full backup; "
                "peer %.1f MB, %.2fx\n",
                static_cast<long long>(r), what.c_str(), static_cast<double>(rss) / 1024,
                static_cast<double>(rss) / static_cast<double>(base), static_cast<double>(peer_rss) / 1024,
                static_cast<double>(peer_rss) / static_cast<double>(peer_base));
  }
  std::printf("rounds done: highest resident memory between runs: agent %.1f MB (%.2fx), peer %.1f MB (%.2fx)\n",
              static_cast<double>(highest) / 1024, static_cast<double>(highest) / static_cast<double>(base),
              static_cast<double>(peer_highest) / 1024,
              static_cast<double>(peer_highest) / static_cast<double>(peer_base));
  return tasks;
}

int Run(const Options& o) {
  g_deadline = Clock::now() + std::chrono::seconds(o.timeout);
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  const fs::path base = o.tmp.empty() ? fs::temp_directory_path() : fs::path(o.tmp);
  std::string tmpl = (base / "devpeer-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot create a temporary folder below " + base.string());
  const fs::path root = tmpl;

  // The agent's volume; the backed-up tree is the volume or a folder in it.
  fs::path volume, tree;
  bool made_db_folder = false;
  std::vector<std::string> small_files;  // the synthetic tree's, for the rounds
  if (o.dir.empty()) {
    volume = root / "volume";
    tree = volume / "tree";
    fs::create_directories(tree);
    std::printf("generating %lld files in %lld folders and %lld files of %lld MiB...\n",
                static_cast<long long>(o.files), static_cast<long long>(o.folders),
                static_cast<long long>(o.large), static_cast<long long>(o.large_mib));
    std::fflush(stdout);
    small_files = MakeSmallFiles(tree.string(), o.files, std::max<int64_t>(1, o.folders)).files;
    std::mt19937_64 rng(7);
    for (int64_t i = 0; i < o.large; ++i) {
      WriteBenchFile((tree / ("large" + std::to_string(i))).string(),
                     RandomContent(rng, static_cast<size_t>(o.large_mib) << 20));
    }
  } else {
    std::error_code ec;
    tree = fs::canonical(o.dir, ec);
    if (ec || !fs::is_directory(tree)) Fail("--dir " + o.dir + " is not a folder");
    volume = tree;
    if (fs::exists(tree.string() + ".devpeer-bench-aside")) {
      Fail(tree.string() + ".devpeer-bench-aside is there, left by a run that was killed during its restore: "
           "move it back (or away) first");
    }
    made_db_folder = !fs::exists(tree / tree::kTreeDataFolder);
    if (!made_db_folder) {
      // Left by an agent or by a run that was killed: it is not this run's
      // to remove, and the full backup first empties the database it holds,
      // which a run over a tree without one does not pay.
      std::printf("note: %s was there before the run and is kept; the full backup first empties the tree "
                  "database it holds\n",
                  (tree / tree::kTreeDataFolder).c_str());
    }
  }
  std::map<std::string, std::string> source = Contents(tree);
  std::printf("tree %s: %zu files, %.1f MB\n", tree.c_str(), source.size(),
              static_cast<double>(FolderBytes(tree)) / 1e6);

  // The socket's path must stay within the 107 bytes a Unix socket address
  // holds, whatever --tmp is: it lives in a short private folder of its own.
  SocketFolder socket_folder;
  const std::string tray_socket = socket_folder.path + "/tray.sock";
  const fs::path state = root / "peer";
  g_peer = std::make_unique<AgentProcess>(STROVA_DEVPEER_BINARY,
                                         std::vector<std::string>{"serve", "--state", state.string(), "--schedule",
                                                                  testsupport::QuietSchedule(Time::Now()),
                                                                  tree.string()},
                                         std::map<std::string, std::string>{}, (root / "peer.log").string());
  AgentProcess& peer = *g_peer;
  Await(*g_peer, "peer", "serving on", "the peer did not start");
  std::string address;
  std::ifstream(state / "address") >> address;
  // At debug level the agent's sender logs where its time went.
  std::ofstream(root / "seed.ini") << "[agent]\nregistration_address = " << address
                                   << "\nloop_sync_time = 1\nlog_level = debug\n";
  const std::map<std::string, std::string> env = {
      {"NOTIFY_SOCKET", ""},
      {"TZ", "UTC0"},
      {"LOCALAPPDATA", (root / "agent").string()},
      {"SystemRoot", (root / "system").string()},
      {"STROVA_CREDENTIALS_DIR", (root / "credentials").string()},
      {"STROVA_TRAY_SOCKET", tray_socket},
      {"STROVA_VOLUMES", volume.string()},
      {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (state / "ca.pem").string()}};

  // Neither the backup nor the restore pays for writing back to the disk
  // what the step before left in memory (the generated tree, the peer's
  // store).
  ::sync();
  auto t0 = Clock::now();
  g_agent = std::make_unique<AgentProcess>(
      STROVA_AGENT_BINARY, std::vector<std::string>{"terminal", "-seed-path", (root / "seed.ini").string()}, env,
      (root / "agent.log").string());
  AgentProcess& agent = *g_agent;
  Await(*g_peer, "peer", "backup backup-1 finished", "the backup did not finish");
  const double backup = Seconds(Clock::now() - t0);
  // The peer hears of the end before the agent logs it.
  Await(*g_agent, "agent", "msg=\"Backup completed", "the agent did not log the backup's end");
  std::printf("full backup through the peer: %.2f s from the agent's start, %.2f s by the agent's log\n", backup,
              LogSpan(agent.Output(), "Starting a new backup", "Backup completed"));
  const Cpu peer_cpu = CpuOf(peer.Pid()), agent_cpu = CpuOf(agent.Pid());
  std::printf("  CPU so far: peer %.2f s (busiest thread %.2f s), agent %.2f s (busiest thread %.2f s)\n",
              peer_cpu.process, peer_cpu.busiest_thread, agent_cpu.process, agent_cpu.busiest_thread);
  PrintRoundTrips(NthLine(agent.Output(), kSenderLine, 0), NthLine(peer.Output(), kReceiverLine, 0));
  std::fflush(stdout);
  int64_t round_restores = 0;
  if (o.rounds > 0) {
    round_restores = Rounds(o, root, state, tray_socket, small_files);
    source = Contents(tree);
  }

  const fs::path target = root / "restored";
  fs::create_directories(target);
  // Beside the tree, on its file system: a rename moves nothing.
  const fs::path aside = o.dir.empty() ? root / "aside" : fs::path(tree.string() + ".devpeer-bench-aside");
  MoveTreeAside(tree, aside);
  ::sync();
  t0 = Clock::now();
  AgentProcess request(STROVA_DEVPEER_BINARY, {"restore", "--state", state.string(), target.string()}, {},
                       (root / "request.log").string());
  if (request.Wait(Left()) != 0) Fail("restore request: " + request.Output());
  const std::string task = "task task-" + std::to_string(round_restores + 1) + " finished";
  Await(*g_peer, "peer", task, "the restore did not finish");
  const double restore = Seconds(Clock::now() - t0);
  if (peer.Output().find(task + ": COMPLETED") == std::string::npos) FailWithLogs("the restore failed");
  AwaitCount("msg=\"Restore completed", round_restores + 1, "the agent did not log the restore's end");
  std::printf("restore into an empty folder through the peer: %.2f s from the queued request, %.2f s by the "
              "agent's log\n",
              restore, LogSpan(agent.Output(), "Starting a restore", "Restore completed"));
  const Cpu peer_after = CpuOf(peer.Pid()), agent_after = CpuOf(agent.Pid());
  std::printf("  CPU of the restore: peer %.2f s, agent %.2f s\n", peer_after.process - peer_cpu.process,
              agent_after.process - agent_cpu.process);
  PutTreeBack();
  if (g_tree_aside != 0) Fail("the tree could not be moved back from " + aside.string());

  const int64_t peer_kib = PeakRssKiB(peer.Pid()), agent_kib = PeakRssKiB(agent.Pid());
  std::printf("peak resident memory: peer %.1f MB, agent %.1f MB; peer's state folder %.1f MB\n",
              static_cast<double>(peer_kib) / 1024, static_cast<double>(agent_kib) / 1024,
              static_cast<double>(FolderBytes(state)) / 1e6);
  if (!agent.Signal(SIGINT) || agent.Wait() != 0) FailWithLogs("the agent did not stop cleanly");
  if (!peer.Signal(SIGINT) || peer.Wait() != 0) FailWithLogs("the peer did not stop cleanly");

  if (Contents(target / tree.relative_path()) != source) Fail("the restored tree differs from the source");
  if (!o.dir.empty() && Contents(tree) != source) Fail(tree.string() + " is not as it was before the run");
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  std::error_code ec;
  if (made_db_folder) fs::remove_all(tree / tree::kTreeDataFolder, ec);
  if (!o.keep) fs::remove_all(root, ec);
  return 0;
}

int64_t ParseInt(const std::string& s) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) Fail("not a count: " + s);
  return v;
}

}  // namespace
}  // namespace strova::bench

int main(int argc, char** argv) {
  // Line by line also into a pipe (as CTest reads it), so that a run that
  // is killed shows the last step it reached.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  strova::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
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
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--rounds") {
      o.rounds = strova::bench::ParseInt(next());
    } else if (a == "--changed") {
      o.changed = strova::bench::ParseInt(next());
    } else if (a == "--restore-every") {
      o.restore_every = strova::bench::ParseInt(next());
    } else if (a == "--tmp") {
      o.tmp = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--timeout") {
      o.timeout = strova::bench::ParseInt(next());
    } else {
      strova::bench::Fail("unknown argument " + a);
    }
  }
  return strova::bench::Run(o);
}
