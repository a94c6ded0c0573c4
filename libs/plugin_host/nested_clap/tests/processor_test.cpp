/*
 * Drives scripted in-process CLAP plugins through the nested audio processor and compares what
 * comes back. A test builds an instance with make_instance, gets a processor from
 * nested_clap_activate, runs blocks through it and moves it back into nested_clap_deactivate. The
 * fixture's script is the shared state between test and plugin: switches set on it change how the
 * plugin behaves, and its records show which events and calls arrived. Port layouts have to be
 * scripted before the instance is built, the other switches are set on the live instance. The last
 * part renders the same notes with and without the host in between, then tests parameter flushes
 * outside a block.
 */
#include "brindlex/plugin_host/nested_clap/processor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "drained_event.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureScript;
using test_plugins::fixture_entry;
using test_plugins::fixture_script;
using test_plugins::kEffectId;
using test_plugins::kInstrumentId;

// The loaded entry is moved into the instance, and the caller owns the result. The plugin id picks
// the effect, which has audio inputs, or the instrument, which the tests activate with none.
std::unique_ptr<NestedClapInstance> make_instance(const char* plugin_id, bool insert = false,
                                                  const std::function<void(FixtureScript&)>& before = {}) {
  auto entry = LoadedClapEntry::initialise(fixture_entry(), "in-process fixtures");
  EXPECT_TRUE(entry.has_value());
  NestedClapLoadRequest request{"in-process fixtures", "test-instance", std::string(plugin_id), false, {}};
  auto instance = NestedClapInstance::create_with_entry(std::move(*entry), request, insert, "in-process fixtures");
  EXPECT_TRUE(instance.has_value()) << instance.error().text();
  if (before) {
    before(*fixture_script(&(*instance)->plugin()));
  }
  return std::move(*instance);
}

// Returns a reference to the live script, not a copy, so a switch set through it takes effect in
// the next block and its records can be read after one.
FixtureScript& script_of(const NestedClapInstance& instance) { return *fixture_script(&instance.plugin()); }

// Stereo blocks of a given length with a recognisable input.
struct Block {
  // The input is a ramp that differs by channel and frame, so swapped channels or shifted frames
  // show up: channel 1, frame 5 holds 0.2 + 0.005 = 0.205. Outputs start at 9.0, far above the
  // ramp at the block sizes used here, so samples that were not written stand out.
  explicit Block(std::uint64_t frames, std::size_t inputs = 2, std::size_t outputs = 2)
      : input_samples(inputs, std::vector<float>(frames)), output_samples(outputs, std::vector<float>(frames, 9.0F)) {
    for (std::size_t channel = 0; channel < inputs; ++channel) {
      for (std::uint64_t frame = 0; frame < frames; ++frame) {
        input_samples[channel][frame] = static_cast<float>(channel + 1) * 0.1F + static_cast<float>(frame) * 0.001F;
      }
    }
    // The views point into the sample vectors, so those must not be resized afterwards. A copied
    // Block would still refer to the samples of the one it was copied from.
    for (auto& samples : input_samples) {
      in.push_back(InputChannel{samples.data(), samples.size()});
    }
    for (auto& samples : output_samples) {
      out.push_back(OutputChannel{samples.data(), samples.size()});
    }
  }
  std::vector<std::vector<float>> input_samples;
  std::vector<std::vector<float>> output_samples;
  std::vector<InputChannel> in;
  std::vector<OutputChannel> out;
};

// Folds success and failure into one string so that a table can expect either. The number is the
// host's own status and not the raw CLAP code: the instrument returns CLAP_PROCESS_CONTINUE, which
// is 1, in direct_render, while its blocks report "status 0" here.
std::string outcome(const base::Result<std::uint8_t, NestedClapError>& result) {
  return result ? "status " + std::to_string(*result) : result.error().text();
}

