// Every plugin-side entry of the hosted bridge, inside a real-time section, makes no allocation, no
// free, no mutex call and no system call but its one wake of the connector's thread. Its own
// program, because it replaces the global allocation functions and the mutex functions to count them.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "brindlex/audio_engine/realtime_guard.hpp"
#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"
#include "brindlex/plugin_host/voice/voice_note_queue.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "bridge_fixture.hpp"
#include "realtime_counts.hpp"
#include "registration_fixture.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

// The probe itself sees what it is there to see.
TEST(HostedRealtime, TheProbeCountsAllocationsFreesAndLocks) {
  std::mutex mutex;
  const auto counts = counted([&] {
    std::vector<int> numbers(3);
    const std::lock_guard lock(mutex);
    static_cast<void>(getppid());
  });
  EXPECT_EQ(counts, (Counts{1, 1, 1, 1, 0}));
}

TEST(HostedRealtime, PluginSideEntriesNeitherAllocateNorLock) {
  auto manifest = manifest_of({1, 2, 3, 4});
  auto ends = hosted_parameter_ends_new(manifest.bindings());
  ASSERT_TRUE(ends.has_value());
  auto& exchange = ends->exchange;
  auto& audio = ends->audio;
  const auto epoch = exchange.begin_epoch()->second;
  for (std::size_t index = 0; index < kHostedQueueCapacity; ++index) {
    const std::uint32_t native_id = 1 + index % 4;
    ASSERT_TRUE(exchange.enqueue({index % 2 == 0 ? std::optional(0.25) : std::nullopt, kTopology.instance_id,
                                  test_identity(4, native_id), GesturePhase::update},
                                 epoch));
  }
  auto voice = plugin_host::voice::voice_note_queue_new();
  ASSERT_TRUE(voice.has_value());
  ASSERT_TRUE(voice->producer.push(60, 100));

  const auto tick = [&](double value) {
    audio.clear_pending();
    while (auto command = audio.pop_command()) audio.accept_command(*command);
    static_cast<void>(audio.report_native(1, 1.5));                                      // pending update
    static_cast<void>(audio.report_native(77, 1.0));                                     // no binding
    static_cast<void>(audio.report_native(2, value));                                    // published
    static_cast<void>(audio.report_native(2, value));                                    // unchanged
    static_cast<void>(audio.report_native(3, 9.0));                                      // clamped
    static_cast<void>(audio.report_native(4, std::numeric_limits<double>::quiet_NaN()));  // dropped
    static_cast<void>(audio.set_native(4, 0.0));
    audio.flush_commands();
    static_cast<void>(audio.failed());
    static_cast<void>(audio.pending());
  };
  const auto* wake = exchange.wake_event();
  const auto first = counted([&] { tick(0.5); }, wake);
  // More commands, whose confirmations find the confirmation queue full.
  for (std::uint32_t native_id = 1; native_id <= 4; ++native_id) {
    ASSERT_TRUE(exchange.enqueue({0.75, kTopology.instance_id, test_identity(4, native_id), GesturePhase::update}, epoch));
  }
  const auto second = counted([&] {
    tick(1.5);
    for (std::size_t index = audio.pending().size(); index <= kHostedQueueCapacity; ++index) {
      audio.accept_command(audio.pending()[0]);  // beyond 64 pending the exchange fails
    }
    static_cast<void>(audio.pop_command());
    static_cast<void>(voice->consumer.pop());
    static_cast<void>(voice->consumer.pop());
    static_cast<void>(voice->consumer.take_release_request());
  }, wake);
  // Each tick wakes the connector at most once; the connector took nothing in between.
  EXPECT_EQ(first, (Counts{0, 0, 0, 0, first.wakes}));
  EXPECT_EQ(second, (Counts{}));
  EXPECT_LE(first.wakes, 1U);
  // The work really happened.
  EXPECT_EQ(ends->slots->counters().commands_accepted, 64u + 4u + 60u);
  EXPECT_EQ(ends->slots->counters().confirmations_published_as_changes, 4u);
  EXPECT_TRUE(audio.failed());
}

// The C ABI's tick, as the adapter calls it.
TEST(HostedRealtime, TheBridgesTickEntriesNeitherAllocateNorLock) {
  BridgeFixture fixture;
  auto opened = fixture.open({parameter(1), parameter(2, 2.0F / 3.0F, 4)});
  ASSERT_EQ(opened.status, 0) << opened.error;
  const BridgePtr bridge(opened.bridge);
  auto& exchange = fixture.connector.exchange();
  const auto bindings = fixture.connector.manifest().bindings();
  const auto epoch = exchange.begin_epoch()->second;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(exchange.enqueue({0.25, bindings[0].instance_id, bindings[0].parameter_id, GesturePhase::update}, epoch));
  }
  BrindlexHostedAudioBridge* audio = nullptr;
  ASSERT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &audio), 0);

  int delivered = 0;
  int status = -1;
  const auto counts = counted([&] {
    static_cast<void>(brindlex_hosted_bridge_tick_begin(audio));
    BrindlexHostedBridgeCommand command{};
    while (brindlex_hosted_bridge_tick_next_command(audio, &command) == 1) ++delivered;
    static_cast<void>(brindlex_hosted_bridge_tick_observe(audio, 2, 1.0F / 3.0F));
    static_cast<void>(brindlex_hosted_bridge_tick_observe(audio, 1, 0.125F));
    status = brindlex_hosted_bridge_tick_commit(audio);
  }, exchange.wake_event());
  // One block's worth: at most its one wake of the connector.
  EXPECT_EQ(counts, (Counts{0, 0, 0, 0, counts.wakes}));
  EXPECT_LE(counts.wakes, 1U);
  // The work really happened.
  EXPECT_EQ(delivered, 8);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(brindlex_hosted_bridge_release_audio(bridge.get(), audio), 0);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
