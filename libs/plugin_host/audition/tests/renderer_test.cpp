/*
 * Tests the private renderer from its MIDI bookkeeping up to the sound it captures. A phrase is
 * first converted to frame positions, replayed block by block into a bounded event list, and then
 * played by the fixture's sine instrument. Most instrument tests call the render core directly
 * with a clock of their own, which makes time-outs exact; one runs the started renderer in real
 * time and listens to the capture. The shared state carries the listening flag, keep-alive, faults
 * and counters between a test and the renderer. The audio processor has to come back from the
 * renderer before the instance is deactivated.
 */
#include "brindlex/plugin_host/audition/renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "dominant_frequency.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

PhraseEvent on(double beat, std::uint8_t note, std::uint8_t channel = 0) {
  return {beat, 3, {static_cast<std::uint8_t>(0x90 + channel), note, 100}};
}
PhraseEvent off(double beat, std::uint8_t note, std::uint8_t channel = 0) {
  return {beat, 3, {static_cast<std::uint8_t>(0x80 + channel), note, 0}};
}

Phrase phrase_of(double length, std::vector<PhraseEvent> events, double tempo = 120) {
  Phrase phrase;
  // No tempo points are added, so the given tempo holds for the whole phrase.
  phrase.length = length;
  phrase.tempo = tempo;
  phrase.events = std::move(events);
  return phrase;
}

std::size_t count_of(std::span<const RenderEvent> events, std::uint8_t kind, std::uint8_t data1 = 0xFF) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [&](const RenderEvent& event) {
    // 0xFF can stand for any first data byte, because MIDI data bytes end at 0x7F.
    return (event.status & 0xF0) == kind && (data1 == 0xFF || event.data1 == data1);
  }));
}

TEST(RenderMidi, BoundsHeldNotesAndTheBlocksEvents) {
  RenderMidi midi;
  // The quotient picks the channel and the remainder the note, which gives 128 different pairs: 37
  // is channel index 2, note 5.
  for (std::uint8_t i = 0; i < 128; ++i) ASSERT_TRUE(midi.push({0, 3, static_cast<std::uint8_t>(0x90 + i / 16), static_cast<std::uint8_t>(i % 16), 90}));
  ASSERT_TRUE(midi.push({0, 3, 0x90, 0, 90}).has_value()) << "a held note again does not count twice";
  EXPECT_EQ(midi.held_count(), 128u);
  auto extra = midi.push({0, 3, 0x9F, 100, 90});
  ASSERT_FALSE(extra.has_value());
  EXPECT_STREQ(extra.error(), kTooManyHeldNotes);
  // Clearing empties the block's event list but not the set of held notes; the release below still
  // finds all 128.
  midi.clear_events();
  ASSERT_TRUE(midi.release_all(7).has_value());
  EXPECT_EQ(midi.events().size(), 144u) << "128 note-offs and 16 sustain-offs";
  EXPECT_EQ(count_of(midi.events(), 0xB0, 64), 16u);
  // The sustain-offs follow the note-offs and run up to the last channel, all at the offset passed
  // in.
  EXPECT_EQ(midi.events().back(), (RenderEvent{7, 3, 0xBF, 64, 0}));
  EXPECT_EQ(midi.held_count(), 0u);

  // A release that does not fit fails on the density bound.
  RenderMidi full;
  for (std::uint8_t i = 0; i < 128; ++i) ASSERT_TRUE(full.push({0, 3, static_cast<std::uint8_t>(0x90 + i / 16), static_cast<std::uint8_t>(i % 16), 90}));
  // The 128 note-ons are still in the list, and the release would add 128 + 16 = 144 more, which
  // makes 272.
  auto released = full.release_all(0);
  ASSERT_FALSE(released.has_value());
  EXPECT_STREQ(released.error(), kRenderDensity);

  // Controller 123 releases its channel.
  RenderMidi channel;
  ASSERT_TRUE(channel.push({0, 3, 0x93, 60, 90}));
  ASSERT_TRUE(channel.push({0, 3, 0x93, 61, 90}));
  ASSERT_TRUE(channel.push({0, 3, 0xB3, 123, 0}));
  EXPECT_EQ(channel.held_count(), 0u);
}

