// The engine's block: the soft clip, the render flag, events, the carrier, the 5 ms effect bypass
// after a bank change, and the real-time rules: no allocation, no free and no mutex call inside a
// render, banks freed later on the control side.
#include <gtest/gtest.h>

#include <random>

#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/test_support/realtime_probe.hpp"
#include "brindlex/voice_core/voice_engine.hpp"
#include "engine_fixture.hpp"
#include "test_banks.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::voice_core {
namespace {

using testing::bank_with_keys;
using testing::Block;
using testing::make_engine;
using testing::note_on;

namespace lock_counter = clap_test_host::lock_counter;

// The expected 0.98808 equals 0.95 + 0.05 * tanh((1 - 0.95) / 0.05). The knee at 0.95 must come
// back bit for bit. An input of 100 may land on exactly 1.0, so the last check allows equality.
TEST(SoftClip, BendsOnlyAbove095) {
  EXPECT_NEAR(soft_clip(1.0f), 0.98808f, 1e-5);
  EXPECT_NEAR(soft_clip(-1.0f), -0.98808f, 1e-5);
  EXPECT_EQ(soft_clip(0.95f), 0.95f);
  EXPECT_EQ(soft_clip(-0.5f), -0.5f);
  EXPECT_LE(soft_clip(100.0f), 1.0f);
}

// The capture length in seconds is clamped rather than refused: 0 becomes 1 s, which is 48000
// frames, and 90 becomes 60 s, which is 480000 frames at 8 kHz.
TEST(VoiceEngine, CreationRefusesRatesOutsideTheRangeAndClampsTheCaptureLength) {
  EXPECT_FALSE(VoiceEngine::create(7999, 60).has_value());
  EXPECT_FALSE(VoiceEngine::create(384001, 60).has_value());
  EXPECT_EQ(make_engine(48000, 0)->shared().capture_capacity, 48000u);
  EXPECT_EQ(make_engine(8000, 90)->shared().capture_capacity, 8000u * 60);
}

TEST(VoiceEngine, ARenderThatFindsTheFlagTakenWritesSilence) {
  auto engine = make_engine();
  engine->publish_bank(bank_with_keys({60}, engine->next_generation()));
  Block block(256);
  block.voice_left.assign(256, 0.3f);
  const std::vector<MurmelinMidiEvent> events{note_on(60, 120)};
  ASSERT_TRUE(engine->render(block.buffers(), events));
  // Holding the flag here stands in for another render still under way. The outputs are filled
  // with 1.0 first, so a peak of 0 proves that the refused render wrote silence and did not just
  // leave the buffers alone.
  ASSERT_TRUE(engine->take_render_flag());
  block.fill_outputs(1.0f);
  EXPECT_FALSE(engine->render(block.buffers(), {}));
  EXPECT_EQ(block.peak(), 0.0f);
  engine->release_render_flag();
  EXPECT_TRUE(engine->render(block.buffers(), {}));
  EXPECT_GT(block.peak(), 0.0f);
}

TEST(VoiceEngine, EventsPastTheBlockAreDropped) {
  struct Case {
    std::uint32_t offset;
    std::size_t voices;
  };
  // In a block of 64 samples, 63 is the last valid offset and 64 the first past the end. The
  // second render, without events, shows that a late event is not carried over into the next
  // block.
  for (const Case c : {Case{63, 1}, Case{64, 0}, Case{500, 0}}) {
    auto engine = make_engine();
    engine->publish_bank(bank_with_keys({60}, engine->next_generation()));
    Block block(64);
    MurmelinMidiEvent event = note_on(60, 100);
    event.offset = c.offset;
    ASSERT_TRUE(engine->render(block.buffers(), std::vector{event}));
    Block next(1024);
    ASSERT_TRUE(engine->render(next.buffers(), {}));
    EXPECT_EQ(engine->sampler().active_voice_count(), c.voices) << c.offset;
  }
}

TEST(VoiceEngine, UnsortedEventsTakeEffectAtTheirOwnOffsets) {
  auto engine = make_engine();
  engine->publish_bank(bank_with_keys({60, 64}, engine->next_generation()));
  Block block(128);
  MurmelinMidiEvent late = note_on(64, 100);
  late.offset = 100;
  MurmelinMidiEvent early_off{10, 1, 60, 0, 0, 0};
  MurmelinMidiEvent early_on = note_on(60, 100);
  early_on.offset = 5;
  // The offsets arrive as 100, 10, 5. Taken in that order, the note-off at 10 would precede its
  // note-on at 5 and note 60 would stay held. Taken by offset, note 60 has reached stage 4 and
  // note 64 is in stage 1.
  ASSERT_TRUE(engine->render(block.buffers(), std::vector{late, early_off, early_on}));
  std::vector<std::pair<int, int>> notes;
  for (const SamplerVoice& voice : engine->sampler().voices()) {
    if (voice.active != 0) notes.emplace_back(voice.note, voice.stage);
  }
  EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{60, 4}, {64, 1}}));
}

