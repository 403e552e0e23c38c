// Network connections: the stream-socket operations the agent's transport
// relies on, and TCP dialing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/io.h"
#include "core/result.h"
#include "platform/fd_io.h"

namespace strova::platform::netproxy {

// Reported by operations on a connection after its Close.
extern const Error kErrClosed;
// Reported by a read or write whose deadline passed ("i/o timeout").
using platform::kErrTimeout;

using platform::Deadline;

class Conn {
 public:
  virtual ~Conn() = default;
  // Ends the connection; a Read or Write blocked on another thread returns.
  virtual Error Close() = 0;
  // Kept though nothing in the agent calls it: one of the agreed connection operations.
  virtual std::string LocalAddr() const = 0;
  // Up to p.size() bytes, at least one unless it fails; kErrEof once the peer
  // has finished sending.
  virtual Result<size_t> Read(std::span<char> p) = 0;
  // Kept though nothing in the agent calls it: one of the agreed connection operations.
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  // All of p, or the count written before a failure.
  virtual Result<size_t> Write(std::string_view p) = 0;

  // Relaying through a pipe: the bytes move between the connection's socket
  // and the pipe inside the kernel, never through a buffer of ours, which
  // halves what a tunnel costs. A connection without a socket of its own
  // copies through a buffer instead.
  //
  // As Read, up to `max` bytes into the pipe's write end `pipe_in`. The
  // caller keeps the pipe empty until then and `max` within its size, so
  // that the only wait is the connection's.
  virtual Result<size_t> ReadToPipe(int pipe_in, size_t max);
  // As Write, exactly `n` bytes from the pipe's read end `pipe_out`, which
  // holds at least that many: the count written, and with it the error that
  // stopped it early.
  virtual Result<size_t> WriteFromPipe(int pipe_out, size_t n);
};

// A pipe that carries one direction of a relay, both ends closed with it.
// Its size is raised towards `wanted` where the system allows (a user over
// the system's pipe quota gets a single page).
class RelayPipe {
 public:
  explicit RelayPipe(size_t wanted);
  ~RelayPipe();
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;
  // False when no pipe could be made (out of descriptors).
  bool Ok() const { return out_ >= 0; }
  int In() const { return in_; }
  int Out() const { return out_; }
  // What it holds at most.
  size_t size() const { return size_; }
  // Closes both ends; Ok() turns false.
  void Close();

 private:
  int out_ = -1;  // the read end
  int in_ = -1;   // the write end
  size_t size_ = 0;
};

// (ctx, "host:port") -> connection.
using DialFunc =
    std::function<Result<std::unique_ptr<Conn>>(const Ctx& ctx, const std::string& address)>;

// Splits "host:port", "[v6]:port" or a bare host (port empty).
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// Opens a TCP connection to "host:port" (names resolved by the system),
// trying each address in turn; gives up when ctx ends.
Result<std::unique_ptr<Conn>> DialTcp(const Ctx& ctx, const std::string& address);

// A connection over a connected stream socket that it owns.
std::unique_ptr<Conn> NewFdConn(int fd);

}  // namespace strova::platform::netproxy
