#include "brindlex/plugin_host/presets/preset_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlex::plugin_host::presets {
namespace {

struct Block {
  std::vector<float> left;
  std::vector<float> right;
  explicit Block(std::size_t frames, float l = 0.5F, float r = 0.25F) : left(frames, l), right(frames, r) {}
};

void push(PresetCaptureState& state, std::uint32_t rate, const Block& block, std::optional<std::uint32_t> start,
          std::optional<std::uint32_t> end = std::nullopt) {
  preset_audition_capture_block(state, rate, block.left, block.right, start, end);
}

// Feeds `frames` input frames in blocks of at most 4096, the first with a note start at 0.
void play(PresetCaptureState& state, std::uint32_t rate, std::uint64_t frames) {
  bool first = true;
  while (frames > 0) {
    const std::uint64_t size = std::min<std::uint64_t>(frames, 4096);
    push(state, rate, Block(size), first ? std::optional<std::uint32_t>(0) : std::nullopt);
    first = false;
    frames -= size;
  }
}

TEST(PresetCapture, ExactFrameCountsCompleteACapture) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t factor;
    std::uint64_t frames;
  };
  for (const auto& c : std::vector<Case>{{48000, 6, 36864}, {44100, 5, 30720}, {8000, 1, 6144}, {192000, 24, 147456}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(PresetCaptureState::decimation(c.rate), c.factor);
    PresetCaptureState short_of_it;
    const auto first = short_of_it.arm();
    EXPECT_EQ(first, 1U);
    play(short_of_it, c.rate, c.frames - 1);
    EXPECT_EQ(short_of_it.completed_token(), 0U);
    EXPECT_EQ(short_of_it.captured(), c.frames - 1);

    PresetCaptureState state;
    const auto token = state.arm();
    play(state, c.rate, c.frames + 100);  // what comes after completion is not taken
    EXPECT_EQ(state.completed_token(), token);
    EXPECT_EQ(state.captured(), c.frames);
    const auto samples = state.samples_of(token);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), kCaptureSamples);
    // (0.5 + 0.25) / 2, divided by the factor and summed over the factor's frames.
    EXPECT_NEAR(samples->front(), 0.375F, 1e-6F);
    EXPECT_NEAR(samples->back(), 0.375F, 1e-6F);
    EXPECT_FALSE(state.samples_of(token + 1).has_value());
  }
}

TEST(PresetCapture, StartsAtTheFirstNoteAndIgnoresBadBlocks) {
  for (const std::uint32_t rate : {48000U, 44100U}) {
    SCOPED_TRACE(rate);
    PresetCaptureState state;
    const Block block(256);
    // Unarmed, or a block without a start before its end, or outside the bounds: nothing happens.
    push(state, rate, block, 10);
    EXPECT_EQ(state.captured(), 0U);
    const auto token = state.arm();
    push(state, rate, block, std::nullopt);
    push(state, rate, block, 256);
    push(state, 7999, block, 0);
    push(state, 192001, block, 0);
    push(state, rate, Block(8193), 0);
    preset_audition_capture_block(state, rate, block.left, std::span(block.right).first(255), 0, std::nullopt);
    EXPECT_EQ(state.captured(), 0U);
    EXPECT_EQ(state.start_rate(), 0U);

    // A start at 100 of a 256-frame block takes 156 frames; a note end before the start does not count.
    push(state, rate, block, 100, 50);
    EXPECT_EQ(state.captured(), 156U);
    EXPECT_EQ(state.start_rate(), rate);
    EXPECT_EQ(state.end_position(), PresetCaptureState::kNoEndPosition);
    push(state, rate, block, std::nullopt, 30);
    EXPECT_EQ(state.end_position(), 186U);
    push(state, rate, block, std::nullopt, 200);  // only ever lowered
    EXPECT_EQ(state.end_position(), 186U);
    EXPECT_TRUE(state.armed());

    // A change of rate disarms.
    push(state, rate == 48000 ? 44100 : 48000, block, std::nullopt);
    EXPECT_FALSE(state.armed());
    EXPECT_EQ(state.completed_token(), 0U);

    // A new token starts afresh.
    const auto next = state.arm();
    EXPECT_EQ(next, token + 1);
    push(state, 96000, block, 0);
    EXPECT_EQ(state.captured(), 256U);
    EXPECT_EQ(state.end_position(), PresetCaptureState::kNoEndPosition);
  }
}

TEST(PresetCapture, NonFiniteSamplesCountAsSilence) {
  PresetCaptureState state;
  const auto token = state.arm();
  Block block(4096);
  block.left[0] = std::numeric_limits<float>::infinity();
  block.right[1] = std::numeric_limits<float>::quiet_NaN();
  push(state, 8000, block, 0);
  push(state, 8000, Block(2048), std::nullopt);
  const auto samples = state.samples_of(token);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ((*samples)[0], 0.0F);
  EXPECT_EQ((*samples)[1], 0.0F);
  EXPECT_EQ((*samples)[2], 0.375F);
}