// Two engines alike but for the vocoder and reverb settings, fed the same block.
struct EnginePair {
  std::unique_ptr<VoiceEngine> wet = make_engine();
  std::unique_ptr<VoiceEngine> dry = make_engine();
  // The dry engine keeps the default of vocoder_enabled, so the pair relies on that default being
  // off.
  EnginePair() {
    wet->set_parameter(vocoder_enabled, 1);
    wet->set_parameter(reverb_mix, 0.45f);
    dry->set_parameter(reverb_mix, 0);
  }
  void publish(std::uint64_t generation) {
    wet->publish_bank(bank_with_keys({60}, generation));
    dry->publish_bank(bank_with_keys({60}, generation));
  }
  // Both engines write into the same Block, so the wet output is copied before the dry render
  // overwrites it. The checks are EXPECT_TRUE because gtest's ASSERT macros need a function that
  // returns void.
  std::pair<std::vector<float>, std::vector<float>> render(Block& block, std::span<const MurmelinMidiEvent> events) {
    EXPECT_TRUE(wet->render(block.buffers(), events));
    std::vector<float> wet_out = block.out_left;
    EXPECT_TRUE(dry->render(block.buffers(), events));
    return {wet_out, block.out_left};
  }
};

TEST(VoiceEngine, AfterABankChangeTheFirstFiveMillisecondsCarryNeitherVocoderNorReverb) {
  EnginePair pair;
  pair.publish(1);
  Block block(480);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
  for (float& s : block.voice_left) s = noise(random);
  block.voice_right = block.voice_left;
  const auto [wet_before, dry_before] = pair.render(block, std::vector{note_on(60, 110)});
  // Without this difference before the swap, the equality after it could hold for two engines that
  // never differ.
  EXPECT_NE(wet_before, dry_before);
  pair.publish(2);
  const auto [wet_after, dry_after] = pair.render(block, {});
  // 240 of the 480 samples are 5 ms at 48 kHz. They must match exactly, and the other half must
  // differ again, which shows that the bypass ends inside the block.
  EXPECT_TRUE(std::equal(wet_after.begin(), wet_after.begin() + 240, dry_after.begin()));
  EXPECT_FALSE(std::equal(wet_after.begin() + 240, wet_after.end(), dry_after.begin() + 240));
}

