#include "agent/status/ipc/ipc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "testsupport/agent_process.h"
#include "testsupport/log_capture.h"
#include "testsupport/other_user.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tray_client.h"

namespace strova::ipc {
namespace {

using platform::pipe::Conn;

// Hands out pauses one at a time, so a test decides when the server may
// accept its next connection.
class Gate {
 public:
  void Open(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void OpenForever() {
    std::lock_guard<std::mutex> lock(mu_);
    forever_ = true;
    cv_.notify_all();
  }
  // The server's pause: true when the context ended.
  bool Pass(const Ctx& ctx) {
    uint64_t id = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    bool ended;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return forever_ || permits_ > 0 || ctx->Done(); });
      ended = ctx->Done();
      if (!ended && !forever_) permits_--;
    }
    ctx->RemoveOnCancel(id);
    return ended;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  bool forever_ = false;
};

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    opts_.listen.path = dir_ + "/strovatrayico";
    opts_.listen.group = "";
    opts_.pause = [this](const Ctx& ctx) { return gate_.Pass(ctx); };
  }
  void TearDown() override { gate_.OpenForever(); }

  // Connects as the tray does: one write, then read the reply to the end.
  // A closed connection without a reply gives "".
  int Connect() { return testsupport::ConnectTray(opts_.listen.path); }
  static void Send(int fd, const std::string& request) {
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  static bool ReplyPending(int fd, int wait_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 0;
  }
  std::string RoundTrip(const std::string& request) {
    int fd = Connect();
    Send(fd, request);
    gate_.Open();
    return testsupport::ReadReply(fd);
  }

  static Handler Echo() {
    return [](std::string_view req) -> Result<std::string> {
      if (req == "fail") return Error::New("refused");
      if (req == "quiet") return std::string();
      return "re:" + std::string(req);
    };
  }

  testsupport::TempDir tmp_{"strova-ipc"};
  std::string dir_;
  ServerOptions opts_;
  Gate gate_;
};

TEST_F(IpcServerTest, AnswersOneConnectionPerPause) {
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();

  // The first connection waits for the first pause to pass.
  int fd = Connect();
  Send(fd, "hello");
  EXPECT_TRUE(ReplyPending(fd, 200));
  gate_.Open();
  EXPECT_EQ(testsupport::ReadReply(fd), "re:hello");

  // Later ones are served as they come, without another pause.
  int fd2 = Connect();
  Send(fd2, "again");
  EXPECT_EQ(testsupport::ReadReply(fd2), "re:again");

  EXPECT_EQ(RoundTrip("fail"), "");
  EXPECT_EQ(RoundTrip("quiet"), "");
  EXPECT_EQ(RoundTrip("still serving"), "re:still serving");
}

// One tray user who holds connections open without asking anything cannot
// keep another user's request from being answered, whatever the deadline.
TEST_F(IpcServerTest, IdleConnectionsOfOneUserDoNotBlockAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  opts_.deadline = std::chrono::seconds(60);
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.OpenForever();
  // The other user reaches the socket as a tray group member would.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(opts_.listen.path.c_str(), 0666), 0);

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, opts_.listen.path.c_str(), sizeof addr.sun_path - 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    close(ready[0]);
    close(done[1]);  // so that the parent's close ends the read below
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    for (int i = 0; i < 12; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) _exit(3);
      (void)connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    }
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    (void)read(done[0], &c, 1);  // holds the connections until the parent is done
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  int fd = Connect();
  Send(fd, "status");
  EXPECT_EQ(testsupport::ReadReply(fd), "re:status");

  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
}

