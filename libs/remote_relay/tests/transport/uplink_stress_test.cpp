// Producers and the lane's consumer on the uplink's queues at once: the budget never passes its
// bound and returns to exactly what is still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "brindlex/remote_relay/media_uplink.hpp"

namespace brindlex::remote_relay {
namespace {

TEST(UplinkQueuesStress, BudgetHoldsUnderConcurrentSenders) {
  UplinkQueues queues;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> highest{0};
  std::atomic<int> accepted{0};
  std::vector<std::jthread> senders;
  for (int sender = 0; sender < 3; ++sender) {
    senders.emplace_back([&, sender] {
      for (int entry = 0; entry < 4000; ++entry) {
        const std::size_t size = 1 + static_cast<std::size_t>((entry * 7919 + sender * 104729) % kUplinkMaxEntryBytes);
        if (queues.offer(RelayMessage{MessageKind::binary, std::string(size, 'x')}, 1, UplinkQueues::Clock::now())) {
          accepted.fetch_add(1);
        }
        const std::uint64_t now = queues.queued_bytes();
        std::uint64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  int taken = 0;
  std::jthread consumer([&] {
    std::size_t in_row = 0;
    while (!done.load()) {
      if (queues.take(in_row).kind == UplinkQueues::Taken::Kind::bulk) ++taken;
      // Slower than the senders, as a lane is, so that the budget fills.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  senders.clear();  // joins
  done.store(true);
  consumer.join();
  std::size_t in_row = 0;
  while (queues.take(in_row).kind == UplinkQueues::Taken::Kind::bulk) ++taken;
  EXPECT_LE(highest.load(), kUplinkMaxQueuedBytes);
  EXPECT_GT(highest.load(), kUplinkMaxQueuedBytes - kUplinkMaxEntryBytes) << "the budget never filled";
  EXPECT_EQ(queues.queued_bytes(), 0u);
  EXPECT_EQ(taken, accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace brindlex::remote_relay
