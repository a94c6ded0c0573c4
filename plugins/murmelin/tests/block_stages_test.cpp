// The block's stages: MIDI to engine events, the keyboard's notes placed by their times and merged
// with the host's, the host's notes for the keyboard to show, the transport's stop, chunks,
// meters, the final mix and the tuner's delay line.
#include <gtest/gtest.h>

#include "brindlex/murmelin/block_stages.hpp"
#include "brindlex/test_support/realtime_probe.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::murmelin {
namespace {

// An event reduced to the fields the tests compare. all_channels is not among them, so a test that
// depends on it must check the event itself. In the expected rows, kind 0 is a press, 1 a release,
// 2 all notes off, 3 all sound off, 4 a controller, 5 the pitch wheel, 6 channel pressure and 7
// key pressure.
struct Record {
  std::uint32_t offset, kind;
  int data1, data2, channel;
  bool operator==(const Record&) const = default;
};

std::vector<Record> records(std::span<const MurmelinMidiEvent> events) {
  std::vector<Record> out;
  for (const MurmelinMidiEvent& e : events) out.push_back({e.offset, e.kind, e.data1, e.data2, e.channel});
  return out;
}
std::vector<Record> records(const BlockEvents& events, std::size_t count) { return records(std::span(events).first(count)); }

TEST(BlockMidi, MessagesBecomeEngineEvents) {
  juce::MidiBuffer midi;
  // A press with velocity 0 is a release in MIDI, so kind 1 is expected for it, while velocity 1
  // just after it is still a press.
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(0)), 3);
  midi.addEvent(juce::MidiMessage::noteOn(2, 61, static_cast<juce::uint8>(1)), 4);
  midi.addEvent(juce::MidiMessage::noteOff(1, 62), 5);
  // The wheel's 14 bits are split into two 7-bit halves, so 0x3FFF is expected as 127 and 127.
  midi.addEvent(juce::MidiMessage::pitchWheel(1, 0x3FFF), 6);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), 7);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 120, 0), 8);
  midi.addEvent(juce::MidiMessage::controllerEvent(16, 74, 99), 9);
  midi.addEvent(juce::MidiMessage::channelPressureChange(1, 50), 10);
  midi.addEvent(juce::MidiMessage::aftertouchChange(1, 64, 40), 11);
  // The program change and the system exclusive message after it have no engine event, so twelve
  // messages give ten records.
  midi.addEvent(juce::MidiMessage::programChange(1, 5), 12);
  const std::uint8_t sysex[] = {1, 2, 3};
  midi.addEvent(juce::MidiMessage::createSysExMessage(sysex, 3), 13);
  // Offset 900 lies past the block of 512 samples. The note is expected at 511, the last sample,
  // and not lost.
  midi.addEvent(juce::MidiMessage::noteOn(1, 70, static_cast<juce::uint8>(100)), 900);
  BlockEvents events;
  MidiLearn learn;
  learn.armed = true;
  const ConvertedMidi converted = convert_midi(midi, 512, events, learn);
  EXPECT_EQ(records(events, converted.count),
            (std::vector<Record>{{3, 1, 60, 0, 0}, {4, 0, 61, 1, 1}, {5, 1, 62, 0, 0}, {6, 5, 127, 127, 0}, {7, 2, 0, 0, 0},
                                 {8, 3, 0, 0, 0}, {9, 4, 74, 99, 15}, {10, 6, 0, 50, 0}, {11, 7, 64, 40, 0}, {511, 0, 70, 100, 0}}));
  // Controllers 123 and 120 arrive first but are channel mode messages, so the learned one is 74.
  // Learning disarms itself after one controller.
  EXPECT_TRUE(converted.learned);
  EXPECT_EQ(learn.learned_controller.load(), 74);
  EXPECT_FALSE(learn.armed.load());
}

