#include "brindlex/plugin_core/broadcast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/text.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/text_out.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_core/broadcast_stream.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"

namespace {

namespace outbound = brindlex::plugin_host::outbound;

// The live broadcast of the processed output: a capture at the host's rate, for one instance
// identity in one runtime directory. Exists only while broadcasting.
struct BroadcastStream {
  std::filesystem::path runtime_dir;
  brindlex::base::Uuid instance_id;
  brindlex::base::Uuid source_id;  // for the stream's advertisement
  std::uint32_t sample_rate = 0;
  std::optional<outbound::OutboundAudioWriter> writer;
  std::optional<outbound::OutboundCaptureOwner> capture;
  // The stream's "daw-audio" mirror session: its descriptor tells listeners where to connect.
  std::unique_ptr<brindlex::plugin_host::native_mirror::MirrorSession> advertisement;
};

}  // namespace

// The smoother's fields lead the stage, in this order, so that the gain functions may be handed
// the stage itself. The two target fields may be set from another thread than the one applying
// the gain, hence atomics (relaxed: each is a value of its own, read once a block).
struct BrindlexBroadcastStage {
  std::atomic<float> target_db{0.0f};
  float current_gain = 1.0f;
  std::atomic<float> target_gain{1.0f};
  float coefficient = 0.0f;
  uint32_t maximum_samples = 0;
  uint32_t maximum_channels = 0;
  bool prepared = false;
  std::optional<BroadcastStream> stream;
  // Why the last real-time configure left the stage without a stream; empty after one that bound
  // it or was offline (message thread only).
  std::string failure;
};

