#include "agent/tasks/telemetry.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "bundle/zip_bundler.h"
#include "core/text.h"
#include "sinkkit/rolling_writer.h"
#include "log/log.h"
#include "testsupport/agent_process.h"
#include "testsupport/files.h"
#include "testsupport/local_time.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"

namespace strova::tasks {
namespace {

using testsupport::RandomBytes;
using testsupport::TestPeer;
using testsupport::WriteFile;
constexpr char kSendTelemetry[] = "/datatransport.DataStorage/SendTelemetry";
constexpr size_t kMiB = 1048576;

// The entries of a zip, read through its central directory.
std::map<std::string, std::string> ReadZip(const std::string& zip) {
  std::map<std::string, std::string> out;
  for (auto& [name, data] : testsupport::ReadZipEntries(zip)) out[name] = std::move(data);
  return out;
}

// What the peer received on the telemetry stream.
struct Received {
  std::mutex mu;
  std::vector<datatransport::TelemetryRequest> messages;
  std::string token;
  std::string Zip() {
    std::lock_guard lock(mu);
    std::string zip;
    for (const auto& m : messages) zip += m.data().data();
    return zip;
  }
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer_));
    connector_ = testsupport::AgentConnector();
    Accept(grpc::Status::OK);
    // 2024-01-15 10:00 local time.
    now_ = Time::FromCivil(2024, 1, 15, 10, 0, 0, 0, false);
    env_.data_directory = [this] { return Result<std::string>(data_.path()); };
    sources_ = TelemetrySources{
        .event_logs_directory = [this] { return Result<std::string>(evt_.path()); },
        .now = [this] { return now_; },
    };
  }

  // The service reads the whole stream, then answers with `status`.
  void Accept(grpc::Status status) {
    peer_->OnClientStream<datatransport::TelemetryRequest, datatransport::SendTelemetryReply>(
        kSendTelemetry,
        [this, status](testsupport::CallInfo& call,
                       grpc::ServerReader<datatransport::TelemetryRequest>* reader,
                       datatransport::SendTelemetryReply*) {
          datatransport::TelemetryRequest msg;
          std::lock_guard lock(received_.mu);
          received_.token = call.Metadata("storage-token");
          while (reader->Read(&msg)) received_.messages.push_back(msg);
          return status;
        });
  }

  TelemetryRequest Request(int32_t days) {
    return TelemetryRequest{peer_->Address(), "asset-1", days, "bundle-key", "storage-token-1",
                            "bundle-9"};
  }

  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> connector_;
  testsupport::TempDir evt_{"strova-evt"};
  testsupport::TempDir data_{"strova-data"};
  Time now_;
  agent::Env env_;
  TelemetrySources sources_;
  Received received_;
};

TEST(LogFileNamesTest, TodayFirstAndCapped) {
  Time now = Time::FromCivil(2024, 3, 2, 0, 30, 0, 0, false);
  EXPECT_EQ(LogFileNames(now, 3), (std::vector<std::string>{
                                      "log-02-03-2024.log", "log-01-03-2024.log",
                                      "log-29-02-2024.log"}));
  EXPECT_TRUE(LogFileNames(now, 0).empty());
  EXPECT_TRUE(LogFileNames(now, -4).empty());
  // A large count never makes more names than the logs are kept.
  EXPECT_EQ(LogFileNames(now, 1 << 30).size(), static_cast<size_t>(kMaxTelemetryDays));
}

// East of UTC, soon after local midnight, the daily-log clean-up keeps six
// files; the longest request names every one of them.
TEST(LogFileNamesTest, TheLongestRequestNamesEveryKeptDailyLog) {
  testsupport::SetTZ tz("UTC-10");  // ten hours ahead of UTC
  testsupport::TempDir dir("telemetry-days");
  const Time now = Time::FromCivil(2024, 3, 10, 1, 0, 0, 0, /*utc=*/false);
  for (int day = 0; day < 9; ++day) {
    Civil c = now.Add(-std::chrono::hours(24) * day).Local().ToCivil();
    WriteFile(std::filesystem::path(dir.path()) /
                  StrFormat("log-%02d-%02d-%04d.log", c.day, c.month, c.year),
              "earlier lines\n");
  }
  auto [writer, err] =
      sinkkit::CreateRollingWriter(dir.path(), {sinkkit::WithClock([now] { return now; })});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(writer->Write("a line\n").err);
  std::set<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    kept.insert(e.path().filename().string());
  }
  std::vector<std::string> names = LogFileNames(now, 1 << 30);
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kept);
}