TEST(BlockMidi, AFloodNeverCrowdsOutTheReleases) {
  juce::MidiBuffer midi;
  // More presses than a block can hold come before the releases. Without room held back for
  // releases they would fill the list, and the keys would sound on.
  for (int i = 0; i < 3000; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, i % 128, static_cast<juce::uint8>(90)), 0);
  for (int note = 0; note < 128; ++note) midi.addEvent(juce::MidiMessage::noteOff(1, note), 1);
  midi.addEvent(juce::MidiMessage::allNotesOff(1), 2);
  BlockEvents events;
  MidiLearn learn;
  ConvertedMidi converted = convert_midi(midi, 64, events, learn);
  // Presses stop at kMaxBlockEvents - kReleaseReserve. The 128 releases and the all-notes-off then
  // go into the reserve, which makes 129 more.
  EXPECT_EQ(converted.count, kMaxBlockEvents - kReleaseReserve + 129);
  EXPECT_EQ(events[converted.count - 1].kind, 2u);
  // Even after the flood there must be room for the stop. It is placed at the last sample, 63 of
  // 64, so it comes after the other events of the block.
  append_all_sound_off(events, converted, 64);
  EXPECT_EQ(events[converted.count - 1].kind, 3u);
  EXPECT_EQ(events[converted.count - 1].all_channels, 1);
  EXPECT_EQ(events[converted.count - 1].offset, 63u);
}

