#include "agent/status/ipc/ipc_server.h"

#include "core/text.h"
#include "log/log.h"

namespace strova::ipc {

Result<std::string> ReadAvailable(platform::pipe::Conn& conn, size_t max_request) {
  std::string buf;
  size_t capacity = READ_BUFFER_SIZE;
  for (;;) {
    size_t used = buf.size();
    buf.resize(capacity);
    auto [n, err] = conn.Read(buf.data() + used, capacity - used);
    buf.resize(used + n);
    if (err) return Result<std::string>(std::move(buf), err);
    if (buf.size() < capacity) return buf;
    if (capacity >= max_request) {
      return Error::New(StrFormat("request exceeds %zu bytes", max_request));
    }
    capacity = std::min(capacity * 2, max_request);
  }
}

void handleConnection(platform::pipe::Conn& conn, const Handler& handler, size_t max_request) {
  auto [request, rerr] = ReadAvailable(conn, max_request);
  if (rerr) {
    log::Warn("IPC server: failed to read request", "error", rerr);
    return;
  }
  auto [reply, herr] = handler(request);
  if (herr) {
    log::Warn("IPC server: failed to handle request", "error", herr);
    return;
  }
  if (reply.empty()) return;
  if (Error werr = conn.Write(reply).err) {
    log::Warn("IPC server: failed to send response", "error", werr);
  }
}

Server::~Server() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Server>> StartIPCServer(const Ctx& ctx, Handler handler,
                                               ServerOptions opts) {
  auto [listener, err] = platform::pipe::Listener::Listen(opts.listen);
  if (err) return Wrap(err, "failed to listen on pipe: ");

  std::unique_ptr<Server> server(new Server());
  auto [sctx, cancel] = WithCancel(ctx);
  server->cancel_ = cancel;
  server->thread_ = std::thread([sctx = sctx, listener = std::move(listener),
                                 handler = std::move(handler), opts = std::move(opts)] {
    for (;;) {
      if (opts.pause(sctx)) break;
      auto [conn, aerr] = listener->Accept(sctx);
      if (sctx->Done()) break;
      if (aerr) {
        log::Warn("IPC server: failed to accept connection", "error", aerr);
        continue;
      }
      if (Error derr = conn->SetDeadline(Clock::now() + opts.deadline)) {
        log::Warn("IPC server: failed to set connection deadline", "error", derr);
        continue;
      }
      handleConnection(*conn, handler, opts.max_request);
    }
    listener->Close();
  });
  return server;
}

}  // namespace strova::ipc
