/*
 * Tests the path of outbound audio from the audio callback to a listener. A writer cuts stereo
 * input into blocks of up to 512 frames and queues them, a packet maker resamples them to 48 kHz
 * and packs 16-bit packets of 960 frames, and a reader picks the fresh packets after its cursor.
 * The stages meet in one shared OutboundCaptureState, whose enabled flag, generation and
 * pushed_frames decide which audio is still wanted. Where no capture is started, a test drives a
 * stage by itself and must set the state fields the other stages would have set before it makes
 * the call that reads them.
 */
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/test_support/outbound_reference.hpp"
#include "brindlex/test_support/realtime_probe.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_host::outbound {
namespace {

using Clock = std::chrono::steady_clock;

// A writer on a ring of our own, so the blocks it makes can be looked at.
struct BareWriter {
  explicit BareWriter(std::uint32_t rate, std::uint64_t capacity = 64)
      : state(std::make_shared<OutboundCaptureState>(rate)),
        ends(*audio_engine::make_realtime_queue<OutboundAudioBlock>(capacity)),
        writer(state, std::move(ends.producer)) {}
  // The order of these members matters: they are initialised as declared, and writer is built from
  // state and from the producer end moved out of ends. Afterwards only the consumer end in ends is
  // of use to a test.
  std::shared_ptr<OutboundCaptureState> state;
  audio_engine::RealtimeQueueEnds<OutboundAudioBlock> ends;
  OutboundAudioWriter writer;
};

// A test signal well inside full scale: two sines and a little of the rate's own frequency.
std::vector<float> signal(std::size_t frames, double cycles_a, double cycles_b) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Time is counted in frames, so the frequencies are cycles per frame: 1000.0 / 44100 gives a 1
    // kHz tone at that rate. The amplitudes add up to 0.75 at most, so the input itself stays
    // below full scale.
    const double t = static_cast<double>(i);
    out[i] = static_cast<float>(0.45 * std::sin(2 * std::numbers::pi * cycles_a * t) +
                                0.3 * std::sin(2 * std::numbers::pi * cycles_b * t + 0.7));
  }
  return out;
}

// Feeds whole input through a packet maker, 512 frames a block, as the worker would.
std::vector<OutboundAudioPacket> make_packets(std::uint32_t rate, const std::vector<float>& left,
                                              const std::vector<float>& right, std::shared_ptr<OutboundCaptureState>* kept = nullptr) {
  auto state = std::make_shared<OutboundCaptureState>(rate);
  state->enabled = true;
  OutboundPacketMaker maker(state);
  for (std::size_t start = 0; start < left.size(); start += 512) {
    // A fresh block each round leaves no samples of the previous one behind when the last block is
    // short. Its generation of 1 matches the one a new state starts with; another value would have
    // the maker drop it.
    OutboundAudioBlock block;
    block.generation = 1;
    block.start_frame = start;
    block.count = std::min<std::size_t>(512, left.size() - start);
    for (std::size_t i = 0; i < block.count; ++i) {
      block.frames[2 * i] = left[start + i];
      block.frames[2 * i + 1] = right[start + i];
    }
    // Plays the writer's part. The maker compares a block's position with this total to see how
    // late it is, so the total moves to the end of each block just before the block is taken.
    state->pushed_frames = start + block.count;
    maker.take_block(block);
  }
  // The state keeps only the newest 16 packets, so for long input the result does not begin at
  // sequence 1.
  std::vector<OutboundAudioPacket> packets(state->packets.begin(), state->packets.end());
  if (kept != nullptr) *kept = state;
  return packets;
}