TEST(PhraseReplay, EachWrapReleasesHeldNotesBeforeTheNextPass) {
  // 0.25 beat at 120 BPM is 6,000 frames; a note held over the wrap.
  auto render = render_phrase_from(phrase_of(0.25, {on(0, 60), on(0.125, 64)}));
  ASSERT_TRUE(render.has_value()) << render.error().text();
  EXPECT_EQ(render->loop_frames, 6000u);
  EXPECT_EQ(render->events[1].frame, 3000u);
  RenderMidi midi;
  std::size_t wraps = 0;
  // Blocks are 480 frames. The wrap at frame 6,000 falls in block 12 at offset 240, and the one at
  // 12,000 at the very start of block 25, so both a split block and an even one are covered.
  for (int block = 0; block < 26; ++block) {  // 12,480 frames: two wraps
    midi.clear_events();
    ASSERT_TRUE(phrase_replay_fill(*render, midi).has_value());
    // The phrase has no note-offs of its own, so one in the list marks a wrap.
    if (count_of(midi.events(), 0x80) > 0) {
      ++wraps;
      const auto events = midi.events();
      EXPECT_EQ(count_of(events, 0x80), 2u);
      EXPECT_EQ(count_of(events, 0xB0, 64), 16u);
      // The releases come before the first event of the new pass, at the wrap's offset.
      const auto first_on = std::ranges::find_if(events, [](const RenderEvent& e) { return (e.status & 0xF0) == 0x90; });
      ASSERT_NE(first_on, events.end());
      // The 2 note-offs and 16 sustain-offs come first. In the other order the release would cut
      // off the note that the new pass has just started.
      EXPECT_EQ(first_on - events.begin(), 18);
      EXPECT_EQ(first_on->offset, events.front().offset);
    }
  }
  EXPECT_EQ(wraps, 2u);

  // A phrase shorter than a frame loops over one frame and runs out of stretches.
  auto tiny = render_phrase_from(phrase_of(0.00001, {on(0, 60)}));
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->loop_frames, 1u);
  RenderMidi tiny_midi;
  auto failed = phrase_replay_fill(*tiny, tiny_midi);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::string(failed.error()) == kPhraseTooShort || std::string(failed.error()) == kRenderDensity);

  Phrase tempos = phrase_of(4, {on(0, 60), on(3, 62)});
  tempos.tempos = {{2.0, 60.0}};
  EXPECT_DOUBLE_EQ(phrase_seconds_at(tempos, 3.0), 2.0);  // 2 beats at 120, then 1 at 60
  // Conversion refuses a length beyond 32 beats, so an invalid phrase does not reach the replay.
  EXPECT_FALSE(render_phrase_from(phrase_of(33, {})).has_value());
}

// The fixture's sine instrument, activated for the renderer's blocks.
class PrivateCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = nested_clap::NestedClapInstance::nested_clap_instance_create(
        {BRINDLEX_TEST_PLUGINS_BUNDLE, "audition", std::string(test_plugins::kInstrumentId), false, std::nullopt}, false);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    instance = std::move(*created);
  }
  void TearDown() override {
    // Deactivation needs the processor that activation gave out, so a test puts it into
    // processor_back when the renderer returns it. The checks cover a failed SetUp and a test that
    // has nothing to hand back.
    if (instance && processor_back) (void)nested_clap::nested_clap_deactivate(*instance, std::move(processor_back));
  }
  std::unique_ptr<nested_clap::NestedAudioProcessor> activate() {
    auto processor = nested_clap::nested_clap_activate(*instance, {48000.0, 1, kRenderFrames, 0, 2, false});
    EXPECT_TRUE(processor.has_value()) << processor.error().text();
    return processor ? std::move(*processor) : nullptr;
  }
  // A core rendering the phrase; the returned queue feeds it DAW blocks.
  std::pair<std::unique_ptr<PrivateRenderCore>, audio_engine::RealtimeProducer<AuditionBlock>> core(
      RendererMode mode, std::optional<Phrase> phrase) {
    // The core gets the consumer and the caller the producer, so a test can feed it blocks without
    // a second thread.
    auto ends = *audio_engine::make_realtime_queue<AuditionBlock>(kRendererQueueCapacity);
    std::optional<RenderPhrase> render;
    // The result is used unchecked, so callers must pass a phrase that converts.
    if (phrase) render = *render_phrase_from(*phrase);
    // The core takes the fixture's current state object; a test that wants a fresh one must
    // replace it before this call. Without a capture writer, the output is read through last_left.
    auto made = std::make_unique<PrivateRenderCore>(RendererParts{activate(), std::nullopt}, mode, std::move(render), state,
                                                    std::move(ends.consumer));
    return {std::move(made), std::move(ends.producer)};
  }
  void listen(Clock::time_point now) {
    // Sound needs both: the flag turns listening on, and the keep-alive starts the three seconds
    // after which the renderer falls silent.
    state->listening = true;
    state->keep_alive(now);
  }

  std::unique_ptr<nested_clap::NestedClapInstance> instance;
  std::unique_ptr<nested_clap::NestedAudioProcessor> processor_back;
  std::shared_ptr<PrivateRendererState> state = std::make_shared<PrivateRendererState>();
};