TEST_F(TelemetryTest, UploadsOnlyEventLogsAndRequestedDays) {
  std::string system = RandomBytes(kMiB + kMiB / 2, 1);  // incompressible: several messages
  WriteFile(evt_ / "System.evtx", system);
  WriteFile(evt_ / "Application.evtx", "application events");
  WriteFile(evt_ / "Security.evtx", "security events");
  WriteFile(evt_ / "System.evtx.d/inner.evtx", "not a log of ours");
  WriteFile(data_ / "log-15-01-2024.log", "today");
  WriteFile(data_ / "log-14-01-2024.log", "yesterday");
  WriteFile(data_ / "log-13-01-2024.log", "two days ago");
  WriteFile(data_ / "config.sqlite", "registration token");
  WriteFile(data_ / "log-1", "a prefix of a log name");
  WriteFile(data_ / "log-15-01-2024.log.bak", "begins with a log name");
  WriteFile(data_ / "backup-stats.json", "{}");

  Error err = SendTelemetry(Background(), Request(2), *connector_, env_, sources_);
  ASSERT_FALSE(err) << err.Text();

  // One 600-second deadline for the whole stream.
  auto calls = peer_->Calls(kSendTelemetry);
  ASSERT_EQ(calls.size(), 1u);
  auto left = calls[0].deadline - std::chrono::system_clock::now();
  EXPECT_LE(left, std::chrono::seconds(600));
  EXPECT_GT(left, std::chrono::seconds(590));

  std::string zip = received_.Zip();
  std::lock_guard lock(received_.mu);
  EXPECT_EQ(received_.token, "storage-token-1");
  ASSERT_GE(received_.messages.size(), 2u);
  for (size_t i = 0; i < received_.messages.size(); ++i) {
    const auto& m = received_.messages[i];
    EXPECT_EQ(m.asset_id(), "asset-1");
    EXPECT_EQ(m.bundle_id(), "bundle-9");
    EXPECT_EQ(m.bundle_key(), "bundle-key");
    EXPECT_EQ(m.data().syn(), 0u);
    EXPECT_EQ(m.data().offset(), 0u);
    if (i + 1 < received_.messages.size()) {
      EXPECT_EQ(m.data().data().size(), kMiB) << i;
    } else {
      EXPECT_GT(m.data().data().size(), 0u);
      EXPECT_LT(m.data().data().size(), kMiB);
    }
  }
  EXPECT_EQ(ReadZip(zip), (std::map<std::string, std::string>{
                              {"Application.evtx", "application events"},
                              {"System.evtx", system},
                              {"log-14-01-2024.log", "yesterday"},
                              {"log-15-01-2024.log", "today"},
                          }));
}

TEST_F(TelemetryTest, NoEmptyMessageWhenTheZipFillsWholeMessages) {
  // Find the file size whose zip is exactly two messages long: the zip of
  // incompressible data grows with it almost byte for byte.
  const size_t target = 2 * kMiB;
  size_t size = target - 200;
  std::string zip_size_probe;
  for (int i = 0; i < 40; ++i) {
    WriteFile(evt_ / "System.evtx", RandomBytes(size, 7));
    struct Sink : Writer {
      size_t n = 0;
      Result<size_t> Write(std::string_view p) override {
        n += p.size();
        return p.size();
      }
    } sink;
    auto [b, err] = bundle::NewZipBundler(sink);
    ASSERT_FALSE(err);
    auto [fsys, ferr] = bundle::DirFS::Open(evt_.path());
    ASSERT_FALSE(ferr);
    ASSERT_FALSE(b->AddFS(fsys, "", nullptr, true));
    ASSERT_FALSE(b->Close());
    if (sink.n == target) break;
    size = size + target - sink.n;
  }
  Error err = SendTelemetry(Background(), Request(0), *connector_, env_, sources_);
  ASSERT_FALSE(err) << err.Text();
  std::lock_guard lock(received_.mu);
  std::vector<size_t> sizes;
  for (const auto& m : received_.messages) sizes.push_back(m.data().data().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{kMiB, kMiB}));
}

