// Measures how long moving a payload over a storage stream takes through a
// throttled channel and through a plain one, against the in-process test
// peer. Uploads go out on SendFiles (one reply per message, as the backup's
// send stage waits for each receipt); downloads come in on DownloadFiles.
//
//   throttle_bench [--rate BYTES_PER_S] [--bytes N] [--message N]
//
// Defaults: 262144 B/s, 2 MiB in 256 KiB messages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/rpc/service_connector.h"
#include "testsupport/peer/test_peer.h"

namespace strova::helpers {
namespace {

// Defaults: 2 << 20 = 2097152 bytes sent as 256 << 10 = 262144-byte messages, so eight messages
// per run.
struct Options {
  int64_t rate = 262144;
  size_t bytes = 2 << 20;
  size_t message = 256 << 10;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Times one upload from opening the stream until the last reply arrives. Each message waits for
// its reply before the next is sent, so only one message is ever in flight.
Result<double> Upload(ServiceConnector& connector, const std::string& address, const Options& o) {
  auto [storage, err] = connector.CreateStorageClient(address);
  if (err) return err;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  auto start = std::chrono::steady_clock::now();
  auto [stream, serr] = storage->SendFiles(auth::AddStorageTokenToContext(ctx, "bench"));
  if (serr) return serr;
  datatransport::SendFilesRequest req;
  // The request and its data block are reused; only the payload is replaced on each pass.
  auto* block = req.add_content()->mutable_data();
  for (size_t sent = 0; sent < o.bytes; sent += o.message) {
    // The last message carries the remainder. For example, 600000 bytes in 262144-byte messages
    // gives 262144, 262144 and 75712.
    block->set_data(std::string(std::min(o.message, o.bytes - sent), 'u'));
    if (Error e = stream->Send(req)) return e;
    if (Error e = stream->Recv().err) return e;
  }
  // The clock stops before CloseSend and Close, so tearing down the stream is not counted.
  double took = Seconds(std::chrono::steady_clock::now() - start);
  if (Error e = stream->CloseSend()) return e;
  stream.reset();
  (void)storage->Close();  // the figure is taken
  return took;
}

// Times one download from opening the stream until end of stream, counting only payload bytes.
Result<double> Download(ServiceConnector& connector, const std::string& address,
                        const Options& o) {
  auto [storage, err] = connector.CreateStorageClient(address);
  if (err) return err;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  auto start = std::chrono::steady_clock::now();
  auto [stream, serr] = storage->DownloadFiles(auth::AddStorageTokenToContext(ctx, "bench"));
  if (serr) return serr;
  datatransport::DownloadFilesRequest first;
  first.mutable_file_selections()->set_asset_id("bench");
  // The handler registered in Main reads this one request and then streams the whole payload.
  if (Error e = stream->Send(first)) return e;
  size_t received = 0;
  for (;;) {
    auto [reply, rerr] = stream->Recv();
    // End of stream is how the handler signals that it has returned OK after its last write.
    if (Is(rerr, kErrEof)) break;
    if (rerr) return rerr;
    for (const auto& b : reply.data_reply().data()) received += b.data().size();
  }
  double took = Seconds(std::chrono::steady_clock::now() - start);
  (void)storage->Close();  // the figure is taken
  // The size is checked after the clock stops, so a short transfer fails the run instead of giving
  // a fast time.
  if (received != o.bytes) return Error::New("short download");
  return took;
}

int Main(int argc, char** argv) {
  Options o;
  // Arguments are read as flag and value pairs. An unknown flag skips its value, and a trailing
  // lone argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rate") == 0) o.rate = std::atoll(argv[i + 1]);
    else if (std::strcmp(argv[i], "--bytes") == 0) o.bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--message") == 0) o.message = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // A zero message size would never advance the send loops, so zero sizes end the program with
  // exit code 2.
  if (o.message == 0 || o.bytes == 0) return 2;
  testsupport::TrustedTestCA();
  auto [peer, perr] = testsupport::TestPeer::Start();
  if (perr) {
    std::fprintf(stderr, "%s\n", perr.Text().c_str());
    return 1;
  }
  // The handler splits the payload the same way Upload does. It stops early if a write fails, for
  // example when the client has gone.
  peer->OnBidi<datatransport::DownloadFilesRequest, datatransport::DownloadFilesReply>(
      "/datatransport.DataStorage/DownloadFiles",
      [&o](testsupport::CallInfo&,
           grpc::ServerReaderWriterInterface<datatransport::DownloadFilesReply,
                                    datatransport::DownloadFilesRequest>* s) {
        datatransport::DownloadFilesRequest req;
        if (!s->Read(&req)) return grpc::Status::OK;
        for (size_t sent = 0; sent < o.bytes; sent += o.message) {
          datatransport::DownloadFilesReply reply;
          reply.mutable_data_reply()->add_data()->set_data(
              std::string(std::min(o.message, o.bytes - sent), 'd'));
          if (!s->Write(reply)) break;
        }
        return grpc::Status::OK;
      });

  auto plain = CreateGRPCServiceClientCreator({});
  const int64_t rate = o.rate;
  // The rater always returns the same fixed rate, captured by value.
  auto throttled = CreateGRPCServiceClientCreator({WithTransferRater([rate] { return rate; })});
  // Ideal time is bytes divided by rate. With the defaults that is 2097152 / 262144 = 8 s.
  const double ideal = static_cast<double>(o.bytes) / static_cast<double>(o.rate);
  std::printf("payload %zu bytes in messages of %zu bytes; limit %lld B/s (ideal %.2f s)\n",
              o.bytes, o.message, static_cast<long long>(o.rate), ideal);
  // Each connector is used for one upload and one download, and each run opens its own storage
  // client.
  struct Run {
    const char* name;
    ServiceConnector* connector;
    bool upload;
  } runs[] = {{"plain upload", plain.get(), true},
              {"plain download", plain.get(), false},
              {"throttled upload", throttled.get(), true},
              {"throttled download", throttled.get(), false}};
  int failures = 0;
  for (const auto& r : runs) {
    auto [took, err] = r.upload ? Upload(*r.connector, peer->Address(), o)
                                : Download(*r.connector, peer->Address(), o);
    if (err) {
      std::printf("%-20s failed: %s\n", r.name, err.Text().c_str());
      ++failures;
      continue;
    }
    // Throughput is the payload size divided by the measured time.
    std::printf("%-20s %8.3f s  %10.0f B/s\n", r.name, took, static_cast<double>(o.bytes) / took);
  }
  // Only failed transfers set exit code 1; slow timings never do.
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace strova::helpers

int main(int argc, char** argv) { return strova::helpers::Main(argc, argv); }