TEST_F(PrivateCopy, MidiBoundsRaiseTheirFaultsAndSilence) {
  struct Case {
    const char* name;
    Phrase phrase;
    RendererFault fault;
  };
  std::vector<PhraseEvent> many;
  // All notes start at beat 0, so the first block meets the 129th: index 128 is channel index 8,
  // note 0, which is not yet held.
  for (int i = 0; i < 129; ++i) many.push_back(on(0, static_cast<std::uint8_t>(i % 16), static_cast<std::uint8_t>(i / 16 % 16)));
  // 128 notes, then 120 controllers in the next block before the wrap: 264 events do not fit.
  std::vector<PhraseEvent> release;
  for (int i = 0; i < 128; ++i) release.push_back(on(0, static_cast<std::uint8_t>(i % 16), static_cast<std::uint8_t>(i / 16)));
  // 0.02 beat at 120 BPM is 480 frames, so the controllers open the second block. The loop is 120
  // frames longer, 600 in all, and its wrap asks for the 144 releases inside that same block.
  for (int i = 0; i < 120; ++i) release.push_back({0.02, 3, {0xB0, 1, static_cast<std::uint8_t>(i)}});
  for (const Case& c : {Case{"a 129th note", phrase_of(1, many), RendererFault::held_notes},
                        Case{"a release that does not fit", phrase_of(0.02 + 120.0 / 24000, release), RendererFault::midi_bound}}) {
    // A fault stays in the state object, so the second case needs a new one to begin without a
    // fault and with its counter at 0.
    state = std::make_shared<PrivateRendererState>();
    auto [renderer, queue] = core(RendererMode::loop, c.phrase);
    Clock::time_point now = state->time_base;
    listen(now);
    for (int block = 0; block < 4 && state->fault.load() == 0; ++block, now += 10ms) renderer->render_block(now);
    EXPECT_EQ(state->fault.load(), static_cast<std::uint8_t>(c.fault)) << c.name;
    EXPECT_EQ(state->process_failures.load(), 1u) << c.name;
    EXPECT_FALSE(state->listening.load()) << c.name;
    // Listening is switched on again because the fault turned it off. The silence that follows is
    // then due to the fault and not to a missing listener.
    listen(now);
    renderer->render_block(now);
    EXPECT_TRUE(std::ranges::all_of(renderer->last_left(), [](float s) { return s == 0.0F; })) << c.name << ": faults are sticky";
    processor_back = renderer->take_parts().source;
    // Run by hand to deactivate the instance, so that the next case can activate it again.
    TearDown();
  }
}

TEST_F(PrivateCopy, FollowingTheDawReleasesNotesOnceAfterAGap) {
  auto [renderer, queue] = core(RendererMode::follow, std::nullopt);
  Clock::time_point now = state->time_base;
  listen(now);
  AuditionBlock daw;
  daw.sample_rate = 48000;
  daw.frames = 480;
  daw.transport.valid = 1;
  daw.transport.playing = 1;
  daw.events[0] = {100, 3, {0x90, 69, 100}, 0};
  daw.event_count = 1;
  // A push that succeeds returns an empty result, hence the check for false.
  ASSERT_FALSE(queue.push(daw).has_value());
  renderer->render_block(now);
  ASSERT_EQ(renderer->last_events().size(), 1u);
  EXPECT_EQ(renderer->last_events()[0], (RenderEvent{100, 3, 0x90, 69, 100}));
  EXPECT_TRUE(renderer->last_transport().playing);
  EXPECT_GT(std::ranges::max(renderer->last_left()), 0.1F) << "the instrument sounds";
  int releases = 0;
  for (int block = 1; block <= 60; ++block) {
    now += 10ms;
    // The listener is kept alive through the 600 ms without DAW blocks, so the release can be put
    // down to the missing blocks and not to a listener who has gone.
    state->keep_alive(now);
    renderer->render_block(now);
    if (count_of(renderer->last_events(), 0x80, 69) == 1) {
      ++releases;
      // The gap has to reach 300 ms before notes are let go, so shorter hitches in the DAW's
      // blocks do not cut a held note.
      EXPECT_GE(now - state->time_base, 300ms);
      EXPECT_FALSE(renderer->last_transport().playing);
    }
  }
  EXPECT_EQ(releases, 1) << "once for the gap, not in every block of it";
  processor_back = renderer->take_parts().source;
}

