#include "agent/status/ipc/ipc_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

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

namespace {

// The connections in service: those waiting for a worker and those being
// served, by user.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  struct Item {
    std::unique_ptr<platform::pipe::Conn> conn;
    uid_t user;
  };
  std::deque<Item> waiting;              // guarded by mu
  size_t busy = 0;                       // waiting + served; guarded by mu
  std::map<uid_t, size_t> per_user;      // guarded by mu
  bool stop = false;                     // guarded by mu
};

void ServeSlots(Slots& slots, const Handler& handler, size_t max_request) {
  for (;;) {
    Slots::Item item;
    {
      std::unique_lock lock(slots.mu);
      slots.cv.wait(lock, [&] { return slots.stop || !slots.waiting.empty(); });
      if (slots.stop) return;
      item = std::move(slots.waiting.front());
      slots.waiting.pop_front();
    }
    handleConnection(*item.conn, handler, max_request);
    item.conn.reset();
    std::lock_guard lock(slots.mu);
    --slots.busy;
    if (--slots.per_user[item.user] == 0) slots.per_user.erase(item.user);
    slots.cv.notify_all();
  }
}

// Accepts connections until ctx ends and queues them for the workers.
void AcceptInto(const Ctx& ctx, platform::pipe::Listener& listener, Slots& slots,
                std::chrono::nanoseconds deadline) {
  for (;;) {
    {
      std::unique_lock lock(slots.mu);
      slots.cv.wait(lock, [&] { return slots.busy < MAX_CONNECTIONS || ctx->Done(); });
    }
    auto [conn, aerr] = listener.Accept(ctx);
    if (ctx->Done()) return;
    if (aerr) {
      log::Warn("IPC server: failed to accept connection", "error", aerr);
      continue;
    }
    if (Error derr = conn->SetDeadline(Clock::now() + deadline)) {
      log::Warn("IPC server: failed to set connection deadline", "error", derr);
      continue;
    }
    auto [user, uerr] = conn->PeerUser();
    if (uerr) {
      log::Warn("IPC server: failed to accept connection", "error", uerr);
      continue;
    }
    std::lock_guard lock(slots.mu);
    size_t& mine = slots.per_user[user];
    if (mine >= MAX_CONNECTIONS_PER_USER) {
      // Closed unanswered: this user already has requests in service.
      log::Debug("IPC server: too many connections of one user", "uid", static_cast<int64_t>(user));
      continue;
    }
    ++mine;
    ++slots.busy;
    slots.waiting.push_back({std::move(conn), user});
    slots.cv.notify_all();
  }
}

}  // namespace

Result<std::unique_ptr<Server>> StartIPCServer(const Ctx& ctx, Handler handler,
                                               ServerOptions opts) {
  auto [listener, err] = platform::pipe::Listener::Listen(opts.listen);
  if (err) return Wrap(err, "failed to listen on pipe: ");

  std::unique_ptr<Server> server(new Server());
  auto [sctx, cancel] = WithCancel(ctx);
  server->cancel_ = cancel;
  server->thread_ = std::thread([sctx = sctx, listener = std::move(listener),
                                 handler = std::move(handler), opts = std::move(opts)] {
    if (!opts.pause(sctx)) {
      Slots slots;
      // A wait for a free slot ends with the context too.
      uint64_t wake = sctx->OnCancel([&slots] {
        std::lock_guard lock(slots.mu);
        slots.cv.notify_all();
      });
      std::vector<std::thread> workers;
      for (size_t i = 0; i < MAX_CONNECTIONS; ++i) {
        workers.emplace_back([&slots, &handler, max = opts.max_request] { ServeSlots(slots, handler, max); });
      }
      AcceptInto(sctx, *listener, slots, opts.deadline);
      {
        std::lock_guard lock(slots.mu);
        slots.stop = true;
        slots.cv.notify_all();
      }
      for (std::thread& t : workers) t.join();
      sctx->RemoveOnCancel(wake);
    }
    listener->Close();
  });
  return server;
}

}  // namespace strova::ipc
