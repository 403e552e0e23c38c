/*
 * Tests ReplyReader against scripted streams: `Script` hands out prepared replies and then
 * `kErrEof`, and `Batch`, `Digests` and `Data` build the three kinds of reply. The tests check
 * that `Next` returns replies in order with one digest slot per data block, and that no receive
 * follows a batch or digests before `Answered`. They also check that digests queued behind data
 * come out through `TakeWaitingDigests`, and that destroying the reader during a blocked receive
 * calls the close function.
 */
#include "agent/restore/reply_reader.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/io.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

using datatransport::DownloadFilesReply;

// One whole block, used both as block content and as the offset of the block after it.
constexpr size_t kBlock = static_cast<size_t>(tree::NODE_BLOCK_SIZE);

DownloadFilesReply Batch(int files) {
  DownloadFilesReply r;
  auto* fr = r.mutable_file_reply();
  for (int i = 0; i < files; ++i) fr->add_files()->set_name("f" + std::to_string(i));
  return r;
}

DownloadFilesReply Digests() {
  DownloadFilesReply r;
  r.mutable_block_reply()->add_blocks()->set_data(std::string(16, 'd'));
  return r;
}

DownloadFilesReply Data(std::initializer_list<std::pair<uint64_t, std::string>> blocks) {
  DownloadFilesReply r;
  // Sets the data-reply case even with no blocks, so `Data({})` is a data reply rather than an
  // empty reply.
  r.mutable_data_reply();
  for (const auto& [offset, bytes] : blocks) {
    datatransport::Block* b = r.mutable_data_reply()->add_data();
    b->set_offset(offset);
    b->set_data(bytes);
  }
  return r;
}

// Hands out scripted replies, then the end of the stream.
class Script {
 public:
  explicit Script(std::deque<DownloadFilesReply> replies) : replies_(std::move(replies)) {}
  Result<DownloadFilesReply> Recv() {
    // Counts every call, including the one that returns the end; atomic so it can be read while
    // the reader receives.
    ++calls;
    if (replies_.empty()) return kErrEof;
    DownloadFilesReply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  std::atomic<int> calls{0};

 private:
  std::deque<DownloadFilesReply> replies_;
};

TEST(ReplyReaderTest, HandsOutRepliesInOrderWithTheirBlocksDigests) {
  const std::string whole(kBlock, 'a');
  // A whole block at 0, a short tail at the next boundary, and one at offset 5, off any boundary;
  // only the first two get digests.
  Script script({Data({{0, whole}, {kBlock, "tail"}, {5, "off a boundary"}}), Data({}), DownloadFilesReply()});
  ReplyReader reader([&] { return script.Recv(); }, [] {});
  BlockDigests digests;
  auto [first, err] = reader.Next(&digests);
  ASSERT_FALSE(err);
  ASSERT_TRUE(first.has_data_reply());
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests[0], tree::HashBlock(0, whole).value);
  EXPECT_EQ(digests[1], tree::HashBlock(static_cast<int64_t>(kBlock), "tail").value);
  EXPECT_FALSE(digests[2].has_value());
  // An empty data reply and an empty reply need no digests.
  EXPECT_TRUE(reader.Next(&digests).value.has_data_reply());
  EXPECT_TRUE(digests.empty());
  EXPECT_EQ(reader.Next(&digests).value.content_case(), DownloadFilesReply::CONTENT_NOT_SET);
  EXPECT_TRUE(Is(reader.Next(&digests).err, kErrEof));
}

// The service sends nothing after a batch or digests until it has the
// answer, so the reader must not wait on the stream (with a deadline) until
// the answer is sent.
TEST(ReplyReaderTest, WaitsForTheAnswerBeforeReceivingAfterABatchOrDigests) {
  std::atomic<bool> answered{false};
  Script script({Batch(2), Digests(), DownloadFilesReply()});
  ReplyReader reader(
      [&]() -> Result<DownloadFilesReply> {
        // `calls` is read before `Recv` increments it, so 1 and 2 are the receives right after the
        // batch and the digests. `exchange(false)` uses up the flag, letting one answer allow one
        // receive.
        if (script.calls == 1 || script.calls == 2) {
          EXPECT_TRUE(answered.exchange(false)) << "received before the answer";
        }
        return script.Recv();
      },
      [] {});
  for (int i = 0; i < 2; ++i) {
    auto [r, err] = reader.Next(nullptr);
    ASSERT_FALSE(err);
    answered = true;
    reader.Answered();
  }
  EXPECT_EQ(reader.Next(nullptr).value.content_case(), DownloadFilesReply::CONTENT_NOT_SET);
}

TEST(ReplyReaderTest, DigestsBehindDataAreTakenOutOfTurn) {
  Script script({Batch(1), Data({{0, "x"}}), Digests(), Data({{0, "y"}})});
  ReplyReader reader([&] { return script.Recv(); }, [] {});
  ASSERT_TRUE(reader.Next(nullptr).value.has_file_reply());
  // Nothing is received before the batch is answered. After `Answered`, the reader takes data "x"
  // and finds the digests behind it, held until taken.
  EXPECT_FALSE(reader.TakeWaitingDigests().has_value());
  reader.Answered();
  std::optional<DownloadFilesReply> digests;
  while (!(digests = reader.TakeWaitingDigests())) std::this_thread::yield();
  EXPECT_TRUE(digests->has_block_reply());
  reader.Answered();
  BlockDigests d;
  // The held data reply still comes out in turn, with its block's digest computed.
  auto [x, xerr] = reader.Next(&d);
  ASSERT_FALSE(xerr);
  EXPECT_EQ(x.data_reply().data(0).data(), "x");
  EXPECT_EQ(d.at(0), tree::HashBlock(0, "x").value);
  auto [y, yerr] = reader.Next(&d);
  ASSERT_FALSE(yerr);
  EXPECT_EQ(y.data_reply().data(0).data(), "y");
  EXPECT_TRUE(Is(reader.Next(nullptr).err, kErrEof));
}

// Destroyed while a receive waits on the stream, the reader ends the stream
// and returns.
TEST(ReplyReaderTest, EndsAReceiveUnderWayWhenDestroyed) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool entered = false;
  {
    ReplyReader reader(
        [&]() -> Result<DownloadFilesReply> {
          std::unique_lock lock(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return closed; });
          return Error::New("stream closed");
        },
        [&] {
          std::lock_guard lock(mu);
          closed = true;
          cv.notify_all();
        });
    // Waits until the receive is blocked, so the reader below is destroyed mid-receive. It must
    // call close, which sets `closed` and wakes the receive.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace strova::tasks
