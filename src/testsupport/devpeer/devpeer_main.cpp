// strova-devpeer: the agent's four services on loopback for development,
// backed by the test peer's storage and control models.
//
//   strova-devpeer serve --state DIR [--schedule JSON] FOLDER...
//       Serves until Ctrl+C. The policy's schedule is JSON when given (a
//       benchmark's quiet one, say), else a backup every five minutes. The
//       certificate authority is in DIR/ca.pem (trust it with GRPC_DEFAULT_SSL_ROOTS_FILE_PATH; its key in
//       DIR/ca-key.pem) and the address in DIR/address. Both are made at the
//       first start and kept by later ones on the same DIR, so an agent that
//       stored the address follows a restarted peer. The policy includes the
//       FOLDERs. What the agent backs up is kept in DIR/storage as it
//       arrives (a database and a pack of blocks, never the whole store in
//       memory), so restores work after a restart.
//   strova-devpeer restore --state DIR TARGET
//       Queues a restore of the last finished backup below TARGET.
//   strova-devpeer telemetry --state DIR [DAYS]
//       Queues a telemetry upload; bundles land in DIR/telemetry.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controldb/jsonfields/schedule/schedule.h"
#include "core/text.h"
#include "platform/memory.h"
#include "registerrpc/register.pb.h"
#include "testsupport/devpeer/control_model.h"
#include "testsupport/devpeer/key_wrap.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/test_ca.h"
#include "testsupport/peer/test_peer.h"

namespace strova::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRegisterMethod = "/registerrpc.Asset/Register";
constexpr const char* kFinalizeTaskMethod = "/controlrpc.Control/FinalizeTask";

int Usage() {
  std::cerr << "usage: strova-devpeer serve --state DIR [--schedule JSON] FOLDER...\n"
               "       strova-devpeer restore --state DIR TARGET\n"
               "       strova-devpeer telemetry --state DIR [DAYS]\n";
  return 2;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a temporary file so a reader never sees half a file; the
// file gets `mode` from its creation on.
bool WriteAtomically(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, p, ec);
  if (!ok || ec) fs::remove(tmp, ec);
  return ok && !ec;
}

// A request left by "restore" or "telemetry" for the serving process.
int Queue(const fs::path& state, const std::string& kind, const std::string& arg) {
  fs::path dir = state / "requests";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string name = StrFormat("%lld-%d.%s", static_cast<long long>(time(nullptr)),
                               static_cast<int>(getpid()), kind.c_str());
  if (!WriteAtomically(dir / name, arg)) {
    std::cerr << "cannot write the request in " << dir << "\n";
    return 1;
  }
  std::cout << "queued " << kind << "; the agent picks it up at its next sync\n";
  return 0;
}

class Server {
 public:
  Server(fs::path state, std::vector<std::string> folders, std::string schedule)
      : state_(std::move(state)), folders_(std::move(folders)), schedule_(std::move(schedule)) {}