TEST(VoiceEngine, ACarrierAtOrBelowTheThresholdCountsAsAbsent) {
  auto render_with = [](float carrier_level, bool null_carrier) {
    auto engine = make_engine();
    engine->set_parameter(vocoder_enabled, 1);
    engine->publish_bank(bank_with_keys({60}, engine->next_generation()));
    Block block(2048);
    for (std::size_t i = 0; i < block.voice_left.size(); ++i) block.voice_left[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    block.voice_right = block.voice_left;
    std::vector<float> carrier(2048, 0.0f);
    // A single negative sample in mid-block carries the level, so the check must scan the block by
    // absolute value. A peak of 1e-5 must give the same output as null carrier pointers, while
    // 2e-5 must change it.
    carrier[1000] = -carrier_level;
    RenderBuffers buffers = block.buffers();
    if (!null_carrier) buffers.carrier_left = buffers.carrier_right = carrier.data();
    EXPECT_TRUE(engine->render(buffers, std::vector{note_on(60, 110)}));
    return block.out_left;
  };
  const std::vector<float> internal = render_with(0, true);
  EXPECT_EQ(render_with(1e-5f, false), internal);
  EXPECT_NE(render_with(2e-5f, false), internal);
}

TEST(VoiceEngine, PreviewAndPanicBeforeOneBlockLeaveOnlyTheFade) {
  auto engine = make_engine();
  engine->publish_bank(bank_with_keys({60}, engine->next_generation()));
  engine->request_preview(60, 0);
  engine->request_panic();
  Block block(64);
  ASSERT_TRUE(engine->render(block.buffers(), {}));
  EXPECT_EQ(engine->sampler().active_voice_count(), 0u);
  // The tail proves that the preview did start a voice and that the panic then turned it into a
  // fade of 240 samples. Handled the other way round, the preview would leave an active voice.
  EXPECT_EQ(engine->sampler().tails()[0].active, 1);
  EXPECT_EQ(engine->sampler().tails()[0].total, 240u);
}

// Where the probe check's allocation escapes to, so that the compiler cannot drop it.
int* volatile escaped = nullptr;

// Counts what the calling thread allocates, frees and locks while it lives.
class RealtimeScope {
 public:
  // The lock count is shared state outside this object, so it is cleared before counting starts.
  // Scopes must not overlap: an inner one would wipe the count of the outer one.
  RealtimeScope() {
    lock_counter::reset();
    lock_counter::process_probe(true);
  }
  ~RealtimeScope() { lock_counter::process_probe(false); }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
  [[nodiscard]] std::tuple<std::size_t, std::size_t, std::uint64_t> counts() const {
    return {probe_.counts().allocations, probe_.counts().frees, lock_counter::counted()};
  }

 private:
  test_support::RealtimeProbe probe_;
};

// The real-time tests below expect zeros, which a dead probe would deliver too. One lock, one new
// and one delete must therefore each count as exactly 1. The mutex is made before the scope opens.
TEST(VoiceEngineRealtime, TheProbesSeeWhatTheyCount) {
  std::mutex mutex;
  RealtimeScope scope;
  { const std::lock_guard lock(mutex); }
  escaped = new int(1);
  delete escaped;
  escaped = nullptr;
  EXPECT_EQ(scope.counts(), std::make_tuple(std::size_t{1}, std::size_t{1}, std::uint64_t{1}));
}

TEST(VoiceEngineRealtime, TheWorstCaseAllocatesNothingAndLocksNothing) {
  auto engine = make_engine();
  testing::set_worst_case(*engine);
  engine->publish_bank(bank_with_keys({48, 52, 55, 60, 64, 67, 72, 76}, engine->next_generation()));
  Block block(512);
  testing::fill_voice(block);
  std::vector<std::vector<MurmelinMidiEvent>> events;
  // The events are built before the scope opens, because filling these vectors allocates and would
  // be counted against the render.
  for (int i = 0; i < 400; ++i) events.push_back(testing::worst_case_events(i, 50));
  std::size_t most_voices = 0;
  RealtimeScope scope;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(engine->render(block.buffers(), events[static_cast<std::size_t>(i)]));
    most_voices = std::max(most_voices, engine->sampler().active_voice_count());
  }
  EXPECT_EQ(scope.counts(), std::make_tuple(std::size_t{0}, std::size_t{0}, std::uint64_t{0}));
  // Zero allocations mean little if the load stays light, so the run must have filled all the
  // voice slots at least once and produced sound.
  EXPECT_EQ(most_voices, kVoiceSlots);
  EXPECT_GT(block.peak(), 0.0f);
}

