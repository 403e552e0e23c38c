#include "agent/restore/restore.h"

#include "agent/backup/backup.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/paths.h"
#include "log/log.h"
#include "core/text.h"
#include "security/rsa_key.h"
#include "platform/fs/restore_target.h"
#include "platform/fs/security.h"
#include "testsupport/backup_run.h"
#include "testsupport/fakes/failing_restore_target.h"
#include "testsupport/log_capture.h"
#include "testsupport/other_user.h"
#include "testsupport/env/test_env.h"
#include "testsupport/files.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/peer/storage_model.h"
#include "testsupport/peer/storage_model_download.h"
#include "testsupport/peer/test_ca.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

namespace stdfs = std::filesystem;
using datatransport::DownloadFilesReply;
using datatransport::DownloadFilesRequest;
using testsupport::DownloadCounters;
using testsupport::DownloadOptions;
using testsupport::StoredEntry;
using testsupport::RandomBytes;
using testsupport::ReadAll;
using testsupport::TestPeer;
using testsupport::WriteFile;

constexpr size_t kBlock = static_cast<size_t>(tree::NODE_BLOCK_SIZE);

DownloadOptions Opts(size_t batch, size_t digests = 256, size_t fail = 0) {
  DownloadOptions o;
  o.batch_size = batch;
  o.digests_per_reply = digests;
  o.fail_before_reply = fail;
  return o;
}

// What a restore must bring back of each entry below a folder.
struct Seen {
  bool dir = false;
  unsigned mode = 0;
  int64_t mtime_ns = 0;
  std::string data;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << (s.dir ? "dir" : "file") << " mode " << std::oct << s.mode << std::dec << " mtime " << s.mtime_ns
            << " size " << s.data.size();
}

// Modification time in the 100 ns units that times travel in.
int64_t MtimeNs(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec / 100 * 100;
}

std::map<std::string, Seen> Look(const std::string& root) {
  std::map<std::string, Seen> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    if (rel.rfind(".strova", 0) == 0) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Seen s;
    s.dir = S_ISDIR(st.st_mode);
    s.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      s.mtime_ns = MtimeNs(it->path());
      s.data = ReadAll(it->path());
    }
    out[rel] = s;
  }
  return out;
}

size_t CountEntries(const std::string& folder) {
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartPeer(peer_));
    creator_ = testsupport::AgentConnector();

    vol_ = env_.AddVolume();
    src_ = filesystem::CleanPath(vol_);
    stdfs::create_directories(src_ + "/docs/deep");
    stdfs::create_directories(src_ + "/empty-folder");
    WriteFile(src_ + "/docs/small.txt", "small file");
    WriteFile(src_ + "/docs/large.bin", RandomBytes(3 * kBlock + 1000, 1));
    WriteFile(src_ + "/docs/medium.bin", RandomBytes(kBlock + 5000, 2));
    WriteFile(src_ + "/docs/deep/a.txt", RandomBytes(4000, 3));
    WriteFile(src_ + "/docs/empty", "");
    WriteFile(src_ + "/top.txt", "at the root");
    stdfs::permissions(src_ + "/docs/small.txt", stdfs::perms(0600));
    stdfs::permissions(src_ + "/docs/deep", stdfs::perms(0750));
    // The stored backup of the volume as it is now.
    auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
    ASSERT_FALSE(eerr) << eerr.Text();
    entries_ = std::move(entries);
    before_ = Look(src_);
  }

  void Serve(DownloadOptions opts = {}) {
    counters_ = std::make_shared<DownloadCounters>();
    peer_->OnBidi<DownloadFilesRequest, DownloadFilesReply>(
        testsupport::kDownloadFilesMethod, testsupport::ServeDownloadFrom(entries_, std::move(opts), counters_));
  }

  RestoreRequest Request() {
    RestoreRequest r;
    r.StorageHost = peer_->Address();
    r.EncryptionKey = "key";
    r.AccessToken = TestPeer::MakeToken("storage", 4102444800);
    r.AgentID = "asset-1";
    r.BackupID = "backup-1";
    r.Inclusions = {src_};
    return r;
  }

  Error Run(const RestoreRequest& r, const Ctx& ctx = Background()) {
    RestoreOptions o;
    o.stats = &stats_;
    env_.SetDataDirectory(data_directory_.empty() ? data_.path() : data_directory_);
    o.now = [] { return Clock::time_point(); };
    return Restore(ctx, env_.env(), r, *creator_, notifier_, o);
  }

  testsupport::TestEnv env_;
  testsupport::TempDir data_{"strova-data"};
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> creator_;
  status::implStatusNotifier notifier_;
  std::string vol_;
  std::string src_;
  std::vector<StoredEntry> entries_;
  std::map<std::string, Seen> before_;
  std::shared_ptr<DownloadCounters> counters_;
  RestoreStats stats_;
  std::string data_directory_;
};

TEST_F(RestoreTest, InPlaceOverAnUnchangedTreeRequestsNothingAndChangesNothing) {
  Serve(Opts(3));
  const RestoreRequest r = Request();
  ASSERT_FALSE(Run(r));
  EXPECT_EQ(counters_->blocks_requested, 0u);
  EXPECT_EQ(stats_.bytes_written, 0u);
  EXPECT_EQ(Look(src_), before_);
  EXPECT_EQ(notifier_.Snapshot().State, status::Restoring);

  auto calls = peer_->Calls(testsupport::kDownloadFilesMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata("storage-token"), r.AccessToken);
  const auto& sel = calls[0].Request<DownloadFilesRequest>(0).file_selections();
  EXPECT_EQ(sel.asset_id(), "asset-1");
  EXPECT_EQ(sel.backup_uuid(), "backup-1");
  EXPECT_EQ(sel.key(), "key");
  EXPECT_THAT(sel.includes(), ::testing::ElementsAre(src_));
}

TEST_F(RestoreTest, InPlaceAfterDamageRequestsExactlyTheDamagedBlocks) {
  // One byte in the second block of the large file, a truncated file, a
  // deleted file, a changed mode, a local copy longer than recorded and a
  // deleted empty file.
  {
    std::fstream f(src_ + "/docs/large.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kBlock + 17);
    f.put('\x5a' ^ before_["docs/large.bin"].data[kBlock + 17]);
  }
  stdfs::resize_file(src_ + "/docs/medium.bin", 1000);
  stdfs::remove(src_ + "/docs/deep/a.txt");
  stdfs::permissions(src_ + "/top.txt", stdfs::perms(0666));
  std::ofstream(src_ + "/docs/small.txt", std::ios::app) << "tail";
  stdfs::remove(src_ + "/docs/empty");

  Serve(Opts(4, 2));
  ASSERT_FALSE(Run(Request()));
  // large: 1; medium: both blocks (the first reads short, the second past
  // the end); a.txt: its one block. The longer small.txt matches and is cut.
  EXPECT_EQ(counters_->blocks_requested, 4u);
  EXPECT_EQ(stats_.blocks_written, 4u);
  EXPECT_EQ(Look(src_), before_);
  // In the first second the speed is the bytes so far.
  EXPECT_EQ(notifier_.Snapshot().Speed, stats_.bytes_written);
}

TEST_F(RestoreTest, ASelectedFileIsRestoredInPlace) {
  stdfs::remove(src_ + "/docs/medium.bin");
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs/medium.bin"};
  r.PurgeUnrestored = true;
  Serve();
  ASSERT_FALSE(Run(r));
  EXPECT_EQ(counters_->blocks_requested, 2u);
  EXPECT_EQ(Look(src_), before_);
}

TEST_F(RestoreTest, BelowAnotherFolderCopiesMatchingLocalBlocks) {
  {
    std::fstream f(src_ + "/docs/large.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * kBlock);
    f.put('\x01' ^ before_["docs/large.bin"].data[2 * kBlock]);
  }
  stdfs::remove(src_ + "/docs/small.txt");
  const std::string base = env_.root() + "/restored";
  RestoreRequest r = Request();
  r.Base = base;
  Serve();
  ASSERT_FALSE(Run(r));
  // The changed block of the large file and the missing small file.
  EXPECT_EQ(counters_->blocks_requested, 2u);
  // large: 3 of 4; medium: 2; a.txt, top.txt: 1 each.
  EXPECT_EQ(stats_.blocks_copied, 7u);
  EXPECT_EQ(Look(base + src_), before_);
}

TEST_F(RestoreTest, PurgeRemovesWhatWasNotDeliveredBelowTheSelectionOnly) {
  const std::string sel = src_ + "/docs";
  stdfs::create_directories(src_ + "/docs2");
  WriteFile(src_ + "/docs2/sibling", "shares the prefix");
  WriteFile(src_ + "/docs/extra", "not in the backup");
  stdfs::create_directories(src_ + "/docs/newdir/sub");
  WriteFile(src_ + "/docs/newdir/sub/f", "x");
  stdfs::create_directories(src_ + "/docs/excluded");
  WriteFile(src_ + "/docs/excluded/keep", "x");
  stdfs::create_directories(src_ + "/docs/.strova");
  WriteFile(src_ + "/docs/.strova/tracking.sqlite", "x");
  data_directory_ = src_ + "/docs/newdir/agent";
  stdfs::create_directories(data_directory_);
  WriteFile(data_directory_ + "/config.sqlite", "x");

  RestoreRequest r = Request();
  r.Inclusions = {sel + "/"};
  r.Exclusions = {sel + "/excluded"};
  r.PurgeUnrestored = true;
  Serve(Opts(2));
  ASSERT_FALSE(Run(r));
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/extra"));
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/newdir/sub"));
  EXPECT_TRUE(stdfs::exists(data_directory_ + "/config.sqlite"));
  EXPECT_TRUE(stdfs::exists(src_ + "/docs2/sibling"));
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/excluded/keep"));
  // Only a volume's own tree database is the agent's: a folder of that
  // name below the volume's root is the user's, and goes like any other.
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/.strova"));
  stdfs::remove_all(src_ + "/docs2");
  stdfs::remove_all(src_ + "/docs/excluded");
  stdfs::remove_all(src_ + "/docs/newdir");
  EXPECT_EQ(Look(src_), before_);
}

TEST_F(RestoreTest, AStreamThatFailsMidwayReportsFailureAndPurgesNothing) {
  WriteFile(src_ + "/docs/extra", "not in the backup");
  stdfs::remove(src_ + "/docs/deep/a.txt");
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  Serve(Opts(2, 256, 4));
  Error err = Run(r);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to receive reply from gRPC stream - "));
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/extra"));
}

TEST_F(RestoreTest, CancellationEndsTheRestoreWithTheCancellationError) {
  WriteFile(src_ + "/docs/extra", "not in the backup");
  auto [ctx, cancel] = WithCancel(Background());
  int batches = 0;
  DownloadOptions opts = Opts(2);
  opts.tamper = [&, cancel = cancel](DownloadFilesReply& reply) {
    if (reply.has_file_reply() && ++batches == 2) cancel();
  };
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  Serve(opts);
  Error err = Run(r, ctx);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Text();
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/extra"));
}

TEST_F(RestoreTest, HostileEntriesAndBlocksWriteNothingOutsideTheTarget) {
  const std::string base = env_.root() + "/restored";
  const std::string outside = env_.root() + "/outside";
  stdfs::create_directories(outside);
  // A link planted where a restored folder goes; the local copy of top.txt
  // is gone, so its data travels (and is tampered with).
  stdfs::remove(src_ + "/top.txt");
  stdfs::create_directories(base + src_ + "/docs");
  stdfs::create_directory_symlink(outside, base + src_ + "/docs/deep");

  DownloadOptions opts;
  opts.batch_size = 100;
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (reply.has_file_reply()) {
      auto* files = reply.mutable_file_reply()->mutable_files();
      auto add = [&](const std::string& path, const std::string& name) {
        datatransport::File* f = files->Add();
        f->set_path(path);
        f->set_name(name);
        f->set_size(10);
      };
      add(src_ + "/../../..", "etc");
      add(src_, "a/b");
      add(src_, "..");
      add("relative", "x");
      add(src_ + "/./docs", "y");
      add(src_, "a\\b");
      add(src_, "\\");  // the volume root's name, on a file
    } else if (reply.has_block_reply()) {
      auto* blocks = reply.mutable_block_reply()->mutable_blocks();
      datatransport::Block* b = blocks->Add();
      b->set_syn(100000);
      b->set_data(std::string(16, 'x'));
    } else if (reply.has_data_reply()) {
      auto* data = reply.mutable_data_reply()->mutable_data();
      const datatransport::Block first = data->Get(0);
      for (uint64_t offset : {uint64_t{100}, uint64_t{1} << 40}) {
        datatransport::Block* b = data->Add();
        b->set_syn(first.syn());
        b->set_offset(offset);
        b->set_data("evil");
      }
      datatransport::Block* big = data->Add();
      big->set_syn(first.syn());
      big->set_offset(0);
      big->set_data(std::string(kBlock + 1, 'e'));
    }
  };
  RestoreRequest r = Request();
  r.Base = base;
  r.Inclusions = {src_ + "/top.txt", src_ + "/docs"};
  Serve(opts);
  // Refused entries, and those the link kept out, were not restored.
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(stats_.entries_skipped, 7u);
  EXPECT_GE(stats_.blocks_refused, 4u);
  // What did not meet the link came back right.
  EXPECT_EQ(ReadAll(base + src_ + "/top.txt"), "at the root");
  EXPECT_FALSE(stdfs::exists(env_.root() + "/etc"));
}

// In place, an entry must lie below a selected path: the service cannot
// place a file beside the selection or anywhere else on the machine.
TEST_F(RestoreTest, InPlaceEntriesOutsideTheSelectionAreSkipped) {
  const std::string outside = env_.root() + "/outside";
  stdfs::create_directories(outside);
  DownloadOptions opts;
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply()) return;
    auto* files = reply.mutable_file_reply()->mutable_files();
    for (const auto& [path, name] : {std::pair<std::string, std::string>{src_, "planted"},
                                     {src_ + "/docs2", "x"},
                                     {outside, "x"}}) {
      datatransport::File* f = files->Add();
      f->set_path(path);
      f->set_name(name);
    }
  };
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs"};
  Serve(opts);
  EXPECT_EQ(Run(r).Text(), "restore is incomplete - 3 of the selected files and folders could not be restored");
  EXPECT_EQ(stats_.entries_skipped, 3u);
  EXPECT_FALSE(stdfs::exists(src_ + "/planted"));
  EXPECT_FALSE(stdfs::exists(src_ + "/docs2"));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(Look(src_), before_);
}