  int Run() {
    // Blocked before the services start their threads, which inherit the
    // mask: a stop request then waits for the loop below. Blocked only in
    // this thread, it went to whichever thread the kernel picked while the
    // loop polled, and its default action ended the peer without a stop.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::error_code ec;
    fs::create_directories(state_ / "requests", ec);
    fs::create_directories(state_ / "telemetry", ec);
    auto [ca, caerr] = Authority();
    if (caerr) return Fail("cannot set up the certificate authority", caerr);
    auto [port, porterr] = StoredPort();
    if (porterr) return Fail("cannot read the stored address", porterr);
    PeerOptions po;
    po.ca = ca.get();
    po.port = port;
    // Only the calls read back: a record of every call (a sync each
    // second among them) would grow for as long as the peer serves.
    po.recorded = {kRegisterMethod, kFinalizeTaskMethod};
    auto [peer, perr] = TestPeer::Start(po);
    if (perr && port != 0) {
      std::cerr << "cannot listen on port " << port << " kept in " << (state_ / "address")
                << ": it is taken (is another peer serving this state folder?)\n";
      return 1;
    }
    if (perr) return Fail("cannot start the services", perr);
    // Received requests are applied to the store and not kept again.
    storage_->KeepRequests(false);
    if (Error err = storage_->Open((state_ / "storage").string())) {
      return Fail("cannot open the stored backups", err);
    }
    storage_->Install(*peer);
    ControlModelOptions mo;
    mo.inclusions = folders_;
    if (!schedule_.empty()) mo.schedule = schedule_;
    mo.agent_public_key = Slurp(state_ / "agent-public-key.pem");
    control_ = ControlModel::Install(*peer, mo);
    peer_ = peer.get();
    InstallTelemetrySink();
    if (!WriteAtomically(state_ / "address", peer->Address() + "\n")) {
      std::cerr << "cannot write into " << state_ << "\n";
      return 1;
    }
    std::cout << "serving on " << peer->Address() << "; authority in " << (state_ / "ca.pem")
              << std::endl;
    for (const auto& f : folders_) std::cout << "policy includes " << f << std::endl;

    // A queued request, a finished backup or task is noticed within a tick:
    // a benchmark that times a restore from its request measures this too.
    struct timespec tick = {0, 50 * 1000 * 1000};
    for (;;) {
      if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
      Poll();
    }
    std::cout << "stopped" << std::endl;
    peer.reset();
    return 0;
  }

 private:
  int Fail(const std::string& what, const Error& err) {
    std::cerr << what << ": " << err.Text() << "\n";
    return 1;
  }

  // The authority kept in the state folder, or a new one kept there from now
  // on. A kept certificate without its key (or one about to expire) is
  // replaced; a kept key that does not load is an error, never overwritten.
  Result<std::unique_ptr<TestCA>> Authority() {
    fs::path cert = state_ / "ca.pem", key = state_ / "ca-key.pem";
    std::error_code ec;
    if (fs::exists(cert, ec) && fs::exists(key, ec)) {
      auto [ca, err] = TestCA::Load(Slurp(cert), Slurp(key));
      if (err) return Wrap(err, "the authority kept in " + state_.string() + ": ");
      if (ca->ValidFor(3600)) return std::move(ca);
      std::cout << "the kept authority expires; a new one replaces it" << std::endl;
    }
    auto [ca, err] = TestCA::Create("strova development authority");
    if (err) return err;
    // The key first: a certificate on disk always has its key beside it.
    if (!WriteAtomically(key, ca->key_pem(), 0600) || !WriteAtomically(cert, ca->cert_pem())) {
      return Error::New("cannot write the authority into " + state_.string());
    }
    return std::move(ca);
  }

  // The port of the address kept by an earlier start; 0 at the first.
  Result<int> StoredPort() {
    fs::path file = state_ / "address";
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    std::string address = Slurp(file);
    address.erase(address.find_last_not_of('\n') + 1);
    size_t colon = address.rfind(':');
    int port = 0;
    if (colon != std::string::npos) {
      std::string digits = address.substr(colon + 1);
      if (!digits.empty() && digits.size() <= 5 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        port = std::stoi(digits);
      }
    }
    if (port <= 0 || port > 65535) {
      return Error::New("\"" + address + "\" in " + file.string() + " is no host:port");
    }
    return port;
  }

  // The agent's public key, kept across restarts for telemetry keys: an
  // agent that goes on with its state after a restart does not register
  // again.
  void KeepAgentPublicKey() {
    std::vector<RecordedCall> calls = peer_->Calls(kRegisterMethod);
    if (calls.size() == registrations_) return;
    registrations_ = calls.size();
    std::string pem = calls.back().Request<registerrpc::RegisterRequest>().public_key();
    WriteAtomically(state_ / "agent-public-key.pem", pem);
  }

  std::string AgentPublicKey() {
    KeepAgentPublicKey();
    return Slurp(state_ / "agent-public-key.pem");
  }

