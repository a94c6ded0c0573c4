/*
 * Exercises a slot that carries one reply from a sender to a receiver. A wait_for that times out
 * gives the slot up, so a later deliver returns false and the sender knows nobody took the value.
 * A wait_until that times out leaves the slot open for another wait, and reports the reply without
 * taking it.
 */
#include "brindlex/base/reply_slot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace brindlex::base {
namespace {

using namespace std::chrono_literals;
using Wait = ReplyReceiver<int>::Wait;

TEST(ReplySlot, AWaiterThatGaveUpRefusesTheLateReply) {
  auto [sender, receiver] = make_reply_slot<int>();
  EXPECT_EQ(receiver.wait_for(1ms), std::nullopt);
  // The caller still holds its receiver, but it stopped waiting: the answering end must undo.
  EXPECT_FALSE(sender.deliver(7));

  auto [answered, waiting] = make_reply_slot<int>();
  EXPECT_TRUE(answered.deliver(7));
  EXPECT_FALSE(answered.deliver(8)) << "one reply only";
  EXPECT_EQ(waiting.wait_for(1ms), 7);
}

TEST(ReplySlot, DroppingTheAnsweringEndUnansweredClosesTheSlot) {
  auto slot = make_reply_slot<int>();
  // The optional lets the test end the sender's life here while the receiver lives on.
  std::optional<ReplySender<int>> dropped(std::move(slot.first));
  dropped.reset();
  EXPECT_EQ(slot.second.wait_until(std::chrono::steady_clock::now() + 1s), Wait::closed);
  EXPECT_EQ(slot.second.wait_for(1s), std::nullopt);

  // Move-assigning over an answering end drops the slot it held.
  auto first = make_reply_slot<int>();
  auto second = make_reply_slot<int>();
  first.first = std::move(second.first);
  EXPECT_EQ(first.second.wait_until(std::chrono::steady_clock::now() + 1s), Wait::closed);
  // The moved sender now answers the second slot, so 3 arrives there.
  EXPECT_TRUE(first.first.deliver(3));
  EXPECT_EQ(second.second.wait_for(1s), 3);
}

TEST(ReplySlot, WaitingUntilADeadlineLeavesTheSlotOpen) {
  auto [sender, receiver] = make_reply_slot<int>();
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now()), Wait::timed_out);
  // Declared after the sender, the thread joins before the captured reference can dangle.
  std::jthread answering([&sender] { EXPECT_TRUE(sender.deliver(5)); });
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + 10s), Wait::replied);
  EXPECT_EQ(sender.receiver().take(), 5) << "any receiver of the slot may take it";
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now()), Wait::closed) << "taken";
}

}  // namespace
}  // namespace brindlex::base
