#include "agent/restore/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/fakes/failing_restore_target.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/read_all.h"
#include "testsupport/temp_dir.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kBlock = static_cast<uint64_t>(tree::NODE_BLOCK_SIZE);

class FileWriterTest : public ::testing::Test {
 protected:
  // The restore's parts over the temporary folder: in place (the local copy
  // is the target) or below it as the base folder.
  void Start(bool in_place) {
    writer_ = std::make_unique<RestoreWriter>(roots_, /*create_roots=*/!in_place);
    local_ = std::make_unique<LocalCopy>(roots_, in_place, tally_);
    files_ = std::make_unique<FileWriter>(
        FileWriterParts{target_, *writer_, *local_, tally_, notifier_, [this] { return now_; }}, 1);
  }

  // A block of file `syn`, as the restore writes it: the write, then the
  // file's metadata once it is whole.
  Result<bool> Write(uint64_t syn, uint64_t offset, std::string_view data) {
    return files_->Write(batch_, syn, offset, data);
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
  testsupport::FailingRestoreTarget target_;
  RootFolders roots_;
  RestoreTally tally_;
  status::implStatusNotifier notifier_;
  Clock::time_point now_{};
  Batch batch_;
  std::unique_ptr<RestoreWriter> writer_;
  std::unique_ptr<LocalCopy> local_;
  std::unique_ptr<FileWriter> files_;
};

// Blocks go in at their offsets in whatever order they come; the file is
// whole, and gets its metadata, with the last of them; the speed shown is
// the bytes written per second since the restore began.
TEST_F(FileWriterTest, BlocksGoInAtTheirOffsetsAndTheLastFinishesTheFile) {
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
TEST_F(FileWriterTest, AFailedOpenIsNamedOnceAndLeavesTheFileIncomplete) {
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
TEST_F(FileWriterTest, KeptBlocksOfACopyOthersMayReadGoIntoANewFile) {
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
TEST_F(FileWriterTest, ACopyReplacedSinceItWasComparedIsNotUsed) {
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

// Writes with the default rules: whether the data were written.
bool Write(TargetFile& file, int64_t index, const RestoreEntry& e, uint64_t offset, std::string_view data) {
  static const datatransport::File kF;
  return !file.WriteBlock(index, e, kF, offset, data, platform::fs::TargetRules{});
}

class TargetFileTest : public ::testing::Test {
 protected:
  RestoreEntry FileEntry(const std::string& rel_dir, const std::string& name, uint64_t size) {
    RestoreEntry e;
    e.ok = true;
    e.plain_file = true;
    e.size = size;
    e.root = tmp_.path() + "/root";
    e.rel_dir = rel_dir;
    e.name = name;
    e.target = e.root + "/" + rel_dir + "/" + name;
    return e;
  }

  testsupport::TempDir tmp_{"strova-target-file"};
  RootFolders roots_;
  RestoreWriter folders_{roots_, /*create_roots=*/true};
};

TEST_F(TargetFileTest, SizesWholeFilesAndCutsIncompleteOnes) {
  testsupport::FailingRestoreTarget target(2);
  TargetFile writer(target, folders_);
  RestoreEntry e = FileEntry("d", "f", 10);
  ASSERT_TRUE(Write(writer, 7, e, 0, "0123"));
  EXPECT_TRUE(writer.IsOpen(7));
  // Created at its recorded size before its data is all there.
  EXPECT_EQ(stdfs::file_size(e.target), 10u);
  EXPECT_FALSE(Write(writer, 7, e, 4, "456789"));
  writer.Close();
  auto [dirfd, derr] = folders_.FolderOf(e, false);
  ASSERT_FALSE(derr);
  platform::fs::TargetRules existing;
  existing.create = false;
  ASSERT_FALSE(writer.OpenSized(e, dirfd, existing, 4).err);
  EXPECT_EQ(testsupport::ReadAll(e.target), "0123");

  RestoreEntry empty = FileEntry("d", "empty", 0);
  ASSERT_FALSE(writer.OpenSized(empty, dirfd, {}, 0).err);
  EXPECT_EQ(stdfs::file_size(empty.target), 0u);
  RestoreEntry missing = FileEntry("d", "never-written", 5);
  EXPECT_TRUE(writer.OpenSized(missing, dirfd, existing, 5).err);
  EXPECT_FALSE(stdfs::exists(missing.target));
}

// A file written whole by its first write is not sized first; it must still
// end at its recorded size when a longer copy was in its place, and must not
// reach that size when the write fails.
TEST_F(TargetFileTest, AFileWrittenWholeAtOnceEndsAtItsRecordedSize) {
  struct Case {
    const char* name;
    const char* before;  // the target's content before, or null for none
    std::string data;
    bool write_fails;
    const char* after;
  } cases[] = {
      {"new", nullptr, "wxyz", false, "wxyz"},
      {"over a longer copy", "0123456789", "wxyz", false, "wxyz"},
      {"over a shorter copy", "01", "wxyz", false, "wxyz"},
      {"new, the write fails", nullptr, "wxyz", true, ""},
      {"over a shorter copy, the write fails", "01", "wxyz", true, "01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FailingRestoreTarget target(c.write_fails ? 1 : 100);
    TargetFile writer(target, folders_);
    RestoreEntry e = FileEntry("whole", c.name, c.data.size());
    if (c.before != nullptr) {
      stdfs::create_directories(stdfs::path(e.target).parent_path());
      testsupport::WriteFile(e.target, c.before);
      // Nobody else could have opened it: written in place.
      stdfs::permissions(e.target, stdfs::perms(0600));
    }
    EXPECT_EQ(Write(writer, 1, e, 0, c.data), !c.write_fails);
    writer.Close();
    EXPECT_EQ(testsupport::ReadAll(e.target), c.after);
  }
}

// The owner, group and mode as opened stand in for a stat once, and only
// for a file whose writes cannot change them.
TEST_F(TargetFileTest, HandsOverTheOpenedOwnerAndModeOnce) {
  platform::fs::RestoreTarget target;
  TargetFile writer(target, folders_);
  RestoreEntry plain = FileEntry("d", "plain", 4);
  ASSERT_TRUE(Write(writer, 1, plain, 0, "abcd"));
  EXPECT_FALSE(writer.TakeOwnerMode(2));
  std::optional<platform::fs::OwnerMode> om = writer.TakeOwnerMode(1);
  ASSERT_TRUE(om);
  struct stat st {};
  ASSERT_EQ(::lstat(plain.target.c_str(), &st), 0);
  EXPECT_EQ(om->mode, st.st_mode);
  EXPECT_EQ(om->uid, st.st_uid);
  EXPECT_EQ(om->gid, st.st_gid);
  EXPECT_FALSE(writer.TakeOwnerMode(1));

  RestoreEntry setid = FileEntry("d", "setid", 4);
  testsupport::WriteFile(setid.target, "old!");
  ASSERT_EQ(::chmod(setid.target.c_str(), 04700), 0);
  ASSERT_TRUE(Write(writer, 2, setid, 0, "abcd"));
  EXPECT_FALSE(writer.TakeOwnerMode(2));
}

// A target that cannot be opened is named once; the file's later blocks
// are dropped without another attempt, and nothing is written.
TEST_F(TargetFileTest, AFailedOpenIsReportedOnceAndDropsTheFilesBlocks) {
  testsupport::FailingRestoreTarget target;
  target.FailOpens(EACCES);
  TargetFile writer(target, folders_);
  RestoreEntry e = FileEntry("d", "f", 8);
  const datatransport::File f;
  RestoreFailure first = writer.WriteBlock(3, e, f, 0, "0123", {});
  EXPECT_EQ(first.kind, Failure::kWrite);
  EXPECT_STREQ(first.message, "Failed to open file for restore");
  EXPECT_EQ(SysErrnoOf(first.cause), EACCES);
  target.FailOpens(0);
  RestoreFailure later = writer.WriteBlock(3, e, f, 4, "4567", {});
  EXPECT_TRUE(later);
  EXPECT_NE(later.message, nullptr);
  EXPECT_FALSE(later.cause);
  EXPECT_FALSE(stdfs::exists(e.target));
  EXPECT_EQ(target.Writes(), 0u);
}

}  // namespace
}  // namespace strova::tasks