TEST(OutboundAudioCapture, StartsOnlyAtSupportedRatesAndReportsItsCounters) {
  struct RateCase {
    std::uint32_t rate;
    bool starts;
  };
  // The supported range is 8,000 to 192,000 with both ends included; the cases stand on each side
  // of both limits, with zero as an extra.
  for (const RateCase& c : {RateCase{7'999, false}, RateCase{8'000, true}, RateCase{44'100, true},
                            RateCase{192'000, true}, RateCase{192'001, false}, RateCase{0, false}}) {
    auto started = outbound_audio_start_capture(c.rate);
    EXPECT_EQ(started.has_value(), c.starts) << c.rate;
    if (started) {
      EXPECT_TRUE(started->owner.worker_running());
      EXPECT_FALSE(started->owner.reader().state().enabled.load()) << "capture starts switched off";
      EXPECT_EQ(started->owner.reader().state().generation.load(), 1U);
    } else {
      EXPECT_EQ(started.error().text(), "Unsupported capture sample rate");
    }
  }
  // The four values agree with 200 ms of audio in 512-frame blocks, rounded up, plus 32 slots. At
  // 48 kHz that is 9,600 / 512, rounded up to 19, and 19 + 32 = 51; at 192 kHz it is 75 + 32 =
  // 107.
  EXPECT_EQ(outbound_queue_capacity(8'000), 36U);
  EXPECT_EQ(outbound_queue_capacity(44'100), 50U);
  EXPECT_EQ(outbound_queue_capacity(48'000), 51U);
  EXPECT_EQ(outbound_queue_capacity(192'000), 107U);

  // A reader needs only a state, so the counters can be checked with no worker changing them. The
  // report is compared as exact text, which makes the alphabetical key order part of what is
  // tested.
  OutboundCaptureReader reader(std::make_shared<OutboundCaptureState>(44'100));
  EXPECT_EQ(outbound_audio_counters(reader),
            R"({"callback_dropped_frames":0,"captured_frames":0,"channels":2,"clipped_samples":0,"codec":"pcm_s16le",)"
            R"("discarded_frames":0,"enabled":false,"encoded_bytes":0,"input_rate":44100,"output_rate":48000})");
  reader.state().callback_dropped_frames = 3;
  reader.state().captured_frames = 512;
  reader.state().clipped_samples = 7;
  reader.state().discarded_frames = 960;
  reader.state().encoded_bytes = 3840;
  // Switching on flips enabled but leaves the counters as they are: the values set just above are
  // still in the second report.
  outbound_audio_set_active(reader, true);
  EXPECT_EQ(outbound_audio_counters(reader),
            R"({"callback_dropped_frames":3,"captured_frames":512,"channels":2,"clipped_samples":7,"codec":"pcm_s16le",)"
            R"("discarded_frames":960,"enabled":true,"encoded_bytes":3840,"input_rate":44100,"output_rate":48000})");
}

TEST(OutboundAudioWriter, CutsBlocksCountsThemAndIgnoresMalformedPushes) {
  BareWriter bare(48'000, 2);
  std::vector<float> left(8'193, 0.5F), right(8'193, -0.5F);
  // The first push has sides of different length, the second has one frame more than 8,192. Each
  // is refused as a whole, so even the running total stays at zero.
  bare.writer.push_block(left.data(), 100, right.data(), 99);
  bare.writer.push_block(left.data(), 8'193, right.data(), 8'193);
  EXPECT_EQ(bare.state->pushed_frames.load(), 0U) << "malformed pushes change nothing";

  // The total must keep counting while off, because it gives later blocks their position. The
  // first block queued after switching on therefore starts at 300, not 0.
  bare.writer.push_block(left.data(), 300, right.data(), 300);
  EXPECT_EQ(bare.state->pushed_frames.load(), 300U) << "the total advances while off";
  EXPECT_FALSE(bare.ends.consumer.pop().has_value()) << "nothing queued while off";
  EXPECT_EQ(bare.state->captured_frames.load() + bare.state->callback_dropped_frames.load(), 0U);

  bare.state->enabled = true;
  bare.state->generation = 4;
  // 1,000 frames are cut into 512 and 488, so the second block starts at 300 + 512 = 812.
  bare.writer.push_block(left.data(), 1'000, right.data(), 1'000);
  // Popping both blocks also empties the two-slot ring, which the overflow step below relies on.
  auto first = bare.ends.consumer.pop();
  auto second = bare.ends.consumer.pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->start_frame, 300U);
  EXPECT_EQ(first->count, 512U);
  EXPECT_EQ(second->start_frame, 812U);
  EXPECT_EQ(second->count, 488U);
  EXPECT_EQ(second->generation, 4U);
  EXPECT_EQ(second->frames[2 * 487], 0.5F);
  EXPECT_EQ(second->frames[2 * 487 + 1], -0.5F);
  EXPECT_EQ(second->frames[2 * 488], 0.0F) << "pairs past the count are zero";
  EXPECT_EQ(bare.state->captured_frames.load(), 1'000U);

  // Two slots: the third of three blocks finds the ring full.
  bare.writer.push_block(left.data(), 1'100, right.data(), 1'100);
  // The push splits into 512, 512 and 76. Two blocks fit, giving 1,000 + 1,024 = 2,024 captured,
  // and the last 76 frames are dropped. The total still counts them, 300 + 1,000 + 1,100 = 2,400,
  // so a drop shows up later as a gap in start_frame.
  EXPECT_EQ(bare.state->captured_frames.load(), 2'024U);
  EXPECT_EQ(bare.state->callback_dropped_frames.load(), 76U);
  EXPECT_EQ(bare.state->pushed_frames.load(), 2'400U);

  // A worker gone: every block is dropped.
  { auto gone = std::move(bare.ends.consumer); }
  bare.writer.push_block(left.data(), 10, right.data(), 10);
  EXPECT_EQ(bare.state->callback_dropped_frames.load(), 86U);
}

TEST(OutboundAudioWriter, PushesWithoutAllocatingOrLocking) {
  auto started = outbound_audio_start_capture(48'000);
  ASSERT_TRUE(started) << started.error().text();
  outbound_audio_set_active(started->owner.reader(), true);
  // The input is built before the probe starts, so that its own allocations are not counted.
  std::vector<float> left(2'048, 0.1F), right(2'048, 0.2F);
  clap_test_host::lock_counter::reset();
  test_support::RealtimeProbeCounts counts;
  {
    clap_test_host::lock_counter::process_probe(true);
    const test_support::RealtimeProbe probe;
    // Each push makes four blocks, 32 in all. The queue has 51 slots at this rate, so the blocks
    // fit even if the worker takes none of them meanwhile.
    for (int i = 0; i < 8; ++i) started->writer.push_block(left.data(), 2'048, right.data(), 2'048);
    // The counts are copied out while the probe is alive and checked after its scope has closed,
    // which keeps the test macros out of the measured stretch.
    counts = probe.counts();
    clap_test_host::lock_counter::process_probe(false);
  }
  EXPECT_EQ(counts, test_support::RealtimeProbeCounts{});
  EXPECT_EQ(clap_test_host::lock_counter::counted(), 0U);
  EXPECT_EQ(started->owner.reader().state().pushed_frames.load(), 8U * 2'048U);
}

TEST(OutboundResampler, MatchesADoublePrecisionReferenceWithinOneStep) {
  // The three rates cover a ratio that is not whole, a reduction by four and an increase by six.
  // At 8 kHz the 7,000 and 15,000 Hz sines fold to lower tones, but the reference gets the same
  // samples, so the comparison still holds.
  for (const std::uint32_t rate : {44'100U, 192'000U, 8'000U}) {
    const std::size_t frames = rate / 2;
    const std::vector<float> left = signal(frames, 1000.0 / rate, 7000.0 / rate);
    const std::vector<float> right = signal(frames, 440.0 / rate, 15000.0 / rate);
    const std::vector<std::int16_t> reference = test_support::outbound_reference(rate, left, right);
    const std::vector<OutboundAudioPacket> packets = make_packets(rate, left, right);
    ASSERT_FALSE(packets.empty()) << rate;
    int worst = 0;
    for (const OutboundAudioPacket& packet : packets) {
      // Half a second can make up to 25 packets and only 16 are kept, so the place in the
      // reference comes from the sequence, which counts from 1, and not from the index in the
      // list.
      const std::size_t first = (packet.sequence - 1) * kPacketSamples;
      ASSERT_LE(first + kPacketSamples, reference.size());
      EXPECT_EQ(packet.start_frame, (packet.sequence - 1) * kPacketFrames) << rate;
      for (std::size_t i = 0; i < kPacketSamples; ++i) {
        worst = std::max(worst, std::abs(packet.samples[i] - reference[first + i]));
      }
    }
    EXPECT_LE(worst, 1) << rate;
  }
}

TEST(OutboundResampler, At48kHzIsThePhaseZeroFilter) {
  const std::vector<float> kernel = outbound_resampler_kernel(48'000);
  const std::vector<float> input = signal(4'000, 0.013, 0.21);
  std::vector<std::pair<double, float>> outputs;
  OutboundResampler resampler(48'000);
  resampler.reset(0);
  for (const float sample : input) {
    resampler.push_frame(sample, -sample, [&](double position, float left, float right) {
      // Both sides go through the same filter, so a mirrored input must come out exactly mirrored.
      // This lets the rest of the test look at the left side alone.
      EXPECT_EQ(right, -left);
      outputs.emplace_back(position, left);
    });
  }
  // An output at position k needs input up to frame k + 32, so the last 32 inputs yield none of
  // their own.
  ASSERT_EQ(outputs.size(), 4'000U - 32U);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    ASSERT_EQ(outputs[k].first, static_cast<double>(k)) << "whole positions only";
    double fir = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      // Tap i is applied to frame k - 31 + i, which puts tap 31 on the output's own frame. Frames
      // before 0 count as silence and are skipped.
      const auto index = static_cast<std::int64_t>(k) - 31 + static_cast<std::int64_t>(i);
      if (index >= 0) fir += static_cast<double>(kernel[i]) * input[static_cast<std::size_t>(index)];
    }
    ASSERT_NEAR(outputs[k].second, fir, 1e-6) << k;
  }
  double gain = 0;
  // The phase-zero taps are the first 64 entries. Their sum near 1 means a steady level passes
  // through unchanged.
  for (std::size_t i = 0; i < 64; ++i) gain += kernel[i];
  EXPECT_NEAR(gain, 1.0, 1e-6);
  // An ideal low-pass filter has a centre tap of twice its cutoff in cycles per frame: 2 * 0.46 =
  // 0.92.
  EXPECT_NEAR(kernel[31], 0.92, 0.01) << "the centre tap at a cutoff of 0.46";
}

TEST(OutboundPacketMaker, CompletesTheFirstPacketAtThe992ndFrame) {
  const auto clock = std::make_shared<base::ManualClock>();
  auto state = std::make_shared<OutboundCaptureState>(48'000, clock);
  state->enabled = true;
  OutboundPacketMaker maker(state);
  OutboundAudioBlock block;
  block.generation = 1;
  // Blocks of one frame show exactly which input completes the packet. Its last output is position
  // 959, which needs frame 959 + 32 = 991, the 992nd.
  for (std::uint64_t frame = 0; frame < 992; ++frame) {
    block.start_frame = frame;
    block.count = 1;
    block.frames[0] = block.frames[1] = 0.25F;
    state->pushed_frames = frame + 1;
    maker.take_block(block);
    ASSERT_EQ(state->last_sequence.load(), frame == 991 ? 1U : 0U) << frame;
  }
  ASSERT_EQ(state->packets.size(), 1U);
  EXPECT_EQ(state->packets.front().sequence, 1U);
  EXPECT_EQ(state->packets.front().start_frame, 0U);
  EXPECT_EQ(state->packets.front().samples.size(), kPacketSamples);
  // 960 frames of two channels at two bytes a sample make 3,840 bytes.
  EXPECT_EQ(state->encoded_bytes.load(), 3'840U);
  EXPECT_EQ(state->packets.front().produced_at, clock->now()) << "stamped on the capture's clock";
}

TEST(OutboundPacketMaker, DropsStaleBlocksAndRestartsAtGaps) {
  const std::vector<float> ones(512, 0.5F);
  auto block_at = [&](std::uint64_t start, std::uint64_t generation) {
    OutboundAudioBlock block;
    block.generation = generation;
    block.start_frame = start;
    block.count = 512;
    for (std::size_t i = 0; i < 1024; ++i) block.frames[i] = 0.5F;
    return block;
  };
  auto state = std::make_shared<OutboundCaptureState>(48'000);
  OutboundPacketMaker maker(state);
  state->pushed_frames = 512;
  maker.take_block(block_at(0, 1));
  EXPECT_EQ(state->last_sequence.load(), 0U) << "a block while off is dropped";

  state->enabled = true;
  state->generation = 2;
  maker.take_block(block_at(0, 1));
  EXPECT_EQ(state->discarded_frames.load(), 0U) << "an old generation is dropped uncounted";

  // More than 200 ms behind the writer: given up and counted.
  state->pushed_frames = 512 + 9'601;
  maker.take_block(block_at(0, 2));
  EXPECT_EQ(state->discarded_frames.load(), 512U);

  // 1536 frames in order give one packet; a jump loses the partial one and restarts there.
  state->pushed_frames = 10'000;
  // The 1,536 frames yield 1,536 - 32 = 1,504 outputs: one packet of 960 and 544 left over in a
  // partial one.
  for (std::uint64_t start = 8'000; start < 9'536; start += 512) maker.take_block(block_at(start, 2));
  ASSERT_EQ(state->packets.size(), 1U);
  EXPECT_EQ(state->packets.back().start_frame, 8'000U);
  state->pushed_frames = 12'000;
  // The jump from 9,536 to 10,000 drops the 544 leftover frames and starts the filter anew, so the
  // next packet begins at 10,000. The finished packet stays in the list and the sequence runs on
  // to 2.
  for (std::uint64_t start = 10'000; start < 11'536; start += 512) maker.take_block(block_at(start, 2));
  ASSERT_EQ(state->packets.size(), 2U);
  EXPECT_EQ(state->packets.back().start_frame, 10'000U);
  EXPECT_EQ(state->packets.back().sequence, 2U);

  // Beyond 16 retained packets the oldest go, 960 frames each.
  for (std::uint64_t start = 11'536; state->last_sequence.load() < 20; start += 512) {
    state->pushed_frames = start + 512;
    maker.take_block(block_at(start, 2));
  }
  EXPECT_EQ(state->packets.size(), 16U);
  EXPECT_EQ(state->packets.front().sequence, 5U);
  // The 512 come from the late block and the rest from packets 1 to 4, pushed out by the limit.
  // The partial packet lost at the gap is not in this count.
  EXPECT_EQ(state->discarded_frames.load(), 512U + 4U * 960U);
}

TEST(OutboundPacketMaker, TakesNonFiniteInputAsSilenceAndClampsOutput) {
  struct SampleCase {
    float value;
    std::int16_t sample;
    std::uint64_t clipped;
  };
  // Full scale is 32,767 on both sides, so -1.0 gives -32,767. Half a step rounds away from zero,
  // and a non-finite value becomes 0 but is counted as clipped.
  for (const SampleCase& c : {SampleCase{0.0F, 0, 0}, SampleCase{1.0F, 32'767, 0}, SampleCase{-1.0F, -32'767, 0},
                              SampleCase{1.5F, 32'767, 1}, SampleCase{-2.0F, -32'767, 1},
                              SampleCase{0.5F / 32'767.0F, 1, 0}, SampleCase{-0.5F / 32'767.0F, -1, 0},
                              SampleCase{std::numeric_limits<float>::quiet_NaN(), 0, 1},
                              SampleCase{std::numeric_limits<float>::infinity(), 0, 1}}) {
    std::uint64_t clipped = 0;
    EXPECT_EQ(outbound_sample(c.value, clipped), c.sample) << c.value;
    EXPECT_EQ(clipped, c.clipped) << c.value;
  }

  // 2,000 frames yield 1,968 outputs, hence two packets. The bad frames 1,000 and 1,001 fall in
  // the second one, which covers frames 960 to 1,919.
  std::vector<float> left(2'000, 0.25F), right(2'000, 3.0F);
  left[1'000] = std::numeric_limits<float>::quiet_NaN();
  left[1'001] = -std::numeric_limits<float>::infinity();
  std::shared_ptr<OutboundCaptureState> state;
  const auto packets = make_packets(48'000, left, right, &state);
  // The second run has plain zeros in the same places. Equal samples show that a bad value neither
  // spreads through the filter nor spoils later output.
  left[1'000] = left[1'001] = 0.0F;
  const auto silent = make_packets(48'000, left, right);
  ASSERT_EQ(packets.size(), 2U);
  ASSERT_EQ(silent.size(), 2U);
  EXPECT_EQ(packets[1].samples, silent[1].samples) << "the bad frames count as silence";
  EXPECT_EQ(packets[1].samples[2 * 500 + 1], 32'767);
  // Nearly every right output is clamped. The bound leaves room for the first few, where the
  // filter still reaches back into the silence before frame 0.
  EXPECT_GT(state->clipped_samples.load(), 1'800U) << "the right side is over full scale";
}

// Packets laid straight into the state, to read them back as a listener would.
struct Listened {
  Listened()
      : clock(std::make_shared<base::ManualClock>()),
        state(std::make_shared<OutboundCaptureState>(48'000, clock)),
        reader(state) {
    // Switching on raises the generation from 1 to 2, so add() reads it from the state instead of
    // assuming a number.
    outbound_audio_set_active(reader, true);
  }
  void add(std::uint64_t sequence, std::uint64_t start_frame, Clock::time_point produced_at) {
    OutboundAudioPacket packet;
    // Every sample holds its packet's sequence, so a test can tell from a chunk's samples which
    // packets it was made of.
    packet.samples.assign(kPacketSamples, static_cast<std::int16_t>(sequence));
    packet.produced_at = produced_at;
    packet.generation = state->generation.load();
    packet.sequence = sequence;
    packet.start_frame = start_frame;
    state->packets.push_back(std::move(packet));
    // Puts the write position at this packet's end. Tests that need another latency overwrite it
    // after the last add().
    state->pushed_frames = start_frame + kPacketFrames;
  }
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<OutboundCaptureState> state;
  OutboundCaptureReader reader;
};

TEST(OutboundAudioRead, APacketsFreshnessIsJudgedOnTheCapturesClock) {
  Listened listened;
  listened.add(1, 0, listened.clock->now());
  // This form of the read takes the time from the state's clock, so moving the manual clock is
  // enough to age the packet; the _at form used below is given the time instead.
  EXPECT_TRUE(outbound_audio_read_after(listened.reader, 0, {}, {}));
  listened.clock->advance(std::chrono::milliseconds(149));
  EXPECT_TRUE(outbound_audio_read_after(listened.reader, 0, {}, {}));
  listened.clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(outbound_audio_read_after(listened.reader, 0, {}, {})) << "150 ms old is no longer fresh";
}

TEST(OutboundAudioRead, SelectsFreshPacketsAfterTheCursor) {
  const Clock::time_point now = Clock::now();
  Listened listened;
  for (std::uint64_t sequence = 1; sequence <= 16; ++sequence) listened.add(sequence, (sequence - 1) * 960, now);
  const OutboundTag a{1, 2, 3}, b{9};

  // A reader this far back is only served while the writer is near; 320 ms behind it is not.
  EXPECT_FALSE(outbound_audio_read_after_at(listened.reader, 0, a, b, now));
  // With the writer at 5,760 frames, the chunk starting at 0 is 120 ms behind, inside the limit.
  // Sixteen packets are waiting but one read returns five, so a reader catches up by passing the
  // returned cursor back in.
  listened.state->pushed_frames = 6 * 960;
  auto chunk = outbound_audio_read_after_at(listened.reader, 0, a, b, now);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->cursor, 5U) << "the five oldest";
  EXPECT_EQ(chunk->start_frame, 0U);
  EXPECT_EQ(chunk->samples.size(), 5 * kPacketSamples);
  EXPECT_EQ(chunk->samples.back(), 5);
  EXPECT_EQ(chunk->tag_a, a);
  EXPECT_EQ(chunk->tag_b, b);
  EXPECT_EQ(chunk->latency_us, 120'000U);

  listened.state->pushed_frames = 16 * 960;
  // Packets 14 to 16 follow the cursor. The latency runs from the chunk's first frame to the write
  // position: 15,360 - 12,480 = 2,880 frames, or 60 ms.
  chunk = outbound_audio_read_after_at(listened.reader, 13, a, b, now);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->cursor, 16U);
  EXPECT_EQ(chunk->start_frame, 13U * 960U);
  EXPECT_EQ(chunk->latency_us, 60'000U) << "three packets behind the write position";

  EXPECT_FALSE(outbound_audio_read_after_at(listened.reader, 16, a, b, now)) << "nothing after the newest";
  // The largest possible cursor must also find nothing, which would fail if the search added one
  // to it and wrapped round to 0.
  EXPECT_FALSE(outbound_audio_read_after_at(listened.reader, std::numeric_limits<std::uint64_t>::max(), a, b, now));
  EXPECT_FALSE(outbound_audio_read_after_at(listened.reader, 13, a, b, now + std::chrono::milliseconds(150)))
      << "150 ms old is no longer fresh";
  EXPECT_TRUE(outbound_audio_read_after_at(listened.reader, 13, a, b, now + std::chrono::milliseconds(149)));
}

TEST(OutboundAudioRead, ReturnsTheLastContiguousRunWithinTheLatencyLimit) {
  const Clock::time_point now = Clock::now();
  Listened listened;
  listened.add(1, 0, now - std::chrono::milliseconds(200));  // stale
  listened.add(2, 960, now);
  listened.add(3, 1'920, now);
  listened.add(4, 9'000, now);  // a gap: the worker restarted
  listened.add(5, 9'960, now);
  // Packet 1 is too old, and packets 2 and 3 do not join up with 4, whose start is 9,000 and not
  // 2,880. The read returns the later run, 4 and 5, so a chunk never hides a gap inside it.
  auto chunk = outbound_audio_read_after_at(listened.reader, 0, {}, {}, now);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->start_frame, 9'000U);
  EXPECT_EQ(chunk->cursor, 5U);
  EXPECT_EQ(chunk->samples.size(), 2 * kPacketSamples);
  EXPECT_EQ(chunk->samples.front(), 4);

  // The writer 200 ms past the chunk is still in; a frame more is not.
  listened.state->pushed_frames = 9'000 + 9'600;
  EXPECT_EQ(outbound_audio_read_after_at(listened.reader, 3, {}, {}, now)->latency_us, 200'000U);
  listened.state->pushed_frames = 9'000 + 9'601;
  EXPECT_FALSE(outbound_audio_read_after_at(listened.reader, 3, {}, {}, now));
}

TEST(OutboundAudioRead, SwitchingStartsAFreshGeneration) {
  const Clock::time_point now = Clock::now();
  Listened listened;
  listened.add(1, 0, now);
  outbound_audio_set_active(listened.reader, true);
  EXPECT_EQ(listened.state->generation.load(), 2U) << "enabling an enabled capture changes nothing";
  EXPECT_EQ(listened.state->packets.size(), 1U);
  ASSERT_TRUE(outbound_audio_read_after_at(listened.reader, 0, {}, {}, now));

  outbound_audio_set_active(listened.reader, false);
  // Each real switch, off as well as on, raises the generation and empties the list: 2 becomes 3
  // here and 4 at the next switch.
  EXPECT_EQ(listened.state->generation.load(), 3U);
  EXPECT_TRUE(listened.state->packets.empty());
  listened.add(2, 960, now);
  EXPECT_FALSE(outbound_audio_read_after_at(listened.reader, 0, {}, {}, now)) << "nothing while off";
  outbound_audio_set_active(listened.reader, true);
  EXPECT_TRUE(listened.state->packets.empty()) << "switching on empties the list too";
  listened.add(3, 1'920, now);
  listened.add(4, 2'880, now);
  // Marks packet 3 as made before the last switch. Only packet 4 then counts, so the chunk starts
  // at 2,880.
  listened.state->packets.front().generation = 3;
  auto chunk = outbound_audio_read_after_at(listened.reader, 0, {}, {}, now);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->cursor, 4U) << "a packet of an old generation is skipped";
  EXPECT_EQ(chunk->start_frame, 2'880U);
}

TEST(OutboundAudioCapture, DeliversPushedAudioToAReaderAndStops) {
  auto started = outbound_audio_start_capture(48'000);
  ASSERT_TRUE(started) << started.error().text();
  const OutboundCaptureReader reader = started->owner.reader();
  outbound_audio_set_active(reader, true);
  const std::vector<float> left(256, 0.5F), right(256, -0.25F);
  std::vector<std::int16_t> heard;
  std::uint64_t cursor = 0;
  // Pushed in real time's order, a little at a time, so the worker is never 200 ms behind.
  for (int attempt = 0; attempt < 5'000 && heard.size() < 3 * kPacketSamples; ++attempt) {
    // Pushing stops at 4,096 frames, which is enough for the three packets wanted and well under
    // the 9,600 that would make the worker give blocks up.
    if (reader.state().pushed_frames.load() < 4'000) started->writer.push_block(left.data(), 256, right.data(), 256);
    if (auto chunk = outbound_audio_read_after(reader, cursor, {}, {})) {
      // Holds because nothing is lost and the capture was on from frame 0: after cursor n, the
      // next chunk starts at n * 960.
      EXPECT_EQ(chunk->start_frame, (cursor) * kPacketFrames);
      heard.insert(heard.end(), chunk->samples.begin(), chunk->samples.end());
      cursor = chunk->cursor;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A read may bring more than one packet at once.
  ASSERT_GE(heard.size(), 3 * kPacketSamples);
  EXPECT_EQ(heard.size() % kPacketSamples, 0u);
  // Frame 2,000 is far from the filter's start, so the level has settled: 0.5 * 32,767 is about
  // 16,384 and -0.25 * 32,767 about -8,192.
  EXPECT_NEAR(heard[2 * 2'000], 16'384, 1);
  EXPECT_NEAR(heard[2 * 2'000 + 1], -8'192, 1);

  outbound_capture_stop(started->owner);
  EXPECT_FALSE(started->owner.worker_running());
  outbound_capture_stop(started->owner);  // a second stop returns at once
  EXPECT_FALSE(reader.state().enabled.load());
  // The reader holds its own share of the state, so it can still be asked after the stop.
  EXPECT_FALSE(outbound_audio_read_after(reader, 0, {}, {})) << "the reader outlives the worker and finds nothing";
  const std::uint64_t pushed = reader.state().pushed_frames.load();
  started->writer.push_block(left.data(), 256, right.data(), 256);
  EXPECT_EQ(reader.state().pushed_frames.load(), pushed + 256) << "the writer may go on after the stop";
}

}  // namespace
}  // namespace brindlex::plugin_host::outbound
