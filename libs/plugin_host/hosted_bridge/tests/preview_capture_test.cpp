/*
 * Feeds stereo blocks to a preview capture and checks when it starts, what it takes and when it
 * ends. A capture is armed for a target number, starts at a note-on, mixes both channels to mono
 * and averages groups of frames until it has its fixed number of output samples, which can then be
 * read for that target. The last test works through the C functions, whose handle shares one
 * capture with the preset side and keeps it usable after the bridge is gone.
 */
#include "brindlex/plugin_host/hosted_bridge/preview_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "bridge_fixture.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

struct Block {
  std::vector<float> left;
  std::vector<float> right;
  // The default levels average to 0.375, which a float holds exactly, so mixed output is easy to
  // recognise.
  explicit Block(std::size_t frames, float l = 0.5F, float r = 0.25F) : left(frames, l), right(frames, r) {}
};

// Pushes `frames` input frames in blocks of at most 4096, the first with a note-on at 0.
void play(PreviewCapture& capture, int rate, std::uint64_t frames) {
  // The note-on sits at offset 0 of the first block, so no frame is lost before the start and the
  // frames pushed equal the frames offered to the capture.
  bool first = true;
  while (frames > 0) {
    const std::uint64_t block = std::min<std::uint64_t>(frames, 4096);
    const Block samples(block);
    capture.push(rate, samples.left.data(), samples.right.data(), block, first ? 0 : -1, -1);
    first = false;
    frames -= block;
  }
}

TEST(PreviewCapture, ExactFrameCountsCompleteACapture) {
  struct Case {
    int rate;
    std::uint64_t factor;
    std::uint64_t frames;
  };
  // In each row the factor is the rate divided by 8000 and rounded down, so 44100 gives 5, and
  // frames divided by factor is 6144.
  for (const auto& c : std::vector<Case>{{48000, 6, 36864}, {44100, 5, 30720}, {8000, 1, 6144}, {192000, 24, 147456}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(PreviewCapture::decimation(c.rate), c.factor);
    EXPECT_EQ(c.frames, c.factor * kPreviewOutputSamples);
    PreviewCapture short_of_it;
    short_of_it.arm(1);
    play(short_of_it, c.rate, c.frames - 1);
    // Target 0 stands for "nothing finished", so one missing frame keeps the whole capture back.
    EXPECT_EQ(short_of_it.finished_target(), 0U);
    EXPECT_EQ(short_of_it.frames_taken(), c.frames - 1);

    PreviewCapture capture;
    capture.arm(1);
    // At 44100 the end falls inside a block: seven blocks bring 28672 frames, and of the last 2148
    // only 2048 may be taken.
    play(capture, c.rate, c.frames + 100);  // what comes after completion is not taken
    EXPECT_EQ(capture.finished_target(), 1U);
    EXPECT_EQ(capture.frames_taken(), c.frames);
    const auto samples = capture.samples_of(1);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), kPreviewOutputSamples);
    // (0.5 + 0.25) / 2, divided by the factor and summed over the factor's frames.
    EXPECT_NEAR(samples->front(), 0.375F, 1e-6F);
    EXPECT_NEAR(samples->back(), 0.375F, 1e-6F);
    EXPECT_FALSE(capture.samples_of(2).has_value());
  }
}

TEST(PreviewCapture, RecordingStartsAtTheFirstNoteOnAndFollowsItsRules) {
  PreviewCapture capture;
  const Block block(512);
  // Unarmed, or a block without a note-on before the start, or an outside rate: nothing happens.
  capture.push(48000, block.left.data(), block.right.data(), 512, 10, -1);
  EXPECT_EQ(capture.frames_taken(), 0U);
  capture.arm(7);
  capture.push(48000, block.left.data(), block.right.data(), 512, -1, -1);
  // Offsets count from 0, so 512 is the first one outside a block of 512 frames.
  capture.push(48000, block.left.data(), block.right.data(), 512, 512, -1);  // past the block's end
  // 7999 and 192001 lie just outside the lowest and highest rates that the test above records
  // with.
  capture.push(7999, block.left.data(), block.right.data(), 512, 0, -1);
  capture.push(192001, block.left.data(), block.right.data(), 512, 0, -1);
  EXPECT_EQ(capture.frames_taken(), 0U);
  const Block oversized(8193);
  capture.push(48000, oversized.left.data(), oversized.right.data(), 8193, 0, -1);
  capture.push(48000, nullptr, block.right.data(), 512, 0, -1);
  EXPECT_EQ(capture.frames_taken(), 0U);

  // The note-on at 100 starts it; the note-off in the next block sets the release point.
  capture.push(48000, block.left.data(), block.right.data(), 512, 100, 50);  // a note-off before the start counts not
  // Frames before the note-on are left out: 512 - 100 = 412.
  EXPECT_EQ(capture.frames_taken(), 412U);
  EXPECT_EQ(capture.release_point(), PreviewCapture::kNoReleasePoint);
  capture.push(48000, block.left.data(), block.right.data(), 512, -1, 30);
  // The release point counts from the start of the recording, not of the block: 412 frames already
  // taken plus offset 30.
  EXPECT_EQ(capture.release_point(), 442U);
  capture.push(48000, block.left.data(), block.right.data(), 512, -1, 500);  // only ever lowered
  EXPECT_EQ(capture.release_point(), 442U);
  EXPECT_TRUE(capture.armed());

  // A change of rate abandons it.
  capture.push(44100, block.left.data(), block.right.data(), 512, -1, -1);
  // Frames of two rates cannot share one decimation factor, so the capture is given up without a
  // result, and recording again needs a new arm.
  EXPECT_FALSE(capture.armed());
  EXPECT_EQ(capture.finished_target(), 0U);

  // A new target starts afresh.
  capture.arm(8);
  capture.push(44100, block.left.data(), block.right.data(), 512, 0, -1);
  EXPECT_EQ(capture.frames_taken(), 512U);
  EXPECT_EQ(capture.release_point(), PreviewCapture::kNoReleasePoint);
}