// A folder's owner who swaps the selected folder for a link once the
// restore has begun gets nothing written or purged where the link points:
// the selection fails, named in the restore's error.
TEST_F(RestoreTest, ALinkPlantedAtTheSelectionFailsItAndWritesNothingThere) {
  const std::string outside = env_.root() + "/outside";
  stdfs::create_directories(outside);
  WriteFile(outside + "/own", "not the restore's");
  stdfs::remove(src_ + "/docs/small.txt");
  std::atomic<bool> planted{false};
  DownloadOptions opts = Opts(2);
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply() || planted.exchange(true)) return;
    stdfs::rename(src_ + "/docs", env_.root() + "/docs-moved");
    stdfs::create_directory_symlink(outside, src_ + "/docs");
  };
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs"};
  r.PurgeUnrestored = true;
  Serve(opts);
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("the selected path " + src_ + "/docs could not be opened"));
  EXPECT_EQ(stats_.purged, 0u);
  EXPECT_EQ(ReadAll(outside + "/own"), "not the restore's");
  EXPECT_EQ(CountEntries(outside), 1u);
}

// The base folder is reached once without links and kept: a link planted
// above it later changes nothing, and a link on its way from the start
// ends the restore before anything is written.
TEST_F(RestoreTest, ALinkAboveTheBaseIsNeverFollowed) {
  const std::string outside = env_.root() + "/outside";
  stdfs::create_directories(outside);
  WriteFile(outside + "/own", "not the restore's");
  const std::string parent = env_.root() + "/r";
  stdfs::create_directories(parent);
  std::atomic<bool> planted{false};
  DownloadOptions opts = Opts(2);
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply() || planted.exchange(true)) return;
    stdfs::rename(parent, env_.root() + "/r-moved");
    stdfs::create_directory_symlink(outside, parent);
  };
  RestoreRequest r = Request();
  r.Base = parent + "/base";
  r.Inclusions = {src_ + "/docs"};
  r.PurgeUnrestored = true;
  Serve(opts);
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(CountEntries(outside), 1u);
  std::map<std::string, Seen> want;
  for (const auto& [rel, seen] : before_) {
    if (rel.rfind("docs/", 0) == 0) want[rel.substr(5)] = seen;
  }
  EXPECT_EQ(Look(env_.root() + "/r-moved/base" + src_ + "/docs"), want);

  // A link in the place of the selected folder below the base.
  stdfs::remove_all(env_.root() + "/r-moved");
  stdfs::remove(parent);
  stdfs::create_directories(parent + "/base" + src_);
  stdfs::create_directory_symlink(outside, parent + "/base" + src_ + "/docs");
  r.Base = parent + "/base";
  err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("the selected path " + parent + "/base" + src_ + "/docs could not"));
  EXPECT_EQ(CountEntries(outside), 1u);
  stdfs::remove_all(parent);

  // Now the link is on the base's way from the start.
  stdfs::create_directory_symlink(outside, parent);
  err = Run(r);
  EXPECT_TRUE(Is(err, platform::fs::kErrLinkOnTheWay)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open restore location - "));
  EXPECT_EQ(CountEntries(outside), 1u);
}

TEST_F(RestoreTest, AnEmptyLocationRestoresInPlaceAndARelativeOneIsRefused) {
  WriteFile(src_ + "/docs/extra", "not in the backup");
  stdfs::remove(src_ + "/docs/small.txt");
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  r.Base = "";
  EXPECT_EQ(getRestoredFilePath(r, "/srv/a"), "/srv/a");
  Serve();
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Look(src_), before_);

  r.Base = "restored";
  EXPECT_EQ(Run(r).Text(), "restore location is not an absolute path: restored");
}

// Data that could not be restored fails the restore; each such file is
// named, shorter than recorded and without its recorded times, so the
// next backup takes it as changed.
TEST_F(RestoreTest, FilesWhoseDataIsMissingFailTheRestoreAndLookChanged) {
  struct Case {
    const char* name;
    bool drop_second_blocks;  // the service leaves those blocks out
    size_t end_before_reply;  // the service ends the stream early
    uint64_t fail_write_from;  // the disk fills up
    std::vector<std::string> incomplete;
  };
  const std::vector<Case> cases = {
      {"blocks never sent", true, 0, 0, {"docs/large.bin", "docs/medium.bin"}},
      // Reply 3 is the first data reply: nothing requested arrives.
      {"stream ends early", false, 3, 0, {"docs/large.bin", "docs/medium.bin"}},
      {"disk full", false, 0, 1, {"docs/deep/a.txt", "docs/large.bin", "docs/medium.bin", "docs/small.txt",
                                  "top.txt"}},
  };
  stdfs::remove(src_ + "/docs/large.bin");
  stdfs::remove(src_ + "/docs/medium.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = env_.root() + "/restored-" + std::to_string(&c - cases.data());
    DownloadOptions opts = Opts(100);
    opts.end_before_reply = c.end_before_reply;
    if (c.drop_second_blocks) {
      opts.tamper = [](DownloadFilesReply& reply) {
        if (!reply.has_data_reply()) return;
        auto* data = reply.mutable_data_reply()->mutable_data();
        for (int i = data->size() - 1; i >= 0; --i) {
          if (data->Get(i).offset() == kBlock) data->DeleteSubrange(i, 1);
        }
      };
    }
    env_.SetRestoreTarget(c.fail_write_from == 0
                              ? platform::fs::DefaultRestoreTarget()
                              : std::make_shared<testsupport::FailingRestoreTarget>(c.fail_write_from));
    testsupport::LogCapture logs(log::LevelWarning);
    RestoreRequest r = Request();
    r.Base = base;
    Serve(opts);
    Error err = Run(r);
    EXPECT_EQ(err.Text(), StrFormat("restore is incomplete - %zu of the selected files and folders could not be "
                                    "restored",
                                    c.incomplete.size()));
    EXPECT_EQ(stats_.entries_incomplete, c.incomplete.size());
    std::vector<std::string> named;
    for (const auto& rec : logs.Records()) {
      if (rec.msg == "Restored entry is incomplete") named.push_back(rec.Value("path"));
    }
    std::vector<std::string> want;
    for (const std::string& rel : c.incomplete) want.push_back(base + src_ + "/" + rel);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, want);
    auto restored = Look(base + src_);
    for (const auto& [rel, seen] : before_) {
      if (std::find(c.incomplete.begin(), c.incomplete.end(), rel) == c.incomplete.end()) {
        EXPECT_EQ(restored[rel], seen) << rel;
      } else if (restored.count(rel) > 0) {
        EXPECT_LT(restored[rel].data.size(), seen.data.size()) << rel;
        EXPECT_NE(restored[rel].mtime_ns, seen.mtime_ns) << rel;
      }
    }
  }
}

TEST_F(RestoreTest, APurgeThatCannotHonourTheExclusionsFailsTheRestore) {
  WriteFile(src_ + "/docs/extra", "not in the backup");
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  r.Exclusions = {"docs/keep"};
  Serve();
  EXPECT_EQ(Run(r).Text(), "restore is incomplete - the purge did not finish - the exclusion docs/keep is not an "
                           "absolute path, nothing was purged");
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/extra"));
}

// In place over a backup that holds the agent's own folders, and with an
// entry the service places in an excluded folder: none of them is written.
TEST_F(RestoreTest, ExcludedPathsAndTheAgentsFoldersAreNeverWritten) {
  const std::string data = src_ + "/agent-data";
  const std::string creds = src_ + "/agent-creds";
  stdfs::create_directories(data);
  stdfs::create_directories(creds);
  WriteFile(data + "/config.sqlite", "recorded settings");
  WriteFile(creds + "/key", "recorded key");
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);
  WriteFile(data + "/config.sqlite", "live settings");
  WriteFile(creds + "/key", "live key");
  data_directory_ = data;
  env_.SetCredentialsFolder(creds);

  DownloadOptions opts;
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply()) return;
    datatransport::File* f = reply.mutable_file_reply()->add_files();
    f->set_path(src_ + "/docs/deep");
    f->set_name("planted");
  };
  RestoreRequest r = Request();
  r.Exclusions = {src_ + "/docs/deep"};
  r.PurgeUnrestored = true;
  Serve(opts);
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(data + "/config.sqlite"), "live settings");
  EXPECT_EQ(ReadAll(creds + "/key"), "live key");
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/deep/planted"));
  // Two folders, their two files and the planted entry.
  EXPECT_EQ(stats_.entries_protected, 5u);
}

