// The processor driven directly, as a host would: layouts, the block, latency, state across sample
// rates, and the actions extension over a bank analysed from a synthetic sung phrase.
#include "brindlex/murmelin/murmelin_processor.hpp"

#include <gtest/gtest.h>

#include <juce_audio_utils/juce_audio_utils.h>

#include <algorithm>
#include <iterator>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <thread>

#include "brindlex/murmelin/editor/murmelin_editor.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/voice_core/voice_engine.hpp"
#include "signals.hpp"
#include "tone_measure.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::murmelin {
namespace {

using Layout = juce::AudioProcessor::BusesLayout;

// What the block feeds the engine, call by call, through a recording in place of the engine's
// render entry (which it still calls, so the engine plays as before).
struct EngineCall {
  std::uint64_t frames = 0;
  std::vector<MurmelinMidiEvent> events;
};
std::vector<EngineCall>* recorded_calls = nullptr;

bool recording_process(MurmelinEngine* engine, const float* voice_left, const float* voice_right, const float* carrier_left,
                       const float* carrier_right, float* out_left, float* out_right, std::uint64_t frames,
                       const MurmelinMidiEvent* events, std::uint64_t count) noexcept {
  if (recorded_calls != nullptr) recorded_calls->push_back({frames, std::vector<MurmelinMidiEvent>(events, events + count)});
  return murmelin_engine_process(engine, voice_left, voice_right, carrier_left, carrier_right, out_left, out_right, frames, events,
                                 count);
}

// The engine's live pitch correction, as the test wants it.
float correction_semitones = 0;
float scripted_pitch(MurmelinEngine*) noexcept { return correction_semitones; }

class RecordedEngine {
 public:
  explicit RecordedEngine(MurmelinProcessor& processor) {
    EngineRenderCalls calls;
    calls.engine_process = &recording_process;
    processor.setEngineRenderCalls(calls);
    recorded_calls = &calls_;
  }
  ~RecordedEngine() { recorded_calls = nullptr; }
  RecordedEngine(const RecordedEngine&) = delete;
  RecordedEngine& operator=(const RecordedEngine&) = delete;
  // The calls since the last look.
  std::vector<EngineCall> take() { return std::exchange(calls_, {}); }

 private:
  std::vector<EngineCall> calls_;
};

// A record as the engine sees it: (offset, kind, data1, data2, channel, all_channels).
using Record = std::tuple<int, int, int, int, int, int>;
std::vector<Record> records_of(const EngineCall& call) {
  std::vector<Record> records;
  for (const MurmelinMidiEvent& e : call.events) records.emplace_back(e.offset, e.kind, e.data1, e.data2, e.channel, e.all_channels);
  return records;
}

class ScriptedPlayHead final : public juce::AudioPlayHead {
 public:
  std::optional<bool> playing;  // none: the host gives no position
  juce::Optional<PositionInfo> getPosition() const override {
    if (!playing) return {};
    PositionInfo info;
    info.setIsPlaying(*playing);
    return info;
  }
};

void set_raw(MurmelinProcessor& processor, const char* id, float raw) {
  auto* parameter = processor.parameterTree().getParameter(id);
  ASSERT_NE(parameter, nullptr) << id;
  parameter->setValueNotifyingHost(parameter->convertTo0to1(raw));
}

struct Listener final : juce::AudioProcessorListener {
  int state_changes = 0;
  void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
    if (details.nonParameterStateChanged) ++state_changes;
  }
};

class Processor : public ::testing::Test {
 protected:
  void SetUp() override { juce::MessageManager::getInstance(); }

  // One stereo block of `frames` with the voice `value` (or an impulse at `impulse_at`).
  juce::AudioBuffer<float> run(MurmelinProcessor& processor, int frames, float value, int impulse_at = -1) {
    juce::AudioBuffer<float> buffer(2, frames);
    buffer.clear();
    for (int channel = 0; channel < 2; ++channel) {
      for (int i = 0; i < frames; ++i) buffer.setSample(channel, i, impulse_at < 0 ? value : (i == impulse_at ? value : 0.0f));
    }
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    return buffer;
  }