// The keyboard's notes spread over the block by the times they were played: the earliest at the
// first sample, the span to a millisecond past the latest stretched over the block.
TEST(KeyboardHandOff, NotesArePlacedByTheirTimes) {
  // One call on the hand-off, with its time in milliseconds. The steps run in the order given, and
  // their times decide the offsets.
  struct Step {
    int note;
    bool on;
    std::uint32_t time;
  };
  // With an earliest time t0 and a latest t1, an event at t lands at (t - t0) * samples / (t1 - t0
  // + 1), rounded. For ten milliseconds apart in 512 samples that is 10 * 512 / 11 = 465. The
  // extra millisecond keeps the latest event inside the block.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int samples;
    std::vector<Record> expected;
  };
  // In the half-second case the latest time is 10000, so the span starts at 9500. The note at 9000
  // is pulled to offset 0, and the last lands at 500 * 1002 / 501 = 1000. The two wrap cases both
  // lie 5 milliseconds apart over 600 samples, giving 5 * 600 / 6 = 500. They fail if the times
  // are subtracted without regard to wrapping at 2^32 or 2^22.
  const std::vector<Case> cases{
      {"one note at the start", {{60, true, 5000}}, 512, {{0, 0, 60, 64, 0}}},
      {"ten milliseconds apart", {{60, true, 1000}, {64, true, 1010}}, 512, {{0, 0, 60, 64, 0}, {465, 0, 64, 64, 0}}},
      // Key 64, played first, is looked at last; equal offsets keep the order keys are looked at.
      {"in time order, not key order",
       {{64, true, 1000}, {60, true, 1002}, {64, false, 1004}, {62, true, 1004}},
       500,
       {{0, 0, 64, 64, 0}, {200, 0, 60, 64, 0}, {400, 0, 62, 64, 0}, {400, 1, 64, 0, 0}}},
      {"a tap: its press and its release", {{67, true, 2000}, {67, false, 2003}}, 64, {{0, 0, 67, 64, 0}, {48, 1, 67, 0, 0}}},
      {"the same millisecond", {{60, true, 7}, {61, true, 7}}, 128, {{0, 0, 60, 64, 0}, {0, 0, 61, 64, 0}}},
      {"half a second at most", {{60, true, 0}, {61, true, 9000}, {62, true, 10000}}, 1002,
       {{0, 0, 60, 64, 0}, {0, 0, 61, 64, 0}, {1000, 0, 62, 64, 0}}},
      {"across the clock's wrap", {{60, true, 0xFFFFFFFEu}, {61, true, 3}}, 600, {{0, 0, 60, 64, 0}, {500, 0, 61, 64, 0}}},
      {"across the word's wrap", {{60, true, (1u << 22) - 2}, {61, true, (1u << 22) + 3}}, 600,
       {{0, 0, 60, 64, 0}, {500, 0, 61, 64, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardHandOff hand_off;
    for (const Step& step : c.steps) {
      if (step.on) {
        // The velocity goes in as a fraction, and 64 / 127 must come back as exactly 64. Channels
        // count from 1 here and from 0 in the records.
        hand_off.note_on(1, step.note, 64.0f / 127.0f, step.time);
      } else {
        hand_off.note_off(step.note, step.time);
      }
    }
    KeyboardHandOff::Records taken;
    const std::size_t count = hand_off.take(taken, c.samples);
    std::vector<Record> got;
    for (std::size_t i = 0; i < count; ++i) got.push_back({taken[i].offset, taken[i].kind, taken[i].data1, taken[i].data2, taken[i].channel});
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(hand_off.take(taken, c.samples), 0u) << "each change is taken once";
  }
}

// A key pressed again while held: its release and its new press at the new press's place.
TEST(KeyboardHandOff, APressAgainEndsTheHeldSoundWhereItIsPlayed) {
  KeyboardHandOff hand_off;
  KeyboardHandOff::Records taken;
  hand_off.note_on(2, 70, 0.25f, 100);
  // This take hands over the first press, so the hand-off knows key 70 as held when it is pressed
  // again below.
  ASSERT_EQ(hand_off.take(taken, 256), 1u);
  hand_off.note_on(3, 50, 1.0f, 200);
  hand_off.note_on(2, 70, 0.75f, 210);
  ASSERT_EQ(hand_off.take(taken, 256), 3u);
  // Key 50 at time 200 sets the start, so key 70 at 210 lands at 10 * 256 / 11 = 232.7, rounded to
  // 233. The release must stand before the press at that offset, or it would end the new sound.
  // Velocity 0.75 * 127 = 95.25 gives 95.
  EXPECT_EQ(records(std::span(taken).first(3)),
            (std::vector<Record>{{0, 0, 50, 127, 2}, {233, 1, 70, 0, 1}, {233, 0, 70, 95, 1}}));
}

// The message thread playing while the audio thread takes: per key the engine sees presses and
// releases in turn, never a release of a key it does not hold, every take in offset order within
// its block, and nothing held once every key is let go.
TEST(KeyboardHandOff, PlayingWhileTheBlocksTakeKeepsEachKeyInTurn) {
  KeyboardHandOff hand_off;
  std::atomic<bool> done{false};
  std::thread player([&] {
    std::uint32_t clock = 0;
    for (int round = 0; round < 20000; ++round) {
      // 37 and 128 have no common factor, so 128 rounds in a row touch each key once before one
      // repeats. The changes are thus spread over the whole keyboard while the other thread takes.
      const int note = (round * 37) % 128;
      // The clock advances by 0, 1 or 2, so some changes share a millisecond.
      hand_off.note_on(1 + round % 16, note, 0.5f, clock += static_cast<std::uint32_t>(round % 3));
      // In each fifth round the key is left held, so a later press of it has to end the old sound
      // first.
      if (round % 5 != 0) hand_off.note_off(note, clock += 1);
    }
    // This also lets go of keys that are already up. Those calls must not produce a release, which
    // the in_turn check would catch.
    for (int note = 0; note < 128; ++note) hand_off.note_off(note, clock);
    done = true;
  });
  std::array<bool, 128> sounding{};
  KeyboardHandOff::Records taken;
  bool in_turn = true;
  bool ordered = true;
  // The test's own thread stands in for the audio thread. sounding and the two flags are touched
  // just here and after the join, so they need no lock.
  const auto take = [&] {
    const std::size_t count = hand_off.take(taken, 64);
    for (std::size_t i = 0; i < count; ++i) {
      const MurmelinMidiEvent& e = taken[i];
      ordered = ordered && e.offset < 64 && (i == 0 || taken[i - 1].offset <= e.offset);
      bool& held = sounding[e.data1];
      // A press is right when the key was silent and a release when it was sounding. The flags
      // stay false after the first mistake, so one bad block in the whole run fails the test.
      in_turn = in_turn && (e.kind == 0 ? !held : held);
      held = e.kind == 0;
    }
  };
  while (!done) take();
  player.join();
  // The loop may end before the last changes are taken. This take, made after the join, collects
  // them; without it keys could still look held.
  take();
  EXPECT_TRUE(in_turn) << "a press of a sounding key, or a release of a silent one";
  EXPECT_TRUE(ordered);
  EXPECT_EQ(std::ranges::count(sounding, true), 0);
}

// The keyboard's records merge into the host's by offset, after the host's at the same offset;
// only the host's notes light the keys, on their channels, and their releases put them out.
TEST(BlockMidi, KeyboardNotesMergeByOffsetAndOnlyTheHostsLightTheKeys) {
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)), 0);
  midi.addEvent(juce::MidiMessage::noteOn(3, 60, static_cast<juce::uint8>(100)), 10);
  midi.addEvent(juce::MidiMessage::noteOn(2, 62, static_cast<juce::uint8>(90)), 20);
  midi.addEvent(juce::MidiMessage::noteOn(2, 64, static_cast<juce::uint8>(90)), 30);
  midi.addEvent(juce::MidiMessage::noteOff(2, 64), 40);
  // The records are already in offset order, as take gives them. Offset 20 also appears among the
  // host's notes, which tests the rule for ties.
  const std::vector<MurmelinMidiEvent> keyboard{{0, 0, 72, 80, 0, 0}, {20, 0, 74, 80, 0, 0}, {35, 1, 72, 0, 0, 0}, {63, 0, 76, 80, 0, 0}};
  BlockEvents events;
  MidiLearn learn;
  HostNotes shown;
  ConvertedMidi converted = convert_midi(midi, 64, events, learn, keyboard, &shown);
  EXPECT_EQ(records(events, converted.count),
            (std::vector<Record>{{0, 0, 60, 100, 0}, {0, 0, 72, 80, 0}, {10, 0, 60, 100, 2}, {20, 0, 62, 90, 1}, {20, 0, 74, 80, 0},
                                 {30, 0, 64, 90, 1}, {35, 1, 72, 0, 0}, {40, 1, 64, 0, 1}, {63, 0, 76, 80, 0}}));
  // Each key has a bit per channel, with bit 0 for channel 1. Key 60 is held on channels 1 and 3,
  // so it is 0b101, and key 62 on channel 2 is 0b10. Key 64 was released at 40 and stays dark.
  std::array<std::uint16_t, 128> lit{};
  lit[60] = 0b101;
  lit[62] = 0b10;
  EXPECT_EQ(shown.channels(), lit) << "the keyboard's own notes are not the host's";

  // All notes off on channel 3, all sound off on channel 2: each puts out its channel only.
  juce::MidiBuffer offs;
  offs.addEvent(juce::MidiMessage::allNotesOff(3), 0);
  converted = convert_midi(offs, 64, events, learn, {}, &shown);
  // Channel 3 is bit 2, so key 60 goes from 0b101 to 0b1 and key 62 on channel 2 stays lit.
  lit[60] = 0b1;
  EXPECT_EQ(shown.channels(), lit);
  offs.clear();
  offs.addEvent(juce::MidiMessage::allSoundOff(2), 0);
  converted = convert_midi(offs, 64, events, learn, {}, &shown);
  // Key 62 was held on channel 2 alone and goes dark. Key 60 on channel 1 stays lit, which leaves
  // something for the stop below to clear.
  lit[62] = 0;
  EXPECT_EQ(shown.channels(), lit);
  // The transport's stop, for all channels.
  shown.apply(MurmelinMidiEvent{63, 3, 0, 0, 0, 1});
  EXPECT_EQ(shown.channels(), (std::array<std::uint16_t, 128>{}));
}