TEST_F(TelemetryTest, RejectedUploadIsAFailure) {
  WriteFile(data_ / "log-15-01-2024.log", "today");
  Accept(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bundle refused"));
  Error err = SendTelemetry(Background(), Request(1), *connector_, env_, sources_);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), grpc::StatusCode::PERMISSION_DENIED) << err.Text();
}

TEST_F(TelemetryTest, EventLogsMissingStillSendsAgentLogs) {
  WriteFile(data_ / "log-15-01-2024.log", "today");
  sources_.event_logs_directory = [] { return Result<std::string>(Error::New("no SystemRoot")); };
  ASSERT_FALSE(SendTelemetry(Background(), Request(1), *connector_, env_, sources_));
  EXPECT_EQ(ReadZip(received_.Zip()),
            (std::map<std::string, std::string>{{"log-15-01-2024.log", "today"}}));

  // An event log folder that does not exist is logged too, and the agent
  // logs still go.
  received_.messages.clear();
  sources_.event_logs_directory = [this] { return Result<std::string>(evt_ / "missing"); };
  ASSERT_FALSE(SendTelemetry(Background(), Request(1), *connector_, env_, sources_));
  EXPECT_EQ(ReadZip(received_.Zip()).size(), 1u);
}

// A connector whose storage client cannot be opened.
struct NoStorage : helpers::grpcServiceClientCreator {
  Result<std::unique_ptr<helpers::StorageClient>> CreateStorageClient(const std::string&) override {
    return Error::New("no channel");
  }
};