TEST(PreviewCapture, NonFiniteSamplesCountAsSilence) {
  PreviewCapture capture;
  capture.arm(1);
  // At 8000 the factor is 1, so each output sample is one input frame and a bad frame can be found
  // by its index. The two blocks, 4096 and 2048 frames, make up exactly the 6144 needed.
  Block block(4096);
  block.left[0] = std::numeric_limits<float>::infinity();
  block.right[1] = std::numeric_limits<float>::quiet_NaN();
  capture.push(8000, block.left.data(), block.right.data(), 4096, 0, -1);
  Block rest(2048);
  capture.push(8000, rest.left.data(), rest.right.data(), 2048, -1, -1);
  const auto samples = capture.samples_of(1);
  ASSERT_TRUE(samples.has_value());
  // One bad channel silences the whole frame: the valid 0.25 on the right is not kept, which would
  // have given 0.125. The third frame shows that nothing carries over.
  EXPECT_EQ((*samples)[0], 0.0F);
  EXPECT_EQ((*samples)[1], 0.0F);
  EXPECT_EQ((*samples)[2], 0.375F);
}

// Lets unique_ptr release the handle through the C function that belongs to it; unique_ptr does
// not call it for a null handle.
struct FreeCapture {
  void operator()(BrindlexHostedCapture* capture) const { brindlex_hosted_bridge_capture_free(capture); }
};

TEST(PreviewCapture, TheHandleOutlivesItsContext) {
  // The C functions called here accept a null handle: opening gives null, armed reads 0, and
  // cancel and push do nothing.
  EXPECT_EQ(brindlex_hosted_bridge_capture_open(nullptr), nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(nullptr), 0);
  brindlex_hosted_bridge_capture_cancel(nullptr);
  const Block block(512);
  brindlex_hosted_bridge_capture_push(nullptr, 48000, block.left.data(), block.right.data(), 512, 0, kNone);

  BridgeFixture fixture;
  auto opened = fixture.open(parameters(1));
  ASSERT_EQ(opened.status, 0);
  BridgePtr bridge(opened.bridge);
  const std::unique_ptr<BrindlexHostedCapture, FreeCapture> handle(brindlex_hosted_bridge_capture_open(bridge.get()));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 0);
  // Both sides reach the same capture: arming it here shows through the handle, and frames pushed
  // through the handle are counted here.
  const auto preset_side = hosted_bridge_preview_capture(bridge.get());
  ASSERT_NE(preset_side, nullptr);
  preset_side->arm(3);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 1);
  // Destroys the bridge while the handle and the preset side still hold the capture, which must
  // stay armed and go on recording.
  bridge.reset();

  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 1);
  const Block oversized(8193);
  brindlex_hosted_bridge_capture_push(handle.get(), 48000, oversized.left.data(), oversized.right.data(), 8193, 0,
                                      kNone);
  EXPECT_EQ(preset_side->frames_taken(), 0U);
  // The offsets arrive unsigned; all ones is "no such event".
  brindlex_hosted_bridge_capture_push(handle.get(), 48000, block.left.data(), block.right.data(), 512, kNone, kNone);
  EXPECT_EQ(preset_side->frames_taken(), 0U);
  brindlex_hosted_bridge_capture_push(handle.get(), 48000, block.left.data(), block.right.data(), 512, 12, 40);
  // The start at 12 leaves 512 - 12 = 500 frames. A note-off later in the same block counts,
  // giving a release point of 40 - 12 = 28.
  EXPECT_EQ(preset_side->frames_taken(), 500U);
  EXPECT_EQ(preset_side->release_point(), 28U);
  brindlex_hosted_bridge_capture_cancel(handle.get());
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 0);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