// A played note at `rate`: `sound(t)` for the time in seconds; the note ends at `end_seconds`.
PresetAuditionAnalysis analyse_note(std::uint32_t rate, const std::function<float(double)>& sound,
                                    std::optional<double> end_seconds = std::nullopt) {
  PresetCaptureState state;
  const auto token = state.arm();
  const std::uint64_t total = PresetCaptureState::decimation(rate) * kCaptureSamples;
  // No end at all: beyond the last frame.
  const std::uint64_t end_frame = end_seconds ? static_cast<std::uint64_t>(*end_seconds * rate) : total;
  for (std::uint64_t offset = 0; offset < total; offset += 512) {
    Block block(512, 0.0F, 0.0F);
    for (std::size_t i = 0; i < 512; ++i) {
      block.left[i] = block.right[i] = sound(static_cast<double>(offset + i) / rate);
    }
    std::optional<std::uint32_t> end;
    if (end_frame >= offset && end_frame < offset + 512) end = static_cast<std::uint32_t>(end_frame - offset);
    push(state, rate, block, offset == 0 ? std::optional<std::uint32_t>(0) : std::nullopt, end);
  }
  EXPECT_EQ(state.completed_token(), token);
  const auto analysis = preset_audition_analyse(state, token);
  EXPECT_FALSE(state.armed()) << "an analysed capture is disarmed";
  EXPECT_EQ(preset_audition_analyse(state, token), PresetAuditionAnalysis{}) << "and analysed once";
  return analysis;
}

TEST(PresetAudition, TagsTheShapeAndSpectrumOfACapturedNote) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5F, 0.5F);
  const auto white = [&](double) { return noise(random); };
  const auto plucked = [](double t) {
    return static_cast<float>(0.8 * std::exp(-t * 12.0) * std::sin(2.0 * std::numbers::pi * 440.0 * t));
  };
  const auto bright_tone = [](double t) { return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 3000.0 * t)); };
  struct Case {
    const char* what;
    std::function<float(double)> sound;
    std::optional<double> end;
    PresetAuditionAnalysis expected;
  };
  const std::vector<Case> cases{
      {"steady white noise", white, std::nullopt, {true, kSoundTagSustained | kSoundTagNoisy}},
      {"a plucked low tone", plucked, std::nullopt, {true, kSoundTagPlucky | kSoundTagDark | kSoundTagTonal}},
      {"a held high tone", bright_tone, 0.6, {true, kSoundTagSustained | kSoundTagBright | kSoundTagTonal}},
      {"white noise released after 0.3 s", white, 0.3, {true, kSoundTagNoisy}},
      {"silence", [](double) { return 0.0F; }, std::nullopt, {false, 0}},
      {"almost silence", [](double) { return 0.001F; }, std::nullopt, {false, 0}},
  };
  for (const std::uint32_t rate : {48000U, 44100U}) {
    for (const auto& c : cases) {
      // White noise decimated from 44.1 kHz is white at 8820 Hz, its centroid right at the
      // brightness bound (2205 Hz): which side it falls on is chance, so it is left out there.
      if (rate == 44100 && std::string_view(c.what).contains("noise")) continue;
      EXPECT_EQ(analyse_note(rate, c.sound, c.end), c.expected) << c.what << " at " << rate;
    }
  }
}

TEST(PresetAudition, AnalysesOnlyItsOwnCompletedToken) {
  PresetCaptureState state;
  const auto token = state.arm();
  EXPECT_EQ(preset_audition_analyse(state, token), PresetAuditionAnalysis{}) << "not yet complete";
  EXPECT_TRUE(state.armed());
  play(state, 8000, kCaptureSamples);
  EXPECT_EQ(preset_audition_analyse(state, token + 1), PresetAuditionAnalysis{});
  EXPECT_TRUE(state.armed());
  // Re-armed after the capture completed: the old token is no longer the requested one.
  const auto next = state.arm();
  EXPECT_EQ(preset_audition_analyse(state, token), PresetAuditionAnalysis{});
  EXPECT_EQ(state.requested_token(), next);
}

// A preset change (a disarm from another thread) while the analysis runs: the analysis must then
// claim nothing and give no tags, or the old preset's record would get them.
TEST(PresetAudition, ATokenWithdrawnDuringTheAnalysisGivesNoTags) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-0.5F, 0.5F);
  std::vector<float> samples(kCaptureSamples);
  for (float& sample : samples) sample = noise(random);
  PresetCaptureState state;
  std::atomic<int> round_started{0};
  std::atomic<int> round_disarmed{0};
  std::atomic<bool> done{false};
  std::jthread preset_change([&] {
    int seen = 0;
    while (!done.load()) {
      const int now = round_started.load();
      if (now == seen) continue;
      seen = now;
      // Land anywhere from before the analysis starts to well inside it.
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < (seen % 64) * 200) {
      }
      state.disarm();
      round_disarmed.store(seen);
    }
  });
  int withdrawn = 0;
  for (int round = 1; round <= 200; ++round) {
    const auto token = state.arm();
    preset_audition_capture_block(state, 8000, samples, samples, 0, std::nullopt);
    ASSERT_EQ(state.completed_token(), token);
    round_started.store(round);
    const PresetAuditionAnalysis analysis = preset_audition_analyse(state, token);
    if (!analysis.consumed) {
      ++withdrawn;
      EXPECT_EQ(analysis.sound_tags, 0) << "round " << round;
    }
    while (round_disarmed.load() != round) {
    }
  }
  done.store(true);
  EXPECT_GT(withdrawn, 0) << "the preset change never came during an analysis";
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