// Users who each hold as many idle connections as they can (and more, which
// are closed at once) cannot delay another user's status request: it is
// answered within the tray's 3 seconds, long before the idle connections
// reach their deadline (made long here, so that a server that waits for them
// shows).
TEST_F(IpcServerTest, IdleConnectionsOfSeveralUsersDoNotDelayAnother) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to connect as other users";
  opts_.deadline = std::chrono::seconds(20);
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.OpenForever();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(opts_.listen.path.c_str(), 0666), 0);

  constexpr int kHolders = 4;
  constexpr int kConnectionsEach = 6;
  std::vector<testsupport::UserProcess> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(testsupport::HoldTrayConnections(opts_.listen.path, 61000 + i, kConnectionsEach));
    ASSERT_TRUE(holders.back().Ready());
  }
  // The other user's request is answered within its own deadline, while
  // every holder's connections are still open.
  std::string reply = testsupport::TrayRequestAsUser(opts_.listen.path, 61100, "status", std::chrono::seconds(3));
  EXPECT_EQ(reply, "re:status");
  for (auto& h : holders) EXPECT_TRUE(h.Finish());
}

// The number of entries in a folder of /proc/self (descriptors, threads).
size_t CountOwn(const char* what) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::string("/proc/self/") + what)) ++n;
  return n;
}

// 40 users who each hold their 2 connections idle take more places than
// there are: another user's status request is still answered within the
// tray's 3 seconds, long before an idle connection reaches its deadline
// (made long here), and the server's descriptors stay bounded, with one
// thread for them all.
TEST_F(IpcServerTest, FortyUsersHoldingConnectionsLeaveRoomForAnother) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to connect as other users";
  opts_.deadline = std::chrono::seconds(60);
  const size_t threads_before = CountOwn("task");
  const size_t fds_before = CountOwn("fd");
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.OpenForever();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(opts_.listen.path.c_str(), 0666), 0);

  constexpr int kHolders = 40;
  std::vector<testsupport::UserProcess> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(testsupport::HoldTrayConnections(
        opts_.listen.path, 61000 + i, static_cast<int>(kMaxConnectionsPerUser)));
  }
  for (auto& h : holders) ASSERT_TRUE(h.Ready());
  // Every place is taken before the other user asks.
  // The socket, its lock and its wake-up, the poller and its wake-up.
  const size_t fds_server = fds_before + 5;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return CountOwn("fd") >= fds_server + 2 * kHolders + kMaxConnections; }));

  for (uid_t asker : {61100u, 61101u}) {
    std::string reply =
        testsupport::TrayRequestAsUser(opts_.listen.path, asker, "status", std::chrono::seconds(3));
    EXPECT_EQ(reply, "re:status") << asker;
  }
  // Each holder's two pipes and the places (root's included), served by
  // one thread.
  EXPECT_LE(CountOwn("fd"), fds_server + 2 * kHolders + kMaxConnections + kMaxConnectionsPerUser);
  EXPECT_LE(CountOwn("task"), threads_before + 1);
  for (auto& h : holders) EXPECT_TRUE(h.Finish());
}

// Trays that connect all at once while the server cannot take them yet (in
// its first second here) find room in the listen queue, every place's and
// root's beyond them, even when their connects do not wait for room; each
// is answered once the server takes them.
TEST_F(IpcServerTest, EveryPlaceFitsTheListenQueue) {
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, opts_.listen.path.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxConnections + kMaxConnectionsPerUser; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
        << "connection " << i << ": " << std::strerror(errno);
    Send(fd, "status");
  }
  gate_.Open();
  for (int fd : fds) EXPECT_EQ(testsupport::ReadReply(fd), "re:status");
}

