// The broadcast of the processor's output with zam-plugins' ZamEQ2 nested: prepared for real-time
// playback at 44.1 kHz, the stream's 48 kHz packets are the rendered blocks converted by the
// double-precision reference; an offline render starts no stream.
#include "brindlex/processor/brindlex_processor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "brindlex/plugin_core/broadcast_stream.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/outbound_reference.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

namespace brindlex::processor {
namespace {

namespace outbound = plugin_host::outbound;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 44100;
constexpr int kBlock = 256;

juce::AudioBuffer<float> toneBlock(int block) {
  juce::AudioBuffer<float> buffer(2, kBlock);
  for (int sample = 0; sample < kBlock; ++sample) {
    const double t = (block * kBlock + sample) / kRate;
    buffer.setSample(0, sample, static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t)));
    buffer.setSample(1, sample, static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 3000 * t + 1)));
  }
  return buffer;
}

class BroadcastStream : public ::testing::Test {
 protected:
  void SetUp() override {
    juce::String error;
    ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/usr/lib/clap/ZamEQ2.clap", false), error)) << error;
    processor.setPlayConfigDetails(2, 2, kRate, kBlock);
  }
  juce::ScopedJuceInitialiser_GUI juce;
  BrindlexAudioProcessor processor;
};

TEST_F(BroadcastStream, ItsPacketsAreTheRenderedOutputConvertedTo48kHz) {
  processor.prepareToPlay(kRate, kBlock);
  const auto reader = plugin_core::broadcast_stream_reader(processor.broadcast());
  ASSERT_TRUE(reader.has_value()) << "a real-time preparation with an identity starts the stream";
  EXPECT_EQ(reader->state().input_rate, 44100u);
  outbound::outbound_audio_set_active(*reader, true);

  constexpr int kBlocks = 120;  // 0.7 s
  std::vector<float> left, right;
  std::vector<outbound::OutboundAudioChunk> chunks;
  std::uint64_t cursor = 0;
  // Freshness is judged at the previous read: every packet made since then is fresh, as it is at a
  // DAW's pace of 5.8 ms a block; a sanitizer build renders a block far slower than that.
  Clock::time_point previous_read = Clock::now();
  juce::MidiBuffer midi;
  for (int block = 0; block < kBlocks; ++block) {
    juce::AudioBuffer<float> buffer = toneBlock(block);
    processor.processBlock(buffer, midi);
    left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + kBlock);
    // The packets this much output makes, once the worker has taken it: waited for, as a DAW's
    // pace would give the worker its time.
    const std::uint64_t due = test_support::outbound_reference(44100, left, right).size() / outbound::kPacketSamples;
    (void)test_support::eventually([&] { return reader->state().last_sequence.load() >= due; }, std::chrono::seconds(10),
                                   std::chrono::microseconds(200));
    ASSERT_GE(reader->state().last_sequence.load(), due) << "block " << block;
    const Clock::time_point read_at = Clock::now();
    auto chunk = outbound::outbound_audio_read_after_at(*reader, cursor, {}, {}, previous_read);
    previous_read = read_at;
    if (chunk) {
      cursor = chunk->cursor;
      chunks.push_back(std::move(*chunk));
    }
  }
  const std::vector<std::int16_t> reference = test_support::outbound_reference(44100, left, right);
  ASSERT_GE(reference.size() / outbound::kPacketSamples, 30u);
  std::uint64_t expected_start = 0;
  int worst = 0;
  for (const auto& chunk : chunks) {
    ASSERT_EQ(chunk.start_frame, expected_start) << "one unbroken stream";
    ASSERT_LE(chunk.start_frame * 2 + chunk.samples.size(), reference.size());
    for (size_t i = 0; i < chunk.samples.size(); ++i) {
      worst = std::max(worst, std::abs(chunk.samples[i] - reference[chunk.start_frame * 2 + i]));
    }
    expected_start += chunk.samples.size() / 2;
  }
  EXPECT_EQ(cursor, reference.size() / outbound::kPacketSamples) << "every packet was read";
  EXPECT_LE(worst, 1);
  double energy = 0;
  for (const float sample : left) energy += sample * sample;
  EXPECT_GT(energy, 1.0) << "the equaliser passed the tone on";
  EXPECT_EQ(reader->state().callback_dropped_frames.load(), 0u);
  EXPECT_EQ(reader->state().captured_frames.load(), static_cast<std::uint64_t>(kBlocks * kBlock));
}

TEST_F(BroadcastStream, AnOfflineRenderStartsNone) {
  processor.setNonRealtime(true);
  processor.prepareToPlay(kRate, kBlock);
  EXPECT_FALSE(plugin_core::broadcast_stream_reader(processor.broadcast()).has_value());
  processor.setNonRealtime(false);
  processor.prepareToPlay(kRate, kBlock);
  EXPECT_TRUE(plugin_core::broadcast_stream_reader(processor.broadcast()).has_value());
}

// A broadcast whose mirror session cannot start (its folder is taken by a file) says why on the
// status line for as long as it stays off; the line goes once a broadcast starts.
TEST_F(BroadcastStream, OneThatCannotStartSaysWhyOnTheStatusLine) {
  const test_support::TemporaryFolder blocked("brindlex-broadcast-blocked");
  std::ofstream(blocked.path() / "daw-audio") << "not a folder";
  juce::MidiBuffer midi;
  juce::AudioBuffer<float> buffer = toneBlock(0);
  {
    const test_support::ScopedRuntimeDirectory runtime(blocked.path().string());
    processor.prepareToPlay(kRate, kBlock);
  }
  processor.processBlock(buffer, midi);
  EXPECT_FALSE(plugin_core::broadcast_stream_reader(processor.broadcast()).has_value());
  const juce::String status = processor.facets().hosted.hostedAudioStatusText();
  EXPECT_TRUE(status.startsWith("Brindlex broadcast could not start: ")) << status;
  EXPECT_GT(status.length(), juce::String("Brindlex broadcast could not start: .").length()) << "it says why";
  EXPECT_TRUE(status.endsWith(".")) << status;

  processor.prepareToPlay(kRate, kBlock);  // the program's own runtime directory
  buffer = toneBlock(1);
  processor.processBlock(buffer, midi);
  EXPECT_TRUE(plugin_core::broadcast_stream_reader(processor.broadcast()).has_value());
  EXPECT_FALSE(processor.facets().hosted.hostedAudioStatusText().contains("broadcast")) << processor.facets().hosted.hostedAudioStatusText();
}

}  // namespace
}  // namespace brindlex::processor