TEST(BlockTransport, AStopGivesOneAllSoundOff) {
  TransportWatch watch;
  std::vector<bool> stops;
  // An empty optional means that the host gave no play state for the block. It is neither a stop
  // nor a start: the watch keeps the last known state, so playing, unknown, stopped still reports
  // a stop at the end.
  for (const std::optional<bool> playing : {std::optional(true), std::optional(true), std::optional(false), std::optional(false),
                                            std::optional<bool>(), std::optional(true), std::optional<bool>(), std::optional(false)}) {
    stops.push_back(watch.stopped(playing));
  }
  // The stop is reported once, at the change from playing to stopped; the second false in a row
  // gives nothing.
  EXPECT_EQ(stops, (std::vector<bool>{false, false, true, false, false, false, false, true}));
  // With no play state ever given, there was no playing to stop, so no block may silence the
  // notes.
  TransportWatch without_play_head;
  EXPECT_FALSE(without_play_head.stopped(std::nullopt) || without_play_head.stopped(std::nullopt));
}

TEST(BlockChunks, EventsReachTheirChunkRebased) {
  BlockEvents all{};
  all[0] = MurmelinMidiEvent{10, 0, 60, 100, 0, 0};
  all[1] = MurmelinMidiEvent{300, 1, 60, 0, 0, 0};
  all[2] = MurmelinMidiEvent{599, 3, 0, 0, 0, 1};
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> chunks;
  // The 600 samples are cut into chunks of 256, 256 and 88, and the last one is shorter than the
  // rest.
  for (std::uint32_t start = 0; start < 600; start += 256) {
    const std::uint32_t length = std::min<std::uint32_t>(256, 600 - start);
    BlockEvents chunk;
    const std::size_t count = select_chunk_events(std::span(all).first(3), start, length, chunk);
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < count; ++i) offsets.push_back(chunk[i].offset);
    chunks.emplace_back(length, offsets);
  }
  // Each offset is counted from its chunk's start: 300 - 256 = 44 and 599 - 512 = 87. The event at
  // 599 sits on the very last sample and must still be delivered.
  EXPECT_EQ(chunks, (std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{{256, {10}}, {256, {44}}, {88, {87}}}));
}

