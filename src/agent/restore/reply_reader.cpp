/*
 * Runs one receiving thread and kHashers hashing threads over a queue guarded by mu_. Receive
 * appends replies while there is room and no answer is awaited. Hash claims data replies and fills
 * in their digests. Next hands replies out in arrival order, each only once it is hashed. The
 * destructor sets stop_, wakes every thread, ends the stream only when a receive is under way,
 * then joins the threads.
 */
#include "agent/restore/reply_reader.h"

#include <cstdint>
#include <utility>

#include "tree/block.h"

namespace strova::tasks {

using datatransport::DownloadFilesReply;

ReplyReader::ReplyReader(Recv recv, std::function<void()> close) : recv_(std::move(recv)), close_(std::move(close)) {
  for (int i = 0; i < kHashers; ++i) hashers_.emplace_back([this] { Hash(); });
  receiver_ = std::thread([this] { Receive(); });
}

ReplyReader::~ReplyReader() {
  bool receiving;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    receiving = receiving_;
  }
  reader_cv_.notify_all();
  hash_cv_.notify_all();
  // receiving was read under the lock, and Receive checks stop_ under that lock before each
  // receive, so a false value means no receive can start and the stream need not be closed.
  if (receiving) close_();
  receiver_.join();
  for (std::thread& t : hashers_) t.join();
}

Result<DownloadFilesReply> ReplyReader::Next(BlockDigests* digests) {
  Result<DownloadFilesReply> out;
  {
    std::unique_lock lock(mu_);
    // Waiting on the front alone keeps replies in order: a later data reply that is hashed first
    // still waits behind an earlier one.
    next_cv_.wait(lock, [this] { return !queue_.empty() && queue_.front().hashed; });
    Queued& front = queue_.front();
    out = std::move(front.reply);
    if (digests != nullptr) *digests = std::move(front.digests);
    bytes_ -= front.bytes;
    queue_.pop_front();
  }
  reader_cv_.notify_all();
  return out;
}

std::optional<DownloadFilesReply> ReplyReader::TakeWaitingDigests() {
  std::lock_guard lock(mu_);
  // With fewer than two queued, the back is also the front and Next takes it anyway; while
  // awaiting_answer_ is set the receiver has stopped, so the back is the unanswered batch or
  // digests.
  if (queue_.size() < 2 || !awaiting_answer_) return std::nullopt;
  Queued& last = queue_.back();
  if (last.reply.err || !last.reply.value.has_block_reply()) return std::nullopt;
  std::optional<DownloadFilesReply> out(std::move(last.reply.value));
  bytes_ -= last.bytes;
  queue_.pop_back();
  return out;
}

void ReplyReader::Answered() {
  {
    std::lock_guard lock(mu_);
    awaiting_answer_ = false;
  }
  reader_cv_.notify_all();
}

void ReplyReader::Receive() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      reader_cv_.wait(lock, [this] {
        return stop_ || (!awaiting_answer_ && bytes_ < kMaxBytes && queue_.size() < kMaxReplies);
      });
      if (stop_) return;
      receiving_ = true;
    }
    Queued q;
    q.reply = recv_();
    // A receive error is queued as the last reply and ends the loop only after it is queued, so
    // Next still returns it.
    const bool last = static_cast<bool>(q.reply.err);
    if (!last) q.bytes = q.reply.value.ByteSizeLong();
    const bool answer = !last && (q.reply.value.has_file_reply() || q.reply.value.has_block_reply());
    const bool data = !last && q.reply.value.has_data_reply() && q.reply.value.data_reply().data_size() > 0;
    // Only a data reply with blocks needs hashing; any other reply is ready for Next at once.
    q.hashed = !data;
    {
      std::lock_guard lock(mu_);
      receiving_ = false;
      bytes_ += q.bytes;
      if (answer) awaiting_answer_ = true;
      queue_.push_back(std::move(q));
    }
    if (data) {
      hash_cv_.notify_one();
    } else {
      next_cv_.notify_one();
    }
    if (last) return;
  }
}

void ReplyReader::Hash() {
  for (;;) {
    Queued* work = nullptr;
    {
      std::unique_lock lock(mu_);
      hash_cv_.wait(lock, [&] {
        if (stop_) return true;
        for (Queued& q : queue_) {
          if (!q.hashed && !q.claimed) {
            q.claimed = true;
            work = &q;
            return true;
          }
        }
        return false;
      });
      if (stop_) return;
    }
    // Only the hasher that claimed it changes an unhashed reply, and it
    // stays in the queue (and in its place) until it is hashed.
    const auto& blocks = work->reply.value.data_reply().data();
    BlockDigests digests;
    digests.reserve(static_cast<size_t>(blocks.size()));
    for (const datatransport::Block& b : blocks) {
      std::optional<tree::NodeHash> d;
      if (b.offset() <= static_cast<uint64_t>(INT64_MAX)) {
        auto [hash, err] = tree::HashBlock(static_cast<int64_t>(b.offset()), b.data());
        if (!err) d = hash;
      }
      digests.push_back(d);
    }
    {
      std::lock_guard lock(mu_);
      work->digests = std::move(digests);
      work->hashed = true;
    }
    next_cv_.notify_all();
  }
}

}  // namespace strova::tasks
