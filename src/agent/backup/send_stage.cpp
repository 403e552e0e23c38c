#include "agent/backup/send_stage.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "agent/rpc/context_stream.h"
#include "agent/rpc/send_files_wire.h"
#include "agent/backup/stage_handles.h"
#include "agent/rpc/storage_token.h"
#include "security/auth/tokens.h"
#include "sinkkit/context_wait.h"
#include "log/log.h"
#include "tree/sqlite_tree_data_provider.h"
#include "tree/unacknowledged.h"

namespace strova::tasks {

namespace {

using Request = datatransport::SendFilesRequest;

// Where the sender's time went over a volume's backup, for the line it
// logs at its end: each request's round trip split into its send, the
// building of the next request while the receipt is awaited, and the wait
// for the receipt after that; besides them the waits on the stages either
// side. Steady-clock readings, a few per request.
struct SendAccounting {
  int64_t requests = 0;     // receipts received
  int64_t block_bytes = 0;  // of the requests that got one
  Duration input_wait{};    // for the read stage, no next bundle prepared
  Duration build{};         // requests built while none was in flight
  Duration send{};          // serialising and writing, until the stream took it
  Duration ahead{};         // the next request built while a receipt was awaited
  Duration receipt_wait{};  // the receipt, after building ahead
  Duration hand_on{};       // the acknowledge stage taking the bundles, mostly while the next is in flight
  Duration record{};        // the sent-records, within build and ahead

  void Log(Duration total) const {
    auto ms = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    log::Debug("Volume changes sent", "requests", requests, "block_bytes", block_bytes, "total_ms", ms(total),
               "input_wait_ms", ms(input_wait), "build_ms", ms(build), "send_ms", ms(send), "ahead_ms", ms(ahead),
               "receipt_wait_ms", ms(receipt_wait), "hand_on_ms", ms(hand_on), "record_ms", ms(record));
  }
};

// Adds the time since it was made to `into` when it goes.
class Timed {
 public:
  explicit Timed(Duration& into) : into_(into), start_(Clock::now()) {}
  ~Timed() { into_ += Clock::now() - start_; }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Duration& into_;
  const Clock::time_point start_;
};

// The stage's SendFiles stream: a built request goes out and its receipt is
// awaited, both within one operation deadline. A stream that fails is
// closed, and the next exchange opens another, with the storage token
// renewed when it ran out. It knows nothing of bundles or their records.
class SendChannel {
 public:
  SendChannel(const VolumeJob& job, helpers::StorageClient& storage, helpers::CommanderClient& commander,
              Duration op_timeout)
      : job_(job), token_(job.storage_token), storage_(storage), commander_(commander), op_timeout_(op_timeout) {}

  // One exchange: `request` on the stream (opened when there is none) and
  // its receipt; ErrWantExit when the receipt came. `left` turns true as
  // the request goes out (from then on the service may hold it), and
  // `awaiting` runs once it left, while its receipt is awaited.
  Error Exchange(const Ctx& ctx, const std::shared_ptr<const grpc::ByteBuffer>& request, bool& left,
                 const std::function<void()>& awaiting, SendAccounting& acc) {
    if (!stream_) {
      auto [stream, err] = helpers::NewContextStream<helpers::SendFilesStream>(
          ctx, [this](const Ctx& sctx) { return Dial(sctx); }, op_timeout_);
      if (err) return err;
      stream_ = std::move(stream);
    }
    auto [op, release] = WithTimeout(stream_->Context(), op_timeout_);
    left = true;
    Clock::time_point t0 = Clock::now();
    if (Error err = stream_->Send(op, request)) {
      release();
      Close();
      return Wrap(err, "failed to send changes request - ");
    }
    Clock::time_point t1 = Clock::now();
    acc.send += t1 - t0;
    awaiting();
    t0 = Clock::now();
    acc.ahead += t0 - t1;
    // A stream that ends here, even cleanly, gave no receipt. Received on
    // this thread, which has nothing else to do until it comes.
    auto [reply, err] = stream_->RecvHere(op);
    acc.receipt_wait += Clock::now() - t0;
    release();
    if (err) {
      Close();
      return Wrap(err, "failed to acknowledge changes request - ");
    }
    return helpers::ErrWantExit;
  }

  void Close() {
    if (stream_) stream_->Close();
    stream_.reset();
  }

 private:
  Result<std::unique_ptr<helpers::DataStorage_SendFilesClient>> Dial(const Ctx& ctx) {
    auto [token, err] = getStorageToken(ctx, token_, job_.BackupID, commander_);
    token_ = token;
    if (err) return Wrap(err, "failed to get storage token - ");
    auto [stream, serr] = storage_.SendFiles(auth::AddStorageTokenToContext(ctx, token_));
    if (serr) return Wrap(serr, "failed to create send stream - ");
    return std::move(stream);
  }

