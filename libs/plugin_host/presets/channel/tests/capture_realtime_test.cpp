// The preview capture handle's audio-thread entries make no allocation, no free, no mutex call and
// no system call. Its own program, because it replaces the global allocation functions and the
// mutex functions to count them.
#include <gtest/gtest.h>

#include <vector>

#include "bridge_fixture.hpp"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"
#include "brindlex/plugin_host/presets/hosted_preset_channel.hpp"
#include "realtime_counts.hpp"

BRINDLEX_TEST_SUPPORT_REALTIME_PROBE_HOOKS()

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

TEST(HostedCaptureRealtime, TheCaptureEntriesNeitherAllocateNorLock) {
  BridgeFixture fixture;
  fixture.preset_channel = presets::hosted_preset_channel_start;
  auto opened = fixture.open({parameter(1)});
  ASSERT_EQ(opened.status, 0) << opened.error;
  const BridgePtr bridge(opened.bridge);
  BrindlexHostedCapture* capture = brindlex_hosted_bridge_capture_open(bridge.get());
  ASSERT_NE(capture, nullptr);
  const presets::PresetProviderPort* service = presets::hosted_preset_service(bridge.get());
  ASSERT_NE(service, nullptr);
  const auto preset_side = service->capture();
  preset_side->arm();
  const std::vector<float> left(4096, 0.5F);
  const std::vector<float> right(4096, 0.25F);

  const auto counts = counted([&] {
    for (int block = 0; block < 12; ++block) {  // 49152 frames: the capture completes on the way
      if (brindlex_hosted_bridge_capture_armed(capture) == 1) {
        brindlex_hosted_bridge_capture_push(capture, 48000, left.data(), right.data(), left.size(),
                                            block == 0 ? 0U : ~0U, block == 2 ? 100U : ~0U);
      }
    }
    brindlex_hosted_bridge_capture_cancel(capture);
  });
  EXPECT_EQ(counts, (Counts{}));
  // The work really happened.
  EXPECT_EQ(preset_side->completed_token(), 1U);
  EXPECT_EQ(preset_side->end_position(), 2U * 4096U + 100U);
  EXPECT_FALSE(preset_side->armed());
  brindlex_hosted_bridge_capture_free(capture);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