  void InstallTelemetrySink() {
    fs::path dir = state_ / "telemetry";
    peer_->OnClientStream<datatransport::TelemetryRequest, datatransport::SendTelemetryReply>(
        "/datatransport.DataStorage/SendTelemetry",
        [dir](CallInfo&, grpc::ServerReader<datatransport::TelemetryRequest>* reader,
              datatransport::SendTelemetryReply*) {
          datatransport::TelemetryRequest req;
          std::string bundle, id = "bundle";
          while (reader->Read(&req)) {
            id = req.bundle_id();
            bundle += req.data().data();
          }
          WriteAtomically(dir / (id + ".zip"), bundle);
          std::cout << "telemetry bundle " << id << " received: " << bundle.size() << " bytes"
                    << std::endl;
          return grpc::Status::OK;
        });
  }

  // Brings finished_ up to date: looks at the backups not seen finished
  // yet, not at every backup each time; those that finished since the last
  // look go to `fresh`, oldest first.
  void LookForFinishedBackups(std::vector<ModelBackup>& fresh) {
    auto finished = [this](int n) {
      std::optional<ModelBackup> b = storage_->Backup("backup-" + std::to_string(n));
      return b && b->control_finalized ? b : std::nullopt;
    };
    for (auto it = open_.begin(); it != open_.end();) {
      if (std::optional<ModelBackup> b = finished(*it)) {
        fresh.push_back(std::move(*b));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
    for (;; ++next_backup_) {
      const std::string id = "backup-" + std::to_string(next_backup_);
      if (!storage_->Backup(id)) break;
      if (std::optional<ModelBackup> b = finished(next_backup_)) {
        fresh.push_back(std::move(*b));
      } else {
        open_.insert(next_backup_);
      }
    }
    auto number = [](const ModelBackup& b) { return std::atoi(b.ID.c_str() + std::strlen("backup-")); };
    std::sort(fresh.begin(), fresh.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    finished_.insert(finished_.end(), fresh.begin(), fresh.end());
    std::sort(finished_.begin(), finished_.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
  }

  void Poll() {
    KeepAgentPublicKey();
    std::vector<ModelBackup> fresh;
    LookForFinishedBackups(fresh);
    const std::vector<ModelBackup>& finished = finished_;
    // A backup or a task ended: what it took is given back to the system.
    // The allocator keeps freed spans for reuse, and takes new ones for
    // large buffers that its broken-up free spans no longer fit: measured,
    // a peer serving a restore after every other backup held 24 MiB of
    // free spans after the first restore and 39 MiB after the fourth, for
    // the same 22 MiB in use.
    bool ended = false;
    if (!fresh.empty()) {
      ended = true;
      for (const ModelBackup& b : fresh) {
        std::cout << "backup " << b.ID << " finished: " << b.final.file_count() << " files, "
                  << b.final.actual_sent_size_bytes() << " bytes sent" << std::endl;
      }
      // Where the storage side's time went on the requests received since
      // the last report.
      const ReceiveAccounting now = storage_->Received();
      const ReceiveAccounting d = now - accounted_;
      accounted_ = now;
      auto ms = [](std::chrono::nanoseconds t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
      };
      std::cout << "  received requests=" << d.requests << " read_ms=" << ms(d.read)
                << " store_ms=" << ms(d.store) << " journal_ms=" << ms(d.journal)
                << " digests_ms=" << ms(d.digests) << " receipt_ms=" << ms(d.receipt) << std::endl;
    }
    // Task outcomes as the agent reports them, so a watcher knows when a
    // queued restore or upload is over.
    std::vector<RecordedCall> finals = peer_->Calls(kFinalizeTaskMethod);
    for (size_t i = tasks_reported_; i < finals.size(); ++i) {
      const auto& req = finals[i].Request<controlrpc::FinalizeTaskRequest>();
      std::cout << "task " << req.task_id() << " finished: "
                << controlrpc::Status_Name(req.status()) << std::endl;
    }
    if (finals.size() != tasks_reported_) ended = true;
    tasks_reported_ = finals.size();
    if (ended) platform::ReleaseFreedMemory();
    std::error_code ec;
    std::vector<fs::path> requests;
    for (const auto& e : fs::directory_iterator(state_ / "requests", ec)) {
      if (e.path().extension() != ".tmp") requests.push_back(e.path());
    }
    std::sort(requests.begin(), requests.end());
    for (const fs::path& r : requests) {
      Handle(r.extension().string(), Slurp(r), finished);
      fs::remove(r, ec);
    }
  }

  void Handle(const std::string& kind, const std::string& arg,
              const std::vector<ModelBackup>& finished) {
    controlrpc::Task task;
    task.set_task_id("task-" + std::to_string(++tasks_));
    if (kind == ".restore") {
      if (finished.empty()) {
        std::cout << "no finished backup to restore yet" << std::endl;
        return;
      }
      const ModelBackup& b = finished.back();
      std::vector<std::string> guids;
      for (const auto& [guid, type] : b.Types) guids.push_back(guid);
      peer_->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
          kDownloadFilesMethod, ServeDownloadFrom(storage_->Download(std::move(guids))));
      task.set_type(controlrpc::RESTORE);
      auto* r = task.mutable_restore();
      r->set_storage_deployment(peer_->Address());
      r->set_access_token(storage_->IssueToken(b.ID));
      r->set_backup_id(b.ID);
      r->set_backup_asset_id(b.asset_id);
      r->set_restore_location(arg);
      for (const auto& f : folders_) r->add_inclusions(f);
      std::cout << "restore of " << b.ID << " below " << arg << " queued as " << task.task_id()
                << std::endl;
    } else if (kind == ".telemetry") {
      auto [wrapped, err] = WrapKeyForAgent(AgentPublicKey(), "development-bundle-key");
      if (err) {
        std::cout << "cannot queue telemetry: " << err.Text() << std::endl;
        return;
      }
      task.set_type(controlrpc::TELEMETRY);
      auto* t = task.mutable_telemetry();
      t->set_storage_deployment(peer_->Address());
      t->set_access_token(TestPeer::MakeToken("telemetry", time(nullptr) + 3600));
      t->set_bundle_encryption_key_wrapped(wrapped);
      t->set_days(arg.empty() ? 1 : std::atoi(arg.c_str()));
      t->set_bundle_id(task.task_id());
      std::cout << "telemetry upload queued as " << task.task_id() << std::endl;
    } else {
      return;
    }
    control_->QueueTask(task);
  }

  fs::path state_;
  std::vector<std::string> folders_;
  std::string schedule_;  // empty: the model's own
  std::shared_ptr<StorageModel> storage_ = std::make_shared<StorageModel>();
  std::shared_ptr<ControlModel> control_;
  TestPeer* peer_ = nullptr;
  // The finished backups, oldest first; the numbers of those seen not yet
  // finished; the number after the last backup seen.
  std::vector<ModelBackup> finished_;
  std::set<int> open_;
  int next_backup_ = 1;
  ReceiveAccounting accounted_;
  size_t tasks_reported_ = 0;
  size_t registrations_ = 0;
  int tasks_ = 0;
};

int Main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--state") return Usage();
  std::string cmd = argv[1];
  fs::path state = fs::absolute(argv[3]);
  std::vector<std::string> rest(argv + 4, argv + argc);
  if (cmd == "serve") {
    std::string schedule;
    if (rest.size() >= 2 && rest[0] == "--schedule") {
      schedule = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
      // Refused here rather than by every agent that syncs.
      if (Error err = schedule::FromString(schedule).err) {
        std::cerr << "invalid --schedule: " << err.Text() << "\n";
        return 2;
      }
    }
    if (rest.empty()) return Usage();
    std::vector<std::string> folders;
    for (const auto& f : rest) folders.push_back(fs::weakly_canonical(fs::absolute(f)).string());
    return Server(state, folders, schedule).Run();
  }
  if (cmd == "restore" && rest.size() == 1) {
    return Queue(state, "restore", fs::weakly_canonical(fs::absolute(rest[0])).string());
  }
  if (cmd == "telemetry" && rest.size() <= 1) {
    return Queue(state, "telemetry", rest.empty() ? "1" : rest[0]);
  }
  return Usage();
}

}  // namespace
}  // namespace strova::testsupport

int main(int argc, char** argv) {
  return strova::testsupport::Main(argc, argv);
}
