// The block's stages: MIDI to engine events, the transport's stop, chunks, meters, the final mix
// and the tuner's delay line.
#include <gtest/gtest.h>

#include "brindlex/murmelin/block_stages.hpp"
#include "brindlex/test_support/realtime_probe.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::murmelin {
namespace {

struct Record {
  std::uint32_t offset, kind;
  int data1, data2, channel;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(const BlockEvents& events, std::size_t count) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({events[i].offset, events[i].kind, events[i].data1, events[i].data2, events[i].channel});
  return out;
}

TEST(BlockMidi, MessagesBecomeEngineEvents) {
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(0)), 3);
  midi.addEvent(juce::MidiMessage::noteOn(2, 61, static_cast<juce::uint8>(1)), 4);
  midi.addEvent(juce::MidiMessage::noteOff(1, 62), 5);
  midi.addEvent(juce::MidiMessage::pitchWheel(1, 0x3FFF), 6);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), 7);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 120, 0), 8);
  midi.addEvent(juce::MidiMessage::controllerEvent(16, 74, 99), 9);
  midi.addEvent(juce::MidiMessage::channelPressureChange(1, 50), 10);
  midi.addEvent(juce::MidiMessage::aftertouchChange(1, 64, 40), 11);
  midi.addEvent(juce::MidiMessage::programChange(1, 5), 12);
  const std::uint8_t sysex[] = {1, 2, 3};
  midi.addEvent(juce::MidiMessage::createSysExMessage(sysex, 3), 13);
  midi.addEvent(juce::MidiMessage::noteOn(1, 70, static_cast<juce::uint8>(100)), 900);
  BlockEvents events;
  MidiLearn learn;
  learn.armed = true;
  const ConvertedMidi converted = convert_midi(midi, 512, events, learn);
  EXPECT_EQ(records(events, converted.count),
            (std::vector<Record>{{3, 1, 60, 0, 0}, {4, 0, 61, 1, 1}, {5, 1, 62, 0, 0}, {6, 5, 127, 127, 0}, {7, 2, 0, 0, 0},
                                 {8, 3, 0, 0, 0}, {9, 4, 74, 99, 15}, {10, 6, 0, 50, 0}, {11, 7, 64, 40, 0}, {511, 0, 70, 100, 0}}));
  EXPECT_TRUE(converted.learned);
  EXPECT_EQ(learn.learned_controller.load(), 74);
  EXPECT_FALSE(learn.armed.load());
}

TEST(BlockMidi, AFloodNeverCrowdsOutTheReleases) {
  juce::MidiBuffer midi;
  for (int i = 0; i < 3000; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, i % 128, static_cast<juce::uint8>(90)), 0);
  for (int note = 0; note < 128; ++note) midi.addEvent(juce::MidiMessage::noteOff(1, note), 1);
  midi.addEvent(juce::MidiMessage::allNotesOff(1), 2);
  BlockEvents events;
  MidiLearn learn;
  ConvertedMidi converted = convert_midi(midi, 64, events, learn);
  EXPECT_EQ(converted.count, kMaxBlockEvents - kReleaseReserve + 129);
  EXPECT_EQ(events[converted.count - 1].kind, 2u);
  append_all_sound_off(events, converted, 64);
  EXPECT_EQ(events[converted.count - 1].kind, 3u);
  EXPECT_EQ(events[converted.count - 1].all_channels, 1);
  EXPECT_EQ(events[converted.count - 1].offset, 63u);
}

TEST(BlockTransport, AStopGivesOneAllSoundOff) {
  TransportWatch watch;
  std::vector<bool> stops;
  for (const std::optional<bool> playing : {std::optional(true), std::optional(true), std::optional(false), std::optional(false),
                                            std::optional<bool>(), std::optional(true), std::optional<bool>(), std::optional(false)}) {
    stops.push_back(watch.stopped(playing));
  }
  EXPECT_EQ(stops, (std::vector<bool>{false, false, true, false, false, false, false, true}));
  TransportWatch without_play_head;
  EXPECT_FALSE(without_play_head.stopped(std::nullopt) || without_play_head.stopped(std::nullopt));
}

TEST(BlockChunks, EventsReachTheirChunkRebased) {
  BlockEvents all{};
  all[0] = MurmelinMidiEvent{10, 0, 60, 100, 0, 0};
  all[1] = MurmelinMidiEvent{300, 1, 60, 0, 0, 0};
  all[2] = MurmelinMidiEvent{599, 3, 0, 0, 0, 1};
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> chunks;
  for (std::uint32_t start = 0; start < 600; start += 256) {
    const std::uint32_t length = std::min<std::uint32_t>(256, 600 - start);
    BlockEvents chunk;
    const std::size_t count = select_chunk_events(std::span(all).first(3), start, length, chunk);
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < count; ++i) offsets.push_back(chunk[i].offset);
    chunks.emplace_back(length, offsets);
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{{256, {10}}, {256, {44}}, {88, {87}}}));
}