TEST(BlockMeters, TheInputPeakIgnoresWhatIsNotANumber) {
  Meters meters;
  const std::vector<float> left{0.1f, NAN, -0.5f};
  const std::vector<float> right{INFINITY, 0.2f, 0.0f};
  meter_input(left, right, meters);
  // The largest finite magnitude is 0.5, and 20 * log10(0.5) is -6.02 dB. The infinity must
  // neither raise the level nor set the clip flag.
  EXPECT_NEAR(meters.input_level_db.load(), -6.0206f, 1e-3);
  EXPECT_FALSE(meters.input_clipped.load());
  const std::vector<float> loud{1.0f};
  meter_input(loud, loud, meters);
  // A sample at exactly 1.0 already counts as clipped.
  EXPECT_TRUE(meters.input_clipped.load());
  const std::vector<float> silent{0.0f};
  meter_input(silent, silent, meters);
  // Silence has no finite level in decibels, so the meter is expected to read its floor of -120.
  EXPECT_EQ(meters.input_level_db.load(), -120.0f);
}

TEST(BlockOutput, AMixOfTwoIsLimitedAtOnceAndClipped) {
  OutputStage stage;
  stage.prepare(48000, 0, 1);
  const std::vector<float> silence(64, 0.0f), loud(64, 2.0f);
  std::vector<float> left(64), right(64);
  Meters meters;
  stage.process(OutputStage::Chunk{silence, silence, loud, loud, left.data(), right.data(), 0, 1, 0}, meters);
  // The mix is 0.4925 * 2 = 0.985, which is 0.035 above the knee at 0.95. tanh(0.7) is about
  // 0.604, so the output is about 0.95 + 0.030 = 0.980. As tanh stays below 1, the curve does not
  // pass 1.0.
  const float expected = 0.95f + 0.05f * std::tanh((0.4925f * 2.0f - 0.95f) / 0.05f);
  // The first sample is tested so that a limiter that needs time to react would fail.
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
  // A null right pointer asks for mono output. The sums are 0.2 + 0.4 on the left and 0.2 + 0 on
  // the right, and their mean is 0.4.
  stage.process(OutputStage::Chunk{voice, voice, engine_left, engine_right, mono.data(), nullptr, 1, 1, 0}, meters);
  EXPECT_NEAR(mono[10], ((0.2f + 0.4f) + 0.2f) / 2, 1e-6);
  EXPECT_FALSE(meters.output_limited.load());
  std::vector<float> left(64), right(64);
  // The last field is now 1, and the voice must be gone: just the engine's 0.4 and 0 remain.
  // Sample 10 is read, so the change has to be complete within the first few samples.
  stage.process(OutputStage::Chunk{voice, voice, engine_left, engine_right, left.data(), right.data(), 1, 1, 1}, meters);
  EXPECT_NEAR(left[10], 0.4f, 1e-6);
  EXPECT_EQ(right[10], 0.0f);
}

