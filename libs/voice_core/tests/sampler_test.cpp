/*
 * Drives the sampler as a host would: begin_block hands over a bank with its generation and the
 * block's parameters, handle_event starts and releases voices, and render_sample moves them on one
 * sample at a time. The tests then read the voice slots and tails to see which take, stage, pitch
 * and level each note got. The unison layout, stack intervals and pitch bend are plain functions
 * and are checked without a sampler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "brindlex/voice_core/sampler.hpp"
#include "test_banks.hpp"

namespace brindlex::voice_core {
namespace {

using testing::bank_with_keys;
using testing::take_of;
using testing::tone;

constexpr float kRate = 48000;

// The second field selects the kind of event: 0 starts a note, and the helpers below use 1 for a
// release and 4 for a controller.
MurmelinMidiEvent note_on(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel = 0) {
  return MurmelinMidiEvent{0, 0, note, velocity, channel, 0};
}
MurmelinMidiEvent note_off(std::uint8_t note, std::uint8_t channel = 0) { return MurmelinMidiEvent{0, 1, note, 0, channel, 0}; }
MurmelinMidiEvent control(std::uint8_t number, std::uint8_t value) { return MurmelinMidiEvent{0, 4, number, value, 0, 0}; }

class SamplerTest : public ::testing::Test {
 protected:
  // Has to come before play() and run(), as it gives the sampler its bank. The fixture holds on to
  // the bank because begin_block is passed a reference, not the shared pointer.
  void use(std::shared_ptr<VoiceBank> bank, SamplerBlockParameters parameters = {}) {
    bank_ = std::move(bank);
    sampler_.begin_block(*bank_, 1, parameters);
  }
  void play(const MurmelinMidiEvent& event) { sampler_.handle_event(event, smoothed_); }
  void run(int samples) {
    for (int i = 0; i < samples; ++i) (void)sampler_.render_sample(smoothed_);
  }
  // Sorts by ascending age, which the tests rely on as the order in which the voices started. Slot
  // order would not do, since slots can be reused.
  std::vector<const SamplerVoice*> active_by_age() const {
    std::vector<const SamplerVoice*> found;
    for (const SamplerVoice& voice : sampler_.voices()) {
      if (voice.active != 0) found.push_back(&voice);
    }
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->age < b->age; });
    return found;
  }

  Sampler sampler_{kRate};
  SamplerSmoothedParameters smoothed_;
  std::shared_ptr<VoiceBank> bank_;
};

// 10000 samples, about 208 ms, are enough to reach stage 3. The zero-velocity note-on then clears
// held and moves the voice to stage 4, and 9600 more samples must see it out.
TEST_F(SamplerTest, VelocityZeroNoteOnReleases) {
  use(bank_with_keys({60}, 1));
  play(note_on(60, 100));
  run(10000);
  ASSERT_EQ(active_by_age().size(), 1u);
  EXPECT_EQ(active_by_age()[0]->stage, 3);
  play(note_on(60, 0));
  EXPECT_EQ(active_by_age()[0]->stage, 4);
  EXPECT_EQ(active_by_age()[0]->held, 0);
  run(static_cast<int>(kRate * 0.2f));
  EXPECT_TRUE(active_by_age().empty());
}

// All three takes sit in layer 3, which velocity 40 would not choose if a softer one existed. Take
// 0 is disabled, so three notes rotate over the other two: 1, 2, 1.
TEST_F(SamplerTest, KeyWithOnlyLoudTakesPlaysItsEnabledTakesAtLowVelocity) {
  auto bank = std::make_shared<VoiceBank>(make_empty_bank(kRate, 1));
  for (std::uint8_t enabled : {0, 1, 1}) {
    KeySample take = take_of(tone(4800, 261.6f, kRate), 3);
    take.enabled = enabled;
    bank->keys[60].push_back(take);
  }
  build_key_summaries(*bank);
  use(bank);
  play(note_on(60, 40));
  play(note_on(60, 40));
  play(note_on(60, 40));
  const auto voices = active_by_age();
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ((std::vector<std::uint64_t>{voices[0]->take, voices[1]->take, voices[2]->take}), (std::vector<std::uint64_t>{1, 2, 1}));
}

TEST_F(SamplerTest, ThreeCandidatesRotateOverFourNotes) {
  auto bank = std::make_shared<VoiceBank>(make_empty_bank(kRate, 1));
  bank->keys[62].push_back(take_of(tone(4800, 293.7f, kRate), 3));  // another layer: never a candidate at 60
  // Takes 1, 2 and 3 get layers 1, 0 and 1. Velocity 40 draws on both layers, so the rotation runs
  // through all three and then returns to take 1.
  for (int i = 0; i < 3; ++i) bank->keys[62].push_back(take_of(tone(4800, 293.7f, kRate), i == 1 ? 0 : 1));
  build_key_summaries(*bank);
  use(bank);
  for (int i = 0; i < 4; ++i) play(note_on(62, 40));
  const auto voices = active_by_age();
  ASSERT_EQ(voices.size(), 4u);
  EXPECT_EQ((std::vector<std::uint64_t>{voices[0]->take, voices[1]->take, voices[2]->take, voices[3]->take}),
            (std::vector<std::uint64_t>{1, 2, 3, 1}));
}

TEST(UnisonLayout, PositionsAndLevels) {
  struct Case {
    std::uint32_t voices;
    float blend;
    std::vector<float> position, level;
  };
  // The level of a unison voice before the norm: at blend 0.75 it is 0.7875. Four voices have a
  // root sum of squares of 2 x 0.7875 = 1.575, so each ends at 0.5.
  const float k = 0.75f * 0.85f + 0.15f;
  const float third = 1.0f / std::sqrt(3.0f);
  const std::vector<Case> cases{
      {1, 0.75f, {0}, {1}},
      {4, 0.75f, {-1, -1.0f / 3, 1.0f / 3, 1}, std::vector<float>(4, k / std::max(1.0f, 2 * k))},
      {3, 1.0f, {-1, 0, 1}, {third, third, third}},
      {2, 0.0f, {-1, 1}, {0.15f, 0.15f}},  // h = 0.045: the norm never falls below 1
  };
  for (const Case& c : cases) {
    const UnisonLayout layout = unison_layout(c.voices, c.blend);
    ASSERT_EQ(layout.voices, c.voices);
    for (std::size_t m = 0; m < c.voices; ++m) {
      EXPECT_NEAR(layout.position[m], c.position[m], 1e-6) << c.voices << " voice " << m;
      EXPECT_NEAR(layout.level[m], c.level[m], 1e-6) << c.voices << " voice " << m;
    }
  }
}

// The interval depends on the voice's index as well as the stack: in stack 4, voice 1 stays at 0
// while voice 2 drops an octave. Stack 3 uses the tempered 1900 cents and stack 12 the pure ratio
// of 3, about 1901.96, which the tolerance keeps apart.
TEST(UnisonLayout, StackIntervals) {
  struct Case {
    std::uint32_t stack, voice, voices;
    float cents;
  };
  const std::vector<Case> cases{{0, 3, 4, 0},    {1, 2, 4, -1200}, {1, 4, 8, 1200}, {2, 2, 4, -500}, {3, 2, 4, 1900},
                                {4, 2, 4, -1200}, {4, 1, 4, 0},     {5, 3, 7, -2400}, {9, 2, 3, 700}, {10, 1, 3, 300},
                                {11, 3, 4, 2400}, {12, 1, 4, 1200.0f * std::log2(3.0f)}};
  for (const Case& c : cases) EXPECT_NEAR(stack_interval_cents(c.stack, c.voice, c.voices), c.cents, 1e-3) << c.stack;
}

TEST_F(SamplerTest, UnisonSpreadsANoteOverItsVoices) {
  SamplerBlockParameters parameters;
  parameters.unison_enabled = true;
  parameters.unison_voices = 4;
  parameters.unison_stack = 6;
  use(bank_with_keys({60}, 1), parameters);
  smoothed_.unison_detune = 10;
  play(note_on(60, 100));
  const auto voices = active_by_age();
  ASSERT_EQ(voices.size(), 4u);
  // Voice 1: u = -1/3 gives -10/3 cents, then the octave of the stack.
  EXPECT_NEAR(voices[1]->pitch_ratio, std::exp2((-10.0f / 3.0f + 1200.0f) / 1200.0f), 1e-5);
  // Position also sets the pan: voice 0, at -1, leans left and voice 3, at 1, leans right.
  EXPECT_LT(voices[0]->gain_right, voices[0]->gain_left);
  EXPECT_GT(voices[3]->gain_right, voices[3]->gain_left);
}

// With the pedal down, a note-off clears held but leaves the stage at 3; lifting the pedal is what
// starts the release. The 4800-sample take loops from 1200 to 3600, so 20000 samples go round it
// several times.
TEST_F(SamplerTest, SustainPedalHoldsAReleasedVoiceUntilItLifts) {
  use(bank_with_keys({60}, 1, kRate, 4800));
  play(control(64, 127));
  play(note_on(60, 100));
  play(note_off(60));
  // Looping past the take's end: the pedal keeps it loopable.
  run(20000);
  ASSERT_EQ(active_by_age().size(), 1u);
  EXPECT_EQ(active_by_age()[0]->stage, 3);
  EXPECT_EQ(active_by_age()[0]->held, 0);
  play(control(64, 0));
  EXPECT_EQ(active_by_age()[0]->stage, 4);
}

// Slot 77 is played on channel 1 so that it can be released alone. After 100 samples of release it
// is the quietest and is stolen; with no release the voices are equally loud and slot 0 goes.
TEST_F(SamplerTest, TheVoiceAfterTheLastSlotStealsTheQuietestThroughAFiveMillisecondTail) {
  struct Case {
    bool release_one;
    std::size_t stolen_slot;
  };
  for (const Case c : {Case{true, 77}, Case{false, 0}}) {
    Sampler sampler(kRate);
    auto bank = bank_with_keys({60, 72}, 1);
    sampler.begin_block(*bank, 1, {});
    for (std::size_t i = 0; i < kVoiceSlots; ++i) sampler.handle_event(note_on(60, 100, i == 77 ? 1 : 0), smoothed_);
    for (int i = 0; i < 10000; ++i) (void)sampler.render_sample(smoothed_);
    if (c.release_one) {
      sampler.handle_event(note_off(60, 1), smoothed_);
      for (int i = 0; i < 100; ++i) (void)sampler.render_sample(smoothed_);
    }
    // Read before the new note, which overwrites the slot. The tail must start at this gain, or
    // the stolen sound would jump.
    const float stolen_level = sampler.voices()[c.stolen_slot].level;
    const float velocity_gain = sampler.voices()[c.stolen_slot].velocity_gain;
    sampler.handle_event(note_on(72, 100), smoothed_);
    EXPECT_EQ(sampler.voices()[c.stolen_slot].note, 72) << c.release_one;
    EXPECT_EQ(sampler.active_voice_count(), kVoiceSlots);
    const VoiceTail& tail = sampler.tails()[0];
    ASSERT_EQ(tail.active, 1);
    EXPECT_EQ(tail.total, 240u);
    EXPECT_FLOAT_EQ(tail.gain, velocity_gain * stolen_level);
    // 240 samples are 5 ms at 48000. They bring remaining to 0, but the tail is marked inactive
    // one render later.
    for (int i = 0; i < 240; ++i) (void)sampler.render_sample(smoothed_);
    EXPECT_EQ(tail.remaining, 0u);
    (void)sampler.render_sample(smoothed_);
    EXPECT_EQ(tail.active, 0);
  }
}

// The second byte carries the high seven bits, so (0, 64) is 8192, the centre of 0 to 16383. There
// are 8192 steps below it and 8191 above, yet both ends must reach exactly -1 and 1.
TEST(PitchBend, ExtremesAndCentre) {
  EXPECT_EQ(pitch_bend_value(127, 127), 1.0f);
  EXPECT_EQ(pitch_bend_value(0, 0), -1.0f);
  EXPECT_EQ(pitch_bend_value(0, 64), 0.0f);
}

// A changed generation drops the voices at once, and the last output is faded instead. The first
// sample after the switch must match the one before it, and the 241st must be exactly zero.
TEST_F(SamplerTest, ANewBankGenerationSilencesEveryVoiceBehindAFade) {
  use(bank_with_keys({60}, 1));
  play(note_on(60, 127));
  run(5000);
  const float before = sampler_.render_sample(smoothed_).dry_left;
  auto next = bank_with_keys({60}, 2);
  sampler_.begin_block(*next, 2, {});
  EXPECT_EQ(sampler_.active_voice_count(), 0u);
  const float first = sampler_.render_sample(smoothed_).dry_left;
  EXPECT_NEAR(first, before, 1e-6);
  run(239);
  EXPECT_EQ(sampler_.render_sample(smoothed_).dry_left, 0.0f);
}

}  // namespace
}  // namespace brindlex::voice_core