  // One silent stereo block of `frames` in which the host plays `note` (channel 1..16) at `offset`.
  static void play_host_note(MurmelinProcessor& processor, int frames, int channel, int note, std::uint8_t velocity, int offset) {
    juce::AudioBuffer<float> buffer(2, frames);
    buffer.clear();
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(channel, note, velocity), offset);
    processor.processBlock(buffer, midi);
  }

  static std::vector<KeySummary> wait_for_bank(MurmelinProcessor& processor) {
    (void)test_support::eventually([&] { return processor.getStatus().state != 2; }, std::chrono::seconds(120),
                                   std::chrono::milliseconds(5));
    return processor.getKeyMap();
  }

  static std::vector<std::tuple<int, int, int>> keys_of(const std::vector<KeySummary>& map) {
    std::vector<std::tuple<int, int, int>> keys;
    for (const KeySummary& k : map) keys.emplace_back(k.key, k.source_note, k.take_count);
    return keys;
  }
};

TEST_F(Processor, BusLayouts) {
  const auto stereo = juce::AudioChannelSet::stereo();
  const auto mono = juce::AudioChannelSet::mono();
  const auto disabled = juce::AudioChannelSet::disabled();
  struct Case {
    const char* name;
    juce::AudioChannelSet voice, carrier, output;
    bool supported;
  };
  MurmelinProcessor processor;
  for (const Case& c : {Case{"stereo", stereo, disabled, stereo, true}, Case{"mono", mono, disabled, mono, true},
                        Case{"mono in, stereo out", mono, disabled, stereo, false},
                        Case{"quadraphonic carrier", stereo, juce::AudioChannelSet::quadraphonic(), stereo, false},
                        Case{"mono carrier", stereo, mono, stereo, true},
                        Case{"5.1 out", juce::AudioChannelSet::create5point1(), disabled, juce::AudioChannelSet::create5point1(), false}}) {
    Layout layout;
    layout.inputBuses.add(c.voice);
    layout.inputBuses.add(c.carrier);
    layout.outputBuses.add(c.output);
    EXPECT_EQ(processor.checkBusesLayoutSupported(layout), c.supported) << c.name;
  }
  EXPECT_EQ(processor.getExtension(nullptr), nullptr);
  EXPECT_EQ(processor.getExtension(MURMELIN_ACTIONS_EXTENSION), &processor.actions());
}

TEST_F(Processor, BlockMixesLimitsAndAllocatesNothing) {
  MurmelinProcessor processor;
  set_raw(processor, "monitor_gain", 2.0f);
  set_raw(processor, "output_gain", 1.0f);
  processor.prepareToPlay(48000, 256);
  juce::AudioBuffer<float> buffer(2, 600);
  for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(buffer.getWritePointer(channel), 1.0f, 600);
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, std::uint8_t{100}), 10);
  midi.addEvent(juce::MidiMessage::noteOff(1, 60), 300);
  processor.keyboardState().noteOn(1, 64, 0.8f);
  {
    test_support::RealtimeProbe probe;
    processor.processBlock(buffer, midi);
    EXPECT_EQ(probe.counts(), (test_support::RealtimeProbeCounts{0, 0}));
  }
  // A mix of 2.0 is scaled at once to 0.985 / 2 and then clipped softly; nothing reaches 1.0.
  EXPECT_NEAR(buffer.getSample(0, 0), 0.95f + 0.05f * std::tanh((0.985f - 0.95f) / 0.05f), 1e-4f);
  EXPECT_LT(buffer.getMagnitude(0, 600), 1.0f);
  EXPECT_TRUE(processor.meters().output_limited.load());
  EXPECT_FLOAT_EQ(processor.meters().input_level_db.load(), 0.0f);
  EXPECT_TRUE(processor.meters().input_clipped.load());
}