// The processor time spent so far by the process's threads other than the
// calling one: the server's, when a test's own thread does the rest.
std::chrono::nanoseconds OtherThreadsCpu() {
  auto of = [](clockid_t clock) {
    struct timespec ts;
    EXPECT_EQ(clock_gettime(clock, &ts), 0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  return of(CLOCK_PROCESS_CPUTIME_ID) - of(CLOCK_THREAD_CPUTIME_ID);
}

// One user who connects and closes each connection at once in a tight loop,
// sending nothing, whether the connects wait for room in the listen queue
// or not, shuts nobody out: root's and another user's requests are each
// answered within the tray's 3 seconds, when their connects wait for room
// and when they do not but try again. And the server spends on each
// churned connection about what the churning user spends on it: its
// processor time over the churn stays within twice the churner's.
TEST_F(IpcServerTest, ChurningUserShutsNobodyOut) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to connect as other users";
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.OpenForever();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(opts_.listen.path.c_str(), 0666), 0);
  // Started before the measuring: a fork makes the server's thread pay
  // for copying the pages it writes next.
  testsupport::TrayUser root(opts_.listen.path, 0);
  testsupport::TrayUser other(opts_.listen.path, 61100);

  for (bool churn_waits : {false, true}) {
    SCOPED_TRACE(churn_waits ? "churner's connects wait for room" : "churner's connects do not wait");
    testsupport::UserProcess churner =
        testsupport::ChurnTrayConnections(opts_.listen.path, 61000, churn_waits);
    ASSERT_TRUE(churner.Ready());
    const std::chrono::nanoseconds server_before = OtherThreadsCpu();
    for (int round = 0; round < 10; ++round) {
      for (testsupport::TrayUser* asker : {&root, &other}) {
        const char* who = asker == &root ? "root" : "other user";
        EXPECT_EQ(asker->Request("status", std::chrono::seconds(3), true), "re:status") << who;
        // A connect that does not wait finds the queue full at times; its
        // client tries again within its 3 seconds.
        const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
        std::string reply;
        do {
          reply = asker->Request("status", end - Clock::now(), false);
        } while (reply == "<listen queue full>" && Clock::now() < end);
        EXPECT_EQ(reply, "re:status") << who << ", trying again while the queue is full";
      }
    }
    // A measure of churn however quickly the requests went.
    ASSERT_TRUE(churner.Ready());
    EXPECT_TRUE(churner.Finish());
    const std::chrono::nanoseconds server_cpu = OtherThreadsCpu() - server_before;
    EXPECT_LE(server_cpu, 2 * churner.Cpu())
        << "server " << server_cpu.count() / 1000000 << " ms, churner " << churner.Cpu().count() / 1000000
        << " ms";
  }
}

// However many users fail at once, their lines together stay within one
// budget: a day of 1000 users failing every second leaves a small share of
// the day's room, and a user whose line was held back says how many
// failures it folded in its next line.
TEST(FailureLogTest, AllUsersTogetherHaveOneBound) {
  Clock::time_point now = Clock::now();
  FailureLog failures(kLogInterval, [&] { return now; });
  testsupport::LogCapture log(log::LevelInfo);
  const Error err = Error::New("failed to unmarshal JSON: invalid character");
  constexpr uid_t kFirst = 1101;
  constexpr uid_t kUsers = 1000;
  auto round = [&] {
    for (uid_t uid = kFirst; uid < kFirst + kUsers; ++uid) {
      failures.Failed("IPC server: failed to handle request", uid, err, "not json");
    }
  };
  round();
  EXPECT_EQ(log.Records().size(), static_cast<size_t>(kLogTotalBurst));
  // Every user's own interval has passed; the total budget has not grown a
  // whole line.
  now += kLogInterval;
  round();
  EXPECT_EQ(log.Records().size(), static_cast<size_t>(kLogTotalBurst));
  now += kLogTotalInterval;
  failures.Failed("IPC server: failed to handle request", kFirst + kUsers - 1, err, "not json");
  auto records = log.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kLogTotalBurst) + 1);
  EXPECT_EQ(records.back().Value("uid"), std::to_string(kFirst + kUsers - 1));
  EXPECT_EQ(records.back().Value("folded"), "2");

  // A whole day of 40 users failing every second.
  log.Clear();
  for (int second = 0; second < 86400; ++second) {
    now += std::chrono::seconds(1);
    for (uid_t uid = kFirst; uid < kFirst + 40; ++uid) {
      failures.Failed("IPC server: failed to read request", uid, err, "x");
    }
  }
  const size_t lines = log.Records().size();
  EXPECT_LE(lines, static_cast<size_t>(kLogTotalBurst + 86400 / kLogTotalInterval.count()));
  // Lines of the longest form (a cause and a request cut short, every byte
  // escaped) fill under a tenth of the day's 64 MiB.
  EXPECT_LT(lines * 800, (64u << 20) / 10);
}