// A selection of the root below a base folder maps onto the base folder:
// what was there before the restore stays, what the backup recorded is
// restored and purged within.
TEST_F(RestoreTest, BelowABaseFolderTheRootsPurgeKeepsTheBaseFoldersOwnEntries) {
  const std::string base = env_.root() + "/restored";
  stdfs::create_directories(base + "/other");
  WriteFile(base + "/unrelated.txt", "was here before");
  WriteFile(base + "/other/f", "was here before");
  stdfs::create_directories(base + src_ + "/docs");
  WriteFile(base + src_ + "/docs/stale", "not in the backup");
  RestoreRequest r = Request();
  r.Base = base;
  r.Inclusions = {"/"};
  r.PurgeUnrestored = true;
  Serve();
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(stdfs::exists(base + "/unrelated.txt"));
  EXPECT_TRUE(stdfs::exists(base + "/other/f"));
  EXPECT_FALSE(stdfs::exists(base + src_ + "/docs/stale"));
  EXPECT_EQ(Look(base + src_), before_);
}

TEST_F(RestoreTest, FolderTimesAreTheRecordedOnesAfterEverythingBelowIsWritten) {
  const std::string base = env_.root() + "/restored";
  RestoreRequest r = Request();
  r.Base = base;
  Serve(Opts(2));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  for (const char* dir : {"", "/docs", "/docs/deep", "/empty-folder"}) {
    EXPECT_EQ(MtimeNs(base + src_ + dir), MtimeNs(src_ + dir)) << dir;
  }
}

// Folders and files made below a folder with a default ACL inherit it as
// they are made; each still ends with its recorded ACL alone (none here),
// whether made in a folder the restore found or in one it made.
TEST_F(RestoreTest, WhatIsMadeBelowADefaultAclEndsWithItsRecordedAclAlone) {
  namespace pfs = platform::fs;
  const std::string base = env_.root() + "/restored";
  stdfs::create_directories(base);
  const int bfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(bfd, 0);
  Error aerr = pfs::WriteAcl(bfd, false, true,
                             {{pfs::kAclTagUserObj, 7, pfs::kAclNoId},
                              {pfs::kAclTagUser, 7, testsupport::kOtherUid},
                              {pfs::kAclTagGroupObj, 5, pfs::kAclNoId},
                              {pfs::kAclTagMask, 7, pfs::kAclNoId},
                              {pfs::kAclTagOther, 5, pfs::kAclNoId}},
                             base);
  ::close(bfd);
  if (aerr) GTEST_SKIP() << "no POSIX ACLs here: " << aerr.Text();
  RestoreRequest r = Request();
  r.Base = base;
  Serve(Opts(3));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Look(base + src_), before_);
  std::vector<std::string> paths = {base + src_};
  for (const auto& entry : stdfs::recursive_directory_iterator(base + src_)) paths.push_back(entry.path().string());
  for (const std::string& path : paths) {
    EXPECT_EQ(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), -1) << path;
    EXPECT_EQ(::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0), -1) << path;
  }
}

TEST_F(RestoreTest, WithoutInclusionsEveryVolumeIsSelected) {
  const std::string other = env_.AddVolume();
  Serve();
  RestoreRequest r = Request();
  r.Inclusions.clear();
  ASSERT_FALSE(Run(r));
  auto calls = peer_->Calls(testsupport::kDownloadFilesMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Request<DownloadFilesRequest>(0).file_selections().includes(),
              ::testing::ElementsAre(vol_, other));
  EXPECT_EQ(Look(src_), before_);
}

TEST_F(RestoreTest, SetUpFailuresCarryTheirTexts) {
  RestoreRequest r = Request();
  r.Inclusions.clear();
  env_.FailVolumeListing(Error::New("no mount table"));
  Error err = Run(r);
  EXPECT_EQ(err.Text(), "failed to enumerate local asset volumes - no mount table");

  peer_->FailWith(testsupport::kDownloadFilesMethod, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  // The refusal meets either the selection's send or the first receive.
  err = Run(Request());
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
  EXPECT_THAT(err.Text(), ::testing::AnyOf(::testing::StartsWith("failed to send selections request - "),
                                           ::testing::StartsWith("failed to receive reply from gRPC stream - ")));
}

// A restore that did not deliver everything whole purges nothing: what it
// did not deliver may be what the backup holds.
TEST_F(RestoreTest, AnIncompleteRestorePurgesNothing) {
  struct Case {
    const char* name;
    size_t end_before_reply;  // the stream ends cleanly in the middle of the batch
    bool flip_a_byte;         // a block arrives damaged
  };
  const std::vector<Case> cases = {{"stream ends in the middle of a batch", 3, false},
                                   {"a block fails its digest", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(src_ + "/docs/large.bin");
    stdfs::remove(src_ + "/docs/medium.bin");
    WriteFile(src_ + "/docs/extra", "edited after the backup");
    DownloadOptions opts = Opts(100);
    opts.end_before_reply = c.end_before_reply;
    if (c.flip_a_byte) {
      opts.tamper = [](DownloadFilesReply& reply) {
        if (!reply.has_data_reply()) return;
        std::string* data = reply.mutable_data_reply()->mutable_data(0)->mutable_data();
        (*data)[data->size() / 2] ^= 0x20;
      };
    }
    RestoreRequest r = Request();
    r.PurgeUnrestored = true;
    Serve(opts);
    Error err = Run(r);
    EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
    EXPECT_THAT(err.Text(), ::testing::HasSubstr("nothing was purged"));
    EXPECT_TRUE(stdfs::exists(src_ + "/docs/extra"));
    EXPECT_EQ(stats_.purged, 0u);
    if (c.flip_a_byte) {
      EXPECT_GE(stats_.blocks_refused, 1u);
      // The damaged data never reach a file that looks whole.
      EXPECT_NE(ReadAll(src_ + "/docs/large.bin"), before_["docs/large.bin"].data);
    }
  }
}

// A restored file or folder is the agent's own, and private, until its data
// are whole; another user never reads what its recorded modes deny them.
TEST_F(RestoreTest, NoOtherUserReadsAFileBeforeItIsWhole) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // Every folder down to the volume may be passed by anyone.
  for (stdfs::path p = src_; p.string().size() >= env_.root().size(); p = p.parent_path()) {
    stdfs::permissions(p, stdfs::perms::others_exec | stdfs::perms::group_exec, stdfs::perm_options::add);
  }
  stdfs::permissions(src_ + "/docs/large.bin", stdfs::perms(0600));
  stdfs::create_directories(src_ + "/private");
  stdfs::permissions(src_ + "/private", stdfs::perms(0700));
  WriteFile(src_ + "/private/open-file", RandomBytes(2 * kBlock, 9));
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);
  // A readable file is read by the other user: the check works.
  ASSERT_TRUE(testsupport::OtherUserCanRead(src_ + "/top.txt"));
  stdfs::remove(src_ + "/docs/large.bin");
  stdfs::remove(src_ + "/docs/small.txt");
  stdfs::remove_all(src_ + "/private");

  auto target = std::make_shared<testsupport::FailingRestoreTarget>();
  std::vector<std::string> read;
  int writes = 0;
  target->AfterWrite([&](const std::string& path) {
    ++writes;
    if (testsupport::OtherUserCanRead(path)) read.push_back(path);
  });
  env_.SetRestoreTarget(target);
  Serve(Opts(3, 2, 0));
  ASSERT_FALSE(Run(Request()));
  EXPECT_GE(writes, 4);
  EXPECT_THAT(read, ::testing::IsEmpty());
  EXPECT_FALSE(testsupport::OtherUserCanRead(src_ + "/docs/large.bin"));
  EXPECT_FALSE(testsupport::OtherUserCanRead(src_ + "/private/open-file"));
  EXPECT_EQ(ReadAll(src_ + "/private/open-file"), RandomBytes(2 * kBlock, 9));
}

