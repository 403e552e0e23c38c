#include "agent/status/ipc/ipc_server.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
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

namespace {

// At most `n` bytes of `s`, cut before a UTF-8 sequence that would not fit,
// with "..." when something was left out.
std::string Shortened(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace

FailureLog::FailureLog(std::chrono::nanoseconds interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

void FailureLog::Failed(std::string_view msg, uid_t user, const Error& err, std::string_view request) {
  int64_t folded = 0;
  {
    const Clock::time_point now = now_();
    std::lock_guard lock(mu_);
    auto [it, added] = users_.try_emplace(user);
    Entry& e = it->second;
    if (!added && now - e.last < interval_) {
      ++e.folded;
      return;
    }
    folded = e.folded;
    e.folded = 0;
    e.last = now;
    // Users who stopped failing are forgotten; their folded counts were
    // logged, so nothing is lost.
    if (users_.size() > 1024) {
      std::erase_if(users_, [&](const auto& kv) {
        return kv.second.folded == 0 && now - kv.second.last >= interval_;
      });
    }
  }
  log::Args args{"error", Shortened(err.Text(), LOG_ERROR_BYTES)};
  if (user != kNoUser) {
    args.emplace_back("uid");
    args.emplace_back(static_cast<int64_t>(user));
  }
  if (!request.empty()) {
    args.emplace_back("request");
    args.emplace_back(Shortened(request, LOG_PREFIX_BYTES));
  }
  if (folded > 0) {
    args.emplace_back("folded");
    args.emplace_back(folded);
  }
  log::HookedRecord(log::LevelWarning, msg, args);
}

void handleConnection(platform::pipe::Conn& conn, const Handler& handler, size_t max_request,
                      uid_t user, FailureLog& failures) {
  auto [request, rerr] = ReadAvailable(conn, max_request);
  if (rerr) {
    failures.Failed("IPC server: failed to read request", user, rerr, request);
    return;
  }
  auto [reply, herr] = handler(request);
  if (herr) {
    failures.Failed("IPC server: failed to handle request", user, herr, request);
    return;
  }
  if (reply.empty()) return;
  if (Error werr = conn.Write(reply).err) {
    failures.Failed("IPC server: failed to send response", user, werr, {});
  }
}

Server::~Server() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

namespace {

// The connections in service, by user, and the threads that serve them: a
// connection is handed to an idle thread, or to a new one when none is idle.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  struct Item {
    std::unique_ptr<platform::pipe::Conn> conn;
    uid_t user;
  };
  std::deque<Item> waiting;              // guarded by mu
  size_t busy = 0;                       // waiting + served; guarded by mu
  size_t idle = 0;                       // threads waiting for work; guarded by mu
  std::map<uid_t, size_t> per_user;      // guarded by mu
  bool stop = false;                     // guarded by mu
  std::vector<std::thread> threads;      // the accepting thread's alone
};

void ServeSlots(Slots& slots, const Handler& handler, size_t max_request, FailureLog& failures) {
  for (;;) {
    Slots::Item item;
    {
      std::unique_lock lock(slots.mu);
      ++slots.idle;
      slots.cv.wait(lock, [&] { return slots.stop || !slots.waiting.empty(); });
      --slots.idle;
      if (slots.stop) return;
      item = std::move(slots.waiting.front());
      slots.waiting.pop_front();
    }
    handleConnection(*item.conn, handler, max_request, item.user, failures);
    {
      // The slot is free before the client sees the connection end, so a
      // tray that asks again at once is never over its bound.
      std::lock_guard lock(slots.mu);
      --slots.busy;
      if (--slots.per_user[item.user] == 0) slots.per_user.erase(item.user);
    }
    item.conn.reset();
  }
}

// Accepts connections until ctx ends and hands them to the serving threads.
// Never waits for a free slot: a connection that cannot be served is closed
// at once, so the listen queue never fills with them.
void AcceptInto(const Ctx& ctx, platform::pipe::Listener& listener, Slots& slots,
                const ServerOptions& opts, const Handler& handler, FailureLog& failures) {
  FailureLog accept_failures(LOG_INTERVAL, opts.now);
  for (;;) {
    auto [conn, aerr] = listener.Accept(ctx);
    if (ctx->Done()) return;
    if (aerr) {
      // Out of descriptors, say: paced like failed requests, and a short
      // pause so that the loop does not spin on a cause that stays.
      accept_failures.Failed("IPC server: failed to accept connection", kNoUser, aerr, {});
      if (sinkkit::WaitForContextCancel(ctx, std::chrono::milliseconds(10))) return;
      continue;
    }
    auto [user, uerr] = conn->PeerUser();
    if (uerr) {
      accept_failures.Failed("IPC server: failed to accept connection", kNoUser, uerr, {});
      continue;
    }
    {
      std::lock_guard lock(slots.mu);
      auto it = slots.per_user.find(user);
      const size_t mine = it == slots.per_user.end() ? 0 : it->second;
      if (mine >= MAX_CONNECTIONS_PER_USER || (slots.busy >= MAX_CONNECTIONS && user != 0)) {
        // Closed unanswered: this user already has requests in service (or
        // every slot is taken); the tray asks again.
        continue;
      }
    }
    // The deadline starts before the connection waits for anything.
    if (Error derr = conn->SetDeadline(Clock::now() + opts.deadline)) {
      log::Warn("IPC server: failed to set connection deadline", "error", derr);
      continue;
    }
    bool start_thread = false;
    {
      std::lock_guard lock(slots.mu);
      ++slots.per_user[user];
      ++slots.busy;
      slots.waiting.push_back({std::move(conn), user});
      start_thread = slots.waiting.size() > slots.idle;
      slots.cv.notify_one();
    }
    if (start_thread) {
      try {
        slots.threads.emplace_back([&slots, &handler, &failures, max = opts.max_request] {
          ServeSlots(slots, handler, max, failures);
        });
      } catch (const std::system_error& e) {
        // The connection waits for a thread that is serving: it still has
        // its deadline.
        log::Warn("IPC server: failed to start a serving thread", "error", e.what());
      }
    }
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
      FailureLog failures(LOG_INTERVAL, opts.now);
      AcceptInto(sctx, *listener, slots, opts, handler, failures);
      {
        std::lock_guard lock(slots.mu);
        slots.stop = true;
        slots.cv.notify_all();
      }
      for (std::thread& t : slots.threads) t.join();
    }
    listener->Close();
  });
  return server;
}

}  // namespace strova::ipc