// A flood of malformed requests leaves one line per user and interval in the
// log, carrying the count of what was folded and only the start of the
// request.
TEST_F(IpcServerTest, FailedRequestsAreLoggedAtMostOncePerInterval) {
  std::mutex clock_mu;
  Clock::time_point now = Clock::now();
  opts_.now = [&] {
    std::lock_guard lock(clock_mu);
    return now;
  };
  // Like the status handler, whose parser quotes what it could not read.
  Handler strict = [](std::string_view req) -> Result<std::string> {
    if (req.starts_with("{")) return std::string("ok");
    return Error::New("failed to unmarshal JSON: invalid character in '" + std::string(req) + "'");
  };
  auto [server, err] = StartIPCServer(Background(), strict, opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.OpenForever();
  testsupport::LogCapture log(log::LevelInfo);

  // 500 bytes that a careless log line would copy whole.
  std::string junk = "not json";
  std::string request(500, '\x01');
  request.replace(0, 6, "\"quo\n\"");
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(RoundTrip(i % 2 == 0 ? request : junk), "");
    }
  };
  flood(1000);
  ASSERT_TRUE(log.WaitForLines(1));
  {
    std::lock_guard lock(clock_mu);
    now += kLogInterval;
  }
  flood(1);
  ASSERT_TRUE(log.WaitForLines(2));
  // Whatever a serving thread still logs for the flood would show here.
  flood(1);

  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u) << log.Text();
  EXPECT_EQ(records[0].msg, "IPC server: failed to handle request");
  EXPECT_EQ(records[0].Value("folded"), "");
  EXPECT_EQ(records[1].Value("folded"), "999");
  EXPECT_EQ(records[1].Value("uid"), std::to_string(geteuid()));
  // The log grew by two lines of bounded length (however the bytes quoted
  // escape), not by the 500,000 bytes of the requests.
  EXPECT_LT(log.Text().size(), 2 * 1024u) << log.Text();
  EXPECT_LE(records[0].Value("error").size(), kLogErrorBytes + 3);
  EXPECT_NE(records[0].Value("request").find("quo"), std::string::npos);
  EXPECT_LE(records[0].Value("request").size(), kLogPrefixBytes + 3);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(IpcServerTest, DeadlineCoversTheRequest) {
  opts_.deadline = std::chrono::milliseconds(50);
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  // A client that never sends is dropped at the deadline.
  int fd = Connect();
  gate_.Open();
  EXPECT_EQ(testsupport::ReadReply(fd), "");
  EXPECT_EQ(RoundTrip(std::string(511, 'x')), "re:" + std::string(511, 'x'));
  EXPECT_EQ(RoundTrip(std::string(700, 'y')), "re:" + std::string(700, 'y'));
}

// Whatever its size below the limit, a request sent in one write is
// answered at once, also one that exactly fills a read buffer (512 * 2^k
// bytes). The deadline is long, so a server that waits for more shows.
TEST_F(IpcServerTest, EveryRequestSizeIsAnsweredAtOnce) {
  opts_.deadline = std::chrono::seconds(60);
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.OpenForever();
  for (size_t size : {size_t{511}, size_t{512}, size_t{1024}, size_t{65535}}) {
    const std::string request(size, 'q');
    int fd = Connect();
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    Send(fd, request);
    // The tray's own limit for an answer.
    EXPECT_FALSE(ReplyPending(fd, 3000)) << size << " bytes: no answer within 3 s";
    EXPECT_EQ(testsupport::ReadReply(fd), "re:" + request) << size;
  }
}

