#include "brindlex/plugin_core/broadcast.h"

#include "brindlex/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

// The smoother's fields lead the stage, in this order, so that the gain functions may be handed
// the stage itself.
struct BrindlexBroadcastStage {
  float target_db = 0.0f;
  float current_gain = 1.0f;
  float target_gain = 1.0f;
  float coefficient = 0.0f;
  uint32_t maximum_samples = 0;
  uint32_t maximum_channels = 0;
  bool prepared = false;
  // The outbound path. Until the sharing side exists the sink takes blocks and drops them.
  bool sink_bound = false;
  std::string sink_identity;
  double sink_rate = 0;
};

extern "C" {

BrindlexBroadcastStage* brindlex_broadcast_new(void) { return new (std::nothrow) BrindlexBroadcastStage(); }

void brindlex_broadcast_free(BrindlexBroadcastStage* stage) { delete stage; }

int32_t brindlex_broadcast_prepare(BrindlexBroadcastStage* stage, double sample_rate, uint32_t maximum_block,
                                   uint32_t channels) {
  if (stage == nullptr || channels < 1 || channels > 64 || maximum_block < 1 || maximum_block > 1048576 ||
      !std::isfinite(sample_rate) || !(sample_rate > 0)) {
    return 1;
  }
  stage->coefficient = static_cast<float>(std::exp(-1.0 / (0.005 * sample_rate)));
  stage->current_gain = stage->target_gain;
  stage->maximum_samples = maximum_block;
  stage->maximum_channels = channels;
  stage->prepared = true;
  return 0;
}

bool brindlex_broadcast_configure(BrindlexBroadcastStage* stage, const char* instance_identity, double sample_rate,
                                  int32_t non_realtime) {
  if (stage == nullptr) return false;
  const bool valid = non_realtime == 0 && instance_identity != nullptr &&
                     brindlex::base::is_valid_utf8(std::string_view(instance_identity)) && std::isfinite(sample_rate) &&
                     sample_rate >= 8000 && sample_rate <= 192000 && std::floor(sample_rate) == sample_rate;
  if (!valid) {
    stage->sink_bound = false;
    stage->sink_identity.clear();
    stage->sink_rate = 0;
    return false;
  }
  try {
    stage->sink_identity = instance_identity;
  } catch (...) {
    stage->sink_bound = false;
    return false;
  }
  stage->sink_rate = sample_rate;
  stage->sink_bound = true;
  return true;
}

void brindlex_broadcast_push(BrindlexBroadcastStage* stage, float** channels, uint32_t channel_count,
                             uint32_t samples) {
  if (stage == nullptr || channels == nullptr || channel_count < 1 || channel_count > 2 || samples < 1 ||
      samples > 8192 || !stage->sink_bound) {
    return;
  }
  for (uint32_t channel = 0; channel < channel_count; ++channel) {
    if (channels[channel] == nullptr) return;
  }
  // No outbound consumer is attached in this build: the block ends here.
}

int32_t brindlex_gain_set_target(BrindlexBroadcastStage* stage, float gain_db) {
  if (stage == nullptr || !std::isfinite(gain_db)) return 1;
  const float clamped = std::clamp(gain_db, -60.0f, 6.0f);
  if (clamped != stage->target_db || std::isnan(stage->target_db)) {
    stage->target_db = clamped;
    stage->target_gain = std::pow(10.0f, clamped / 20.0f);
  }
  return 0;
}

int32_t brindlex_gain_apply(BrindlexBroadcastStage* stage, float** channels, uint32_t channel_count,
                            uint32_t sample_count) {
  if (stage == nullptr || channels == nullptr || channel_count == 0) return 1;
  if (!stage->prepared) return 2;
  if (channel_count > stage->maximum_channels || sample_count > stage->maximum_samples) return 3;
  for (uint32_t channel = 0; channel < channel_count; ++channel) {
    if (channels[channel] == nullptr) return 1;
  }
  float current = stage->current_gain;
  const float target = stage->target_gain;
  const float coefficient = stage->coefficient;
  for (uint32_t sample = 0; sample < sample_count; ++sample) {
    current = (current - target) * coefficient + target;
    for (uint32_t channel = 0; channel < channel_count; ++channel) channels[channel][sample] *= current;
  }
  stage->current_gain = current;
  return 0;
}

}  // extern "C"
