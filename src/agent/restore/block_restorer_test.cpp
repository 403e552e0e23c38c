#include "agent/restore/block_restorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/restore/batch_finisher.h"
#include "testsupport/fakes/failing_restore_target.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

constexpr uint64_t kBlock = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);

class BlockRestorerTest : public ::testing::Test {
 protected:
  // The restore's parts over the temporary folder: in place (the local copy
  // is the target) or below it as the base folder.
  void Start(bool in_place) {
    writer_ = std::make_unique<RestoreWriter>(target_, roots_, /*create_roots=*/!in_place);
    local_ = std::make_unique<LocalCopy>(roots_, in_place, tally_);
    finisher_ = std::make_unique<BatchFinisher>(ctx_, *writer_, target_, tally_, /*purge=*/false, selection_);
    blocks_ = std::make_unique<BlockRestorer>(*writer_, *local_, tally_, notifier_, [this] { return now_; });
  }

  // A block of file `syn`, as the restore writes it: the write, then the
  // file's metadata once it is whole.
  Result<bool> Write(uint64_t syn, uint64_t offset, std::string_view data) {
    auto [written, err] = blocks_->Write(batch_, syn, offset, data);
    if (err || !written) return {written, std::move(err)};
    if (Error ferr = finisher_->FinishFile(batch_, syn)) return ferr;
    return true;
  }

  // A file of `size` bytes at `name` in the temporary folder, its local
  // copy at the same place, as the batch's next file.
  uint64_t Add(const std::string& name, uint64_t size) {
    datatransport::File f;
    f.set_path(tmp_.path());
    f.set_name(name);
    f.set_size(size);
    RestoreEntry e;
    e.ok = true;
    e.plain_file = true;
    e.size = size;
    e.root = tmp_.path();
    e.name = name;
    e.target = tmp_.path() + "/" + name;
    e.recorded = e.target;
    e.have_local = true;
    e.local_root = tmp_.path();
    e.local_name = name;
    batch_.files.push_back(f);
    batch_.entries.push_back(e);
    batch_.progress.emplace_back();
    return batch_.files.size() - 1;
  }

  // Compares block 0 of file `syn` with its local copy, as the restore does
  // with the digest the service sends, and keeps it in place when it
  // matches `data`.
  void KeepFirstBlock(uint64_t syn, std::string_view data) {
    auto [hash, err] = tree::HashBlock(0, data);
    ASSERT_FALSE(err);
    datatransport::Block b;
    b.set_syn(syn);
    b.set_offset(0);
    b.set_data(std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
    FileProgress& p = batch_.progress[syn];
    ASSERT_TRUE(local_->Compare(b, batch_.entries[syn], batch_.files[syn], batch_.IndexOf(syn),
                                [] { return std::optional<uint32_t>(); }, p.local)
                    .value);
    ASSERT_TRUE(p.local.id);
    ASSERT_TRUE(p.local.shared);
    p.blocks.Add(0);
    p.kept_in_place = true;
  }

  // In place, with "f" restored as `kept` and a tail of 10 bytes, over a
  // local copy others may read that holds `kept` and another tail: its
  // first block is kept. The file's number in the batch.
  uint64_t StartWithCopyOthersMayRead(const std::string& kept) {
    Start(/*in_place=*/true);
    const std::string path = tmp_.path() + "/f";
    testsupport::WriteFile(path, kept + "old tail!!");
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    const uint64_t syn = Add("f", kBlock + 10);
    KeepFirstBlock(syn, kept);
    return syn;
  }

  size_t Warnings(const testsupport::LogCapture& logs, const std::string& msg) {
    size_t n = 0;
    for (const auto& r : logs.Records()) n += r.msg == msg;
    return n;
  }

  testsupport::TempDir tmp_{"strova-blocks"};
  Ctx ctx_ = Background();
  testsupport::FailingRestoreTarget target_;
  RootFolders roots_;
  RestoreTally tally_;
  std::vector<std::string> selection_;
  status::implStatusNotifier notifier_;
  Clock::time_point now_{};
  Batch batch_;
  std::unique_ptr<RestoreWriter> writer_;
  std::unique_ptr<LocalCopy> local_;
  std::unique_ptr<BatchFinisher> finisher_;
  std::unique_ptr<BlockRestorer> blocks_;
};

// Blocks go in at their offsets in whatever order they come; the file is
// whole, and gets its metadata, with the last of them; the speed shown is
// the bytes written per second since the restore began.
TEST_F(BlockRestorerTest, BlocksGoInAtTheirOffsetsAndTheLastFinishesTheFile) {
  Start(/*in_place=*/false);
  const uint64_t syn = Add("f", kBlock + 10);
  const std::string first(kBlock, 'a');
  const std::string last(10, 'b');
  auto [written, err] = Write(syn, kBlock, last);
  ASSERT_FALSE(err);
  EXPECT_TRUE(written);
  EXPECT_FALSE(batch_.progress[syn].metadata_done);
  now_ += std::chrono::seconds(2);
  auto [again, aerr] = Write(syn, 0, first);
  ASSERT_FALSE(aerr);
  EXPECT_TRUE(again);
  EXPECT_TRUE(batch_.progress[syn].metadata_done);
  EXPECT_TRUE(batch_.progress[syn].blocks.CoversAll(2));
  // Compared whole: a failure prints no quarter-megabyte diff.
  EXPECT_TRUE(testsupport::ReadAll(tmp_.path() + "/f") == first + last);
  ASSERT_TRUE(batch_.progress[syn].written);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/f").c_str(), &st), 0);
  EXPECT_EQ(batch_.progress[syn].written->ino, st.st_ino);
  EXPECT_EQ(tally_.stats().bytes_written, kBlock + 10);
  EXPECT_EQ(tally_.stats().blocks_failed, 0u);
  EXPECT_EQ(notifier_.Snapshot().Speed, (kBlock + 10) / 2);
}

// A target that cannot be opened is named and counted once; the file's
// blocks are dropped without another attempt and it stays incomplete.
TEST_F(BlockRestorerTest, AFailedOpenIsNamedOnceAndLeavesTheFileIncomplete) {
  Start(/*in_place=*/false);
  const uint64_t syn = Add("f", kBlock + 10);
  target_.FailOpens(EACCES);
  testsupport::LogCapture logs;
  for (uint64_t offset : {uint64_t{0}, kBlock}) {
    auto [written, err] = Write(syn, offset, std::string(offset == 0 ? kBlock : 10, 'x'));
    EXPECT_FALSE(err);
    EXPECT_FALSE(written);
  }
  EXPECT_EQ(Warnings(logs, "Failed to open file for restore"), 1u);
  EXPECT_EQ(tally_.stats().blocks_failed, 1u);
  EXPECT_TRUE(batch_.progress[syn].blocks.Ranges().empty());
  EXPECT_FALSE(batch_.progress[syn].metadata_done);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/f"));
  EXPECT_EQ(target_.Writes(), 0u);
}

// In place, a local copy others may read (and may hold open) never takes
// restored data: the first write makes a new file, into which the blocks
// left in place are copied; whoever holds the old file open still reads it
// as it was.
TEST_F(BlockRestorerTest, KeptBlocksOfACopyOthersMayReadGoIntoANewFile) {
  const std::string kept(kBlock, 'a');
  const std::string path = tmp_.path() + "/f";
  const uint64_t syn = StartWithCopyOthersMayRead(kept);
  platform::fs::UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.Get(), 0);