// The block's MIDI table as the engine receives it: chunks, offsets, conversions and clamping.
TEST_F(Processor, TheEngineGetsTheBlocksMidiChunkByChunk) {
  MurmelinProcessor processor;
  RecordedEngine engine(processor);
  processor.prepareToPlay(48000, 256);
  juce::AudioBuffer<float> buffer(2, 600);
  buffer.clear();
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage(0x90, 60, 0), 5);    // a note on with velocity 0 is a note off
  midi.addEvent(juce::MidiMessage(0x91, 62, 1), 10);   // velocity 1 stays 1
  midi.addEvent(juce::MidiMessage(0xE0, 0x7F, 0x7F), 20);
  midi.addEvent(juce::MidiMessage(0x80, 62, 64), 300);
  midi.addEvent(juce::MidiMessage(0xB0, 123, 0), 599);
  midi.addEvent(juce::MidiMessage(0xD2, 90), 700);     // beyond the block: its last sample
  midi.addEvent(juce::MidiMessage(0xC0, 5), 40);       // a program change makes no record
  processor.processBlock(buffer, midi);
  const std::vector<EngineCall> calls = engine.take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::tuple(calls[0].frames, calls[1].frames, calls[2].frames), std::tuple(256u, 256u, 88u));
  EXPECT_EQ(records_of(calls[0]), (std::vector<Record>{{5, 1, 60, 0, 0, 0}, {10, 0, 62, 1, 1, 0}, {20, 5, 127, 127, 0, 0}}));
  EXPECT_EQ(records_of(calls[1]), (std::vector<Record>{{44, 1, 62, 0, 0, 0}}));
  EXPECT_EQ(records_of(calls[2]), (std::vector<Record>{{87, 2, 0, 0, 0, 0}, {87, 6, 0, 90, 2, 0}}));
}

TEST_F(Processor, AStoppedTransportSilencesOnceAndAHostWithoutPositionNever) {
  MurmelinProcessor processor;
  RecordedEngine engine(processor);
  ScriptedPlayHead head;
  processor.setPlayHead(&head);
  processor.prepareToPlay(48000, 512);
  const auto all_sound_offs = [&](std::optional<bool> playing) {
    head.playing = playing;
    (void)run(processor, 100, 0.0f);
    std::vector<Record> found;
    for (const EngineCall& call : engine.take()) {
      for (const Record& r : records_of(call)) {
        if (std::get<1>(r) == 3) found.push_back(r);
      }
    }
    return found;
  };
  struct Step {
    std::optional<bool> playing;
    std::size_t expected;
  };
  // No position, playing, no position again (the memory stays), stopped, stopped, playing, stopped.
  for (const auto& [playing, expected] : {Step{std::nullopt, 0}, Step{true, 0}, Step{std::nullopt, 0}, Step{false, 1},
                                          Step{false, 0}, Step{true, 0}, Step{false, 1}}) {
    const std::vector<Record> found = all_sound_offs(playing);
    ASSERT_EQ(found.size(), expected);
    if (expected == 1) {
      EXPECT_EQ(found[0], (Record{99, 3, 0, 0, 0, 1})) << "the last sample, for all channels";
    }
  }
  processor.setPlayHead(nullptr);
}

// A replaced bank is freed once the render has moved on from it, at the next status read, not kept
// until some later import (a 30-second take's bank is tens of megabytes).
TEST_F(Processor, AReplacedBankIsFreedAfterTheRenderLetsGoOfIt) {
  auto processor = std::make_unique<MurmelinProcessor>();
  processor->prepareToPlay(48000, 512);
  const murmelin_actions_extension& actions = processor->actions();
  const std::vector<float> phrase = voice_core::testing::phrase({57.0f, 60.0f, 64.0f}, 0.8f, 0.25f, 48000);
  const auto import_and_wait = [&] {
    ASSERT_EQ(actions.push_audio(actions.context, phrase.data(), static_cast<std::uint32_t>(phrase.size()), 48000), 1u);
    ASSERT_FALSE(wait_for_bank(*processor).empty());
  };
  const auto current_bank = [&] {
    MurmelinProcessor::EngineUseGuard guard(*processor);
    return std::weak_ptr<const voice_core::VoiceBank>(
        reinterpret_cast<voice_core::VoiceEngine*>(guard.engine())->shared().bank.current());
  };
  import_and_wait();
  const std::weak_ptr<const voice_core::VoiceBank> first = current_bank();
  ASSERT_FALSE(first.expired());
  import_and_wait();
  EXPECT_NE(current_bank().lock(), first.lock()) << "the second import published a new bank";
  for (int block = 0; block < 8; ++block) run(*processor, 512, 0.0f);
  (void)processor->getStatus();
  EXPECT_TRUE(first.expired()) << "the first bank is still held after the render moved on";

  // "Start fresh" lets the whole bank go the same way.
  const std::weak_ptr<const voice_core::VoiceBank> second = current_bank();
  ASSERT_TRUE(processor->resetBank());
  for (int block = 0; block < 8; ++block) run(*processor, 512, 0.0f);
  (void)processor->getStatus();
  EXPECT_TRUE(second.expired());
}

