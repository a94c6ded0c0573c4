// The preview capture of a hosted bridge context: the audio thread's handle on the capture its
// preset channel's service arms, through which the VST3 adapter hands over the blocks it plays.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"
#include "hosted_preset_channel_state.hpp"

namespace hb = brindlex::plugin_host::hosted_bridge;
namespace presets = brindlex::plugin_host::presets;

// The handle shares the capture, so that it outlives the context.
struct BrindlexHostedCapture {
  std::shared_ptr<presets::PresetCaptureState> capture;
};

extern "C" {

BrindlexHostedCapture* brindlex_hosted_bridge_capture_open(const BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<BrindlexHostedCapture*>(nullptr, [&]() -> BrindlexHostedCapture* {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_capture_open");
    const presets::HostedPresetChannel* channel = presets::channel_of(bridge);
    if (channel == nullptr) return nullptr;
    return new BrindlexHostedCapture{channel->capture};
  });
}

void brindlex_hosted_bridge_capture_free(BrindlexHostedCapture* capture) noexcept {
  brindlex::c_abi::guarded_entry([&] { delete capture; });
}

int brindlex_hosted_bridge_capture_armed(const BrindlexHostedCapture* capture) noexcept {  // real-time
  return brindlex::c_abi::guarded_entry<int>(0, [&]() -> int {
    return capture != nullptr && capture->capture->armed() ? 1 : 0;
  });
}

void brindlex_hosted_bridge_capture_push(BrindlexHostedCapture* capture, int sample_rate, const float* left,
                                         const float* right, uint64_t frames, uint32_t first_note_on,
                                         uint32_t first_note_off) noexcept {  // real-time
  brindlex::c_abi::guarded_entry([&] {
    if (capture == nullptr || left == nullptr || right == nullptr || frames > presets::kCaptureBlockFrames) return;
    // The offsets are signed 32-bit numbers on the C side: a negative one is no such event.
    const auto offset = [](uint32_t value) {
      return static_cast<std::int32_t>(value) < 0 ? std::nullopt : std::optional<std::uint32_t>(value);
    };
    const std::span<const float> left_samples(left, static_cast<std::size_t>(frames));
    const std::span<const float> right_samples(right, static_cast<std::size_t>(frames));
    presets::preset_audition_capture_block(*capture->capture, sample_rate < 0 ? 0U : static_cast<std::uint32_t>(sample_rate),
                                           left_samples, right_samples, offset(first_note_on), offset(first_note_off));
  });
}

void brindlex_hosted_bridge_capture_cancel(BrindlexHostedCapture* capture) noexcept {  // real-time
  brindlex::c_abi::guarded_entry([&] {
    if (capture != nullptr) capture->capture->disarm();
  });
}

}  // extern "C"