TEST(NestedActivation, RefusesBoundsAndASecondActivation) {
  // NaN compares false with every number, so a check for "zero or less" alone would let it
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    NestedActivation activation;
    std::string text;
  };
  const std::string rate = "nested sample rate must be finite and positive";
  const std::string frames = "nested frame bounds must fit 1..=8192";
  const std::string channels = "nested channel counts must fit 0..=64 inputs and 1..=64 outputs";
  // The values run sample rate, minimum frames, maximum frames, inputs, outputs. 513 with 512
  // fails because the minimum exceeds the maximum, although both fit 1..=8192. The last row sits
  // on the upper frame and output limits and shows that zero inputs are allowed while zero outputs
  // are not.
  const Case cases[] = {
      {{0.0, 1, 512, 2, 2, false}, rate},      {{nan, 1, 512, 2, 2, false}, rate},
      {{-44100.0, 1, 512, 2, 2, false}, rate}, {{48000.0, 1, 8193, 2, 2, false}, frames},
      {{48000.0, 0, 512, 2, 2, false}, frames}, {{48000.0, 513, 512, 2, 2, false}, frames},
      {{48000.0, 1, 512, 2, 0, false}, channels}, {{48000.0, 1, 512, 65, 2, false}, channels},
      {{48000.0, 1, 512, 2, 65, false}, channels}, {{48000.0, 8192, 8192, 0, 64, true}, "ok"},
  };
  for (const Case& test : cases) {
    auto bounds = nested_validate_bounds(test.activation);
    EXPECT_EQ(bounds ? std::string("ok") : bounds.error().text(), test.text);
    if (!bounds) {
      EXPECT_EQ(bounds.error().kind, NestedClapError::Kind::invalid_argument) << test.text;
    }
  }
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  EXPECT_TRUE(instance->processing_active());
  // The refusal must leave the first activation intact: its processor is still accepted by the
  // deactivation below.
  auto second = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "nested CLAP instance is already active");
  EXPECT_EQ(second.error().kind, NestedClapError::Kind::wrong_state);
  // Deactivation takes the processor back by move, which returns the audio parts to the instance
  // for a later activation.
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  EXPECT_FALSE(instance->processing_active());
  // Activation can follow deactivation: the audio parts came back.
  auto again = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*again)).has_value());
}

// Describes a main port without an in-place partner. The struct is zeroed first, so the port type
// stays null, and snprintf cuts a long name to the fixed array and terminates it.
clap_audio_port_info_t port(clap_id id, const char* name, std::uint32_t channels) {
  clap_audio_port_info_t info{};
  info.id = id;
  std::snprintf(info.name, sizeof(info.name), "%s", name);
  info.flags = CLAP_AUDIO_PORT_IS_MAIN;
  info.channel_count = channels;
  info.in_place_pair = CLAP_INVALID_ID;
  return info;
}

TEST(NestedActivation, ALayoutErrorLeavesThePluginUnactivated) {
  // The script applies to the fixture created next, so this has to come before make_instance. A
  // port with 0 channels is reported with the same text as one with more than 64.
  test_plugins::script_next_fixture([](FixtureScript& s) { s.audio_outputs = {port(5, "Empty", 0)}; });
  auto instance = make_instance(kEffectId);
  // Building the instance succeeded with this layout; the error appears at activation.
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_FALSE(processor.has_value());
  EXPECT_EQ(processor.error().text(), "plugin port 'Empty' exceeds the 64-channel bound");
  // The layout is checked before the plugin's own activate is called, so there is no plugin
  // activation to undo.
  EXPECT_EQ(script_of(*instance).activate_calls.load(), 0);
  EXPECT_FALSE(instance->processing_active());
}