TEST(BlockMeters, TheInputPeakIgnoresWhatIsNotANumber) {
  Meters meters;
  const std::vector<float> left{0.1f, NAN, -0.5f};
  const std::vector<float> right{INFINITY, 0.2f, 0.0f};
  meter_input(left, right, meters);
  EXPECT_NEAR(meters.input_level_db.load(), -6.0206f, 1e-3);
  EXPECT_FALSE(meters.input_clipped.load());
  const std::vector<float> loud{1.0f};
  meter_input(loud, loud, meters);
  EXPECT_TRUE(meters.input_clipped.load());
  const std::vector<float> silent{0.0f};
  meter_input(silent, silent, meters);
  EXPECT_EQ(meters.input_level_db.load(), -120.0f);
}

TEST(BlockOutput, AMixOfTwoIsLimitedAtOnceAndClipped) {
  OutputStage stage;
  stage.prepare(48000, 0, 1);
  const std::vector<float> silence(64, 0.0f), loud(64, 2.0f);
  std::vector<float> left(64), right(64);
  Meters meters;
  stage.process(OutputStage::Chunk{silence, silence, loud, loud, left.data(), right.data(), 0, 1, 0}, meters);
  const float expected = 0.95f + 0.05f * std::tanh((0.4925f * 2.0f - 0.95f) / 0.05f);
  EXPECT_NEAR(left[0], expected, 1e-5);
  for (float v : left) EXPECT_LE(std::fabs(v), 1.0f);
  EXPECT_TRUE(meters.output_limited.load());
  EXPECT_NEAR(meters.output_level_db.load(), 20 * std::log10(expected), 1e-3);
}

TEST(BlockOutput, MonoAveragesAndTheVocoderDucksTheVoice) {
  OutputStage stage;
  stage.prepare(48000, 1, 1);
  const std::vector<float> voice(64, 0.2f), engine_left(64, 0.4f), engine_right(64, 0.0f);
  std::vector<float> mono(64);
  Meters meters;
  stage.process(OutputStage::Chunk{voice, voice, engine_left, engine_right, mono.data(), nullptr, 1, 1, 0}, meters);
  EXPECT_NEAR(mono[10], ((0.2f + 0.4f) + 0.2f) / 2, 1e-6);
  EXPECT_FALSE(meters.output_limited.load());
  std::vector<float> left(64), right(64);
  stage.process(OutputStage::Chunk{voice, voice, engine_left, engine_right, left.data(), right.data(), 1, 1, 1}, meters);
  EXPECT_NEAR(left[10], 0.4f, 1e-6);
  EXPECT_EQ(right[10], 0.0f);
}

TEST(LiveTunerDelay, DelaysBothChannelsByTheBlockLength) {
  EXPECT_EQ(tuner_block_length(48000), 1920u);
  EXPECT_EQ(tuner_block_length(4000), 320u);  // the tuner runs at 8 kHz at least
  EXPECT_EQ(tuner_interval(44100), 441u);
  TunerDelayLine delay;
  delay.prepare(5, 64);
  std::vector<float> left{1, 2, 3, 4, 5, 6, 7, 8}, right{-1, -2, -3, -4, -5, -6, -7, -8};
  delay.process(left.data(), right.data(), left.size());
  EXPECT_EQ(left, (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(right, (std::vector<float>{0, 0, 0, 0, 0, -1, -2, -3}));
  delay.reset();
  std::vector<float> one{9}, other{9};
  delay.process(one.data(), other.data(), 1);
  EXPECT_EQ(one[0], 0.0f);
}

TEST(BlockStages, AllocateNothing) {
  juce::MidiBuffer midi;
  for (int i = 0; i < 100; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(90)), i);
  BlockEvents events, chunk;
  MidiLearn learn;
  OutputStage stage;
  stage.prepare(48000, 1, 1);
  TunerDelayLine delay;
  delay.prepare(1920, 512);
  std::vector<float> in(256, 0.3f), out_left(256), out_right(256);
  Meters meters;
  test_support::RealtimeProbe probe;
  ConvertedMidi converted = convert_midi(midi, 256, events, learn);
  append_all_sound_off(events, converted, 256);
  (void)select_chunk_events(std::span(events).first(converted.count), 0, 256, chunk);
  meter_input(in, in, meters);
  delay.process(out_left.data(), out_right.data(), 256);
  stage.process(OutputStage::Chunk{in, in, out_left, out_right, out_left.data(), out_right.data(), 1, 1, 0}, meters);
  EXPECT_EQ(probe.counts(), (test_support::RealtimeProbeCounts{0, 0}));
}

}  // namespace
}  // namespace brindlex::murmelin
