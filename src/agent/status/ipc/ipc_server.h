// The tray's request server. The first connection is accepted no earlier
// than one pause (1 second) after start; from then on one thread serves
// every connection and never waits on any one of them. It takes every
// client that waits to be accepted and first learns its user: a user who
// already has kMaxConnectionsPerUser connections in service has further
// ones closed at once, unanswered, so they cost an accept and a close. A
// request that is there is read, answered and its reply written at once,
// and a client already gone costs one read more; only a connection that
// has sent nothing yet, or has not yet taken all of its reply, holds a
// place, watched until it is ready. Each connection gets one deadline (3
// seconds, steady clock) for its request and reply, at which it is closed,
// so a place that a client holds idle is free again at the deadline, and a
// connection that sends nothing costs no thread. When all kMaxConnections
// places are taken, a newcomer takes the place of a connection still
// waiting for its request of the user who holds the most, when that user
// holds more than the newcomer's: so however many users hold connections or
// churn them, another user's request is answered within its own deadline,
// and the descriptors stay bounded.
//
// What a failed request leaves in the log is bounded per user (one line a
// kLogInterval at most, carrying how many failures were folded into it since
// the last one) and over all users together, and carries at most a short
// prefix of the client's bytes (the log line's quoting escapes them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/result.h"
#include "platform/pipe/pipe.h"
#include "sinkkit/context_wait.h"

namespace strova::ipc {

// Takes the request bytes and returns the reply bytes (empty: no reply
// data); an error closes the connection without a reply. It runs on the one
// thread that serves every connection, so it must not wait.
using Handler = std::function<Result<std::string>(std::string_view request)>;

// The first read buffer; a read that fills the buffer is followed by another
// when more bytes wait.
inline constexpr size_t kReadBufferSize = 512;
// Requests are a few bytes of JSON; anything this large is refused.
inline constexpr size_t kMaxRequestSize = 64 * 1024;
// Connections of one user served at once (a tray program asks one thing at
// a time).
inline constexpr size_t kMaxConnectionsPerUser = 2;
// Connections served at once over all users: a bound on the server's
// descriptors; past it a newcomer makes room (see above). Root's
// connections are served past it.
inline constexpr size_t kMaxConnections = 64;
// At most one line about failed requests of one user per interval.
inline constexpr std::chrono::seconds kLogInterval{1};
// And over all users together: kLogTotalBurst lines at once, then one a
// kLogTotalInterval, so that a day holds at most about 4,400 of them (a
// few MiB, however many users fail).
inline constexpr int64_t kLogTotalBurst = 60;
inline constexpr std::chrono::seconds kLogTotalInterval{20};
// How much of a client's bytes (and of an error that quotes them) a log line
// carries.
inline constexpr size_t kLogPrefixBytes = 32;
inline constexpr size_t kLogErrorBytes = 96;

struct ServerOptions {
  platform::pipe::ListenOptions listen;
  std::chrono::nanoseconds deadline = std::chrono::seconds(3);
  size_t max_request = kMaxRequestSize;
  // The pause before the first accept; true when the context ended
  // meanwhile.
  std::function<bool(const Ctx&)> pause = [](const Ctx& ctx) {
    return sinkkit::WaitForContextCancel(ctx, std::chrono::seconds(1));
  };
  // The clock that paces the log lines about failed requests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// A running server: its threads end when the start context ends or the
// server is destroyed (which waits for them).
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  friend Result<std::unique_ptr<Server>> StartIPCServer(const Ctx&, Handler, ServerOptions);
  Server() = default;

  CancelFunc cancel_;
  std::thread thread_;
};

// Takes the socket and starts the serving thread; "failed to listen on pipe: "
// and the cause when the socket cannot be served (another agent serves it).
Result<std::unique_ptr<Server>> StartIPCServer(const Ctx& ctx, Handler handler,
                                               ServerOptions opts = {});

// Reads one request: reads until a read leaves room in the buffer, which
// starts at 512 bytes and grows while reads fill it, or until a read that
// filled it left nothing waiting (the tray sends its request in one write),
// so a request of any size below the limit is answered at once. A read
// error (also the end of data) is returned with what was read; a request
// that reaches `max_request` bytes is refused.
Result<std::string> ReadAvailable(platform::pipe::Conn& conn, size_t max_request);

// A failure of no user's connection (the accept itself).
inline constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// Paces the log lines about failed requests: per user, one line per
// interval, and over all users the total budget above; the failures in
// between are folded into the user's next line's count.
class FailureLog {
 public:
  FailureLog(std::chrono::nanoseconds interval, std::function<Clock::time_point()> now);

  // Logs `msg` at WARN with the cause cut short, the user, the start of the
  // request (when there is one) and the number of failures folded since the
  // user's last line, unless that line is less than an interval old or the
  // total budget is spent: then only counts it.
  void Failed(std::string_view msg, uid_t user, const Error& err, std::string_view request);

 private:
  struct Entry {
    Clock::time_point last;
    int64_t folded = 0;
  };
  const std::chrono::nanoseconds interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<uid_t, Entry> users_;  // guarded by mu_
  double budget_;                 // lines the total bound allows now; guarded by mu_
  Clock::time_point refilled_;    // guarded by mu_
};

// At most kLogPrefixBytes of a client's bytes, cut before a UTF-8 sequence
// that would not fit, with "..." when something was left out: how every log
// line carries a request.
std::string RequestForLog(std::string_view request);

}  // namespace strova::ipc