// The on-screen keyboard's notes reach the block without a lock, after the host's at the same
// offset; a key tapped between two blocks sounds once.
TEST_F(Processor, KeyboardNotesFollowTheHostsAndATapBetweenBlocksStillSounds) {
  // Time stands still: every keyboard note is played in the same millisecond.
  MurmelinProcessor processor(std::make_shared<base::ManualClock>());
  RecordedEngine engine(processor);
  processor.prepareToPlay(48000, 512);
  processor.keyboardState().noteOn(1, 64, 0.5f);
  play_host_note(processor, 64, 3, 40, 100, 0);
  std::vector<EngineCall> calls = engine.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(records_of(calls[0]), (std::vector<Record>{{0, 0, 40, 100, 2, 0}, {0, 0, 64, 64, 0, 0}}));

  processor.keyboardState().noteOn(1, 65, 1.0f);
  processor.keyboardState().noteOff(1, 65, 0.0f);
  processor.keyboardState().noteOff(1, 64, 0.0f);
  (void)run(processor, 64, 0.0f);
  calls = engine.take();
  ASSERT_EQ(calls.size(), 1u);
  // Played in one millisecond: all at the first sample, in key order, each key's records in the
  // order played.
  EXPECT_EQ(records_of(calls[0]), (std::vector<Record>{{0, 1, 64, 0, 0, 0}, {0, 0, 65, 127, 0, 0}, {0, 1, 65, 0, 0, 0}}));
  (void)run(processor, 64, 0.0f);
  calls = engine.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].events.empty()) << "each change is sent once";
  // A key pressed again while held ends its sound and starts again.
  processor.keyboardState().noteOn(2, 70, 0.25f);
  (void)run(processor, 64, 0.0f);
  processor.keyboardState().noteOn(2, 70, 0.75f);
  (void)run(processor, 64, 0.0f);
  calls = engine.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(records_of(calls[1]), (std::vector<Record>{{0, 1, 70, 0, 1, 0}, {0, 0, 70, 95, 1, 0}}));
}

