// The tray's request server. The first connection is accepted no earlier
// than one pause (1 second) after start; from then on connections are
// served side by side, at most MAX_CONNECTIONS at once and at most
// MAX_CONNECTIONS_PER_USER of one user, whose further connections are
// closed unanswered as they come: a tray user who holds connections open
// cannot keep another user's request waiting. Each connection gets one
// deadline (3 seconds) for reading the request and writing the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/result.h"
#include "platform/pipe/pipe.h"
#include "sinkkit/context_wait.h"

namespace strova::ipc {

// Takes the request bytes and returns the reply bytes (empty: no reply
// data); an error closes the connection without a reply.
using Handler = std::function<Result<std::string>(std::string_view request)>;

// The first read buffer; a read that fills the buffer is followed by another.
inline constexpr size_t READ_BUFFER_SIZE = 512;
// Requests are a few bytes of JSON; anything this large is refused.
inline constexpr size_t MAX_REQUEST_SIZE = 64 * 1024;
// Connections served at once, and of them at most so many of one user (a
// tray program asks one thing at a time).
inline constexpr size_t MAX_CONNECTIONS = 8;
inline constexpr size_t MAX_CONNECTIONS_PER_USER = 2;

struct ServerOptions {
  platform::pipe::ListenOptions listen;
  std::chrono::nanoseconds deadline = std::chrono::seconds(3);
  size_t max_request = MAX_REQUEST_SIZE;
  // The pause before the first accept; true when the context ended
  // meanwhile.
  std::function<bool(const Ctx&)> pause = [](const Ctx& ctx) {
    return sinkkit::WaitForContextCancel(ctx, std::chrono::seconds(1));
  };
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
// starts at 512 bytes and doubles while reads fill it. A read error (also
// the end of data) is returned with what was read; a request that reaches
// `max_request` bytes is refused.
Result<std::string> ReadAvailable(platform::pipe::Conn& conn, size_t max_request);

// Serves one connection: read, handle, reply; failures are logged.
void handleConnection(platform::pipe::Conn& conn, const Handler& handler, size_t max_request);

}  // namespace strova::ipc