  auto [written, err] = Write(syn, kBlock, "new tail!!");
  ASSERT_FALSE(err);
  EXPECT_TRUE(written);
  EXPECT_TRUE(testsupport::ReadAll(path) == kept + "new tail!!");
  struct stat now {}, old {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  ASSERT_EQ(::fstat(held.Get(), &old), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(old.st_size, static_cast<off_t>(kBlock + 10));
  std::string tail(10, '\0');
  ASSERT_EQ(::pread(held.Get(), tail.data(), tail.size(), static_cast<off_t>(kBlock)), 10);
  EXPECT_EQ(tail, "old tail!!");
  EXPECT_EQ(tally_.stats().blocks_copied, 1u);
  EXPECT_EQ(tally_.stats().bytes_written, kBlock + 10);
  EXPECT_TRUE(batch_.progress[syn].metadata_done);
}

// A local copy that is no longer the file compared (replaced in between)
// is neither copied from nor written: the file is incomplete.
TEST_F(BlockRestorerTest, ACopyReplacedSinceItWasComparedIsNotUsed) {
  const std::string kept(kBlock, 'a');
  const std::string path = tmp_.path() + "/f";
  const uint64_t syn = StartWithCopyOthersMayRead(kept);
  // Moved aside rather than deleted, so that its inode is not reused.
  std::filesystem::rename(path, path + ".old");
  testsupport::WriteFile(path, "someone else's");

  testsupport::LogCapture logs;
  auto [written, err] = Write(syn, kBlock, "new tail!!");
  EXPECT_FALSE(err);
  EXPECT_FALSE(written);
  EXPECT_TRUE(batch_.progress[syn].failed);
  EXPECT_EQ(Warnings(logs, "Failed to open file for restore"), 1u);
  EXPECT_EQ(tally_.stats().blocks_failed, 1u);
  EXPECT_EQ(testsupport::ReadAll(path), "someone else's");
  EXPECT_TRUE(testsupport::ReadAll(path + ".old") == kept + "old tail!!");
  EXPECT_EQ(target_.Writes(), 0u);
}

}  // namespace
}  // namespace strova::tasks