// The keyboard's notes land in the block where they were played, by the processor's clock: the
// earliest at the first sample, the span to a millisecond past the latest stretched over the
// block, and a note held back more than half a second before the latest counted as half a second
// before it. D4 pressed, C4 pressed, D4 let go, then one block with a host note at 100.
TEST_F(Processor, KeyboardNotesLandWhereTheyWerePlayedInTheBlock) {
  struct Case {
    const char* name;
    int c_after_d_ms, release_after_c_ms;  // how long after D4's press C4 comes, and D4's release after that
    int c_at, release_at;                  // where C4's press and D4's release land
  };
  const std::vector<Case> cases{
      {"a few milliseconds apart", 10, 20, 165, 495},
      {"spread over most of half a second", 300, 100, 383, 511},
      {"the same millisecond as D4", 0, 40, 0, 500},
      {"D4 held back longer: counted from half a second before", 600, 50, 460, 511},
      {"C4 held back longer: at the block's start", 10, 600, 0, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<base::ManualClock>();
    MurmelinProcessor processor(clock);
    RecordedEngine engine(processor);
    processor.prepareToPlay(48000, 512);
    processor.keyboardState().noteOn(1, 62, 0.5f);
    clock->advance(std::chrono::milliseconds(c.c_after_d_ms));
    processor.keyboardState().noteOn(1, 60, 0.5f);
    clock->advance(std::chrono::milliseconds(c.release_after_c_ms));
    processor.keyboardState().noteOff(1, 62, 0.0f);
    play_host_note(processor, 512, 2, 40, 90, 100);
    const std::vector<EngineCall> calls = engine.take();
    ASSERT_EQ(calls.size(), 1u);
    // The keyboard's in offset order (at the same offset, in key order), the host's before any
    // keyboard record at or after its own offset.
    std::vector<Record> expected{{c.c_at, 0, 60, 64, 0, 0}, {0, 0, 62, 64, 0, 0}, {c.release_at, 1, 62, 0, 0, 0}};
    std::ranges::stable_sort(expected, {}, [](const Record& r) { return std::get<0>(r); });
    expected.insert(std::ranges::find_if(expected, [](const Record& r) { return std::get<0>(r) >= 100; }), Record{100, 0, 40, 90, 1, 0});
    EXPECT_EQ(records_of(calls[0]), expected);
  }
}

// The host's notes light the editor's keys on its timer, on any channel, and put them out with
// their releases; they never enter the keyboard state, so they never come back to the engine as
// keyboard notes, and a key the player presses and lets go meanwhile stays lit for the host.
TEST_F(Processor, TheHostsNotesLightTheKeysAndNeverComeBackAsKeyboardNotes) {
  const juce::ScopedJuceInitialiser_GUI gui;
  MurmelinProcessor processor;
  RecordedEngine engine(processor);
  processor.prepareToPlay(48000, 512);
  std::unique_ptr<juce::AudioProcessorEditor> own(processor.createEditor());
  auto* editor = dynamic_cast<editor::MurmelinEditor*>(own.get());
  ASSERT_NE(editor, nullptr);
  editor::MappedKeyboard& keyboard = editor->keyboard;
  const auto block = [&](std::vector<std::pair<juce::MidiMessage, int>> messages) {
    juce::AudioBuffer<float> buffer(2, 256);
    buffer.clear();
    juce::MidiBuffer midi;
    for (const auto& [message, at] : messages) midi.addEvent(message, at);
    processor.processBlock(buffer, midi);
    std::vector<Record> fed;
    for (const EngineCall& call : engine.take()) std::ranges::copy(records_of(call), std::back_inserter(fed));
    editor->timerCallback();
    return fed;
  };
  const auto lit = [&] {
    std::vector<int> notes;
    for (int note = 0; note < 128; ++note) {
      if (keyboard.hostHolds(note)) notes.push_back(note);
    }
    return notes;
  };
  // C4 as drawn: the middle of its white key, below the black keys and above its letters.
  const auto c4_pixel = [&] {
    const juce::Rectangle<float> key = keyboard.getRectangleForKey(60);
    return keyboard.createComponentSnapshot(keyboard.getLocalBounds()).getPixelAt(static_cast<int>(key.getCentreX()),
                                                                                    static_cast<int>(key.getBottom() - 40));
  };
  const juce::Colour plain = c4_pixel();

  EXPECT_EQ(block({{juce::MidiMessage::noteOn(1, 60, std::uint8_t{100}), 5},
                   {juce::MidiMessage::noteOn(10, 61, std::uint8_t{100}), 6},
                   {juce::MidiMessage::noteOn(1, 62, std::uint8_t{100}), 7},
                   {juce::MidiMessage::noteOff(1, 62), 8}}),
            (std::vector<Record>{{5, 0, 60, 100, 0, 0}, {6, 0, 61, 100, 9, 0}, {7, 0, 62, 100, 0, 0}, {8, 1, 62, 0, 0, 0}}));
  EXPECT_EQ(lit(), (std::vector<int>{60, 61}));
  EXPECT_EQ(c4_pixel(), juce::Colour(0xFFE8EDF7u).interpolatedWith(juce::Colour(0xFF7C63FFu), 0.55f)) << "C4 is drawn down";
  EXPECT_NE(c4_pixel(), plain);
  EXPECT_FALSE(processor.keyboardState().isNoteOnForChannels(0xFFFF, 60));
  EXPECT_EQ(block({}), std::vector<Record>{}) << "nothing comes back from the keyboard";

  // The player plays C4 too, and lets go: only its own note on and off, and the host still holds it.
  processor.keyboardState().noteOn(1, 60, 0.5f);
  processor.keyboardState().noteOff(1, 60, 0.0f);
  std::vector<Record> fed = block({});
  for (Record& r : fed) std::get<0>(r) = 0;
  EXPECT_EQ(fed, (std::vector<Record>{{0, 0, 60, 64, 0, 0}, {0, 1, 60, 0, 0, 0}}));
  EXPECT_EQ(lit(), (std::vector<int>{60, 61}));

  EXPECT_EQ(block({{juce::MidiMessage::noteOff(1, 60), 3}}), (std::vector<Record>{{3, 1, 60, 0, 0, 0}}));
  EXPECT_EQ(lit(), (std::vector<int>{61}));
  EXPECT_EQ(c4_pixel(), plain);
  EXPECT_EQ(block({}), std::vector<Record>{});
  // Panic silences the engine: the keys go out with it.
  ASSERT_TRUE(processor.panic());
  (void)block({});
  EXPECT_EQ(lit(), std::vector<int>{});
}

TEST_F(Processor, LiveAutoTuneReportsItsLatencyAndDelaysTheVoiceByIt) {
  MurmelinProcessor processor;
  processor.prepareToPlay(48000, 512);
  EXPECT_EQ(processor.getLatencySamples(), 0);
  const int latency = static_cast<int>(tuner_block_length(48000));
  ASSERT_EQ(latency, 1920);
  set_raw(processor, "autotune_enabled", 1.0f);
  juce::AudioBuffer<float> first = run(processor, 2048, 0.5f, 0);
  EXPECT_EQ(processor.pendingLatency(), latency);
  processor.handleUpdateNowIfNeeded();
  EXPECT_EQ(processor.getLatencySamples(), latency);
  int arrival = -1;
  for (int i = 0; i < first.getNumSamples() && arrival < 0; ++i) {
    if (std::fabs(first.getSample(0, i)) > 1e-3f) arrival = i;
  }
  EXPECT_EQ(arrival, latency);
  set_raw(processor, "autotune_enabled", 0.0f);
  (void)run(processor, 64, 0.0f);
  processor.handleUpdateNowIfNeeded();
  EXPECT_EQ(processor.getLatencySamples(), 0);
}

// Live Auto-Tune retunes the monitored voice by the engine's live correction, L samples late.
TEST_F(Processor, LiveAutoTuneRetunesTheVoiceByTheEnginesCorrection) {
  MurmelinProcessor processor;
  EngineRenderCalls calls;
  calls.monitor_pitch = &scripted_pitch;
  processor.setEngineRenderCalls(calls);
  set_raw(processor, "autotune_enabled", 1.0f);
  set_raw(processor, "output_gain", 1.0f);
  set_raw(processor, "formant_preserve", 0.0f);
  processor.prepareToPlay(48000, 512);
  const auto latency = static_cast<std::size_t>(processor.getLatencySamples());
  ASSERT_EQ(latency, 1920u);
  const std::vector<float> voice = voice_core::testing::sine(220.0f, 0.25f, 48000 + 2 * latency + 4096, 48000.0f);
  for (const float semitones : {-4.0f, 7.0f}) {
    correction_semitones = semitones;
    processor.releaseResources();
    processor.prepareToPlay(48000, 512);
    std::vector<float> out;
    for (std::size_t start = 0; start + 512 <= voice.size(); start += 512) {
      juce::AudioBuffer<float> buffer(2, 512);
      for (int channel = 0; channel < 2; ++channel) buffer.copyFrom(channel, 0, voice.data() + start, 512);
      juce::MidiBuffer midi;
      processor.processBlock(buffer, midi);
      out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 512);
    }
    const double target = 220.0 * std::exp2(semitones / 12.0);
    const double hz = testing::measured_hz(out, 2 * latency, 48000, target, 48000);
    EXPECT_NEAR(1200 * std::log2(hz / target), 0.0, 3.0) << semitones;
  }
  correction_semitones = 0;
}

