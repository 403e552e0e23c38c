/*
 * Tests for Handoff, a hand-off in which a Send finishes only once a receiver has taken its value.
 * The tests cover blocking Recv, non-blocking TryRecv and HasOffer, ordering across many senders,
 * and the ways a wait can end: cancellation, a deadline, or Close. Sleeps give the other thread
 * time to block, so they show that a call waits rather than proving it.
 */
#include "sinkkit/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sinkkit/wait_group.h"

namespace strova::sinkkit {
namespace {

using namespace std::chrono_literals;

TEST(HandoffTest, SendCompletesOnlyWhenTaken) {
  Handoff<std::string> h;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(h.Send(Background(), "one"));
    sent = true;
  });
  // If Send returned without a receiver, sent would already be true after this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "a send returned before anyone received";
  auto [v, err] = h.Recv(Background());
  sender.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "one");
  EXPECT_TRUE(sent.load());
}

// TryRecv never waits: it takes a value on offer, completing its Send, and
// finds nothing when no sender is there or the hand-off is closed. HasOffer
// tells, without taking, whether it would find one.
TEST(HandoffTest, TryRecvTakesOnlyAValueOnOffer) {
  Handoff<std::string> h;
  EXPECT_FALSE(h.HasOffer());
  EXPECT_FALSE(h.TryRecv());
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(h.Send(Background(), "one"));
    sent = true;
  });
  while (!h.HasOffer()) std::this_thread::yield();
  // The value is on offer, but its Send has not returned yet.
  EXPECT_FALSE(sent.load());
  std::optional<std::string> got = h.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(h.HasOffer());
  sender.join();
  EXPECT_EQ(*got, "one");
  EXPECT_TRUE(sent.load());
  // A taken offer is gone, so a second TryRecv finds nothing.
  EXPECT_FALSE(h.TryRecv());
  h.Close();
  EXPECT_FALSE(h.HasOffer());
  EXPECT_FALSE(h.TryRecv());
}

TEST(HandoffTest, KeepsOrderAndEveryValueFromManySenders) {
  Handoff<int> h;
  WaitGroup senders;
  // Each value encodes its sender: sender 2's fourth value is 2 * 500 + 3 = 1003, and 1003 / 500
  // gives back 2.
  constexpr int kSenders = 4, kEach = 500;
  for (int s = 0; s < kSenders; ++s) {
    senders.Go([&h, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(h.Send(Background(), s * kEach + i));
    });
  }
  std::vector<int> last(kSenders, -1);
  std::vector<int> count(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto [v, err] = h.Recv(Background());
    ASSERT_FALSE(err);
    int s = v / kEach;
    // Only order within one sender is checked; values from different senders may interleave
    // freely.
    EXPECT_GT(v, last[s]) << "values of one sender out of order";
    last[s] = v;
    ++count[s];
  }
  // The Wait comes after all 2000 receives because each Send blocks until its value is taken.
  senders.Wait();
  for (int c : count) EXPECT_EQ(c, kEach);
}

TEST(HandoffTest, CancellationEndsEitherSide) {
  Handoff<std::unique_ptr<int>> h;
  {
    auto [ctx, cancel] = WithCancel(Background());
    // cancel is copied into the thread, which fires it about 20ms later.
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    // No receiver exists, so this Send waits until the cancel ends it.
    Error err = h.Send(ctx, std::make_unique<int>(1));
    t.join();
    EXPECT_TRUE(Is(err, kErrCanceled)) << err.Text();
  }
  {
    // The withdrawn value is not delivered to a later receiver.
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    auto r = h.Recv(ctx);
    EXPECT_TRUE(Is(r.err, kErrDeadlineExceeded)) << r.err.Text();
    // The unique_ptr from the cancelled Send must not show up here.
    EXPECT_EQ(r.value, nullptr);
  }
  {
    // An already ended context fails at once.
    auto [ctx, cancel] = WithCancel(Background());
    // Cancelling before either call shows that both sides check the context up front.
    cancel();
    EXPECT_TRUE(Is(h.Send(ctx, std::make_unique<int>(2)), kErrCanceled));
    EXPECT_TRUE(Is(h.Recv(ctx).err, kErrCanceled));
  }
}

TEST(HandoffTest, CloseEndsWaitersOnBothSides) {
  Handoff<int> h;
  Error send_err, recv_err;
  {
    WaitGroup wg;
    wg.Go([&] { send_err = h.Send(Background(), 7); });
    std::this_thread::sleep_for(20ms);
    // The sender is expected to be blocked in Send when Close runs.
    h.Close();
  }
  EXPECT_TRUE(Is(send_err, kErrHandoffClosed)) << send_err.Text();
  Handoff<int> h2;
  {
    WaitGroup wg;
    wg.Go([&] { recv_err = h2.Recv(Background()).err; });
    std::this_thread::sleep_for(20ms);
    h2.Close();
  }
  EXPECT_TRUE(Is(recv_err, kErrHandoffClosed)) << recv_err.Text();
  h2.Close();  // twice is harmless
  // A Send on a closed hand-off fails even with a live context.
  EXPECT_TRUE(Is(h2.Send(Background(), 1), kErrHandoffClosed));
}

}  // namespace
}  // namespace strova::sinkkit