// A file another user placed at a target, or a hard link to a file
// elsewhere, is never opened, written, chowned or chmodded: a new file
// takes its place, and nothing outside the target changes.
TEST_F(RestoreTest, WhatAnotherUserPlacedAtATargetIsReplacedNeverWritten) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to place another user's files";
  const uid_t other = testsupport::kOtherUid;
  // A file of the other user's own where the secret goes, held open.
  stdfs::remove(src_ + "/docs/small.txt");
  WriteFile(src_ + "/docs/small.txt", "planted");
  ASSERT_EQ(::chown((src_ + "/docs/small.txt").c_str(), other, other), 0);
  stdfs::permissions(src_ + "/docs/small.txt", stdfs::perms(0666));
  const int held = ::open((src_ + "/docs/small.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // Hard links to a file of theirs and to one of root's, outside the target.
  const std::string theirs = env_.root() + "/theirs";
  const std::string roots = env_.root() + "/roots";
  WriteFile(theirs, "their own file");
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  stdfs::permissions(theirs, stdfs::perms(0644));
  WriteFile(roots, "root's other file");
  stdfs::remove(src_ + "/docs/medium.bin");
  stdfs::create_hard_link(theirs, src_ + "/docs/medium.bin");
  stdfs::remove(src_ + "/docs/deep/a.txt");
  stdfs::create_hard_link(roots, src_ + "/docs/deep/a.txt");

  Serve(Opts(4, 2));
  Error err = Run(Request());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Look(src_), before_);
  char buf[16] = {};
  EXPECT_EQ(::pread(held, buf, sizeof(buf), 0), 7);
  EXPECT_EQ(std::string(buf), "planted");
  ::close(held);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(ReadAll(theirs), "their own file");
  EXPECT_EQ(st.st_uid, other);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(ReadAll(roots), "root's other file");
  ASSERT_EQ(::stat((src_ + "/docs/small.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Folders that other users share: every folder down to the volume may be
// passed by anyone, and `docs` (root's) may be written by anyone, so that
// the other user can rename what lies in it.
class SharedFolderRestoreTest : public RestoreTest {
 protected:
  static constexpr uid_t kAttacker = testsupport::kOtherUid;
  static constexpr uid_t kVictim = 65533;

  void SetUp() override {
    RestoreTest::SetUp();
    if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    for (stdfs::path p = src_; p.string().size() >= env_.root().size(); p = p.parent_path()) {
      stdfs::permissions(p, stdfs::perms::others_exec | stdfs::perms::group_exec, stdfs::perm_options::add);
    }
    stdfs::permissions(src_ + "/docs", stdfs::perms(0777));
    // So the backup records it: a folder found more open than recorded
    // would be closed while the restore writes below it.
    ASSERT_NO_FATAL_FAILURE(Backup());
  }

  void MakeOwnedFolder(const std::string& path, uid_t uid, mode_t mode) {
    stdfs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void MakeOwnedFile(const std::string& path, const std::string& data, uid_t uid, mode_t mode) {
    WriteFile(path, data);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void Backup() {
    auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
    ASSERT_FALSE(eerr) << eerr.Text();
    entries_ = std::move(entries);
  }
  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }
};

// The other user swaps, between two batches, the name of the folder the
// restore made for another user's notes with that of a folder of their own:
// neither folder gets the other's owner and mode, and the restore is
// incomplete.
TEST_F(SharedFolderRestoreTest, AFolderSwappedBetweenBatchesGetsNoOwnerOrMode) {
  MakeOwnedFolder(src_ + "/docs/mine", kAttacker, 0755);
  MakeOwnedFolder(src_ + "/docs/victim", kVictim, 0700);
  MakeOwnedFile(src_ + "/docs/victim/notes.txt", "private notes", kVictim, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove_all(src_ + "/docs/mine");
  stdfs::remove_all(src_ + "/docs/victim");

  const std::string mine = src_ + "/docs/mine", victim = src_ + "/docs/victim", aside = src_ + "/docs/aside";
  std::atomic<bool> swapped{false};
  DownloadOptions opts = Opts(1);
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply() || swapped || !stdfs::exists(mine) || !stdfs::exists(victim)) return;
    swapped = testsupport::AsOtherUser([&] {
      return ::rename(victim.c_str(), aside.c_str()) == 0 && ::rename(mine.c_str(), victim.c_str()) == 0 &&
             ::rename(aside.c_str(), mine.c_str()) == 0;
    });
  };
  Serve(opts);
  testsupport::LogCapture logs(log::LevelWarning);
  Error err = Run(Request());
  ASSERT_TRUE(swapped);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_NE(StatOf(mine).st_uid, kAttacker);
  EXPECT_NE(StatOf(victim).st_uid, kAttacker);
  EXPECT_FALSE(testsupport::OtherUserCanRead(mine + "/notes.txt"));
  EXPECT_FALSE(testsupport::OtherUserCanRead(victim + "/notes.txt"));
  std::vector<std::string> incomplete;
  for (const auto& rec : logs.Records()) {
    if (rec.msg == "Restored entry is incomplete") incomplete.push_back(rec.Value("path"));
  }
  EXPECT_THAT(incomplete, ::testing::IsSupersetOf({mine, victim}));
}

// Before the restore the other user gives a root-only folder holding a
// secret the name of one of their own backed-up folders: it keeps its
// owner and mode, and the restore is incomplete.
TEST_F(SharedFolderRestoreTest, AFolderRenamedBeforeTheRestoreKeepsItsOwnerAndMode) {
  MakeOwnedFolder(src_ + "/docs/mine", kAttacker, 0755);
  MakeOwnedFile(src_ + "/docs/mine/list.txt", "my list", kAttacker, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove_all(src_ + "/docs/mine");
  MakeOwnedFolder(src_ + "/docs/secret", 0, 0700);
  MakeOwnedFile(src_ + "/docs/secret/secret.txt", "root's secret", 0, 0644);
  const std::string secret = src_ + "/docs/secret", mine = src_ + "/docs/mine";
  ASSERT_TRUE(testsupport::AsOtherUser([&] { return ::rename(secret.c_str(), mine.c_str()) == 0; }));

  Serve(Opts(2));
  Error err = Run(Request());
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_EQ(StatOf(mine).st_uid, 0u);
  EXPECT_EQ(StatOf(mine).st_mode & 07777, 0700u);
  EXPECT_FALSE(testsupport::OtherUserCanRead(mine + "/secret.txt"));
}

// A folder the other user made where another user's folder was is never
// written into: what lies below it is left out, and the restore is
// incomplete (and purges nothing).
TEST_F(SharedFolderRestoreTest, AFolderPlantedOnThePathIsNotWrittenInto) {
  MakeOwnedFolder(src_ + "/docs/vdir", kVictim, 0700);
  MakeOwnedFile(src_ + "/docs/vdir/v.txt", "the victim's", kVictim, 0600);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove_all(src_ + "/docs/vdir");
  WriteFile(src_ + "/docs/extra", "not in the backup");
  const std::string vdir = src_ + "/docs/vdir";
  ASSERT_TRUE(testsupport::AsOtherUser([&] { return ::mkdir(vdir.c_str(), 0755) == 0; }));

  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  Serve(Opts(3));
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_EQ(CountEntries(vdir), 0u);
  EXPECT_EQ(StatOf(vdir).st_uid, kAttacker);
  EXPECT_EQ(StatOf(vdir).st_mode & 07777, 0755u);
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/extra"));
}

// A restored folder the other user moves aside between batches is not
// purged under its new name: the restore is incomplete and purges nothing.
TEST_F(SharedFolderRestoreTest, ARestoredFolderMovedAsideIsNotPurged) {
  stdfs::remove_all(src_ + "/docs/deep");
  WriteFile(src_ + "/docs/extra", "not in the backup");
  const std::string deep = src_ + "/docs/deep", aside = src_ + "/docs/aside";
  const std::string whole = before_["docs/deep/a.txt"].data;
  std::atomic<bool> moved{false};
  DownloadOptions opts = Opts(1);
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply() || moved || !stdfs::exists(deep + "/a.txt")) return;
    if (ReadAll(deep + "/a.txt") != whole) return;
    moved = testsupport::AsOtherUser([&] { return ::rename(deep.c_str(), aside.c_str()) == 0; });
  };
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  Serve(opts);
  Error err = Run(r);
  ASSERT_TRUE(moved);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_EQ(ReadAll(aside + "/a.txt"), whole);
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/extra"));
  EXPECT_EQ(stats_.purged, 0u);
}

// The other user swaps the names of their own selected folder and of root's
// `tools` (in the folder everyone may write) once the purge has begun: the
// purge works through the folder it checked, sees the swap, and deletes
// nothing there; root's files stay.
TEST_F(SharedFolderRestoreTest, NamesSwappedAfterThePurgesCheckPurgeNothingThere) {
  MakeOwnedFolder(src_ + "/docs/first", kAttacker, 0755);
  MakeOwnedFile(src_ + "/docs/first/f.txt", "first", kAttacker, 0644);
  MakeOwnedFolder(src_ + "/docs/proj", kAttacker, 0755);
  MakeOwnedFile(src_ + "/docs/proj/p.txt", "project", kAttacker, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  MakeOwnedFile(src_ + "/docs/first/junk", "not in the backup", kAttacker, 0644);
  MakeOwnedFile(src_ + "/docs/proj/extra", "not in the backup", kAttacker, 0644);
  MakeOwnedFolder(src_ + "/docs/tools", 0, 0755);
  MakeOwnedFile(src_ + "/docs/tools/run.sh", "root's tool", 0, 0755);

  const std::string proj = src_ + "/docs/proj", tools = src_ + "/docs/tools", aside = src_ + "/docs/aside";
  auto target = std::make_shared<testsupport::FailingRestoreTarget>();
  std::atomic<bool> swapped{false};
  target->BeforeRemove([&](const std::string&) {
    if (swapped.exchange(true)) return;
    ASSERT_TRUE(testsupport::AsOtherUser([&] {
      return ::rename(proj.c_str(), aside.c_str()) == 0 && ::rename(tools.c_str(), proj.c_str()) == 0 &&
             ::rename(aside.c_str(), tools.c_str()) == 0;
    }));
  });
  env_.SetRestoreTarget(target);
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs/first", proj};
  r.PurgeUnrestored = true;
  Serve(Opts(2));
  Error err = Run(r);
  ASSERT_TRUE(swapped);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/first/junk"));
  // Root's folder, now at the selected name, and the other user's, now
  // named `tools`: nothing deleted in either.
  EXPECT_EQ(ReadAll(proj + "/run.sh"), "root's tool");
  EXPECT_EQ(ReadAll(tools + "/p.txt"), "project");
  EXPECT_EQ(ReadAll(tools + "/extra"), "not in the backup");
}

// While the purge empties the other user's folder `junk`, they move into
// it the victim's restored file, and a folder of root's that their group
// may write (holding the victim's own folder, which they cannot delete):
// each folder is listed once and deleted only when empty, so everything
// moved in stays.
TEST_F(SharedFolderRestoreTest, WhatIsMovedIntoAFolderBeingPurgedStays) {
  stdfs::remove_all(src_ + "/docs/deep");
  MakeOwnedFile(src_ + "/docs/a.txt", "the victim's", kVictim, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove(src_ + "/docs/a.txt");
  const std::string junk = src_ + "/docs/junk";
  MakeOwnedFolder(junk, kAttacker, 0755);
  for (const char* name : {"/j1", "/j2"}) MakeOwnedFile(junk + name, "junk", kAttacker, 0644);
  const std::string elsewhere = env_.root() + "/elsewhere";
  MakeOwnedFolder(elsewhere, 0, 0777);
  MakeOwnedFolder(elsewhere + "/team", 0, 02775);
  ASSERT_EQ(::chown((elsewhere + "/team").c_str(), 0, kAttacker), 0);
  MakeOwnedFolder(elsewhere + "/team/victim", kVictim, 0700);
  MakeOwnedFile(elsewhere + "/team/victim/f.txt", "the victim's own", kVictim, 0600);

  const std::string a = src_ + "/docs/a.txt", a_in = junk + "/a.txt";
  const std::string team = elsewhere + "/team", team_in = junk + "/team";
  auto target = std::make_shared<testsupport::FailingRestoreTarget>();
  std::atomic<bool> moved{false};
  target->BeforeRemove([&](const std::string& path) {
    if (path.rfind(junk + "/", 0) != 0 || moved.exchange(true)) return;
    ASSERT_TRUE(testsupport::AsOtherUser([&] {
      return ::rename(a.c_str(), a_in.c_str()) == 0 && ::rename(team.c_str(), team_in.c_str()) == 0;
    }));
  });
  env_.SetRestoreTarget(target);
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs"};
  r.PurgeUnrestored = true;
  Serve(Opts(3));
  (void)Run(r);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(stdfs::exists(junk + "/j1"));
  EXPECT_FALSE(stdfs::exists(junk + "/j2"));
  EXPECT_EQ(ReadAll(a_in), "the victim's");
  EXPECT_EQ(ReadAll(team_in + "/victim/f.txt"), "the victim's own");
}

// The other user renames root's `tools` to the name of a folder that is
// gone (the victim's private folder, or the selected folder itself), in a
// folder everyone may write or one their group may: nobody but root could
// have put a folder of root's there, so it is never written into, nothing
// of it changes, and the restore is incomplete.
TEST_F(SharedFolderRestoreTest, ARootFolderRenamedIntoPlaceIsNotWrittenInto) {
  struct Case {
    const char* name;
    mode_t shared_mode;
    bool selected;  // the selected folder itself, else a folder below it
  };
  for (const Case& c : {Case{"the victim's folder, anyone may write", 0777, false},
                        Case{"the victim's folder, the group may write", 02775, false},
                        Case{"the selected folder, anyone may write", 0777, true}}) {
    SCOPED_TRACE(c.name);
    const std::string shared = src_ + "/shared";
    stdfs::remove_all(shared);
    MakeOwnedFolder(shared, 0, c.shared_mode);
    ASSERT_EQ(::chown(shared.c_str(), 0, kAttacker), 0);
    MakeOwnedFolder(shared + "/vdir", kVictim, 0700);
    MakeOwnedFile(shared + "/vdir/notes.txt", "the victim's notes", kVictim, 0644);
    MakeOwnedFolder(shared + "/proj", 0, 0755);
    MakeOwnedFile(shared + "/proj/run.sh", "the project's script", 0, 0755);
    ASSERT_NO_FATAL_FAILURE(Backup());
    MakeOwnedFolder(shared + "/tools", 0, 0755);
    MakeOwnedFile(shared + "/tools/run.sh", "root's tool", 0, 0755);
    const std::string lost = shared + (c.selected ? "/proj" : "/vdir"), tools = shared + "/tools";
    const std::string aside = shared + "/aside";
    if (c.selected) {
      ASSERT_TRUE(testsupport::AsOtherUser([&] { return ::rename(lost.c_str(), aside.c_str()) == 0; }));
    } else {
      stdfs::remove_all(lost);
    }
    ASSERT_TRUE(testsupport::AsOtherUser([&] { return ::rename(tools.c_str(), lost.c_str()) == 0; }));

    RestoreRequest r = Request();
    r.Inclusions = {c.selected ? lost : shared};
    Serve(Opts(2));
    Error err = Run(r);
    EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
    EXPECT_EQ(StatOf(lost).st_uid, 0u);
    EXPECT_EQ(StatOf(lost).st_mode & 07777, 0755u);
    EXPECT_EQ(ReadAll(lost + "/run.sh"), "root's tool");
    EXPECT_FALSE(stdfs::exists(lost + "/notes.txt"));
    EXPECT_FALSE(testsupport::OtherUserCanRead(lost + "/notes.txt"));
  }
}

// A folder of the victim's recorded owner-only but found open to all is
// made the victim's alone before anything is written below it: nobody else
// opens a whole file while the others are still written.
TEST_F(SharedFolderRestoreTest, AFoundFolderMoreOpenThanRecordedIsNarrowedBeforeItsFilesAreWritten) {
  const std::string vdir = src_ + "/vdir";
  MakeOwnedFolder(vdir, kVictim, 0700);
  for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) MakeOwnedFile(vdir + name, name, kVictim, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  ASSERT_EQ(::chmod(vdir.c_str(), 0755), 0);
  for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) stdfs::remove(vdir + name);

  auto target = std::make_shared<testsupport::FailingRestoreTarget>();
  std::vector<std::string> read;
  target->AfterWrite([&](const std::string&) {
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) {
      if (stdfs::exists(vdir + name) && testsupport::OtherUserCanRead(vdir + name)) read.push_back(vdir + name);
    }
  });
  env_.SetRestoreTarget(target);
  RestoreRequest r = Request();
  r.Inclusions = {vdir};
  Serve(Opts(2));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(target->Writes(), 3u);
  EXPECT_THAT(read, ::testing::IsEmpty());
  EXPECT_EQ(StatOf(vdir).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(vdir + "/c.txt").st_uid, kVictim);
  EXPECT_EQ(ReadAll(vdir + "/c.txt"), "/c.txt");
}

// The other user moves a file of root's (owner-only, one link, with an
// attribute of its own) to the name of their own backed-up file: it is
// never written, chowned or kept; a new file of theirs takes the name.
TEST_F(SharedFolderRestoreTest, ARootFileMovedToAUsersFileNameIsNeverWritten) {
  const std::string mine = src_ + "/docs/mine";
  MakeOwnedFolder(mine, kAttacker, 0755);
  MakeOwnedFile(mine + "/f.txt", "their data", kAttacker, 0600);
  ASSERT_NO_FATAL_FAILURE(Backup());
  const std::string secret = src_ + "/docs/secret", planted = mine + "/f.txt";
  MakeOwnedFile(secret, "root's secret", 0, 0600);
  const bool xattr = ::setxattr(secret.c_str(), "user.origin", "root", 4, 0) == 0;
  const int held = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(testsupport::AsOtherUser([&] { return ::rename(secret.c_str(), planted.c_str()) == 0; }));

  RestoreRequest r = Request();
  r.Inclusions = {mine};
  Serve(Opts(2));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  char buf[32] = {};
  EXPECT_EQ(::pread(held, buf, sizeof(buf), 0), 13);
  EXPECT_EQ(std::string(buf), "root's secret");
  ::close(held);
  EXPECT_NE(StatOf(planted).st_ino, st.st_ino);
  EXPECT_EQ(StatOf(planted).st_uid, kAttacker);
  EXPECT_EQ(ReadAll(planted), "their data");
  if (xattr) {
    EXPECT_EQ(::getxattr(planted.c_str(), "user.origin", nullptr, 0), -1);
  }
}

// The other user replaces their own selected folder by a link: that
// selection fails alone, named in the restore's error, nothing is written
// where the link points, and the victim's selected folder is restored.
TEST_F(SharedFolderRestoreTest, ALinkAtOneSelectionFailsItAloneAndTheOthersAreRestored) {
  const std::string mine = src_ + "/docs/mine", victim = src_ + "/docs/victim";
  MakeOwnedFolder(mine, kAttacker, 0755);
  MakeOwnedFile(mine + "/list.txt", "my list", kAttacker, 0644);
  MakeOwnedFolder(victim, kVictim, 0700);
  MakeOwnedFile(victim + "/notes.txt", "the victim's notes", kVictim, 0600);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove(victim + "/notes.txt");
  const std::string outside = env_.root() + "/outside", aside = src_ + "/docs/mine-old";
  stdfs::create_directories(outside);
  WriteFile(outside + "/own", "not the restore's");
  ASSERT_TRUE(testsupport::AsOtherUser([&] {
    return ::rename(mine.c_str(), aside.c_str()) == 0 && ::symlink(outside.c_str(), mine.c_str()) == 0;
  }));

  RestoreRequest r = Request();
  r.Inclusions = {mine, victim};
  Serve(Opts(2));
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("the selected path " + mine + " could not be opened"));
  EXPECT_EQ(ReadAll(victim + "/notes.txt"), "the victim's notes");
  EXPECT_EQ(StatOf(victim + "/notes.txt").st_uid, kVictim);
  EXPECT_EQ(CountEntries(outside), 1u);
  EXPECT_EQ(ReadAll(outside + "/own"), "not the restore's");
}

// A tree of several owners comes back whole: the victim's folder inside a
// folder of another user's, and a file of root's inside the victim's
// folder, each made new by the restore in a folder it trusts.
TEST_F(SharedFolderRestoreTest, ATreeOfSeveralOwnersIsRestoredWhole) {
  constexpr uid_t kBob = 65532;
  const std::string bob = src_ + "/bob", home = src_ + "/home-of-victim";
  MakeOwnedFolder(bob, kBob, 0755);
  MakeOwnedFolder(bob + "/victim", kVictim, 0700);
  MakeOwnedFile(bob + "/victim/a.txt", "the victim's", kVictim, 0600);
  MakeOwnedFolder(home, kVictim, 0755);
  MakeOwnedFile(home + "/root.txt", "root's", 0, 0600);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove_all(bob + "/victim");
  stdfs::remove(home + "/root.txt");

  RestoreRequest r = Request();
  r.Inclusions = {bob, home};
  Serve(Opts(2));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(StatOf(bob + "/victim").st_uid, kVictim);
  EXPECT_EQ(StatOf(bob + "/victim").st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(bob + "/victim/a.txt").st_uid, kVictim);
  EXPECT_EQ(ReadAll(bob + "/victim/a.txt"), "the victim's");
  EXPECT_EQ(StatOf(home + "/root.txt").st_uid, 0u);
  EXPECT_EQ(StatOf(home + "/root.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(home + "/root.txt"), "root's");
}

// The access ACL of `path` as stored; empty without one.
std::string AccessAclOf(const std::string& path) {
  char buf[1024];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Two found folders more open than recorded are shut while the restore
// writes below them: root's `team` (group users, recorded 2775, found 2777)
// and the victim's folder (recorded 0750, found with a named entry that lets
// the other user in). However the restore ends, both are given back before
// it returns: the mode and ACL they were found with while their batch was
// under way, their recorded ones once it had ended.
TEST_F(SharedFolderRestoreTest, FoundFoldersShutWhileTheRestoreWritesAreGivenBackHoweverItEnds) {
  namespace pfs = platform::fs;
  constexpr gid_t kUsers = 100;
  const std::string team = src_ + "/team", victim = src_ + "/victim";
  enum class End { kStreamBroken, kCancelled };
  struct Case {
    const char* name;
    End end;
    bool batch_ended;  // the folders' batch ended before the restore did
  };
  for (const Case& c : {Case{"the stream breaks in their batch", End::kStreamBroken, false},
                        Case{"cancelled in their batch", End::kCancelled, false},
                        Case{"cancelled after their batch", End::kCancelled, true}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(team);
    stdfs::remove_all(victim);
    MakeOwnedFolder(team, 0, 02775);
    ASSERT_EQ(::chown(team.c_str(), 0, kUsers), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
    MakeOwnedFile(team + "/plan.txt", "the team's plan", 0, 0664);
    MakeOwnedFolder(victim, kVictim, 0750);
    MakeOwnedFile(victim + "/notes.txt", "the victim's notes", kVictim, 0640);
    ASSERT_NO_FATAL_FAILURE(Backup());
    // Their entries first (after the volume's root), in batches of their own.
    auto theirs = std::stable_partition(entries_.begin(), entries_.end(), [&](const StoredEntry& e) {
      const std::string full = e.file.path() + "/" + e.file.name();
      return e.file.name() == "\\" || filesystem::IsAtOrBelow(team, full) || filesystem::IsAtOrBelow(victim, full);
    });
    const size_t batch = static_cast<size_t>(theirs - entries_.begin());
    ASSERT_EQ(batch, 5u);
    ASSERT_GT(entries_.size(), 2 * batch);

    stdfs::remove(team + "/plan.txt");
    stdfs::remove(victim + "/notes.txt");
    ASSERT_EQ(::chmod(team.c_str(), 02777), 0);
    {
      const int fd = ::open(victim.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      Error aerr = pfs::WriteAcl(fd, false, false,
                                 {{pfs::kAclTagUserObj, 7, pfs::kAclNoId},
                                  {pfs::kAclTagUser, 5, testsupport::kOtherUid},
                                  {pfs::kAclTagGroupObj, 5, pfs::kAclNoId},
                                  {pfs::kAclTagMask, 5, pfs::kAclNoId},
                                  {pfs::kAclTagOther, 0, pfs::kAclNoId}},
                                 victim);
      ::close(fd);
      ASSERT_FALSE(aerr) << aerr.Text();
    }
    const std::string found_acl = AccessAclOf(victim);
    ASSERT_FALSE(found_acl.empty());
    ASSERT_TRUE(testsupport::OtherUserCanRead(victim));

    auto [ctx, cancel] = WithCancel(Background());
    DownloadOptions opts = Opts(c.batch_ended ? batch : 1000);
    int batches = 0;
    if (c.end == End::kStreamBroken) {
      // Instead of the first digests: the folders are shut by then.
      opts.fail_before_reply = 2;
    } else {
      opts.tamper = [&, cancel = cancel](DownloadFilesReply& reply) {
        if (c.batch_ended ? reply.has_file_reply() && ++batches == 3 : reply.has_block_reply()) cancel();
      };
    }
    Serve(opts);
    testsupport::LogCapture logs(log::LevelWarning);
    Error err = Run(Request(), ctx);
    ASSERT_TRUE(err);
    if (c.end == End::kCancelled) {
      EXPECT_TRUE(Is(err, kErrCanceled)) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to receive reply from gRPC stream - "));
    }
    EXPECT_EQ(StatOf(team).st_uid, 0u);
    EXPECT_EQ(StatOf(team).st_gid, kUsers);
    EXPECT_EQ(StatOf(team).st_mode & 07777, c.batch_ended ? 02775u : 02777u);
    EXPECT_TRUE(testsupport::OtherUserCanRead(team));
    EXPECT_EQ(StatOf(victim).st_uid, kVictim);
    EXPECT_EQ(StatOf(victim).st_mode & 07777, 0750u);
    if (c.batch_ended) {
      EXPECT_EQ(AccessAclOf(victim), "");
      EXPECT_FALSE(testsupport::OtherUserCanRead(victim));
    } else {
      EXPECT_EQ(AccessAclOf(victim), found_acl);
      EXPECT_TRUE(testsupport::OtherUserCanRead(victim));
    }
    for (const auto& rec : logs.Records()) EXPECT_NE(rec.msg, "Failed to give a narrowed folder back its mode");
  }
}

// The other user replaces their own selected folder by a link: every file
// of every batch is still asked for, that selection's too, and what the
// service sends for those is dropped: nothing is written where the link
// points, and no block counts as refused.
TEST_F(SharedFolderRestoreTest, EveryFileIsAskedForWhenASelectionFails) {
  const std::string mine = src_ + "/docs/mine", victim = src_ + "/docs/victim";
  MakeOwnedFolder(mine, kAttacker, 0755);
  MakeOwnedFile(mine + "/list.txt", "my list", kAttacker, 0644);
  MakeOwnedFile(mine + "/todo.txt", "my todo", kAttacker, 0644);
  MakeOwnedFolder(victim, kVictim, 0700);
  MakeOwnedFile(victim + "/notes.txt", "the victim's notes", kVictim, 0600);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove(victim + "/notes.txt");
  const std::string outside = env_.root() + "/outside", aside = src_ + "/docs/mine-old";
  stdfs::create_directories(outside);
  WriteFile(outside + "/own", "not the restore's");
  ASSERT_TRUE(testsupport::AsOtherUser([&] {
    return ::rename(mine.c_str(), aside.c_str()) == 0 && ::symlink(outside.c_str(), mine.c_str()) == 0;
  }));

  // Each batch as sent, and the indices of its entries that are not folders.
  std::vector<std::vector<uint32_t>> expected;
  DownloadOptions opts = Opts(2);
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply()) return;
    std::vector<uint32_t>& files = expected.emplace_back();
    for (int i = 0; i < reply.file_reply().files_size(); ++i) {
      if (!reply.file_reply().files(i).isdir()) files.push_back(static_cast<uint32_t>(i));
    }
  };
  RestoreRequest r = Request();
  r.Inclusions = {mine, victim};
  Serve(opts);
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("the selected path " + mine + " could not be opened"));
  std::vector<std::vector<uint32_t>> asked;
  auto calls = peer_->Calls(testsupport::kDownloadFilesMethod);
  ASSERT_EQ(calls.size(), 1u);
  for (size_t i = 0; i < calls[0].requests.size(); ++i) {
    const auto& req = calls[0].Request<DownloadFilesRequest>(i);
    if (req.has_file_request()) asked.emplace_back(req.file_request().files().begin(), req.file_request().files().end());
  }
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(stats_.blocks_refused, 0u);
  EXPECT_EQ(CountEntries(outside), 1u);
  EXPECT_EQ(ReadAll(outside + "/own"), "not the restore's");
  EXPECT_EQ(ReadAll(victim + "/notes.txt"), "the victim's notes");
}

// The other user renames root's owner-only `vault`, the folder that holds
// two selected paths, aside and root's open `tools` to its name, in a
// folder everyone may write: nobody but root could have put a folder of
// root's there, so both selections fail, nothing goes into `tools`, and
// root's files are never where the other user can read them.
TEST_F(SharedFolderRestoreTest, TheSelectionsFolderSwappedInAFolderOthersMayWriteIsNotWrittenInto) {
  const std::string shared = src_ + "/shared", vault = shared + "/vault", tools = shared + "/tools";
  MakeOwnedFolder(shared, 0, 0777);
  MakeOwnedFolder(vault, 0, 0700);
  MakeOwnedFile(vault + "/db.conf", "root's database password", 0, 0644);
  MakeOwnedFolder(vault + "/conf.d", 0, 0755);
  MakeOwnedFile(vault + "/conf.d/key.pem", "root's key", 0, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove(vault + "/db.conf");
  stdfs::remove_all(vault + "/conf.d");
  MakeOwnedFolder(tools, 0, 0755);
  MakeOwnedFile(tools + "/run.sh", "root's tool", 0, 0755);
  const std::string aside = shared + "/aside";
  ASSERT_TRUE(testsupport::AsOtherUser([&] {
    return ::rename(vault.c_str(), aside.c_str()) == 0 && ::rename(tools.c_str(), vault.c_str()) == 0;
  }));

  RestoreRequest r = Request();
  r.Inclusions = {vault + "/db.conf", vault + "/conf.d"};
  Serve(Opts(2));
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr(vault + "/db.conf"));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr(vault + "/conf.d"));
  EXPECT_EQ(CountEntries(vault), 1u);
  EXPECT_EQ(ReadAll(vault + "/run.sh"), "root's tool");
  EXPECT_FALSE(testsupport::OtherUserCanRead(vault + "/db.conf"));
  EXPECT_FALSE(testsupport::OtherUserCanRead(vault + "/conf.d/key.pem"));
  EXPECT_EQ(CountEntries(aside), 0u);
}

// The victim's folder `lost`, which the restore makes, is moved by the
// other user to the name of their own folder `pub` (moved aside) before
// `pub` comes: made elsewhere, it is a folder of root's in a folder others
// may write, not `pub`. It never becomes theirs, and the victim's notes in
// it stay out of their reach.
TEST_F(SharedFolderRestoreTest, AFolderTheRestoreMadeMovedToAnotherEntrysNameIsNotTakenForIt) {
  const std::string lost = src_ + "/docs/lost", pub = src_ + "/docs/pub", aside = src_ + "/docs/aside";
  MakeOwnedFolder(lost, kVictim, 0700);
  MakeOwnedFile(lost + "/notes.txt", "the victim's notes", kVictim, 0644);
  MakeOwnedFolder(pub, kAttacker, 0755);
  MakeOwnedFile(pub + "/list.txt", "their list", kAttacker, 0644);
  ASSERT_NO_FATAL_FAILURE(Backup());
  stdfs::remove_all(lost);

  std::atomic<bool> moved{false};
  DownloadOptions opts = Opts(1);
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply() || reply.file_reply().files_size() == 0 || moved) return;
    if (reply.file_reply().files(0).name() != "pub" || !stdfs::exists(lost)) return;
    moved = testsupport::AsOtherUser([&] {
      return ::rename(pub.c_str(), aside.c_str()) == 0 && ::rename(lost.c_str(), pub.c_str()) == 0;
    });
  };
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs"};
  Serve(opts);
  Error err = Run(r);
  ASSERT_TRUE(moved);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_NE(StatOf(pub).st_uid, kAttacker);
  EXPECT_EQ(StatOf(pub).st_mode & 07777, 0700u);
  EXPECT_FALSE(testsupport::OtherUserCanRead(pub + "/notes.txt"));
  EXPECT_FALSE(stdfs::exists(pub + "/list.txt"));
}

// A location another user may change holds, on the next restore, whatever
// they put in the place of what the first one made: such a restore is
// refused every time, before anything is made or written, with what to do.
TEST_F(SharedFolderRestoreTest, ARestoreIntoALocationAnotherUserMayChangeIsRefusedEveryTime) {
  const std::string home = env_.root() + "/home-of-victim", shared = env_.root() + "/shared";
  MakeOwnedFolder(home, kVictim, 0755);
  MakeOwnedFolder(shared, 0, 0777);
  for (const std::string& base : {home, home + "/restored", shared + "/restored"}) {
    SCOPED_TRACE(base);
    for (int run = 0; run < 2; ++run) {
      RestoreRequest r = Request();
      r.Base = base;
      Serve();
      Error err = Run(r);
      EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open restore location - users other than root may"));
      EXPECT_THAT(err.Text(), ::testing::HasSubstr("restore into a folder that only root may write"));
    }
  }
  EXPECT_EQ(CountEntries(home), 0u);
  EXPECT_EQ(CountEntries(shared), 0u);
}

// The normal cases, each restored twice: exact, and every entry with its
// recorded owner.
TEST_F(SharedFolderRestoreTest, UsersFoldersVolumesAndTreesOfSeveralOwnersAreRestoredTwice) {
  constexpr uid_t kAlice = kVictim, kBob = 65532;
  const std::string home = src_ + "/home", alice = home + "/alice", docs = alice + "/docs", tree = src_ + "/tree";
  MakeOwnedFolder(home, 0, 0755);
  MakeOwnedFolder(alice, kAlice, 0700);
  MakeOwnedFolder(docs, kAlice, 0755);
  MakeOwnedFile(docs + "/a.txt", RandomBytes(kBlock + 10, 7), kAlice, 0644);
  MakeOwnedFolder(docs + "/sub", kAlice, 0750);
  MakeOwnedFile(docs + "/sub/b.txt", "alice's b", kAlice, 0600);
  MakeOwnedFolder(tree, 0, 0755);
  MakeOwnedFile(tree + "/root.txt", "root's", 0, 0644);
  MakeOwnedFolder(tree + "/alice", kAlice, 0750);
  MakeOwnedFile(tree + "/alice/a.txt", "alice's", kAlice, 0640);
  MakeOwnedFolder(tree + "/alice/bob", kBob, 0700);
  MakeOwnedFile(tree + "/alice/bob/b.txt", "bob's", kBob, 0600);
  // No folder others may write: the whole volume is restored too.
  ASSERT_EQ(::chmod((src_ + "/docs").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(Backup());
  auto owners = [](const std::string& root) {
    std::map<std::string, uid_t> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      std::string rel = stdfs::relative(it->path(), root).string();
      if (rel.rfind(".strova", 0) != 0) out[rel] = StatOf(it->path()).st_uid;
    }
    return out;
  };
  const std::map<std::string, Seen> seen = Look(src_);
  const std::map<std::string, uid_t> owned = owners(src_);
  auto damage = [&] {
    stdfs::remove(docs + "/a.txt");
    WriteFile(docs + "/sub/b.txt", "changed");
    stdfs::remove_all(tree + "/alice/bob");
    WriteFile(tree + "/root.txt", "changed");
    WriteFile(src_ + "/top.txt", "changed");
  };
  // What the backup holds at and below the recorded folder `recorded`,
  // found at `at`.
  auto check = [&](const std::string& at, const std::string& recorded) {
    const std::string prefix = recorded == src_ ? "" : stdfs::relative(recorded, src_).string() + "/";
    std::map<std::string, Seen> want;
    std::map<std::string, uid_t> want_owned;
    for (const auto& [path, s] : seen) {
      if (path.rfind(prefix, 0) == 0) want[path.substr(prefix.size())] = s;
    }
    for (const auto& [path, uid] : owned) {
      if (path.rfind(prefix, 0) == 0) want_owned[path.substr(prefix.size())] = uid;
    }
    EXPECT_EQ(Look(at), want);
    EXPECT_EQ(owners(at), want_owned);
  };
  struct Case {
    const char* name;
    std::vector<std::string> inclusions;  // none: every volume
    bool elsewhere = false;
    bool purge = false;
  };
  const std::string base = env_.root() + "/restored";
  for (const Case& c : {Case{"a user's folder in place", {docs}, false, false},
                        Case{"a whole volume in place with purge", {}, false, true},
                        Case{"a tree of three owners in place", {tree}, false, false},
                        Case{"a tree of three owners in place with purge", {tree}, false, true},
                        Case{"elsewhere into root's folder", {docs, tree}, true, false}}) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      damage();
      WriteFile(tree + "/junk", "not in the backup");
      RestoreRequest r = Request();
      r.Inclusions = c.inclusions;
      if (c.elsewhere) r.Base = base;
      r.PurgeUnrestored = c.purge;
      Serve(Opts(3));
      Error err = Run(r);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(stdfs::exists(tree + "/junk"), !c.purge);
      stdfs::remove(tree + "/junk");
      for (const std::string& sel : c.inclusions.empty() ? std::vector<std::string>{src_} : c.inclusions) {
        check(c.elsewhere ? base + sel : sel, sel);
      }
    }
    // Whole again for the next case.
    RestoreRequest r = Request();
    r.Inclusions.clear();
    Serve();
    ASSERT_FALSE(Run(r));
  }
  EXPECT_EQ(Look(src_), seen);
  EXPECT_EQ(owners(src_), owned);
}

// A descriptor opened before the restore, by anyone the file's mode let in
// then, never reads the restored data nor writes into the restored file.
TEST_F(RestoreTest, ADescriptorOpenedBeforeTheRestoreNeverReachesRestoredData) {
  struct Held {
    std::string rel;
    mode_t mode;
    int fd = -1;
  };
  // A private file now readable by all and changed; a file readable by all
  // with one block changed (its other blocks come from the local copy); an
  // unchanged file writable by all.
  std::vector<Held> held = {{"docs/small.txt", 0644}, {"docs/large.bin", 0644}, {"top.txt", 0666}};
  WriteFile(src_ + "/docs/small.txt", "stale data");
  {
    std::fstream f(src_ + "/docs/large.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kBlock + 17);
    f.put('\x5a' ^ before_["docs/large.bin"].data[kBlock + 17]);
  }
  std::map<std::string, std::string> old;
  for (Held& h : held) {
    const std::string path = src_ + "/" + h.rel;
    ASSERT_EQ(::chmod(path.c_str(), h.mode), 0);
    old[h.rel] = ReadAll(path);
    h.fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(h.fd, 0);
  }
  Serve(Opts(3, 2));
  Error err = Run(Request());
  ASSERT_FALSE(err) << err.Text();
  for (Held& h : held) {
    SCOPED_TRACE(h.rel);
    const std::string path = src_ + "/" + h.rel;
    std::string seen(old[h.rel].size() + 16, '\0');
    const ssize_t n = ::pread(h.fd, seen.data(), seen.size(), 0);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<size_t>(n));
    EXPECT_EQ(seen, old[h.rel]);
    ASSERT_EQ(::pwrite(h.fd, "written later", 13, 0), 13);
    ::close(h.fd);
    EXPECT_EQ(ReadAll(path), before_[h.rel].data);
  }
  EXPECT_EQ(Look(src_), before_);
}

// A stream that ends before its first batch delivered nothing: the
// selection is not purged, and the restore is incomplete.
TEST_F(RestoreTest, AStreamWithNoBatchPurgesNothing) {
  DownloadOptions opts;
  opts.end_before_reply = 1;
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  Serve(opts);
  testsupport::LogCapture logs(log::LevelWarning);
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("restore is incomplete - "));
  EXPECT_EQ(stats_.purged, 0u);
  EXPECT_EQ(Look(src_), before_);
  bool named = false;
  for (const auto& rec : logs.Records()) named |= rec.msg == "Selected path was not restored" && rec.Value("path") == src_;
  EXPECT_TRUE(named);
}

