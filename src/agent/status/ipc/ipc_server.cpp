#include "agent/status/ipc/ipc_server.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "log/log.h"

namespace strova::ipc {

Result<std::string> ReadAvailable(platform::pipe::Conn& conn, size_t max_request) {
  std::string buf;
  size_t capacity = kReadBufferSize;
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
    // A read that filled the buffer may have taken the whole request (one
    // of exactly 512 * 2^k bytes): the tray sent it in one write and waits
    // for the answer, so nothing waiting means nothing more is coming.
    auto [waiting, werr] = conn.Waiting();
    if (werr) return Result<std::string>(std::move(buf), werr);
    if (waiting == 0) return buf;
    capacity = std::min(std::max(capacity * 2, buf.size() + waiting + 1), max_request);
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

std::string RequestForLog(std::string_view request) { return Shortened(request, kLogPrefixBytes); }

FailureLog::FailureLog(std::chrono::nanoseconds interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)), budget_(static_cast<double>(kLogTotalBurst)),
      refilled_(now_()) {}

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
    // One budget for all users together: however many fail, their lines
    // take no more than a small share of the day's log.
    if (now > refilled_) {
      budget_ = std::min(static_cast<double>(kLogTotalBurst),
                         budget_ + std::chrono::duration<double>(now - refilled_) / kLogTotalInterval);
      refilled_ = now;
    }
    if (budget_ < 1) {
      // Said by this user's next line that gets through.
      ++e.folded;
      return;
    }
    budget_ -= 1;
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
  log::Args args{"error", Shortened(err.Text(), kLogErrorBytes)};
  if (user != kNoUser) {
    args.emplace_back("uid");
    args.emplace_back(static_cast<int64_t>(user));
  }
  if (!request.empty()) {
    args.emplace_back("request");
    args.emplace_back(RequestForLog(request));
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
  Answer(conn, handler, request, user, failures);
}

void Answer(platform::pipe::Conn& conn, const Handler& handler, std::string_view request,
            uid_t user, FailureLog& failures) {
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
// connection is queued until an idle thread (or a new one) takes it, which
// reads its request and answers it.
struct Slots {
  enum class Phase { kQueued, kReading, kAnswering };
  struct Entry {
    std::unique_ptr<platform::pipe::Conn> conn;
    uid_t user;
    Phase phase = Phase::kQueued;
    // Closed to make room for another user's connection; its thread, if it
    // has one, lets it go without a word.
    bool made_room = false;
  };
  using Iter = std::list<Entry>::iterator;

  std::mutex mu;
  std::condition_variable cv;
  std::list<Entry> entries;          // in the order accepted; guarded by mu
  size_t queued = 0;                 // entries no thread has taken; guarded by mu
  size_t served = 0;                 // entries not closed to make room; guarded by mu
  size_t closing = 0;                // closed to make room, their thread still on them; guarded by mu
  size_t idle = 0;                   // threads waiting for work; guarded by mu
  size_t starting = 0;               // threads started that are not yet waiting; guarded by mu
  std::map<uid_t, size_t> per_user;  // served entries by user; guarded by mu
  bool stop = false;                 // guarded by mu
  std::vector<std::thread> threads;  // the accepting thread's alone

  size_t Held(uid_t user) const {
    auto it = per_user.find(user);
    return it == per_user.end() ? 0 : it->second;
  }

  // Takes `e` out of service; needs mu. A queued connection is closed here,
  // one that a thread reads is ended under it and closed by that thread.
  void MakeRoom(Iter e) {
    e->made_room = true;
    --served;
    if (--per_user[e->user] == 0) per_user.erase(e->user);
    if (e->phase == Phase::kQueued) {
      --queued;
      entries.erase(e);
      return;
    }
    ++closing;
    e->conn->Shutdown();
  }

  // Whether a connection of `user` may be served, making room for it when
  // every place is taken; needs mu. Room is made from the user who holds the
  // most connections still waiting for their request (among equals, the one
  // waiting longest), and only when that user holds more than `user`, so
  // every user keeps an equal share however many ask. Root's connections
  // are served beyond the ceiling and never make room.
  bool Admit(uid_t user) {
    const size_t mine = Held(user);
    if (mine >= kMaxConnectionsPerUser) return false;
    if (served < kMaxConnections || user == 0) return true;
    std::optional<Iter> victim;
    size_t most = mine;
    for (Iter e = entries.begin(); e != entries.end(); ++e) {
      if (e->made_room || e->user == 0 || e->phase == Phase::kAnswering) continue;
      const size_t held = Held(e->user);
      if (held > most) {
        most = held;
        victim = e;
      }
    }
    if (!victim) return false;
    // Each connection being ended still holds a thread and a descriptor.
    if ((*victim)->phase == Phase::kReading && closing >= kMaxClosing) return false;
    MakeRoom(*victim);
    return true;
  }
};

void ServeSlots(Slots& slots, const Handler& handler, size_t max_request, FailureLog& failures) {
  // Held from the end of one connection to the wait for the next, so a
  // thread that is done counts as idle at once and the accepting thread
  // never starts a thread for work that one is about to take.
  std::unique_lock lock(slots.mu);
  --slots.starting;
  for (;;) {
    ++slots.idle;
    slots.cv.wait(lock, [&] { return slots.stop || slots.queued > 0; });
    --slots.idle;
    if (slots.stop) return;
    Slots::Iter e = std::find_if(slots.entries.begin(), slots.entries.end(),
                                 [](const Slots::Entry& x) { return x.phase == Slots::Phase::kQueued; });
    e->phase = Slots::Phase::kReading;
    --slots.queued;
    lock.unlock();

    // The entry stays in the list until this thread erases it; the
    // accepting thread only ends the connection under it.
    platform::pipe::Conn& conn = *e->conn;
    const uid_t user = e->user;
    auto [request, rerr] = ReadAvailable(conn, max_request);
    lock.lock();
    const bool made_room = e->made_room;
    if (!made_room) e->phase = Slots::Phase::kAnswering;
    lock.unlock();
    if (!made_room) {
      if (rerr) {
        failures.Failed("IPC server: failed to read request", user, rerr, request);
      } else {
        Answer(conn, handler, request, user, failures);
      }
    }

    lock.lock();
    // The place is free before the client sees the connection end, so a
    // tray that asks again at once is never over its bound.
    if (e->made_room) {
      --slots.closing;
    } else {
      --slots.served;
      if (--slots.per_user[user] == 0) slots.per_user.erase(user);
    }
    slots.entries.erase(e);  // closes the connection
  }
}

// Accepts connections until ctx ends and hands them to the serving threads.
// Never waits for a free place: a connection that cannot be served is closed
// at once, so the listen queue never fills with them.
void AcceptInto(const Ctx& ctx, platform::pipe::Listener& listener, Slots& slots,
                const ServerOptions& opts, const Handler& handler, FailureLog& failures) {
  for (;;) {
    auto [conn, aerr] = listener.Accept(ctx);
    if (ctx->Done()) return;
    if (aerr) {
      // Out of descriptors, say: paced like failed requests, and a short
      // pause so that the loop does not spin on a cause that stays.
      failures.Failed("IPC server: failed to accept connection", kNoUser, aerr, {});
      if (sinkkit::WaitForContextCancel(ctx, std::chrono::milliseconds(10))) return;
      continue;
    }
    auto [user, uerr] = conn->PeerUser();
    if (uerr) {
      failures.Failed("IPC server: failed to accept connection", kNoUser, uerr, {});
      continue;
    }
    // The deadline starts before the connection waits for anything.
    if (Error derr = conn->SetDeadline(Clock::now() + opts.deadline)) {
      failures.Failed("IPC server: failed to set connection deadline", user, derr, {});
      continue;
    }
    bool start_thread = false;
    {
      std::lock_guard lock(slots.mu);
      if (!slots.Admit(user)) {
        // Closed unanswered: this user already has requests in service, or
        // every place is taken by users who hold no more than this one; the
        // tray asks again.
        continue;
      }
      ++slots.per_user[user];
      ++slots.served;
      ++slots.queued;
      slots.entries.push_back({std::move(conn), user});
      // A thread that is starting takes work as an idle one does, so no
      // more threads run than connections wait or are served.
      start_thread = slots.queued > slots.idle + slots.starting;
      if (start_thread) ++slots.starting;
      slots.cv.notify_one();
    }
    if (start_thread) {
      try {
        slots.threads.emplace_back([&slots, &handler, &failures, max = opts.max_request] {
          ServeSlots(slots, handler, max, failures);
        });
      } catch (const std::system_error& e) {
        {
          std::lock_guard lock(slots.mu);
          --slots.starting;
        }
        // The connection waits for a thread that is serving: it still has
        // its deadline.
        failures.Failed("IPC server: failed to start a serving thread", kNoUser,
                        Error::New(e.what()), {});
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
      FailureLog failures(kLogInterval, opts.now);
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
