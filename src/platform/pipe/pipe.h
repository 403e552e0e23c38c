// The tray's local channel: a Unix stream socket in place of a named pipe.
//
// "First instance of its name" is an exclusive flock on "<path>.lock", held
// for as long as the listener lives, so a second agent cannot take the name
// while the first serves it; a socket file left by a crashed agent is then
// replaced. The socket is mode 0660 and owned by a group that tray users
// join (the process's own group when that group does not exist). Never in
// the abstract namespace: file permissions are the access control.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/io.h"
#include "core/result.h"
#include "platform/fd_io.h"

namespace strova::platform::pipe {

inline constexpr const char* kDefaultSocketPath = "/run/strova/strovatrayico";
inline constexpr const char* kDefaultGroup = "strova-tray";

// A read or write past the connection's deadline ("i/o timeout").
using platform::kErrTimeout;
// The peer closed its end: the same sentinel as every other end of input.
using strova::kErrEof;
// A read that does not wait found nothing sent yet.
extern const Error kErrNotReady;

class Poller;

struct ListenOptions {
  std::string path = kDefaultSocketPath;
  // Group of the socket file; empty, or a group that does not exist, means
  // the process's own group.
  std::string group = kDefaultGroup;
};

// One accepted client connection; closed when destroyed.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One deadline for every later read and write.
  Error SetDeadline(Clock::time_point deadline);
  // One read of at most n bytes: the count read, or kErrEof / kErrTimeout /
  // a system error.
  Result<size_t> Read(char* buf, size_t n);
  // How many bytes the peer has sent that no read has taken yet, without
  // waiting.
  Result<size_t> Waiting() const;
  // One read of at most n bytes that does not wait: kErrNotReady when the
  // peer has sent nothing (yet); otherwise as Read.
  Result<size_t> ReadNow(char* buf, size_t n);
  // Writes all of p or fails.
  Result<size_t> Write(std::string_view p);
  // Writes as much of p as the connection takes without waiting (maybe
  // nothing): the count, or the error (kErrTimeout, a system error).
  Result<size_t> WriteNow(std::string_view p);
  // Ends the connection in both directions while another thread may be
  // reading or writing it: that read or write returns at once (end of data
  // or an error). The descriptor stays open until Close.
  void Shutdown();
  // The user of the process at the other end (as it connected).
  Result<uid_t> PeerUser() const;
  void Close();

 private:
  friend class Poller;

  int fd_;
  Deadline deadline_;
};

class Listener {
 public:
  // Takes the name and starts listening.
  static Result<std::unique_ptr<Listener>> Listen(const ListenOptions& opts);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a client connects or ctx ends (then ctx->Err()).
  Result<std::unique_ptr<Conn>> Accept(const Ctx& ctx);
  // Takes a connection that waits to be accepted, without waiting: none
  // (nullptr) when no client waits.
  Result<std::unique_ptr<Conn>> TryAccept();
  // Stops listening, removes the socket file and gives up the name.
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend class Poller;
  Listener() = default;

  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that a context's end writes to
};

// Waits at once for new connections to a listener, for requests and room
// for replies on its connections, and for a context's end, so that one
// thread serves them all and a connection that sends nothing costs no
// thread.
class Poller {
 public:
  // The key under which the listener is reported ready: a client waits to
  // be accepted.
  static constexpr uint64_t kListenerKey = 0;
  enum class Want { kInput, kRoom };

  // Watches `listener`, and ctx's end, until destroyed.
  static Result<std::unique_ptr<Poller>> New(const Ctx& ctx, Listener& listener);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Reports `conn` under `key` (not kListenerKey) when it has input (bytes
  // or its end) or room for output, instead of what it was watched for
  // before. Closing the connection ends the watch.
  Error Watch(Conn& conn, uint64_t key, Want want);
  // Waits until something watched is ready, `until` has passed, or the
  // context has ended; `ready` gets the keys of what is ready (none after a
  // time-out or the context's end).
  Error Wait(Deadline until, std::vector<uint64_t>& ready);

 private:
  Poller() = default;

  Ctx ctx_;
  uint64_t on_cancel_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that the context's end writes to
};

}  // namespace strova::platform::pipe
