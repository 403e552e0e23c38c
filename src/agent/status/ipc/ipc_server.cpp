#include "agent/status/ipc/ipc_server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/text.h"
#include "log/log.h"

namespace strova::ipc {

namespace {

// The steps of ReadAvailable. A read that does not `wait` ends the request
// where nothing more has been sent, and reports kErrNotReady when nothing
// has been sent yet.
Result<std::string> ReadRequest(platform::pipe::Conn& conn, size_t max_request, bool wait) {
  auto read = [&](char* p, size_t n) { return wait ? conn.Read(p, n) : conn.ReadNow(p, n); };
  // The first buffer is on the stack: a client that sends nothing costs no
  // allocation.
  char first[kReadBufferSize];
  auto [got, ferr] = read(first, sizeof first);
  std::string buf(first, got);
  if (ferr) return Result<std::string>(std::move(buf), ferr);
  size_t capacity = kReadBufferSize;
  while (buf.size() == capacity) {
    if (capacity >= max_request) {
      return Error::New(StrFormat("request exceeds %zu bytes", max_request));
    }
    // A read that filled the buffer may have taken the whole request (one
    // of exactly 512 * 2^k bytes): the tray sent it in one write and waits
    // for the answer, so nothing waiting means nothing more is coming.
    auto [waiting, werr] = conn.Waiting();
    if (werr) return Result<std::string>(std::move(buf), werr);
    if (waiting == 0) break;
    capacity = std::min(std::max(capacity * 2, buf.size() + waiting + 1), max_request);
    const size_t used = buf.size();
    buf.resize(capacity);
    auto [n, err] = read(buf.data() + used, capacity - used);
    buf.resize(used + n);
    if (err && !Is(err, platform::pipe::kErrNotReady)) return Result<std::string>(std::move(buf), err);
    if (err) break;  // what waited was taken by the reads before
  }
  return buf;
}

}  // namespace

Result<std::string> ReadAvailable(platform::pipe::Conn& conn, size_t max_request) {
  return ReadRequest(conn, max_request, true);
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

Server::~Server() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

namespace {

using platform::pipe::Poller;

// Serves every connection from one thread, never waiting on any one of
// them (see the header); all its state is that thread's alone.
class ServingLoop {
 public:
  ServingLoop(const Ctx& ctx, platform::pipe::Listener& listener, Poller& poller,
              const ServerOptions& opts, const Handler& handler, FailureLog& failures)
      : ctx_(ctx), listener_(listener), poller_(poller), opts_(opts), handler_(handler),
        failures_(failures) {}

  // Until the context ends.
  void Run() {
    std::vector<uint64_t> ready;
    while (!ctx_->Done()) {
      platform::Deadline until;
      if (!places_.empty()) until = places_.begin()->second.deadline;
      if (Error err = poller_.Wait(until, ready)) {
        failures_.Failed("IPC server: failed to accept connection", kNoUser, err, {});
        if (sinkkit::WaitForContextCancel(ctx_, kFailurePause)) return;
        continue;
      }
      if (ctx_->Done()) return;
      ExpireDue();
      for (uint64_t key : ready) {
        if (key == Poller::kListenerKey) {
          AcceptWaiting();
          continue;
        }
        // A place closed since (past its deadline, or to make room) is gone.
        auto it = places_.find(key);
        if (it == places_.end()) continue;
        const std::optional<Poller::Want> want = handleConnection(it->second);
        if (!want) {
          Release(it);
        } else if (Error werr = poller_.Watch(*it->second.conn, key, *want)) {
          Failed(it->second, werr);
          Release(it);
        }
      }
    }
  }

 private:
  // A connection in service: waiting for its request, or for room for the
  // rest of its reply.
  struct Place {
    std::unique_ptr<platform::pipe::Conn> conn;
    uid_t user = kNoUser;
    Clock::time_point deadline;
    bool answering = false;  // the request was handled; `reply` is being sent
    std::string reply;
    size_t sent = 0;
  };
  // By key, given in the order accepted: as every connection has the same
  // time, the first place has the earliest deadline.
  using Places = std::map<uint64_t, Place>;

  // Connections taken in one go before the loop turns to the others, so a
  // flood of connections delays no request by more than one round.
  static constexpr int kAcceptRound = 64;
  // After a failure that may stay (out of descriptors, say), so that the
  // loop does not spin on it.
  static constexpr std::chrono::milliseconds kFailurePause{10};

  size_t Held(uid_t user) const {
    auto it = per_user_.find(user);
    return it == per_user_.end() ? 0 : it->second;
  }

  // Takes the connections that wait. Each costs its accept and the peer's
  // user before anything else: a user past their bound is closed then. A
  // connection whose request is there (or whose client has already gone)
  // is served at once and never takes a place.
  void AcceptWaiting() {
    for (int i = 0; i < kAcceptRound; ++i) {
      auto [conn, aerr] = listener_.TryAccept();
      if (aerr) {
        failures_.Failed("IPC server: failed to accept connection", kNoUser, aerr, {});
        (void)sinkkit::WaitForContextCancel(ctx_, kFailurePause);  // the loop sees the end
        return;
      }
      if (conn == nullptr) return;
      auto [user, uerr] = conn->PeerUser();
      if (uerr) {
        failures_.Failed("IPC server: failed to accept connection", kNoUser, uerr, {});
        continue;
      }
      // Closed unanswered: this user already has requests in service, or
      // every place is taken by users who hold no more than this one; the
      // tray asks again.
      if (!Admit(user)) continue;
      Place place;
      place.conn = std::move(conn);
      place.user = user;
      // The deadline starts before the connection waits for anything.
      place.deadline = Clock::now() + opts_.deadline;
      if (Error derr = place.conn->SetDeadline(place.deadline)) {
        failures_.Failed("IPC server: failed to set connection deadline", user, derr, {});
        continue;
      }
      const std::optional<Poller::Want> want = handleConnection(place);
      if (!want) continue;
      const uint64_t key = next_key_++;
      if (Error werr = poller_.Watch(*place.conn, key, *want)) {
        Failed(place, werr);
        continue;
      }
      ++per_user_[user];
      places_.emplace_hint(places_.end(), key, std::move(place));
    }
  }

  // Whether a connection of `user` may be served, making room for it when
  // every place is taken. Room is made from the user who holds the most
  // connections still waiting for their request (among equals, the one
  // waiting longest), and only when that user holds more than `user`, so
  // every user keeps an equal share however many ask. Root's connections
  // are served beyond the ceiling and never make room.
  bool Admit(uid_t user) {
    const size_t mine = Held(user);
    if (mine >= kMaxConnectionsPerUser) return false;
    if (places_.size() < kMaxConnections || user == 0) return true;
    std::optional<Places::iterator> victim;
    size_t most = mine;
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      const Place& p = it->second;
      if (p.user == 0 || p.answering) continue;
      const size_t held = Held(p.user);
      if (held > most) {
        most = held;
        victim = it;
      }
    }
    if (!victim) return false;
    Release(*victim);  // closed without a word
    return true;
  }

  // Serves a connection as far as it goes without waiting: reads its
  // request when it is there, answers it, and writes what the client takes
  // of the reply. Gives what the connection waits for next, or nothing when
  // it is done (answered or failed) and may be closed.
  std::optional<Poller::Want> handleConnection(Place& p) {
    if (!p.answering) {
      auto [request, rerr] = ReadRequest(*p.conn, opts_.max_request, false);
      if (Is(rerr, platform::pipe::kErrNotReady)) return Poller::Want::kInput;
      if (rerr) {
        failures_.Failed("IPC server: failed to read request", p.user, rerr, request);
        return std::nullopt;
      }
      auto [reply, herr] = handler_(request);
      if (herr) {
        failures_.Failed("IPC server: failed to handle request", p.user, herr, request);
        return std::nullopt;
      }
      p.answering = true;
      p.reply = std::move(reply);
    }
    auto [n, werr] = p.conn->WriteNow(std::string_view(p.reply).substr(p.sent));
    p.sent += n;
    if (werr) {
      failures_.Failed("IPC server: failed to send response", p.user, werr, {});
      return std::nullopt;
    }
    if (p.sent < p.reply.size()) return Poller::Want::kRoom;
    return std::nullopt;
  }

  // A connection that failed where it stands (past its deadline, or the
  // poller refused it).
  void Failed(const Place& p, const Error& err) {
    failures_.Failed(p.answering ? "IPC server: failed to send response" : "IPC server: failed to read request",
                     p.user, err, {});
  }

  // Closes the connections whose deadline has passed.
  void ExpireDue() {
    const Clock::time_point now = Clock::now();
    while (!places_.empty() && places_.begin()->second.deadline <= now) {
      Failed(places_.begin()->second, platform::kErrTimeout);
      Release(places_.begin());
    }
  }

  // Frees the place and closes its connection.
  void Release(Places::iterator it) {
    const uid_t user = it->second.user;
    if (--per_user_[user] == 0) per_user_.erase(user);
    places_.erase(it);
  }

  const Ctx& ctx_;
  platform::pipe::Listener& listener_;
  Poller& poller_;
  const ServerOptions& opts_;
  const Handler& handler_;
  FailureLog& failures_;
  Places places_;
  std::map<uid_t, size_t> per_user_;  // places by user
  uint64_t next_key_ = Poller::kListenerKey + 1;
};

}  // namespace

Result<std::unique_ptr<Server>> StartIPCServer(const Ctx& ctx, Handler handler,
                                               ServerOptions opts) {
  auto [listener, err] = platform::pipe::Listener::Listen(opts.listen);
  if (err) return Wrap(err, "failed to listen on pipe: ");
  auto [sctx, cancel] = WithCancel(ctx);
  auto [poller, perr] = Poller::New(sctx, *listener);
  if (perr) {
    cancel();
    return Wrap(perr, "failed to listen on pipe: ");
  }

  std::unique_ptr<Server> server(new Server());
  server->cancel_ = cancel;
  server->thread_ = std::thread([sctx = sctx, listener = std::move(listener), poller = std::move(poller),
                                 handler = std::move(handler), opts = std::move(opts)] {
    if (!opts.pause(sctx)) {
      FailureLog failures(kLogInterval, opts.now);
      ServingLoop(sctx, *listener, *poller, opts, handler, failures).Run();
    }
    listener->Close();
  });
  return server;
}

}  // namespace strova::ipc