// A whole volume (no selection: the agent's volumes) restored in place
// with purge, the volume a mount point: it completes and purges what it
// should, never the volume's tree database.
TEST_F(RestoreTest, AWholeMountedVolumeRestoredInPlaceWithPurgeCompletes) {
  if (::mount("strova-test", src_.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)::umount2(path.c_str(), MNT_DETACH); }
  } unmount{src_};
  stdfs::create_directories(src_ + "/docs/deep");
  WriteFile(src_ + "/docs/a.txt", RandomBytes(kBlock + 10, 4));
  WriteFile(src_ + "/top.txt", "at the root");
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);
  before_ = Look(src_);
  stdfs::create_directories(src_ + "/.strova");
  WriteFile(src_ + "/.strova/tracking.sqlite", "the agent's");
  WriteFile(src_ + "/extra", "not in the backup");
  stdfs::create_directories(src_ + "/docs/new/sub");
  WriteFile(src_ + "/docs/new/sub/f", "not in the backup");
  stdfs::remove(src_ + "/top.txt");

  RestoreRequest r = Request();
  r.Inclusions.clear();
  r.PurgeUnrestored = true;
  Serve(Opts(2));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(stdfs::exists(src_ + "/extra"));
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/new"));
  EXPECT_EQ(stats_.purged, 2u);
  EXPECT_EQ(ReadAll(src_ + "/.strova/tracking.sqlite"), "the agent's");
  EXPECT_EQ(Look(src_), before_);
}