  const VolumeJob& job_;
  // The job's storage token, renewed when it runs out.
  std::string token_;
  helpers::StorageClient& storage_;
  helpers::CommanderClient& commander_;
  const Duration op_timeout_;
  std::unique_ptr<helpers::SendFilesStream> stream_;
};

class SendStage {
 public:
  SendStage(Ctx ctx, std::shared_ptr<BundleHandoff> input, std::shared_ptr<BundleHandoff> out,
            const VolumeJob& job, filesystem::FilesystemReader& reader, StageHandles handles,
            helpers::ErrorCounter& errors, SendOptions options)
      : ctx_(std::move(ctx)),
        input_(std::move(input)),
        out_(std::move(out)),
        job_(job),
        db_(std::move(handles.tree)),
        storage_(std::move(handles.storage)),
        commander_(std::move(handles.Commander)),
        errors_(errors),
        options_(std::move(options)),
        channel_(job_, *storage_, *commander_, options_.op_timeout),
        builder_(job_, reader, errors_) {
    if (!options_.Wait) options_.Wait = &sinkkit::WaitForContextCancel;
  }

  void Run() {
    const Clock::time_point started = Clock::now();
    for (;;) {
      if (ctx_->Done()) break;
      Prepared current;
      if (next_) {
        current = std::move(*next_);
        next_.reset();
      } else {
        // The read stage is behind: nothing is gained by holding the last
        // bundle while its next one is awaited.
        if (!HandOnReceived()) break;
        Clock::time_point t0 = Clock::now();
        auto [bundle, err] = input_->Recv(ctx_);
        acc_.input_wait += Clock::now() - t0;
        if (err) break;  // the read stage is done, or the backup ended
        Timed building(acc_.build);
        current = Prepare(std::move(bundle));
      }
      if (!SendBundle(current)) break;
    }
    // A bundle taken ahead is never sent: not acknowledged either, and its
    // record names nothing the service holds.
    if (next_ && next_->recorded) Forget(next_->bundle.ID);
    next_.reset();
    (void)HandOnReceived();  // the stage ends either way
    End();
    acc_.Log(Clock::now() - started);
  }

 private:
  // A bundle and the request built from it, in wire form.
  struct Prepared {
    Bundle bundle;
    std::shared_ptr<const grpc::ByteBuffer> request;
    // What the request names is recorded (Record).
    bool recorded = false;
    // The request went out at least once: the service may hold it.
    bool maybe_received = false;
  };

  // Builds the request and records what it names, here while the previous
  // request awaits its receipt; a record that fails is written again before
  // the request first leaves.
  Prepared Prepare(Bundle bundle) {
    // Put together here, off the round trip of the request in flight: the
    // blocks' data goes out from where the read stage put it.
    Request request;
    std::vector<helpers::WireBlock> blocks;
    builder_.Build(bundle, request, blocks);
    auto wire = std::make_shared<const grpc::ByteBuffer>(helpers::EncodeSendFiles(request, blocks));
    Prepared prepared{std::move(bundle), std::move(wire)};
    (void)Record(prepared);
    return prepared;
  }

  // The record that lets the next backup mark what the request names, should
  // this one end before the bundle is settled (tree/unacknowledged.h); it is
  // durable before the request first leaves.
  Error Record(Prepared& p) {
    if (p.recorded) return {};
    Timed recording(acc_.record);
    Error err = db_->RecordSent(p.bundle.ID, tree::EncodeSentEntries(p.bundle.Content));
    p.recorded = !err;
    return err;
  }

  void Forget(int64_t id) {
    if (Error err = db_->ForgetSent(id, id)) {
      // Its entries are then marked by the next backup, and sent again.
      log::Debug("Failed to forget the record of an unsent bundle", "id", id, "error", err);
    }
  }

  // While a request waits for its receipt, the next bundle on offer is
  // taken and its request built: the stream still carries one request at a
  // time, and the storage service's time per request is not followed by
  // the agent's. A bundle not yet on offer is not waited for.
  void PrepareNext() {
    if (next_) return;
    if (std::optional<Bundle> bundle = input_->TryRecv()) next_ = Prepare(std::move(*bundle));
  }

