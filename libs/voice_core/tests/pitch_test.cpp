/*
 * Checks two pitch trackers against signals whose pitch is known in advance. The offline one takes
 * a whole source in one call and returns a list of frames, and its octave repair is run on
 * hand-made frames. The live one is fed as audio arrives: write() takes each sample of a block,
 * then update() is told how many were written and gives back the current frame. The last test
 * reduces the live frames to one digest per case.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "brindlex/voice_core/pitch.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

using testing::amplitude_of_db;
using testing::sine;

// The rows follow from the rate: the transform is twice the window, the hop is a hundredth of the
// rate, and the lags span 1100 Hz down to 55 Hz, rounded outwards. At 48000 that is 48000 / 1100 =
// 43.6, so 43, and 48000 / 55 = 872.7, so 873.
TEST(OfflinePitch, SettingsFollowTheRate) {
  struct Case {
    float rate;
    std::size_t window, transform, hop, shortest, longest;
  };
  for (const Case c : {Case{44100, 4096, 8192, 441, 40, 802}, Case{48000, 4096, 8192, 480, 43, 873},
                       Case{8000, 1024, 2048, 80, 7, 146}, Case{192000, 16384, 32768, 1920, 174, 3491}}) {
    const OfflinePitchSettings s = OfflinePitchSettings::for_rate(c.rate);
    EXPECT_EQ(std::tuple(s.window, s.transform, s.hop, s.shortest_lag, s.longest_lag),
              std::tuple(c.window, c.transform, c.hop, c.shortest, c.longest))
        << c.rate;
  }
}

// A frame's position is the centre of its window, so the first sits at 4096 / 2 = 2048 and the
// others follow 480 samples apart. One second gives 43904 / 480 = 91 whole hops after the first
// window, so 92 frames.
TEST(OfflinePitch, ASteadySineIsVoicedInEveryFrameAtItsPitch) {
  const std::vector<float> x = sine(220, amplitude_of_db(-20), 48000, 48000);
  float progress = 0;
  const auto frames = track_pitch(x, 48000, AnalysisHooks{[] { return false; }, [&](float p) {
                                    EXPECT_GE(p, progress);
                                    progress = p;
                                  }});
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), (48000u - 4096) / 480 + 1);
  EXPECT_EQ((std::vector<std::uint64_t>{(*frames)[0].position, (*frames)[1].position, (*frames)[2].position}),
            (std::vector<std::uint64_t>{2048, 2528, 3008}));
  for (const PitchFrame& frame : *frames) {
    ASSERT_EQ(frame.voiced, 1);
    EXPECT_NEAR(frame.f0_hz, 220.0f, 0.1f);
    EXPECT_NEAR(frame.midi, 57.0f, 0.01f);
    EXPECT_GT(frame.confidence, 0.99f);
    // The level is an RMS figure: a sine whose peak is at -20 dB has an RMS 3.01 dB lower.
    EXPECT_NEAR(frame.level_db, -23.01f, 0.05f);
  }
  // Tracking ends its progress at 0.3, not at 1, so a caller must not wait for 1 as the sign that
  // it is done.
  EXPECT_FLOAT_EQ(progress, 0.3f);
}

// Three outcomes without a pitch, told apart by the result: a source at -65 dB still gets frames,
// unvoiced and zero; a source one sample short of the 4096 window gives a value holding an empty
// list; a stale source gives no value at all.
TEST(OfflinePitch, QuietShortAndStaleSources) {
  const auto quiet = track_pitch(sine(220, amplitude_of_db(-65), 24000, 48000), 48000);
  ASSERT_TRUE(quiet.has_value());
  ASSERT_FALSE(quiet->empty());
  for (const PitchFrame& frame : *quiet) EXPECT_EQ(std::tuple(frame.voiced, frame.f0_hz, frame.midi), std::tuple(0, 0.0f, 0.0f));
  const auto short_source = track_pitch(sine(220, 0.1f, 4095, 48000), 48000);
  ASSERT_TRUE(short_source.has_value());
  EXPECT_TRUE(short_source->empty());
  int asked = 0;
  const auto stale = track_pitch(sine(220, 0.1f, 48000, 48000), 48000, AnalysisHooks{[&] { return ++asked == 3; }, {}});
  EXPECT_FALSE(stale.has_value());
  EXPECT_EQ(asked, 3);  // asked before frames 0, 8 and 16
}

// A frame an octave off moves by 12 semitones when the frames beside it agree: 72 becomes 60, with
// its frequency recomputed and its confidence cut to 0.9 x 0.9 = 0.81, and 48.5 becomes 60.5.
// Neighbours half a semitone apart still agree; 60 and 61 do not, and the frame between them is
// left alone.
TEST(OfflinePitch, OctaveRepairTurnsBackALoneJumpBetweenMatchingNeighbours) {
  auto frames_of = [](std::vector<float> notes) {
    std::vector<PitchFrame> frames;
    for (float midi : notes) frames.push_back(PitchFrame{0, testing::hz_of_midi(midi), midi, 0.9f, -20, 1});
    return frames;
  };
  std::vector<PitchFrame> jump = frames_of({60, 72, 60});
  repair_octave_jumps(jump);
  EXPECT_FLOAT_EQ(jump[1].midi, 60.0f);
  EXPECT_NEAR(jump[1].f0_hz, 261.63f, 0.01f);
  EXPECT_FLOAT_EQ(jump[1].confidence, 0.81f);
  std::vector<PitchFrame> down = frames_of({60, 48.5f, 60.5f});
  repair_octave_jumps(down);
  EXPECT_FLOAT_EQ(down[1].midi, 60.5f);
  std::vector<PitchFrame> apart = frames_of({60, 72, 61});
  repair_octave_jumps(apart);
  EXPECT_FLOAT_EQ(apart[1].midi, 72.0f);
  EXPECT_FLOAT_EQ(apart[1].confidence, 0.9f);
}

// The ring holds 60 ms, 2880 samples at 48000, but 8000 gets 512 where 60 ms would be 480. In each
// row the frame length is the ring divided by the decimation.
TEST(LivePitch, SizesFollowTheRate) {
  struct Case {
    float rate;
    std::size_t ring, decimation, frame, hop;
  };
  for (const Case c : {Case{48000, 2880, 3, 960, 480}, Case{44100, 2646, 3, 882, 441}, Case{8000, 512, 1, 512, 80}}) {
    const LivePitchTracker tracker(c.rate);
    EXPECT_EQ(std::tuple(tracker.ring_length(), tracker.decimation(), tracker.frame_length(), tracker.hop()),
              std::tuple(c.ring, c.decimation, c.frame, c.hop))
        << c.rate;
  }
}

TEST(LivePitch, StaysZeroUntilTheRingIsFullAndAHopHasPassed) {
  LivePitchTracker tracker(48000);
  const std::vector<float> x = sine(220, 0.1f, 48000, 48000);
  std::size_t written = 0;
  auto feed = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) tracker.write(x[written++]);
    // The lambda returns by value, so the frames taken from it are copies that a later update
    // cannot change.
    return tracker.update(count);
  };
  for (int block = 0; block < 89; ++block) {  // 2848 samples: one block short of the ring
    const PitchFrame& frame = feed(32);
    ASSERT_EQ(std::tuple(frame.voiced, frame.f0_hz, frame.confidence, frame.level_db), std::tuple(0, 0.0f, 0.0f, 0.0f));
  }
  // The 90th block brings the count to 2880, exactly the ring. A hop of 480 passed long before, so
  // it is the ring that kept the frames at zero.
  const PitchFrame& full = feed(32);
  EXPECT_EQ(full.voiced, 1);
  EXPECT_NEAR(full.f0_hz, 220.0f, 1.0f);
  EXPECT_GT(full.confidence, 0.9f);
}

// The level is still measured when the analysis is skipped: a peak of -65 dB reads as about -68 dB
// RMS while pitch and confidence stay zero.
TEST(LivePitch, AQuietInputIsNotAnalysed) {
  LivePitchTracker tracker(48000);
  for (float v : sine(220, amplitude_of_db(-65), 4800, 48000)) tracker.write(v);
  const PitchFrame& frame = tracker.update(4800);
  EXPECT_EQ(std::tuple(frame.voiced, frame.f0_hz, frame.confidence), std::tuple(0, 0.0f, 0.0f));
  EXPECT_NEAR(frame.level_db, -68.0f, 0.2f);
}

// The live tracker's frames for a few gliding voices with hiss and rates, as its plain
// one-lag-at-a-time difference loop over every lag gave them to the bit (a digest of every frame):
// the kernels that sum several lags side by side, in each build, must add the same terms in the
// same order, and stopping at the first dip must leave every frame as it was. The signals use no
// library maths, so the figures hold wherever it runs.
TEST(LivePitch, FramesAreTheSameToTheBitAsTheOneLagAtATimeSums) {
  struct Case {
    float rate;
    double f0;
    int voiced;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {8000, 98, 13, 0xf7db3f5dfad75af0ULL},   {8000, 233, 13, 0xc99ece1a1f15f8fdULL},
      {8000, 587, 13, 0xdfb0736926c9d1a4ULL},  {44100, 98, 71, 0x46aa783c27bedec2ULL},
      {44100, 233, 71, 0x2936d60cd2fdddf1ULL}, {44100, 587, 71, 0x2d0263e9c0110bd1ULL},
      {48000, 98, 77, 0x7243dc8780cd852aULL},  {48000, 233, 77, 0x1c334348515f0ce2ULL},
      {48000, 587, 77, 0x0fbdd4bf0b322abaULL}, {96000, 98, 156, 0x2e417d090314b986ULL},
      {96000, 233, 156, 0xd1a111c50e020346ULL}, {96000, 587, 156, 0x529ccb1a92c2da72ULL},
  };
  // Runs from 1 at a whole cycle through 0 at a quarter to -1 at the half, using just floor and
  // fabs.
  const auto triangle = [](double cycles) { return 4 * std::fabs(cycles - std::floor(cycles) - 0.5) - 1; };
  for (const Case& c : cases) {
    LivePitchTracker tracker(c.rate);
    std::uint32_t noise = 1;
    std::uint64_t digest = 1469598103934665603ULL;  // FNV-1a over the frames' bits
    // Folds a whole 32-bit word in per step, so the recorded digests depend on this width and on
    // the order of the mix calls. Floats go in as bits, which tells apart even values that compare
    // equal, such as 0 and -0.
    const auto mix = [&](std::uint32_t value) { digest = (digest ^ value) * 1099511628211ULL; };
    int voiced = 0;
    std::size_t n = 0;
    const auto total = static_cast<std::size_t>(0.5 * c.rate);
    for (std::size_t block = 0; n < total; ++block) {
      // Block sizes vary from 32 to 511 (32, 85, 138 and so on), so updates do not line up with
      // the tracker's hop.
      const std::size_t count = 32 + block * 53 % 480;
      for (std::size_t i = 0; i < count; ++i, ++n) {
        const double t = static_cast<double>(n) / c.rate;
        // The unsigned product wraps at 32 bits by definition, giving the same sequence
        // everywhere. The top 24 bits then scale to a hiss between -0.04 and 0.04.
        noise = noise * 1664525U + 1013904223U;
        const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.08;
        tracker.write(static_cast<float>(0.3 * triangle(c.f0 * t * (1 + 0.2 * t)) + 0.1 * triangle(2 * c.f0 * t + 0.3) + hiss));
      }
      const PitchFrame& frame = tracker.update(count);
      voiced += frame.voiced;
      mix(frame.voiced);
      mix(std::bit_cast<std::uint32_t>(frame.f0_hz));
      mix(std::bit_cast<std::uint32_t>(frame.confidence));
    }
    EXPECT_EQ(std::tuple(voiced, digest), std::tuple(c.voiced, c.digest)) << c.rate << " Hz, " << c.f0 << " Hz voice";
  }
}

}  // namespace
}  // namespace brindlex::voice_core