TEST_F(IpcServerTest, OversizedRequestIsRefused) {
  opts_.max_request = 4096;
  auto [server, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(RoundTrip(std::string(5000, 'z')), "");
  EXPECT_EQ(RoundTrip(std::string(4095, 'z')), "re:" + std::string(4095, 'z'));
}

TEST_F(IpcServerTest, SecondServerFails) {
  auto [first, err] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  auto [second, err2] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_TRUE(err2);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err2.Text(),
            "failed to listen on pipe: " + opts_.listen.path + " is already served by another process");
  EXPECT_EQ(RoundTrip("first"), "re:first");
}

TEST_F(IpcServerTest, ContextEndStopsTheServer) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [server, err] = StartIPCServer(ctx, Echo(), opts_);
  ASSERT_FALSE(err) << err.Text();
  gate_.Open();  // the server now waits for a client
  cancel();
  server.reset();  // joins the serving thread
  EXPECT_FALSE(std::filesystem::exists(opts_.listen.path));

  auto [again, err2] = StartIPCServer(Background(), Echo(), opts_);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(RoundTrip("next"), "re:next");
}

TEST_F(IpcServerTest, DefaultsMatchTheTrayProtocol) {
  ServerOptions defaults;
  EXPECT_EQ(defaults.listen.path, "/run/strova/strovatrayico");
  EXPECT_EQ(defaults.deadline, std::chrono::seconds(3));
  // The default pause is one second unless the context ends first.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(defaults.pause(ctx));
}

// A server-side connection and the tray's end of it.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    conn = std::make_unique<Conn>(sv[0]);
    peer = sv[1];
    EXPECT_FALSE(conn->SetDeadline(Clock::now() + std::chrono::seconds(30)));
  }
  ~Pair() { ClosePeer(); }
  void Write(const std::string& s) const {
    EXPECT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }

  std::unique_ptr<Conn> conn;
  int peer = -1;
};

TEST(ReadAvailableTest, RequestEndsWithTheFirstShortRead) {
  struct Case {
    size_t size;
    bool close_after;
    bool ok;
  } cases[] = {
      {10, false, true},
      {511, false, true},
      {512, false, true},   // fills the buffer, and nothing more waits
      {513, false, true},
      {1023, false, true},
      {1024, false, true},  // fills the grown buffer too
      {5000, false, true},
      {65535, false, true},
      {512, true, true},    // the end of data after it changes nothing
      {0, true, false},
  };
  for (const auto& c : cases) {
    Pair p;
    int sndbuf = 1 << 20;
    setsockopt(p.peer, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::string req(c.size, 'r');
    if (c.size > 0) p.Write(req);
    if (c.close_after) p.ClosePeer();
    auto [got, err] = ReadAvailable(*p.conn, kMaxRequestSize);
    EXPECT_EQ(err.Ok(), c.ok) << c.size << ": " << err.Text();
    EXPECT_EQ(got, req) << c.size;
    if (!c.ok) {
      EXPECT_TRUE(Is(err, platform::pipe::kErrEof)) << c.size;
    }
  }
}

// Bytes that wait after a read filled the buffer belong to the request.
TEST(ReadAvailableTest, BytesWaitingAfterAFullReadAreTaken) {
  Pair p;
  p.Write(std::string(512, 'a'));
  p.Write(std::string(100, 'b'));
  auto [got, err] = ReadAvailable(*p.conn, kMaxRequestSize);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, std::string(512, 'a') + std::string(100, 'b'));
}

TEST(ReadAvailableTest, RefusesRequestsOfTheLimit) {
  struct Case {
    size_t size;
    const char* err;
  } cases[] = {
      {kMaxRequestSize - 1, ""},
      {kMaxRequestSize, "request exceeds 65536 bytes"},
      {kMaxRequestSize + 100, "request exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    Pair p;
    int sndbuf = 1 << 20;
    setsockopt(p.peer, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    p.Write(std::string(c.size, 'a'));  // all queued before the server reads
    auto [got, err] = ReadAvailable(*p.conn, kMaxRequestSize);
    EXPECT_EQ(err.Text(), c.err) << c.size;
    if (!err) {
      EXPECT_EQ(got.size(), c.size);
    }
  }
}

}  // namespace
}  // namespace strova::ipc