TEST(NestedProcessing, PassesAudioAndChecksEveryBlockAgainstItsActivation) {
  auto instance = make_instance(kEffectId);
  NestedActivation activation{};
  // A small maximum lets a block of 65 frames cross the limit.
  activation.maximum_frames = 64;
  auto processor = nested_clap_activate(*instance, activation);
  ASSERT_TRUE(processor.has_value());
  NestedAudioProcessor& audio = **processor;
  const BlockTransport transport{};

  Block block(64);
  EXPECT_EQ(outcome(audio.nested_clap_process_block(block.in, block.out, {}, transport)), "status 0");
  EXPECT_EQ(block.output_samples, block.input_samples) << "0 dB gain passes the input unchanged";
  // The steady time counts processed frames: one block of 64 has run.
  EXPECT_EQ(audio.steady_time(), 64U);

  const std::string bounds = "nested CLAP block violates its activation bounds";
  struct Case {
    std::string name;
    std::uint64_t frames;
    std::size_t inputs;
    std::size_t outputs;
    std::vector<BlockMidiEvent> midi;
    std::string outcome;
  };
  // All rows run on the same processor, so the two that succeed at the end also show that refused
  // blocks leave it usable. The row with 65 frames and three outputs breaks two rules and expects
  // the channel text, so the channel count is checked before the length. In a block of 32 frames a
  // MIDI time may be 0 to 31. One event over the limit of 256 refuses the whole block instead of
  // dropping the surplus.
  const Case cases[] = {
      {"one frame more", 65, 2, 2, {}, bounds},
      {"no frames", 0, 2, 2, {}, bounds},
      {"one output less", 64, 2, 1, {}, "nested CLAP channel count changed after activation"},
      {"one output more and too long", 65, 2, 3, {}, "nested CLAP channel count changed after activation"},
      {"mono input", 32, 1, 2, {}, "nested CLAP channel count changed after activation"},
      {"MIDI at the block's end", 32, 2, 2, {{32, 3, {0x90, 60, 100}, 0}}, bounds},
      {"MIDI before the block", 32, 2, 2, {{-1, 3, {0x90, 60, 100}, 0}}, bounds},
      {"MIDI of length 0", 32, 2, 2, {{0, 0, {0x90, 60, 100}, 0}}, bounds},
      {"MIDI of length 4", 32, 2, 2, {{0, 4, {0x90, 60, 100}, 0}}, bounds},
      {"257 MIDI events", 32, 2, 2, std::vector<BlockMidiEvent>(257, {0, 3, {0xB0, 1, 1}, 0}), bounds},
      {"256 MIDI events", 32, 2, 2, std::vector<BlockMidiEvent>(256, {0, 3, {0xB0, 1, 1}, 0}), "status 0"},
      {"one frame", 1, 2, 2, {}, "status 0"},
  };
  for (const Case& test : cases) {
    Block odd(test.frames, test.inputs, test.outputs);
    EXPECT_EQ(outcome(audio.nested_clap_process_block(odd.in, odd.out, test.midi, transport)), test.outcome)
        << test.name;
  }
  Block mismatched(32);
  // Shortens the view and leaves the samples alone: the channels of one block must agree in
  // length, here 32 against 31.
  mismatched.out[1].length = 31;
  EXPECT_EQ(outcome(audio.nested_clap_process_block(mismatched.in, mismatched.out, {}, transport)), bounds);
  BlockTransport broken{};
  // Marking the transport valid makes its values count: a tempo of 0 now refuses a block that
  // passed with the default transport.
  broken.valid = 1;
  broken.tempo = 0.0;
  EXPECT_EQ(outcome(audio.nested_clap_process_block(block.in, block.out, {}, broken)), bounds);
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, AdaptsChannelCountsBetweenTheDawAndThePorts) {
  // A mono effect under a stereo DAW track: it hears (L + R) / 2, and both DAW channels get its
  // output.
  test_plugins::script_next_fixture([](FixtureScript& s) {
    // The plugin gets one channel each way while the default activation keeps the DAW side at two.
    s.audio_inputs = {port(2, "Mono In", 1)};
    s.audio_outputs = {port(3, "Mono Out", 1)};
  });
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  Block block(32);
  ASSERT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})), "status 0");
  for (std::size_t frame = 0; frame < 32; ++frame) {
    // Frame 0 gives (0.1 + 0.2) * 0.5 = 0.15. The comparison is exact, so the adapter has to
    // arrive at the same float.
    const float mixed = (block.input_samples[0][frame] + block.input_samples[1][frame]) * 0.5F;
    ASSERT_EQ(block.output_samples[0][frame], mixed) << frame;
    ASSERT_EQ(block.output_samples[1][frame], mixed) << frame;
  }
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());

  // One DAW channel into a stereo plugin: both plugin channels get it; a stereo plugin into one DAW
  // channel: the average.
  auto stereo = make_instance(kEffectId);
  // The activation carries the DAW's counts, one in and one out; the fixture keeps its stereo
  // ports.
  auto mono_track = nested_clap_activate(*stereo, NestedActivation{48000.0, 1, 64, 1, 1, false});
  ASSERT_TRUE(mono_track.has_value());
  Block one(16, 1, 1);
  ASSERT_EQ(outcome((*mono_track)->nested_clap_process_block(one.in, one.out, {}, BlockTransport{})), "status 0");
  // Both plugin channels carry the same sample x, and (x + x) * 0.5 is x again, so the round trip
  // at 0 dB is exact.
  EXPECT_EQ(one.output_samples[0], one.input_samples[0]);
  ASSERT_TRUE(nested_clap_deactivate(*stereo, std::move(*mono_track)).has_value());
}