TEST(LiveTunerDelay, DelaysBothChannelsByTheBlockLength) {
  // The block is 40 milliseconds long: 48000 * 0.04 = 1920. A rate of 4000 is treated as 8000,
  // which gives 320. The interval is 10 milliseconds, 441 samples at 44100 Hz.
  EXPECT_EQ(tuner_block_length(48000), 1920u);
  EXPECT_EQ(tuner_block_length(4000), 320u);  // the tuner runs at 8 kHz at least
  EXPECT_EQ(tuner_interval(44100), 441u);
  TunerDelayLine delay;
  delay.prepare(5, 64);
  std::vector<float> left{1, 2, 3, 4, 5, 6, 7, 8}, right{-1, -2, -3, -4, -5, -6, -7, -8};
  // The buffers are changed in place. With a delay of 5, the first five outputs are the silence
  // the line starts with, and input 1 appears at index 5. The opposite signs would show channels
  // that were swapped or mixed.
  delay.process(left.data(), right.data(), left.size());
  EXPECT_EQ(left, (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(right, (std::vector<float>{0, 0, 0, 0, 0, -1, -2, -3}));
  // The line still holds the samples from 4 on. Without the reset, the next output would be 4 and
  // not 0.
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
  KeyboardHandOff hand_off;
  KeyboardHandOff::Records keyboard;
  HostNotes shown;
  // All 128 keys are pressed so that take has a change to hand over for each of them.
  for (int note = 0; note < 128; ++note) hand_off.note_on(1, note, 0.5f, static_cast<std::uint32_t>(note));
  // The probe is made after the setup, because the vectors, the MIDI buffer and the prepare calls
  // may allocate. The calls from here to the check are the ones a block makes on the audio thread,
  // and both counts must stay at zero.
  test_support::RealtimeProbe probe;
  const std::size_t keys = hand_off.take(keyboard, 256);
  ConvertedMidi converted = convert_midi(midi, 256, events, learn, std::span(keyboard).first(keys), &shown);
  append_all_sound_off(events, converted, 256);
  (void)select_chunk_events(std::span(events).first(converted.count), 0, 256, chunk);
  meter_input(in, in, meters);
  delay.process(out_left.data(), out_right.data(), 256);
  stage.process(OutputStage::Chunk{in, in, out_left, out_right, out_left.data(), out_right.data(), 1, 1, 0}, meters);
  EXPECT_EQ(probe.counts(), (test_support::RealtimeProbeCounts{0, 0}));
}

}  // namespace
}  // namespace brindlex::murmelin
