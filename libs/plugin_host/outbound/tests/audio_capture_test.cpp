#include "brindlex/plugin_host/outbound/audio_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace brindlex::plugin_host::outbound {
namespace {

// Waits (bounded) for the worker to have taken what was queued.
bool wait_for_retained(const OutboundAudioCapture& capture, std::size_t samples) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (capture.retained_audio().size() >= samples) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(OutboundAudioCapture, StartsOnlyAtSupportedRates) {
  struct RateCase {
    std::uint32_t rate;
    bool starts;
  };
  for (const RateCase& c : {RateCase{7'999, false}, RateCase{8'000, true}, RateCase{48'000, true},
                            RateCase{192'000, true}, RateCase{192'001, false}, RateCase{0, false}}) {
    auto started = outbound_audio_start_capture(c.rate);
    EXPECT_EQ(started.has_value(), c.starts) << c.rate;
    if (started) {
      EXPECT_TRUE(started->capture.worker_running());
      EXPECT_FALSE(started->capture.shared().active.load()) << "capture starts switched off";
    } else {
      EXPECT_EQ(started.error().text(), "Unsupported capture sample rate");
    }
  }
  EXPECT_EQ(outbound_queue_capacity(8'000), 36u);
  EXPECT_EQ(outbound_queue_capacity(48'000), 51u);
  EXPECT_EQ(outbound_queue_capacity(192'000), 107u);
}

TEST(OutboundAudioCapture, QueuesRecordsOnlyWhileActive) {
  auto started = outbound_audio_start_capture(48'000);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& [capture, producer] = *started;
  std::vector<float> left(1'100, 0.25F), right(1'100, -0.25F);

  EXPECT_EQ(producer.push_block(left, right), PushStatus::accepted);
  EXPECT_EQ(capture.shared().queued_frames.load(), 0u) << "off: nothing queued";
  EXPECT_EQ(producer.push_block(left, std::span<const float>(right).first(1'099)), PushStatus::refused);
  std::vector<float> too_long(8'193, 0.0F);
  EXPECT_EQ(producer.push_block(too_long, too_long), PushStatus::refused);

  outbound_audio_set_active(capture, true);
  EXPECT_EQ(capture.shared().generation.load(), 1u);
  EXPECT_EQ(producer.push_block(left, right), PushStatus::accepted);
  EXPECT_EQ(capture.shared().queued_frames.load(), 1'100u) << "three records of 512, 512 and 76 frames";
  ASSERT_TRUE(wait_for_retained(capture, 2'200));
  const std::vector<float> retained = capture.retained_audio();
  ASSERT_EQ(retained.size(), 2'200u);
  EXPECT_EQ(retained[0], 0.25F);
  EXPECT_EQ(retained[1], -0.25F);
  EXPECT_EQ(retained[2'199], -0.25F);

  outbound_audio_set_active(capture, true);
  EXPECT_EQ(capture.shared().generation.load(), 1u) << "the same value changes nothing";
  EXPECT_EQ(capture.retained_audio().size(), 2'200u);
  outbound_audio_set_active(capture, false);
  EXPECT_EQ(capture.shared().generation.load(), 2u);
  EXPECT_TRUE(capture.retained_audio().empty()) << "switching discards the retained audio";
}

TEST(OutboundAudioCapture, StopEndsTheWorkerOnceAndLeavesTheProducerWithoutConsumer) {
  auto started = outbound_audio_start_capture(8'000);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& [capture, producer] = *started;
  outbound_audio_set_active(capture, true);
  std::vector<float> block(256, 0.5F);
  EXPECT_EQ(producer.push_block(block, block), PushStatus::accepted);
  ASSERT_TRUE(wait_for_retained(capture, 512));

  outbound_audio_stop_capture(capture);
  EXPECT_FALSE(capture.worker_running());
  EXPECT_TRUE(capture.shared().stop.load());
  EXPECT_FALSE(capture.shared().active.load());
  EXPECT_EQ(capture.shared().generation.load(), 2u) << "it was on: switching off advanced the generation";
  EXPECT_TRUE(capture.retained_audio().empty());

  // The worker has gone with its queue end: switched on again, every record is dropped.
  outbound_audio_set_active(capture, true);
  const std::uint64_t queued = capture.shared().queued_frames.load();
  EXPECT_EQ(producer.push_block(block, block), PushStatus::accepted);
  EXPECT_EQ(capture.shared().queued_frames.load(), queued);
  EXPECT_EQ(capture.shared().dropped_frames.load(), 256u);

  outbound_audio_stop_capture(capture);
  EXPECT_FALSE(capture.worker_running());
  EXPECT_EQ(capture.shared().generation.load(), 4u) << "on again, then off by the second stop";
}

// Every release stops the worker first: once the handle is gone, so is the worker's queue end,
// whether it was idle in its sleep or capturing.
TEST(OutboundAudioCapture, ReleasingTheHandleEndsItsWorker) {
  for (bool active : {false, true}) {
    auto started = outbound_audio_start_capture(44'100);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    OutboundProducer producer = std::move(started->producer);
    if (active) outbound_audio_set_active(started->capture, true);
    EXPECT_TRUE(producer.consumer_alive());
    { OutboundAudioCapture released = std::move(started->capture); }
    EXPECT_FALSE(producer.consumer_alive()) << "active " << active;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::outbound