TEST(NestedProcessing, HostChangesReachThePluginInTheirBlockAsEvents) {
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  ParameterMailbox& mailbox = *instance->mailbox();
  // Gain is exposed position 0: -24..6 dB; 0.6 is -6 dB.
  ASSERT_TRUE(mailbox.param_mailbox_write(0, 0.6F, GesturePhase::end));
  Block block(32);
  ASSERT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})), "status 0");
  const auto& seen = script_of(*instance).seen_events;
  // One mailbox write becomes two events: the new value, then the gesture end that its phase asked
  // for.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].type, CLAP_EVENT_PARAM_VALUE);
  EXPECT_EQ(seen[0].subject, test_plugins::kGain);
  // The expected value starts from 0.6F widened to double, since the float is not exactly 0.6: -24
  // + 30 * 0.6 is about -6 dB.
  EXPECT_DOUBLE_EQ(seen[0].value, -24.0 + 30.0 * static_cast<double>(0.6F));
  EXPECT_EQ(seen[1].type, CLAP_EVENT_PARAM_GESTURE_END);
  // -6 dB is a factor of about 0.501, so the sample 0.205 on channel 1 at frame 5 comes out near
  // 0.103.
  const float gain = static_cast<float>(std::pow(10.0, seen[0].value / 20.0));
  EXPECT_EQ(block.output_samples[1][5], block.input_samples[1][5] * gain) << "applied in the block it was sent in";
  // The counter stands at 1 although the write gave the plugin two events.
  EXPECT_EQ(instance->parameter_change_counter().load(), 1U);
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, MapsMidiToTheChosenNoteDialect) {
  auto instance = make_instance(kInstrumentId);  // note input supports CLAP and MIDI: driven in MIDI
  ASSERT_TRUE(instance->note_input().has_value());
  EXPECT_EQ(instance->note_input()->dialect, NoteDialect::midi);
  EXPECT_TRUE(instance->instrument());
  // An instrument can be activated with zero inputs; its blocks then carry no input channels.
  auto processor = nested_clap_activate(*instance, NestedActivation{48000.0, 1, 512, 0, 2, false});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  Block block(128, 0, 2);
  // The events are listed out of order on purpose, time 10 before time 2. CLAP requires an input
  // list sorted by time, so the processor has to sort them.
  const std::vector<BlockMidiEvent> midi{{10, 3, {0x91, 69, 127}, 0}, {2, 3, {0xB0, 7, 64}, 0}};
  ASSERT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, midi, BlockTransport{})), "status 0");
  const auto& seen = script_of(*instance).seen_events;
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].time, 2U) << "sorted by time";
  // For MIDI the subject packs the three bytes into one number, status byte highest: 0xB0, 7, 64
  // becomes 0xB00740.
  EXPECT_EQ(seen[0].subject, 0xB0 << 16 | 7 << 8 | 64);
  EXPECT_EQ(seen[1].type, CLAP_EVENT_MIDI);
  EXPECT_EQ(seen[1].subject, 0x91 << 16 | 69 << 8 | 127);
  // Frame 100 lies well after the note-on at frame 10.
  EXPECT_NE(block.output_samples[0][100], 0.0F) << "the note sounds";
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, PluginOutputEventsWriteTheFromPluginHalf) {
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  FixtureScript& script = script_of(*instance);
  // Builds a parameter value event at time 0. The size defaults to the real struct size and can be
  // overridden to forge a header that does not match.
  auto value = [](clap_id id, double v, std::uint32_t flags, std::uint32_t size = sizeof(clap_event_param_value_t)) {
    clap_event_param_value_t event{};
    event.header = {size, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, flags};
    event.param_id = id;
    event.value = v;
    return event;
  };
  clap_event_param_gesture_t begin{};
  begin.header = {sizeof(begin), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0};
  begin.param_id = CLAP_INVALID_ID;
  script.output_gestures = {begin};
  // The fixture emits these during the block, and the processor has to filter them before they
  // reach the mailbox.
  script.output_values = {value(test_plugins::kGain, 50.0, CLAP_EVENT_IS_LIVE),              // clamped to 6
                          value(test_plugins::kPhase, std::nan(""), CLAP_EVENT_IS_LIVE),     // dropped
                          value(test_plugins::kSteps, 4.0, 0, 48),                           // wrong size
                          value(test_plugins::kSteps, 4.0, 0)};
  Block block(16);
  ASSERT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})), "status 0");
  // Three events count as changes: the invalid-id gesture begin and the two live values (the NaN
  // one counts before it is dropped); the value without the live flag does not.
  EXPECT_EQ(instance->parameter_change_counter().load(), 3U);
  // The reader is made after the block and still finds the values the plugin wrote during it.
  auto reader = instance->mailbox()->make_reader();
  std::vector<std::pair<std::uint64_t, float>> events;
  while (const auto event = drained_event(*instance->mailbox(), reader)) {
    events.emplace_back(event->position, event->value);
  }
  // Values arrive normalised by exposed position: gain clamped to 6 dB gives (6 + 24) / 30 = 1,
  // and 4 on the 0..8 steps gives 0.5. The steps value has no live flag, so it reaches the mailbox
  // without having been counted as a change.
  EXPECT_EQ(events, (std::vector<std::pair<std::uint64_t, float>>{{0, 1.0F}, {1, 0.5F}}));
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, ALockRefusedInsideTheBlockFailsIt) {
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  // Makes the fixture register a timer from inside its process call, where the host refuses to
  // take the lock.
  script_of(*instance).register_timer_in_process = true;
  Block block(16);
  EXPECT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})),
            "nested CLAP callback crossed the real-time safety boundary");
  // The refused registration left no timer behind.
  EXPECT_EQ(instance->host_shared().timer_count(), 0U);
  // The failure belongs to that one block: once the plugin stops asking, the next block succeeds
  // on the same processor.
  script_of(*instance).register_timer_in_process = false;
  EXPECT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})), "status 0");
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, VoiceNotesAreHeldForTwoSecondsOfFrames) {
  auto instance = make_instance(kInstrumentId);
  // At 48,000 frames a second the two seconds are 96,000 frames.
  auto processor = nested_clap_activate(*instance, NestedActivation{48000.0, 1, 512, 0, 2, false});
  ASSERT_TRUE(processor.has_value());
  FixtureScript& script = script_of(*instance);
  auto push = [&instance](std::uint8_t note, std::uint8_t velocity) {
    auto pushed = instance->voice().notes().push(note, velocity);
    return pushed ? std::string("ok") : pushed.error().text();
  };
  // Note and velocity are MIDI data bytes and end at 127, so 128 is refused in either place.
  EXPECT_EQ(push(128, 1), "Invalid voice note");
  EXPECT_EQ(push(1, 128), "Invalid voice note");
  // Counts what each block handed the plugin: note-ons and note-offs of key 60 on channel 16.
  auto run = [&](int blocks) {
    int ons = 0;
    int offs = 0;
    Block block(480, 0, 2);  // 100 blocks make one second
    for (int i = 0; i < blocks; ++i) {
      EXPECT_TRUE((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{}).has_value());
      // The fixture's record covers the latest call alone. If it grew from block to block, the
      // single note-on would be counted again in each later block.
      for (const auto& seen : script.seen_events) {
        // 0x9F is a note-on and 0x8F a note-off on channel 16. The release is expected with
        // velocity 0, so its lowest byte is empty.
        ons += seen.subject == (0x9F << 16 | 60 << 8 | 100) ? 1 : 0;
        offs += seen.subject == (0x8F << 16 | 60 << 8) ? 1 : 0;
      }
    }
    return std::pair{ons, offs};
  };
  ASSERT_EQ(push(60, 100), "ok");
  // 150 blocks of 480 are 72,000 frames, short of 96,000, so the key is still held.
  EXPECT_EQ(run(150), (std::pair{1, 0}));
  // Restarts the two seconds, without a second note-on: the block that takes it and the 199 after
  // it hold the key; the 200th after it has played 96,000 frames and releases it.
  ASSERT_EQ(push(60, 100), "ok");
  EXPECT_EQ(run(200), (std::pair{0, 0}));
  EXPECT_EQ(run(1), (std::pair{0, 1}));
  // A full queue raises the release flag, which releases held keys in the next block.
  ASSERT_EQ(push(60, 100), "ok");
  EXPECT_EQ(run(1), (std::pair{1, 0}));
  // The run before emptied the queue, so 64 notes fill it and the next push is the first one
  // refused.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(push(61, 10), "ok");
  }
  EXPECT_EQ(push(62, 10), "Voice notes busy; released held keys");
  // The counts cover key 60 alone, so this shows its release and says nothing about the queued
  // notes of key 61.
  EXPECT_EQ(run(1), (std::pair{0, 1}));
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, TheTransportReachesThePluginInFixedPoint) {
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  FixtureScript& script = script_of(*instance);
  Block block(16);
  ASSERT_TRUE((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{}).has_value());
  EXPECT_FALSE(script.saw_transport) << "no valid transport: none given";
  BlockTransport transport{};
  transport.valid = 1;
  transport.playing = 1;
  transport.looping = 1;
  transport.tempo = 98.5;
  transport.position_quarter_notes = 1.5;
  transport.time_seconds = -0.25;
  transport.bar_count = 3;
  transport.time_signature_numerator = 7;
  transport.time_signature_denominator = 8;
  ASSERT_TRUE((*processor)->nested_clap_process_block(block.in, block.out, {}, transport).has_value());
  ASSERT_TRUE(script.saw_transport);
  // 15 is the four CLAP flags for tempo, beats timeline, seconds timeline and time signature (1 +
  // 2 + 4 + 8). The exact match also means that no further flag, such as recording, is set.
  EXPECT_EQ(script.transport.flags, 15U | CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_IS_LOOP_ACTIVE);
  // CLAP stores beats and seconds as integers scaled by 2^31: 1.5 quarter notes become 3 * 2^30,
  // and -0.25 seconds become -2^29. Positions before the song's start keep their sign.
  EXPECT_EQ(script.transport.song_pos_beats, 3LL << 30);
  EXPECT_EQ(script.transport.song_pos_seconds, -(1LL << 29));
  EXPECT_EQ(script.transport.tempo, 98.5);
  EXPECT_EQ(script.transport.bar_number, 3);
  EXPECT_EQ(script.transport.tsig_num, 7);
  EXPECT_EQ(script.transport.tsig_denom, 8);
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedProcessing, ARefusedStartIsRetriedOnTheNextBlock) {
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  FixtureScript& script = script_of(*instance);
  script.refuse_start_processing = true;
  Block block(16);
  EXPECT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})),
            "nested CLAP plugin rejected start_processing");
  // The plugin's process must not run before start_processing has succeeded.
  EXPECT_EQ(script.process_calls.load(), 0);
  script.refuse_start_processing = false;
  // No new activation is needed: the next block asks the plugin to start again and then processes
  // normally.
  EXPECT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})), "status 0");
  EXPECT_EQ(script.process_calls.load(), 1);
  (*processor)->nested_clap_processor_reset();
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  // The processor went back in the call above, so a second deactivation with none to hand over is
  // an error and not a silent success.
  EXPECT_EQ(nested_clap_deactivate(*instance, nullptr).error().text(), "nested CLAP processor was already reclaimed");
}

