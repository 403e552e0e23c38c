// The restore's read-ahead: the storage service's replies are received on a
// thread of their own, ahead of the restoring thread, so that the next data
// arrive (and are parsed) while the current ones are written; the blocks of
// each data reply are hashed on another thread still, so that checking them
// against their digests slows neither the receiving nor the writing.
//
// After a batch or block digests, which the service follows with nothing
// until it has the answer, the reader waits until the answer is sent: each
// receive is then made while the service is sending or about to, and its
// deadline means what it meant on the restoring thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.h"
#include "datatransport/datatransport.pb.h"
#include "tree/node.h"

namespace strova::tasks {

// The MD5 of each block of a data reply, in the reply's order; none for a
// block that cannot be hashed (longer than a block, an offset off a block
// boundary).
using BlockDigests = std::vector<std::optional<tree::NodeHash>>;

class ReplyReader {
 public:
  using Recv = std::function<Result<datatransport::DownloadFilesReply>()>;

  // Starts receiving at once. `close` ends the stream, so that a receive
  // under way returns.
  ReplyReader(Recv recv, std::function<void()> close);
  // Ends the stream if a receive is under way, and joins its threads.
  ~ReplyReader();

  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next reply, or the error that ended the stream (the last one). For
  // a data reply, `digests` gets its blocks' digests.
  Result<datatransport::DownloadFilesReply> Next(BlockDigests* digests);

  // Block digests that arrived behind data not yet taken, taken out of
  // turn: they are answered at once, so that the service reads the next
  // blocks while the data before them are written. Only digests can be
  // waiting there (a batch needs the data before it written first) and
  // nothing follows them until they are answered.
  std::optional<datatransport::DownloadFilesReply> TakeWaitingDigests();

  // The answer to the last batch or digests was sent.
  void Answered();

 private:
  // What is received but not yet taken, at most.
  static constexpr size_t kMaxBytes = 16 << 20;
  static constexpr size_t kMaxReplies = 64;
  // Hashing keeps up with the network only on more than one core.
  static constexpr int kHashers = 2;

  struct Queued {
    Result<datatransport::DownloadFilesReply> reply;
    size_t bytes = 0;
    bool hashed = true;    // a data reply waits for its digests
    bool claimed = false;  // a hasher works on it
    BlockDigests digests;
  };

  void Receive();
  void Hash();

  Recv recv_;
  std::function<void()> close_;
  std::mutex mu_;
  std::condition_variable next_cv_;    // a reply was queued or hashed
  std::condition_variable reader_cv_;  // room, an answer, or the stop
  std::condition_variable hash_cv_;    // a data reply to hash, or the stop
  // Elements keep their place while others are added at the back or taken
  // from the front, so the hasher works on one without the lock.
  std::deque<Queued> queue_;
  size_t bytes_ = 0;
  bool awaiting_answer_ = false;
  bool receiving_ = false;
  bool stop_ = false;
  std::thread receiver_;
  std::vector<std::thread> hashers_;
};

}  // namespace strova::tasks