// Below the base "/" the targets are the volumes' own paths: the volume's
// tree database is never purged there either.
TEST_F(RestoreTest, BelowTheRootFolderTheVolumesTreeDatabaseIsNeverPurged) {
  stdfs::create_directories(src_ + "/.strova");
  WriteFile(src_ + "/.strova/tracking.sqlite", "the agent's");
  WriteFile(src_ + "/extra", "not in the backup");
  RestoreRequest r = Request();
  r.Base = "/";
  r.PurgeUnrestored = true;
  Serve(Opts(3));
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(stdfs::exists(src_ + "/extra"));
  EXPECT_EQ(ReadAll(src_ + "/.strova/tracking.sqlite"), "the agent's");
  EXPECT_EQ(Look(src_), before_);
}

// Every entry of a batch but its folders is asked for, links and FIFOs
// included; nothing is written for them.
TEST_F(RestoreTest, TheRequestListHoldsEveryEntryButTheFolders) {
  stdfs::create_symlink("small.txt", src_ + "/docs/link");
  ASSERT_EQ(::mkfifo((src_ + "/docs/pipe").c_str(), 0600), 0);
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);
  before_ = Look(src_);
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].file.isdir()) expected.push_back(static_cast<uint32_t>(i));
  }
  Serve(Opts(1000));
  Error err = Run(Request());
  ASSERT_FALSE(err) << err.Text();
  auto calls = peer_->Calls(testsupport::kDownloadFilesMethod);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<uint32_t> asked;
  for (size_t i = 0; i < calls[0].requests.size(); ++i) {
    const auto& req = calls[0].Request<DownloadFilesRequest>(i);
    if (req.has_file_request()) asked.assign(req.file_request().files().begin(), req.file_request().files().end());
  }
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(stats_.entries_not_restored, 2u);
  EXPECT_TRUE(stdfs::is_symlink(src_ + "/docs/link"));
  EXPECT_TRUE(stdfs::is_fifo(src_ + "/docs/pipe"));
  EXPECT_EQ(Look(src_), before_);
}