TEST(VoiceEngineRealtime, BanksSwappedEveryBlockAreFreedOnTheControlSideOnly) {
  auto engine = make_engine();
  testing::set_worst_case(*engine);
  Block block(128);
  testing::fill_voice(block);
  std::vector<std::weak_ptr<const VoiceBank>> published;
  std::tuple<std::size_t, std::size_t, std::uint64_t> in_render{};
  for (int i = 0; i < 300; ++i) {
    // Every third bank keeps the generation, as a take switched on or off does, so voices and
    // tails carry on across the swap; the arrays are fresh, so only the retire list keeps a
    // tail's audio alive.
    const std::uint64_t generation = i % 3 == 2 ? engine->shared().bank.current()->generation : engine->next_generation();
    auto bank = bank_with_keys({55, 60, 64, 67}, generation, 48000, 9600);
    // The weak pointer is taken before the move empties bank. It tells later whether the bank was
    // freed without keeping it alive.
    published.push_back(bank);
    engine->publish_bank(std::move(bank));
    const std::vector<MurmelinMidiEvent> events = testing::worst_case_events(i);
    // The scope opens after building and publishing, which may allocate and free, so only the
    // render is measured. It closes with each pass, hence the running sums.
    RealtimeScope scope;
    ASSERT_TRUE(engine->render(block.buffers(), events));
    const auto counts = scope.counts();
    std::get<0>(in_render) += std::get<0>(counts);
    std::get<1>(in_render) += std::get<1>(counts);
    std::get<2>(in_render) += std::get<2>(counts);
  }
  EXPECT_EQ(in_render, std::make_tuple(std::size_t{0}, std::size_t{0}, std::uint64_t{0}));
  ASSERT_TRUE(engine->render(block.buffers(), std::vector{MurmelinMidiEvent{0, 3, 0, 0, 0, 1}}));
  // These four blocks add 512 samples, more than the 240-sample fade seen in the panic test, so no
  // tail should still need a retired bank when reclaim_banks runs.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(engine->render(block.buffers(), {}));
  engine->reclaim_banks();
  EXPECT_EQ(engine->shared().bank.retired_count(), 0u);
  const auto alive = std::count_if(published.begin(), published.end(), [](auto& bank) { return !bank.expired(); });
  // Of the 300 banks only the one still published may survive.
  EXPECT_EQ(alive, 1);
}

TEST(VoiceEngineRealtime, AFadingTailKeepsTheBankItPlaysFromUntilItEnds) {
  auto engine = make_engine();
  const std::uint64_t generation = engine->next_generation();
  auto first = bank_with_keys({60}, generation);
  std::weak_ptr<const VoiceBank> first_alive = first;
  engine->publish_bank(std::move(first));
  Block block(64);
  ASSERT_TRUE(engine->render(block.buffers(), std::vector{note_on(60, 120)}));
  ASSERT_TRUE(engine->render(block.buffers(), std::vector{MurmelinMidiEvent{0, 3, 0, 0, 0, 0}}));
  ASSERT_EQ(engine->sampler().tails()[0].active, 1);
  // Same generation, fresh arrays: the tail still reads the first bank's audio.
  engine->publish_bank(bank_with_keys({60}, generation));
  ASSERT_TRUE(engine->render(block.buffers(), {}));
  // By now the tail has played two blocks, 128 samples, so a 240-sample fade is still running and
  // the reclaim must leave the first bank alone. The next two blocks bring it to 256, past its
  // end, and only the reclaim after that has to free the bank.
  engine->reclaim_banks();
  EXPECT_FALSE(first_alive.expired());
  ASSERT_TRUE(engine->render(block.buffers(), {}));
  ASSERT_TRUE(engine->render(block.buffers(), {}));
  ASSERT_TRUE(engine->render(block.buffers(), {}));
  EXPECT_EQ(engine->sampler().tails()[0].active, 0);
  engine->reclaim_banks();
  EXPECT_TRUE(first_alive.expired());
}

}  // namespace
}  // namespace brindlex::voice_core