namespace {

// The writer goes first, so the ring's producer end is gone before the worker is stopped.
void stop_stream(BrindlexBroadcastStage& stage) {
  if (!stage.stream) return;
  stage.stream->runtime_dir.clear();
  // The listeners go first: they read the capture until they are joined.
  stage.stream->advertisement.reset();
  stage.stream->writer.reset();
  stage.stream->capture.reset();
  stage.stream.reset();
}

std::optional<brindlex::base::Uuid> instance_identity(const char* text) {
  const std::string_view view(text);
  if (!brindlex::base::is_valid_utf8(view)) return std::nullopt;
  auto parsed = brindlex::base::Uuid::parse(view, brindlex::base::UuidForms::all);
  if (!parsed || parsed->is_nil()) return std::nullopt;
  return *parsed;
}

bool same_path(const std::filesystem::path& left, const std::filesystem::path& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace

namespace brindlex::plugin_core {

std::optional<outbound::OutboundCaptureReader> broadcast_stream_reader(const BrindlexBroadcastStage* stage) {
  if (stage == nullptr || !stage->stream || !stage->stream->capture) return std::nullopt;
  return stage->stream->capture->reader();
}

}  // namespace brindlex::plugin_core

extern "C" {

using brindlex::c_abi::guarded_entry;

BrindlexBroadcastStage* brindlex_broadcast_new(void) noexcept { return new (std::nothrow) BrindlexBroadcastStage(); }

void brindlex_broadcast_free(BrindlexBroadcastStage* stage) noexcept {
  if (stage == nullptr) return;
  guarded_entry([&] { stop_stream(*stage); });
  delete stage;
}

int32_t brindlex_broadcast_prepare(BrindlexBroadcastStage* stage, double sample_rate, uint32_t maximum_block,
                                   uint32_t channels) noexcept {
  if (stage == nullptr || channels < 1 || channels > 64 || maximum_block < 1 || maximum_block > 1048576 ||
      !std::isfinite(sample_rate) || !(sample_rate > 0)) {
    return BRINDLEX_STATUS_INVALID_ARGUMENT;
  }
  stage->coefficient = static_cast<float>(std::exp(-1.0 / (0.005 * sample_rate)));
  stage->current_gain = stage->target_gain.load(std::memory_order_relaxed);
  stage->maximum_samples = maximum_block;
  stage->maximum_channels = channels;
  stage->prepared = true;
  return BRINDLEX_STATUS_OK;
}

bool brindlex_broadcast_configure(BrindlexBroadcastStage* stage, const char* instance_identity_text, double sample_rate,
                                  int32_t non_realtime) noexcept {
  if (stage == nullptr) return false;
  // Each refusal says why, for the processor to tell; offline rendering is no failure.
  const auto refuse = [&](std::string why) {
    stop_stream(*stage);
    stage->failure = std::move(why);
    return false;
  };
  const bool bound = guarded_entry<bool>(false, [&]() -> bool {
    stage->failure.clear();
    if ((non_realtime & 0xff) != 0) {
      stop_stream(*stage);
      return false;
    }
    if (instance_identity_text == nullptr) return refuse("the instance identity is missing");
    if (!std::isfinite(sample_rate) || std::floor(sample_rate) != sample_rate || sample_rate < 8000 || sample_rate > 192000) {
      return refuse("Unsupported capture sample rate");
    }
    const std::optional<brindlex::base::Uuid> identity = instance_identity(instance_identity_text);
    if (!identity) return refuse("the instance identity is not a UUID");
    const std::optional<std::filesystem::path> runtime_dir = brindlex::plugin_core::runtime_dir_resolve();
    if (!runtime_dir) return refuse("no runtime directory");
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    if (stage->stream && stage->stream->sample_rate == rate && stage->stream->instance_id == *identity &&
        same_path(stage->stream->runtime_dir, *runtime_dir)) {
      return true;
    }
    stop_stream(*stage);
    auto source = brindlex::plugin_bridge::plugin_bridge_source_id();
    if (!source) return refuse(source.error().text());
    auto capture = outbound::outbound_audio_start_capture(rate);
    if (!capture) return refuse(capture.error().text());
    BroadcastStream& stream = stage->stream.emplace();
    stream.runtime_dir = *runtime_dir;
    stream.instance_id = *identity;
    stream.source_id = source->uuid();
    stream.sample_rate = rate;
    stream.writer.emplace(std::move(capture->writer));
    stream.capture.emplace(std::move(capture->owner));
    // A stream no listener can find would capture for nobody and be reported as broadcasting.
    namespace mirror = brindlex::plugin_host::native_mirror;
    auto session = mirror::mirror_start_daw_audio_session(*runtime_dir, stream.source_id, *identity);
    if (!session) return refuse(session.error().text());
    mirror::mirror_set_audio_source(**session, stream.capture->reader());
    stream.advertisement = std::move(*session);
    return true;
  });
  if (bound) return true;
  // Whatever failed, out of memory on the way included, no half-made stream stays.
  guarded_entry([&] {
    stop_stream(*stage);
    if (stage->failure.empty() && (non_realtime & 0xff) == 0) stage->failure = "the broadcast could not be set up";
  });
  return false;
}

uint64_t brindlex_broadcast_failure(const BrindlexBroadcastStage* stage, char* destination, uint64_t capacity) noexcept {
  if (stage == nullptr) return 0;
  return guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    return brindlex::c_abi::copy_cut_text(stage->failure, destination,
                                          static_cast<std::size_t>(std::min<uint64_t>(capacity, SIZE_MAX)));
  });
}

void brindlex_broadcast_push(BrindlexBroadcastStage* stage, float** channels, uint32_t channel_count,
                             uint32_t samples) noexcept {  // real-time
  if (stage == nullptr || channels == nullptr || channel_count < 1 || channel_count > 2 || samples < 1 ||
      samples > 8192 || channels[0] == nullptr || channels[channel_count - 1] == nullptr || !stage->stream ||
      !stage->stream->writer) {
    return;
  }
  stage->stream->writer->push_block(channels[0], samples, channels[channel_count - 1], samples);
}

int32_t brindlex_gain_set_target(BrindlexBroadcastStage* stage, float gain_db) noexcept {
  if (stage == nullptr || !std::isfinite(gain_db)) return BRINDLEX_STATUS_INVALID_ARGUMENT;
  const float clamped = std::clamp(gain_db, -60.0f, 6.0f);
  const float previous = stage->target_db.load(std::memory_order_relaxed);
  if (clamped != previous || std::isnan(previous)) {
    stage->target_db.store(clamped, std::memory_order_relaxed);
    stage->target_gain.store(std::pow(10.0f, clamped / 20.0f), std::memory_order_relaxed);
  }
  return BRINDLEX_STATUS_OK;
}

int32_t brindlex_gain_apply(BrindlexBroadcastStage* stage, float** channels, uint32_t channel_count,
                            uint32_t sample_count) noexcept {
  if (stage == nullptr || channels == nullptr || channel_count == 0) return BRINDLEX_STATUS_INVALID_ARGUMENT;
  if (!stage->prepared) return BRINDLEX_STATUS_WRONG_STATE;
  if (channel_count > stage->maximum_channels || sample_count > stage->maximum_samples) return BRINDLEX_STATUS_CAPACITY;
  for (uint32_t channel = 0; channel < channel_count; ++channel) {
    if (channels[channel] == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
  }
  float current = stage->current_gain;
  const float target = stage->target_gain.load(std::memory_order_relaxed);
  const float coefficient = stage->coefficient;
  for (uint32_t sample = 0; sample < sample_count; ++sample) {
    current = (current - target) * coefficient + target;
    for (uint32_t channel = 0; channel < channel_count; ++channel) channels[channel][sample] *= current;
  }
  stage->current_gain = current;
  return BRINDLEX_STATUS_OK;
}

}  // extern "C"