// A link at one selected path no longer ends the restore early: the
// service's batch is answered, its stream ends as the service ends it, and
// the other selection's folders are finished after that; the selection
// with the link is named in the restore's error.
TEST_F(RestoreTest, ALinkAtASelectedPathLetsTheDialogueRunToItsEnd) {
  const std::string outside = env_.root() + "/outside";
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, src_ + "/other");
  // A folder with a named ACL entry: finishing it writes its ACL.
  {
    namespace pfs = platform::fs;
    const int fd = ::open((src_ + "/docs/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Error aerr = pfs::WriteAcl(fd, false, false,
                               {{pfs::kAclTagUserObj, 7, pfs::kAclNoId},
                                {pfs::kAclTagUser, 5, testsupport::kOtherUid},
                                {pfs::kAclTagGroupObj, 5, pfs::kAclNoId},
                                {pfs::kAclTagMask, 5, pfs::kAclNoId},
                                {pfs::kAclTagOther, 0, pfs::kAclNoId}},
                               src_ + "/docs/deep");
    ::close(fd);
    ASSERT_FALSE(aerr) << aerr.Text();
    auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
    ASSERT_FALSE(eerr) << eerr.Text();
    entries_ = std::move(entries);
    // Made by the restore, so that its ACL is written.
    stdfs::remove_all(src_ + "/docs/deep");
  }
  std::vector<datatransport::File> first;
  for (const StoredEntry& e : entries_) {
    if ((e.file.path() == src_ && e.file.name() == "docs") || (e.file.path() == src_ + "/docs" && e.file.name() == "deep")) {
      first.push_back(e.file);
    }
  }
  ASSERT_EQ(first.size(), 2u);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false, answered = false, cancelled = false;
  peer_->OnBidi<DownloadFilesRequest, DownloadFilesReply>(
      testsupport::kDownloadFilesMethod,
      [&](testsupport::CallInfo& call, grpc::ServerReaderWriterInterface<DownloadFilesReply, DownloadFilesRequest>* stream) {
        DownloadFilesRequest req;
        if (!stream->Read(&req)) return grpc::Status::OK;
        DownloadFilesReply batch;
        for (const datatransport::File& f : first) *batch.mutable_file_reply()->add_files() = f;
        if (!stream->Write(batch) || !stream->Read(&req)) return grpc::Status::OK;
        // The link at the second selected path fails that selection alone.
        DownloadFilesReply second;
        datatransport::File* f = second.mutable_file_reply()->add_files();
        f->set_path(src_);
        f->set_name("other");
        f->set_isdir(true);
        if (!stream->Write(second)) return grpc::Status::OK;
        const bool more = stream->Read(&req);
        std::lock_guard lock(mu);
        ended = true;
        answered = more;
        cancelled = call.context()->IsCancelled();
        cv.notify_all();
        return grpc::Status::OK;
      });
  auto target = std::make_shared<testsupport::FailingRestoreTarget>();
  bool ended_before_folders = false;
  target->BeforeAcl([&](const std::string&) {
    std::unique_lock lock(mu);
    // Bounded only so that a failure does not hang the test.
    ended_before_folders |= cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
  });
  env_.SetRestoreTarget(target);
  RestoreRequest r = Request();
  r.Inclusions = {src_ + "/docs", src_ + "/other"};
  Error err = Run(r);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("the selected path " + src_ + "/other could not be opened"));
  EXPECT_TRUE(ended_before_folders);
  EXPECT_TRUE(stdfs::is_empty(outside));
  std::lock_guard lock(mu);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(cancelled);
}

// Root's `www` lets another user read it through an ACL entry: nobody but
// root can rename anything there, so root's `site` in it is restored. An
// entry that lets them write makes `site` a folder they could have put
// there, and nothing goes into it.
TEST_F(RestoreTest, AnAclEntryOnTheWayCountsOnlyWhenItLetsItsUserWrite) {
  namespace pfs = platform::fs;
  const std::string www = src_ + "/www", site = www + "/site";
  stdfs::create_directories(site);
  WriteFile(site + "/index.html", "root's page");
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);
  for (auto [perm, restored] : {std::pair<uint16_t, bool>{5, true}, std::pair<uint16_t, bool>{7, false}}) {
    SCOPED_TRACE(perm);
    stdfs::remove(site + "/index.html");
    const int fd = ::open(www.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Error aerr = pfs::WriteAcl(fd, false, false,
                               {{pfs::kAclTagUserObj, 7, pfs::kAclNoId},
                                {pfs::kAclTagUser, perm, testsupport::kOtherUid},
                                {pfs::kAclTagGroupObj, 5, pfs::kAclNoId},
                                {pfs::kAclTagMask, perm, pfs::kAclNoId},
                                {pfs::kAclTagOther, 5, pfs::kAclNoId}},
                               www);
    ::close(fd);
    if (aerr) GTEST_SKIP() << "no ACLs here: " << aerr.Text();
    RestoreRequest r = Request();
    r.Inclusions = {site};
    Serve();
    Error err = Run(r);
    EXPECT_EQ(!err, restored) << err.Text();
    EXPECT_EQ(stdfs::exists(site + "/index.html"), restored);
    if (restored) {
      EXPECT_EQ(ReadAll(site + "/index.html"), "root's page");
    }
  }
}