// A block's budget is its frames' share of real time at the activation's sample rate: at a billion
// frames a second no block fits its budget, at one frame a second every block does.
TEST(NestedProcessing, CountsTheBlocksThatTookLongerThanTheirRealTime) {
  struct Case {
    double sample_rate;
    std::uint64_t frames;
    std::uint64_t overruns;  // after three blocks
  };
  // One frame at a billion a second allows 1 ns and 512 frames allow 512 ns, so all three blocks
  // overrun. 64 frames at one a second allow 64 seconds, so none does.
  const Case cases[] = {{1e9, 1, 3}, {1e9, 512, 3}, {1.0, 64, 0}};
  for (const Case& test : cases) {
    auto instance = make_instance(kEffectId);
    auto processor = nested_clap_activate(*instance, NestedActivation{test.sample_rate, 1, 512, 2, 2, false});
    ASSERT_TRUE(processor.has_value()) << processor.error().text();
    Block block(test.frames);
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(outcome((*processor)->nested_clap_process_block(block.in, block.out, {}, BlockTransport{})), "status 0");
    }
    EXPECT_EQ(instance->block_overruns(), test.overruns) << test.sample_rate << " Hz, " << test.frames << " frames";
    // The text is optional; an absent one counts as nothing reported.
    const std::optional<std::string> diagnostics = instance->nested_clap_diagnostics_text();
    const bool reported =
        diagnostics &&
        diagnostics->find("Processing: 3 nested CLAP block(s) took longer than their real time.") != std::string::npos;
    // The overrun line has to appear in the rows with three overruns and stay out of the one with
    // zero.
    EXPECT_EQ(reported, test.overruns == 3) << diagnostics.value_or("no diagnostics");
    ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
  }
}