TEST_F(PrivateCopy, AListenerSilentForThreeSecondsHearsNothing) {
  // 32 beats at 120 BPM last 16 seconds, so no wrap can release the note during the three seconds
  // under test.
  auto [renderer, queue] = core(RendererMode::loop, phrase_of(32, {on(0, 69)}));
  Clock::time_point now = state->time_base;
  listen(now);
  renderer->render_block(now);
  EXPECT_GT(std::ranges::max(renderer->last_left()), 0.1F);
  bool released = false;
  for (now += 10ms; now - state->time_base < 3000ms; now += 10ms) {
    renderer->render_block(now);
    ASSERT_GT(std::ranges::max(renderer->last_left()), 0.1F) << "still within the keep-alive";
  }
  renderer->render_block(now);  // 3,000 ms after the last sign of the listener
  EXPECT_TRUE(std::ranges::all_of(renderer->last_left(), [](float s) { return s == 0.0F; }));
  released = count_of(renderer->last_events(), 0x80, 69) == 1;
  EXPECT_TRUE(released) << "the held note is let go in the first silent block";
  // One block at 0 ms, 299 from 10 to 2,990 ms and the silent one at 3,000 ms make 301; a silent
  // block counts as rendered.
  EXPECT_EQ(state->rendered_frames.load(), 301u * kRenderFrames);
  processor_back = renderer->take_parts().source;
}

TEST_F(PrivateCopy, TheLoopedPhrasesPitchesReachTheCapture) {
  auto capture = outbound::outbound_audio_start_capture(kRenderRate);
  ASSERT_TRUE(capture.has_value());
  outbound::OutboundCaptureOwner owner = std::move(capture->owner);
  outbound::outbound_audio_set_active(owner.reader(), true);
  // A 440 Hz note, then an 880 Hz one, half a second each at 120 BPM.
  const Phrase phrase = phrase_of(2, {on(0, 69), off(1, 69), on(1, 81), off(1.99, 81)});
  auto started = private_renderer_start(RendererParts{activate(), std::move(capture->writer)}, RendererMode::loop, phrase, state);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  listen(Clock::now());
  std::vector<float> left;
  std::uint64_t cursor = 0;
  (void)test_support::eventually(
      [&] {
        // Renewed at each poll, because this test runs in real time and its limit of 20 seconds is
        // longer than the keep-alive.
        state->keep_alive();
        if (auto chunk = outbound::outbound_audio_read_after(owner.reader(), cursor, {}, {})) {
          cursor = chunk->cursor;
          for (std::size_t i = 0; i < chunk->samples.size(); i += 2) left.push_back(chunk->samples[i] / 32767.0F);
        }
        return left.size() >= 96'000;
      },
      20s, 5ms);
  // Stopping hands the processor and the capture writer back. The processor then goes to the
  // fixture, which needs it to deactivate the instance.
  auto parts = private_renderer_stop(std::move(*started));
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  ASSERT_NE(parts->source, nullptr) << "the private copy comes back";
  ASSERT_TRUE(parts->capture.has_value());
  processor_back = std::move(parts->source);
  ASSERT_GE(left.size(), 96'000u);
  std::set<long> heard;
  // A note lasts 24,000 frames, so several stretches of 4,096 lie wholly inside it. Those that
  // straddle a change may add other values to the set without harm, as the checks ask for two
  // pitches and forbid none.
  for (std::size_t start = 0; start + 4096 <= left.size(); start += 4096) {
    std::vector<float> stretch(left.begin() + static_cast<std::ptrdiff_t>(start), left.begin() + static_cast<std::ptrdiff_t>(start + 4096));
    // A bin is 48,000 / 4,096 = 11.71875 Hz wide. Rounding to bins puts 440 Hz in 38 and 880 Hz in
    // 75, so small errors in the estimate rarely matter.
    heard.insert(std::lround(dominant_frequency(stretch) / 11.71875));  // in bins
  }
  EXPECT_TRUE(heard.count(std::lround(440 / 11.71875)) == 1) << "440 Hz";
  EXPECT_TRUE(heard.count(std::lround(880 / 11.71875)) == 1) << "880 Hz";
  EXPECT_GT(state->rendered_frames.load(), 96'000u);
}

TEST(PrivateRenderer, ABadPhraseHandsThePartsBack) {
  auto state = std::make_shared<PrivateRendererState>();
  auto capture = outbound::outbound_audio_start_capture(kRenderRate);
  ASSERT_TRUE(capture.has_value());
  // No processor is needed, because the length of 40 is refused before one would be used. The
  // capture writer is moved in, so the error has to carry it back or the caller would lose it.
  auto started = private_renderer_start(RendererParts{nullptr, std::move(capture->writer)}, RendererMode::loop,
                                        phrase_of(40, {}), state);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, RendererStartError::Kind::invalid_phrase);
  EXPECT_EQ(started.error().text(), kInvalidPhrase);
  EXPECT_TRUE(started.error().parts.capture.has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