// Owner and mode go on when the ACL cannot: never more open than recorded;
// an entry that stays more open is named and incomplete.
TEST_F(RestoreTest, OwnerAndModeGoOnWhenTheAclCannot) {
  namespace pfs = platform::fs;
  auto set_acl = [](const std::string& path, std::vector<pfs::PosixAclEntry> entries) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Error err = pfs::WriteAcl(fd, false, false, entries, path);
    ::close(fd);
    ASSERT_FALSE(err) << err.Text();
  };
  const std::vector<pfs::PosixAclEntry> named = {{pfs::kAclTagUserObj, 6, pfs::kAclNoId},
                                                 {pfs::kAclTagUser, 6, testsupport::kOtherUid},
                                                 {pfs::kAclTagGroupObj, 4, pfs::kAclNoId},
                                                 {pfs::kAclTagMask, 6, pfs::kAclNoId},
                                                 {pfs::kAclTagOther, 0, pfs::kAclNoId}};
  WriteFile(src_ + "/docs/acl.txt", "shared with one user");
  set_acl(src_ + "/docs/acl.txt", named);
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);

  // A new file onto a file system without ACLs: the mode is the recorded
  // one without what only the named entry allowed.
  auto target = std::make_shared<testsupport::FailingRestoreTarget>();
  target->FailAcls(EOPNOTSUPP);
  env_.SetRestoreTarget(target);
  const std::string base = env_.root() + "/restored";
  RestoreRequest r = Request();
  r.Base = base;
  r.Inclusions = {src_ + "/docs"};
  Serve();
  {
    testsupport::LogCapture logs(log::LevelWarning);
    ASSERT_FALSE(Run(r));
    struct stat st {};
    ASSERT_EQ(::stat((base + src_ + "/docs/acl.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadAll(base + src_ + "/docs/acl.txt"), "shared with one user");
    EXPECT_GE(stats_.metadata_failed, 1u);
    bool named_it = false;
    for (const auto& rec : logs.Records()) {
      named_it |= rec.msg == "Failed to restore file metadata" && rec.Value("path") == base + src_ + "/docs/acl.txt";
    }
    EXPECT_TRUE(named_it);
  }

  const std::vector<pfs::PosixAclEntry> gained = {{pfs::kAclTagUserObj, 7, pfs::kAclNoId},
                                                  {pfs::kAclTagUser, 7, testsupport::kOtherUid},
                                                  {pfs::kAclTagGroupObj, 5, pfs::kAclNoId},
                                                  {pfs::kAclTagMask, 7, pfs::kAclNoId},
                                                  {pfs::kAclTagOther, 5, pfs::kAclNoId}};
  target->FailAcls(EIO);
  // In place, a local copy that gained an ACL its record lacks: whoever it
  // names may hold it open, so a new file takes its place, without the ACL.
  set_acl(src_ + "/top.txt", gained);
  RestoreRequest file_in_place = Request();
  file_in_place.Inclusions = {src_ + "/top.txt"};
  ASSERT_FALSE(Run(file_in_place));
  EXPECT_EQ(::getxattr((src_ + "/top.txt").c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(ReadAll(src_ + "/top.txt"), "at the root");

  // A folder that gained such an ACL, which cannot be taken away: more open
  // than recorded, so incomplete.
  set_acl(src_ + "/docs/deep", gained);
  RestoreRequest in_place = Request();
  in_place.Inclusions = {src_ + "/docs/deep"};
  testsupport::LogCapture logs(log::LevelWarning);
  EXPECT_EQ(Run(in_place).Text(),
            "restore is incomplete - 1 of the selected files and folders could not be restored");
  std::vector<std::string> incomplete;
  for (const auto& rec : logs.Records()) {
    if (rec.msg == "Restored entry is incomplete") incomplete.push_back(rec.Value("path"));
  }
  EXPECT_THAT(incomplete, ::testing::ElementsAre(src_ + "/docs/deep"));
}

// A backup holds no data of links, FIFOs and devices: they fail nothing,
// are named once, and whatever is at their place stays. A folder named like
// the agent's tree-database folder below the volume's root is the user's
// and is restored; the volume's own is never written or purged.
TEST_F(RestoreTest, LinksAndSpecialEntriesAndANestedStrovaFolder) {
  stdfs::create_symlink("small.txt", src_ + "/docs/link");
  ASSERT_EQ(::mkfifo((src_ + "/docs/pipe").c_str(), 0600), 0);
  stdfs::create_directories(src_ + "/docs/.strova");
  WriteFile(src_ + "/docs/.strova/mine.txt", "the user's own");
  auto [entries, eerr] = testsupport::EntriesFromTree(vol_);
  ASSERT_FALSE(eerr) << eerr.Text();
  entries_ = std::move(entries);
  before_ = Look(src_);
  stdfs::remove_all(src_ + "/docs/.strova");
  stdfs::create_directories(src_ + "/.strova");
  WriteFile(src_ + "/.strova/tracking.sqlite", "the volume's tree");

  DownloadOptions opts;
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply()) return;
    datatransport::File* f = reply.mutable_file_reply()->add_files();
    f->set_path(src_ + "/.strova");
    f->set_name("tracking.sqlite");
    f->set_size(4);
  };
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  Serve(opts);
  testsupport::LogCapture logs(log::LevelWarning);
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(src_ + "/docs/.strova/mine.txt"), "the user's own");
  EXPECT_EQ(ReadAll(src_ + "/.strova/tracking.sqlite"), "the volume's tree");
  EXPECT_TRUE(stdfs::is_symlink(src_ + "/docs/link"));
  EXPECT_TRUE(stdfs::is_fifo(src_ + "/docs/pipe"));
  EXPECT_EQ(stats_.entries_not_restored, 2u);
  EXPECT_EQ(stats_.entries_protected, 1u);
  std::vector<std::string> summaries;
  for (const auto& rec : logs.Records()) {
    if (rec.msg == "Links, FIFOs, sockets and devices are not restored") summaries.push_back(rec.Value("paths"));
  }
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0], ::testing::HasSubstr(src_ + "/docs/link"));
  EXPECT_THAT(summaries[0], ::testing::HasSubstr(src_ + "/docs/pipe"));
  stdfs::remove_all(src_ + "/.strova");
  EXPECT_EQ(Look(src_), before_);
}

// Sizes no file system can hold are refused before anything is written.
TEST_F(RestoreTest, ASizeNoFileCanHaveIsRefused) {
  DownloadOptions opts;
  opts.tamper = [&](DownloadFilesReply& reply) {
    if (!reply.has_file_reply()) return;
    for (datatransport::File& f : *reply.mutable_file_reply()->mutable_files()) {
      if (f.name() == "small.txt") f.set_size(UINT64_MAX);
    }
  };
  stdfs::remove(src_ + "/docs/small.txt");
  Serve(opts);
  EXPECT_EQ(Run(Request()).Text(),
            "restore is incomplete - 1 of the selected files and folders could not be restored");
  EXPECT_EQ(stats_.entries_skipped, 1u);
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/small.txt"));
}

// The purge keeps what the exclusions match as the backup's filter matches
// it: wildcard patterns, not literal prefixes.
TEST_F(RestoreTest, ThePurgeKeepsWhatAPatternExclusionMatches) {
  WriteFile(src_ + "/docs/x.log", "excluded by the pattern");
  WriteFile(src_ + "/docs/deep/y.log", "the star crosses folders");
  WriteFile(src_ + "/docs/extra", "not in the backup");
  RestoreRequest r = Request();
  r.PurgeUnrestored = true;
  r.Exclusions = {src_ + "/docs/*.log"};
  Serve();
  Error err = Run(r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/x.log"));
  EXPECT_TRUE(stdfs::exists(src_ + "/docs/deep/y.log"));
  EXPECT_FALSE(stdfs::exists(src_ + "/docs/extra"));
}

// The same restores after a real backup of the fixture tree into the
// storage model.
class RestoreAfterBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartModelPeer(peer_, model_, creator_));
    vol_ = env_.AddVolume("vol-1");
    src_ = filesystem::CleanPath(vol_);
    stdfs::create_directories(src_ + "/a/b");
    stdfs::create_directories(src_ + "/a/b2");
    WriteFile(src_ + "/a/b/large.bin", RandomBytes(5 * kBlock + 321, 7));
    WriteFile(src_ + "/a/b/cut.bin", RandomBytes(kBlock + 10, 8));
    WriteFile(src_ + "/a/b/gone.txt", "to be deleted");
    WriteFile(src_ + "/a/b/mode.txt", "mode changes");
    WriteFile(src_ + "/a/b/empty", "");
    WriteFile(src_ + "/a/b2/sibling.txt", "beside b");
    stdfs::permissions(src_ + "/a/b/mode.txt", stdfs::perms(0640));
    Backup();
    before_ = Look(src_);
  }

  void Backup() {
    testsupport::BackupAttempt attempt;
    attempt.CommanderHost = peer_->Address();
    Error err = testsupport::RegisterAndBackUp(Background(), attempt, notifier_, *creator_, env_.env()).err;
    ASSERT_FALSE(err) << err.Text();
  }

  Error Restore(RestoreRequest r) {
    counters_ = std::make_shared<DownloadCounters>();
    peer_->OnBidi<DownloadFilesRequest, DownloadFilesReply>(
        testsupport::kDownloadFilesMethod,
        testsupport::ServeDownloadFrom(model_.DownloadEntries("vol-1"), Opts(3), counters_));
    r.StorageHost = peer_->Address();
    r.AccessToken = model_.IssueToken("backup");
    r.AgentID = "asset-1";
    r.BackupID = "backup";
    RestoreOptions o;
    o.stats = &stats_;
    return tasks::Restore(Background(), env_.env(), r, *creator_, notifier_, o);
  }

  testsupport::TestEnv env_;
  testsupport::TempDir data_{"strova-data"};
  // The model outlives the peer: the peer's server ends its handlers, which
  // use the model, before it is destroyed.
  testsupport::StorageModel model_;
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<helpers::grpcServiceClientCreator> creator_;
  status::implStatusNotifier notifier_;
  std::string vol_;
  std::string src_;
  std::map<std::string, Seen> before_;
  std::shared_ptr<DownloadCounters> counters_;
  RestoreStats stats_;
};

TEST_F(RestoreAfterBackupTest, InPlaceRequestsOnlyTheDamagedBlocks) {
  RestoreRequest r;
  r.Inclusions = {src_};
  ASSERT_FALSE(Restore(r));
  EXPECT_EQ(counters_->blocks_requested, 0u);
  EXPECT_EQ(stats_.bytes_written, 0u);
  EXPECT_EQ(Look(src_), before_);

  {
    std::fstream f(src_ + "/a/b/large.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * kBlock + 5);
    f.put('\x33' ^ before_["a/b/large.bin"].data[3 * kBlock + 5]);
  }
  stdfs::resize_file(src_ + "/a/b/cut.bin", kBlock);
  stdfs::remove(src_ + "/a/b/gone.txt");
  stdfs::permissions(src_ + "/a/b/mode.txt", stdfs::perms(0604));
  ASSERT_FALSE(Restore(r));
  // large: one block; cut: its second block; gone.txt: its one block.
  EXPECT_EQ(counters_->blocks_requested, 3u);
  EXPECT_EQ(Look(src_), before_);
}

TEST_F(RestoreAfterBackupTest, BelowAnotherFolderAndPurge) {
  stdfs::remove(src_ + "/a/b/gone.txt");
  RestoreRequest r;
  r.Base = env_.root() + "/r";
  r.Inclusions = {src_ + "/a/b"};
  ASSERT_FALSE(Restore(r));
  EXPECT_EQ(counters_->blocks_requested, 1u);
  // large: 6, cut: 2, mode.txt: 1.
  EXPECT_EQ(stats_.blocks_copied, 9u);
  auto restored = Look(*r.Base + src_ + "/a/b");
  for (const auto& [rel, seen] : Look(src_ + "/a/b")) {
    if (rel != "gone.txt") {
      EXPECT_EQ(restored[rel], seen) << rel;
    }
  }
  EXPECT_EQ(restored["gone.txt"], before_["a/b/gone.txt"]);

  // In place with purge: what the backup did not hold goes below the
  // selection; the sibling that shares its name's start stays.
  WriteFile(src_ + "/a/b/extra.txt", "new since the backup");
  WriteFile(src_ + "/a/b2/extra.txt", "beside the selection");
  RestoreRequest p;
  p.Inclusions = {src_ + "/a/b"};
  p.PurgeUnrestored = true;
  ASSERT_FALSE(Restore(p));
  EXPECT_FALSE(stdfs::exists(src_ + "/a/b/extra.txt"));
  EXPECT_TRUE(stdfs::exists(src_ + "/a/b2/extra.txt"));
  stdfs::remove(src_ + "/a/b2/extra.txt");
  EXPECT_EQ(Look(src_), before_);
}

}  // namespace
}  // namespace strova::tasks