// The same plugin driven by the smallest host that can drive it: events and buffers handed over as
// they are, nothing in between.
std::vector<std::vector<float>> direct_render(const char* plugin_id, std::uint32_t frames, int blocks,
                                              const std::vector<clap_event_midi_t>& first_block_midi) {
  // The reference below points into this fixture, which therefore has to outlive the whole render.
  test_plugins::FixtureInstance fixture(plugin_id);
  const clap_plugin_t& plugin = fixture.plugin();
  EXPECT_TRUE(plugin.activate(&plugin, 48000.0, 1, frames));
  EXPECT_TRUE(plugin.start_processing(&plugin));
  std::vector<std::vector<float>> rendered(2);
  std::vector<std::vector<float>> out(2, std::vector<float>(frames));
  float* channels[2] = {out[0].data(), out[1].data()};
  // The second pointer is for 64-bit samples and stays null: the plugin renders into the two float
  // buffers.
  clap_audio_buffer_t output{channels, nullptr, 2, 0, 0};
  // Holding a pointer to the list lets the loop swap in an empty one while the CLAP struct stays
  // the same.
  struct Events {
    const std::vector<clap_event_midi_t>* list;
  } events{&first_block_midi};
  // Lambdas without captures convert to the C function pointers CLAP expects, so the list has to
  // travel through ctx.
  const clap_input_events_t in{&events,
                               [](const clap_input_events_t* list) {
                                 return static_cast<std::uint32_t>(static_cast<Events*>(list->ctx)->list->size());
                               },
                               [](const clap_input_events_t* list, std::uint32_t index) {
                                 return &(*static_cast<Events*>(list->ctx)->list)[index].header;
                               }};
  const std::vector<clap_event_midi_t> none;
  // Accepts the plugin's output events and discards them.
  const clap_output_events_t sink{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  for (int block = 0; block < blocks; ++block) {
    // The steady time is given in frames, 0, 256, 512 and so on for blocks of 256. Transport and
    // audio inputs are null.
    clap_process_t process{block * static_cast<std::int64_t>(frames), frames, nullptr, nullptr, &output, 0, 1, &in, &sink};
    EXPECT_EQ(plugin.process(&plugin, &process), CLAP_PROCESS_CONTINUE);
    // The notes belong to the first block; without the swap they would be sent again in every
    // later one.
    events.list = &none;
    for (int channel = 0; channel < 2; ++channel) {
      // The plugin writes into the same buffers each time, so a block is appended before the next
      // call overwrites it.
      rendered[channel].insert(rendered[channel].end(), out[channel].begin(), out[channel].end());
    }
  }
  plugin.stop_processing(&plugin);
  plugin.deactivate(&plugin);
  return rendered;
}

TEST(NestedProcessing, OutputIsBitIdenticalToCallingThePluginDirectly) {
  clap_event_midi_t note{};
  // Time 17 lies inside the block, so a host that moved the note to the block's start would give
  // different samples.
  note.header = {sizeof(clap_event_midi_t), 17, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
  note.data[0] = 0x90;
  note.data[1] = 64;
  note.data[2] = 90;
  const auto expected = direct_render(kInstrumentId, 256, 6, {note});

  auto instance = make_instance(kInstrumentId);
  // Rate and maximum block length match the direct render, so the plugin is set up alike on both
  // paths.
  auto processor = nested_clap_activate(*instance, NestedActivation{48000.0, 1, 256, 0, 2, false});
  ASSERT_TRUE(processor.has_value());
  std::vector<std::vector<float>> rendered(2);
  for (int block = 0; block < 6; ++block) {
    Block out(256, 0, 2);
    std::vector<BlockMidiEvent> midi;
    if (block == 0) {
      // The same note at the same frame, this time in the DAW's form, which the processor turns
      // back into a CLAP event.
      midi.push_back({17, 3, {0x90, 64, 90}, 0});
    }
    ASSERT_TRUE((*processor)->nested_clap_process_block(out.in, out.out, midi, BlockTransport{}).has_value());
    for (int channel = 0; channel < 2; ++channel) {
      rendered[channel].insert(rendered[channel].end(), out.output_samples[channel].begin(),
                               out.output_samples[channel].end());
    }
  }
  // Compares 6 * 256 = 1,536 samples per channel without a tolerance.
  EXPECT_EQ(rendered, expected);
  EXPECT_NE(rendered[0][255], 0.0F) << "the note sounds, so the comparison compares something";
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

TEST(NestedFlush, FlushesOnlyWhatIsPendingAndRefreshes128AtATime) {
  auto instance = make_instance(kEffectId);
  auto processor = nested_clap_activate(*instance, NestedActivation{});
  ASSERT_TRUE(processor.has_value());
  FixtureScript& script = script_of(*instance);
  auto flushed = (*processor)->nested_processor_flush_parameters();
  ASSERT_TRUE(flushed.has_value());
  // False means that the flush succeeded and had nothing to hand over; a failure would be an error
  // in the result.
  EXPECT_FALSE(*flushed);
  EXPECT_EQ(script.flush_calls.load(), 0) << "nothing pending: the plugin is not called";

  ASSERT_TRUE(instance->mailbox()->param_mailbox_write(1, 0.5F, GesturePhase::update));  // Steps 0..8 -> 4
  flushed = (*processor)->nested_processor_flush_parameters();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
  EXPECT_TRUE(*flushed);
  ASSERT_EQ(script.seen_events.size(), 1U);
  EXPECT_EQ(script.seen_events[0].value, 4.0);

  // 200 value refreshes: 128 in this flush, the remaining 72 in the next. They update the
  // from-plugin half only and give the plugin nothing to flush.
  for (int i = 0; i < 200; ++i) {
    // An empty result from push means that the queue took the refresh.
    ASSERT_FALSE(instance->value_refresh_producer().push(ValueRefresh{-24.0 + 0.1 * i, test_plugins::kGain}).has_value());
  }
  auto reader = instance->mailbox()->make_reader();
  // The refreshes all hit one parameter, and the reader gets the latest value. The first flush
  // ends at index 127, 12.7 / 30 = 0.423, the second at index 199, 19.9 / 30 = 0.663. A flush
  // without the limit of 128 would show the second number at once.
  for (double expected : {-24.0 + 0.1 * 127, -24.0 + 0.1 * 199}) {
    flushed = (*processor)->nested_processor_flush_parameters();
    ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
    const auto event = drained_event(*instance->mailbox(), reader);
    ASSERT_TRUE(event.has_value());
    EXPECT_FLOAT_EQ(event->value, static_cast<float>((expected + 24.0) / 30.0));
  }
  ASSERT_TRUE(nested_clap_deactivate(*instance, std::move(*processor)).has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