TEST_F(Processor, MidiLearnTakesTheFirstControllerOnTheMessageThread) {
  MurmelinProcessor processor;
  processor.prepareToPlay(48000, 512);
  processor.midiLearn().armed.store(true);
  for (const int controller : {74, 20}) {
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, controller, 64), 3);
    processor.processBlock(buffer, midi);
    processor.handleUpdateNowIfNeeded();
    EXPECT_FLOAT_EQ(processor.getParameterValue(39), 75.0f) << controller;
  }
  EXPECT_FALSE(processor.midiLearn().armed.load());
}

TEST_F(Processor, RefusedStatesChangeNothing) {
  MurmelinProcessor processor;
  set_raw(processor, "output_gain", 0.5f);
  juce::MemoryBlock saved;
  processor.getStateInformation(saved);
  const auto* bytes = static_cast<const std::uint8_t*>(saved.getData());
  const std::vector<std::uint8_t> good(bytes, bytes + saved.getSize());
  set_raw(processor, "output_gain", 1.5f);

  std::vector<std::uint8_t> short_blob(good.begin(), good.begin() + 24);
  std::fill(short_blob.begin() + 8, short_blob.end(), 0);  // A = 0, B = 0: no parameter block
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  juce::XmlElement foreign_root("OtherState");
  foreign_root.setAttribute("instrument_name", "x");
  const std::vector<std::uint8_t> foreign = write_plugin_state(foreign_root, {});
  for (const auto& [name, blob] : {std::pair{"24 bytes", short_blob}, std::pair{"trailing byte", trailing},
                                   std::pair{"foreign root", foreign}}) {
    EXPECT_FALSE(processor.restoreState(blob.data(), static_cast<int>(blob.size()))) << name;
    EXPECT_FLOAT_EQ(processor.getParameterValue(5), 1.5f) << name;
  }
  ASSERT_TRUE(processor.restoreState(good.data(), static_cast<int>(good.size())));
  EXPECT_FLOAT_EQ(processor.getParameterValue(5), 0.5f);
}

