// The preview capture handle of a hosted bridge context, which its preset channel holds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "bridge_fixture.hpp"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"
#include "brindlex/plugin_host/presets/hosted_preset_channel.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

// All 32 bits set, the offset value that means the block holds no such event.
constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

// Two channels of equal length at constant levels, so one frame count is valid for both pointers
// handed to a push.
struct Block {
  std::vector<float> left;
  std::vector<float> right;
  explicit Block(std::size_t frames, float l = 0.5F, float r = 0.25F) : left(frames, l), right(frames, r) {}
};

// Lets `CapturePtr` free the handle on every way out of a test, including a failed `ASSERT`.
struct FreeCapture {
  void operator()(BrindlexHostedCapture* capture) const { brindlex_hosted_bridge_capture_free(capture); }
};
using CapturePtr = std::unique_ptr<BrindlexHostedCapture, FreeCapture>;

// A null handle is harmless in each entry called here. A real one keeps its armed state and goes
// on recording after its context is destroyed.
TEST(PreviewCapture, TheHandleOutlivesItsContext) {
  EXPECT_EQ(brindlex_hosted_bridge_capture_open(nullptr), nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(nullptr), 0);
  brindlex_hosted_bridge_capture_cancel(nullptr);
  const Block block(512);
  brindlex_hosted_bridge_capture_push(nullptr, 48000, block.left.data(), block.right.data(), 512, 0, kNone);

  BridgeFixture fixture;
  fixture.preset_channel = presets::hosted_preset_channel_start;
  auto opened = fixture.open(parameters(1));
  ASSERT_EQ(opened.status, 0);
  BridgePtr bridge(opened.bridge);
  const CapturePtr handle(brindlex_hosted_bridge_capture_open(bridge.get()));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 0);
  const presets::PresetProviderPort* service = presets::hosted_preset_service(bridge.get());
  ASSERT_NE(service, nullptr);
  // Fetched while the context is alive, because `service` is reached through it. From here on the
  // test watches the recording through `preset_side`.
  const auto preset_side = service->capture();
  ASSERT_NE(preset_side, nullptr);
  preset_side->arm();
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 1);
  bridge.reset();

  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 1);
  const Block oversized(8193);
  // The capture is armed and the start offset is 0, so only the block's 8193 frames can explain
  // why nothing is captured.
  brindlex_hosted_bridge_capture_push(handle.get(), 48000, oversized.left.data(), oversized.right.data(), 8193, 0,
                                      kNone);
  EXPECT_EQ(preset_side->captured(), 0U);
  // The offsets arrive unsigned; all ones is "no such event".
  brindlex_hosted_bridge_capture_push(handle.get(), 48000, block.left.data(), block.right.data(), 512, kNone, kNone);
  EXPECT_EQ(preset_side->captured(), 0U);
  // Recording starts at frame 12, so 512 - 12 = 500 frames are captured. The end offset 40 is
  // counted from that start, which gives 40 - 12 = 28.
  brindlex_hosted_bridge_capture_push(handle.get(), 48000, block.left.data(), block.right.data(), 512, 12, 40);
  EXPECT_EQ(preset_side->captured(), 500U);
  EXPECT_EQ(preset_side->end_position(), 28U);
  // Cancelling through the handle still disarms the capture with the context gone.
  brindlex_hosted_bridge_capture_cancel(handle.get());
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(handle.get()), 0);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