TEST_F(TelemetryTest, FailuresEndTheUpload) {
  WriteFile(evt_ / "System.evtx", "system");
  NoStorage no_storage;
  struct Case {
    const char* name;
    helpers::ServiceClientCreator* creator;
    std::function<Result<std::string>()> data_dir;
    const char* want;
  } cases[] = {
      {"no storage client", &no_storage, env_.data_directory,
       "failed to get storage client - no channel"},
      // The data directory's own error, as it is.
      {"no data directory", connector_.get(),
       [] { return Result<std::string>(Error::New("no LOCALAPPDATA")); }, "no LOCALAPPDATA"},
      {"agent logs unreadable", connector_.get(),
       [this] { return Result<std::string>(data_ / "missing"); },
       "failed to add log files to bundle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Env env = env_;
    env.data_directory = c.data_dir;
    Error err = SendTelemetry(Background(), Request(1), *c.creator, env, sources_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
  }
}

// The telemetry call goes to the peer, but on the agent's side every write
// fails while the call stays open: the output breaks as the zip is being
// finished. Whether the agent then half-closes the call is noted.
class BrokenWrites final : public grpc::ClientWriterInterface<datatransport::TelemetryRequest> {
 public:
  BrokenWrites(std::unique_ptr<grpc::ClientWriterInterface<datatransport::TelemetryRequest>> call,
               std::atomic<bool>& half_closed)
      : call_(std::move(call)), half_closed_(half_closed) {}

  bool Write(const datatransport::TelemetryRequest&, grpc::WriteOptions) override { return false; }
  // Half-closed, the call then waits for the peer's answer to it, as a
  // call that is read with Finish does.
  bool WritesDone() override {
    half_closed_ = true;
    bool ok = call_->WritesDone();
    (void)call_->Finish();
    return ok;
  }
  // What the agent hears of the broken call; the peer's side of the call is
  // left to what the agent does next.
  grpc::Status Finish() override {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection broken");
  }

 private:
  std::unique_ptr<grpc::ClientWriterInterface<datatransport::TelemetryRequest>> call_;
  std::atomic<bool>& half_closed_;
};

// A storage client for the upload alone, its telemetry stream over
// BrokenWrites.
class BrokenOutputStorage final : public helpers::StorageClient {
 public:
  BrokenOutputStorage(const std::string& host, std::atomic<bool>& half_closed)
      : channel_(grpc::CreateChannel(host, grpc::SslCredentials({}))),
        stub_(datatransport::DataStorage::NewStub(channel_)),
        half_closed_(half_closed) {}

  Error Close() override { return {}; }
  Result<std::unique_ptr<helpers::DataStorage_SendTelemetryClient>> SendTelemetry(
      const helpers::CallContext& ctx) override {
    return std::make_unique<helpers::DataStorage_SendTelemetryClient>(
        ctx, Background(), channel_,
        [this](grpc::ClientContext* c, datatransport::SendTelemetryReply* r) {
          return std::make_unique<BrokenWrites>(stub_->SendTelemetry(c, r), half_closed_);
        });
  }
  Result<datatransport::CreateBackupReply> CreateBackup(
      const helpers::CallContext&, const datatransport::CreateBackupRequest&) override {
    return Unused();
  }
  Result<std::unique_ptr<helpers::DataStorage_DownloadFilesClient>> DownloadFiles(
      const helpers::CallContext&) override {
    return Unused();
  }
  Result<datatransport::FinalizeBackupReply> FinalizeBackup(
      const helpers::CallContext&, const datatransport::FinalizeBackupRequest&) override {
    return Unused();
  }
  Result<std::unique_ptr<helpers::DataStorage_SendFilesClient>> SendFiles(
      const helpers::CallContext&) override {
    return Unused();
  }
  Result<datatransport::UpdateVolumeHasReply> UpdateVolumeHash(
      const helpers::CallContext&, const datatransport::UpdateVolumeHashRequest&) override {
    return Unused();
  }

 private:
  static Error Unused() { return Error::New("not part of the upload"); }
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<datatransport::DataStorage::Stub> stub_;
  std::atomic<bool>& half_closed_;
};

struct BrokenOutput : helpers::grpcServiceClientCreator {
  std::atomic<bool> half_closed{false};
  Result<std::unique_ptr<helpers::StorageClient>> CreateStorageClient(
      const std::string& host) override {
    return std::unique_ptr<helpers::StorageClient>(
        std::make_unique<BrokenOutputStorage>(host, half_closed));
  }
};

// A zip that cannot be finished is no bundle: the upload fails with the
// close's error, and the stream is cancelled, never half-closed, so the
// service never takes what arrived for a whole upload.
TEST_F(TelemetryTest, UnfinishedZipCancelsTheStream) {
  // Small enough that nothing leaves before the close.
  WriteFile(data_ / "log-15-01-2024.log", "today");
  // How the peer's side of the call ended.
  struct Ending {
    std::mutex mu;
    std::optional<bool> completed;
  };
  auto ending = std::make_shared<Ending>();
  peer_->OnClientStream<datatransport::TelemetryRequest, datatransport::SendTelemetryReply>(
      kSendTelemetry,
      [ending](testsupport::CallInfo& call,
               grpc::ServerReader<datatransport::TelemetryRequest>* reader,
               datatransport::SendTelemetryReply*) {
        datatransport::TelemetryRequest msg;
        while (reader->Read(&msg)) {
        }
        // A cancelled call shows as such within moments of its reads ending;
        // a half-closed one stays open for its reply.
        bool open = call.Sleep(std::chrono::seconds(5));
        std::lock_guard lock(ending->mu);
        ending->completed = open;
        return grpc::Status::OK;
      });
  BrokenOutput broken;
  Error err = SendTelemetry(Background(), Request(1), broken, env_, sources_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to close ZipBundler: ", 0), 0u) << err.Text();
  EXPECT_EQ(CodeOf(err), grpc::StatusCode::UNAVAILABLE) << err.Text();
  EXPECT_FALSE(broken.half_closed);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(ending->mu);
    return ending->completed.has_value();
  }));
  std::lock_guard lock(ending->mu);
  EXPECT_FALSE(*ending->completed);
}

}  // namespace
}  // namespace strova::tasks
