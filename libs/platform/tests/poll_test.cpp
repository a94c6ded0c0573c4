/*
 * Checks waiting for readiness on real loopback sockets, and waking such a wait from outside. Most
 * tests build a connected pair, leave the server end silent or send it one byte, and look at what
 * the wait reports. The wake tests then put a WakeEvent beside the socket, or wait on the event
 * alone, and the last one drives the same wait through CoalescedWake. Waits with a zero time-out
 * serve as probes of the present state.
 */
#include "brindlex/platform/poll.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "brindlex/platform/socket.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback sockets.
struct Pair {
  Descriptor client;
  Descriptor server;
};

Pair connected_pair() {
  // Port 0 lets the system pick a free port, and local_endpoint then tells which one to connect
  // to.
  auto listener = listen_tcp(*IpEndpoint::from_numeric_host("127.0.0.1", 0), 4).value();
  // The kernel completes the handshake for a listening socket, so connecting can finish before
  // anything accepts and one thread can make both ends.
  auto client = connect_tcp(local_endpoint(listener).value(), 2000ms, nullptr).value();
  // The new connection may not be ready to accept on the first try; an empty accept leads to a
  // wait on the listener and another try.
  for (;;) {
    if (auto accepted = accept_tcp(listener)) return {std::move(client), std::move(accepted->descriptor)};
    EXPECT_EQ(wait_ready(listener, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  }
}

TEST(Poll, ReportsExactlyTheEntriesThatAreReady) {
  auto first = connected_pair();
  auto second = connected_pair();
  const std::uint8_t byte = 7;
  // The byte is never read, so second.server stays readable for the poll below.
  ASSERT_EQ(send(second.client, {&byte, 1}).value(), 1u);

  PollEntry entries[] = {{&first.server, Interest::readable},
                         {&second.server, Interest::readable},
                         {&first.client, Interest::writable},
                         {nullptr, Interest::readable}};
  const auto ready = poll(entries, 2000ms);
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(*ready, 2u);
  EXPECT_FALSE(entries[0].ready) << "nothing was sent to it";
  EXPECT_TRUE(entries[1].ready);
  EXPECT_TRUE(entries[2].ready) << "a fresh socket can be written";
  EXPECT_FALSE(entries[3].ready) << "an empty entry is never ready";
}

TEST(Poll, RunsOutOfTimeOnlyAfterTheTimeOut) {
  auto pair = connected_pair();
  PollEntry entry{&pair.server, Interest::readable};
  const auto started = std::chrono::steady_clock::now();
  // Nothing is sent, so the poll lasts its full 50 ms and counts 0 ready entries.
  EXPECT_EQ(poll({&entry, 1}, 50ms).value(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(wait_ready(pair.server, Interest::readable, 0ms, nullptr).value(), WaitOutcome::timed_out);
}

TEST(WakeEvent, EndsAWaitFromAnotherThreadAndStaysSignalledUntilCleared) {
  auto pair = connected_pair();
  auto wake = WakeEvent::make().value();
  // The 10 s limit is longer than the 2 s allowed after the signal, so a result within that time
  // comes from the wake and not from the time-out.
  auto waiting = std::async(std::launch::async, [&] { return wait_ready(pair.server, Interest::readable, 10s, &wake); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "the wait must block until woken";
  wake.signal();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), WaitOutcome::woken);

  // Signalled before the wait began, twice: one clear takes it all.
  EXPECT_EQ(wait_ready(pair.server, Interest::readable, 0ms, &wake).value(), WaitOutcome::woken);
  wake.signal();
  wake.clear();
  EXPECT_EQ(wait_ready(pair.server, Interest::readable, 0ms, &wake).value(), WaitOutcome::timed_out);
  wake.clear();  // clearing an unsignalled event is harmless
  EXPECT_EQ(wait_ready(pair.server, Interest::readable, 0ms, &wake).value(), WaitOutcome::timed_out);
}

TEST(WakeEvent, AWaitEndsAtItsDeadlineOrAtTheSignal) {
  auto wake = WakeEvent::make().value();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wake.wait(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms) << "the deadline is kept";
  auto waiting = std::async(std::launch::async, [&] { return wake.wait(std::nullopt); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "without a deadline it waits for the signal";
  wake.signal();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(wake.wait(0ms)) << "and stays signalled";
}

TEST(WakeEvent, AReadyDescriptorWinsOverASimultaneousWake) {
  auto pair = connected_pair();
  auto wake = WakeEvent::make().value();
  const std::uint8_t byte = 1;
  ASSERT_EQ(send(pair.client, {&byte, 1}).value(), 1u);
  // The byte must have arrived before the signal is given. Otherwise the last wait could find the
  // event alone and report woken.
  ASSERT_EQ(wait_ready(pair.server, Interest::readable, 2000ms, nullptr).value(), WaitOutcome::ready);
  wake.signal();
  EXPECT_EQ(wait_ready(pair.server, Interest::readable, 2000ms, &wake).value(), WaitOutcome::ready);
}

TEST(CoalescedWake, NoticesBeforeATakeShareOneWakeAndTheFirstAfterItWakesTheNextWait) {
  auto pair = connected_pair();
  CoalescedWake wake(WakeEvent::make().value());
  // A probe that does not block and takes nothing: the event stays signalled until take is called.
  const auto outcome = [&] { return wait_ready(pair.server, Interest::readable, 0ms, &wake.event()).value(); };
  EXPECT_EQ(outcome(), WaitOutcome::timed_out);
  wake.notify();
  wake.notify();
  EXPECT_EQ(outcome(), WaitOutcome::woken);
  // After two notices a single take is enough to make the probe time out again.
  wake.take();
  EXPECT_EQ(outcome(), WaitOutcome::timed_out);
  wake.notify();
  EXPECT_EQ(outcome(), WaitOutcome::woken);
  wake.take();
  wake.take();  // a take with no notice leaves it quiet and open
  EXPECT_EQ(outcome(), WaitOutcome::timed_out);
  wake.notify();
  EXPECT_EQ(outcome(), WaitOutcome::woken);
}

}  // namespace
}  // namespace brindlex::platform