// One analysis serves the whole bank's life: actions, state across rates, a refused rate, the file.
TEST_F(Processor, BankThroughActionsStatesRatesAndTheInstrumentFile) {
  auto processor = std::make_unique<MurmelinProcessor>();
  Listener listener;
  processor->addListener(&listener);
  const murmelin_actions_extension& actions = processor->actions();
  void* context = actions.context;
  murmelin_actions_status status{};
  status.struct_size = 32;
  EXPECT_EQ(actions.get_status(context, &status), 0u) << "no engine before prepare";
  processor->prepareToPlay(48000, 512);

  // Refusals, all before the engine is touched.
  std::vector<float> take(1'440'001, 0.1f);
  std::array<murmelin_actions_key, 128> keys{};
  EXPECT_EQ(actions.get_key_map(context, keys.data(), 127), MURMELIN_ACTIONS_KEY_MAP_FAILED);
  EXPECT_EQ(actions.perform_action(context, 6), 0u);
  EXPECT_EQ(actions.perform_action(context, MURMELIN_ACTION_STOP_CAPTURE), 0u) << "nothing is capturing";
  EXPECT_EQ(actions.push_audio(context, take.data(), 7199, 48000), 0u);
  EXPECT_EQ(actions.push_audio(context, take.data(), 1'440'001, 48000), 0u);
  EXPECT_EQ(actions.push_audio(context, take.data(), 6614, 44100), 0u);
  EXPECT_EQ(actions.push_audio(context, take.data(), 96000, 96000), 0u);
  for (const float bad : {1.0001f, std::numeric_limits<float>::quiet_NaN()}) {
    take[100] = bad;
    EXPECT_EQ(actions.push_audio(context, take.data(), 48000, 48000), 0u) << bad;
  }
  std::uint32_t off_thread = 2;
  std::thread([&] { off_thread = actions.get_status(context, &status); }).join();
  EXPECT_EQ(off_thread, 0u);
  EXPECT_EQ(actions.get_status(context, &status), 1u);
  EXPECT_EQ(status.analysis_state, 0u);

  const std::vector<float> phrase = voice_core::testing::phrase({57.0f, 60.0f, 64.0f}, 0.8f, 0.25f, 48000);
  ASSERT_EQ(actions.push_audio(context, phrase.data(), static_cast<std::uint32_t>(phrase.size()), 48000), 1u);
  EXPECT_EQ(actions.perform_action(context, MURMELIN_ACTION_START_CAPTURE), 0u) << "refused while analysing";
  const std::vector<KeySummary> map = wait_for_bank(*processor);
  ASSERT_FALSE(map.empty());
  ASSERT_EQ(actions.get_status(context, &status), 1u);
  EXPECT_EQ(std::tuple(status.struct_size, status.analysis_state, status.mapped_note_count), std::tuple(32u, 3u, map.size()));
  EXPECT_EQ(listener.state_changes, 1) << "a new bank marks the project modified";
  EXPECT_EQ(actions.get_status(context, &status), 1u);
  EXPECT_EQ(listener.state_changes, 1) << "once";
  ASSERT_EQ(actions.get_key_map(context, keys.data(), 128), map.size());
  EXPECT_EQ(std::tuple(keys[0].note, keys[0].source_note, keys[0].variant_count), std::tuple(map[0].key, map[0].source_note, map[0].take_count));
  processor->removeListener(&listener);

  // Saved at 48 kHz, restored before the first prepare, played at 44.1 kHz: the same key map.
  juce::MemoryBlock saved;
  processor->getStateInformation(saved);
  processor->prepareToPlay(48000, 512);
  EXPECT_EQ(keys_of(processor->getKeyMap()), keys_of(map)) << "a second prepare keeps the bank";
  auto restored = std::make_unique<MurmelinProcessor>();
  restored->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
  restored->prepareToPlay(44100, 512);
  EXPECT_EQ(keys_of(restored->getKeyMap()), keys_of(map));

  // 4 kHz: no engine, the voice passes through, and the bank waits for a rate the engine takes.
  restored->prepareToPlay(4000, 512);
  EXPECT_TRUE(restored->getKeyMap().empty());
  EXPECT_EQ(restored->getStatus().detected_note, -1);
  const juce::AudioBuffer<float> through = run(*restored, 128, 0.3f);
  EXPECT_FLOAT_EQ(through.getSample(1, 127), 0.3f);
  restored->prepareToPlay(48000, 512);
  EXPECT_EQ(keys_of(restored->getKeyMap()), keys_of(map));

  // The instrument file carries bank and name to a processor that has no engine yet.
  const juce::File folder = juce::File::createTempFile("murmelin-test");
  ASSERT_TRUE(folder.createDirectory());
  const auto instrument = restored->saveInstrumentFile(folder.getChildFile("voice.wav"), "  a/b:c  ");
  ASSERT_TRUE(instrument.has_value()) << instrument.error().text();
  auto loaded = std::make_unique<MurmelinProcessor>();
  const auto opened = loaded->loadInstrumentFile(folder.getChildFile("voice.mmz"));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(loaded->getInstrumentName(), "abc");
  loaded->prepareToPlay(48000, 512);
  EXPECT_EQ(keys_of(loaded->getKeyMap()), keys_of(map));
  const auto missing = loaded->loadInstrumentFile(folder.getChildFile("missing.mmz"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, MurmelinFileError::Kind::read_failed);
  EXPECT_EQ(missing.error().text(), "This is not a valid Murmelin instrument.");
  folder.deleteRecursively();
}

}  // namespace
}  // namespace brindlex::murmelin