  // Sends one bundle until its receipt comes; it is then handed on while
  // the next request is in flight (HandOnReceived), or when there is none.
  // False when the backup ended first.
  bool SendBundle(Prepared& current) {
    Bundle& bundle = current.bundle;
    log::Trace("Sending bundle", "id", bundle.ID);

    bool sent = false;
    helpers::BackoffLoop(
        ctx_,
        [&](const Ctx& ctx) {
          Error err = Attempt(ctx, current);
          if (Is(err, helpers::ErrWantExit)) {
            sent = true;
            return err;
          }
          CountError();
          if (options_.stop_volume && tree::IsVolumeStateUnwritable(err)) {
            // Waiting for space would hold up every other volume.
            log::Warn("Failed to send changes, the volume's state cannot be written", "error", err);
            options_.stop_volume(err);
            return helpers::ErrWantExit;
          }
          log::Warn("Failed to send changes, going to backoff", "error", err);
          return err;
        },
        MIN_BACKUP_SEND_BACKOFF, MAX_BACKUP_SEND_BACKOFF, options_.Wait);
    if (!sent) {
      // Bundles go on in the order they came.
      if (!HandOnReceived()) return false;
      if (!current.maybe_received) {
        if (current.recorded) Forget(bundle.ID);
        return false;
      }
      // The service may hold it though no receipt came: the acknowledge
      // stage marks its entries, as it does a failed batch's.
      log::Debug("Bundle may have reached the storage service without a receipt", "id", bundle.ID);
      bundle.no_receipt = true;
      (void)out_->Send(Background(), std::move(bundle));
      return false;
    }
    log::Trace("Bundle sent", "id", bundle.ID);
    ++acc_.requests;
    for (const tree::Item& item : bundle.Content) {
      if (const tree::Block* block = std::get_if<tree::Block>(&item)) {
        acc_.block_bytes += static_cast<int64_t>(block->Data.size());
      }
    }
    // The service holds it now: it goes on even when the backup ended
    // meanwhile, so that the acknowledge stage stores it or marks its
    // entries (the stage takes bundles until this one closes its input).
    // It goes once the next request is on its way: the acknowledge stage
    // may take its time to take it (it waits for its previous batch's
    // commit every eight bundles), which the next request need not wait
    // for.
    received_ = std::move(bundle);
    return !ctx_->Done() && !out_closed_;
  }

  // Hands on the bundle whose receipt came last, if it is still here; false
  // when the acknowledge stage takes no more.
  bool HandOnReceived() {
    if (!received_) return true;
    Timed handing_on(acc_.hand_on);
    if (out_->Send(Background(), std::move(*received_))) out_closed_ = true;
    received_.reset();
    return !out_closed_;
  }

  // One attempt: the request, recorded first, and its receipt. The next
  // bundle's request is built while the receipt is awaited.
  Error Attempt(const Ctx& ctx, Prepared& current) {
    Error err = Record(current);
    if (!err) {
      err = channel_.Exchange(ctx, current.request, current.maybe_received,
                              [this] {
                                PrepareNext();
                                (void)HandOnReceived();  // out_closed_ tells
                              },
                              acc_);
    } else {
      err = Wrap(err, "failed to record sent changes - ");
    }
    // Not handed on while the request was in flight: it failed first.
    (void)HandOnReceived();
    return err;
  }

  void CountError() { errors_.Add(); }

  void End() {
    channel_.Close();
    (void)storage_->Close();  // the stage is over and its records stored:
    (void)commander_->Close();  // a failed close loses nothing
    (void)db_->Close();
    out_->Close();
  }

  Ctx ctx_;
  std::shared_ptr<BundleHandoff> input_;
  std::shared_ptr<BundleHandoff> out_;
  const VolumeJob job_;
  std::unique_ptr<tree::VolumeIndexProvider> db_;
  std::unique_ptr<helpers::StorageClient> storage_;
  std::unique_ptr<helpers::CommanderClient> commander_;
  helpers::ErrorCounter& errors_;
  SendOptions options_;
  // Declared after job_, storage_ and commander_, which it refers to.
  SendChannel channel_;
  // The next bundle, taken while the current request awaited its receipt.
  std::optional<Prepared> next_;
  // The last bundle whose receipt came, handed on while the next request
  // is in flight.
  std::optional<Bundle> received_;
  // The acknowledge stage took no more: the stage ends.
  bool out_closed_ = false;
  // Assembles the requests; declared after job_, which it refers to.
  RequestBuilder builder_;
  SendAccounting acc_;
};

}  // namespace

Result<std::shared_ptr<BundleHandoff>> CreateSendPipe(const Ctx& ctx, sinkkit::WaitGroup& wg,
                                                      std::shared_ptr<BundleHandoff> input,
                                                      const VolumeJob& job,
                                                      filesystem::FilesystemReader& volumeReader,
                                                      helpers::ServiceConnector& connector,
                                                      helpers::ErrorCounter& errors, SendOptions options) {
  auto [handles, err] = OpenStageHandles(options.open_tree, job, connector);
  if (err) return err;
  auto out = std::make_shared<BundleHandoff>();
  auto stage = std::make_shared<SendStage>(ctx, std::move(input), out, job, volumeReader,
                                           std::move(handles), errors, std::move(options));
  wg.Go([stage] { stage->Run(); });
  return out;
}

}  // namespace strova::tasks
